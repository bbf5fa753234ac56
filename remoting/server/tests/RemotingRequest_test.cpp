// Results, body streams and pipes, and how a transport sends outcomes.
#include "remoting/server/RemotingRequest.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "remoting/binding/BindingResult.h"
#include "remoting/binding/JsonReader.h"
#include "remoting/server/RemotingServer.h"
#include "remoting/server/RequestContext.h"
#include "remoting/server/TestTransport.h"

namespace Kest {
namespace {

// A stream of fixed pieces; fails at a chosen read.
class PieceStream final : public BodyStream {
 public:
  // The default of -1 matches no read, because reads_ counts up from 0, so such a stream delivers
  // its whole text.
  PieceStream(std::string text, int failAt = -1) : text_(std::move(text)), failAt_(failAt) {}
  // On entry length is the buffer's capacity, on return the bytes delivered. "abcdefgh" comes out
  // as "abc", "def" and "gh", and more turns false together with the last piece, not in an extra
  // empty read.
  bool Read(uint8_t* buffer, uint32_t& length, bool& more) override {
    // The count is compared before it is raised, so failAt 1 lets the first read succeed and fails
    // the second.
    if (reads_++ == failAt_) return false;
    // The smallest of capacity, piece size and remaining text keeps the copy inside both buffers.
    // offset_ never passes the end of the text, so the subtraction cannot wrap.
    const size_t count = std::min<size_t>({length, 3, text_.size() - offset_});
    std::memcpy(buffer, text_.data() + offset_, count);
    offset_ += count;
    length = static_cast<uint32_t>(count);
    more = offset_ < text_.size();
    return true;
  }
  uint64_t Size() override { return uint64_t{1} << 40; }  // never trusted

 private:
  std::string text_;
  int failAt_;
  int reads_ = 0;
  size_t offset_ = 0;
};

// The stream has a single owner, so a copied result carries status, format and HTTP status but a
// null stream, while a move takes the stream along. The copy is checked first because the move
// gives the original's stream away.
TEST(RemotingResultTest, CopiesLeaveTheStreamBehindAndErrorsDropIt) {
  RemotingResult result;
  result.status.value["a"] = int64_t{1};
  result.SetFormat(2);
  result.http.status = 201;
  result.stream = std::make_unique<PieceStream>("abc");
  const RemotingResult copy(result);
  EXPECT_EQ(copy.stream, nullptr);
  EXPECT_EQ(copy.http.status, 201);
  EXPECT_TRUE(copy.format.set);
  EXPECT_EQ(copy.status.value.GetMember("a").AsInt64(), 1);

  RemotingResult moved(std::move(result));
  EXPECT_NE(moved.stream, nullptr);
  // The stream is still set at this point, so the null check below shows that SetError itself
  // discards it.
  moved.SetError("broken");
  EXPECT_FALSE(moved.Succeeded());
  EXPECT_EQ(moved.stream, nullptr);
  EXPECT_EQ(moved.status.GetErrorMessage(), "broken");
  moved.Reset();
  EXPECT_TRUE(moved.Succeeded());
  EXPECT_EQ(moved.http.status, 0);
  EXPECT_TRUE(DefaultRemotingResult().Succeeded());
}

// Walks one pipe through empty, full, closed and drained, then a second one through an abort. Each
// Read has a wait of 0, so none of them depends on another thread.
TEST(StreamPipeTest, ReadsFollowTheStateOfThePipe) {
  StreamPipe pipe(8);
  uint8_t buffer[16];
  uint32_t length = sizeof buffer;
  bool more = false;
  // An empty pipe that is still open is no failure: Read succeeds with length 0 and leaves more
  // true, which tells the caller to come back.
  ASSERT_TRUE(pipe.Read(buffer, length, more, 0));
  EXPECT_EQ(length, 0u);
  EXPECT_TRUE(more);

  // Write takes only what fits and returns that count. With a capacity of 8, "01234567" is stored
  // and "89" stays with the caller.
  EXPECT_EQ(pipe.Write("0123456789", 10), 8u);
  EXPECT_EQ(pipe.WritableSize(), 0u);
  // Closing with true ends the input but keeps the buffered bytes readable: the 8 bytes leave as 5
  // and then 3, and more is false only once the last are taken.
  pipe.Close(true);
  length = 5;
  ASSERT_TRUE(pipe.Read(buffer, length, more, 0));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), length), "01234");
  EXPECT_TRUE(more);
  // Read overwrote length with its count of 5, so the capacity has to be set again before each
  // further read.
  length = sizeof buffer;
  ASSERT_TRUE(pipe.Read(buffer, length, more, 0));
  EXPECT_EQ(length, 3u);
  EXPECT_FALSE(more);

  StreamPipe aborted(8);
  aborted.Write("xy", 2);
  // Closing with false makes the next read fail even though two bytes are still buffered.
  aborted.Close(false);
  length = sizeof buffer;
  EXPECT_FALSE(aborted.Read(buffer, length, more, 0));
}

TEST(StreamPipeTest, AWaitingReaderWakesWhenBytesArrive) {
  StreamPipe pipe(64);
  std::atomic<bool> reading{false};
  std::thread writer([&] {
    // The loop ends after 5000 rounds even if the flag is never raised, so the thread always comes
    // to its end and can be joined.
    for (int i = 0; i < 5000 && !reading; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Time for the reader to reach its wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    pipe.Write("hello", 5);
  });
  uint8_t buffer[16];
  uint32_t length = sizeof buffer;
  bool more = false;
  // The flag is raised just before Read, which together with the writer's pause makes it likely
  // that the reader is already waiting. If the write came first, the result would be the same.
  reading = true;
  // This is an EXPECT because an ASSERT would leave the test before join, and destroying a thread
  // that is still joinable terminates the program. The join also keeps the pipe alive while the
  // writer uses it.
  EXPECT_TRUE(pipe.Read(buffer, length, more, 5000));
  writer.join();
  EXPECT_EQ(length, 5u);
}

class SendResultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The last argument is the server, which the submission tests pass and this fixture leaves
    // null: here results go straight to the transport.
    transport_.Setup(true, "test", 1, 1, "127.0.0.1:1", nullptr, nullptr);
  }
  // The body of the one frame written.
  std::string Body() {
    std::string& pending = transport_.Pending();
    const size_t end = pending.find('\n');
    // A frame is a header line, the body and one closing byte. For a one-letter header, "H\nk7\n"
    // has size 5 and the newline at 1, so 5 - 1 - 2 = 2 characters remain: "k7". The buffer is
    // cleared afterwards, so each call consumes the frame and the next one starts empty.
    std::string body = pending.substr(end + 1, pending.size() - end - 2);
    pending.clear();
    return body;
  }
  TestTransport transport_;
};

// A format set on the result takes precedence over the one passed to SendResult: with 1 set and 0
// passed, the answer is JSON.
TEST_F(SendResultTest, SerialisesByFormat) {
  struct Case {
    const char* name;
    int32_t format;
    int32_t explicitFormat;  // -1: none
    const char* body;
  };
  const Case cases[] = {
      {"plain text", 0, -1, "k7"},
      {"JSON", 1, -1, "{\r\n    \"k\": 7\r\n}"},
      {"explicit format wins", 0, 1, "{\r\n    \"k\": 7\r\n}"},
      {"MessagePack", 3, -1, "\x81\xA1k\x07"},
      {"unknown format sends nothing", 9, -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RemotingResult result;
    result.status.value["k"] = int64_t{7};
    if (c.explicitFormat >= 0) result.SetFormat(c.explicitFormat);
    EXPECT_TRUE(transport_.SendResult(result, kPlainResultMessage, c.format, false, nullptr));
    // An empty expected body means that no frame at all is written, though SendResult still
    // returns true. Body() is not used here, since it expects a frame.
    if (*c.body == '\0') {
      EXPECT_TRUE(transport_.Pending().empty());
    } else {
      EXPECT_EQ(Body(), c.body);
    }
  }
}

TEST_F(SendResultTest, AnswersBeyondTheLimitFailWith500) {
  struct Case {
    const char* name;
    int32_t format;
    // The text's length; MessagePack adds five bytes to a long text.
    size_t length;
    bool sent;
  };
  // MessagePack copies the text as it is, so the cases stay quick.
  const Case cases[] = {
      {"MessagePack within the limit", 3, 1000, true},
      {"MessagePack one byte over", 3, kMaxAnswerBytes - 4, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RemotingResult result;
    result.status.value = std::string(c.length, 'x');
    EXPECT_TRUE(transport_.SendResult(result, kPlainResultMessage, c.format, false, nullptr));
    std::string& pending = transport_.Pending();
    if (c.sent) {
      // rfind with position 0 can only match at the very start, so this checks a prefix without
      // searching the whole answer.
      EXPECT_EQ(pending.rfind("RESULT ok 0 " + std::to_string(c.length + 3) + "\n", 0), 0u);
    } else {
      EXPECT_EQ(pending.rfind("RESULT error 500 ", 0), 0u) << pending.substr(0, 100);
      // The short length shows that the oversized text was replaced by the failure, not cut off or
      // sent along with it.
      EXPECT_LT(pending.size(), 200u);
    }
    pending.clear();
  }
}

// An answer its format cannot hold is replaced by a 500 failure naming why;
// the formats that carry such text as it is send it.
TEST_F(SendResultTest, AnAnswerItsFormatCannotHoldFailsWith500AndItsReason) {
  constexpr const char* kReason = "A text that is not UTF-8 cannot be written as YAML";
  struct Row {
    const char* name;
    int32_t format;
    bool console;
    const char* reason;  // null: sent with the text as it is
  };
  const Row rows[] = {
      {"text", 0, false, nullptr},
      {"JSON", 1, false, nullptr},
      {"JSON for the console", 1, true, nullptr},
      {"YAML", 2, false, kReason},
      {"YAML for the console", 2, true, kReason},
      {"MessagePack", 3, false, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RemotingResult result;
    // The byte \xdd opens a two-byte UTF-8 sequence that nothing completes, so the text is not
    // valid UTF-8.
    result.status.value["v"] = "abc\xdd";
    EXPECT_TRUE(transport_.SendResult(result, kPlainResultMessage, row.format, row.console,
                                      nullptr));
    // This has to be a copy: Body() clears the transport's buffer, and the header is checked after
    // that.
    const std::string pending = transport_.Pending();
    const std::string body = Body();
    if (row.reason == nullptr) {
      EXPECT_EQ(pending.rfind("RESULT ok 0 ", 0), 0u) << pending;
      EXPECT_NE(body.find("abc\xdd"), std::string::npos) << body;
    } else {
      EXPECT_EQ(pending.rfind("RESULT error 500 ", 0), 0u) << pending;
      EXPECT_NE(body.find(row.reason), std::string::npos) << body;
    }
  }
}

// A stream takes the place of the value: although JSON is asked for, the body is the stream's
// bytes alone, without the "ignored" member. The huge Size() of the stream does not affect what is
// sent either.
TEST_F(SendResultTest, AStreamIsSentWhateverTheFormatAndAFailedReadFails) {
  RemotingResult result;
  result.status.value["ignored"] = true;
  result.stream = std::make_unique<PieceStream>("abcdefgh");
  EXPECT_TRUE(transport_.SendResult(result, kPlainResultMessage, 1, false, nullptr));
  EXPECT_EQ(Body(), "abcdefgh");

  // The first stream has been read to its end, so a fresh one is needed. It yields "abc" and then
  // fails; SendResult returns false and not even the first piece stays pending.
  result.stream = std::make_unique<PieceStream>("abcdefgh", 1);
  EXPECT_FALSE(transport_.SendResult(result, kPlainResultMessage, 1, false, nullptr));
  EXPECT_TRUE(transport_.Pending().empty());
}

// With a call id set, a success is wrapped as 3, the id and the value. A failure that carries only
// an error text becomes 4, the id, "InternalError" and the text, while a failure whose value
// already holds the reply is sent as it stands.
TEST_F(SendResultTest, WampCallsAreAnsweredWithTheirReply) {
  struct Case {
    const char* name;
    void (*prepare)(RemotingResult&);
    const char* body;
  };
  const Case cases[] = {
      {"success", [](RemotingResult& r) { r.status.value = int64_t{5}; },
       "[\r\n    3,\r\n    \"c1\",\r\n    5\r\n]"},
      {"prepared call error",
       [](RemotingResult& r) {
         r.status.value.Append() = int64_t{4};
         r.status.value.Append() = "c1";
         // The flag is set directly instead of through SetError, so no error text accompanies the
         // prepared value.
         r.status.success = false;
       },
       "[\r\n    4,\r\n    \"c1\"\r\n]"},
      {"other failure", [](RemotingResult& r) { r.SetError("boom"); },
       "[\r\n    4,\r\n    \"c1\",\r\n    \"InternalError\",\r\n    \"boom\"\r\n]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = std::make_unique<RemotingRequest>();
    request->wampCallId = "c1";
    request->responseFormat = 1;
    c.prepare(request->result);
    EXPECT_TRUE(transport_.CompleteRequest(std::move(request)));
    EXPECT_EQ(Body(), c.body);
  }
}

// A request is answered without being queued only if its own result failed and no call is left
// that could still run. One call without an error is enough to queue it, and failed calls alone do
// not count against a successful result.
TEST(SubmitRequestTest, OnlyRequestsThatFailedEntirelyAreAnsweredAtOnce) {
  struct Case {
    const char* name;
    bool resultFails;
    std::vector<bool> callsFail;
    bool answeredAtOnce;
  };
  const Case cases[] = {
      {"failed result without calls", true, {}, true},
      {"failed result, every call failed", true, {true, true}, true},
      {"failed result, one call left", true, {true, false}, false},
      {"successful result, every call failed", false, {true}, false},
      {"successful result", false, {}, false},
  };
  RemotingServer server;
  server.SetAdmitWithoutSettings(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own transport, so the answer count and the queue hold nothing from
    // earlier cases.
    TestTransport transport;
    transport.Setup(true, "test", 1, 1, "127.0.0.1:1", nullptr, &server);
    auto request = std::make_unique<RemotingRequest>();
    request->responseFormat = 1;
    if (c.resultFails) request->result.SetError("failed early");
    for (bool fails : c.callsFail) {
      RpcCall& call = request->calls.emplace_back();
      if (fails) call.status.SetError("call failed");
    }
    EXPECT_TRUE(transport.SubmitRequest(std::move(request)));
    // The two checks are opposites: a submitted request is either answered or queued, never both,
    // and SubmitRequest returns true either way.
    EXPECT_EQ(transport.AnswerCount() == 1, c.answeredAtOnce);
    EXPECT_EQ(transport.HasSubmittedRequests(), !c.answeredAtOnce);
  }
}

// What a request holds of the host's bound of trees from its submission
// until it ran: every argument value, twice once conversion made prepared
// arguments of it (they copy the values), and its calls' ids.
TEST(SubmitRequestTest, HoldsTheBytesOfTheRequestsTreesUntilItRan) {
  struct Case {
    const char* name;
    // Arguments bound in the context, as a REST request's are; otherwise
    // in each of calls calls, as JSON-RPC binds them.
    bool rest;
    // Each call gets its own argument values, so the expected bytes are a sum over the calls.
    size_t calls;
    bool prepared;
    bool ids;
    // The count: copies of the argument trees, and whether the ids count.
    size_t argumentCopies;
    bool idsCounted;
  };
  const Case cases[] = {
      {"a REST request's arguments", true, 0, false, false, 1, false},
      {"the same, prepared", true, 0, true, false, 2, false},
      {"a batch's notifications, prepared", false, 3, true, false, 2, false},
      {"calls with ids", false, 3, false, true, 1, true},
      {"calls with ids, prepared", false, 3, true, true, 2, true},
  };
  // Each value its own tree, as the readers make them.
  auto arguments = [](int n) {
    std::vector<BindingProperty> values;
    // The text grows with n, so the calls' arguments differ in length and counting one call's
    // values several times would not pass for counting each once.
    values.push_back(ParseJson("\"" + std::string(300 + n, 'a') + "\"").value);
    values.push_back(
        ParseJson(R"({"name": "n)" + std::to_string(n) + R"(", "list": [1, 2, 3]})").value);
    return values;
  };
  auto bytesOf = [](const std::vector<BindingProperty>& values) {
    size_t bytes = 0;
    for (const BindingProperty& value : values) bytes += value.TreeBytes();
    return bytes;
  };
  // Only the address matters: a non-null pointer marks the arguments as prepared, and no
  // conversion runs in this test.
  int prepared = 0;
  RemotingServer server;
  server.SetAdmitWithoutSettings(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestTransport transport;
    transport.Setup(true, "test", 1, 1, "127.0.0.1:1", nullptr, &server);
    auto request = std::make_unique<RemotingRequest>();
    // The test owns the context and the request only points to it, which lets the last check look
    // at the arguments after their release.
    std::unique_ptr<RemotingRequestContext> context(new RemotingRequestContext());
    request->context = context.get();
    size_t argumentBytes = 0;
    size_t idBytes = 0;
    if (c.rest) {
      context->arguments = arguments(0);
      argumentBytes = bytesOf(context->arguments);
      // For REST the marker sits on the request, next to arguments bound in the context; for calls
      // it sits on each call.
      if (c.prepared) request->preparedArguments = &prepared;
    }
    for (size_t i = 0; i < c.calls; ++i) {
      RpcCall& call = request->calls.emplace_back();
      call.batchMember = true;
      call.argumentValues = arguments(static_cast<int>(i) + 1);
      argumentBytes += bytesOf(call.argumentValues);
      if (c.prepared) call.preparedArguments = &prepared;
      if (c.ids) {
        call.id.Assign(
            ParseJson(R"({"id": "call )" + std::to_string(i) + R"("})").value.GetMember("id"));
        idBytes += call.id.TreeBytes();
      }
    }
    // With zero bytes the comparisons below would hold without proving anything, so the inputs are
    // checked first.
    ASSERT_GT(argumentBytes, 0u);
    ASSERT_EQ(idBytes > 0, c.ids);
    // Three prepared calls with ids, for example, give twice the sum of their arguments plus the
    // ids once, since ids are not copied by conversion.
    const size_t expected = c.argumentCopies * argumentBytes + (c.idsCounted ? idBytes : 0);
    // Computed before submission, because submitting moves the request away; popping it below
    // brings it back into the same variable.
    EXPECT_EQ(RequestTreeBytes(*request), expected);
    ASSERT_TRUE(transport.SubmitRequest(std::move(request)));
    request = transport.PopSubmittedRequest();
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->trees.Bytes(), expected);
    // The server is shared by the cases, so its total equals this one request's bytes only because
    // each earlier case gave back what it held.
    EXPECT_EQ(server.RequestTrees()->Held(), expected);
    // One call does both: it returns the bytes to the server's count and empties the arguments,
    // including those bound in the context.
    request->ReleaseArguments();
    EXPECT_EQ(server.RequestTrees()->Held(), 0u);
    EXPECT_TRUE(context->arguments.empty());
  }
}

}  // namespace
}  // namespace Kest
