// A started server in this process behind the TLS listener, with HTTP/1.1,
// WebSocket and HTTP/2 inside, a gate that refuses requests naming no host
// (403), credentials checked by a validator (401 without them, 403 for a
// caller whose privilege is too low for the route), and TLS peers on
// 127.0.0.1 that speak to it. The server's loop runs on a clock the test
// moves on, in steps smaller than the handshake deadline.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/Base64.h"
#include "remoting/server/Authorization.h"
#include "remoting/server/CryptoProvider.h"
#include "remoting/server/Http1Transport.h"
#include "remoting/server/RemotingServer.h"
#include "remoting/transports/Http2Transport.h"
#include "remoting/transports/SecureSocketTransport.h"
#include "remoting/transports/WebSocketTransport.h"
#include "remoting/transports/tests/Http2TransportFixture.h"
#include "remoting/transports/tests/TransportPump.h"

namespace Kest::PeerTesting {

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

inline std::string Credentials(const char* password = kPassword) {
  return "Basic " + Base64Encode(std::string("kest:") + password);
}

enum class Protocol { kHttp1, kHttp2, kWebSocket };

// One request of a peer: HTTP/1.1 text, or the fields of an HTTP/2 HEADERS
// frame, or a WebSocket upgrade.
struct Request {
  Protocol protocol;
  std::string text;
  HpackHeaderList fields;
};

inline Request Http1(const std::string& head) { return {Protocol::kHttp1, head + "\r\n", {}}; }

inline Request Http1Post(const std::string& head, const std::string& body) {
  return {Protocol::kHttp1,
          head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body, {}};
}

inline Request Http2(HpackHeaderList fields) { return {Protocol::kHttp2, "", std::move(fields)}; }

// A WAMP upgrade with the given extra header lines.
inline Request Upgrade(const std::string& lines = "Authorization: " + Credentials() + "\r\n") {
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
  // "http/1.1"); HTTP/2 sends its preface with `settings`. With `between`,
  // the handshake stops after the ClientHello for a call of it.
  bool Connect(uint16_t port, Protocol protocol, int waitSeconds = kWaitSeconds,
               const std::function<void()>& between = {},
               std::vector<std::pair<uint16_t, uint32_t>> settings = {}) {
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
    return protocol != Protocol::kHttp2 ||
           Write(Http2Testing::kPreface + Http2Testing::Settings(std::move(settings)));
  }

  // Sends the request and reads the status of its answer; -1 when none
  // came in time, 0 when its HTTP/2 stream was reset.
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

  // Sends bytes of an HTTP/1.1 request; its answer is read by
  // ReadHttp1Answer.
  bool Send(const std::string& text) { return Write(text); }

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

  // Sends the fields as HEADERS on the next stream (END_STREAM when end),
  // a block past one frame continued in CONTINUATION frames; the stream's
  // id, or 0.
  uint32_t SendHeaders(const HpackHeaderList& fields, bool end) {
    const uint32_t stream = nextStream_;
    nextStream_ += 2;
    return Write(HeaderFrames(stream, fields, end)) ? stream : 0;
  }

  // The frames of a header block on stream (trailers too).
  std::string HeaderFrames(uint32_t stream, const HpackHeaderList& fields, bool end) {
    const std::string block = h2_.Headers(stream, fields, 0).substr(kHttp2FrameHeaderSize);
    constexpr size_t kPiece = kHttp2DefaultMaxFrameSize;
    std::string frames;
    for (size_t at = 0; at == 0 || at < block.size(); at += kPiece) {
      const bool last = at + kPiece >= block.size();
      const uint8_t flags = (last ? Http2Testing::kEndHeaders : 0) |
                            (at == 0 && end ? Http2Testing::kEndStream : 0);
      frames += Http2Testing::RawFrame(at == 0 ? kHttp2Headers : kHttp2Continuation, flags,
                                       stream, std::string_view(block).substr(at, kPiece));
    }
    return frames;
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
      if (frame.header.type == kHttp2Headers) {
        statuses_[frame.header.streamId] = h2_.Fields(frame)[":status"];
      }
      frames.push_back(frame);
    }
    Http2Testing::Frame none;
    none.header.type = kHttp2GoAway;
    frames.push_back(none);
    return frames;
  }

  // The ":status" of the last HEADERS of stream that FramesBeforePingAck
  // took, or "".
  std::string StatusSeen(uint32_t stream) const {
    auto found = statuses_.find(stream);
    return found != statuses_.end() ? found->second : std::string();
  }

  // Takes the next stream's id, for frames the test builds.
  uint32_t NextStream() {
    nextStream_ += 2;
    return nextStream_ - 2;
  }

  // Sends an HTTP/1.1 request and reads its whole answer.
  Answer AskHttp1(const Request& request) {
    if (!Write(request.text)) return {};
    return ReadHttp1Answer();
  }

  // The bytes not taken yet and those that come until the server closes
  // the connection (or nothing comes in time).
  std::string ReadToClose() {
    while (Fill()) {
    }
    std::string rest;
    rest.swap(buffer_);
    return rest;
  }

  // Reads the next whole HTTP/1.1 answer.
  Answer ReadHttp1Answer() {
    Answer answer;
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

  // The ":status" of the stream's HEADERS, or 0 for its RST_STREAM; the
  // frames before it are taken (every header block is decoded, so the
  // decoder's table stays right).
  int ReadHttp2Status(uint32_t stream) {
    Http2Testing::Frame frame;
    for (;;) {
      if (!NextFrame(frame)) return -1;
      if (frame.header.type == kHttp2RstStream && frame.header.streamId == stream) return 0;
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
  std::map<uint32_t, std::string> statuses_;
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
        [this](RemotingServer& server, std::unique_ptr<RemotingRequest> request) {
          if (request != nullptr) Route(server, std::move(request));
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
    // Runs on the server thread: it gives up on a body still open after 5 s.
    Testing::AddUploadCounter(*server_, std::chrono::seconds(5));
    // Holds the server thread until the test lets it go (at most 5 s).
    Testing::AddPauseEndpoint(*server_, pauses_, released_);
    AddEndpoints(*server_);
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

  // Runs a request the server hands out, on its thread: at once here.
  virtual void Route(RemotingServer& server, std::unique_ptr<RemotingRequest> request) {
    server.ProcessRequest(std::move(request));
  }
  // Endpoints of a test beside the common ones, added before the start.
  virtual void AddEndpoints(RemotingServer&) {}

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

  // Moves the loop's clock past the handshake deadline, after a pass that
  // read what every peer sent and once the peers' kernels took what they
  // were sent (nothing of it waits in the server's send queue at the
  // looks): the peers not admitted are closed then, the others are not.
  void PassTheDeadline(Peer& served, const std::vector<std::unique_ptr<Peer>>& peers,
                       const std::vector<bool>& admitted) {
    ASSERT_TRUE(served.Ping());
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    clockSkew_ += kDeadline + kStep;
    ASSERT_TRUE(served.Ping());
    for (size_t i = 0; i < peers.size(); ++i) {
      if (!admitted[i]) EXPECT_TRUE(peers[i]->Closed(kWaitSeconds * 1000)) << i;
    }
    for (size_t i = 0; i < peers.size(); ++i) {
      if (admitted[i]) EXPECT_FALSE(peers[i]->Closed(0)) << i;
    }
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

inline HpackHeaderList PostFields(const std::string& path, bool withPassword) {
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

inline FrameTally Tally(const std::vector<Http2Testing::Frame>& frames, uint32_t stream) {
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

}  // namespace Kest::PeerTesting
