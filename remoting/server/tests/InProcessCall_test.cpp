/*
 * Exercises calls that go into the remoting server through plain plugin structs rather than over a
 * network transport. The fixture registers endpoints and builds a route table from them, then each
 * fixture test fills a PluginCall, lets CallRemotingFunction write the shared response_, and reads
 * that back as error text or as a converted body. The tests after the fixture ones need no server:
 * they check on their own how a result stream changes hands, how content types map to formats and
 * which events reach a handler.
 */
#include "remoting/server/InProcessCall.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "remoting/binding/Registry.h"
#include "remoting/server/Builtins.h"
#include "remoting/server/RemotingServer.h"
#include "remoting/server/RestRegistration.h"
#include "remoting/server/RestRoutes.h"

namespace Kest {
namespace {

// The gtest comparison macros bind their operands by reference; passing a field through here hands
// them a temporary copy instead of a reference into the response struct.
template <typename T>
T Val(T value) {
  return value;
}

PluginVariant Signed(int64_t value) {
  PluginVariant v{};
  v.type = kPluginVariantSigned;
  v.payload.signedValue = value;
  return v;
}

// The variant only borrows the characters, so the text must outlive the call that uses it. The
// count leaves out the terminator: "tag" gives 3.
PluginVariant Text(const char* text) {
  PluginVariant v{};
  v.type = kPluginVariantBorrowedString;
  v.payload.data.pointer = text;
  v.payload.data.count = static_cast<uint32_t>(std::strlen(text));
  return v;
}

// A server with its builtins, a few endpoints and the route table of them.
class InProcessCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.RegisterBuiltins();
    RegisterBuiltinFunctions(server_);
    server_
        .AddRestEndpoint("GetItem",
                         [](RemotingRequestContext* context, const std::string& id, int32_t count,
                            const std::string* label) {
                           BindingProperty value;
                           value["id"] = id;
                           value["count"] = count;
                           // A null pointer means the caller gave no label, and the member is then
                           // left out of the answer.
                           if (label != nullptr) value["label"] = *label;
                           value["hasContext"] = context != nullptr;
                           RemotingResult result(value);
                           // Status, headers and format are set to recognisable values so that
                           // UnnamedValuesFollowThePathParameters can find each of them again in
                           // the plugin response.
                           result.http.status = 201;
                           result.http.headers["x-item"] = id;
                           result.http.headers["content-type"] = "application/json";
                           result.SetFormat(2);
                           return result;
                         })
        .Path("/items/{id}")
        .Method(HttpMethod::Get)
        .PathParameter("id", "Id.")
        .Parameter("count", "Count.", ArgumentLocation::Query)
        .Parameter("label", "Label.", ArgumentLocation::Query);
    server_
        .AddRestEndpoint("PostBody",
                         [](RemotingRequestContext*, const BindingProperty& body) {
                           BindingProperty value;
                           value["got"].Assign(body);
                           return RemotingResult(value);
                         })
        .Path("/body")
        .Method(HttpMethod::Post)
        .BodyParameter("body", "Body.");
    server_
        .AddRestEndpoint("GetFail",
                         [](RemotingRequestContext*) {
                           RemotingResult result;
                           result.SetError("it broke");
                           result.http.status = 409;
                           return result;
                         })
        .Path("/fail")
        .Method(HttpMethod::Get);
    // Comes last, so that the table is built when every endpoint above already has its path,
    // method and parameters.
    table_.Refresh(server_, "/", {});
  }

  void TearDown() override { FreePluginResponse(&response_); }

  // Returns a reference to the one response_ of the fixture, so a further call changes what an
  // earlier reference shows. The call struct points into args and body, which both live until
  // CallRemotingFunction has returned.
  PluginResponse& Call(int32_t method, const char* path, std::vector<PluginNamedValue> args = {},
                       const char* contentType = nullptr, const std::string* body = nullptr,
                       BindingRegistry* registry = nullptr) {
    PluginCall call{};
    call.method = method;
    call.path = path;
    call.arguments = args.data();
    call.argumentCount = static_cast<uint32_t>(args.size());
    call.contentType = contentType;
    if (body != nullptr) {
      call.body = reinterpret_cast<const uint8_t*>(body->data());
      call.bodyLength = static_cast<uint32_t>(body->size());
    }
    CallRemotingFunction(registry != nullptr ? registry : &server_, &response_, &call, table_);
    return response_;
  }

  BindingProperty Body() {
    PluginValueResultOwner error;
    BindingProperty value;
    // An EXPECT rather than an ASSERT, because gtest's fatal assertions cannot be used in a
    // function that returns a value. After a failed conversion the test goes on with whatever
    // value holds.
    EXPECT_TRUE(PluginVariantToValue(error.Get(), value, response_.body, "<result>"));
    return value;
  }

  // Turns a null error text into an empty string, so tests can compare success with "" and no
  // std::string is built from null.
  std::string Error() const {
    const char* text = response_.errorText;
    return text != nullptr ? text : "";
  }

  RemotingServer server_;
  RestRouteTable table_;
  PluginResponse response_{};
};

TEST_F(InProcessCallTest, FailuresOfMatchingAndBinding) {
  struct Case {
    const char* name;
    // Calls with 2 reach the endpoints registered for Get and calls with 6 the one registered for
    // Post, which is why 6 on /items/a finds no function.
    int32_t method;
    const char* path;
    int values;  // unnamed values after the path parameter
    std::string error;
    // Stays 0 in the row whose values do not bind: that response carries an error text but no HTTP
    // status.
    int32_t status;
  };
  const Case cases[] = {
      {"no route", 2, "/nothing/here", 0, "Invalid function", 404},
      {"wrong method", 6, "/items/a", 0, "Invalid function", 404},
      {"value beyond the last argument", 2, "/items/a", 3, "Unknown argument '3' for 'GetItem'.",
       0},
      {"another builtin", 2, "/Subscribe", 0, "Unsupported builtin function", 400},
      {"handler failure", 2, "/fail", 0, "it broke", 409},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<PluginNamedValue> args;
    // For a count of 3 this passes 1, 2 and 3. The path already supplies id, so only count and
    // label are left, and the third value has no argument to go to.
    for (int i = 0; i < c.values; ++i) args.push_back(PluginNamedValue{nullptr, Signed(i + 1)});
    PluginResponse& out = Call(c.method, c.path, args);
    EXPECT_EQ(Error(), c.error);
    EXPECT_EQ(Val(out.httpStatus), c.status);
    // Failed calls must name their release function too, so that a caller can free every response
    // in the same way.
    EXPECT_EQ(Val(out.release), &FreePluginResponse);
  }
}

// The path fills id with "abc"; the unnamed values then take the remaining arguments in the order
// they were declared, 7 for count and "tag" for label.
TEST_F(InProcessCallTest, UnnamedValuesFollowThePathParameters) {
  PluginResponse& out = Call(2, "/items/abc", {{nullptr, Signed(7)}, {nullptr, Text("tag")}});
  ASSERT_EQ(Error(), "");
  const BindingProperty value = Body();
  EXPECT_EQ(value.GetMember("id").AsString(), "abc");
  EXPECT_EQ(value.GetMember("count").AsInt64(), 7);
  EXPECT_EQ(value.GetMember("label").AsString(), "tag");
  EXPECT_TRUE(value.GetMember("hasContext").AsBool());
  EXPECT_EQ(Val(out.httpStatus), 201);
  EXPECT_EQ(Val(out.hasFormat), 1);
  EXPECT_EQ(Val(out.format), 2);
  EXPECT_STREQ(Val(out.contentType), "application/json");
  // Two is the number of headers the handler set, although content-type is also reported in
  // contentType.
  ASSERT_EQ(Val(out.headerCount), 2u);
}

TEST_F(InProcessCallTest, NamedValuesAndQueryBindByName) {
  // The two sources are combined: count arrives as query text and becomes the integer 3, while
  // label comes from the named value.
  Call(2, "/items/q?count=3", {{"label", Text("named")}});
  ASSERT_EQ(Error(), "");
  const BindingProperty value = Body();
  EXPECT_EQ(value.GetMember("count").AsInt64(), 3);
  EXPECT_EQ(value.GetMember("label").AsString(), "named");

  Call(2, "/items/q", {{"nope", Signed(1)}});
  EXPECT_EQ(Error(), "Unknown argument 'nope' for 'GetItem'.");
}

TEST_F(InProcessCallTest, BodiesAreReadByContentType) {
  struct Case {
    const char* name;
    const char* contentType;
    // A std::string built with an explicit length, since one MessagePack row ends in a zero byte
    // that construction from a bare literal would drop.
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {"json", "Application/JSON; charset=utf-8", "{\"a\":1}", ""},
      {"yaml", "application/x-yaml", "a: 1\n", ""},
      {"msgpack", "application/x-msgpack", std::string("\x81\xa1\x61\x01", 4), ""},
      {"msgpack with bytes left", "application/x-msgpack", std::string("\x81\xa1\x61\x01\x00", 5),
       "Extra MessgePack data found in body"},
      {"unknown type", "text/plain", "a", "Unsupported body content type"},
      {"no type", nullptr, "a", "Unsupported body content type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Call(6, "/body", {}, c.contentType, &c.body);
    EXPECT_EQ(Error(), c.error);
    if (c.error.empty()) {
      // Each accepted body says in its own format that a is 1, so a single check serves them all.
      EXPECT_EQ(Body().GetMember("got").GetMember("a").ToInt64(), 1);
    }
  }
}

// Help can be called this way, unlike /Subscribe, which FailuresOfMatchingAndBinding shows being
// refused as an unsupported builtin.
TEST_F(InProcessCallTest, HelpDescribesTheApi) {
  Call(2, "/Help");
  ASSERT_EQ(Error(), "");
  const BindingProperty value = Body();
  EXPECT_TRUE(value.HasMember("functions"));
  EXPECT_TRUE(value.HasMember("types"));
  EXPECT_TRUE(value.HasMember("events"));
}

// A body of fixed bytes that counts its deletion.
class FixedStream : public BodyStream {
 public:
  // Keeps a reference to the counter, which must therefore outlive the stream.
  FixedStream(std::string bytes, int& deleted) : bytes_(std::move(bytes)), deleted_(deleted) {}
  ~FixedStream() override { ++deleted_; }
  // length is the room in the buffer on entry and the bytes written on return. With 4 bytes of
  // room, "hello world" comes out as 4, 4 and 3 bytes.
  bool Read(uint8_t* buffer, uint32_t& length, bool& more) override {
    const size_t n = std::min<size_t>(length, bytes_.size() - offset_);
    std::memcpy(buffer, bytes_.data() + offset_, n);
    offset_ += n;
    length = static_cast<uint32_t>(n);
    // Turns false together with the last bytes, so the reader needs no extra empty read to notice
    // the end.
    more = offset_ < bytes_.size();
    return true;
  }
  uint64_t Size() override { return bytes_.size(); }

 private:
  std::string bytes_;
  size_t offset_ = 0;
  int& deleted_;
};

TEST(ResultToPluginResponseTest, StreamIsTakenOverAndClosedByTheReader) {
  int deleted = 0;
  RemotingResult result;
  result.stream = std::make_unique<FixedStream>("hello world", deleted);
  PluginResponse out{};
  ResultToPluginResponse(out, result, nullptr);
  // Ownership has moved into the response, leaving the result without a stream.
  EXPECT_EQ(result.stream, nullptr);
  EXPECT_STREQ(Val(out.contentType), "");
  EXPECT_EQ(Val(out.bodySize), 11u);
  std::string read;
  uint8_t more = 1;
  while (more != 0) {
    uint8_t buffer[4];
    uint32_t length = sizeof(buffer);
    ASSERT_EQ(out.readBody(out.bodyContext, buffer, &length, &more), 1);
    read.append(reinterpret_cast<char*>(buffer), length);
  }
  EXPECT_EQ(read, "hello world");
  out.closeBody(out.bodyContext);
  EXPECT_EQ(deleted, 1);
  FreePluginResponse(&out);
  // Closing already destroyed the stream, so freeing the response afterwards must not destroy it a
  // second time.
  EXPECT_EQ(deleted, 1);
}

TEST(RequestFormatTest, PrefixesWithoutCase) {
  EXPECT_EQ(RequestFormatFromContentType("APPLICATION/X-MSGPACK"), RemotingSerializedFormat::MsgPack);
  EXPECT_EQ(RequestFormatFromContentType("application/vnd.api+json"),
            RemotingSerializedFormat::JSON);
  // One letter short of the YAML type, so it matches no format.
  EXPECT_EQ(RequestFormatFromContentType("application/x-yam"), RemotingSerializedFormat::None);
  EXPECT_EQ(RequestFormatFromContentType(""), RemotingSerializedFormat::None);
}

TEST(FireRemotingEventTest, DispatchesConvertedPayloadsOnly) {
  BindingRegistry registry;
  registry.RegisterBuiltins();
  registry.AddEvent("OnThing", nullptr);
  std::vector<int64_t> seen;
  registry.SetEventHandler("OnThing", 9, [&](const BindingProperty& p) {
    // The fallback of -1 would show up in seen if a payload that is not an integer ever got this
    // far.
    seen.push_back(p.AsInt64(-1));
  });
  PluginEvent event{};
  event.name = "OnThing";
  event.payload = Signed(5);
  FireRemotingEvent(registry, &event);
  // Name and value stay as they were, so if the unknown type were ignored, 5 would be recorded
  // twice.
  event.payload.type = 42;  // does not convert: dropped
  FireRemotingEvent(registry, &event);
  event.name = "OnUnknown";
  // The payload is valid again, so only the name can be the reason that 6 is not recorded.
  event.payload = Signed(6);
  FireRemotingEvent(registry, &event);
  // An event without a name must be ignored as well.
  event.name = nullptr;
  FireRemotingEvent(registry, &event);
  EXPECT_EQ(seen, std::vector<int64_t>{5});
}

}  // namespace
}  // namespace Kest
