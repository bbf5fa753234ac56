// A large answer is written where its call returned, against the started
// server of TlsPeerServer.h with requests run on threads of their own, as
// the host runs them: the server thread only sends it, so a small request
// on another connection is answered while it is made.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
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

// Elements of the large answer: its JSON (about 7 MB) takes the writer
// seconds in a sanitized build.
constexpr int64_t kElements = 500'000;
// Longest wait for the large call to return and for its answer.
constexpr auto kLargeWait = std::chrono::seconds(120);
// A small request waits at most this share of the time the large answer
// took from its call's return to its last byte (the machine's load
// stretches both alike).
constexpr int kShareOfLarge = 2;

// The next HTTP/1.1 answer, however long it takes until deadline (each read
// waits a few seconds).
Peer::Answer ReadAnswer(Peer& peer, std::chrono::steady_clock::time_point deadline) {
  Peer::Answer answer;
  do {
    answer = peer.ReadHttp1Answer();
  } while (answer.status == -1 && std::chrono::steady_clock::now() < deadline);
  return answer;
}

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
  const auto deadline = Clock::now() + kLargeWait;
  // The large answer is read as it comes.
  Peer::Answer answer;
  std::atomic<bool> arrived{false};
  Clock::time_point arrival;
  std::thread reader([&] {
    answer = ReadAnswer(large, deadline);
    arrival = Clock::now();
    arrived = true;
  });
  while (!returned_ && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const auto called = Clock::now();

  // Small requests on the other connection until the large answer is in.
  Clock::duration worst{};
  int asked = 0;
  while (returned_ && (!arrived || asked < 3) && Clock::now() < deadline) {
    const auto start = Clock::now();
    ASSERT_TRUE(small->Send(kPing.text));
    EXPECT_EQ(ReadAnswer(*small, deadline).status, 200);
    worst = std::max(worst, Clock::now() - start);
    ++asked;
  }
  reader.join();
  ASSERT_TRUE(returned_);
  ASSERT_EQ(answer.status, 200);
  EXPECT_NE(answer.body.find("499999"), std::string::npos);
  const auto made = arrival - called;
  const auto ms = [](Clock::duration d) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  };
  EXPECT_LT(worst, made / kShareOfLarge)
      << asked << " small requests, the slowest answered in " << ms(worst)
      << " ms; the large answer (" << answer.body.size() << " bytes) came " << ms(made)
      << " ms after its call returned";
  std::printf("small requests: %d, slowest %lld ms; large answer %zu bytes in %lld ms\n", asked,
              ms(worst), answer.body.size(), ms(made));
}

}  // namespace
}  // namespace Kest
