// The test host's asynchronous operation over the test transport: its token,
// its states as the built-ins report them, its result, its cancellation and
// a stop of the host while one runs.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "remoting/server/tests/ServerFixture.h"
#include "tests/TestHost.h"

namespace Kest {
namespace {

using Testing::Frame;
using Testing::LineClient;
using Testing::TestHost;

// Each test runs against a freshly started host: the fixture starts it with a known token,
// connects one client and sends CALL lines, reading one frame back for each. Starting an operation
// yields a numeric token, which the later status, result, cancel and delete calls pass to name
// that operation. Tests check progress by polling the status text, and compare elapsed
// steady-clock time with the operation's length to tell a natural end from an early one.
constexpr const char* kToken = "async-token";

class HostAsyncOperationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(host_.Start({std::string("--token=") + kToken}));
    ASSERT_TRUE(Testing::OpenTestConnection(client_, host_.Port(), kToken));
  }

  void TearDown() override {
    // A clean exit: no leak, no stuck thread.
    if (host_.Pid() > 0) {
      // A fatal failure in SetUp skips the test body but still runs TearDown, so there may be no
      // process to stop here.
      EXPECT_EQ(host_.Stop(), 0);
    }
  }

  // Strictly one request, then one frame: an answer left unread would be taken for the answer to
  // the next call.
  std::optional<Frame> Call(const std::string& line) {
    if (!client_.Send(line + "\n")) return std::nullopt;
    return client_.ReadFrame();
  }

  // The token of a new operation of ms milliseconds, or 0.
  uint32_t Start(int ms) {
    std::optional<Frame> frame = Call("CALL PostTestV1Async [" + std::to_string(ms) + "]");
    // No answer and a refusal both become 0, so callers assert a nonzero token before using it.
    if (!frame || !frame->ok) return 0;
    return static_cast<uint32_t>(std::stoul(frame->body));
  }

  std::string StatusBody(uint32_t token) {
    std::optional<Frame> frame = Call("CALL AsyncStatus [" + std::to_string(token) + "]");
    // A missing answer gives empty text, which matches no state, so WaitForState just polls again.
    return frame ? frame->body : "";
  }

  // Polls the status until it names state; bounded by timeoutMs.
  bool WaitForState(uint32_t token, const std::string& state, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // The match is on literal text, including the single space after the colon.
    const std::string wanted = "\"state\": \"" + state + "\"";
    while (std::chrono::steady_clock::now() < end) {
      if (StatusBody(token).find(wanted) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  TestHost host_;
  LineClient client_;
};

TEST_F(HostAsyncOperationTest, SucceedsAfterItsTimeWithItsResult) {
  // Taken before the request goes out, so the measured time can't be shorter than the operation's
  // own 300 ms.
  const auto started = std::chrono::steady_clock::now();
  const uint32_t token = Start(300);
  ASSERT_NE(token, 0u);
  const std::string running = StatusBody(token);
  std::optional<Frame> early = Call("CALL AsyncResult [" + std::to_string(token) + "]");
  ASSERT_TRUE(early);
  // Both answers came before the operation's time was up, however slowly the
  // machine runs, so both show it still running.
  if (std::chrono::steady_clock::now() - started < std::chrono::milliseconds(300)) {
    EXPECT_NE(running.find("\"state\": \"Running\""), std::string::npos) << running;
    EXPECT_FALSE(early->ok);
    EXPECT_NE(early->body.find("The asynchronous operation is still in progress."),
              std::string::npos);
  }

  ASSERT_TRUE(WaitForState(token, "Succeeded", 5000));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
  std::optional<Frame> result = Call("CALL AsyncResult [" + std::to_string(token) + "]");
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->ok) << result->body;
  EXPECT_NE(result->body.find("\"delayMs\": 300"), std::string::npos) << result->body;
  EXPECT_NE(Start(0), token) << "each operation has its own token";
}

TEST_F(HostAsyncOperationTest, CancelEndsItAtOnce) {
  const uint32_t token = Start(10000);
  ASSERT_NE(token, 0u);
  std::optional<Frame> cancel = Call("CALL Cancel [" + std::to_string(token) + "]");
  ASSERT_TRUE(cancel);
  EXPECT_TRUE(cancel->ok) << cancel->body;
  // The 2 s limit is far below the 10 s length, so running to the end can't pass for a cancel.
  ASSERT_TRUE(WaitForState(token, "Cancelled", 2000));
  std::optional<Frame> result = Call("CALL AsyncResult [" + std::to_string(token) + "]");
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->ok);
  EXPECT_NE(result->body.find("The asynchronous operation was cancelled."), std::string::npos);

  // A cancelled operation still answers by its token until it is deleted; after that the token is
  // unknown.
  std::optional<Frame> removed = Call("CALL AsyncDelete [" + std::to_string(token) + "]");
  ASSERT_TRUE(removed);
  EXPECT_TRUE(removed->ok) << removed->body;
  EXPECT_NE(StatusBody(token).find("Unknown asynchronous operation."), std::string::npos);
}

TEST_F(HostAsyncOperationTest, LengthIsBounded) {
  // Uses Call directly because Start would reduce the refusal to 0 and lose its HTTP status. The
  // 10000 ms other tests start is accepted; one more is not.
  std::optional<Frame> frame = Call("CALL PostTestV1Async [10001]");
  ASSERT_TRUE(frame);
  EXPECT_FALSE(frame->ok);
  EXPECT_EQ(frame->httpStatus, 400);
}

TEST_F(HostAsyncOperationTest, HostStopsWithAnOperationRunning) {
  ASSERT_NE(Start(10000), 0u);
  const auto stopping = std::chrono::steady_clock::now();
  EXPECT_EQ(host_.Stop(), 0);
  // Half the operation's length, so a stop that waited for it to finish would fail.
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(5));
}

}  // namespace
}  // namespace Kest
