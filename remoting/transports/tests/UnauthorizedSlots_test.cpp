// Connection slots against peers whose requests are all refused: a started
// server in this process behind the TLS listener, with HTTP/1.1, WebSocket
// and HTTP/2 inside, a gate that refuses requests naming no host (403),
// credentials checked by a validator (401 without them, 403 for a caller
// whose privilege is too low for the route), and peers on 127.0.0.1. The server's loop runs on a clock the test moves on, in steps
// smaller than the handshake deadline. Also what such peers make the
// server keep: HTTP/2 streams refused from their header block, and the
// bound of header fields a request may bring. And what open HTTP/2 streams
// of a peer with the password keep until answered (the host's pool of
// stream bytes), and the admission an authorized stream gives.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/Base64.h"
#include "foundation/LogTargets.h"
#include "foundation/Logger.h"
#include "remoting/server/AnswerBudget.h"
#include "remoting/server/Authorization.h"
#include "remoting/server/CryptoProvider.h"
#include "remoting/server/Http1Transport.h"
#include "remoting/server/RemotingServer.h"
#include "remoting/server/RestErrorAnswer.h"
#include "remoting/transports/Http2Limits.h"
#include "remoting/transports/Http2Transport.h"
#include "remoting/transports/SecureSocketTransport.h"
#include "remoting/transports/WebSocketTransport.h"
#include "remoting/transports/tests/Http2TransportFixture.h"
#include "remoting/transports/tests/TlsPeerServer.h"
#include "remoting/transports/tests/TransportPump.h"

namespace Kest {
namespace {

using namespace PeerTesting;

// Collects the text of the warnings logged while it is attached.
class LogCapture : public LogTarget {
 public:
  LogCapture() {
    SetLineTemplate("#M");
    AcquireLogger();
    Attach();
  }
  ~LogCapture() override {
    Detach();
    ReleaseLogger();
  }
  bool Write(const LogEntry& entry) override {
    char line[kLogLineSize];
    FormatLine(line, entry);
    std::lock_guard lock(mutex_);
    text_ += line;
    text_ += "\n";
    return true;
  }
  std::string Text() {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  std::mutex mutex_;
  std::string text_;
};

struct RefusedForm {
  const char* id;
  Request request;
  int status;
};

void PrintTo(const RefusedForm& form, std::ostream* out) { *out << form.id; }

const RefusedForm kRefusedForms[] = {
    {"Http1WithoutCredentials", Http1("GET /t/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n"), 401},
    {"Http1WithoutHost", Http1("GET / HTTP/1.1\r\n"), 403},
    {"Http1WithTooLittlePrivilege",
     Http1("GET /t/ping HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " +
           Credentials(kLowPassword) + "\r\n"),
     403},
    // Every call of the batch is refused: none runs.
    {"JsonRpcBatchWithTooLittlePrivilege",
     Http1Post("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
               "Authorization: " + Credentials(kLowPassword) + "\r\n",
               R"([{"jsonrpc":"2.0","method":"GET /t/ping","id":1},)"
               R"({"jsonrpc":"2.0","method":"GET /t/ping","id":2}])"),
     200},
    {"Http2WithoutAuthorization",
     Http2({{":method", "GET"}, {":scheme", "https"}, {":path", "/t/ping"},
            {":authority", "127.0.0.1"}}),
     401},
};

// Preflights are answered without credentials, yet they admit nobody.
const RefusedForm kRefusedPreflights[] = {
    {"Http1PreflightWithAWrongPassword",
     Http1("OPTIONS /t/ping HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " +
           Credentials("x") +
           "\r\nOrigin: https://127.0.0.1:1\r\nAccess-Control-Request-Method: GET\r\n"),
     204},
    {"Http2PreflightWithoutAuthorization",
     Http2({{":method", "OPTIONS"}, {":scheme", "https"}, {":path", "/t/ping"},
            {":authority", "127.0.0.1"}, {"origin", "https://127.0.0.1:1"},
            {"access-control-request-method", "GET"}}),
     204},
};

class RefusedPeersTest : public UnauthorizedSlotsTest,
                         public ::testing::WithParamInterface<RefusedForm> {};

// Every slot held by peers whose requests are refused, who keep sending
// such requests while the clock moves on: a client with credentials still
// gets in at once, in place of the oldest of them. The others go once the
// deadline passed since their last answer, not before.
TEST_P(RefusedPeersTest, HoldNoSlotAgainstAClientWithCredentials) {
  const RefusedForm& form = GetParam();
  std::vector<std::unique_ptr<Peer>> refused;
  for (size_t i = 0; i < kMaxConnections; ++i) {
    refused.push_back(Open(form.request, form.status));
    ASSERT_NE(refused.back(), nullptr) << i;
  }
  for (int step = 1; step <= 3; ++step) {
    clockSkew_ += kStep;
    for (auto& peer : refused) ASSERT_EQ(peer->Ask(form.request), form.status) << step;
  }
  // Answered within its socket's time-out, well within the deadline.
  std::unique_ptr<Peer> client = Open(kPing, 200);
  ASSERT_NE(client, nullptr);
  EXPECT_TRUE(refused.front()->Closed(kWaitSeconds * 1000));
  for (int step = 1; step <= 3; ++step) Step(*client);
  for (size_t i = 1; i < refused.size(); ++i) EXPECT_FALSE(refused[i]->Closed(0)) << i;
  Step(*client);
  for (size_t i = 1; i < refused.size(); ++i) {
    EXPECT_TRUE(refused[i]->Closed(kWaitSeconds * 1000)) << i;
  }
  EXPECT_EQ(client->Ask(kPing), 200);
}

// A refused peer that took its refusal and sends nothing more goes at the
// deadline of that answer, however often the loop looked at its connections
// in between: looks that find nothing waiting for a peer move on the send
// clock of admitted connections only.
TEST_P(RefusedPeersTest, GoAtTheDeadlineOnceTheyFallSilent) {
  const RefusedForm& form = GetParam();
  std::unique_ptr<Peer> refused = Open(form.request, form.status);
  ASSERT_NE(refused, nullptr);
  std::unique_ptr<Peer> client = Open(kPing, 200);
  ASSERT_NE(client, nullptr);
  // Long enough for the peer's kernel to acknowledge the refusal: nothing
  // of it waits in the server's send queue at the looks.
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  for (int step = 1; step <= 3; ++step) Step(*client);
  EXPECT_FALSE(refused->Closed(0));
  Step(*client);
  EXPECT_TRUE(refused->Closed(kWaitSeconds * 1000));
  EXPECT_EQ(client->Ask(kPing), 200);
}

INSTANTIATE_TEST_SUITE_P(Forms, RefusedPeersTest, ::testing::ValuesIn(kRefusedForms),
                         [](const ::testing::TestParamInfo<RefusedForm>& info) {
                           return std::string(info.param.id);
                         });

// Refused WebSocket upgrades (no credentials; an Origin that is not
// allowed) close their connections; while their peers keep them open, they
// hold no slot against a client with credentials.
TEST_F(UnauthorizedSlotsTest, RefusedUpgradesHoldNoSlotAgainstAClientWithCredentials) {
  const RefusedForm forms[] = {
      {"UpgradeWithoutCredentials", Upgrade(""), 401},
      {"UpgradeFromAForeignOrigin",
       Upgrade("Origin: https://elsewhere.example\r\nAuthorization: " + Credentials() + "\r\n"),
       403},
  };
  for (const RefusedForm& form : forms) {
    SCOPED_TRACE(form.id);
    std::vector<std::unique_ptr<Peer>> refused;
    for (size_t i = 0; i < kMaxConnections; ++i) {
      refused.push_back(Open(form.request, form.status));
      ASSERT_NE(refused.back(), nullptr) << i;
    }
    std::unique_ptr<Peer> client = Open(kPing, 200);
    ASSERT_NE(client, nullptr);
    EXPECT_TRUE(refused.front()->Closed(kWaitSeconds * 1000));
  }
}

// Sockets of a test, closed with it.
struct Sockets {
  std::vector<int> all;
  ~Sockets() {
    for (int socket : all) ::close(socket);
  }
  // How many of them the server closed so far.
  size_t Closed(int waitMs = 0) const {
    std::vector<pollfd> entries;
    for (int socket : all) entries.push_back({socket, POLLRDHUP, 0});
    ::poll(entries.data(), entries.size(), waitMs);
    size_t closed = 0;
    for (const pollfd& entry : entries) closed += (entry.revents & (POLLRDHUP | POLLHUP)) != 0;
    return closed;
  }
};

// The lines of text that hold needle.
size_t LinesWith(const std::string& text, std::string_view needle) {
  size_t lines = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++lines;
  }
  return lines;
}

constexpr char kEvictionLine[] = "to make room for new ones";

// Peers that connect and send nothing wait in the kernel until they speak
// (their accept is deferred for the handshake deadline, 20 s here), so more
// of them than there are slots, arriving before a client's handshake and
// between its steps (after the ClientHello, after the handshake and after
// each of three pieces of its request), take no slot: the client is
// answered, every other slot then takes a client with credentials, and no
// bare connection is closed or counted for eviction.
TEST_F(UnauthorizedSlotsTest, BareConnectionsTakeNoSlotFromAClientInTheMiddleOfItsHandshake) {
  // A client that was evicted fails its writes rather than the process.
  std::signal(SIGPIPE, SIG_IGN);
  LogCapture log;
  Sockets bare;
  auto arrive = [&](size_t count) {
    for (size_t i = 0; i < count; ++i) {
      bare.all.push_back(Testing::ConnectToLoopback(port_, kWaitSeconds));
      ASSERT_GE(bare.all.back(), 0);
    }
  };
  arrive(kMaxConnections + 1);
  constexpr size_t kPerStep = kMaxConnections + 10;
  const auto step = [&] { arrive(kPerStep); };
  Peer client;
  ASSERT_TRUE(client.Connect(port_, Protocol::kHttp1, kWaitSeconds, step));
  step();
  EXPECT_EQ(client.AskInPieces(kPing, 3, step), 200);
  ASSERT_EQ(bare.all.size(), kMaxConnections + 1 + 5 * kPerStep);
  std::vector<std::unique_ptr<Peer>> others;
  for (size_t i = 1; i < kMaxConnections; ++i) {
    others.push_back(Open(kPing, 200));
    ASSERT_NE(others.back(), nullptr) << i;
  }
  EXPECT_EQ(bare.Closed(200), 0u);
  EXPECT_EQ(LinesWith(log.Text(), kEvictionLine), 0u) << log.Text();
}

// Peers that sent a byte of a TLS record and nothing more hold slots until
// the deadline, and at the cap the one heard from longest ago makes room:
// arrivals past the cap, more than there are slots at a time and over two
// seconds, each evict one, and the evictions are logged with their count at
// most a line a second.
TEST_F(UnauthorizedSlotsTest, PeersThatSentAByteMakeRoomAndTheEvictionsAreLogged) {
  LogCapture log;
  const auto started = std::chrono::steady_clock::now();
  Sockets peers;
  // Each arrival past the cap is accepted, and evicts one, before the next
  // burst (bounded: a slow run goes on with evictions still to come).
  auto arrive = [&](size_t count) {
    for (size_t i = 0; i < count; ++i) {
      const int socket = Testing::ConnectToLoopback(port_, kWaitSeconds);
      ASSERT_GE(socket, 0);
      peers.all.push_back(socket);
      ASSERT_EQ(::send(socket, "\x16", 1, MSG_NOSIGNAL), 1);
    }
    const size_t goal = peers.all.size() - std::min(peers.all.size(), kMaxConnections);
    for (int wait = 0; wait < 1000 && peers.Closed() < goal; ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };
  for (int burst = 0; burst < 6; ++burst) {
    if (burst != 0) std::this_thread::sleep_for(std::chrono::milliseconds(400));
    arrive(kMaxConnections + 10);
  }
  const size_t evicted = peers.all.size() - kMaxConnections;
  EXPECT_EQ(peers.Closed(kWaitSeconds * 1000), evicted);
  const std::string text = log.Text();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::steady_clock::now() - started)
                           .count();
  EXPECT_GE(LinesWith(text, kEvictionLine), 2u) << text;
  EXPECT_LE(LinesWith(text, kEvictionLine), static_cast<size_t>(seconds) + 1) << text;
  // With the clock a second on, the loop logs the evictions left: the
  // lines' counts add up to the evictions, each counted once.
  auto logged = [&] {
    const std::string all = log.Text();
    size_t sum = 0;
    for (size_t at = all.find(kEvictionLine); at != std::string::npos;
         at = all.find(kEvictionLine, at + 1)) {
      sum += std::strtoul(all.c_str() + at + std::strlen(kEvictionLine) + 1, nullptr, 10);
    }
    return sum;
  };
  clockSkew_ += 1'000'000'000;
  for (int wait = 0; wait < 600 && logged() != evicted; ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(logged(), evicted) << log.Text();
}

// A client whose ClientHello waits unread in its socket has spoken: at the
// cap it keeps its place against peers heard from long ago. The loop is held
// while the client connects and sends its ClientHello and a peer that sent a
// byte queues behind it; the loop accepts that one before it reads the
// ClientHello.
TEST_F(UnauthorizedSlotsTest, AClientWhoseClientHelloWaitsUnreadOutlivesSilentPeers) {
  std::vector<std::unique_ptr<Peer>> refused;
  for (size_t i = 0; i + 1 < kMaxConnections; ++i) {
    refused.push_back(Open(kRefusedForms[0].request, kRefusedForms[0].status));
    ASSERT_NE(refused.back(), nullptr) << i;
  }
  std::unique_ptr<Peer> holder = Open(kPing, 200);
  ASSERT_NE(holder, nullptr);
  const Request pause = Http1("GET /t/pause HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " +
                              Credentials() + "\r\n");
  auto held = std::async(std::launch::async, [&] { return holder->Ask(pause); });
  for (int wait = 0; wait < 500 && pauses_ == 0; ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(pauses_, 1);
  int bare = -1;
  Peer client;
  const bool connected = client.Connect(port_, Protocol::kHttp1, kWaitSeconds, [&] {
    bare = Testing::ConnectToLoopback(port_, kWaitSeconds);
    if (bare >= 0 && ::send(bare, "\x16", 1, MSG_NOSIGNAL) != 1) {
      ::close(bare);
      bare = -1;
    }
    released_ = 1;
  });
  released_ = 1;
  // Its accept and the eviction it made came before the handshake went on.
  if (bare >= 0) ::close(bare);
  EXPECT_GE(bare, 0);
  EXPECT_EQ(held.get(), 200);
  ASSERT_TRUE(connected);
  EXPECT_EQ(client.Ask(kPing), 200);
  // The two heard from longest ago made room.
  EXPECT_TRUE(refused[0]->Closed(kWaitSeconds * 1000));
  EXPECT_TRUE(refused[1]->Closed(kWaitSeconds * 1000));
  EXPECT_FALSE(refused[2]->Closed(0));
}

// Strangers whose requests are refused before any access decision let them
// in (no credentials; no host, which the gate refuses; a header block of too
// many fields; a malformed one, reset; a preflight without valid
// credentials, answered 204) hold every slot but a client's and speak
// again while the client is in the middle of its handshake, then one more
// arrives: a stranger makes room, the one heard from longest ago, not the
// client heard from before them.
class TalkingStrangersTest : public UnauthorizedSlotsTest,
                             public ::testing::WithParamInterface<RefusedForm> {};

TEST_P(TalkingStrangersTest, MakeRoomBeforeAClientInTheMiddleOfItsHandshake) {
  const RefusedForm& form = GetParam();
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::unique_ptr<Peer>> strangers;
  for (size_t i = 0; i + 1 < kMaxConnections; ++i) {
    strangers.push_back(Open(form.request, form.status));
    ASSERT_NE(strangers.back(), nullptr) << i;
  }
  Peer client;
  std::unique_ptr<Peer> arrival;
  const bool connected = client.Connect(port_, Protocol::kHttp1, kWaitSeconds, [&] {
    // The loop reads the ClientHello before they speak again.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    clockSkew_ += 1'000'000;
    for (auto& peer : strangers) EXPECT_EQ(peer->Ask(form.request), form.status);
    arrival = Open(form.request, form.status);
  });
  ASSERT_TRUE(connected);
  EXPECT_EQ(client.Ask(kPing), 200);
  EXPECT_NE(arrival, nullptr);
  EXPECT_TRUE(strangers.front()->Closed(kWaitSeconds * 1000));
  for (size_t i = 1; i < strangers.size(); ++i) EXPECT_FALSE(strangers[i]->Closed(0)) << i;
}

// A header block of more fields than the bound: 431 before any access
// decision.
Request Http2WithTooManyFields() {
  HpackHeaderList fields = {{":method", "GET"}, {":scheme", "https"}, {":path", "/t/ping"},
                            {":authority", "127.0.0.1"}};
  for (size_t i = 0; i <= kMaxRequestHeaderFields; ++i) {
    fields.emplace_back("h" + std::to_string(i), "v");
  }
  return Http2(std::move(fields));
}

INSTANTIATE_TEST_SUITE_P(Forms, TalkingStrangersTest,
                         ::testing::Values(kRefusedForms[0], kRefusedForms[1], kRefusedForms[4],
                                           kRefusedPreflights[0], kRefusedPreflights[1],
                                           RefusedForm{"Http2WithTooManyFields",
                                                       Http2WithTooManyFields(), 431},
                                           // Malformed: RST_STREAM PROTOCOL_ERROR.
                                           RefusedForm{"Http2WithoutScheme",
                                                       Http2({{":method", "GET"},
                                                              {":path", "/t/ping"},
                                                              {":authority", "127.0.0.1"}}),
                                                       0},
                                           // Ended by its block short of the body it
                                           // declares: malformed too.
                                           RefusedForm{"Http2EndedShortOfItsLength",
                                                       Http2({{":method", "GET"},
                                                              {":scheme", "https"},
                                                              {":path", "/t/ping"},
                                                              {":authority", "127.0.0.1"},
                                                              {"content-length", "1"}}),
                                                       0}),
                         [](const ::testing::TestParamInfo<RefusedForm>& info) {
                           return std::string(info.param.id);
                         });

// Connections that were admitted once keep their slots however long they
// idle and whatever is refused to them later, over every protocol (a
// WebSocket by its upgrade alone): the next client waits in the backlog
// until one of them closes.
TEST_F(UnauthorizedSlotsTest, AdmittedIdleConnectionsKeepEverySlot) {
  const Request admitted[] = {
      kPing,
      Http2({{":method", "GET"}, {":scheme", "https"}, {":path", "/t/ping"},
             {":authority", "127.0.0.1"}, {"authorization", Credentials()}}),
      Upgrade(),
  };
  std::vector<std::unique_ptr<Peer>> idle;
  for (size_t i = 0; i < kMaxConnections; ++i) {
    const Request& request = admitted[i % std::size(admitted)];
    idle.push_back(Open(request, request.protocol == Protocol::kWebSocket ? 101 : 200));
    ASSERT_NE(idle.back(), nullptr) << i;
  }
  ASSERT_EQ(idle.front()->Ask(kRefusedForms[0].request), 401);
  auto late = std::async(std::launch::async, [this] {
    Peer peer;
    return peer.Connect(port_, Protocol::kHttp1, 30) && peer.Ask(kPing) == 200;
  });
  for (int step = 1; step <= 6; ++step) Step(*idle.front());
  EXPECT_EQ(late.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  for (auto& peer : idle) EXPECT_FALSE(peer->Closed(0));
  idle.back()->Close();
  EXPECT_TRUE(late.get());
}

// Requests held back while the request trees are past their bound, on
// connections not yet admitted: a head with the password admits its
// connection as it waits, its body sent or still to come, so that the
// deadline does not end it, and it is answered once the trees are under the
// bound (a streamed body as a stream); a head without the password, with a
// wrong one or with too little privilege, one the gate refuses, and a head
// cut short, leave their connections to the deadline, unanswered: judging
// a head that waits answers nothing.
TEST_F(UnauthorizedSlotsTest, HeldBackRequestsAdmitAClientWithCredentials) {
  struct Case {
    const char* name;
    // Sent before the deadline; rest after it.
    std::string text;
    std::string rest;
    bool admitted;
    // Stands in the answer's body.
    const char* body = "";
  };
  const std::string echo = "POST /t/echo HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                           "Content-Type: application/json\r\nContent-Length: 4\r\n";
  const std::string ping = "GET /t/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  const Case cases[] = {
      {"GET with the password", kPing.text, "", true},
      {"POST with the password", echo + "Authorization: " + Credentials() + "\r\n\r\n[42]", "",
       true},
      {"POST with the password, its body to come",
       echo + "Authorization: " + Credentials() + "\r\n\r\n[4", "2]", true, "42"},
      // Its body is read whole before it starts: the route runs on the
      // server thread here.
      {"streamed POST with the password",
       "POST /t/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n"
       "Authorization: " + Credentials() + "\r\n\r\n1234567890",
       "", true, "\"bytes\": 10"},
      {"GET without the password", ping + "\r\n", "", false},
      {"GET with a wrong password", ping + "Authorization: " + Credentials("wrong") + "\r\n\r\n",
       "", false},
      {"GET with too little privilege",
       ping + "Authorization: " + Credentials(kLowPassword) + "\r\n\r\n", "", false},
      // The gate refuses it, as it would any request naming no host.
      {"GET with the password, naming no host",
       "GET /t/ping HTTP/1.1\r\nAuthorization: " + Credentials() + "\r\n\r\n", "", false},
      {"a head cut short", ping + "Authorization: ", "", false},
  };
  // A client admitted before, whose PINGs show the loop's passes.
  std::unique_ptr<Peer> served =
      Open(Http2({{":method", "GET"}, {":scheme", "https"}, {":path", "/t/ping"},
                  {":authority", "127.0.0.1"}, {"authorization", Credentials()}}),
           200);
  ASSERT_NE(served, nullptr);
  RequestTreePool& trees = *server_->RequestTrees();
  trees.TakeAnyway(kHostRequestBytes);
  ASSERT_TRUE(trees.PastBound());
  std::vector<std::unique_ptr<Peer>> peers;
  std::vector<bool> admitted;
  for (const Case& c : cases) {
    peers.push_back(std::make_unique<Peer>());
    ASSERT_TRUE(peers.back()->Connect(port_, Protocol::kHttp1)) << c.name;
    ASSERT_TRUE(peers.back()->Send(c.text)) << c.name;
    admitted.push_back(c.admitted);
  }
  PassTheDeadline(*served, peers, admitted);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    if (cases[i].admitted) {
      ASSERT_TRUE(peers[i]->Send(cases[i].rest));
    } else {
      EXPECT_EQ(peers[i]->ReadToClose(), "");
    }
  }
  trees.Give(kHostRequestBytes);
  ASSERT_TRUE(served->Ping());
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    if (!cases[i].admitted) continue;
    const Peer::Answer answer = peers[i]->ReadHttp1Answer();
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_NE(answer.body.find(cases[i].body), std::string::npos) << answer.body;
  }
}

// With the host's request trees past their bound, a stream without the
// password that its header block ends is judged first, as an HTTP/1.1
// request is: answered 401, not REFUSED_STREAM, and its connection counts
// as refused, so that a client with the password takes its slot.
TEST_F(UnauthorizedSlotsTest, Http2StrangersAreJudgedBeforeTheBoundOfRequestTrees) {
  const Request stranger = Http2({{":method", "GET"}, {":scheme", "https"}, {":path", "/t/ping"},
                                  {":authority", "127.0.0.1"}});
  RequestTreePool& trees = *server_->RequestTrees();
  trees.TakeAnyway(kHostRequestBytes);
  ASSERT_TRUE(trees.PastBound());
  std::vector<std::unique_ptr<Peer>> refused;
  for (size_t i = 0; i < kMaxConnections; ++i) {
    refused.push_back(Open(stranger, 401));
    ASSERT_NE(refused.back(), nullptr) << i;
  }
  trees.Give(kHostRequestBytes);
  std::unique_ptr<Peer> client = Open(kPing, 200);
  ASSERT_NE(client, nullptr);
  EXPECT_TRUE(refused.front()->Closed(kWaitSeconds * 1000));
  for (size_t i = 1; i < refused.size(); ++i) EXPECT_FALSE(refused[i]->Closed(0)) << i;
}

// ---------------------------------------------------------------------------
// What a peer without the password makes the server keep over HTTP/2

// A stream without the password whose HEADERS do not end it is answered
// 401 from its header block, with the answer HTTP/1.1 gives; its DATA, past
// the bound of a buffered body, is dropped with its windows given back (no
// 413, no RST_STREAM), and the connection goes on. Meanwhile a client with
// the password is answered on another connection, and its own stream's
// body still reaches the route.
TEST_F(UnauthorizedSlotsTest, Http2StreamsWithoutThePasswordAreAnsweredBeforeTheirBody) {
  Peer http1;
  ASSERT_TRUE(http1.Connect(port_, Protocol::kHttp1));
  const Peer::Answer expected = http1.AskHttp1(
      Http1Post("POST /t/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n",
                "1"));
  ASSERT_EQ(expected.status, 401);

  Peer stranger;
  ASSERT_TRUE(stranger.Connect(port_, Protocol::kHttp2));
  const uint32_t first = stranger.SendHeaders(PostFields("/t/echo", false), false);
  ASSERT_NE(first, 0u);
  const Peer::Answer refused = stranger.ReadHttp2Answer(first);
  ASSERT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, expected.body);
  for (const char* name : {"www-authenticate", "content-type", "content-length"}) {
    EXPECT_EQ(refused.fields.count(name), 1u) << name;
    if (refused.fields.count(name) != 0) {
      EXPECT_EQ(refused.fields.at(name), expected.fields.at(name)) << name;
    }
  }

  // 80 KiB, more than a buffered body may be (64 KiB): kept, it would be
  // answered 413.
  const std::string piece(16384, '7');
  std::string data;
  for (int i = 0; i < 5; ++i) data += Http2Testing::Data(first, piece, false);
  ASSERT_TRUE(stranger.Write(data));
  FrameTally tally = Tally(stranger.FramesBeforePingAck(), first);
  EXPECT_EQ(tally.others, 0u);
  EXPECT_EQ(tally.connectionWindow, 5u * piece.size());
  EXPECT_EQ(tally.streamWindow, 5u * piece.size());

  std::unique_ptr<Peer> client = Open(kPing, 200);
  ASSERT_NE(client, nullptr);
  Peer admitted;
  ASSERT_TRUE(admitted.Connect(port_, Protocol::kHttp2));
  const uint32_t echo = admitted.SendHeaders(PostFields("/t/echo", true), false);
  ASSERT_TRUE(admitted.Write(Http2Testing::Data(echo, "4", false) +
                             Http2Testing::Data(echo, "2", true)));
  const Peer::Answer echoed = admitted.ReadHttp2Answer(echo);
  EXPECT_EQ(echoed.status, 200);
  EXPECT_EQ(echoed.body, "42");

  // The stream's end closes it without a word; the connection's next
  // stream is refused as the first was.
  ASSERT_TRUE(stranger.Write(Http2Testing::Data(first, "x", true)));
  tally = Tally(stranger.FramesBeforePingAck(), first);
  EXPECT_EQ(tally.others, 0u);
  const uint32_t second = stranger.SendHeaders(PostFields("/t/echo", false), false);
  EXPECT_EQ(stranger.ReadHttp2Answer(second).status, 401);
  // Data on a stream that is closed now is still answered as before.
  ASSERT_TRUE(stranger.Write(Http2Testing::Data(first, "x", true)));
  tally = Tally(stranger.FramesBeforePingAck(), first);
  EXPECT_EQ(tally.others, 1u);
}

// Streams answered from their header blocks and never ended hold only
// their entries: they count against the streams a connection may keep open
// (100, the next is refused with REFUSED_STREAM), and a client that ends
// them frees their places.
TEST_F(UnauthorizedSlotsTest, Http2StreamsRefusedFromTheirHeaderBlockCountAsOpenUntilTheyEnd) {
  Peer stranger;
  ASSERT_TRUE(stranger.Connect(port_, Protocol::kHttp2));
  std::vector<uint32_t> streams;
  for (int i = 0; i < 100; ++i) {
    streams.push_back(stranger.SendHeaders(PostFields("/t/echo", false), false));
    ASSERT_EQ(stranger.ReadHttp2Answer(streams.back()).status, 401) << i;
  }
  const uint32_t past = stranger.SendHeaders(PostFields("/t/echo", false), false);
  EXPECT_EQ(stranger.ReadHttp2Answer(past).status, 0);
  std::string ends;
  for (uint32_t stream : streams) ends += Http2Testing::Data(stream, "", true);
  ASSERT_TRUE(stranger.Write(ends));
  const uint32_t next = stranger.SendHeaders(PostFields("/t/echo", false), false);
  EXPECT_EQ(stranger.ReadHttp2Answer(next).status, 401);
}

// Header fields a request may bring, with the password, over both
// protocols: up to kMaxRequestHeaderFields, however many octets they take,
// and 431 past it (repeated names and HTTP/2 cookie crumbs count once).
TEST_F(UnauthorizedSlotsTest, HeaderFieldsPastTheBoundAreAnswered431) {
  struct Case {
    const char* name;
    Protocol protocol;
    // Fields besides "host" (HTTP/1.1) and "authorization".
    size_t extra;
    // Sent as many "cookie" fields (HTTP/2) or repeated "x-same" lines.
    bool repeated;
    int status;
  };
  const Case cases[] = {
      {"Http1AtTheBound", Protocol::kHttp1, kMaxRequestHeaderFields - 2, false, 200},
      {"Http1PastTheBound", Protocol::kHttp1, kMaxRequestHeaderFields - 1, false, 431},
      {"Http1RepeatedName", Protocol::kHttp1, 300, true, 200},
      {"Http2AtTheBound", Protocol::kHttp2, kMaxRequestHeaderFields - 1, false, 200},
      {"Http2PastTheBound", Protocol::kHttp2, kMaxRequestHeaderFields, false, 431},
      {"Http2CookieCrumbs", Protocol::kHttp2, 300, true, 200},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    Peer peer;
    ASSERT_TRUE(peer.Connect(port_, row.protocol));
    auto nameOf = [&](size_t i) {
      return row.repeated ? std::string(row.protocol == Protocol::kHttp2 ? "cookie" : "x-same")
                          : "h" + std::to_string(i);
    };
    if (row.protocol == Protocol::kHttp1) {
      std::string head =
          "GET /t/ping HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + Credentials() + "\r\n";
      for (size_t i = 0; i < row.extra; ++i) head += nameOf(i) + ": v" + std::to_string(i) + "\r\n";
      const Peer::Answer answer = peer.AskHttp1(Http1(head));
      EXPECT_EQ(answer.status, row.status);
      if (row.status == 431) {
        EXPECT_EQ(answer.statusLine, "HTTP/1.1 431 Request Header Fields Too Large");
        EXPECT_NE(answer.body.find(RestErrors::kTooManyHeaderFields), std::string::npos);
      }
      continue;
    }
    HpackHeaderList fields = {{":method", "GET"}, {":scheme", "https"}, {":path", "/t/ping"},
                              {":authority", "127.0.0.1"}, {"authorization", Credentials()}};
    for (size_t i = 0; i < row.extra; ++i) fields.emplace_back(nameOf(i), "v" + std::to_string(i));
    const uint32_t stream = peer.SendHeaders(fields, true);
    const Peer::Answer answer = peer.ReadHttp2Answer(stream);
    EXPECT_EQ(answer.status, row.status);
    if (row.status == 431) {
      EXPECT_NE(answer.body.find(RestErrors::kTooManyHeaderFields), std::string::npos);
      // The connection goes on: its table of decoded fields is in step.
      EXPECT_EQ(peer.Ask(Http2({{":method", "GET"}, {":scheme", "https"}, {":path", "/t/ping"},
                                {":authority", "127.0.0.1"}, {"authorization", Credentials()}})),
                200);
    }
  }
}

// ---------------------------------------------------------------------------
// What open HTTP/2 streams of a peer with the password keep until answered,
// and the connection a stream admits

// What a header block that leaves its stream open costs the pool of stream
// bytes: each field's name, value and map entry, and the body it declares.
size_t FieldsCost(const HpackHeaderList& fields, size_t declared = 0) {
  size_t bytes = declared;
  for (const auto& [name, value] : fields) bytes += name.size() + value.size() + kFieldEntryBytes;
  return bytes;
}

// The RST_STREAM codes among frames, by stream.
std::map<uint32_t, uint32_t> Resets(const std::vector<Http2Testing::Frame>& frames) {
  std::map<uint32_t, uint32_t> codes;
  for (const Http2Testing::Frame& frame : frames) {
    if (frame.header.type == kHttp2RstStream) {
      codes[frame.header.streamId] = Http2Testing::Word(frame.payload, 0);
    }
  }
  return codes;
}

// True once the pool holds bytes, within kWaitSeconds.
bool PoolReaches(const StreamBytesPool& pool, size_t bytes) {
  for (int wait = 0; wait < kWaitSeconds * 100 && pool.Held() != bytes; ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pool.Held() == bytes;
}

const HpackHeaderList kHttp2Ping = {{":method", "GET"}, {":scheme", "https"},
                                    {":path", "/t/ping"}, {":authority", "127.0.0.1"},
                                    {"authorization", Credentials()}};

// Streams of a peer with the password that do not end: their field maps and
// bodies count in the host's pool as they come, and never take it past its
// bound. At the bound a kept body's DATA gets no window back, and DATA or a
// new stream that does not fit is refused with REFUSED_STREAM, while a
// request whole at its header block is still answered. A stream refused, or
// dispatched, gives back what it kept.
TEST_F(UnauthorizedSlotsTest, OpenHttp2StreamsAreHeldToTheHostsPoolOfStreamBytes) {
  StreamBytesPool& pool = *server_->StreamBytes();
  Peer peer;
  ASSERT_TRUE(peer.Connect(port_, Protocol::kHttp2));
  HpackHeaderList fields = PostFields("/t/echo", true);
  fields.emplace_back("x-pad", std::string(8000, 'p'));
  const uint32_t first = peer.SendHeaders(fields, false);
  ASSERT_TRUE(peer.Write(Http2Testing::Data(first, std::string(16384, '7'), false)));
  FrameTally tally = Tally(peer.FramesBeforePingAck(), first);
  EXPECT_EQ(tally.others, 0u);
  EXPECT_EQ(tally.streamWindow, 16384u);
  EXPECT_EQ(pool.Held(), FieldsCost(fields) + 16384);

  // Filled up to the room of one more frame, which takes it to its bound.
  const size_t filler = kHostStreamBytes - pool.Held() - 1000;
  pool.TakeAnyway(filler);
  ASSERT_TRUE(peer.Write(Http2Testing::Data(first, std::string(1000, '7'), false)));
  tally = Tally(peer.FramesBeforePingAck(), first);
  EXPECT_EQ(tally.others, 0u);
  EXPECT_EQ(tally.connectionWindow, 1000u);
  EXPECT_EQ(tally.streamWindow, 0u);
  EXPECT_EQ(pool.Held(), kHostStreamBytes);

  const uint32_t refused = peer.SendHeaders(fields, false);
  EXPECT_EQ(Resets(peer.FramesBeforePingAck())[refused], kHttp2RefusedStream);
  EXPECT_EQ(pool.Held(), kHostStreamBytes);
  EXPECT_EQ(peer.Ask(Http2(kHttp2Ping)), 200);
  // A stranger's stream is judged first, whatever the pool holds: its 401,
  // and its connection is one that was refused.
  {
    Peer stranger;
    ASSERT_TRUE(stranger.Connect(port_, Protocol::kHttp2));
    const uint32_t judged = stranger.SendHeaders(PostFields("/t/echo", false), false);
    EXPECT_EQ(stranger.ReadHttp2Answer(judged).status, 401);
    EXPECT_EQ(pool.Held(), kHostStreamBytes);
  }

  ASSERT_TRUE(peer.Write(Http2Testing::Data(first, "7", false)));
  EXPECT_EQ(Resets(peer.FramesBeforePingAck())[first], kHttp2RefusedStream);
  EXPECT_EQ(pool.Held(), filler);

  // Under the bound again: a stream that declares its body counts it as
  // its DATA comes, not as declared, and gives it back as its request is
  // dispatched.
  pool.Give(filler);
  HpackHeaderList declared = PostFields("/t/echo", true);
  declared.emplace_back("content-length", "2");
  const uint32_t echo = peer.SendHeaders(declared, false);
  ASSERT_TRUE(peer.Ping());
  EXPECT_EQ(pool.Held(), FieldsCost(declared));
  ASSERT_TRUE(peer.Write(Http2Testing::Data(echo, "4", false)));
  ASSERT_TRUE(peer.Ping());
  EXPECT_EQ(pool.Held(), FieldsCost(declared, 1));
  ASSERT_TRUE(peer.Write(Http2Testing::Data(echo, "2", true)));
  const Peer::Answer echoed = peer.ReadHttp2Answer(echo);
  EXPECT_EQ(echoed.status, 200);
  EXPECT_EQ(echoed.body, "42");
  EXPECT_EQ(pool.Held(), 0u);
}

// One admitted peer opens every stream it may on eleven connections, each
// declaring the largest body a stream may keep, and sends no DATA; its last
// stream declares what room the pool has left (up to that largest body).
// What it holds is its field maps, so another admitted client's POST with a
// body is still answered, whether it declares its length or not.
TEST_F(UnauthorizedSlotsTest, DeclaredBodiesNeverSentDoNotShutOthersOut) {
  struct Case {
    const char* name;
    bool declaresLength;
  };
  const Case cases[] = {
      {"a POST declaring its length", true},
      {"a POST without content-length", false},
  };
  constexpr size_t kConnections = 11;
  constexpr size_t kStreams = 100;
  constexpr size_t kLargestBody = 65536;
  const std::shared_ptr<StreamBytesPool> pool = server_->StreamBytes();
  const auto declaring = [](size_t length) {
    HpackHeaderList fields = PostFields("/t/echo", true);
    fields.emplace_back("content-length", std::to_string(length));
    return fields;
  };
  std::vector<std::unique_ptr<Peer>> hogs;
  for (size_t c = 0; c < kConnections; ++c) {
    hogs.push_back(std::make_unique<Peer>());
    Peer& hog = *hogs.back();
    ASSERT_TRUE(hog.Connect(port_, Protocol::kHttp2));
    const size_t streams = c + 1 < kConnections ? kStreams : kStreams - 1;
    for (size_t i = 0; i < streams; ++i) {
      ASSERT_NE(hog.SendHeaders(declaring(kLargestBody), false), 0u);
    }
    ASSERT_TRUE(hog.Ping());
  }
  // The declared length that, with its own field map, takes the room left.
  const size_t room = pool->Room();
  size_t top = kLargestBody;
  for (int pass = 0; pass < 2; ++pass) {
    const size_t cost = FieldsCost(declaring(top));
    top = std::min(kLargestBody, room > cost ? room - cost : 0);
  }
  ASSERT_NE(hogs.back()->SendHeaders(declaring(top), false), 0u);
  ASSERT_TRUE(hogs.back()->Ping());
  const size_t held = pool->Held();
  EXPECT_EQ(held, (kConnections * kStreams - 1) * FieldsCost(declaring(kLargestBody)) +
                      FieldsCost(declaring(top)));

  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    Peer other;
    ASSERT_TRUE(other.Connect(port_, Protocol::kHttp2));
    const std::string body = "\"" + std::string(16382, 'b') + "\"";
    const uint32_t stream = other.SendHeaders(
        row.declaresLength ? declaring(body.size()) : PostFields("/t/echo", true), false);
    ASSERT_NE(stream, 0u);
    ASSERT_TRUE(other.Write(Http2Testing::Data(stream, body, true)));
    const Peer::Answer answer = other.ReadHttp2Answer(stream);
    EXPECT_EQ(answer.status, 200) << "0: refused; pool held " << pool->Held();
    EXPECT_EQ(answer.body.size(), body.size());
    EXPECT_TRUE(answer.body == body);
    EXPECT_TRUE(PoolReaches(*pool, held));
  }
  hogs.clear();
  EXPECT_TRUE(PoolReaches(*pool, 0)) << pool->Held() << " bytes held";
}

// One admitted peer opens every stream it may on eleven connections and
// sends 65,535 octets of each body, then nothing: the pool is full, and
// another client's POST with a body is refused. Once those bodies got no
// octet for kStalledBodyNs on the loop's clock, their streams are reset
// with REFUSED_STREAM, their connections go on, and the other client's
// POST is answered.
TEST_F(UnauthorizedSlotsTest, BodiesSentInPartThenStalledAreResetForOthers) {
  constexpr size_t kConnections = 11;
  constexpr size_t kStreams = 100;
  constexpr size_t kSent = 65535;
  const std::shared_ptr<StreamBytesPool> pool = server_->StreamBytes();
  std::unique_ptr<Peer> served = Open(kPing, 200);
  ASSERT_NE(served, nullptr);
  std::vector<std::unique_ptr<Peer>> hogs;
  for (size_t c = 0; c < kConnections; ++c) {
    hogs.push_back(std::make_unique<Peer>());
    Peer& hog = *hogs.back();
    ASSERT_TRUE(hog.Connect(port_, Protocol::kHttp2));
    for (size_t i = 0; i < kStreams; ++i) {
      const uint32_t stream = hog.SendHeaders(PostFields("/t/echo", true), false);
      ASSERT_NE(stream, 0u);
      ASSERT_TRUE(hog.Write(Http2Testing::DataFrames(stream, std::string(kSent, 'h'), false)));
    }
    ASSERT_TRUE(hog.Ping());
  }
  // What room the streams the pool refused left is taken by one more
  // connection's bodies, sent in part the same way.
  const size_t cost = FieldsCost(PostFields("/t/echo", true));
  hogs.push_back(std::make_unique<Peer>());
  ASSERT_TRUE(hogs.back()->Connect(port_, Protocol::kHttp2));
  while (pool->Room() > cost) {
    const uint32_t stream = hogs.back()->SendHeaders(PostFields("/t/echo", true), false);
    ASSERT_NE(stream, 0u);
    const std::string part(std::min(kSent, pool->Room() - cost), 'h');
    ASSERT_TRUE(hogs.back()->Write(Http2Testing::DataFrames(stream, part, false)));
    ASSERT_TRUE(hogs.back()->Ping());
  }
  const std::string body = "\"" + std::string(16382, 'b') + "\"";
  const auto post = [&] {
    Peer other;
    if (!other.Connect(port_, Protocol::kHttp2)) return Peer::Answer{};
    const uint32_t stream = other.SendHeaders(PostFields("/t/echo", true), false);
    if (stream == 0 || !other.Write(Http2Testing::Data(stream, body, true))) return Peer::Answer{};
    return other.ReadHttp2Answer(stream);
  };
  // A look of the loop that sees the bodies as they stand, then the stall.
  // (The loop's clock also runs in real time while the bodies are sent, so
  // what half the stall keeps is left to the pausing uploader's rows.)
  const size_t full = pool->Held();
  clockSkew_ += Http2Limits::kStallLookNs + kStep / 10;
  ASSERT_EQ(served->Ask(kPing), 200);
  clockSkew_ += Http2Limits::kStalledBodyNs + kStep;
  ASSERT_EQ(served->Ask(kPing), 200);
  size_t reset = 0;
  for (size_t c = 0; c < hogs.size(); ++c) {
    SCOPED_TRACE(c);
    for (const auto& [stream, code] : Resets(hogs[c]->FramesBeforePingAck())) {
      EXPECT_EQ(code, kHttp2RefusedStream) << stream;
      ++reset;
    }
    EXPECT_FALSE(hogs[c]->Closed(0));
  }
  EXPECT_GT(reset, 0u);
  EXPECT_LT(pool->Held(), full);
  const Peer::Answer answer = post();
  EXPECT_EQ(answer.status, 200) << "0: refused; pool held " << pool->Held();
  EXPECT_TRUE(answer.body == body);
  hogs.clear();
  EXPECT_TRUE(PoolReaches(*pool, 0)) << pool->Held() << " bytes held";
}

// A body that pauses keeps its stream while the pool has room, however
// long, and while others need the room for less than kStalledBodyNs, or as
// long as some octets come within it; its request is answered when it
// ends. Stalled for kStalledBodyNs while the pool is full, it is reset.
TEST_F(UnauthorizedSlotsTest, APausingUploaderKeepsItsStreamUnlessItStallsWhileOthersWait) {
  struct Case {
    const char* name;
    bool poolFull;
    // The loop's clock moves on by each step, an octet of the body sent
    // after each but the last.
    std::vector<int64_t> steps;
    bool reset;
  };
  const int64_t stall = Http2Limits::kStalledBodyNs;
  const Case cases[] = {
      {"the pool has room, half an hour", false, {kHour / 2}, false},
      {"the pool is full, short of the stall", true, {stall - kStep}, false},
      {"the pool is full, octets within each stall", true,
       {stall - kStep, stall - kStep, stall - kStep}, false},
      {"the pool is full, past the stall", true, {stall + kStep}, true},
  };
  const std::shared_ptr<StreamBytesPool> pool = server_->StreamBytes();
  std::unique_ptr<Peer> served = Open(kPing, 200);
  ASSERT_NE(served, nullptr);
  const std::string body = "\"" + std::string(40000, 'u') + "\"";
  constexpr size_t kFirst = 30000;
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    Peer peer;
    ASSERT_TRUE(peer.Connect(port_, Protocol::kHttp2));
    const uint32_t stream = peer.SendHeaders(PostFields("/t/echo", true), false);
    ASSERT_TRUE(peer.Write(Http2Testing::DataFrames(stream, body.substr(0, kFirst), false)));
    ASSERT_TRUE(peer.Ping());
    // Full but for room the single octets take.
    const size_t filler = row.poolFull ? pool->Room() - 100 : 0;
    pool->TakeAnyway(filler);
    // A look that sees the body as it stands.
    clockSkew_ += Http2Limits::kStallLookNs + kStep / 10;
    ASSERT_EQ(served->Ask(kPing), 200);
    size_t sent = kFirst;
    std::map<uint32_t, uint32_t> resets;
    for (size_t i = 0; i < row.steps.size(); ++i) {
      clockSkew_ += row.steps[i];
      ASSERT_EQ(served->Ask(kPing), 200);
      if (i + 1 < row.steps.size()) {
        ASSERT_TRUE(peer.Write(Http2Testing::Data(stream, body.substr(sent, 1), false)));
        ++sent;
      }
      for (const auto& reset : Resets(peer.FramesBeforePingAck())) resets.insert(reset);
    }
    pool->Give(filler);
    if (row.reset) {
      EXPECT_EQ(resets[stream], kHttp2RefusedStream);
      EXPECT_TRUE(PoolReaches(*pool, 0)) << pool->Held() << " bytes held";
      continue;
    }
    EXPECT_TRUE(resets.empty());
    ASSERT_TRUE(peer.Write(Http2Testing::DataFrames(stream, body.substr(sent), true)));
    const Peer::Answer answer = peer.ReadHttp2Answer(stream);
    EXPECT_EQ(answer.status, 200);
    EXPECT_TRUE(answer.body == body);
    EXPECT_TRUE(PoolReaches(*pool, 0)) << pool->Held() << " bytes held";
  }
}

// However an open stream ends, what it kept goes back to the pool: its
// request is dispatched (counted while it runs, given back as it is
// answered), the client resets it, it is answered from its header block
// (401 without the password; also while shut windows keep the answer's
// body), it is answered 413 past the body limit while its client still
// sends and shut windows keep the answer, its connection closes, or the
// server stops (the transports release their streams; the pool outlives
// the server while a share holds it).
TEST_F(UnauthorizedSlotsTest, WhatAnOpenStreamKeptGoesBackHoweverItEnds) {
  struct Case {
    const char* name;
    HpackHeaderList fields;
    // Sent before the stream: a SETTINGS frame, or nothing.
    std::string before;
    std::function<void(Peer&, uint32_t)> end;
  };
  HpackHeaderList pause = kHttp2Ping;
  pause[2].second = "/t/pause";
  const Case cases[] = {
      {"dispatched, its request running", pause, "",
       [this, pause](Peer& peer, uint32_t stream) {
         ASSERT_TRUE(peer.Write(Http2Testing::Data(stream, "", true)));
         for (int wait = 0; wait < kWaitSeconds * 100 && pauses_ < 1; ++wait) {
           std::this_thread::sleep_for(std::chrono::milliseconds(10));
         }
         ASSERT_EQ(pauses_, 1);
         EXPECT_EQ(server_->StreamBytes()->Held(), FieldsCost(pause));
         released_ = 1;
         EXPECT_EQ(peer.ReadHttp2Answer(stream).status, 200);
       }},
      {"reset by the client", PostFields("/t/echo", true), "",
       [](Peer& peer, uint32_t stream) {
         ASSERT_TRUE(peer.Write(Http2Testing::RstStream(stream, kHttp2Cancel)));
         ASSERT_TRUE(peer.Ping());
       }},
      {"answered 401 from its header block", PostFields("/t/echo", false), "",
       [](Peer& peer, uint32_t) { ASSERT_TRUE(peer.Ping()); }},
      {"answered 401, its body held by shut windows", PostFields("/t/echo", false),
       Http2Testing::Settings({{4, 0}}), [](Peer& peer, uint32_t) { ASSERT_TRUE(peer.Ping()); }},
      {"answered 413 past the body limit, its client still sending",
       PostFields("/t/echo", true), Http2Testing::Settings({{4, 0}}),
       [](Peer& peer, uint32_t stream) {
         // 80 KiB, past the 64 KiB of a buffered body; the stream stays open.
         std::string data;
         const std::string piece(16384, 'x');
         for (int i = 0; i < 5; ++i) data += Http2Testing::Data(stream, piece, false);
         ASSERT_TRUE(peer.Write(data));
         peer.FramesBeforePingAck();
         EXPECT_EQ(peer.StatusSeen(stream), "413");
         ASSERT_TRUE(peer.Write(Http2Testing::Data(stream, "x", false)));
         ASSERT_TRUE(peer.Ping());
       }},
      {"its connection closed", PostFields("/t/echo", true), "",
       [](Peer& peer, uint32_t) { peer.Close(); }},
  };
  const std::shared_ptr<StreamBytesPool> pool = server_->StreamBytes();
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    Peer peer;
    ASSERT_TRUE(peer.Connect(port_, Protocol::kHttp2));
    ASSERT_TRUE(peer.Write(row.before));
    const uint32_t stream = peer.SendHeaders(row.fields, false);
    ASSERT_TRUE(peer.Ping());
    if (row.fields.back().first == "authorization") EXPECT_GT(pool->Held(), 0u);
    row.end(peer, stream);
    EXPECT_TRUE(PoolReaches(*pool, 0)) << pool->Held() << " bytes held";
  }
  Peer peer;
  ASSERT_TRUE(peer.Connect(port_, Protocol::kHttp2));
  const uint32_t stream = peer.SendHeaders(PostFields("/t/echo", true), false);
  ASSERT_TRUE(peer.Write(Http2Testing::Data(stream, std::string(16384, 'x'), false)));
  ASSERT_TRUE(peer.Ping());
  EXPECT_GT(pool->Held(), 16384u);
  server_->Stop(false);
  server_.reset();
  EXPECT_EQ(pool->Held(), 0u);
}

// A stream whose header block passes the access decision admits its
// connection, as a held HTTP/1.1 head does: a body that comes after the
// handshake deadline is still answered. One refused for its credentials
// or its privilege leaves the connection to the deadline.
TEST_F(UnauthorizedSlotsTest, AnAuthorizedHttp2StreamAdmitsItsConnectionBeforeItsBody) {
  struct Case {
    const char* name;
    std::string authorization;
    bool admitted;
  };
  const Case cases[] = {
      {"with the password", Credentials(), true},
      {"without the password", "", false},
      {"with a wrong password", Credentials("wrong"), false},
      {"with too little privilege", Credentials(kLowPassword), false},
  };
  std::unique_ptr<Peer> served = Open(Http2(kHttp2Ping), 200);
  ASSERT_NE(served, nullptr);
  std::vector<std::unique_ptr<Peer>> peers;
  std::vector<uint32_t> streams;
  std::vector<bool> admitted;
  for (const Case& row : cases) {
    HpackHeaderList fields = PostFields("/t/echo", false);
    if (!row.authorization.empty()) fields.emplace_back("authorization", row.authorization);
    peers.push_back(std::make_unique<Peer>());
    ASSERT_TRUE(peers.back()->Connect(port_, Protocol::kHttp2)) << row.name;
    streams.push_back(peers.back()->SendHeaders(fields, false));
    admitted.push_back(row.admitted);
  }
  PassTheDeadline(*served, peers, admitted);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    if (!cases[i].admitted) continue;
    ASSERT_TRUE(peers[i]->Write(Http2Testing::Data(streams[i], "42", true)));
    const Peer::Answer answer = peers[i]->ReadHttp2Answer(streams[i]);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "42");
  }
}

}  // namespace
}  // namespace Kest
