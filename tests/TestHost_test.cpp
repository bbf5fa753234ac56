// The test host over its test transport: connection handling, request
// answers and event delivery as a separate process sees them.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "remoting/server/tests/ServerFixture.h"
#include "tests/TestHost.h"

namespace Kest {
namespace {

using Testing::Frame;
using Testing::LineClient;
using Testing::TestHost;

constexpr const char* kToken = "integration-token";

// Each test starts its own host rather than leaving it to SetUp, because the options differ from
// test to test.
class TestHostTest : public ::testing::Test {
 protected:
  void StartHost(std::vector<std::string> options = {}) {
    options.push_back(std::string("--token=").append(kToken));
    ASSERT_TRUE(host_.Start(options));
  }

  // A connection of the test transport, authenticated with the token.
  void Open(LineClient& client) {
    ASSERT_TRUE(Testing::OpenTestConnection(client, host_.Port(), kToken));
  }

  void TearDown() override {
    // A clean exit: no leak, no stuck thread.
    EXPECT_EQ(host_.Stop(), 0);
  }

  TestHost host_;
};

TEST_F(TestHostTest, AnswersTheTestFunctions) {
  StartHost();
  LineClient client;
  Open(client);
  struct Case {
    const char* name;
    const char* line;
    const char* body;
  };
  // The cases share one connection and read one frame each, so FORMAT 0 must not produce a frame
  // of its own, or it would be compared in place of the echo. The stream repeats the alphabet: 30
  // characters are its 26 letters and then abcd.
  const Case cases[] = {
      {"ping", "CALL GetTestV1Ping\n", "{\r\n    \"pong\": true\r\n}"},
      {"echo of a structure", "CALL PostTestV1Echo [{\"a\": [1, 2]}]\n",
       "{\r\n    \"a\": [\r\n        1,\r\n        2\r\n    ]\r\n}"},
      {"echo of a text", "FORMAT 0\nCALL PostTestV1Echo [\"plain\"]\n", "plain"},
      {"stream", "CALL GetTestV1Stream [30]\n", "abcdefghijklmnopqrstuvwxyzabcd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(client.Send(c.line));
    std::optional<Frame> frame = client.ReadFrame();
    ASSERT_TRUE(frame);
    EXPECT_TRUE(frame->ok) << frame->body;
    EXPECT_EQ(frame->body, c.body);
  }
}

TEST_F(TestHostTest, RefusesCallersWithoutTheToken) {
  StartHost();
  LineClient client;
  ASSERT_TRUE(client.Connect(host_.Port()));
  // All three lines go out together. The second frame shows that a failed login leaves the
  // connection open and that the call after it is refused on its own, with a different status.
  ASSERT_TRUE(client.Send("TEST\nAUTH kest wrong\nCALL GetTestV1Ping\n"));
  std::optional<Frame> refused = client.ReadFrame();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->httpStatus, 401);
  std::optional<Frame> call = client.ReadFrame();
  ASSERT_TRUE(call);
  EXPECT_FALSE(call->ok);
  EXPECT_EQ(call->httpStatus, 403);
}

TEST_F(TestHostTest, WithoutCallbackRequestsGetNoHandler) {
  StartHost({"--no-callback"});
  LineClient client;
  // Open has already checked the login, so the 503 below comes from the absent callback and not
  // from a refused caller.
  Open(client);
  ASSERT_TRUE(client.Send("CALL GetTestV1Ping\n"));
  std::optional<Frame> frame = client.ReadFrame();
  ASSERT_TRUE(frame);
  EXPECT_FALSE(frame->ok);
  EXPECT_EQ(frame->httpStatus, 503);
  EXPECT_NE(frame->body.find("No handler for this request"), std::string::npos);
}

TEST_F(TestHostTest, CompletionsFromDispatcherThreadsAreWrittenAtOnce) {
  StartHost();
  LineClient client;
  Open(client);
  // Only one request is outstanding at a time, so each answer has to wake the loop by itself;
  // overlapping requests could hide a missed wake-up behind other traffic.
  for (int i = 0; i < 10; ++i) {
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(client.Send("CALL GetTestV1Ping\n"));
    ASSERT_TRUE(client.ReadFrame(5000));
    // Well within the loop's poll time-out, which a missed wake-up waits for.
    EXPECT_LT(std::chrono::steady_clock::now() - start, Testing::kLoopPollTimeout / 2);
  }
}

TEST_F(TestHostTest, GarbageFirstBytesAreHalfClosed) {
  StartHost();
  LineClient client;
  ASSERT_TRUE(client.Connect(host_.Port()));
  // The bytes begin like a TLS handshake record, sent to a host that was given no certificate. The
  // last hex escape ends before the g, which is not a hex digit.
  ASSERT_TRUE(client.Send("\x16\x03\x01garbage"));
  EXPECT_TRUE(client.WaitForEnd());
}

// A client that opened its session and sends nothing more (one that sends
// nothing at all waits in the kernel until the handshake deadline).
TEST_F(TestHostTest, IdleTimeoutHalfClosesASilentClient) {
  StartHost({"--idle-timeout-ms=1000"});
  LineClient silent;
  ASSERT_TRUE(silent.Connect(host_.Port()));
  ASSERT_TRUE(silent.Send("TEST\n"));
  // The clock starts after the send, when the host may already be counting, so the lower bound
  // allows 100 ms less than the configured 1000.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(silent.WaitForEnd(5000));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
}

TEST_F(TestHostTest, SixtyThirdClientIsServedWhenOneCloses) {
  StartHost();
  std::vector<std::unique_ptr<LineClient>> clients;
  // Open reads the answer to each login, so all 62 connections are known to be served before the
  // next one is tried.
  for (int i = 0; i < 62; ++i) {
    clients.push_back(std::make_unique<LineClient>());
    Open(*clients.back());
  }
  LineClient waiting;
  ASSERT_TRUE(waiting.Connect(host_.Port()));
  ASSERT_TRUE(waiting.Send(std::string("TEST\nAUTH kest ") + kToken + "\n"));
  // The connection and the send succeed, but no answer may come yet. The login is not sent again:
  // the frame read after the close answers these same bytes.
  EXPECT_FALSE(waiting.ReadFrame(300));
  clients.back()->Close();
  std::optional<Frame> frame = waiting.ReadFrame(3000);
  ASSERT_TRUE(frame);
  EXPECT_TRUE(frame->ok);
}

TEST_F(TestHostTest, FiredEventsReachSubscribersOnly) {
  StartHost();
  LineClient subscriber;
  LineClient bystander;
  LineClient publisher;
  Open(subscriber);
  Open(bystander);
  Open(publisher);
  // An accepted SUB sends no frame, so the ping's answer is the only one to read before the event.
  // Without waiting for it the publisher could fire before the subscription exists.
  ASSERT_TRUE(subscriber.Send("SUB OnTestEvent\nCALL GetTestV1Ping\n"));
  ASSERT_TRUE(subscriber.ReadFrame());  // the subscription is in place
  ASSERT_TRUE(publisher.Send("CALL PostTestV1Fire [{\"n\": 7}]\n"));
  std::optional<Frame> fired = publisher.ReadFrame();
  ASSERT_TRUE(fired);
  EXPECT_TRUE(fired->ok) << fired->body;
  std::optional<Frame> event = subscriber.ReadFrame();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->kind, "EVENT");
  EXPECT_NE(event->body.find("OnTestEvent"), std::string::npos);
  EXPECT_NE(event->body.find("\"n\": 7"), std::string::npos);
  // Checked after the subscriber has its event, so the silence is not merely an event that has yet
  // to be fired.
  EXPECT_TRUE(bystander.StaysSilent(200));
}

TEST_F(TestHostTest, StopsCleanlyWithClientsAndRequestsInFlight) {
  StartHost();
  std::vector<std::unique_ptr<LineClient>> clients;
  for (int i = 0; i < 10; ++i) {
    clients.push_back(std::make_unique<LineClient>());
    Open(*clients.back());
    // No answer is read, so up to 100,000 bytes for each of the ten clients are still due when the
    // test body ends.
    ASSERT_TRUE(clients.back()->Send("CALL GetTestV1Stream [100000]\nCALL GetTestV1Ping\n"));
  }
  // TearDown stops the host while answers are being produced.
}

}  // namespace
}  // namespace Kest
