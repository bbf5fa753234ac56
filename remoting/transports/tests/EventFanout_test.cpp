// One event and many WebSocket subscribers: the event's frames are made once
// per form and shared, each connection copies them to its output piece by
// piece under its bound, past the host's answer budget an event waits for a
// peer that took nothing since its last one, and a connection's queue is
// bounded in bytes. In process through the test ground, and over real
// sockets behind the TLS listener.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/Logger.h"
#include "foundation/tests/CapturedLog.h"
#include "remoting/binding/JsonWriter.h"
#include "remoting/binding/tests/AllocatedBytes.h"
#include "remoting/server/AnswerBudget.h"
#include "remoting/server/CryptoProvider.h"
#include "remoting/server/EventDelivery.h"
#include "remoting/server/RemotingConnection.h"
#include "remoting/server/RemotingServer.h"
#include "remoting/server/RestRegistration.h"
#include "remoting/transports/SecureSocketTransport.h"
#include "remoting/transports/WebSocketFrameCodec.h"
#include "remoting/transports/WebSocketTransport.h"
#include "remoting/transports/tests/TransportPump.h"

namespace Kest {
namespace {

using Testing::TransportPump;

constexpr const char* kEvent = "OnFanout";

#if defined(__SANITIZE_ADDRESS__)
#define KEST_FANOUT_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KEST_FANOUT_SANITIZED 1
#endif
#endif

// The text of the largest event the host sends: its WAMP message is a few
// bytes under the largest answer. Under the sanitizers, whose JSON writer
// takes seconds for ten megabytes, 8 MiB: still eight output bounds.
#ifdef KEST_FANOUT_SANITIZED
constexpr size_t kLargestEventText = size_t{8} << 20;
#else
constexpr size_t kLargestEventText = kMaxAnswerBytes - 64;
#endif

// Messages and control frames of what a server sent, in order.
class ServerFrames {
 public:
  struct Message {
    uint32_t opcode = 0;  // of the first frame
    std::string payload;
  };

  void Add(std::string_view bytes) { buffer_.append(bytes); }

  // The next complete message or control frame; false when the bytes end
  // first or do not parse (broken()).
  bool Next(Message& message) {
    for (;;) {
      WebSocketFrameCodec codec;
      codec.Configure(uint64_t{1} << 32, false, false);
      WebSocketFrame frame;
      uint32_t code = 0;
      size_t consumed = 0;
      if (!codec.ReadFrame(reinterpret_cast<const uint8_t*>(buffer_.data() + start_),
                           buffer_.size() - start_, frame, code, consumed)) {
        broken_ = broken_ || code != 0;
        return false;
      }
      start_ += consumed;
      if (start_ > (size_t{4} << 20) && start_ * 2 > buffer_.size()) {
        buffer_.erase(0, start_);
        start_ = 0;
      }
      if (frame.opcode >= kWebSocketClose) {
        message = {frame.opcode, std::string(frame.payload.begin(), frame.payload.end())};
        return true;
      }
      // A data frame while a message is open must continue it.
      if ((frame.opcode == kWebSocketContinuation) != open_) {
        broken_ = true;
        return false;
      }
      if (!open_) opcode_ = frame.opcode;
      open_ = !frame.fin;
      assembling_.append(frame.payload.begin(), frame.payload.end());
      if (!frame.fin) continue;
      message = {opcode_, std::move(assembling_)};
      assembling_.clear();
      return true;
    }
  }

  bool broken() const { return broken_; }
  // Bytes after the last whole frame.
  size_t Left() const { return buffer_.size() - start_; }

 private:
  std::string buffer_;
  size_t start_ = 0;
  std::string assembling_;
  uint32_t opcode_ = 0;
  bool open_ = false;
  bool broken_ = false;
};

// A text payload of count fill characters, and the WAMP event the host
// makes of it.
BindingProperty Text(size_t count, char fill) {
  BindingProperty payload;
  payload = std::string(count, fill);
  return payload;
}
std::string WampEvent(size_t count, char fill) {
  return std::string("[\r\n    8,\r\n    \"") + kEvent + "\",\r\n    \"" +
         std::string(count, fill) + "\"\r\n]";
}

// An array of count small integers: about a byte each as MessagePack, many
// times that as a tree.
BindingProperty Integers(size_t count) {
  BindingProperty payload;
  payload.MakeCollection();
  for (size_t i = 0; i < count; ++i) payload.Append() = int64_t{1};
  return payload;
}

// An array of count distinct texts of 9 characters: each copy of the tree
// interns them all in a table of its own.
BindingProperty DistinctTexts(size_t count) {
  BindingProperty payload;
  payload.MakeCollection();
  char text[16];
  for (size_t i = 0; i < count; ++i) {
    std::snprintf(text, sizeof text, "%09zx", i);
    payload.Append() = std::string_view(text);
  }
  return payload;
}

// A short JSON text without its layout (the texts here hold no blanks).
std::string Compact(std::string_view text) {
  std::string compact;
  for (const char c : text) {
    if (c != ' ' && c != '\r' && c != '\n') compact += c;
  }
  return compact;
}

// WebSocket connections of the test ground on a server that is never
// started: events are dispatched and delivered by hand.
class EventFanoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AcquireLogger();
    server_.SetAdmitWithoutSettings(true);
    server_.InitializeRegistry();
    event_ = server_.AddEvent(kEvent, nullptr).Description();
    Testing::AddTestEndpoints(server_);
    WebSocketTransportSettings settings;
    settings.secureOnly = false;
    server_.AddTransportFactory(std::make_unique<RemotingServerWebSocketTransportFactory>(settings));
  }

  void TearDown() override {
    pumps_.clear();
    server_.HeldAnswers().Report(budgetFill_, 0);
    ReleaseLogger();
  }

  // A connection subscribed over WAMP, or with options when given; its
  // greeting taken. The nth has the peer 127.0.0.1:50000+n.
  TransportPump& Subscriber(const SubscriptionOptions* options = nullptr) {
    pumps_.push_back(std::make_unique<TransportPump>(
        server_, static_cast<uint16_t>(50000 + pumps_.size()),
        static_cast<uint32_t>(pumps_.size() + 1)));
    TransportPump& pump = *pumps_.back();
    EXPECT_TRUE(pump.Start(Testing::kWampUpgradeRequest));
    if (options != nullptr) {
      pump.Transport()->Subscribe(*event_, *options);
    } else {
      pump.Feed(Testing::WebSocketClientText(std::string("[5,\"") + kEvent + "\"]"));
      pump.CompleteRequests();
    }
    pump.TakeOutput();
    return pump;
  }

  void Fire(const BindingProperty& payload) {
    server_.DispatchEvent(*event_, payload, 0);
    server_.DispatchFiredEvents();
  }

  // What the server does when it pumps the connection: events first.
  void Pump(TransportPump& pump) {
    server_.DeliverQueuedEvents(*pump.Transport());
    pump.Poll();
  }
  // The same, and the peer takes what was sent.
  std::string Deliver(TransportPump& pump) {
    Pump(pump);
    return pump.TakeOutput();
  }
  // Lines that say events are lost for the connection from 127.0.0.1:port.
  static size_t Losses(const CapturedLog& log, uint16_t port) {
    std::string needle = "Dropping events for the connection from 127.0.0.1:";
    needle += std::to_string(port);
    needle += ':';
    size_t losses = 0;
    for (const CapturedLog::Line& line : log.Lines()) {
      if (line.message.find(needle) != std::string::npos) ++losses;
    }
    return losses;
  }

  RemotingServer server_;
  EventDescription* event_ = nullptr;
  std::vector<std::unique_ptr<TransportPump>> pumps_;
  // What the test adds to the server's answer budget.
  size_t budgetFill_ = 0;
};

TEST_F(EventFanoutTest, AFireIsWrittenOncePerFormAndItsBytesAreShared) {
  TransportPump& first = Subscriber();
  TransportPump& second = Subscriber();
  const SubscriptionOptions yamlStructure{kEventAsStructure, 2};
  TransportPump& yaml = Subscriber(&yamlStructure);
  TransportPump& third = Subscriber();
  // The delivery mode of the YAML one, another format.
  const SubscriptionOptions binaryStructure{kEventAsStructure, 3};
  TransportPump& binary = Subscriber(&binaryStructure);
  // Several frames of the frame size.
  constexpr size_t kSize = 200000;
  Fire(Text(kSize, 'x'));
  ASSERT_EQ(first.Connection().events.size(), 1u);
  const FiredEvent& fired = *first.Connection().events.front().fired;
  // Made at the fan-out, one entry per form.
  EXPECT_EQ(fired.wire.size(), 3u);
  const EventWireBytes shared = first.Transport()->WireBytesOf(fired);
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(second.Transport()->WireBytesOf(fired), shared);
  EXPECT_EQ(third.Transport()->WireBytesOf(fired), shared);
  EXPECT_NE(yaml.Transport()->WireBytesOf(fired), shared);
  EXPECT_NE(binary.Transport()->WireBytesOf(fired), yaml.Transport()->WireBytesOf(fired));
  EXPECT_EQ(first.Connection().eventBytes, shared->size());

  for (TransportPump* pump : {&first, &second, &yaml, &third, &binary}) {
    SCOPED_TRACE(pump == &yaml ? "yaml" : pump == &binary ? "msgpack" : "json");
    ServerFrames frames;
    frames.Add(Deliver(*pump));
    ServerFrames::Message message;
    ASSERT_TRUE(frames.Next(message));
    EXPECT_EQ(message.opcode, pump == &binary ? kWebSocketBinary : kWebSocketText);
    if (pump == &yaml) {
      EXPECT_TRUE(message.payload.starts_with("OnFanout:"));
      EXPECT_EQ(std::count(message.payload.begin(), message.payload.end(), 'x'), kSize);
    } else if (pump == &binary) {
      // A map of one entry, the event's name, a str 32 of the text.
      EXPECT_TRUE(message.payload.starts_with("\x81\xa8OnFanout\xdb"));
      EXPECT_EQ(message.payload.size(), 15 + kSize);
      EXPECT_EQ(std::count(message.payload.begin(), message.payload.end(), 'x'), kSize);
    } else {
      EXPECT_TRUE(message.payload == WampEvent(kSize, 'x'));
    }
    EXPECT_EQ(frames.Left(), 0u);
    EXPECT_TRUE(pump->Connection().events.empty());
    EXPECT_EQ(pump->Connection().eventBytes, 0u);
  }
  // A fire meant for one subscriber is queued for no other, and its payload
  // goes once that one's form is made.
  server_.DispatchEvent(*event_, Text(10, 'z'), second.Transport()->ConnectionId());
  server_.DispatchFiredEvents();
  ASSERT_EQ(second.Connection().events.size(), 1u);
  EXPECT_TRUE(second.Connection().events.front().fired->payload.IsEmpty());
  EXPECT_TRUE(first.Connection().events.empty());
}

// Past the host's answer budget an event waits until the peer took its last
// one, a new fire is lost for a peer that did not (logged once) and not made
// in its form, and a peer that takes each event gets every one. What the peer took is what the loop
// counts for a send (TransportPump::TakeOutput).
TEST_F(EventFanoutTest, PastTheBudgetAnEventWaitsUntilThePeerTookItsLastOne) {
  CapturedLog log;
  TransportPump& pump = Subscriber();
  Fire(Text(10, 'a'));
  Fire(Text(10, 'b'));
  server_.HeldAnswers().Report(budgetFill_, kHostAnswerBudget);
  // The first event since the peer last took output goes out; the next
  // waits, and a fire meanwhile is lost.
  Pump(pump);
  EXPECT_EQ(pump.Connection().events.size(), 1u);
  Fire(Text(10, 'x'));
  Pump(pump);
  EXPECT_EQ(pump.Connection().events.size(), 1u);
  ServerFrames frames;
  frames.Add(pump.TakeOutput());
  // The peer took all it was sent, but an event still waits: a fire is lost
  // for it, and made only in the form of a newcomer of another format that
  // gets it.
  const SubscriptionOptions binary{kEventAsStructure, 3};
  TransportPump& newcomer = Subscriber(&binary);
  Fire(Text(10, 'y'));
  EXPECT_EQ(pump.Connection().events.size(), 1u);
  ASSERT_EQ(newcomer.Connection().events.size(), 1u);
  EXPECT_EQ(newcomer.Connection().events.front().fired->wire.size(), 1u);
  EXPECT_EQ(Losses(log, 50000), 1u);
  ServerFrames::Message message;
  ASSERT_TRUE(frames.Next(message));
  EXPECT_EQ(message.payload, WampEvent(10, 'a'));
  EXPECT_FALSE(frames.Next(message));
  // Once the peer took it, the one that waited goes; a peer that takes each
  // event then gets every one.
  frames.Add(Deliver(pump));
  for (const char fill : {'c', 'd', 'e', 'f'}) {
    Fire(Text(10, fill));
    frames.Add(Deliver(pump));
  }
  for (const char fill : {'b', 'c', 'd', 'e', 'f'}) {
    ASSERT_TRUE(frames.Next(message));
    EXPECT_EQ(message.payload, WampEvent(10, fill));
  }
  EXPECT_FALSE(frames.Next(message));
  EXPECT_EQ(Losses(log, 50000), 1u);
  // Within the budget events go out whether the peer takes them or not.
  server_.HeldAnswers().Report(budgetFill_, 0);
  Fire(Text(10, 'g'));
  Pump(pump);
  Fire(Text(10, 'h'));
  frames.Add(Deliver(pump));
  for (const char fill : {'g', 'h'}) {
    ASSERT_TRUE(frames.Next(message));
    EXPECT_EQ(message.payload, WampEvent(10, fill));
  }
  EXPECT_TRUE(pump.Connection().events.empty());
  // Past the budget again: a peer that took only the first piece of a large
  // event has not taken it, and a fire meanwhile is lost for it.
  server_.HeldAnswers().Report(budgetFill_, kHostAnswerBudget);
  constexpr size_t kLarge = 3 * kMaxUnsentOutput;
  Fire(Text(kLarge, 'i'));
  frames.Add(Deliver(pump));
  Fire(Text(10, 'j'));
  EXPECT_TRUE(pump.Connection().events.empty());
  for (int round = 0; round < 8; ++round) frames.Add(Deliver(pump));
  ASSERT_TRUE(frames.Next(message));
  EXPECT_TRUE(message.payload == WampEvent(kLarge, 'i'));
  EXPECT_FALSE(frames.Next(message));
}

// Subscribers that never read, each subscribing once the one before lost
// events, so that their queues hold distinct fires: the shared bytes the
// host holds for them stay within its budget and an event each, and a
// subscriber that takes every event gets all of them in order.
// (MessagePack: the events are large, their writing cheap.)
TEST_F(EventFanoutTest, DistinctEventsQueuedForPeersThatNeverReadStayWithinTheHostBudget) {
  CapturedLog log;
  const SubscriptionOptions binary{kEventAsStructure, 3};
  TransportPump& reader = Subscriber(&binary);
  constexpr size_t kSize = size_t{4} << 20;
  const std::string fills = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  size_t fired = 0;
  size_t mostHeld = 0;
  // What the connections' queues and transports hold of events, summed.
  size_t mostQueued = 0;
  ServerFrames frames;
  for (uint16_t port = 50001; port <= 50003; ++port) {
    Subscriber(&binary);
    // Fires until the newcomer loses one, each delivered as the loop
    // would; only the reader takes what it is sent.
    while (Losses(log, port) == 0 && fired < fills.size()) {
      Fire(Text(kSize, fills[fired++]));
      for (auto& pump : pumps_) {
        if (pump.get() != &reader) Pump(*pump);
      }
      for (std::string piece = Deliver(reader); !piece.empty(); piece = Deliver(reader)) {
        frames.Add(piece);
      }
      mostHeld = std::max(mostHeld, server_.HeldAnswers().EventBytes());
      size_t queued = 0;
      for (auto& pump : pumps_) {
        queued += pump->Connection().eventBytes + pump->Transport()->EventBytesPending();
      }
      mostQueued = std::max(mostQueued, queued);
    }
    EXPECT_EQ(Losses(log, port), 1u);
  }
  EXPECT_LE(mostHeld, kHostAnswerBudget + 3 * (kSize + 64));
  EXPECT_LE(mostQueued, kHostAnswerBudget + 3 * (kSize + 64));
  // One line for each, however many fires each lost.
  for (uint16_t port = 50001; port <= 50003; ++port) EXPECT_EQ(Losses(log, port), 1u);
  // Every fire reached the reader, in order.
  ServerFrames::Message message;
  for (size_t i = 0; i < fired; ++i) {
    ASSERT_TRUE(frames.Next(message)) << i;
    ASSERT_EQ(message.payload.size(), 15 + kSize);
    EXPECT_EQ(message.payload.back(), fills[i]);
  }
  EXPECT_FALSE(frames.Next(message));
}

// Events larger than the output bound go out in pieces, each within the
// bound, whole and in order, and an answer made while one goes out follows
// it.
TEST_F(EventFanoutTest, LargeEventsGoOutInPiecesWholeAndInOrder) {
  TransportPump& pump = Subscriber();
  pump.Feed(Testing::WebSocketClientText(R"([2,"c1","GET /t/ping"])"));
  ASSERT_EQ(pump.PendingRequests(), 1u);
  constexpr size_t kSize = 3 * kMaxUnsentOutput;
  Fire(Text(kSize, 'a'));
  Fire(Text(kSize, 'b'));
  server_.DeliverQueuedEvents(*pump.Transport());
  pump.Poll();
  EXPECT_EQ(pump.Connection().events.size(), 1u);
  pump.CompleteRequests();
  ServerFrames frames;
  std::vector<ServerFrames::Message> messages;
  std::string piece = pump.TakeOutput();
  for (int round = 0; round < 20 && messages.size() < 3; ++round) {
    EXPECT_GT(piece.size(), 0u);
    // (The answer goes whole, whatever is there before it.)
    EXPECT_LE(piece.size(), kMaxUnsentOutput + 64);
    frames.Add(piece);
    ServerFrames::Message message;
    while (frames.Next(message)) messages.push_back(std::move(message));
    ASSERT_FALSE(frames.broken());
    piece = Deliver(pump);
  }
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_TRUE(messages[0].payload == WampEvent(kSize, 'a'));
  EXPECT_EQ(Compact(messages[1].payload), R"([3,"c1",{"pong":true}])");
  EXPECT_TRUE(messages[2].payload == WampEvent(kSize, 'b'));
  EXPECT_EQ(frames.Left(), 0u);
  EXPECT_EQ(piece, "");
}

// A connection keeps at most its queue's bytes of events, however little
// the host holds. (MessagePack: the events are large, their writing cheap.)
TEST_F(EventFanoutTest, AConnectionQueueIsBoundedInBytes) {
  CapturedLog log;
  const SubscriptionOptions binary{kEventAsStructure, 3};
  TransportPump& pump = Subscriber(&binary);
  // Within the host's budget; the next does not fit beside it, a small one
  // still does.
  constexpr size_t kFirst = kHostAnswerBudget - (size_t{1} << 20);
  constexpr size_t kSecond = kMaxConnectionEventBytes - kFirst;
  Fire(Text(kFirst, 'a'));
  Fire(Text(kSecond, 'b'));
  Fire(Text(10, 'd'));
  ASSERT_EQ(pump.Connection().events.size(), 2u);
  EXPECT_EQ(pump.Connection().events[0].bytes->back(), 'a');
  const std::vector<uint8_t>& small = *pump.Connection().events[1].bytes;
  EXPECT_LT(small.size(), 40u);
  EXPECT_EQ(std::string(small.end() - 11, small.end()), "\xaa" "dddddddddd");
  EXPECT_GT(pump.Connection().eventBytes, kFirst);
  EXPECT_LE(pump.Connection().eventBytes, kMaxConnectionEventBytes);
  EXPECT_EQ(Losses(log, 50000), 1u);
  // What goes out leaves the count.
  server_.DeliverQueuedEvents(*pump.Transport());
  EXPECT_EQ(pump.Connection().events.size(), 1u);
  EXPECT_LT(pump.Connection().eventBytes, 100u);
}

// Events whose payload trees are many times their bytes, for a MessagePack
// subscriber that never reads, alone or beside a JSON one that takes each
// event: the heap held stays within the room left under the host's budget
// and one event (its tree, its forms and the reader's output), not a tree
// or a JSON form for each event queued.
TEST_F(EventFanoutTest, QueuedEventsHoldTheirCountedBytesNotTheirPayloads) {
  struct Row {
    const char* name;
    BindingProperty payload;
    // Room under the budget: for eight events or more.
    size_t room;
  };
  const Row rows[] = {
      {"small integers", Integers(32000), size_t{256} << 10},
      {"distinct texts", DistinctTexts(4800), size_t{1} << 20},
  };
  const SubscriptionOptions binary{kEventAsStructure, 3};
  for (const Row& row : rows) {
    size_t tree = 0;
    {
      const size_t before = Testing::AllocatedBytes();
      const BindingProperty copy = row.payload;
      tree = Testing::AllocatedBytes() - before;
    }
    for (const bool withReader : {false, true}) {
      SCOPED_TRACE(std::string(row.name) + (withReader ? ", beside a JSON reader" : ", alone"));
      pumps_.clear();
      server_.HeldAnswers().Report(budgetFill_, kHostAnswerBudget - row.room);
      CapturedLog log;
      TransportPump& never = Subscriber(&binary);
      TransportPump* reader = withReader ? &Subscriber() : nullptr;
      const size_t base = Testing::AllocatedBytes();
      size_t most = 0;
      for (int fires = 0; fires < 200 && Losses(log, 50000) == 0; ++fires) {
        Fire(row.payload);
        if (reader != nullptr) Deliver(*reader);
        const size_t now = Testing::AllocatedBytes();
        most = std::max(most, now > base ? now - base : 0);
      }
      EXPECT_EQ(Losses(log, 50000), 1u);
      EXPECT_GE(never.Connection().events.size(), 8u);
      // One event's forms (its JSON one is many times its MessagePack one),
      // or the reader's output, stay within half an output bound.
      EXPECT_LE(most, row.room + tree + kMaxUnsentOutput / 2)
          << never.Connection().events.size() << " events queued, a tree of " << tree;
    }
  }
}

// A subscriber that switches its format while events wait: each queued
// event carries the bytes counted for it, and the count is always what
// still waits, whatever form the subscriber has when it is sent.
TEST_F(EventFanoutTest, TheQueueCountIsWhatWaitsWhenTheFormChanges) {
  SubscriptionOptions options{kEventAsStructure, 3};
  TransportPump& pump = Subscriber(&options);
  const auto waiting = [&pump] {
    size_t bytes = 0;
    for (const QueuedEvent& event : pump.Connection().events) bytes += event.bytes->size();
    return bytes;
  };
  // A quarter of the output bound each: four fill the output, the rest wait.
  constexpr size_t kSize = kMaxUnsentOutput / 4;
  constexpr int kCycles = 4;
  ServerFrames frames;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    SCOPED_TRACE(cycle);
    for (const int32_t format : {3, 1}) {
      options.format = format;
      pump.Transport()->Subscribe(*event_, options);
      for (int i = 0; i < 3; ++i) Fire(Text(kSize, 'a'));
      EXPECT_EQ(pump.Connection().eventBytes, waiting());
      Pump(pump);
      EXPECT_EQ(pump.Connection().eventBytes, waiting());
    }
    // The peer takes some; more goes out.
    frames.Add(pump.TakeOutput());
    Pump(pump);
    EXPECT_EQ(pump.Connection().eventBytes, waiting());
  }
  for (int round = 0; round < 32 && !pump.Connection().events.empty(); ++round) {
    frames.Add(Deliver(pump));
  }
  frames.Add(pump.TakeOutput());
  EXPECT_TRUE(pump.Connection().events.empty());
  EXPECT_EQ(pump.Connection().eventBytes, 0u);
  // Each went out in the form it was fired in: per cycle three MessagePack
  // messages, then three JSON ones.
  ServerFrames::Message message;
  for (int i = 0; i < kCycles * 6; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(frames.Next(message));
    EXPECT_EQ(message.opcode, i % 6 < 3 ? kWebSocketBinary : kWebSocketText);
  }
  EXPECT_FALSE(frames.Next(message));
}

// A WAMP client over TLS on a blocking socket; every wait is bounded by the
// socket's time-outs.
class WampPeer {
 public:
  ~WampPeer() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (context_ != nullptr) SSL_CTX_free(context_);
    if (socket_ >= 0) ::close(socket_);
    ERR_clear_error();
  }

  // Connects, upgrades and takes the greeting; receiveBuffer 0: the
  // system's.
  bool Open(uint16_t port, int receiveBuffer) {
    socket_ = Testing::ConnectToLoopback(port, 30, receiveBuffer);
    if (socket_ < 0) return false;
    context_ = SSL_CTX_new(TLS_client_method());
    ssl_ = SSL_new(context_);
    SSL_set_alpn_protos(ssl_, reinterpret_cast<const unsigned char*>("\x08http/1.1"), 9);
    SSL_set_fd(ssl_, socket_);
    if (SSL_connect(ssl_) != 1 || !Write(Testing::kWampUpgradeRequest)) return false;
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
      char byte;
      if (SSL_read(ssl_, &byte, 1) != 1) return false;
      head += byte;
    }
    ServerFrames::Message welcome;
    return head.starts_with("HTTP/1.1 101") && Next(welcome);
  }

  bool Send(std::string_view text) { return Write(Testing::WebSocketClientText(text)); }

  // The next message; false when the socket's time-out passes first.
  bool Next(ServerFrames::Message& message) {
    char bytes[65536];
    while (!frames_.Next(message)) {
      if (frames_.broken()) return false;
      const int read = SSL_read(ssl_, bytes, sizeof bytes);
      if (read <= 0) return false;
      frames_.Add(std::string_view(bytes, static_cast<size_t>(read)));
    }
    return true;
  }

  // Calls GET path; its result text, or "" when no answer came. Events
  // that come first are counted.
  std::string Call(const std::string& path) {
    const std::string id = "c" + std::to_string(++calls_);
    if (!Send("[2,\"" + id + "\",\"GET " + path + "\"]")) return "";
    const std::string prefix = "[3,\"" + id + "\",";
    ServerFrames::Message message;
    while (Next(message)) {
      const std::string text = message.payload.size() < 4096 ? Compact(message.payload) : "";
      if (text.starts_with(prefix)) return text.substr(prefix.size(), text.size() - prefix.size() - 1);
      events.push_back(std::move(message.payload));
    }
    return "";
  }

  std::vector<std::string> events;

 private:
  bool Write(std::string_view bytes) {
    return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) ==
           static_cast<int>(bytes.size());
  }

  int socket_ = -1;
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
  ServerFrames frames_;
  int calls_ = 0;
};

// A started server as the host has it: only the TLS listener, WebSocket
// inside. Handlers run on the server thread, so GET /t/held reads the
// answer budget where it is kept.
class EventFanoutOverSocketsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(crypto_.Initialize({"h2", "http/1.1"}));
    ASSERT_TRUE(server_.Bind("127.0.0.1", 0));
    server_.SetAdmitWithoutSettings(true);
    server_.SetRequestCallback([](RemotingServer& server, std::unique_ptr<RemotingRequest> request) {
      if (request != nullptr) server.ProcessRequest(std::move(request));
    });
    // Only time-outs far beyond the test.
    server_.SetSendTimeout(int64_t{3600} * 1'000'000'000);
    server_.InitializeRegistry();
    event_ = server_.AddEvent(kEvent, nullptr).Description();
    Testing::AddTestEndpoints(server_);
    server_.AddRestEndpoint("GetTHeld", [this](RemotingRequestContext* context) {
          // What every connection but the caller's holds.
          const RemotingConnection* own = server_.FindConnectionById(context->connectionId);
          RemotingResult result;
          result.status.value = static_cast<int64_t>(server_.HeldAnswers().Counted() -
                                                     (own != nullptr ? own->reportedHeld : 0));
          return result;
        })
        .Method(HttpMethod::Get)
        .Path("/t/held");
    SecureSocketTransportSettings tls;
    tls.context = crypto_.Context();
    tls.certificateChain = {Testing::TlsTestCredentials::Get().certificate.get()};
    tls.privateKey = Testing::TlsTestCredentials::Get().key.get();
    tls.writeChunk = 16384;
    Testing::AddTlsTransports(server_, tls);
    ASSERT_TRUE(server_.Start({}));
    sockaddr_in address{};
    server_.GetBoundAddress(address);
    port_ = ntohs(address.sin_port);
  }

  void TearDown() override { server_.Stop(false); }

  // A connection subscribed to the event; the answer to a call after the
  // subscription shows it was made.
  std::unique_ptr<WampPeer> Subscriber(int receiveBuffer) {
    auto peer = std::make_unique<WampPeer>();
    EXPECT_TRUE(peer->Open(port_, receiveBuffer));
    EXPECT_TRUE(peer->Send(std::string("[5,\"") + kEvent + "\"]"));
    EXPECT_EQ(peer->Call("/t/ping"), R"({"pong":true})");
    return peer;
  }

  OpenSslCryptoProvider crypto_;
  RemotingServer server_;
  EventDescription* event_ = nullptr;
  uint16_t port_ = 0;
};

// The largest event the host sends, to subscribers that never read (their
// receive buffers and the server's send buffers small) and to one that
// reads: the host holds no more than its budget and an output bound for
// each, another connection's call is answered at once, and the reader gets
// the event whole.
TEST_F(EventFanoutOverSocketsTest, TheLargestEventToSubscribersThatNeverReadKeepsTheHostAnswering) {
  constexpr size_t kNeverReaders = 20;
  WampPeer probe;
  ASSERT_TRUE(probe.Open(port_, 0));
  std::unique_ptr<WampPeer> reader = Subscriber(0);
  ASSERT_TRUE(Testing::SetSendBufferOfNewConnections(server_, 4096));
  std::vector<std::unique_ptr<WampPeer>> never;
  for (size_t i = 0; i < kNeverReaders; ++i) never.push_back(Subscriber(4096));
  // What one writing of the event takes here: the server's work for it
  // must not grow with the subscribers.
  const BindingProperty text = Text(kLargestEventText, 'e');
  auto started = std::chrono::steady_clock::now();
  const size_t written =
      WriteJson(MakeEventMessage(kEvent, text, kEventAsWamp).value, nullptr, "\r\n").size();
  const double once =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ASSERT_LE(written, kMaxAnswerBytes);
  server_.DispatchEvent(*event_, text, 0);

  started = std::chrono::steady_clock::now();
  const std::string first = probe.Call("/t/held");
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ASSERT_NE(first, "");
  EXPECT_LT(seconds, 3.0 + 6 * once) << "one writing takes " << once << " s";
  // What the others hold, until it stops growing: the subscribers'
  // outputs filled as far as they go.
  size_t most = std::stoul(first);
  size_t last = most;
  for (int round = 0, still = 0; round < 100 && still < 5; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::string held = probe.Call("/t/held");
    ASSERT_NE(held, "");
    const size_t now = std::stoul(held);
    still = now == last ? still + 1 : 0;
    last = now;
    most = std::max(most, now);
  }
  EXPECT_GT(most, kNeverReaders * 64 * 1024);
  // The event's shared bytes count once, however many subscribers wait.
  EXPECT_LE(most, kHostAnswerBudget + written + (kNeverReaders + 1) * kMaxUnsentOutput);

  ServerFrames::Message event;
  ASSERT_TRUE(reader->Next(event));
  EXPECT_EQ(event.opcode, kWebSocketText);
  EXPECT_TRUE(event.payload == WampEvent(kLargestEventText, 'e'));
  EXPECT_EQ(reader->Call("/t/ping"), R"({"pong":true})");
}

}  // namespace
}  // namespace Kest
