// What requests hold in each phase they can be held in, against a started
// server in this process behind the TLS listener, with HTTP/1.1, WebSocket
// and HTTP/2 inside: requests are held in a phase over one protocol, and
// the heap's growth is compared with what the host's pools and budgets
// count for them. A holder that no pool counts shows here as bytes a
// request past the slack.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "remoting/binding/FunctionBinding.h"
#include "remoting/binding/tests/AllocatedBytes.h"
#include "remoting/server/AnswerBudget.h"
#include "remoting/server/CryptoProvider.h"
#include "remoting/server/RemotingServer.h"
#include "remoting/server/RestRegistration.h"
#include "remoting/transports/Http2Limits.h"
#include "remoting/transports/Http2Transport.h"
#include "remoting/transports/SecureSocketTransport.h"
#include "remoting/transports/WebSocketFrameCodec.h"
#include "remoting/transports/tests/Http2TransportFixture.h"
#include "remoting/transports/tests/TransportPump.h"

namespace Kest {
namespace {

// kWamp, kJsonRpc and kConsole share one WebSocket connection kind (the
// "wamp" subprotocol); they differ in the messages sent.
enum class Protocol { kHttp1, kHttp2, kWamp, kJsonRpc, kConsole };

// Bytes a request may hold that no pool counts: its connection's share of
// small fixed state (a stream entry, a worker's record, a request record).
constexpr size_t kSlack = size_t{8} << 10;
// Empty maps of /t/tree's result: a tree of a few hundred KiB for an
// answer of 12 KB of JSON.
constexpr size_t kTreeMaps = 4096;
// Receive buffer of the peers: the kernel takes little of what they do not
// read.
constexpr int kReceiveBuffer = 4096;
// One padding field's value.
constexpr size_t kPadField = 600;
// Longest real wait for a phase, an answer or a release.
constexpr int kWaitSeconds = 20;
// Texts of /t/large's result, and their length: an answer of about 16 MB.
constexpr size_t kLargeTexts = 16000;
constexpr size_t kLargeText = 1000;
// What a peer of an answer partly sent takes of it: over HTTP/2 its
// streams' window. Under half the answer, past a connection's buffers.
constexpr size_t kPartTaken = size_t{7} << 20;

// A TLS client on a blocking socket whose waits are bounded by the
// socket's time-outs.
class Peer {
 public:
  explicit Peer(Protocol protocol) : protocol_(protocol) {}
  ~Peer() { Close(); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Connects, runs the TLS handshake and the protocol's opening (the
  // WebSocket upgrade and its welcome).
  bool Connect(uint16_t port) {
    socket_ = Testing::ConnectToLoopback(port, kWaitSeconds, kReceiveBuffer);
    if (socket_ < 0) return false;
    context_ = SSL_CTX_new(TLS_client_method());
    ssl_ = SSL_new(context_);
    const std::string alpn =
        protocol_ == Protocol::kHttp2 ? std::string("\x02h2") : std::string("\x08http/1.1");
    SSL_set_alpn_protos(ssl_, reinterpret_cast<const unsigned char*>(alpn.data()),
                        static_cast<unsigned int>(alpn.size()));
    SSL_set_fd(ssl_, socket_);
    if (SSL_connect(ssl_) != 1) return false;
    switch (protocol_) {
      case Protocol::kHttp1:
        return true;
      case Protocol::kHttp2:
        // Windows wide open: the server may send whatever it has.
        return Write(Http2Testing::kPreface + Http2Testing::Settings({{4, 2147483647u}}) +
                     Http2Testing::WindowUpdate(0, 2147483647u - 65535));
      case Protocol::kWamp:
      case Protocol::kJsonRpc:
      case Protocol::kConsole: {
        if (!Write(Testing::kWampUpgradeRequest)) return false;
        size_t head;
        while ((head = buffer_.find("\r\n\r\n")) == std::string::npos) {
          if (!Fill()) return false;
        }
        const bool switched = buffer_.compare(0, 12, "HTTP/1.1 101") == 0;
        buffer_.erase(0, head + 4);
        return switched && ReadAnswers(0);
      }
    }
    return false;
  }

  // The bytes of a request for path: an HTTP head with `padding` bytes of
  // extra fields (a GET, or a POST declaring contentLength), a WAMP CALL, a
  // JSON-RPC call or a console command of the function. Over HTTP/1.1
  // without its last line when !whole; over HTTP/2 not ending its stream
  // when contentLength is set, and its block left open when !whole.
  std::string Request(const std::string& path, const char* function, size_t padding = 0,
                      size_t contentLength = 0, bool whole = true) {
    const std::string method = contentLength > 0 ? "POST" : "GET";
    switch (protocol_) {
      case Protocol::kHttp1: {
        std::string head = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        for (size_t i = 0; i < padding / kPadField; ++i) {
          head += "X-Pad" + std::to_string(i) + ": " + std::string(kPadField, 'p') + "\r\n";
        }
        if (contentLength > 0) {
          head += "Content-Type: application/json\r\nContent-Length: " +
                  std::to_string(contentLength) + "\r\n";
        }
        return whole ? head + "\r\n" : head;
      }
      case Protocol::kHttp2: {
        HpackHeaderList fields = {{":method", method},
                                  {":scheme", "https"},
                                  {":path", path},
                                  {":authority", "127.0.0.1"}};
        for (size_t i = 0; i < padding / kPadField; ++i) {
          fields.emplace_back("x-pad" + std::to_string(i), std::string(kPadField, 'p'));
        }
        if (contentLength > 0) {
          fields.emplace_back("content-type", "application/json");
          fields.emplace_back("content-length", std::to_string(contentLength));
        }
        lastStream_ = nextStream_;
        nextStream_ += 2;
        return HeaderFrames(lastStream_, fields, contentLength == 0, whole);
      }
      case Protocol::kWamp:
        return Testing::WebSocketClientText("[2,\"c" + std::to_string(asked_++) + "\",\"GET " +
                                            path + "\"]");
      case Protocol::kJsonRpc:
        return Testing::WebSocketClientText(R"({"jsonrpc":"2.0","id":)" +
                                            std::to_string(asked_++) + R"(,"method":"GET )" +
                                            path + "\"}");
      case Protocol::kConsole:
        return Testing::WebSocketClientText(function);
    }
    return {};
  }

  // The stream of the last HTTP/2 request made.
  uint32_t LastStream() const { return lastStream_; }

  bool Write(const std::string& bytes) {
    return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) ==
           static_cast<int>(bytes.size());
  }

  // Reads until count more answers are complete (a WebSocket connection's
  // welcome apart); false when the socket's time-out passes first.
  bool ReadAnswers(size_t count) {
    const size_t goal = answers_ + count;
    TakeAnswers();
    while (answers_ < goal || (!welcomed_ && IsWebSocket())) {
      if (!Fill()) return false;
      TakeAnswers();
    }
    return true;
  }

  // Reads at least bytes more and drops them (the heap measured is this
  // process's); no answer is read after. Fails, saying how much came and
  // how it ended, when the socket's time-out passes or the peer closes
  // first.
  testing::AssertionResult Drop(size_t bytes) {
    for (size_t dropped = 0; dropped < bytes; buffer_.clear()) {
      errno = 0;
      if (!Fill()) {
        const bool waited = errno == EAGAIN || errno == EWOULDBLOCK;
        return testing::AssertionFailure()
               << "took " << dropped << " of " << bytes << " bytes, then "
               << (waited ? "nothing for the wait" : "the connection ended");
      }
      dropped += buffer_.size();
    }
    return testing::AssertionSuccess();
  }

  int LastStatus() const { return lastStatus_; }

  void Close() { Testing::CloseTlsClient(ssl_, context_, socket_); }

 private:
  bool IsWebSocket() const {
    return protocol_ != Protocol::kHttp1 && protocol_ != Protocol::kHttp2;
  }

  // The frames of a header block on stream, continued in CONTINUATION
  // frames past one frame; the last one without END_HEADERS when !whole.
  std::string HeaderFrames(uint32_t stream, const HpackHeaderList& fields, bool end, bool whole) {
    const std::string block = h2_.Headers(stream, fields, 0).substr(kHttp2FrameHeaderSize);
    constexpr size_t kPiece = kHttp2DefaultMaxFrameSize;
    std::string frames;
    for (size_t at = 0; at == 0 || at < block.size(); at += kPiece) {
      const bool last = at + kPiece >= block.size();
      const uint8_t flags = (last && whole ? Http2Testing::kEndHeaders : 0) |
                            (at == 0 && end ? Http2Testing::kEndStream : 0);
      frames += Http2Testing::RawFrame(at == 0 ? kHttp2Headers : kHttp2Continuation, flags,
                                       stream, std::string_view(block).substr(at, kPiece));
    }
    return frames;
  }

  bool Fill() { return Testing::ReadTlsInto(ssl_, buffer_, 65536); }

  // Takes the complete answers at the front of the buffer.
  void TakeAnswers() {
    for (;;) {
      size_t consumed = 0;
      switch (protocol_) {
        case Protocol::kHttp1: {
          const size_t head = buffer_.find("\r\n\r\n");
          const size_t length = buffer_.find("content-length: ");
          if (head == std::string::npos || length == std::string::npos || length > head) break;
          const size_t size = std::strtoul(buffer_.c_str() + length + 16, nullptr, 10);
          if (buffer_.size() < head + 4 + size) break;
          lastStatus_ = std::atoi(buffer_.c_str() + 9);
          consumed = head + 4 + size;
          ++answers_;
          break;
        }
        case Protocol::kWamp:
        case Protocol::kJsonRpc:
        case Protocol::kConsole: {
          WebSocketFrameCodec codec;
          codec.Configure(size_t{64} << 20, false, false);
          WebSocketFrame frame;
          uint32_t code = 0;
          if (!codec.ReadFrame(reinterpret_cast<const uint8_t*>(buffer_.data()), buffer_.size(),
                               frame, code, consumed)) {
            consumed = 0;
            break;
          }
          if (frame.fin && frame.opcode < kWebSocketClose) {
            // The WAMP welcome, the first message, is no answer.
            if (welcomed_) ++answers_;
            welcomed_ = true;
          }
          break;
        }
        case Protocol::kHttp2: {
          if (buffer_.size() < kHttp2FrameHeaderSize) break;
          const Http2FrameHeader header =
              Http2Codec::ParseFrameHeader(reinterpret_cast<const uint8_t*>(buffer_.data()));
          if (buffer_.size() < kHttp2FrameHeaderSize + header.length) break;
          consumed = kHttp2FrameHeaderSize + header.length;
          if (header.type == kHttp2Headers) {
            // Every block decoded, in order: HPACK's table follows them.
            const Http2Testing::Frame frame{
                header, buffer_.substr(kHttp2FrameHeaderSize, header.length)};
            const auto fields = h2_.Fields(frame);
            const auto status = fields.find(":status");
            if (status != fields.end()) lastStatus_ = std::atoi(status->second.c_str());
          }
          if ((header.type == kHttp2Data || header.type == kHttp2Headers) &&
              (header.flags & Http2Testing::kEndStream) != 0) {
            ++answers_;
          }
          if (header.type == kHttp2RstStream) ++answers_;
          break;
        }
      }
      if (consumed == 0) return;
      buffer_.erase(0, consumed);
    }
  }

  Protocol protocol_;
  int socket_ = -1;
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string buffer_;
  int lastStatus_ = -1;
  size_t answers_ = 0;
  bool welcomed_ = false;
  uint32_t asked_ = 0;
  uint32_t nextStream_ = 1;
  uint32_t lastStream_ = 0;
  Http2Testing::Client h2_;
};

// The phases a request can be held in.
enum class Phase {
  // Its head or header block sent in part.
  kHeadOpen,
  // Its head whole, its body in part.
  kBodyArriving,
  // Whole, behind a request of its connection whose call runs.
  kWaitingItsTurn,
  // Its call running.
  kCallRunning,
  // Its call returned, the server thread not yet back to take it.
  kCallReturned,
  // Its answer made, its peer reading nothing: over HTTP/2 its stream's
  // window shut; otherwise the kernel takes an answer this small, and what
  // shows is what the request keeps once answered (an HTTP/1.1 head).
  kAnswerUnread,
  // Answered from its header block (a route error), its DATA still coming.
  kDraining,
  // As kAnswerUnread, a POST whose whole body was read before its call ran.
  kAnswerUnreadWithBody,
  // Its answer made, its peer took a part of it and then nothing: over
  // HTTP/2 its stream's window was that part.
  kAnswerPartlySent,
};

class HeldRequestsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Testing::TlsTestCredentials& tlsFiles = Testing::TlsTestCredentials::Get();
    ASSERT_TRUE(tlsFiles.certificate && tlsFiles.key);
    ASSERT_TRUE(crypto_.Initialize({"h2", "http/1.1"}));
  }

  void TearDown() override { StopServer(); }

  void StopServer() {
    callsOpen_ = true;
    stallOpen_ = true;
    control_.reset();
    // The calls let go end before the server stops: they run in its
    // registry.
    Reaches(callsDone_, callsStarted_);
    if (server_ != nullptr) server_->Stop(false);
    for (std::thread& worker : workers_) worker.join();
    workers_.clear();
    server_.reset();
  }

  // The server as the host sets it up: only the TLS listener, the three
  // protocols inside. /t/tree runs on a thread of its own, as the host's
  // jobs do, and waits for callsOpen_; /t/stall holds the server thread
  // until stallOpen_; the others run on the server thread.
  void StartServer() {
    StopServer();
    callsOpen_ = false;
    stallOpen_ = false;
    callsStarted_ = 0;
    callsEntered_ = 0;
    callsDone_ = 0;
    stallEntered_ = false;
    server_ = std::make_unique<RemotingServer>();
    ASSERT_TRUE(server_->Bind("127.0.0.1", 0));
    server_->SetAdmitWithoutSettings(true);
    server_->SetRequestCallback(
        [this](RemotingServer& server, std::unique_ptr<RemotingRequest> request) {
          if (request == nullptr) return;
          const FunctionDescription* function = request->function;
          if (function == nullptr && !request->calls.empty()) function = request->calls[0].function;
          if (function == nullptr || function->name != "GetTTree") {
            server.ProcessRequest(std::move(request));
            return;
          }
          RemotingRequest* raw = request.release();
          ++callsStarted_;
          workers_.emplace_back([this, &server, raw] {
            server.ProcessRequest(std::unique_ptr<RemotingRequest>(raw));
            ++callsDone_;
          });
        });
    RemotingServer* server = server_.get();
    Testing::SetLoopClock(*server_, [this, server] {
      made_ = server->HeldAnswers().Made() + server->HeldAnswers().EventBytes();
      return Testing::SteadyNs();
    });
    server_->SetIdleTimeout(int64_t{1} << 62);
    server_->SetSendTimeout(int64_t{1} << 62);
    server_->InitializeRegistry();
    Testing::AddTestEndpoints(*server_);
    server_->AddRestEndpoint("GetTTree", [this](RemotingRequestContext*) {
          ++callsEntered_;
          WaitFor(callsOpen_);
          RemotingResult result;
          BindingProperty& value = result.status.value;
          value.MakeCollection();
          for (size_t i = 0; i < kTreeMaps; ++i) value.Append().MakeStructure();
          return result;
        })
        .Method(HttpMethod::Get)
        .Path("/t/tree");
    server_->AddRestEndpoint("GetTStall", [this](RemotingRequestContext*) {
          stallEntered_ = true;
          WaitFor(stallOpen_);
          RemotingResult result;
          result.status.value["stalled"] = true;
          return result;
        })
        .Method(HttpMethod::Get)
        .Path("/t/stall");
    server_->AddRestEndpoint("GetTLarge", [](RemotingRequestContext*) {
          RemotingResult result;
          BindingProperty& value = result.status.value;
          value.MakeCollection();
          for (size_t i = 0; i < kLargeTexts; ++i) value.Append() = std::string(kLargeText, 'x');
          return result;
        })
        .Method(HttpMethod::Get)
        .Path("/t/large");
    SecureSocketTransportSettings tls;
    Testing::TlsTestCredentials& tlsFiles = Testing::TlsTestCredentials::Get();
    tls.context = crypto_.Context();
    tls.certificateChain = {tlsFiles.certificate.get()};
    tls.privateKey = tlsFiles.key.get();
    Testing::AddTlsTransports(*server_, tls);
    ASSERT_TRUE(server_->Start({}));
    sockaddr_in address{};
    server_->GetBoundAddress(address);
    port_ = ntohs(address.sin_port);
    control_ = std::make_unique<Peer>(Protocol::kHttp1);
    ASSERT_TRUE(control_->Connect(port_));
    ASSERT_TRUE(Ping());
  }

  // Waits until flag is set, at most kWaitSeconds.
  static void WaitFor(const std::atomic<bool>& flag) {
    for (int wait = 0; wait < kWaitSeconds * 100 && !flag; ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Waits until count reaches goal, at most kWaitSeconds.
  static bool Reaches(const std::atomic<size_t>& count, size_t goal) {
    for (int wait = 0; wait < kWaitSeconds * 100 && count < goal; ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return count >= goal;
  }

  // A round trip on the control connection: its answer leaves after a pass
  // of the loop that began after the request was sent.
  bool Ping() {
    return control_->Write(control_->Request("/t/ping", nullptr)) && control_->ReadAnswers(1) &&
           control_->LastStatus() == 200;
  }

  // Passes of the loop until the heap stops moving: every peer's bytes read
  // and what they called for made.
  void Settle() {
    size_t last = Testing::AllocatedBytes();
    for (int round = 0, still = 0; round < 100 && still < 3; ++round) {
      ASSERT_TRUE(Ping());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      const size_t now = Testing::AllocatedBytes();
      still = (now > last ? now - last : last - now) < 1024 ? still + 1 : 0;
      last = now;
    }
  }

  // What the pools and budgets count, the answers made as of the loop's
  // last pass.
  size_t Counted() const {
    return server_->RequestTrees()->Held() + server_->ResultTrees().Held() +
           server_->StreamBytes()->Held() + server_->BatchAnswers().Held() + made_.load();
  }

  OpenSslCryptoProvider crypto_;
  std::unique_ptr<RemotingServer> server_;
  std::unique_ptr<Peer> control_;
  uint16_t port_ = 0;
  // The threads that run /t/tree (started on the server thread, joined once
  // the server stopped).
  std::vector<std::thread> workers_;
  std::atomic<bool> callsOpen_{false};
  std::atomic<bool> stallOpen_{false};
  std::atomic<bool> stallEntered_{false};
  // Requests of /t/tree handed to a thread, calls of it that began, and
  // requests of it whose ProcessRequest returned (their completions
  // queued).
  std::atomic<size_t> callsStarted_{0};
  std::atomic<size_t> callsEntered_{0};
  std::atomic<size_t> callsDone_{0};
  // The answer and event bytes the budget counted at the loop's last pass.
  std::atomic<size_t> made_{0};
};

// Requests held in each phase over each protocol: the heap grows by no
// more than what the pools and budgets count for them, and what a row
// names as bounded a connection beside them (a head or a body being read
// is at most one a connection), and a few KiB a request.
TEST_F(HeldRequestsTest, WhatARequestHoldsInEachPhaseIsCounted) {
  struct Case {
    const char* name;
    Protocol protocol;
    Phase phase;
    size_t connections;
    // Requests held a connection.
    size_t requests;
    // Bytes of extra fields in each request's head.
    size_t padding;
    // Bytes a request may hold beside the pools: what a bound of one a
    // connection keeps (its head, the part of its body sent, or the
    // buffers an answer passes through, kConnectionBufferBytes).
    size_t allowed;
  };
  constexpr size_t kH1Pad = 12000;
  constexpr size_t kH2Pad = 56000;
  constexpr size_t kPartBody = 30000;
  // An HTTP/1.1 head read whole: its bytes and its field map, one a
  // connection.
  // An HTTP/2 header block being sent, one a connection: its bound as
  // HPACK counts it, which the buffer that joins its frames may take.
  constexpr size_t kH2OpenBlock = size_t{64} << 10;
  constexpr size_t kH1HeadAndMap = 2 * kH1Pad + kH1Pad / kPadField * kFieldEntryBytes;
  const Case cases[] = {
      {"HTTP/1.1, head open", Protocol::kHttp1, Phase::kHeadOpen, 8, 1, kH1Pad, kH1Pad},
      {"HTTP/1.1, body arriving", Protocol::kHttp1, Phase::kBodyArriving, 8, 1, 0, kPartBody},
      {"HTTP/1.1, waiting its turn", Protocol::kHttp1, Phase::kWaitingItsTurn, 8, 1, kH1Pad,
       kH1Pad},
      {"HTTP/1.1, call running", Protocol::kHttp1, Phase::kCallRunning, 8, 1, kH1Pad,
       kH1HeadAndMap},
      {"HTTP/1.1, call returned", Protocol::kHttp1, Phase::kCallReturned, 8, 1, 0, 0},
      {"HTTP/1.1, answer unread", Protocol::kHttp1, Phase::kAnswerUnread, 8, 1, kH1Pad, 0},
      {"HTTP/2, header block open", Protocol::kHttp2, Phase::kHeadOpen, 8, 1, kH2Pad,
       kH2OpenBlock},
      {"HTTP/2, body arriving", Protocol::kHttp2, Phase::kBodyArriving, 2, 8, kH2Pad / 4, 0},
      {"HTTP/2, waiting its turn", Protocol::kHttp2, Phase::kWaitingItsTurn, 2, 4, kH2Pad, 0},
      {"HTTP/2, call running", Protocol::kHttp2, Phase::kCallRunning, 2, 8, kH2Pad, 0},
      {"HTTP/2, call returned", Protocol::kHttp2, Phase::kCallReturned, 2, 8, 0, 0},
      {"HTTP/2, answer unread", Protocol::kHttp2, Phase::kAnswerUnread, 2, 8, kH2Pad, 0},
      {"HTTP/2, draining", Protocol::kHttp2, Phase::kDraining, 2, 8, kH2Pad, 0},
      {"HTTP/2, answer partly sent", Protocol::kHttp2, Phase::kAnswerPartlySent, 2, 1, 0,
       kConnectionBufferBytes},
      {"HTTP/1.1, answer partly sent", Protocol::kHttp1, Phase::kAnswerPartlySent, 2, 1, 0,
       kConnectionBufferBytes},
      {"WAMP, answer partly sent", Protocol::kWamp, Phase::kAnswerPartlySent, 2, 1, 0,
       kConnectionBufferBytes},
      {"JSON-RPC, answer partly sent", Protocol::kJsonRpc, Phase::kAnswerPartlySent, 2, 1, 0,
       kConnectionBufferBytes},
      {"WAMP, message arriving", Protocol::kWamp, Phase::kBodyArriving, 8, 1, 0, kPartBody},
      {"WAMP, call running", Protocol::kWamp, Phase::kCallRunning, 8, 1, 0, 0},
      {"WAMP, call returned", Protocol::kWamp, Phase::kCallReturned, 8, 1, 0, 0},
      {"WAMP, answer unread", Protocol::kWamp, Phase::kAnswerUnread, 8, 1, 0, 0},
      {"JSON-RPC, message arriving", Protocol::kJsonRpc, Phase::kBodyArriving, 8, 1, 0,
       kPartBody},
      {"JSON-RPC, call running", Protocol::kJsonRpc, Phase::kCallRunning, 8, 1, 0, 0},
      {"JSON-RPC, call returned", Protocol::kJsonRpc, Phase::kCallReturned, 8, 1, 0, 0},
      {"JSON-RPC, answer unread", Protocol::kJsonRpc, Phase::kAnswerUnread, 8, 1, 0, 0},
      {"console, call running", Protocol::kConsole, Phase::kCallRunning, 8, 1, 0, 0},
      {"console, call returned", Protocol::kConsole, Phase::kCallReturned, 8, 1, 0, 0},
      {"console, answer unread", Protocol::kConsole, Phase::kAnswerUnread, 8, 1, 0, 0},

      // An answered stream keeps its answer's octets, not its request's body.
      {"HTTP/2, answer unread, with a body", Protocol::kHttp2, Phase::kAnswerUnreadWithBody, 2, 8,
       kH2Pad / 4, 0},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    StartServer();
    const bool partly = row.phase == Phase::kAnswerPartlySent;
    // The kernel takes little of an answer its peer does not read.
    if (partly) ASSERT_TRUE(Testing::SetSendBufferOfNewConnections(*server_, 16384));
    std::vector<std::unique_ptr<Peer>> peers;
    // A first request as large as the row's and its answer make the
    // connection's transports and grow its buffers, which count once a
    // connection (kConnectionBufferBytes).
    callsOpen_ = true;
    for (size_t i = 0; i < row.connections; ++i) {
      peers.push_back(std::make_unique<Peer>(row.protocol));
      ASSERT_TRUE(peers.back()->Connect(port_)) << i;
      ASSERT_TRUE(peers.back()->Write(
          partly ? peers.back()->Request("/t/large", "GetTLarge")
                 : peers.back()->Request("/t/tree", "GetTTree", row.padding)));
      ASSERT_TRUE(peers.back()->ReadAnswers(1)) << i;
    }
    ASSERT_TRUE(Reaches(callsDone_, callsStarted_));
    callsOpen_ = false;
    callsEntered_ = 0;
    callsDone_ = 0;
    callsStarted_ = 0;
    const bool unread =
        row.phase == Phase::kAnswerUnread || row.phase == Phase::kAnswerUnreadWithBody;
    if (row.protocol == Protocol::kHttp2 && unread) {
      // Streams opened from now on get no window.
      for (auto& peer : peers) ASSERT_TRUE(peer->Write(Http2Testing::Settings({{4, 0}})));
    }
    if (row.protocol == Protocol::kHttp2 && partly) {
      for (auto& peer : peers) {
        ASSERT_TRUE(peer->Write(Http2Testing::Settings({{4, static_cast<uint32_t>(kPartTaken)}})));
      }
    }
    Settle();
    const size_t heapBefore = Testing::AllocatedBytes();
    const size_t countedBefore = Counted();
    const size_t held = row.connections * row.requests;
    size_t running = 0;
    for (auto& peer : peers) {
      std::string bytes;
      for (size_t i = 0; i < row.requests; ++i) {
        switch (row.phase) {
          case Phase::kHeadOpen:
            bytes += peer->Request("/t/tree", "GetTTree", row.padding, 0, false);
            break;
          case Phase::kBodyArriving:
            if (row.protocol == Protocol::kHttp1 || row.protocol == Protocol::kHttp2) {
              bytes += peer->Request("/t/echo", "PostTEcho", row.padding, 2 * kPartBody);
              const std::string body(kPartBody, ' ');
              bytes += row.protocol == Protocol::kHttp1
                           ? body
                           : Http2Testing::DataFrames(peer->LastStream(), body, false);
            } else {
              // A message of twice the part, cut there.
              bytes += Testing::WebSocketClientText(std::string(2 * kPartBody, ' '))
                           .substr(0, kPartBody);
            }
            break;
          case Phase::kWaitingItsTurn:
            // First the requests out that the connection may have (those
            // of HTTP/2 in full), their calls held.
            for (size_t out = 0; i == 0 && out < (row.protocol == Protocol::kHttp2
                                                      ? Http2Limits::kMaxRequestsOut
                                                      : 1u);
                 ++out, ++running) {
              bytes += peer->Request("/t/tree", "GetTTree");
            }
            bytes += peer->Request("/t/ping", "GetTPing", row.padding);
            break;
          case Phase::kCallRunning:
          case Phase::kCallReturned:
          case Phase::kAnswerUnread:
            bytes += peer->Request("/t/tree", "GetTTree", row.padding);
            ++running;
            break;
          case Phase::kDraining:
            bytes += peer->Request("/nonexistent", "", row.padding, 2 * kPartBody);
            bytes +=
                Http2Testing::DataFrames(peer->LastStream(), std::string(kPartBody, ' '), false);
            break;
          case Phase::kAnswerUnreadWithBody: {
            // A JSON text, echoed: the answer is as large as the body.
            const std::string body = '"' + std::string(2 * kPartBody - 2, 'b') + '"';
            bytes += peer->Request("/t/echo", "PostTEcho", row.padding, body.size());
            bytes += Http2Testing::DataFrames(peer->LastStream(), body, true);
            break;
          }
          case Phase::kAnswerPartlySent:
            bytes += peer->Request("/t/large", "GetTLarge");
            break;
        }
      }
      ASSERT_TRUE(peer->Write(bytes));
    }
    // Each peer takes a part of its answer, then nothing.
    if (partly) {
      for (auto& peer : peers) ASSERT_TRUE(peer->Drop(kPartTaken));
    }
    if (unread) callsOpen_ = true;
    ASSERT_TRUE(Reaches(callsEntered_, running));
    if (row.phase == Phase::kCallReturned) {
      ASSERT_TRUE(control_->Write(control_->Request("/t/stall", "GetTStall")));
      WaitFor(stallEntered_);
      ASSERT_TRUE(stallEntered_);
      callsOpen_ = true;
      ASSERT_TRUE(Reaches(callsDone_, running));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } else {
      if (unread) ASSERT_TRUE(Reaches(callsDone_, running));
      Settle();
    }
    const size_t grown = Testing::AllocatedBytes() - std::min(heapBefore, Testing::AllocatedBytes());
    const size_t counted = Counted() - std::min(countedBefore, Counted());
    const size_t uncounted = grown - std::min(grown, counted + held * row.allowed);
    EXPECT_LE(uncounted, held * kSlack)
        << held << " requests: the heap grew by " << grown / held << " bytes a request, "
        << counted / held << " counted, " << uncounted / held << " counted nowhere";
    // The requests held were real ones: let go, each is answered.
    callsOpen_ = true;
    stallOpen_ = true;
    if (row.phase == Phase::kCallReturned) ASSERT_TRUE(control_->ReadAnswers(1));
    if (row.phase == Phase::kCallRunning || row.phase == Phase::kCallReturned) {
      for (auto& peer : peers) EXPECT_TRUE(peer->ReadAnswers(row.requests));
    }
    peers.clear();
    StopServer();
  }
}

}  // namespace
}  // namespace Kest
