// The host's budget of held answers over every protocol: peers that ask for
// large answers and never read them, over HTTP/1.1 (pipelined), WebSocket
// (WAMP calls) and HTTP/2 (windows wide open), beside a peer that reads.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "remoting/server/AnswerBudget.h"
#include "remoting/server/Http1Transport.h"
#include "remoting/server/RemotingConnection.h"
#include "remoting/transports/Http2Transport.h"
#include "remoting/transports/WebSocketFrameCodec.h"
#include "remoting/transports/WebSocketTransport.h"
#include "remoting/transports/tests/Http2TransportFixture.h"
#include "remoting/transports/tests/TransportPump.h"

namespace Kest {
namespace {

using namespace Http2Testing;
using Testing::TransportPump;

enum class Protocol { kHttp1, kWebSocket, kHttp2 };

constexpr size_t kAnswer = size_t{2} << 20;

// The complete messages of a WebSocket server's frames at the front of
// bytes, which keeps a frame cut short (a large message comes in pieces).
size_t Messages(std::string& bytes) {
  WebSocketFrameCodec client;
  client.Configure(kAnswer * 2, false, false);
  size_t messages = 0;
  size_t offset = 0;
  while (offset < bytes.size()) {
    WebSocketFrame frame;
    uint32_t code = 0;
    size_t consumed = 0;
    if (!client.ReadFrame(reinterpret_cast<const uint8_t*>(bytes.data()) + offset,
                          bytes.size() - offset, frame, code, consumed)) {
      if (code != 0) ADD_FAILURE() << "unreadable server frame, code " << code;
      break;
    }
    if (frame.fin && frame.opcode < kWebSocketClose) ++messages;
    offset += consumed;
  }
  bytes.erase(0, offset);
  return messages;
}

// One connection of a client of the given protocol, past its opening.
class Peer {
 public:
  Peer(RemotingServer& server, Protocol protocol, uint32_t connectionId)
      : protocol_(protocol),
        pump_(server, static_cast<uint16_t>(50000 + connectionId), connectionId) {}

  // The protocol's opening (nothing for HTTP/1.1, whose first request opens
  // it); the greeting is taken, as the kernel would.
  bool Open() {
    if (protocol_ == Protocol::kHttp1) return true;
    std::string opening;
    if (protocol_ == Protocol::kWebSocket) {
      opening = Testing::kWampUpgradeRequest;
    } else {
      opening = kPreface + Settings({{4, 2147483647u}}) + WindowUpdate(0, 2147483647u - 65535);
    }
    if (!pump_.Start(opening)) return false;
    pump_.TakeOutput();
    return true;
  }

  // Sends count requests for /t/big.
  void Ask(uint32_t count) {
    std::string bytes;
    for (uint32_t i = 0; i < count; ++i, ++asked_) {
      switch (protocol_) {
        case Protocol::kHttp1:
          bytes += "GET /t/big HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
          break;
        case Protocol::kWebSocket:
          bytes += Testing::WebSocketClientText("[2,\"c" + std::to_string(asked_) + "\",\"GET /t/big\"]");
          break;
        case Protocol::kHttp2:
          bytes += h2_.Request(1 + 2 * asked_, "GET", "/t/big");
          break;
      }
    }
    if (pump_.Transport() == nullptr) {
      ASSERT_TRUE(pump_.Start(bytes));
    } else {
      pump_.Feed(bytes);
    }
  }

  // Runs what was handed out, as long as more is; the requests that ran.
  size_t Run() {
    size_t ran = 0;
    for (int round = 0; round < 200; ++round) {
      const size_t now = pump_.CompleteRequests();
      if (now == 0) break;
      ran += now;
    }
    return ran;
  }

  // Takes the output as a reading peer does; the complete answers in it.
  size_t Take() {
    const std::string bytes = pump_.TakeOutput();
    taken_ += bytes.size();
    switch (protocol_) {
      case Protocol::kHttp1:
        return Testing::Occurrences(bytes, "HTTP/1.1 200 ");
      case Protocol::kWebSocket:
        frames_ += bytes;
        return Messages(frames_);
      case Protocol::kHttp2: {
        size_t ended = 0;
        for (const Frame& frame : h2_.Parse(bytes)) {
          if (frame.header.type == kHttp2Data && (frame.header.flags & kEndStream) != 0) ++ended;
        }
        return ended;
      }
    }
    return 0;
  }

  // Answer bytes the connection holds: its unsent output and its
  // transports' (reserves included).
  size_t Held() {
    return pump_.Connection().output.size() +
           (pump_.Transport() != nullptr ? pump_.Transport()->AnswerBytesHeld() : 0);
  }
  // Answer bytes made and not taken: in the output, or waiting in the
  // transport for room in it.
  size_t Unsent() {
    RemotingTransport* transport = pump_.Transport();
    return pump_.Connection().output.size() +
           (transport != nullptr ? transport->AnswerBytesHeld() - transport->AnswerBytesReserved()
                                 : 0);
  }

  TransportPump& Pump() { return pump_; }
  size_t TakenBytes() const { return taken_; }

 private:
  Protocol protocol_;
  TransportPump pump_;
  Client h2_;
  uint32_t asked_ = 0;
  size_t taken_ = 0;
  // WebSocket frames taken and not yet whole.
  std::string frames_;
};

class AnswerBudgetTest : public Http2TransportTest {
 protected:
  // The fixture's server with the HTTP/1.1 and WebSocket factories as well.
  void MakeServers() {
    MakeServer();
    server_->AddTransportFactory(std::make_unique<HttpTransportFactory>(HttpTransportSettings{}));
    WebSocketTransportSettings webSocket;
    webSocket.secureOnly = false;
    server_->AddTransportFactory(
        std::make_unique<RemotingServerWebSocketTransportFactory>(webSocket));
  }
};

struct ProtocolCase {
  const char* name;
  Protocol protocol;
  // Most answers one connection that reads nothing may hold: its requests
  // out at once (HTTP/2 lets eight go while its peer seems to read).
  size_t mostAnswers;
};

const ProtocolCase kProtocols[] = {
    {"HTTP/1.1, pipelined", Protocol::kHttp1, 1},
    {"WebSocket, WAMP calls", Protocol::kWebSocket, 1},
    {"HTTP/2, windows wide open", Protocol::kHttp2, 8},
};

// Twenty connections ask for 100 answers of 2 MiB each and never read:
// together they hold no more than the host's budget and one answer each,
// and the budget sees all of it. A connection that reads alongside gets all
// its answers, and closed connections give their share back.
TEST_F(AnswerBudgetTest, PeersThatNeverReadHoldTheBudgetAndOneAnswerEach) {
  for (const ProtocolCase& c : kProtocols) {
    SCOPED_TRACE(c.name);
    pump_.reset();
    server_.reset();
    MakeServers();
    bigSize_ = kAnswer;
    std::vector<std::unique_ptr<Peer>> peers;
    size_t unsent = 0;
    for (uint32_t n = 0; n < 20; ++n) {
      peers.push_back(std::make_unique<Peer>(*server_, c.protocol, 100 + n));
      Peer& peer = *peers.back();
      ASSERT_TRUE(peer.Open());
      peer.Ask(100);
      peer.Run();
    }
    // An answer partly moved into the output counts whole beside that part,
    // at most the output bound a connection.
    constexpr size_t kEach = kAnswer + kMaxUnsentOutput;
    for (const auto& peer : peers) {
      // Framing aside.
      EXPECT_LE(peer->Unsent(), c.mostAnswers * (kAnswer + 65536) + kMaxUnsentOutput);
      unsent += peer->Unsent();
    }
    EXPECT_GE(unsent, 20 * kAnswer);
    EXPECT_LE(unsent, kHostAnswerBudget + 20 * kEach);
    size_t held = 0;
    for (const auto& peer : peers) held += peer->Held();
    EXPECT_EQ(server_->HeldAnswers().Counted(), held);
    EXPECT_LE(server_->HeldAnswers().Counted(), kHostAnswerBudget + 20 * kEach);
    EXPECT_TRUE(server_->HeldAnswers().CountedPastBudget());

    Peer reader(*server_, c.protocol, 1);
    ASSERT_TRUE(reader.Open());
    reader.Ask(6);
    size_t answers = 0;
    // The last answer's body may come after its head, in later pumps.
    for (int round = 0; round < 200 && (answers < 6 || reader.Pump().PollAgain()); ++round) {
      reader.Run();
      answers += reader.Take();
      reader.Pump().Poll();
    }
    EXPECT_EQ(answers, 6u);
    EXPECT_GE(reader.TakenBytes(), 6 * kAnswer);
    peers.clear();
    EXPECT_LT(server_->HeldAnswers().Counted(), kAnswer);
  }
}

// With the budget spent by others, a connection whose peer took nothing of
// its last answer gets no new request, whatever its protocol; once the peer
// takes it, the next request goes. Answers smaller than a connection's own
// bound, so that only the budget holds them back.
TEST_F(AnswerBudgetTest, PastTheBudgetAPeerThatTookNothingGetsNoNewRequest) {
  constexpr size_t kSmall = size_t{100} << 10;
  for (const ProtocolCase& c : kProtocols) {
    SCOPED_TRACE(c.name);
    pump_.reset();
    server_.reset();
    MakeServers();
    // Eight connections with shut windows, one request out each, spend it.
    std::vector<std::unique_ptr<TransportPump>> spenders;
    Client spender;
    for (uint32_t n = 0; n < 8; ++n) {
      spenders.push_back(std::make_unique<TransportPump>(*server_, 51000 + n, 200 + n));
      ASSERT_TRUE(spenders.back()->Start(kPreface + Settings({{4, 0}})));
      spenders.back()->Feed(spender.Request(1, "GET", "/t/big"));
    }
    ASSERT_TRUE(server_->HeldAnswers().CountedPastBudget());

    bigSize_ = kSmall;
    Peer peer(*server_, c.protocol, 1);
    ASSERT_TRUE(peer.Open());
    peer.Ask(20);
    EXPECT_EQ(peer.Run(), 1u);
    peer.Pump().Poll();
    EXPECT_EQ(peer.Run(), 0u);
    EXPECT_EQ(peer.Take(), 1u);
    peer.Pump().Poll();
    EXPECT_EQ(peer.Run(), 1u);
  }
}

}  // namespace
}  // namespace Kest
