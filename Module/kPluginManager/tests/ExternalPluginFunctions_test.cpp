/*
 * Checks the two halves of a forwarded call without any network: BuildExternalRequest turns a
 * target and a plugin call into an HTTP request, and FillExternalResponse turns an HTTP reply into
 * a plugin response. A target lists argument names with a location number, and the call's values
 * are matched to them by position. CallBuilder makes those values from JSON texts and owns them,
 * so it must outlive the calls it returns. Filled responses own their contents and are freed after
 * each check.
 */
#include "Module/kPluginManager/ExternalPluginFunctions.h"

#include <gtest/gtest.h>

#include <deque>

#include "remoting/binding/JsonReader.h"
#include "remoting/binding/JsonWriter.h"
#include "remoting/binding/PluginValues.h"

namespace Kest::Client {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// A call with arguments given as JSON texts.
class CallBuilder {
 public:
  CallBuilder& Argument(const char* json) {
    BindingResult parsed = ParseJson(json);
    EXPECT_TRUE(parsed.Succeeded()) << json;
    PluginNamedValue& named = values_.emplace_back();
    named.name = nullptr;
    named.value = PluginVariant{};
    EXPECT_TRUE(ValueToPluginVariant(named.value, parsed.value, nullptr));
    return *this;
  }
  // Frees the values through values_ alone. The entries of arguments_ are copies of the same
  // variants, and freeing those too would free their contents twice.
  ~CallBuilder() {
    for (PluginNamedValue& value : values_) FreePluginVariant(&value.value);
  }
  // Copies the values into a vector because the call needs one contiguous array, which a deque
  // does not give. An argument added later is not part of this call, and calling this again may
  // leave the earlier call's pointer dangling.
  PluginCall Call(const char* path, int32_t method = kPluginMethodGet) {
    arguments_.assign(values_.begin(), values_.end());
    PluginCall call{};
    call.method = method;
    call.path = path;
    call.arguments = arguments_.data();
    call.argumentCount = static_cast<uint32_t>(arguments_.size());
    return call;
  }

 private:
  std::deque<PluginNamedValue> values_;
  std::vector<PluginNamedValue> arguments_;
};

const Headers kHostHeaders = {{"origin", "https://127.0.0.1:9"},
                              {"authorization", "Basic a2VzdDpzZWNyZXQ="}};

TEST(ExternalForwarding, ArgumentsByLocation) {
  ExternalCallTarget target;
  // As the expected request shows, locations 0 and 1 end up in the query, 3 is form text, 4 a
  // header and 5 the body. Location 2 adds nothing, since id already stands in the path as 7. A
  // seventh value is passed for these six names and must be dropped.
  target.arguments = {{"name", 1}, {"id", 2}, {"f", 3}, {"x-h", 4}, {"c", 0}, {"body", 5}};
  CallBuilder builder;
  builder.Argument(R"("x")")
      .Argument("7")
      .Argument(R"("a b")")
      .Argument(R"({"k":1})")
      .Argument("true")
      .Argument(R"({"v":[1,2]})")
      .Argument(R"("extra")");
  PluginCall call = builder.Call("/ext/v1/thing/7?name=x");
  // Of these seven only accept may pass: the rest are credentials, a cookie or headers that belong
  // to the caller's own connection. The mixed case checks that names are matched without regard to
  // it.
  const PluginHeader incoming[] = {{"Authorization", "Basic QTpB"},
                                   {"cookie", "s=1"},
                                   {":authority", "a"},
                                   {"Host", "a"},
                                   {"Content-Length", "9"},
                                   {"Connection", "close"},
                                   {"accept", "application/json"}};
  call.headers = incoming;
  call.headerCount = std::size(incoming);
  HttpClient::Request request;
  std::string error;
  ASSERT_TRUE(
      BuildExternalRequest(target, call, "https://127.0.0.1:9", kHostHeaders, request, error));
  EXPECT_EQ(request.method, "GET");
  // The call's own query, name=x, is replaced and not extended. Values are sent as percent-encoded
  // JSON text, so a string keeps its quotes as %22 while true stays bare.
  EXPECT_EQ(request.url, "https://127.0.0.1:9/ext/v1/thing/7?name=%22x%22&c=true");
  EXPECT_EQ(request.body, R"({"v":[1,2]})") << "the body argument replaces the form text";
  // The order counts in this comparison: content type, the caller's headers, header arguments,
  // then the host's headers.
  EXPECT_EQ(request.headers, (Headers{{"content-type", "application/json"},
                                      {"accept", "application/json"},
                                      {"x-h", R"({"k":1})"},
                                      {"origin", "https://127.0.0.1:9"},
                                      {"authorization", "Basic a2VzdDpzZWNyZXQ="}}));
  EXPECT_EQ(request.timeoutSeconds, 5);
}

TEST(ExternalForwarding, FormBodiesMethodsAndCallBodies) {
  ExternalCallTarget target;
  target.arguments = {{"f", 3}, {"g/h", 3}};
  CallBuilder builder;
  builder.Argument(R"("a b")").Argument("1");
  PluginCall call = builder.Call("/ext/v1/form", kPluginMethodOther);
  // With kPluginMethodOther the verb is taken from methodText.
  call.methodText = "PURGE";
  call.contentType = "";
  HttpClient::Request request;
  std::string error;
  ASSERT_TRUE(BuildExternalRequest(target, call, "https://h", {}, request, error));
  EXPECT_EQ(request.method, "PURGE");
  EXPECT_EQ(request.url, "https://h/ext/v1/form");
  // Names are percent-encoded like values, so g/h becomes g%2Fh, and a space becomes %20 and not a
  // plus sign.
  EXPECT_EQ(request.body, "f=%22a%20b%22&g%2Fh=1");
  EXPECT_EQ(request.headers, (Headers{{"content-type", "application/x-www-form-urlencoded"}}));
  const char bytes[] = "raw";
  // A body given with the call wins over the form arguments. The request object is used again as
  // it is, so building must overwrite the old body and not append to it.
  call.body = reinterpret_cast<const uint8_t*>(bytes);
  call.bodyLength = 3;
  ASSERT_TRUE(BuildExternalRequest(target, call, "https://h", {}, request, error));
  EXPECT_EQ(request.body, "raw");
}

// An optional argument the caller left out arrives as null: "name=null"
// would not bind to a typed parameter, so it is not sent anywhere.
TEST(ExternalForwarding, NullArgumentsAreLeftOut) {
  ExternalCallTarget target;
  // One null for each of the query, form, header and body locations, beside one real query value.
  // With no form text left, the content type is application/json and not the form type.
  target.arguments = {{"a", 1}, {"n", 1}, {"f", 3}, {"x-h", 4}, {"body", 5}};
  CallBuilder builder;
  builder.Argument("1").Argument("null").Argument("null").Argument("null").Argument("null");
  PluginCall call = builder.Call("/ext/v1/thing");
  HttpClient::Request request;
  std::string error;
  ASSERT_TRUE(BuildExternalRequest(target, call, "https://h", {}, request, error));
  EXPECT_EQ(request.url, "https://h/ext/v1/thing?a=1");
  EXPECT_EQ(request.body, "");
  EXPECT_EQ(request.headers, (Headers{{"content-type", "application/json"}}));
}

TEST(ExternalForwarding, AnArgumentThatDoesNotConvertSendsNothing) {
  ExternalCallTarget target;
  target.arguments = {{"bad", 1}};
  PluginNamedValue value{};
  // A type that the conversion refuses. The call must then fail with a message, not go out without
  // the argument.
  value.value.type = 99;
  PluginCall call{};
  call.method = kPluginMethodGet;
  call.path = "/ext/x";
  call.arguments = &value;
  call.argumentCount = 1;
  HttpClient::Request request;
  std::string error;
  EXPECT_FALSE(BuildExternalRequest(target, call, "https://h", {}, request, error));
  EXPECT_FALSE(error.empty());
}

TEST(ExternalForwarding, RepliesByContentType) {
  const Headers cors = {{"Access-Control-Allow-Origin", "https://127.0.0.1:1"},
                        {"content-type", "application/json"},
                        {"access-control-expose-headers", "x-ext"}};
  // The cases cover how the body's format is chosen: with no content type or with text/plain it is
  // read as JSON, and where two content types are given the YAML one, which comes last, decides.
  // The MessagePack literal is split so that its letter a is not taken as another hex digit of the
  // escape before it.
  struct Case {
    Headers headers;
    std::string body;
    std::string expected;  // the body as JSON, or "error"
    Headers kept;          // the headers passed on
  } cases[] = {
      {{}, R"({"a":1})", R"({"a":1})", {}},
      {{{"Content-Type", "text/plain"}}, "[1,2]", "[1,2]", {{"Content-Type", "text/plain"}}},
      {{{"content-type", "text/plain"}, {"CONTENT-TYPE", "Text/X-YAML"}}, "a: 2\n", R"({"a":2})",
       {{"content-type", "text/plain"}, {"CONTENT-TYPE", "Text/X-YAML"}}},
      {{{"content-type", "application/x-yaml"}}, "a: [4]\n", R"({"a":[4]})",
       {{"content-type", "application/x-yaml"}}},
      {{{"content-type", "application/x-msgpack-ext"}},
       std::string("\x81\xa1"
                   "a\x03",
                   4),
       R"({"a":3})",
       {{"content-type", "application/x-msgpack-ext"}}},
      {{{"content-type", "application/json; charset=utf-8"}}, "{", "error",
       {{"content-type", "application/json; charset=utf-8"}}},
      {{{"content-type", "application/x-yaml"}}, "a: [", "error",
       {{"content-type", "application/x-yaml"}}},
      {cors, R"({"a":5})", R"({"a":5})", {{"content-type", "application/json"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    HttpClient::Response reply;
    reply.ok = true;
    // A status other than 200 shows that the host's own is passed on; only an unreadable body
    // turns it into 502.
    reply.status = 201;
    reply.headers = c.headers;
    reply.body = c.body;
    PluginResponse out{};
    FillExternalResponse(out, reply, nullptr);
    // An answer that does not read is no success.
    EXPECT_EQ(out.httpStatus, c.expected == "error" ? 502 : 201);
    // The headers are kept even when the body could not be read, so this check also covers the
    // error cases.
    ASSERT_EQ(out.headerCount, c.kept.size());
    for (uint32_t i = 0; i < out.headerCount; ++i) {
      EXPECT_EQ(out.headers[i].name, c.kept[i].first);
      EXPECT_EQ(out.headers[i].value, c.kept[i].second);
    }
    if (c.expected == "error") {
      EXPECT_NE(out.errorText, nullptr);
    } else {
      EXPECT_EQ(out.errorText, nullptr);
      PluginValueResultOwner error;
      BindingProperty value;
      ASSERT_TRUE(PluginVariantToValue(error.Get(), value, out.body, "body"));
      // The body is converted back and written as compact JSON, so all formats can be compared as
      // text.
      EXPECT_EQ(WriteJson(value, nullptr, nullptr), c.expected);
    }
    FreePluginResponse(&out);
  }
  // A transport failure: no HTTP status was received, so 0 is passed on together with the client's
  // error text.
  HttpClient::Response failed;
  failed.error = "Timeout was reached";
  failed.status = 0;
  PluginResponse out{};
  FillExternalResponse(out, failed, nullptr);
  EXPECT_STREQ(out.errorText, "Timeout was reached");
  EXPECT_EQ(out.httpStatus, 0);
  FreePluginResponse(&out);
  // A failed answer's status and headers pass on, but for CORS.
  HttpClient::Response refused;
  refused.status = 404;
  refused.headers = cors;
  // The same out is filled again, which needs the FreePluginResponse above to have given up the
  // earlier contents.
  FillExternalResponse(out, refused, nullptr);
  EXPECT_EQ(out.httpStatus, 404);
  ASSERT_EQ(out.headerCount, 1u);
  EXPECT_STREQ(out.headers[0].name, "content-type");
  FreePluginResponse(&out);
}

}  // namespace
}  // namespace Kest::Client
