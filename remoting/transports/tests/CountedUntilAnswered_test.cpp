// What a request holds is counted until its answer is written, against the
// started server of TlsPeerServer.h: a result from when its call returns,
// however long the server thread takes to come to it, and what an HTTP/2
// stream keeps from its header block until its request is answered (then
// only the answer's octets stay while the peer's windows are shut).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "remoting/binding/tests/AllocatedBytes.h"
#include "remoting/server/RemotingRequest.h"
#include "remoting/server/RemotingTransport.h"
#include "remoting/transports/tests/Http2TransportFixture.h"
#include "remoting/transports/tests/TlsPeerServer.h"

namespace Kest {
namespace {

using namespace PeerTesting;

// A text result's tree; the pool of results is filled to leave room for
// kRoomFor of them.
constexpr size_t kLargeResultBytes = size_t{1} << 20;
constexpr size_t kRoomFor = 3;
// Longest the server thread is held for a test.
constexpr auto kLongestHold = std::chrono::seconds(60);
// Longest wait for the answers written once the server thread goes on: it
// writes several at once, slowly on a loaded machine.
constexpr int kAnswersWaitSeconds = 30;
constexpr char kLargePath[] = "/t/large";

HpackHeaderList GetFields(const std::string& path) {
  return {{":method", "GET"},
          {":scheme", "https"},
          {":path", path},
          {":authority", "127.0.0.1"},
          {"authorization", Credentials()}};
}

size_t FieldsCost(const HpackHeaderList& fields) {
  size_t bytes = 0;
  for (const auto& [name, value] : fields) bytes += name.size() + value.size() + kFieldEntryBytes;
  return bytes;
}

// True once check() holds, within seconds.
template <typename Check>
bool Eventually(Check check, int seconds = kWaitSeconds) {
  for (int wait = 0; wait < seconds * 100 && !check(); ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return check();
}

// The status, body size and short body of each stream's answer, read until
// each ended (or time runs out); frames of every stream are kept apart.
struct StreamAnswer {
  std::string status;
  size_t bodyBytes = 0;
  std::string shortBody;
  bool ended = false;
};

std::map<uint32_t, StreamAnswer> ReadHttp2Answers(Peer& peer,
                                                  const std::vector<uint32_t>& streams) {
  std::map<uint32_t, StreamAnswer> answers;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(4 * kWaitSeconds);
  size_t ended = 0;
  while (ended < streams.size() && std::chrono::steady_clock::now() < deadline) {
    for (const Http2Testing::Frame& frame : peer.FramesBeforePingAck()) {
      StreamAnswer& answer = answers[frame.header.streamId];
      if (frame.header.type == kHttp2Data) {
        answer.bodyBytes += frame.payload.size();
        if (answer.shortBody.size() < 4096) answer.shortBody += frame.payload.substr(0, 4096);
      }
      if ((frame.header.type == kHttp2Data || frame.header.type == kHttp2Headers) &&
          (frame.header.flags & Http2Testing::kEndStream) != 0 && !answer.ended) {
        answer.ended = true;
        ++ended;
      }
    }
  }
  std::map<uint32_t, StreamAnswer> asked;
  for (uint32_t stream : streams) {
    asked[stream] = answers[stream];
    asked[stream].status = peer.StatusSeen(stream);
  }
  return asked;
}

// Requests the server hands out wait in held_ until the test runs them on
// its own thread, as the host's main thread runs them; a request with an
// x-hold field holds the server thread until releaseServer_ (at most
// kLongestHold), then runs there.
class CountedUntilAnsweredTest : public UnauthorizedSlotsTest {
 protected:
  void AddEndpoints(RemotingServer& server) override {
    Testing::AddTextAnswer(server, "GetTLarge", kLargePath, kLargeResultBytes, 'r');
    server
        .AddRestEndpoint("GetTKey",
                         [](RemotingRequestContext*, const std::string&) {
                           RemotingResult result;
                           result.status.value = std::string("v");
                           return result;
                         })
        .Method(HttpMethod::Get)
        .Path("/t/keys/{key}")
        .PathParameter("key", "");
  }

  void Route(RemotingServer& server, std::unique_ptr<RemotingRequest> request) override {
    const auto* context = dynamic_cast<const HttpRequestContext*>(request->context);
    if (context != nullptr && context->headers.count("x-hold") != 0) {
      serverHeld_ = true;
      const auto until = std::chrono::steady_clock::now() + kLongestHold;
      while (!releaseServer_ && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      serverHeld_ = false;
      server.ProcessRequest(std::move(request));
      return;
    }
    std::lock_guard lock(heldMutex_);
    held_.push_back(std::move(request));
  }

  size_t Held() {
    std::lock_guard lock(heldMutex_);
    return held_.size();
  }

  // Runs the held requests on this thread; how many ran.
  size_t RunHeld() {
    std::deque<std::unique_ptr<RemotingRequest>> requests;
    {
      std::lock_guard lock(heldMutex_);
      requests.swap(held_);
    }
    for (auto& request : requests) server_->ProcessRequest(std::move(request));
    return requests.size();
  }

  // Holds the server thread with a request of its own peer.
  void HoldServerThread(Peer& holder) {
    releaseServer_ = false;
    ASSERT_TRUE(holder.Connect(port_, Protocol::kHttp1, kAnswersWaitSeconds));
    ASSERT_TRUE(holder.Send(
        "GET /t/ping HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Hold: 1\r\nAuthorization: " + Credentials() +
        "\r\n\r\n"));
    ASSERT_TRUE(Eventually([this] { return serverHeld_.load(); }));
  }

  std::mutex heldMutex_;
  std::deque<std::unique_ptr<RemotingRequest>> held_;
  std::atomic<bool> serverHeld_{false};
  std::atomic<bool> releaseServer_{false};
};

// Results whose calls return while the server thread is busy, the pool of
// results filled but for the room of three (as by other results): each
// counts in the pool as it returns, and those past its bound are dropped
// there, a 503 in their place, so what waits for the server thread stays
// within the pool, whatever the protocol. Once answered the pool holds
// only the filler again.
TEST_F(CountedUntilAnsweredTest, ResultsCountFromTheirReturnUntilWritten) {
  struct Case {
    const char* name;
    Protocol protocol;
  };
  const Case cases[] = {
      {"HTTP/1.1", Protocol::kHttp1},
      {"HTTP/2", Protocol::kHttp2},
  };
  constexpr size_t kConnections = 8;
  const std::string head = "GET " + std::string(kLargePath) +
                           " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + Credentials() +
                           "\r\n\r\n";
  ResultTreePool& pool = server_->ResultTrees();
  const size_t filler = kHostResultTreeBytes - kRoomFor * (kLargeResultBytes + 4096);
  pool.TakeAnyway(filler);
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    std::vector<std::unique_ptr<Peer>> peers;
    std::vector<uint32_t> streams;
    for (size_t i = 0; i < kConnections; ++i) {
      auto peer = std::make_unique<Peer>();
      if (row.protocol == Protocol::kHttp2) {
        // Windows wide open: every answer goes out as it is written.
        ASSERT_TRUE(
            peer->Connect(port_, row.protocol, kAnswersWaitSeconds, {}, {{4, 0x7FFFFFFFu}}));
        ASSERT_TRUE(peer->Write(Http2Testing::WindowUpdate(0, 0x7FFFFFFFu - 65535)));
        streams.push_back(peer->SendHeaders(GetFields(kLargePath), true));
      } else {
        ASSERT_TRUE(peer->Connect(port_, row.protocol, kAnswersWaitSeconds));
        ASSERT_TRUE(peer->Send(head));
      }
      peers.push_back(std::move(peer));
    }
    ASSERT_TRUE(Eventually([&] { return Held() == kConnections; })) << Held();

    Peer holder;
    HoldServerThread(holder);
    const size_t base = Testing::AllocatedBytes();
    RunHeld();
    const size_t grown = Testing::AllocatedBytes() - std::min(base, Testing::AllocatedBytes());
    const size_t counted = pool.Held() - filler;
    releaseServer_ = true;
    EXPECT_GE(counted, kLargeResultBytes);
    EXPECT_LE(pool.Held(), kHostResultTreeBytes);
    EXPECT_LT(grown, (kRoomFor + 1) * kLargeResultBytes) << grown << " bytes held";
    EXPECT_EQ(holder.ReadHttp1Answer().status, 200);

    size_t answered = 0;
    size_t busy = 0;
    for (size_t i = 0; i < kConnections; ++i) {
      const Peer::Answer answer = row.protocol == Protocol::kHttp2
                                      ? peers[i]->ReadHttp2Answer(streams[i])
                                      : peers[i]->ReadHttp1Answer();
      if (answer.status == 200) {
        EXPECT_EQ(answer.body.size(), kLargeResultBytes) << i;
        ++answered;
      } else {
        EXPECT_EQ(answer.status, kResultPoolBusyStatus) << i;
        EXPECT_NE(answer.body.find(kResultPoolBusyMessage), std::string::npos) << i;
        ++busy;
      }
    }
    EXPECT_EQ(answered, kRoomFor);
    EXPECT_EQ(busy, kConnections - kRoomFor);
    EXPECT_TRUE(Eventually([&] { return pool.Held() == filler; }, kAnswersWaitSeconds))
        << pool.Held() - filler;
  }
  pool.Give(filler);
}

// Streams of a connection whose SETTINGS_INITIAL_WINDOW_SIZE is 0, each a
// request whole at its header block of about 64 KiB (HEADERS and
// CONTINUATION): what each keeps counts in the pool of stream bytes from
// its block until its request is answered, while it waits for the server
// as while it runs; once answered, with its DATA held by the shut window,
// only its answer's octets stay and the pool is empty.
TEST_F(CountedUntilAnsweredTest, AnsweredStreamsKeepOnlyTheirAnswers) {
  struct Case {
    const char* name;
    HpackHeaderList fields;
  };
  const Case cases[] = {
      {"a long path", GetFields("/t/keys/" + std::string(64000, 'a'))},
      {"96 fields of 620 octets",
       [] {
         HpackHeaderList fields = GetFields("/t/keys/k");
         for (int i = 0; i < 96; ++i)
           fields.emplace_back("x-pad" + std::to_string(i), std::string(620, 'p'));
         return fields;
       }()},
  };
  constexpr size_t kStreams = 40;
  const std::shared_ptr<StreamBytesPool> pool = server_->StreamBytes();
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    Peer peer;
    ASSERT_TRUE(peer.Connect(port_, Protocol::kHttp2, kWaitSeconds, {}, {{4, 0}}));
    peer.FramesBeforePingAck();
    const size_t base = Testing::AllocatedBytes();
    std::vector<uint32_t> streams;
    for (size_t i = 0; i < kStreams; ++i) {
      streams.push_back(peer.SendHeaders(row.fields, true));
      ASSERT_NE(streams.back(), 0u);
    }
    ASSERT_TRUE(peer.Ping());
    // One with the server (the window is shut), the others waiting their
    // turn: all counted.
    EXPECT_TRUE(Eventually([&] { return Held() > 0; }));
    EXPECT_EQ(pool->Held(), kStreams * FieldsCost(row.fields));

    // Run as the server hands them out, until every one was answered.
    for (size_t answered = 0; answered < kStreams;) {
      ASSERT_TRUE(Eventually([&] { return Held() > 0; }));
      answered += RunHeld();
    }
    std::vector<Http2Testing::Frame> frames;
    for (int round = 0; round < 10; ++round) {
      frames = peer.FramesBeforePingAck();
      bool all = true;
      for (uint32_t stream : streams) all = all && peer.StatusSeen(stream) == "200";
      if (all) break;
    }
    for (uint32_t stream : streams) EXPECT_EQ(peer.StatusSeen(stream), "200") << stream;
    frames.clear();
    frames.shrink_to_fit();
    EXPECT_EQ(pool->Held(), 0u);
    const size_t held = Testing::AllocatedBytes() - std::min(base, Testing::AllocatedBytes());
    EXPECT_LT(held, kStreams * 4096) << held << " bytes held";

    // The window opens: every answer's DATA goes out.
    ASSERT_TRUE(peer.Write(Http2Testing::Settings({{4, 65535}})));
    for (const auto& [stream, answer] : ReadHttp2Answers(peer, streams)) {
      EXPECT_TRUE(answer.ended) << stream;
      EXPECT_EQ(answer.shortBody, "\"v\"") << stream;
    }
  }
}

}  // namespace
}  // namespace Kest
