// A large answer is written where its call returned, against the started
// server of TlsPeerServer.h with requests run on threads of their own, as
// the host runs them: the server thread only sends it, so a small request
// on another connection is answered while it is made.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "remoting/server/RemotingRequest.h"
#include "remoting/transports/tests/TlsPeerServer.h"

namespace Kest {
namespace {

using namespace PeerTesting;
using Clock = std::chrono::steady_clock;

// Elements of the large answer: its JSON (about 14 MB) takes the writer
// seconds in a sanitized build.
constexpr int64_t kElements = 1'000'000;
// How long the small requests go on once the large call returned, and the
// longest one of them may wait.
constexpr auto kAskingFor = std::chrono::seconds(3);
constexpr auto kSmallWaitBound = std::chrono::milliseconds(1000);
// Longest wait for the large call to return.
constexpr int kCallSeconds = 60;

const Request kMany = Http1("GET /t/many HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " +
                            Credentials() + "\r\n");

class AnswerWritingTest : public UnauthorizedSlotsTest {
 protected:
  void AddEndpoints(RemotingServer& server) override {
    server
        .AddRestEndpoint("GetTMany",
                         [this](RemotingRequestContext*) {
                           RemotingResult result;
                           BindingProperty& value = result.status.value;
                           for (int64_t i = 0; i < kElements; ++i) value.Append() = i;
                           returned_ = true;
                           return result;
                         })
        .Method(HttpMethod::Get)
        .Path("/t/many");
  }

  // Each request on a thread of its own, as the host's jobs run.
  void Route(RemotingServer& server, std::unique_ptr<RemotingRequest> request) override {
    std::lock_guard lock(jobsMutex_);
    jobs_.emplace_back([&server, job = std::move(request)]() mutable {
      server.ProcessRequest(std::move(job));
    });
  }

  void TearDown() override {
    {
      std::lock_guard lock(jobsMutex_);
      for (std::thread& job : jobs_) job.join();
    }
    UnauthorizedSlotsTest::TearDown();
  }

  std::atomic<bool> returned_{false};
  std::mutex jobsMutex_;
  std::vector<std::thread> jobs_;  // guarded by jobsMutex_
};

TEST_F(AnswerWritingTest, ASmallRequestIsAnsweredWhileALargeAnswerIsMade) {
  std::unique_ptr<Peer> small = Open(kPing, 200);
  ASSERT_NE(small, nullptr);
  Peer large;
  ASSERT_TRUE(large.Connect(port_, Protocol::kHttp1));
  ASSERT_TRUE(large.Send(kMany.text));
  const auto called = Clock::now() + std::chrono::seconds(kCallSeconds);
  while (!returned_ && Clock::now() < called) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(returned_);

  Clock::duration worst{};
  int asked = 0;
  const auto until = Clock::now() + kAskingFor;
  while (Clock::now() < until) {
    const auto start = Clock::now();
    EXPECT_EQ(small->Ask(kPing), 200);
    worst = std::max(worst, Clock::now() - start);
    ++asked;
  }
  EXPECT_LT(worst, kSmallWaitBound)
      << asked << " small requests, the slowest answered in "
      << std::chrono::duration_cast<std::chrono::milliseconds>(worst).count() << " ms";

  // The large answer comes whole all the same.
  const Peer::Answer answer = large.ReadHttp1Answer();
  EXPECT_EQ(answer.status, 200);
  EXPECT_NE(answer.body.find("999999"), std::string::npos);
}

}  // namespace
}  // namespace Kest
