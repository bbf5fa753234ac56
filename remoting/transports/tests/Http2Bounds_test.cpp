// The HTTP/2 transport against clients that take without giving: control
// answers and answers they never read, streams past the limit, bodies and
// header blocks past their bounds, streams opened and reset, and the host's
// budget of held answers shared by all connections.
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "remoting/binding/tests/AllocatedBytes.h"
#include "remoting/server/AnswerBudget.h"
#include "remoting/server/RemotingConnection.h"
#include "remoting/transports/Http2Limits.h"
#include "remoting/transports/Http2Transport.h"
#include "remoting/transports/tests/Http2TransportFixture.h"
#include "remoting/transports/tests/TransportPump.h"

namespace Kest {
namespace {

using namespace Http2Testing;
using Testing::TransportPump;
// The 413 of a request past the 64 KiB buffer.
const std::string kTooLarge =
    "Content length is too large: a request takes at most 65536 bytes (over HTTP/1.1 its head "
    "and body together); send a smaller body";

// Another connection to the fixture's server, past its greeting.
std::unique_ptr<TransportPump> OpenAnother(RemotingServer& server, uint32_t connectionId,
                                           std::vector<std::pair<uint16_t, uint32_t>> settings) {
  auto pump = std::make_unique<TransportPump>(server, static_cast<uint16_t>(50000 + connectionId),
                                              connectionId);
  if (!pump->Start(kPreface + Settings(std::move(settings)))) return nullptr;
  pump->TakeOutput();
  return pump;
}

// The status a GET of /t/ping gets on its own connection.
std::string PingStatus(RemotingServer& server, uint32_t connectionId) {
  std::unique_ptr<TransportPump> pump = OpenAnother(server, connectionId, {});
  if (pump == nullptr) return "no transport";
  Client client;
  pump->Feed(client.Request(1, "GET", "/t/ping"));
  pump->CompleteRequests();
  const std::vector<Frame> frames = client.Parse(pump->TakeOutput());
  return frames.empty() ? "" : client.Fields(frames[0])[":status"];
}

// Acknowledgements that pile up unsent past the bound end the connection;
// taken ones do not count.
TEST_F(Http2TransportTest, UnreadPingAnswersPastTheBoundCalmTheClientDown) {
  Open();
  std::string pings;
  for (int i = 0; i < 600; ++i) pings += Ping();
  EXPECT_EQ(Send(pings).size(), 600u);
  pump_->Feed(pings);
  EXPECT_TRUE(H2()->IsReading());
  pump_->Feed(pings);
  const std::vector<Frame> frames = client_.Parse(pump_->TakeOutput());
  EXPECT_EQ(frames.size(), 1002u);
  ExpectGoAway(frames, 11, "Flood of control frames");
  EXPECT_FALSE(H2()->IsReading());
}

TEST_F(Http2TransportTest, StreamsPastTheLimitAreRefused) {
  Open();
  std::string bytes;
  for (uint32_t i = 0; i < 101; ++i) {
    bytes += client_.Request(1 + 2 * i, "POST", "/t/headers", {}, kEndHeaders);
  }
  const std::vector<Frame> frames = Send(bytes);
  ExpectRst(frames, 201, kHttp2RefusedStream);
  EXPECT_EQ(H2()->StreamCount(), 100u);
  EXPECT_TRUE(H2()->IsReading());
}

// A peer that reads nothing has one request out at a time; the trees of its
// requests waiting behind it stay within their bound: streams past it are
// refused before their bodies are read as values, and the requests it holds
// give their trees back as they go.
TEST_F(Http2TransportTest, StreamsPastTheBoundOfTheWaitingTreesAreRefused) {
  MakeServer();
  server_->AddRestEndpoint("PostTTree", [](RemotingRequestContext*, const BindingProperty& value) {
          RemotingResult result;
          result.status.value = static_cast<int64_t>(value.Size());
          return result;
        })
      .Method(HttpMethod::Post)
      .Path("/t/tree")
      .BodyParameter("value", "Any value");
  Open({{4, 0}});
  std::string body = "[{}";
  while (body.size() < 60000) body += ",{}";
  body += "]";
  std::string bytes;
  constexpr uint32_t kStreams = 40;
  for (uint32_t i = 0; i < kStreams; ++i) {
    bytes += client_.Request(1 + 2 * i, "POST", "/t/tree",
                             {{"content-type", "application/json"},
                              {"content-length", std::to_string(body.size())}},
                             kEndHeaders);
    for (size_t at = 0; at < body.size(); at += 16384) {
      bytes += Data(1 + 2 * i, body.substr(at, 16384), at + 16384 >= body.size());
    }
  }
  pump_->Feed(bytes);
  std::set<uint32_t> refused;
  for (const Frame& frame : client_.Parse(pump_->TakeOutput())) {
    if (frame.header.type == kHttp2RstStream && Word(frame.payload, 0) == kHttp2RefusedStream) {
      refused.insert(frame.header.streamId);
    }
  }
  const size_t waiting = H2()->WaitingRequests();
  EXPECT_GT(waiting, 1u);
  EXPECT_EQ(waiting + 1 + refused.size(), kStreams);
  EXPECT_FALSE(refused.empty());
  // Each waiting tree is far less than the bound: at most one tree past it.
  EXPECT_LT(H2()->WaitingTreeBytes(), Http2Limits::kMaxWaitingTreeBytes * 3 / 2);
  EXPECT_GE(H2()->WaitingTreeBytes(), Http2Limits::kMaxWaitingTreeBytes);
  EXPECT_EQ(*refused.begin(), 1 + 2 * (waiting + 1));
  pump_.reset();
  EXPECT_EQ(server_->RequestTrees()->Held(), 0u);
}

// INITIAL_WINDOW_SIZE 0 and 100 requests for a large answer, never read:
// the answers held stay bounded and the other requests wait. Once the
// client reads, every request is answered, except those it reset.
TEST_F(Http2TransportTest, UnreadAnswersHoldBackLaterRequests) {
  constexpr size_t kAnswer = size_t{128} << 10;
  bigSize_ = kAnswer;
  Open({{4, 0}});
  std::string bytes;
  for (uint32_t i = 0; i < 100; ++i) bytes += client_.Request(1 + 2 * i, "GET", "/t/big");
  pump_->Feed(bytes);
  size_t ran = pump_->CompleteRequests();
  // Without a bound all 100 answers, 12.5 MiB, would be held.
  EXPECT_LT(ran, 60u);
  EXPECT_LT(H2()->BufferedAnswers() + pump_->Connection().output.size(), 60 * kAnswer);
  EXPECT_EQ(H2()->WaitingRequests(), 100 - ran);
  pump_->Poll();
  EXPECT_EQ(pump_->CompleteRequests(), 0u);

  // The client resets the last ten streams while their requests wait.
  bytes.clear();
  for (uint32_t i = 90; i < 100; ++i) bytes += RstStream(1 + 2 * i, kHttp2Cancel);
  pump_->Feed(bytes);
  EXPECT_EQ(H2()->WaitingRequests(), 90 - ran);

  pump_->Feed(Settings({{4, 2147483647u}}) + WindowUpdate(0, 2147483647u - 65535));
  std::map<uint32_t, size_t> received;
  std::set<uint32_t> ended;
  for (int round = 0; round < 2000 && ended.size() < 90; ++round) {
    ran += pump_->CompleteRequests();
    for (const Frame& frame : client_.Parse(pump_->TakeOutput())) {
      if (frame.header.type != kHttp2Data) continue;
      received[frame.header.streamId] += frame.header.length;
      if ((frame.header.flags & kEndStream) != 0) ended.insert(frame.header.streamId);
    }
    pump_->Poll();
  }
  EXPECT_EQ(ran, 90u);
  ASSERT_EQ(ended.size(), 90u);
  EXPECT_EQ(*ended.rbegin(), 179u);
  for (const auto& [stream, length] : received) EXPECT_EQ(length, kAnswer) << stream;
  EXPECT_EQ(H2()->StreamCount(), 0u);
  EXPECT_EQ(H2()->WaitingRequests(), 0u);
}

// Wide windows, but the connection's output is not taken: the waiting
// requests ask to be pumped again, since an outer layer (TLS) may send that
// output without pumping this transport.
TEST_F(Http2TransportTest, RequestsHeldByUnsentOutputAskForAPoll) {
  bigSize_ = size_t{1} << 20;
  Open({{4, 2147483647u}});
  std::string bytes = WindowUpdate(0, 2147483647u - 65535);
  for (uint32_t i = 0; i < 12; ++i) bytes += client_.Request(1 + 2 * i, "GET", "/t/big");
  pump_->Feed(bytes);
  size_t ran = pump_->CompleteRequests();
  ASSERT_LT(ran, 12u);
  EXPECT_TRUE(pump_->PollAgain());
  for (int round = 0; round < 50 && ran < 12; ++round) {
    pump_->TakeOutput();
    pump_->Poll();
    ran += pump_->CompleteRequests();
  }
  EXPECT_EQ(ran, 12u);
}

// A buffered request body is held to the receive buffer size, as over
// HTTP/1.1; a route that streams its body takes any length. A body declared
// past it is refused from the header block, and the stream drains; so does
// one sent past it before its end, its DATA up to the 413 counted against
// the length it declared.
TEST_F(Http2TransportTest, BufferedBodiesPastTheReceiveBufferAreRefused) {
  struct Case {
    const char* name;
    const char* path;
    std::string contentLength;
    size_t bodySize;
    const char* status;  // nullptr: the request goes to the application
    // Answered before the client ended the stream, which then drains and
    // is ended by DATA of these octets.
    bool drains = false;
    std::string ending = "late";
  };
  const Case cases[] = {
      {"declared past the limit", "/t/headers", "65537", 0, "413", true},
      {"sent past the limit", "/t/headers", "", 65537, "413"},
      {"declared 4, sent past the limit, then 4 more", "/t/headers", "4", 81920, "413", true},
      {"declared the limit, sent past it, then an empty end", "/t/headers", "65536", 81920,
       "413", true, ""},
      {"exactly the limit", "/t/headers", "", 65536, "200"},
      {"declared and sent exactly the limit", "/t/headers", "65536", 65536, "200"},
      {"streamed route", "/t/upload", "100000", 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pump_.reset();
    server_.reset();
    client_ = Client();
    // Windows wide enough for an answer echoing the largest body.
    Open({{4, 1u << 20}});
    Send(WindowUpdate(0, 1u << 20));
    HpackHeaderList extra;
    if (!c.contentLength.empty()) extra.emplace_back("content-length", c.contentLength);
    std::string bytes = client_.Request(1, "POST", c.path, extra, kEndHeaders);
    for (size_t at = 0; at < c.bodySize; at += 16384) {
      const size_t piece = std::min<size_t>(16384, c.bodySize - at);
      bytes += Data(1, std::string(piece, 'a'), !c.drains && at + piece == c.bodySize);
    }
    pump_->Feed(bytes);
    if (c.status == nullptr) {
      EXPECT_EQ(pump_->PendingRequests(), 1u);
      continue;
    }
    const size_t ran = pump_->CompleteRequests();
    const std::vector<Frame> frames = client_.Parse(pump_->TakeOutput());
    auto head = std::find_if(frames.begin(), frames.end(),
                             [](const Frame& f) { return f.header.type == kHttp2Headers; });
    ASSERT_NE(head, frames.end());
    EXPECT_EQ(client_.Fields(*head)[":status"], c.status);
    if (std::string(c.status) == "413") {
      EXPECT_EQ(ran, 0u);
      EXPECT_NE(std::next(head)->payload.find(kTooLarge), std::string::npos);
      EXPECT_EQ(frames.back().header.type, kHttp2Data);
      EXPECT_NE(frames.back().header.flags & kEndStream, 0);
      if (c.drains) {
        // Its DATA is dropped, and held to the length it declared.
        EXPECT_EQ(H2()->StreamCount(), 1u);
        ExpectRst(Send(Data(1, c.ending, true)), 1, kHttp2ProtocolError);
      } else {
        // DATA still on its way finds the stream closed.
        EXPECT_EQ(H2()->StreamCount(), 0u);
        ExpectRst(Send(Data(1, "late", true)), 1, kHttp2StreamClosed);
      }
    }
    EXPECT_EQ(H2()->StreamCount(), 0u);
  }
}

TEST_F(Http2TransportTest, OversizedHeaderBlocksCalmTheClientDown) {
  Open();
  // A block of 70000 octets over HEADERS and CONTINUATION frames.
  const std::string block =
      client_.Request(1, "GET", "/t/ping", {{"x-big", std::string(70000, 'a')}})
          .substr(kHttp2FrameHeaderSize);
  std::string bytes = RawFrame(kHttp2Headers, kEndStream, 1, block.substr(0, 16384));
  for (size_t at = 16384; at < block.size(); at += 16384) {
    const bool last = at + 16384 >= block.size();
    bytes += RawFrame(kHttp2Continuation, last ? kEndHeaders : 0, 1, block.substr(at, 16384));
  }
  ExpectGoAway(Send(bytes), 11, "Header list too large");

  // A small block whose decoded list is too large: one indexed 4000-octet
  // field, then 17 references to it.
  pump_.reset();
  server_.reset();
  client_ = Client();
  Open();
  std::vector<uint8_t> small{0x40, 3, 'x', '-', 'a', 0};
  HpackWriteInteger(small, 4000, 7);
  small.insert(small.end(), 4000, 'a');
  small.insert(small.end(), 17, 0xBE);
  ExpectGoAway(Send(RawFrame(kHttp2Headers, kEndStream | kEndHeaders, 1, Bytes(small))), 11,
               "Header list too large");

  // A flood of CONTINUATION frames.
  pump_.reset();
  server_.reset();
  client_ = Client();
  Open();
  bytes = RawFrame(kHttp2Headers, 0, 1, "");
  const std::string fragment(16384, '\x40');
  for (int i = 0; i < 6; ++i) bytes += RawFrame(kHttp2Continuation, 0, 1, fragment);
  ExpectGoAway(Send(bytes), 11, "Header list too large");
}

// Streams opened and reset before their answers, 200,000 pairs asked: each
// closed stream leaves nothing behind, and once the resets outrun the
// completed requests by the allowance (1,000) the connection ends with
// ENHANCE_YOUR_CALM. Other connections are answered throughout.
TEST_F(Http2TransportTest, StreamsResetBeforeTheirAnswersCalmTheClientDown) {
  Open();
  auto pair = [this](uint32_t n) {
    const uint32_t id = 1 + 2 * n;
    return client_.Request(id, "GET", "/t/ping") + RstStream(id, kHttp2Cancel);
  };
  std::string bytes;
  uint32_t n = 0;
  for (; n < 1000; ++n) bytes += pair(n);
  pump_->Feed(bytes);
  EXPECT_TRUE(H2()->IsReading());
  EXPECT_EQ(H2()->StreamCount(), 0u);
  for (bytes.clear(); n < 200000 && H2()->IsReading(); ++n) {
    bytes += pair(n);
    if (bytes.size() > 30000 || n + 1 == 200000) {
      pump_->Feed(bytes);
      bytes.clear();
      EXPECT_LE(H2()->StreamCount(), 1u);
    }
  }
  EXPECT_FALSE(H2()->IsReading());
  const std::vector<Frame> frames = client_.Parse(pump_->TakeOutput());
  ASSERT_FALSE(frames.empty());
  ExpectGoAway(frames, 11, "Too many streams reset or refused");
  // The last stream taken is the one that passed the allowance.
  EXPECT_EQ(Word(frames.back().payload, 0), 2001u);
  EXPECT_EQ(PingStatus(*server_, 2), "200");
}

// A browser-like client: thousands of requests answered on one connection,
// with as many others cancelled in between, and more answers than the
// allowance cancelled while they are sent (a player seeking), keeps its
// connection.
TEST_F(Http2TransportTest, ResetsAmongAnsweredRequestsKeepTheConnection) {
  bigSize_ = 70000;
  Open();
  Send(WindowUpdate(0, 2147483647u - 65535));
  uint32_t id = 1;
  for (uint32_t n = 0; n < 3000; ++n, id += 4) {
    pump_->Feed(client_.Request(id, "GET", "/t/ping"));
    ASSERT_EQ(pump_->CompleteRequests(), 1u) << n;
    pump_->Feed(client_.Request(id + 2, "GET", "/t/ping") + RstStream(id + 2, kHttp2Cancel));
    ASSERT_TRUE(H2()->IsReading()) << n;
    pump_->TakeOutput();
  }
  // The stream's window lets 65535 octets of each answer go, then it waits.
  for (uint32_t n = 0; n < 1500; ++n, id += 2) {
    pump_->Feed(client_.Request(id, "GET", "/t/big"));
    ASSERT_EQ(pump_->CompleteRequests(), 1u) << n;
    pump_->Feed(RstStream(id, kHttp2Cancel));
    ASSERT_TRUE(H2()->IsReading()) << n;
    pump_->TakeOutput();
  }
  EXPECT_EQ(H2()->StreamCount(), 0u);
  EXPECT_EQ(H2()->WaitingRequests(), 0u);
}

// The windows open after the answers waited for them: the socket takes
// all the output at once each time, and the transport is pumped only as the
// server pumps it (after a completion, or when it asks to be). Answers
// held back only by the connection's output bound must ask for that pump.
TEST_F(Http2TransportTest, AnswersHeldByTheOutputBoundAskForAPoll) {
  // 3.75 MiB of answers: all of them are made, none waits for another.
  constexpr size_t kRequests = 30;
  bigSize_ = size_t{128} << 10;
  Open({{4, 0}});
  std::string bytes;
  for (uint32_t i = 0; i < kRequests; ++i) bytes += client_.Request(1 + 2 * i, "GET", "/t/big");
  pump_->Feed(bytes);
  while (pump_->CompleteRequests() > 0) {
  }
  pump_->TakeOutput();
  pump_->Feed(Settings({{4, 2147483647u}}) + WindowUpdate(0, 2147483647u - 65535));
  std::set<uint32_t> ended;
  for (int round = 0; round < 2000 && ended.size() < kRequests; ++round) {
    pump_->CompleteRequests();
    for (const Frame& frame : client_.Parse(pump_->TakeOutput())) {
      if (frame.header.type == kHttp2Data && (frame.header.flags & kEndStream) != 0) {
        ended.insert(frame.header.streamId);
      }
    }
    if (ended.size() == kRequests) break;
    ASSERT_TRUE(pump_->PollAgain()) << ended.size() << " answers, then nothing would pump";
    pump_->Poll();
  }
  EXPECT_EQ(ended.size(), kRequests);
}

// Twenty connections with their windows shut ask for 100 answers of 2 MiB
// each and never read: one request at a time goes out on each, and together
// they hold no more than the host's budget and one answer. A connection
// that reads alongside gets all its answers.
TEST_F(Http2TransportTest, UnreadAnswersOfManyConnectionsStayWithinTheHostsBudget) {
  constexpr size_t kAnswer = size_t{2} << 20;
  bigSize_ = kAnswer;
  MakeServer();
  Client attacker;
  std::string requests;
  for (uint32_t i = 0; i < 100; ++i) requests += attacker.Request(1 + 2 * i, "GET", "/t/big");
  std::vector<std::unique_ptr<TransportPump>> peers;
  for (uint32_t n = 0; n < 20; ++n) {
    SCOPED_TRACE(n);
    peers.push_back(OpenAnother(*server_, 100 + n, {{4, 0}}));
    TransportPump& peer = *peers.back();
    peer.Feed(requests);
    EXPECT_LE(peer.PendingRequests(), 1u);
    for (int round = 0; round < 100 && peer.CompleteRequests() > 0; ++round) {
    }
  }
  size_t held = 0;
  for (const auto& peer : peers) {
    held += dynamic_cast<Http2Transport*>(peer->Transport())->BufferedAnswers() +
            peer->Connection().output.size();
  }
  EXPECT_LE(held, kHostAnswerBudget + kAnswer);
  EXPECT_LE(server_->HeldAnswers().Counted(), kHostAnswerBudget + kAnswer);
  EXPECT_TRUE(server_->HeldAnswers().CountedPastBudget());

  Open({{4, 2147483647u}});
  std::string mine = WindowUpdate(0, 2147483647u - 65535);
  for (uint32_t i = 0; i < 6; ++i) mine += client_.Request(1 + 2 * i, "GET", "/t/big");
  pump_->Feed(mine);
  std::map<uint32_t, size_t> received;
  std::set<uint32_t> ended;
  for (int round = 0; round < 200 && ended.size() < 6; ++round) {
    pump_->CompleteRequests();
    for (const Frame& frame : client_.Parse(pump_->TakeOutput())) {
      if (frame.header.type != kHttp2Data) continue;
      received[frame.header.streamId] += frame.header.length;
      if ((frame.header.flags & kEndStream) != 0) ended.insert(frame.header.streamId);
    }
    if (ended.size() < 6) {
      ASSERT_TRUE(pump_->PollAgain()) << ended.size();
    }
    pump_->Poll();
  }
  EXPECT_EQ(ended.size(), 6u);
  for (const auto& [stream, length] : received) EXPECT_EQ(length, kAnswer) << stream;
  // Closed connections give their share back.
  peers.clear();
  EXPECT_LT(server_->HeldAnswers().Counted(), kAnswer);
}

// Requests out count in the host's budget from before their handlers run,
// at what their answers could hold: twenty connections each send one GET
// before any answer is made. With the windows shut nothing of an answer
// would leave, so each is reserved at a connection's whole bound and no
// more go out than the budget has room for; with the windows open at
// kAnswerReserve each, all of them go.
TEST_F(Http2TransportTest, RequestsOutAreReservedBeforeTheirAnswersExist) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint16_t, uint32_t>> settings;
    size_t out;
  };
  const Case cases[] = {
      {"windows shut", {{4, 0}}, kHostAnswerBudget / (size_t{4} << 20)},
      {"windows open", {}, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pump_.reset();
    server_.reset();
    bigSize_ = size_t{2} << 20;
    MakeServer();
    std::vector<std::unique_ptr<TransportPump>> peers;
    size_t out = 0;
    for (uint32_t n = 0; n < 20; ++n) {
      peers.push_back(OpenAnother(*server_, 100 + n, c.settings));
      ASSERT_NE(peers.back(), nullptr);
      Client client;
      peers.back()->Feed(client.Request(1, "GET", "/t/big"));
      out += peers.back()->PendingRequests();
    }
    EXPECT_EQ(out, c.out);
  }
}

// A peer with wide windows that took nothing of a 1.5 MiB answer reads
// nothing: of eight more GETs one goes out at a time, though the host's
// budget is far from spent.
TEST_F(Http2TransportTest, AnAnswerLeftUnreadHoldsTheNextRequestsToOne) {
  bigSize_ = size_t{3} << 19;
  Open({{4, 2147483647u}});
  pump_->Feed(WindowUpdate(0, 2147483647u - 65535) + client_.Request(1, "GET", "/t/big"));
  ASSERT_EQ(pump_->CompleteRequests(), 1u);
  ASSERT_GE(pump_->Connection().output.size() + H2()->BufferedAnswers(), bigSize_);
  // Wide windows or not, the output takes no more than its bound (and a
  // frame): the rest of the answer waits in its stream.
  EXPECT_LE(pump_->Connection().output.size(), kMaxUnsentOutput + kHttp2DefaultMaxFrameSize);
  std::string bytes;
  for (uint32_t i = 1; i <= 8; ++i) bytes += client_.Request(1 + 2 * i, "GET", "/t/big");
  pump_->Feed(bytes);
  EXPECT_EQ(pump_->PendingRequests(), 1u);
  EXPECT_FALSE(server_->HeldAnswers().CountedPastBudget());
  // Still unread, the request let out is answered and the connection
  // pumped: its answer counts the loop's output, and what the transport
  // hands over joins it, the two together within the bound and a frame.
  EXPECT_GE(pump_->CompleteRequests(), 1u);
  EXPECT_LE(pump_->Connection().output.size(), kMaxUnsentOutput + kHttp2DefaultMaxFrameSize);
}

// A peer that took all its output: the next pump fills it again with the
// rest of an answer, and an answer completed after that pump counts what
// the pump handed over: the output stays within its bound and a frame.
TEST_F(Http2TransportTest, AnAnswerCompletedAfterAPumpCountsWhatThePumpHandedOver) {
  bigSize_ = size_t{3} << 19;
  Open({{4, 2147483647u}});
  pump_->Feed(WindowUpdate(0, 2147483647u - 65535) + client_.Request(1, "GET", "/t/big"));
  ASSERT_EQ(pump_->CompleteRequests(), 1u);
  pump_->Feed(client_.Request(3, "GET", "/t/big"));
  ASSERT_EQ(pump_->PendingRequests(), 1u);
  pump_->TakeOutput();
  pump_->Poll();
  ASSERT_GT(pump_->Connection().output.size(), kMaxUnsentOutput / 4);
  ASSERT_EQ(pump_->CompleteRequests(), 1u);
  EXPECT_LE(pump_->Connection().output.size(), kMaxUnsentOutput + kHttp2DefaultMaxFrameSize);
}

// A stream lets go of what went out of its answer once that is half the
// block: as a peer reads a 6 MiB answer, the heap held follows what is left
// to send (at most twice it), and the transport counts all that is left.
TEST_F(Http2TransportTest, AStreamKeepsNoMoreOfItsAnswerThanTwiceWhatIsLeftToSend) {
  bigSize_ = size_t{6} << 20;
  Open({{4, 2147483647u}});
  const size_t base = Testing::AllocatedBytes();
  pump_->Feed(WindowUpdate(0, 2147483647u - 65535) + client_.Request(1, "GET", "/t/big"));
  ASSERT_EQ(pump_->CompleteRequests(), 1u);
  size_t taken = 0;
  for (int round = 0; round < 100 && taken < (size_t{5} << 20); ++round) {
    taken += pump_->TakeOutput().size();
    pump_->Poll();
  }
  ASSERT_GE(taken, size_t{5} << 20);
  const size_t held = Testing::AllocatedBytes() - std::min(base, Testing::AllocatedBytes());
  const size_t left = bigSize_ - std::min(bigSize_, taken);
  EXPECT_LT(held, 2 * left + 2 * kMaxUnsentOutput);
  EXPECT_GE(H2()->BufferedAnswers() + pump_->Connection().Unsent(), left);
}

}  // namespace
}  // namespace Kest
