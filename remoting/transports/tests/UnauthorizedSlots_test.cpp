// Connection slots against peers whose requests are all refused: a started
// server in this process behind the TLS listener, with HTTP/1.1, WebSocket
// and HTTP/2 inside, a gate that refuses requests naming no host (403),
// credentials checked by a validator (401 without them, 403 for a caller
// whose privilege is too low for the route), and peers on 127.0.0.1. The server's loop runs on a clock the test moves on, in steps
// smaller than the handshake deadline. Also what such peers make the
// server keep: HTTP/2 streams refused from their header block, and the
// bound of header fields a request may bring.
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
#include "remoting/server/Authorization.h"
#include "remoting/server/CryptoProvider.h"
#include "remoting/server/Http1Transport.h"
#include "remoting/server/RemotingServer.h"
#include "remoting/server/RestErrorAnswer.h"
#include "remoting/transports/Http2Transport.h"
#include "remoting/transports/SecureSocketTransport.h"
#include "remoting/transports/WebSocketTransport.h"
#include "remoting/transports/tests/Http2TransportFixture.h"
#include "remoting/transports/tests/TransportPump.h"

namespace Kest {
namespace {

// The server's handshake deadline; the clock moves a quarter of it at a
// time, so a real second or two of a slow run never adds up to a step.
constexpr int64_t kDeadline = int64_t{20} * 1'000'000'000;
constexpr int64_t kStep = kDeadline / 4;
// What the clock's moves never reach.
constexpr int64_t kHour = int64_t{3600} * 1'000'000'000;
constexpr char kPassword[] = "s3cret";
// Signs in with a privilege below the one every route asks for.
constexpr char kLowPassword[] = "reader";
// Longest real wait for an answer or a close (the loop looks at its
// connections at least once a second).
constexpr int kWaitSeconds = 5;

std::string Credentials(const char* password = kPassword) {
  return "Basic " + Base64Encode(std::string("kest:") + password);
}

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

enum class Protocol { kHttp1, kHttp2, kWebSocket };

// One request of a peer: HTTP/1.1 text, or the fields of an HTTP/2 HEADERS
// frame, or a WebSocket upgrade.
struct Request {
  Protocol protocol;
  std::string text;
  HpackHeaderList fields;
};

Request Http1(const std::string& head) { return {Protocol::kHttp1, head + "\r\n", {}}; }

Request Http1Post(const std::string& head, const std::string& body) {
  return {Protocol::kHttp1,
          head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body, {}};
}

Request Http2(HpackHeaderList fields) { return {Protocol::kHttp2, "", std::move(fields)}; }

// A WAMP upgrade with the given extra header lines.
Request Upgrade(const std::string& lines = "Authorization: " + Credentials() + "\r\n") {
  std::string text = Testing::kWampUpgradeRequest;
  text.insert(text.size() - 2, lines);
  return {Protocol::kWebSocket, text, {}};
}

// A TLS client on a blocking socket whose waits are bounded by the socket's
// time-outs.
class Peer {
 public:
  ~Peer() { Close(); }

  // Connects and runs the TLS handshake (ALPN "h2" for HTTP/2, else
  // "http/1.1"); HTTP/2 sends its preface. With `between`, the handshake
  // stops after the ClientHello for a call of it.
  bool Connect(uint16_t port, Protocol protocol, int waitSeconds = kWaitSeconds,
               const std::function<void()>& between = {}) {
    protocol_ = protocol;
    socket_ = Testing::ConnectToLoopback(port, waitSeconds);
    if (socket_ < 0) return false;
    context_ = SSL_CTX_new(TLS_client_method());
    ssl_ = SSL_new(context_);
    const std::string alpn =
        protocol == Protocol::kHttp2 ? std::string("\x02h2") : std::string("\x08http/1.1");
    SSL_set_alpn_protos(ssl_, reinterpret_cast<const unsigned char*>(alpn.data()),
                        static_cast<unsigned int>(alpn.size()));
    SSL_set_fd(ssl_, socket_);
    if (between) {
      // The ClientHello goes out; nothing of the reply is read before
      // between(), however soon it comes.
      SSL_set0_rbio(ssl_, BIO_new(BIO_s_mem()));
      const int hello = SSL_connect(ssl_);
      if (hello == 1 || SSL_get_error(ssl_, hello) != SSL_ERROR_WANT_READ) return false;
      between();
      SSL_set0_rbio(ssl_, BIO_new_socket(socket_, BIO_NOCLOSE));
    }
    if (SSL_connect(ssl_) != 1) return false;
    return protocol != Protocol::kHttp2 || Write(Http2Testing::kPreface + Http2Testing::Settings({}));
  }

  // Sends the request and reads the status of its answer; -1 when none
  // came in time.
  int Ask(const Request& request) {
    if (request.protocol != Protocol::kHttp2) {
      return Write(request.text) ? ReadHttp1Status() : -1;
    }
    const uint32_t stream = nextStream_;
    nextStream_ += 2;
    return Write(h2_.Headers(stream, request.fields, Http2Testing::kEndStream |
                                                         Http2Testing::kEndHeaders))
               ? ReadHttp2Status(stream)
               : -1;
  }

  // Sends bytes of an HTTP/1.1 request; its answer is read by ReadStatus.
  bool Send(const std::string& text) { return Write(text); }
  int ReadStatus() { return ReadHttp1Status(); }

  // Over HTTP/2: a PING and its ACK, which the server answers whatever it
  // holds back. The ACK shows a pass of its loop that began after the PING
  // was sent, and that read every socket whose bytes came before.
  bool Ping() {
    if (!Write(Http2Testing::Ping())) return false;
    for (;;) {
      while (buffer_.size() < kHttp2FrameHeaderSize ||
             buffer_.size() < kHttp2FrameHeaderSize +
                                  Http2Codec::ParseFrameHeader(
                                      reinterpret_cast<const uint8_t*>(buffer_.data()))
                                      .length) {
        if (!Fill()) return false;
      }
      const Http2FrameHeader header =
          Http2Codec::ParseFrameHeader(reinterpret_cast<const uint8_t*>(buffer_.data()));
      buffer_.erase(0, kHttp2FrameHeaderSize + header.length);
      if (header.type == kHttp2Ping && (header.flags & kHttp2FlagAck) != 0) return true;
    }
  }

  // Sends the fields as HEADERS on the next stream (END_STREAM when end);
  // the stream's id, or 0.
  uint32_t SendHeaders(const HpackHeaderList& fields, bool end) {
    const uint32_t stream = nextStream_;
    nextStream_ += 2;
    const uint8_t flags = Http2Testing::kEndHeaders | (end ? Http2Testing::kEndStream : 0);
    return Write(h2_.Headers(stream, fields, flags)) ? stream : 0;
  }

  // Sends an HTTP/1.1 request in `pieces` parts with a call of `between`
  // after each, and reads the status of its answer.
  int AskInPieces(const Request& request, size_t pieces, const std::function<void()>& between) {
    const size_t size = request.text.size();
    for (size_t piece = 0; piece < pieces; ++piece) {
      const size_t from = size * piece / pieces;
      if (!Write(request.text.substr(from, size * (piece + 1) / pieces - from))) return -1;
      between();
    }
    return ReadHttp1Status();
  }

  // True once the server closed the connection; waits at most waitMs.
  bool Closed(int waitMs) const {
    pollfd entry{socket_, POLLRDHUP, 0};
    return ::poll(&entry, 1, waitMs) == 1 &&
           (entry.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }

  void Close() { Testing::CloseTlsClient(ssl_, context_, socket_); }

  bool Write(const std::string& bytes) {
    return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) ==
           static_cast<int>(bytes.size());
  }

  // An answer of an HTTP/2 stream, or of HTTP/1.1 (its fields' names
  // lower-cased).
  struct Answer {
    int status = -1;
    std::string statusLine;  // HTTP/1.1 only
    std::map<std::string, std::string> fields;
    std::string body;
  };

  // Reads frames until the stream's answer ended; frames of other streams
  // are taken. Status -1 when it did not come in time, 0 when the stream
  // was reset.
  Answer ReadHttp2Answer(uint32_t stream) {
    Answer answer;
    Http2Testing::Frame frame;
    while (NextFrame(frame)) {
      if (frame.header.streamId != stream) continue;
      if (frame.header.type == kHttp2RstStream) {
        answer.status = 0;
        return answer;
      }
      if (frame.header.type == kHttp2Headers) {
        answer.fields = h2_.Fields(frame);
        answer.status = std::atoi(answer.fields[":status"].c_str());
      } else if (frame.header.type == kHttp2Data) {
        answer.body += frame.payload;
      }
      if ((frame.header.flags & Http2Testing::kEndStream) != 0) return answer;
    }
    return {};
  }

  // Sends a PING and returns the frames that came before its ACK (all of
  // them, with a GOAWAY last, when no ACK came in time).
  std::vector<Http2Testing::Frame> FramesBeforePingAck() {
    std::vector<Http2Testing::Frame> frames;
    if (!Write(Http2Testing::Ping())) return frames;
    Http2Testing::Frame frame;
    while (NextFrame(frame)) {
      if (frame.header.type == kHttp2Ping && (frame.header.flags & kHttp2FlagAck) != 0) {
        return frames;
      }
      if (frame.header.type == kHttp2Headers) h2_.Fields(frame);
      frames.push_back(frame);
    }
    Http2Testing::Frame none;
    none.header.type = kHttp2GoAway;
    frames.push_back(none);
    return frames;
  }

  // Sends an HTTP/1.1 request and reads its whole answer.
  Answer AskHttp1(const Request& request) {
    Answer answer;
    if (!Write(request.text)) return answer;
    const int status = ReadHttp1Status();
    if (status < 0) return answer;
    answer.status = status;
    answer.statusLine = lastAnswer_.substr(0, lastAnswer_.find("\r\n"));
    const size_t head = lastAnswer_.find("\r\n\r\n");
    answer.body = lastAnswer_.substr(head + 4);
    for (size_t line = lastAnswer_.find("\r\n") + 2; line < head;) {
      const size_t end = lastAnswer_.find("\r\n", line);
      const size_t colon = lastAnswer_.find(": ", line);
      std::string name = lastAnswer_.substr(line, colon - line);
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      answer.fields[name] = lastAnswer_.substr(colon + 2, end - colon - 2);
      line = end + 2;
    }
    return answer;
  }

 private:
  // The next whole frame; false when none came in time.
  bool NextFrame(Http2Testing::Frame& frame) {
    while (buffer_.size() < kHttp2FrameHeaderSize ||
           buffer_.size() <
               kHttp2FrameHeaderSize +
                   Http2Codec::ParseFrameHeader(reinterpret_cast<const uint8_t*>(buffer_.data()))
                       .length) {
      if (!Fill()) return false;
    }
    frame.header = Http2Codec::ParseFrameHeader(reinterpret_cast<const uint8_t*>(buffer_.data()));
    frame.payload = buffer_.substr(kHttp2FrameHeaderSize, frame.header.length);
    buffer_.erase(0, kHttp2FrameHeaderSize + frame.header.length);
    return true;
  }

  bool Fill() { return Testing::ReadTlsInto(ssl_, buffer_, 16384); }

  // The status of the next answer, whose head and body are taken.
  int ReadHttp1Status() {
    size_t head;
    while ((head = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return -1;
    }
    const int status = std::atoi(buffer_.c_str() + 9);
    size_t body = 0;
    const size_t length = buffer_.find("content-length: ");
    if (length != std::string::npos && length < head) {
      body = std::strtoul(buffer_.c_str() + length + 16, nullptr, 10);
    }
    while (buffer_.size() < head + 4 + body) {
      if (!Fill()) return -1;
    }
    lastAnswer_ = buffer_.substr(0, head + 4 + body);
    buffer_.erase(0, head + 4 + body);
    return status;
  }

  // The ":status" of the stream's HEADERS; the frames before it are taken
  // (every header block is decoded, so the decoder's table stays right).
  int ReadHttp2Status(uint32_t stream) {
    Http2Testing::Frame frame;
    for (;;) {
      if (!NextFrame(frame)) return -1;
      if (frame.header.type != kHttp2Headers) continue;
      const std::string status = h2_.Fields(frame)[":status"];
      if (frame.header.streamId == stream) return std::atoi(status.c_str());
    }
  }

  Protocol protocol_ = Protocol::kHttp1;
  int socket_ = -1;
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string buffer_;
  // The head and body of the last HTTP/1.1 answer read.
  std::string lastAnswer_;
  Http2Testing::Client h2_;
  uint32_t nextStream_ = 1;
};

class UnauthorizedSlotsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Testing::TlsTestCredentials& tlsFiles = Testing::TlsTestCredentials::Get();
    ASSERT_TRUE(tlsFiles.certificate && tlsFiles.key);
    ASSERT_TRUE(crypto_.Initialize({"h2", "http/1.1"}));
    server_ = std::make_unique<RemotingServer>();
    ASSERT_TRUE(server_->Bind("127.0.0.1", 0));
    server_->SetRequestCallback(
        [](RemotingServer& server, std::unique_ptr<RemotingRequest> request) {
          if (request != nullptr) server.ProcessRequest(std::move(request));
        });
    Testing::SetLoopClock(*server_, [this] { return Testing::SteadyNs() + clockSkew_.load(); });
    server_->SetHandshakeTimeout(kDeadline);
    // The host turns the idle close off; answers here are small.
    server_->SetIdleTimeout(std::numeric_limits<int64_t>::max());
    server_->SetSendTimeout(kHour);
    // Only "kest" with the password gets in, as in the host.
    RemotingAuthSettings auth;
    auth.routePrivilege = 127;
    auth.digestName = "sha256";
    auth.iterations = 1;
    auth.cryptoProvider = &crypto_;
    RemotingUser user;
    user.salt.assign(16, 7);
    auth.users["kest"] = user;
    auth.validator = [this](uint8_t& privilege, std::vector<std::string>&,
                            const std::string& name, const std::string& derived,
                            const EVP_PKEY*) {
      if (name != "kest" || derived.empty()) return false;
      if (derived == derived_) privilege = 127;
      if (derived == lowDerived_) privilege = 1;
      return privilege != 0;
    };
    server_->SetAuthSettings(auth);
    derived_ = server_->HashPassword("kest", kPassword);
    lowDerived_ = server_->HashPassword("kest", kLowPassword);
    ASSERT_FALSE(derived_.empty());
    server_->InitializeRegistry();
    Testing::AddTestEndpoints(*server_);
    // Holds the server thread until the test lets it go (at most 5 s).
    Testing::AddPauseEndpoint(*server_, pauses_, released_);
    // The host's rule about the address a request names, in short.
    auto gate = [](HttpResponseData& response, HttpRequestContext& request) {
      if (request.headers.count("host") == 0 && request.headers.count(":authority") == 0) {
        response.status = 403;
      }
    };
    SecureSocketTransportSettings tls;
    tls.context = crypto_.Context();
    tls.certificateChain = {tlsFiles.certificate.get()};
    tls.privateKey = tlsFiles.key.get();
    server_->AddTransportFactory(std::make_unique<SecureSocketTransportFactory>(tls));
    HttpTransportSettings http;
    http.secureOnly = true;
    http.preRouteHook = gate;
    server_->AddTransportFactory(std::make_unique<HttpTransportFactory>(http));
    WebSocketTransportSettings webSocket;
    webSocket.upgradeGate = gate;
    webSocket.allowedOrigins = {"https://127.0.0.1:1"};
    server_->AddTransportFactory(
        std::make_unique<RemotingServerWebSocketTransportFactory>(webSocket));
    Http2TransportOptions h2;
    h2.preRouteHook = gate;
    server_->AddTransportFactory(std::make_unique<Http2TransportFactory>(h2));
    ASSERT_TRUE(server_->Start({}));
    sockaddr_in address{};
    server_->GetBoundAddress(address);
    port_ = ntohs(address.sin_port);
  }

  void TearDown() override {
    if (server_ != nullptr) server_->Stop(false);
    server_.reset();
  }

  // A new connection whose first request is answered with status; null
  // after a failed expectation.
  std::unique_ptr<Peer> Open(const Request& request, int status) {
    auto peer = std::make_unique<Peer>();
    if (!peer->Connect(port_, request.protocol)) {
      ADD_FAILURE() << "no TLS handshake";
      return nullptr;
    }
    const int answered = peer->Ask(request);
    EXPECT_EQ(answered, status);
    return answered == status ? std::move(peer) : nullptr;
  }

  // Moves the loop's clock one step on, then waits for a pass of the loop
  // that saw it: a connection's request is read after the pass looked at
  // the deadlines.
  void Step(Peer& served) {
    clockSkew_ += kStep;
    EXPECT_EQ(served.Ask(kPing), 200);
  }

  static inline const Request kPing =
      Http1("GET /t/ping HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + Credentials() + "\r\n");

  OpenSslCryptoProvider crypto_;
  std::unique_ptr<RemotingServer> server_;
  std::string derived_;
  std::string lowDerived_;
  uint16_t port_ = 0;
  std::atomic<int64_t> clockSkew_{0};
  // GetTPause runs, and may return.
  // Calls of /t/pause so far; the nth returns once released_ is n.
  std::atomic<int> pauses_{0};
  std::atomic<int> released_{0};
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
// bound; a head without the password, with a wrong one or with too little
// privilege, and a head cut short, leave their connections to the deadline.
TEST_F(UnauthorizedSlotsTest, HeldBackRequestsAdmitAClientWithCredentials) {
  struct Case {
    const char* name;
    // Sent before the deadline; rest after it.
    std::string text;
    std::string rest;
    bool admitted;
  };
  const std::string echo = "POST /t/echo HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                           "Content-Type: application/json\r\nContent-Length: 4\r\n";
  const std::string ping = "GET /t/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  const Case cases[] = {
      {"GET with the password", kPing.text, "", true},
      {"POST with the password", echo + "Authorization: " + Credentials() + "\r\n\r\n[42]", "",
       true},
      {"POST with the password, its body to come",
       echo + "Authorization: " + Credentials() + "\r\n\r\n[4", "2]", true},
      {"GET without the password", ping + "\r\n", "", false},
      {"GET with a wrong password", ping + "Authorization: " + Credentials("wrong") + "\r\n\r\n",
       "", false},
      {"GET with too little privilege",
       ping + "Authorization: " + Credentials(kLowPassword) + "\r\n\r\n", "", false},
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
  for (const Case& c : cases) {
    peers.push_back(std::make_unique<Peer>());
    ASSERT_TRUE(peers.back()->Connect(port_, Protocol::kHttp1)) << c.name;
    ASSERT_TRUE(peers.back()->Send(c.text)) << c.name;
  }
  ASSERT_TRUE(served->Ping());
  clockSkew_ += kDeadline + kStep;
  ASSERT_TRUE(served->Ping());
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    if (!cases[i].admitted) EXPECT_TRUE(peers[i]->Closed(kWaitSeconds * 1000));
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    if (!cases[i].admitted) continue;
    EXPECT_FALSE(peers[i]->Closed(0));
    ASSERT_TRUE(peers[i]->Send(cases[i].rest));
  }
  trees.Give(kHostRequestBytes);
  ASSERT_TRUE(served->Ping());
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    if (cases[i].admitted) EXPECT_EQ(peers[i]->ReadStatus(), 200);
  }
}

// ---------------------------------------------------------------------------
// What a peer without the password makes the server keep over HTTP/2

HpackHeaderList PostFields(const std::string& path, bool withPassword) {
  HpackHeaderList fields = {{":method", "POST"}, {":scheme", "https"}, {":path", path},
                            {":authority", "127.0.0.1"}, {"content-type", "application/json"}};
  if (withPassword) fields.emplace_back("authorization", Credentials());
  return fields;
}

// Sums the WINDOW_UPDATE increments of one stream (0: the connection's)
// and counts the frames that are neither those nor SETTINGS.
struct FrameTally {
  uint64_t connectionWindow = 0;
  uint64_t streamWindow = 0;
  size_t others = 0;
};

FrameTally Tally(const std::vector<Http2Testing::Frame>& frames, uint32_t stream) {
  FrameTally tally;
  for (const Http2Testing::Frame& frame : frames) {
    if (frame.header.type == kHttp2WindowUpdate) {
      const uint32_t increment = Http2Testing::Word(frame.payload, 0) & 0x7FFFFFFFu;
      if (frame.header.streamId == 0) tally.connectionWindow += increment;
      if (frame.header.streamId == stream) tally.streamWindow += increment;
    } else if (frame.header.type != kHttp2Settings) {
      ++tally.others;
    }
  }
  return tally;
}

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

}  // namespace
}  // namespace Kest
