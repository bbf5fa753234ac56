// The host's answer budget and send time-out over real sockets: a started
// server in this process behind the TLS listener, with HTTP/1.1, WebSocket
// and HTTP/2 inside, and clients on 127.0.0.1 with small receive buffers.
// The server's loop runs on a clock the test moves on, so the send time-out
// passes without waiting for it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <climits>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <ostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "remoting/server/AnswerBudget.h"
#include "remoting/server/CryptoProvider.h"
#include "remoting/server/RemotingConnection.h"
#include "remoting/server/RemotingServer.h"
#include "remoting/server/RestRegistration.h"
#include "remoting/transports/Http2Transport.h"
#include "remoting/transports/SecureSocketCredentials.h"
#include "remoting/transports/SecureSocketTransport.h"
#include "remoting/transports/WebSocketFrameCodec.h"
#include "remoting/transports/tests/Http2TransportFixture.h"
#include "remoting/transports/tests/TransportPump.h"

namespace Kest {
namespace {

// kJsonRpc: JSON-RPC calls over the WebSocket connection that WAMP uses.
enum class Protocol { kHttp1, kWebSocket, kHttp2, kJsonRpc };

// Larger than what the kernel takes of a connection that reads nothing
// (its send buffer grows to 4 MiB on loopback), so that each such
// connection also holds answer bytes of its own.
constexpr size_t kAnswer = size_t{6} << 20;
// An answer under a connection's output bound: only the budget's gate can
// hold back a request behind it.
constexpr size_t kMediumAnswer = size_t{768} << 10;
// An answer that one send hands to the kernel whole, however small the
// socket's send buffer: the kernel's queue is then full and the host holds
// nothing.
constexpr size_t kSmallAnswer = 30000;
// Empty maps of /t/maps's answer: a tree of tens of MiB for an answer of
// 3 MB of JSON, as a settings file of empty maps makes.
constexpr size_t kTreeMaps = size_t{1} << 20;
// Receive buffer of the clients that read nothing: the kernel takes little
// of what the server sends them.
constexpr int kSmallReceiveBuffer = 4096;
// The server's send time-out: an hour, which the clock's moves pass.
constexpr int64_t kSendTimeout = int64_t{3600} * 1'000'000'000;

// A TLS client on a blocking socket; every wait is bounded by the socket's
// time-outs.
class Peer {
 public:
  // windowsShut: an HTTP/2 peer that opens no flow-control window, so no
  // DATA of an answer can leave the server.
  explicit Peer(Protocol protocol, bool windowsShut = false)
      : protocol_(protocol), windowsShut_(windowsShut) {}
  ~Peer() { Close(); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Connects and runs the TLS handshake (ALPN "h2" for HTTP/2, else
  // "http/1.1"), then the protocol's opening.
  bool Connect(uint16_t port, bool smallBuffer, int waitSeconds = 10) {
    return ConnectWithReceiveBuffer(port, smallBuffer ? kSmallReceiveBuffer : 0, waitSeconds);
  }

  // The same with the given receive buffer (0: the kernel's own).
  bool ConnectWithReceiveBuffer(uint16_t port, int receiveBuffer, int waitSeconds = 10) {
    socket_ = Testing::ConnectToLoopback(port, waitSeconds, receiveBuffer);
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
      case Protocol::kWebSocket:
      case Protocol::kJsonRpc: {
        if (!Write(Testing::kWampUpgradeRequest)) return false;
        size_t head;
        while ((head = buffer_.find("\r\n\r\n")) == std::string::npos) {
          if (!Fill()) return false;
        }
        const bool switched = buffer_.compare(0, 12, "HTTP/1.1 101") == 0;
        buffer_.erase(0, head + 4);
        return switched;
      }
      case Protocol::kHttp2:
        if (windowsShut_) return Write(Http2Testing::kPreface + Http2Testing::Settings({{4, 0}}));
        // Windows wide open: the server may send whatever it has.
        return Write(Http2Testing::kPreface + Http2Testing::Settings({{4, 2147483647u}}) +
                     Http2Testing::WindowUpdate(0, 2147483647u - 65535));
    }
    return false;
  }

  // Sends count requests for path, all at once.
  bool Ask(uint32_t count, const std::string& path = "/t/big") {
    std::string bytes;
    for (uint32_t i = 0; i < count; ++i, ++asked_) {
      switch (protocol_) {
        case Protocol::kHttp1:
          bytes += "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
          break;
        case Protocol::kWebSocket:
          bytes += Testing::WebSocketClientText("[2,\"c" + std::to_string(asked_) + "\",\"GET " + path + "\"]");
          break;
        case Protocol::kJsonRpc:
          bytes += Testing::WebSocketClientText(R"({"jsonrpc":"2.0","id":)" +
                                                std::to_string(asked_) + R"(,"method":"GET )" +
                                                path + "\"}");
          break;
        case Protocol::kHttp2:
          bytes += h2_.Request(1 + 2 * asked_, "GET", path);
          break;
      }
    }
    return Write(bytes);
  }

  // Sends one POST of a JSON body to path on a new HTTP/2 stream (HTTP/2
  // peers only).
  bool PostJson(const std::string& path, const std::string& body) {
    const uint32_t stream = 1 + 2 * asked_++;
    return Write(h2_.Request(stream, "POST", path,
                             {{"content-type", "application/json"},
                              {"content-length", std::to_string(body.size())}},
                             Http2Testing::kEndHeaders) +
                 Http2Testing::Data(stream, body, true));
  }

  // Sends one JSON-RPC batch of a call of each path (JSON-RPC peers only).
  bool AskBatch(const std::vector<std::string>& paths) {
    std::string batch;
    for (const std::string& path : paths) {
      batch += std::string(batch.empty() ? "[" : ",") + R"({"jsonrpc":"2.0","id":)" +
               std::to_string(asked_++) + R"(,"method":"GET )" + path + "\"}";
    }
    return Write(Testing::WebSocketClientText(batch + "]"));
  }

  // Sends the protocol's ping (an empty masked WebSocket ping, an HTTP/2
  // PING), which the server answers with a control frame.
  bool Ping() {
    switch (protocol_) {
      case Protocol::kWebSocket:
      case Protocol::kJsonRpc:
        return Write(std::string("\x89\x80\x01\x02\x03\x04", 6));
      case Protocol::kHttp2:
        return Write(Http2Testing::Ping());
      case Protocol::kHttp1:
        break;
    }
    return false;
  }

  // Ends its side and waits for the server's end of stream.
  bool EndAndWaitForEnd() {
    if (::shutdown(socket_, SHUT_WR) != 0) return false;
    char bytes[4096];
    ssize_t read;
    while ((read = ::recv(socket_, bytes, sizeof bytes, 0)) > 0) {
    }
    return read == 0;
  }

  bool Write(const std::string& bytes) {
    return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) ==
           static_cast<int>(bytes.size());
  }

  // Reads until count more answers are complete; false when the socket's
  // time-out passes first. The body of the last answer is kept.
  bool ReadAnswers(size_t count) {
    const size_t goal = answers_ + count;
    while (answers_ < goal) {
      if (!TakeAnswers() && !Fill()) return false;
    }
    return true;
  }

  // Reads at least count more bytes of answers.
  bool ReadBytes(size_t count) {
    const size_t goal = buffer_.size() + count;
    while (buffer_.size() < goal) {
      if (!Fill()) return false;
    }
    return true;
  }

  // Reads at most count bytes of what arrives within 20 ms; false when
  // nothing did.
  bool ReadSome(size_t count) {
    pollfd entry{socket_, POLLIN, 0};
    if (SSL_pending(ssl_) == 0 && ::poll(&entry, 1, 20) != 1) return false;
    std::string bytes(count, '\0');
    const int read = SSL_read(ssl_, bytes.data(), static_cast<int>(count));
    return read > 0;
  }

  // Takes count bytes off the socket, under TLS: what they hold is not
  // looked at.
  bool Drain(size_t count) {
    char bytes[65536];
    while (count > 0) {
      const ssize_t read = ::recv(socket_, bytes, std::min(count, sizeof bytes), 0);
      if (read <= 0) return false;
      count -= static_cast<size_t>(read);
    }
    return true;
  }

  const std::string& LastBody() const { return lastBody_; }
  // The HTTP status of the last answer (HTTP/1.1 and HTTP/2; -1 else).
  int LastStatus() const { return lastStatus_; }

  // The client's port, as the server sees it.
  uint16_t LocalPort() const {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
  }

  // True once the server reset the connection: poll reports an error or a
  // hang-up (the peer never read, so data may wait as well).
  bool WasReset(int waitMs) {
    pollfd entry{socket_, 0, 0};
    return ::poll(&entry, 1, waitMs) == 1 && (entry.revents & (POLLERR | POLLHUP)) != 0;
  }

  void Close() { Testing::CloseTlsClient(ssl_, context_, socket_); }

 private:
  bool Fill() { return Testing::ReadTlsInto(ssl_, buffer_, 65536); }

  // Takes the complete answers at the front of the buffer; true when it
  // took any.
  bool TakeAnswers() {
    const size_t before = answers_;
    for (;;) {
      size_t consumed = 0;
      switch (protocol_) {
        case Protocol::kHttp1: {
          const size_t head = buffer_.find("\r\n\r\n");
          const size_t length = buffer_.find("content-length: ");
          if (head == std::string::npos || length == std::string::npos || length > head) break;
          const size_t size = std::strtoul(buffer_.c_str() + length + 16, nullptr, 10);
          if (buffer_.size() < head + 4 + size) break;
          lastBody_ = buffer_.substr(head + 4, size);
          lastStatus_ = std::atoi(buffer_.c_str() + 9);
          consumed = head + 4 + size;
          ++answers_;
          break;
        }
        case Protocol::kWebSocket:
        case Protocol::kJsonRpc: {
          WebSocketFrameCodec codec;
          codec.Configure(kAnswer * 2, false, false);
          WebSocketFrame frame;
          uint32_t code = 0;
          if (!codec.ReadFrame(reinterpret_cast<const uint8_t*>(buffer_.data()), buffer_.size(),
                               frame, code, consumed)) {
            EXPECT_EQ(code, 0u);
            consumed = 0;
            break;
          }
          message_.append(frame.payload.begin(), frame.payload.end());
          if (frame.fin && frame.opcode < kWebSocketClose) {
            // The WAMP welcome, the first message, is no answer.
            if (welcomed_) {
              lastBody_ = message_;
              ++answers_;
            }
            welcomed_ = true;
            message_.clear();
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
            const Http2Testing::Frame frame{header, buffer_.substr(kHttp2FrameHeaderSize,
                                                                   header.length)};
            const auto fields = h2_.Fields(frame);
            const auto status = fields.find(":status");
            if (status != fields.end()) lastStatus_ = std::atoi(status->second.c_str());
          }
          if (header.type == kHttp2Data) {
            message_.append(buffer_, kHttp2FrameHeaderSize, header.length);
            if ((header.flags & Http2Testing::kEndStream) != 0) {
              lastBody_ = message_;
              message_.clear();
              ++answers_;
            }
          }
          break;
        }
      }
      if (consumed == 0) break;
      buffer_.erase(0, consumed);
    }
    return answers_ != before;
  }

  Protocol protocol_;
  bool windowsShut_ = false;
  int socket_ = -1;
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string buffer_;
  std::string message_;
  std::string lastBody_;
  int lastStatus_ = -1;
  size_t answers_ = 0;
  bool welcomed_ = false;
  uint32_t asked_ = 0;
  Http2Testing::Client h2_;
};

struct ProtocolCase {
  const char* id;
  Protocol protocol;
};

void PrintTo(const ProtocolCase& c, std::ostream* out) { *out << c.id; }

const ProtocolCase kProtocols[] = {
    {"Http1Pipelined", Protocol::kHttp1},
    {"WebSocketWampCalls", Protocol::kWebSocket},
    {"Http2WindowsWideOpen", Protocol::kHttp2},
};

class SocketBudgetTest : public ::testing::Test {
 protected:
  // Waits that allow the loop the time to make and send tens of large
  // answers, or to build and drop trees of a million nodes, on a loaded
  // machine.
  static constexpr int kWaitSeconds = 90;

  void SetUp() override {
    ASSERT_TRUE(Credentials().certificate && Credentials().key);
    ASSERT_TRUE(crypto_.Initialize({"h2", "http/1.1"}));
  }

  void TearDown() override { StopServer(); }

  void StopServer() {
    if (!slowReleased_) {
      slowReleased_ = true;
      slowRelease_.set_value();
    }
    if (!slowSecondReleased_) {
      slowSecondReleased_ = true;
      slowSecondRelease_.set_value();
    }
    if (server_ != nullptr) server_->Stop(false);
    for (std::thread& worker : workers_) worker.join();
    workers_.clear();
    server_.reset();
    probe_.reset();
  }

  // The server as the host sets it up: only the TLS listener, and the three
  // protocols inside. Handlers run on the server thread, so /t/held reads
  // the budget where it is kept; /t/slow runs on a thread of its own. sendTimeout: by default one that a slow
  // run cannot reach by itself, so only the moves of the clock pass it.
  void StartServer(int64_t sendTimeout = kSendTimeout) {
    StopServer();
    slowRelease_ = {};
    slowReleased_ = false;
    slowSecondRelease_ = {};
    slowSecondReleased_ = false;
    slowFirstWave_ = INT_MAX;
    server_ = std::make_unique<RemotingServer>();
    ASSERT_TRUE(server_->Bind("127.0.0.1", 0));
    server_->SetAdmitWithoutSettings(true);
    server_->SetRequestCallback(
        [this](RemotingServer& server, std::unique_ptr<RemotingRequest> request) {
          if (request == nullptr) return;
          if (request->function == nullptr || request->function->name != "GetTSlow") {
            server.ProcessRequest(std::move(request));
            return;
          }
          RemotingRequest* raw = request.release();
          workers_.emplace_back([this, &server, raw] {
            server.ProcessRequest(std::unique_ptr<RemotingRequest>(raw));
            ++slowCompleted_;
          });
        });
    made_ = 0;
    madeReported_ = 0;
    Testing::SetLoopClock(*server_, [this] {
      FillMade();
      return LoopNow();
    });
    server_->SetSendTimeout(sendTimeout);
    server_->SetIdleTimeout(kSendTimeout * 100);
    server_->InitializeRegistry();
    event_ = server_->AddEvent("OnTestEvent", nullptr).Description();
    Testing::AddTestEndpoints(*server_);
    Testing::AddTextAnswer(*server_, "GetTBig", "/t/big", kAnswer, 'b');
    Testing::AddTextAnswer(*server_, "GetTMedium", "/t/medium", kMediumAnswer, 'm');
    Testing::AddTextAnswer(*server_, "GetTSmall", "/t/small", kSmallAnswer, 's');
    server_->AddRestEndpoint("GetTMaps", [this](RemotingRequestContext*) {
          RemotingResult result;
          BindingProperty& value = result.status.value;
          value.MakeCollection();
          for (size_t i = 0; i < kTreeMaps; ++i) value.Append().MakeStructure();
          treeBytes_ = value.TreeBytes();
          result.format = {true, 1};
          return result;
        })
        .Method(HttpMethod::Get)
        .Path("/t/maps");
    // A tree just past the bound of the pool of results, for an answer of
    // about 10 MB.
    server_->AddRestEndpoint("GetTPastBound", [this](RemotingRequestContext*) {
          RemotingResult result;
          BindingProperty& value = result.status.value;
          value.MakeCollection();
          while (value.TreeBytes() <= kHostResultTreeBytes) {
            for (size_t i = 0; i < kTreeMaps / 16; ++i) value.Append().MakeStructure();
          }
          treeBytes_ = value.TreeBytes();
          result.format = {true, 1};
          return result;
        })
        .Method(HttpMethod::Get)
        .Path("/t/past-bound");
    // A body its source makes piece by piece, longer than any test reads.
    server_->AddRestEndpoint("GetTStream", [](RemotingRequestContext*) {
          RemotingResult result;
          result.stream = std::make_unique<Http2Testing::CountingStream>(size_t{1} << 30, nullptr);
          return result;
        })
        .Method(HttpMethod::Get)
        .Path("/t/stream");
    // Answers once the test lets it.
    std::shared_future<void> released = slowRelease_.get_future().share();
    std::shared_future<void> secondReleased = slowSecondRelease_.get_future().share();
    server_->AddRestEndpoint("GetTSlow", [this, released,
                                          secondReleased](RemotingRequestContext*) {
          slowStarted_ = true;
          const int run = ++slowRuns_;
          released.wait();
          if (run > slowFirstWave_) secondReleased.wait();
          RemotingResult result;
          result.status.value = std::string(kAnswer, 's');
          result.format = {true, 0};
          ++slowReturns_;
          return result;
        })
        .Method(HttpMethod::Get)
        .Path("/t/slow");
    server_->AddRestEndpoint("GetTCounted", [this](RemotingRequestContext*) {
          ++counted_;
          RemotingResult result;
          result.status.value["counted"] = true;
          return result;
        })
        .Method(HttpMethod::Get)
        .Path("/t/counted");
    // Holds the server thread until the test lets it go (at most 5 s).
    Testing::AddPauseEndpoint(*server_, pauses_, released_);
    RemotingServer* server = server_.get();
    // What every other connection holds (the shared bytes of queued events
    // apart).
    server_->AddRestEndpoint("GetTHeld", [server](RemotingRequestContext* context) {
          RemotingConnection* own = server->FindConnectionById(context->connectionId);
          RemotingResult result;
          const size_t total = server->HeldAnswers().Counted() - server->HeldAnswers().EventBytes();
          result.status.value = std::to_string(total - (own != nullptr ? own->reportedHeld : 0));
          result.format = {true, 0};
          return result;
        })
        .Method(HttpMethod::Get)
        .Path("/t/held");
    // The peer ports of the answers that wait for room, one each.
    server_->AddRestEndpoint("GetTWaiting", [server](RemotingRequestContext*) {
          std::string ports;
          for (uint16_t port : Testing::WaitingAnswerPorts(*server)) {
            ports += std::to_string(port) + ' ';
          }
          RemotingResult result;
          result.status.value = ports;
          result.format = {true, 0};
          return result;
        })
        .Method(HttpMethod::Get)
        .Path("/t/waiting");
    SecureSocketTransportSettings tls;
    tls.context = crypto_.Context();
    tls.certificateChain = {Credentials().certificate.get()};
    tls.privateKey = Credentials().key.get();
    tls.writeChunk = 16384;
    Testing::AddTlsTransports(*server_, tls);
    ASSERT_TRUE(server_->Start({}));
    sockaddr_in address{};
    server_->GetBoundAddress(address);
    port_ = ntohs(address.sin_port);
  }

  // What the other connections hold, asked over the probe connection.
  size_t HeldByOthers() {
    if (probe_ == nullptr) {
      probe_ = std::make_unique<Peer>(Protocol::kHttp1);
      if (!probe_->Connect(port_, false)) return SIZE_MAX;
    }
    if (!probe_->Ask(1, "/t/held") || !probe_->ReadAnswers(1)) return SIZE_MAX;
    return std::stoul(probe_->LastBody());
  }

  // The loop's clock: the steady clock moved on by clockSkew_.
  int64_t LoopNow() const { return Testing::SteadyNs() + clockSkew_.load(); }

  // Answer bytes the budget counts as made beside what connections hold,
  // as if peers that never read held them; the loop takes the figure at its
  // next pass (through its clock, on its own thread).
  void SetMade(size_t bytes) {
    made_ = bytes;
    server_->WakeServerThread();
  }
  void FillMade() {
    const size_t wanted = made_.load();
    if (wanted != madeReported_) server_->HeldAnswers().Report(madeReported_, wanted);
  }

  // Waits (bounded by kWaitSeconds) until a pool holds what done accepts.
  template <typename Pool, typename Done>
  bool PoolReaches(const Pool& pool, Done done) {
    for (int wait = 0; wait < kWaitSeconds * 100; ++wait) {
      if (done(pool.Held())) return true;
      server_->WakeServerThread();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done(pool.Held());
  }

  // A round trip on the probe connection: its answer leaves after a pass of
  // the loop that read the clock after the request was sent, so the loop
  // has looked at every connection at the clock's time of the call.
  void LoopPass() { ASSERT_NE(HeldByOthers(), SIZE_MAX); }

  // The peer ports of the answers that wait for room, asked over the probe
  // connection.
  std::vector<uint16_t> WaitingPorts() {
    std::vector<uint16_t> ports;
    if (!probe_->Ask(1, "/t/waiting") || !probe_->ReadAnswers(1)) return ports;
    const std::string& body = probe_->LastBody();
    for (size_t at = 0; at < body.size(); at = body.find(' ', at) + 1) {
      ports.push_back(static_cast<uint16_t>(std::stoul(body.substr(at))));
    }
    return ports;
  }

  // Asks the probe until what the others hold passes bytes (bounded).
  bool OthersHoldMoreThan(size_t bytes) {
    for (int round = 0; round < 3000; ++round) {
      const size_t held = HeldByOthers();
      if (held == SIZE_MAX) return false;
      if (held > bytes) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Asks the probe until the others hold nothing (bounded).
  bool OthersHoldNothing() {
    for (int round = 0; round < 3000; ++round) {
      const size_t held = HeldByOthers();
      if (held == 0) return true;
      if (held == SIZE_MAX) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Waits until what the others hold stops growing (the loop has made and
  // sent what it will); the last figure.
  size_t SettledHeld() {
    size_t last = HeldByOthers();
    for (int round = 0; round < 100; ++round) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const size_t now = HeldByOthers();
      if (now == last) return now;
      last = now;
    }
    return last;
  }

  // Opens count connections that ask for `asks` answers each and never read.
  void Flood(Protocol protocol, size_t count, uint32_t asks,
             std::vector<std::unique_ptr<Peer>>& peers) {
    for (size_t i = 0; i < count; ++i) {
      peers.push_back(std::make_unique<Peer>(protocol));
      ASSERT_TRUE(peers.back()->Connect(port_, true)) << i;
      ASSERT_TRUE(peers.back()->Ask(asks)) << i;
    }
  }

  // Moves the loop's clock past the send time-out, step by step, until every
  // peer was reset (the loop looks at least once a second); how many were.
  size_t ResetByTheSendTimeout(std::vector<std::unique_ptr<Peer>>& peers) {
    std::vector<bool> reset(peers.size(), false);
    size_t count = 0;
    for (int step = 1; step <= 6 && count < peers.size(); ++step) {
      clockSkew_ += kSendTimeout + 1'000'000'000;
      for (int wait = 0; wait < 20 && count < peers.size(); ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        for (size_t i = 0; i < peers.size(); ++i) {
          if (!reset[i] && peers[i]->WasReset(0)) {
            reset[i] = true;
            ++count;
          }
        }
      }
    }
    return count;
  }

  static Testing::TlsTestCredentials& Credentials() { return Testing::TlsTestCredentials::Get(); }

  OpenSslCryptoProvider crypto_;
  std::unique_ptr<RemotingServer> server_;
  std::unique_ptr<Peer> probe_;
  uint16_t port_ = 0;
  std::atomic<int64_t> clockSkew_{0};
  // The threads that run /t/slow (started on the server thread, joined
  // once the server stopped).
  std::vector<std::thread> workers_;
  // /t/slow answers once slowRelease_ is set; slowStarted_ once it runs.
  std::promise<void> slowRelease_;
  bool slowReleased_ = true;
  // Runs past the first slowFirstWave_ answer once slowSecondRelease_ is
  // set as well.
  std::promise<void> slowSecondRelease_;
  bool slowSecondReleased_ = true;
  int slowFirstWave_ = INT_MAX;
  std::atomic<bool> slowStarted_{false};
  std::atomic<int> slowRuns_{0};
  std::atomic<int> slowReturns_{0};
  // Runs of /t/slow whose completion was queued (its answer made where it
  // returned, if it was).
  std::atomic<int> slowCompleted_{0};
  EventDescription* event_ = nullptr;
  // Calls of /t/counted, made on the server thread.
  std::atomic<int> counted_{0};
  // Calls of /t/pause so far; the nth returns once released_ is n.
  std::atomic<int> pauses_{0};
  std::atomic<int> released_{0};
  // The tree bytes of the last answer of /t/maps.
  std::atomic<size_t> treeBytes_{0};
  // SetMade's figure, and what the loop reported of it (loop thread).
  std::atomic<size_t> made_{0};
  size_t madeReported_ = 0;
};

// Peers that ask for answers of 6 MiB and never read, beside a reader, with
// every slot taken: the host holds no more than its budget and about an
// answer each for them, and the reader's pipelined requests all get
// answers; a peer that never reads and pipelines small answers gets no
// request out once the kernel takes nothing more of it, until it takes
// some. Half of the peers close on their own; once the send time-out
// passes, every other one is reset, the budget is whole again and a client
// that waited at the cap gets in.
class NeverReadersTest : public SocketBudgetTest,
                         public ::testing::WithParamInterface<ProtocolCase> {};

TEST_P(NeverReadersTest, AreHeldToTheBudgetAndResetAtTheSendTimeout) {
  // Enough that what they hold past the kernel's share passes the budget.
  constexpr size_t kFlood = 20;
  const ProtocolCase& c = GetParam();
  {
    StartServer();
    std::vector<std::unique_ptr<Peer>> flood;
    Flood(c.protocol, kFlood, 2, flood);
    // Served connections that hold nothing fill the other slots but the
    // readers' and the probe's.
    std::vector<std::unique_ptr<Peer>> idle;
    auto fillSlots = [&](size_t count) {
      for (size_t i = 0; i < count; ++i) {
        idle.push_back(std::make_unique<Peer>(Protocol::kHttp1));
        ASSERT_TRUE(idle.back()->Connect(port_, false));
        ASSERT_TRUE(idle.back()->Ask(1, "/t/ping") && idle.back()->ReadAnswers(1));
      }
    };
    // A peer whose one answer the kernel took whole: it holds nothing in
    // the host, only in the kernel's send queue.
    auto kernelOnly = std::make_unique<Peer>(c.protocol);
    ASSERT_TRUE(kernelOnly->Connect(port_, true));
    ASSERT_TRUE(kernelOnly->Ask(1, "/t/medium"));
    fillSlots(kMaxConnections - kFlood - 5);
    const size_t held = SettledHeld();
    EXPECT_GE(held, kHostAnswerBudget);
    EXPECT_LE(held, kHostAnswerBudget + kFlood * (kAnswer + kMaxUnsentOutput));

    // Past the budget, a reader's pipelined requests all go out, whether
    // their answers take many sends or one each.
    Peer reader(c.protocol);
    ASSERT_TRUE(reader.Connect(port_, false));
    ASSERT_TRUE(reader.Ask(3));
    EXPECT_TRUE(reader.ReadAnswers(3));
    ASSERT_TRUE(reader.Ask(4, "/t/ping"));
    EXPECT_TRUE(reader.ReadAnswers(4));
    // A reader that took part of an answer the host still holds is not held
    // back. Its kernel buffers are small on both ends, so most of the answer
    // waits in the host while it reads.
    ASSERT_TRUE(Testing::SetSendBufferOfNewConnections(*server_, kSmallReceiveBuffer));
    Peer partial(c.protocol);
    ASSERT_TRUE(partial.Connect(port_, true));
    ASSERT_TRUE(partial.Ask(1, "/t/medium"));
    ASSERT_TRUE(partial.ReadBytes(64 << 10));
    const int counted = counted_;
    ASSERT_TRUE(partial.Ask(1, "/t/counted"));
    for (int wait = 0; wait < 1000 && counted_ == counted; ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(counted_, counted + 1);
    EXPECT_TRUE(partial.ReadAnswers(2));
    // Small answers that the kernel takes whole until its buffers on both
    // ends are full; from then on the peer holds answers and took nothing
    // since its last request went out, and the rest wait in its socket.
    auto pipeliner = std::make_unique<Peer>(c.protocol);
    ASSERT_TRUE(pipeliner->Connect(port_, true));
    const int notRun = counted_;
    ASSERT_TRUE(pipeliner->Ask(6, "/t/small"));
    ASSERT_TRUE(pipeliner->Ask(2, "/t/counted"));
    SettledHeld();
    EXPECT_EQ(counted_, notRun);
    if (c.protocol == Protocol::kWebSocket) {
      // A request that is never answered (a notification), then a call: the
      // call runs.
      const int before = counted_;
      ASSERT_TRUE(reader.Write(
          Testing::WebSocketClientText(R"({"jsonrpc":"2.0","method":"GetTCounted"})")));
      ASSERT_TRUE(reader.Ask(1, "/t/ping"));
      EXPECT_TRUE(reader.ReadAnswers(1));
      EXPECT_EQ(counted_, before + 1);
    }

    // Peers that close give their slots and their share back.
    for (size_t i = 0; i < kFlood / 2; ++i) flood[i]->Close();
    fillSlots(kFlood / 2);
    std::vector<std::unique_ptr<Peer>> stalled(std::make_move_iterator(flood.begin() + kFlood / 2),
                                               std::make_move_iterator(flood.end()));
    stalled.push_back(std::move(kernelOnly));
    stalled.push_back(std::move(pipeliner));
    // A client that comes at the cap waits in the backlog.
    auto late = std::async(std::launch::async, [this, &c] {
      Peer peer(c.protocol);
      return peer.Connect(port_, false, 30) && peer.Ask(1, "/t/ping") && peer.ReadAnswers(1);
    });
    EXPECT_EQ(late.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    EXPECT_EQ(ResetByTheSendTimeout(stalled), stalled.size());
    EXPECT_TRUE(late.get());
    EXPECT_EQ(HeldByOthers(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Protocols, NeverReadersTest, ::testing::ValuesIn(kProtocols),
                         [](const ::testing::TestParamInfo<ProtocolCase>& info) {
                           return std::string(info.param.id);
                         });

// Requests that all went out before the budget was reached, from peers that
// read nothing, whose 6 MiB answers come back together: the host makes
// answers up to its ceiling and keeps the rest waiting, not made, while a
// reader is answered at once; as the peers read, every waiting answer is
// written whole, and those of peers that left are dropped.
class AnswersOfRequestsOutTest : public SocketBudgetTest,
                                 public ::testing::WithParamInterface<ProtocolCase> {
 protected:
  // Starts the server; count peers that read nothing ask for /t/slow, and
  // once all run, their answers come back in two waves and the loop made
  // what it will. Results count from their return: the first wave's are
  // made into answers before the second's come back, so that no result
  // meets the bound of the pool of results and the answers pass the ceiling.
  // The first wave comes back past the budget, so that its answers are
  // written by the server thread, one at a time: an answer written where
  // its call returned counts its text beside its tree until the tree goes,
  // and a wave of them made at once would take the pool to its bound. The
  // second comes back past the budget with no help: the first's answers
  // hold it.
  void AnswersComeBackTogether(size_t count, std::vector<std::unique_ptr<Peer>>& peers) {
    StartServer();
    slowFirstWave_ = static_cast<int>(kFirstWave);
    probe_ = std::make_unique<Peer>(Protocol::kHttp1);
    ASSERT_TRUE(probe_->Connect(port_, false, kWaitSeconds));
    // The kernel takes little of what the host sends them.
    ASSERT_TRUE(Testing::SetSendBufferOfNewConnections(*server_, kSmallReceiveBuffer));
    for (size_t i = 0; i < count; ++i) {
      peers.push_back(std::make_unique<Peer>(GetParam().protocol));
      ASSERT_TRUE(peers.back()->Connect(port_, true, kWaitSeconds)) << i;
      ASSERT_TRUE(peers.back()->Ask(1, "/t/slow")) << i;
    }
    for (int wait = 0; wait < 1000 && slowRuns_ < static_cast<int>(count); ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(slowRuns_, static_cast<int>(count));
    SetMade(kHostAnswerBudget);
    LoopPass();
    slowReleased_ = true;
    slowRelease_.set_value();
    const int firstWave = std::min(static_cast<int>(count), slowFirstWave_);
    for (int wait = 0; wait < 3000 && slowReturns_ < firstWave; ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(slowReturns_, firstWave);
    SettledHeld();
    // The budget given back before the second wave: answers made of the
    // first take the room, not its trees, which would leave the second's
    // no room in the pool of results.
    SetMade(0);
    SettledHeld();
    slowSecondReleased_ = true;
    slowSecondRelease_.set_value();
    for (int wait = 0; wait < 3000 && slowReturns_ < static_cast<int>(count); ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(slowReturns_, static_cast<int>(count));
    settled_ = SettledHeld();
    ASSERT_GT(settled_, kHostAnswerBudget);
  }

  // Their results together stay under the pool of results' bound.
  static constexpr size_t kFirstWave = 24;
  static_assert(kFirstWave * kAnswer < kHostResultTreeBytes - (size_t{8} << 20));

  // Whether peer's answer waits for room.
  bool Waits(const Peer& peer) {
    const std::vector<uint16_t> ports = WaitingPorts();
    return std::find(ports.begin(), ports.end(), peer.LocalPort()) != ports.end();
  }

  // What the others held once the loop made what it would.
  size_t settled_ = 0;
};

TEST_P(AnswersOfRequestsOutTest, StopAtTheHostCeilingAndWaitForRoom) {
  // Reserves of their requests out stay under the budget, so none is held
  // back; their answers together pass the ceiling.
  constexpr size_t kFlood = 45;
  static_assert(kFlood * kAnswerReserve < kHostAnswerBudget);
  static_assert(kFlood * kAnswer > kHostAnswerCeiling + (size_t{64} << 20));
  const ProtocolCase& c = GetParam();
  std::vector<std::unique_ptr<Peer>> peers;
  AnswersComeBackTogether(kFlood, peers);
  // The ceiling, the reserves of the answers that wait, and framing.
  EXPECT_LE(settled_, kHostAnswerCeiling + kFlood * kAnswerReserve + (size_t{4} << 20));
  // A reader's small answer goes at once.
  Peer reader(c.protocol);
  ASSERT_TRUE(reader.Connect(port_, false, kWaitSeconds));
  ASSERT_TRUE(reader.Ask(1, "/t/ping"));
  EXPECT_TRUE(reader.ReadAnswers(1));

  // Peers whose answers wait go, and their answers with them, once the
  // closing deadline passed; the others read.
  constexpr size_t kGone = 5;
  const size_t waiting = WaitingPorts().size();
  std::vector<bool> gone(kFlood, false);
  for (size_t i = 0, closed = 0; i < kFlood && closed < kGone; ++i) {
    if (!Waits(*peers[i])) continue;
    peers[i]->Close();
    gone[i] = true;
    ++closed;
  }
  ASSERT_EQ(std::count(gone.begin(), gone.end(), true), static_cast<ptrdiff_t>(kGone));
  clockSkew_ += kDefaultHandshakeTimeoutNs + 1'000'000'000;
  size_t left = waiting;
  for (int wait = 0; wait < 1000 && left != waiting - kGone; ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    left = WaitingPorts().size();
  }
  EXPECT_EQ(left, waiting - kGone);
  // Each read says what it got instead of the whole answer.
  std::vector<std::pair<size_t, std::future<std::string>>> reads;
  for (size_t i = 0; i < kFlood; ++i) {
    if (gone[i]) continue;
    reads.emplace_back(i, std::async(std::launch::async, [&peer = *peers[i]] {
      if (!peer.ReadAnswers(1)) return std::string("no answer");
      if (peer.LastBody().find(std::string(kAnswer, 's')) != std::string::npos) return std::string();
      return "status " + std::to_string(peer.LastStatus()) + ": " + peer.LastBody().substr(0, 200);
    }));
  }
  for (auto& [i, read] : reads) EXPECT_EQ(read.get(), "") << "peer " << i;
  EXPECT_TRUE(OthersHoldNothing());
}

// Peers that never read fill the room under the ceiling; a reader's 6 MiB
// answer then waits for room, and the reader is not timed meanwhile: the
// send time-out resets the peers that took nothing of their answers, and the
// reader gets its answer whole.
TEST_P(AnswersOfRequestsOutTest, AReaderIsNotTimedWhileItsAnswerWaits) {
  // Their answers together pass the ceiling by more than one.
  constexpr size_t kFlood = 30;
  static_assert(kFlood * kAnswer > kHostAnswerCeiling + 2 * kAnswer);
  std::vector<std::unique_ptr<Peer>> peers;
  AnswersComeBackTogether(kFlood, peers);
  Peer reader(GetParam().protocol);
  ASSERT_TRUE(reader.Connect(port_, false, kWaitSeconds));
  ASSERT_TRUE(reader.Ask(1));
  bool waits = false;
  for (int wait = 0; wait < 1000 && !waits; ++wait) {
    waits = Waits(reader);
    if (!waits) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(waits);
  std::vector<Peer*> holding;
  for (const auto& peer : peers) {
    if (!Waits(*peer)) holding.push_back(peer.get());
  }
  // The reader's kernel acknowledged what it was sent (a delayed ACK comes
  // within 200 ms): what the kernel holds for it then is not its own.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  // The first look, then the one at the time-out.
  for (int step = 0; step < 2; ++step) {
    clockSkew_ += kSendTimeout + 1'000'000'000;
    LoopPass();
  }
  for (Peer* peer : holding) EXPECT_TRUE(peer->WasReset(1000));
  EXPECT_FALSE(reader.WasReset(0));
  ASSERT_TRUE(reader.ReadAnswers(1));
  EXPECT_NE(reader.LastBody().find(std::string(kAnswer, 'b')), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Protocols, AnswersOfRequestsOutTest, ::testing::ValuesIn(kProtocols),
                         [](const ::testing::TestParamInfo<ProtocolCase>& info) {
                           return std::string(info.param.id);
                         });

// Results whose answers wait for room under the ceiling keep their trees
// in the pool of waiting results: past its bound a result is dropped as it
// comes and a short failure waits in its place (HTTP 503). A reader is
// served all the while; once there is room the kept answers are written
// whole, the busy ones say so, and the pool is empty again. A single
// JSON-RPC call keeps its result in its call, not in the request's.
class WaitingResultsTest : public SocketBudgetTest,
                           public ::testing::WithParamInterface<ProtocolCase> {};

TEST_P(WaitingResultsTest, AreHeldToTheirBoundAndTheRestAnsweredBusy) {
  StartServer();
  const ResultTreePool& trees = server_->ResultTrees();
  Peer reader(Protocol::kHttp1);
  ASSERT_TRUE(reader.Connect(port_, false, kWaitSeconds));
  ASSERT_TRUE(reader.Ask(1, "/t/maps") && reader.ReadAnswers(1));
  const size_t answer = reader.LastBody().size();
  ASSERT_GE(answer, 3 * kTreeMaps - 1);
  // Results that fit in the bound, and two more.
  const size_t tree = treeBytes_;
  const size_t kept = kHostResultTreeBytes / tree;
  ASSERT_GE(kept, 1u);
  ASSERT_LE(kept, 4u) << tree << " bytes a tree";
  const size_t count = kept + 2;
  // Room for small answers only: each answer of /t/maps waits.
  SetMade(kHostAnswerCeiling - (size_t{256} << 10));
  std::vector<std::unique_ptr<Peer>> peers;
  for (size_t i = 0; i < count; ++i) {
    peers.push_back(std::make_unique<Peer>(GetParam().protocol));
    ASSERT_TRUE(peers.back()->Connect(port_, false, kWaitSeconds)) << i;
    ASSERT_TRUE(peers.back()->Ask(1, "/t/maps")) << i;
  }
  // Each kept tree counted once, the others dropped; a reader is answered
  // all the while.
  ASSERT_TRUE(PoolReaches(trees, [&](size_t held) { return held >= kept * tree; }))
      << "the pool holds " << trees.Held() << " bytes of " << tree << " a tree";
  for (int pass = 0; pass < 20; ++pass) {
    ASSERT_TRUE(reader.Ask(1, "/t/ping") && reader.ReadAnswers(1)) << pass;
  }
  EXPECT_LE(trees.Held(), kHostResultTreeBytes);

  // Room again: the kept answers are written whole, the others are the
  // busy failure.
  SetMade(0);
  size_t whole = 0;
  size_t busy = 0;
  for (size_t i = 0; i < count; ++i) {
    ASSERT_TRUE(peers[i]->ReadAnswers(1)) << i;
    const std::string& body = peers[i]->LastBody();
    // The answer, as the protocol frames a result (a WAMP reply).
    const bool http = GetParam().protocol == Protocol::kHttp1 ||
                      GetParam().protocol == Protocol::kHttp2;
    if (body.size() >= answer) {
      ++whole;
      if (http) EXPECT_EQ(peers[i]->LastStatus(), 200) << i;
    } else {
      EXPECT_NE(body.find(kResultPoolBusyMessage), std::string::npos) << body;
      EXPECT_LT(body.size(), 256u) << body;
      if (http) EXPECT_EQ(peers[i]->LastStatus(), kResultPoolBusyStatus) << body;
      ++busy;
    }
  }
  EXPECT_EQ(whole, kept);
  EXPECT_EQ(busy, count - kept);
  EXPECT_TRUE(PoolReaches(trees, [](size_t held) { return held == 0; }))
      << "the pool holds " << trees.Held() << " bytes";
}

const ProtocolCase kWaitingResultProtocols[] = {
    {"Http1Pipelined", Protocol::kHttp1},
    {"WebSocketWampCalls", Protocol::kWebSocket},
    {"Http2WindowsWideOpen", Protocol::kHttp2},
    {"WebSocketJsonRpcCalls", Protocol::kJsonRpc},
};

INSTANTIATE_TEST_SUITE_P(Protocols, WaitingResultsTest,
                         ::testing::ValuesIn(kWaitingResultProtocols),
                         [](const ::testing::TestParamInfo<ProtocolCase>& info) {
                           return std::string(info.param.id);
                         });

// An answer written where its call returned is measured by what it holds
// when it comes to be sent: past the budget, with room under the ceiling for
// small answers only, it waits, and goes whole once there is room.
TEST_F(SocketBudgetTest, AnAnswerWrittenAheadWaitsForRoomUnderTheCeiling) {
  for (const Protocol protocol : {Protocol::kHttp1, Protocol::kHttp2}) {
    SCOPED_TRACE(protocol == Protocol::kHttp1 ? "HTTP/1.1" : "HTTP/2");
    StartServer();
    probe_ = std::make_unique<Peer>(Protocol::kHttp1);
    ASSERT_TRUE(probe_->Connect(port_, false, kWaitSeconds));
    Peer pauser(Protocol::kHttp1);
    ASSERT_TRUE(pauser.Connect(port_, false, kWaitSeconds));
    Peer peer(protocol);
    ASSERT_TRUE(peer.Connect(port_, false, kWaitSeconds));
    ASSERT_TRUE(peer.Ask(1, "/t/slow"));
    for (int wait = 0; wait < 1000 && slowRuns_ < 1; ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(slowRuns_, 1);
    // The call returns while the server thread waits in a handler, the
    // answers under the budget: its answer is written where it returned.
    const int pauses = pauses_;
    ASSERT_TRUE(pauser.Ask(1, "/t/pause"));
    for (int wait = 0; wait < 500 && pauses_ == pauses; ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(pauses_, pauses + 1);
    slowReleased_ = true;
    slowRelease_.set_value();
    for (int wait = 0; wait < kWaitSeconds * 100 && slowCompleted_ < 1; ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(slowCompleted_, 1);
    // Past the budget before the server thread comes to it: room for small
    // answers only. (Reported here: the server thread waits in the handler.)
    made_ = kHostAnswerCeiling - (size_t{256} << 10);
    FillMade();
    released_ = pauses + 1;
    ASSERT_TRUE(pauser.ReadAnswers(1));
    const std::vector<uint16_t> waiting = WaitingPorts();
    EXPECT_TRUE(std::find(waiting.begin(), waiting.end(), peer.LocalPort()) != waiting.end())
        << "its answer was sent; " << waiting.size() << " answers wait";
    SetMade(0);
    ASSERT_TRUE(peer.ReadAnswers(1));
    EXPECT_NE(peer.LastBody().find(std::string(kAnswer, 's')), std::string::npos);
    slowRuns_ = 0;
    slowReturns_ = 0;
    slowCompleted_ = 0;
  }
}

// With no result held, one whose tree alone is past the pool's bound is
// kept and answered whole: the host always makes progress.
TEST_F(SocketBudgetTest, OneResultPastTheResultsBoundIsKeptWhenNoneAreHeld) {
  StartServer();
  Peer reader(Protocol::kHttp1);
  ASSERT_TRUE(reader.Connect(port_, false, kWaitSeconds));
  ASSERT_TRUE(reader.Ask(1, "/t/past-bound"));
  ASSERT_TRUE(reader.ReadAnswers(1));
  EXPECT_GT(treeBytes_, kHostResultTreeBytes);
  EXPECT_EQ(reader.LastStatus(), 200) << reader.LastBody().substr(0, 300);
  EXPECT_GT(reader.LastBody().size(), size_t{1} << 20);
  EXPECT_TRUE(PoolReaches(server_->ResultTrees(), [](size_t held) { return held == 0; }));
}

// A JSON-RPC batch is answered with its joined items, not with the busy
// failure, however full the pool of results: its items wait as bytes,
// counted in the pool of batch answers. Once with the pool held to within a
// small answer of its bound by other results' trees (results count as their
// calls return, so the probe's own answers need that room) and the batch's
// answer waiting for room; once with the pool past its bound, where no
// other result fits.
TEST_F(SocketBudgetTest, AWaitingBatchPastTheResultsBoundIsAnsweredWithItsItems) {
  const struct {
    const char* name;
    // What other results' trees hold.
    size_t others;
    // The batch's answer waits for room under the ceiling first.
    bool waits;
  } cases[] = {
      {"its answer waiting", kHostResultTreeBytes - (size_t{64} << 10), true},
      {"the pool past its bound", kHostResultTreeBytes + 1, false},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    StartServer();
    ResultTreePool& trees = Testing::WaitingResultTrees(*server_);
    trees.TakeAnyway(row.others);
    Peer peer(Protocol::kJsonRpc);
    if (row.waits) {
      // Room for small answers only.
      SetMade(kHostAnswerCeiling - (size_t{256} << 10));
      LoopPass();
    }
    ASSERT_TRUE(peer.Connect(port_, false));
    ASSERT_TRUE(peer.AskBatch({"/t/medium", "/t/ping"}));
    if (row.waits) {
      bool waits = false;
      for (int wait = 0; wait < 1000 && !waits; ++wait) {
        const std::vector<uint16_t> ports = WaitingPorts();
        waits = std::find(ports.begin(), ports.end(), peer.LocalPort()) != ports.end();
        if (!waits) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ASSERT_TRUE(waits);
      SetMade(0);
    }
    ASSERT_TRUE(peer.ReadAnswers(1));
    const std::string& body = peer.LastBody();
    EXPECT_EQ(body.find(kResultPoolBusyMessage), std::string::npos) << body.substr(0, 300);
    EXPECT_NE(body.find(std::string(kMediumAnswer, 'm')), std::string::npos)
        << body.substr(0, 300);
    EXPECT_NE(body.find("\"pong\""), std::string::npos) << body.substr(0, 300);
    trees.Give(row.others);
    EXPECT_TRUE(PoolReaches(trees, [](size_t held) { return held == 0; }))
        << "the pool holds " << trees.Held() << " bytes";
  }
}

// Past the trees' bound with the answer budget spent, an HTTP/2 request
// taken in and counted before the bound was reached is still handed out
// once its peer took its last answer: running it is what frees its trees.
TEST_F(SocketBudgetTest, PastTheTreesBoundAnHttp2PeerStillGetsTheRequestsItWasLetIn) {
  StartServer();
  RequestTreePool& trees = *server_->RequestTrees();
  SetMade(kHostAnswerBudget);
  Peer peer(Protocol::kHttp2);
  ASSERT_TRUE(peer.Connect(port_, false));
  // The first request out: past the budget the next waits behind it.
  ASSERT_TRUE(peer.Ask(1, "/t/slow"));
  for (int wait = 0; wait < 1000 && slowRuns_ == 0; ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(slowRuns_, 1);
  ASSERT_TRUE(peer.PostJson("/t/echo", R"({"value": [1, 2, 3, {"four": 4}]})"));
  ASSERT_TRUE(PoolReaches(trees, [](size_t held) { return held > 0; }));
  const size_t admitted = trees.Held();
  trees.TakeAnyway(kHostRequestBytes);
  slowReleased_ = true;
  slowRelease_.set_value();
  EXPECT_TRUE(peer.ReadAnswers(1));
  EXPECT_EQ(peer.LastBody().size(), kAnswer);
  // Within the socket's time-out (10 s).
  ASSERT_TRUE(peer.ReadAnswers(1));
  EXPECT_NE(peer.LastBody().find("four"), std::string::npos) << peer.LastBody();
  EXPECT_TRUE(PoolReaches(trees, [](size_t held) { return held == kHostRequestBytes; }))
      << "the pool holds " << trees.Held() << " bytes, " << admitted << " admitted";
  trees.Give(kHostRequestBytes);
  SetMade(0);
}

// Past the budget, a WebSocket reader sends a message the host answers with
// nothing and a call behind it, in one write, so that both are read at
// once: the call is answered, since its peer left nothing untaken.
TEST_F(SocketBudgetTest, AMessageAnsweredWithNothingHoldsNoCallBehindIt) {
  StartServer();
  SetMade(kHostAnswerBudget + (size_t{1} << 20));
  const struct {
    const char* name;
    const char* message;
    int runs;
  } cases[] = {
      {"notification", R"({"jsonrpc":"2.0","method":"GetTCounted"})", 1},
      {"subscription", R"([5,"OnTestEvent"])", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer reader(Protocol::kWebSocket);
    ASSERT_TRUE(reader.Connect(port_, false));
    const int before = counted_;
    ASSERT_TRUE(reader.Write(Testing::WebSocketClientText(c.message) +
                             Testing::WebSocketClientText(R"([2,"c","GET /t/ping"])")));
    EXPECT_TRUE(reader.ReadAnswers(1));
    EXPECT_EQ(counted_, before + c.runs);
  }
  SetMade(0);
}

// Subscribers of a stream of large events: events stop at each
// connection's output bound as answers do (the rest stays queued), for a
// peer that reads slowly as for one that never reads, and the send time-out
// resets the one that never reads.
TEST_F(SocketBudgetTest, EventsWaitAtTheOutputBoundAndASubscriberThatNeverReadsIsReset) {
  StartServer();
  std::vector<std::unique_ptr<Peer>> never;
  never.push_back(std::make_unique<Peer>(Protocol::kWebSocket));
  Peer slow(Protocol::kWebSocket);
  for (Peer* peer : {never.front().get(), &slow}) {
    ASSERT_TRUE(peer->Connect(port_, peer != &slow));
    // The answer to the call shows that the subscription before it was made.
    ASSERT_TRUE(peer->Write(Testing::WebSocketClientText(R"([5,"OnTestEvent"])")));
    ASSERT_TRUE(peer->Ask(1, "/t/ping"));
    ASSERT_TRUE(peer->ReadAnswers(1));
  }
  std::atomic<bool> published{false};
  std::thread publisher([&] {
    BindingProperty payload;
    payload["text"] = std::string(15000, 'a');
    for (int i = 0; i < 400; ++i) server_->DispatchEvent(*event_, payload, 0);
    published = true;
  });
  // About 3 MB a second, far slower than the events come.
  size_t most = 0;
  for (int round = 0, quiet = 0; round < 3000 && (!published || quiet < 25); ++round) {
    quiet = slow.ReadSome(65536) ? 0 : quiet + 1;
    if (round % 10 == 0) most = std::max(most, HeldByOthers());
  }
  publisher.join();
  EXPECT_GT(most, 0u);
  EXPECT_LE(most, 2 * (kMaxUnsentOutput + 2 * 65536));
  slow.Close();
  EXPECT_EQ(ResetByTheSendTimeout(never), 1u);
  EXPECT_EQ(HeldByOthers(), 0u);
}

// Peers that never read but keep their connection warm with the protocol's
// ping, each time the loop's clock moves on by a fortieth of the send
// time-out: the server answers each ping with a control frame (behind the
// held answer for WebSocket; at once for HTTP/2, whose answer waits behind
// the shut windows), and neither restarts the send clock: the peer is
// reset at the time-out, not later.
TEST_F(SocketBudgetTest, NeverReadersThatSendPingsAreResetAtTheSendTimeout) {
  struct Case {
    const char* name;
    Protocol protocol;
    bool windowsShut;
    // How late past the time-out the reset may come. The PING ACKs and
    // pongs reach the peer's kernel, whose acknowledgements can shrink the
    // send queue between the two looks: the reset may then wait one look
    // more.
    int64_t lateBy;
    // Bytes of the answer its windows let out, which the peer reads before
    // they shut and it starts pinging.
    uint32_t taken = 0;
  };
  const Case cases[] = {
      {"WebSocket peer sending pings", Protocol::kWebSocket, false,
       kSendQueueLookNs + 2'000'000'000},
      {"HTTP/2 peer with shut windows sending PINGs", Protocol::kHttp2, true,
       kSendQueueLookNs + 2'000'000'000},
      {"HTTP/2 peer that took part of the answer, then sends PINGs", Protocol::kHttp2, true,
       kSendQueueLookNs + 2'000'000'000, 16384},
  };
  constexpr int64_t kStep = kSendTimeoutNs / 40;
  StartServer(kSendTimeoutNs);
  LoopPass();
  // The kernel takes little of what the server sends.
  ASSERT_TRUE(Testing::SetSendBufferOfNewConnections(*server_, kSmallReceiveBuffer));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer(c.protocol, c.windowsShut);
    ASSERT_TRUE(peer.Connect(port_, true));
    // No later than the start of the peer's send clock.
    int64_t since = LoopNow();
    ASSERT_TRUE(peer.Ask(1, "/t/medium"));
    // The answer is made (more than a request's reserve is held) before
    // the clock moves.
    ASSERT_TRUE(OthersHoldMoreThan(kAnswerReserve));
    if (c.taken != 0) {
      since = LoopNow();
      ASSERT_TRUE(peer.Write(Http2Testing::WindowUpdate(0, c.taken) +
                             Http2Testing::WindowUpdate(1, c.taken)));
      ASSERT_TRUE(peer.ReadBytes(c.taken));
    }
    // No earlier than the start of the peer's send clock: however long the
    // loaded machine took to make the answer does not count as lateness.
    const int64_t started = LoopNow();
    // Loop time since `started` at the last look that left the peer alone,
    // and since `since` at the first that found it reset.
    int64_t quiet = 0;
    int64_t resetAt = -1;
    for (int step = 0; step < 80 && resetAt < 0; ++step) {
      if (!peer.WasReset(0)) {
        ASSERT_TRUE(peer.Ping()) << step;
      }
      clockSkew_ += kStep;
      LoopPass();
      const int64_t now = LoopNow();
      if (peer.WasReset(0)) {
        resetAt = now - since;
      } else {
        quiet = now - started;
      }
    }
    ASSERT_GE(resetAt, 0) << "not reset in twice the send time-out";
    EXPECT_GE(resetAt, kSendTimeoutNs);
    // At the time-out, within what a step and a slow pass of the loop add.
    EXPECT_LT(quiet, kSendTimeoutNs + c.lateBy);
  }
  EXPECT_TRUE(OthersHoldNothing());
}

// Peers that read what they were sent, each time the loop's clock moves on
// by a step: one that takes part of a long answer steadily, however little
// or much the kernel holds for it, is never reset, nor one that takes an
// event that entered its output in a pump of its ping, nor an HTTP/2 reader
// of a streamed answer whose pieces are pulled in the pumps of its
// WINDOW_UPDATEs; one that takes a
// little of what the kernel holds now and then and stops is reset a
// time-out after it stopped.
TEST_F(SocketBudgetTest, ReadersAreResetOnlyOnceTheyStopTaking) {
  struct Case {
    const char* name;
    Protocol protocol;
    const char* path;
    // Bytes of an event's text, fired while the kernel holds all it takes
    // of the answer and the peer reads nothing: it enters the output in the
    // pump of the ping the peer sends then.
    size_t eventText;
    int64_t step;
    int readingSteps;
    size_t readAfterEach;
    // Steps of 6 s without reading that follow.
    int quietSteps;
    bool reset;
    // The server's kernel send buffer (0: the kernel's own, which grows to
    // 4 MiB) and the peer's receive buffer.
    int sendBuffer = 64 << 10;
    int receiveBuffer = kSmallReceiveBuffer;
    // An HTTP/2 peer with shut windows that opens them by what it reads
    // next, before each read.
    bool windowsShut = false;
    // Reads only after the last of every readEvery steps.
    int readEvery = 1;
  };
  const Case cases[] = {
      {"A steady reader of a long answer", Protocol::kHttp1, "/t/big", 0, kSendTimeoutNs / 4, 8,
       size_t{512} << 10, 0, false},
      {"A steady reader of an event that entered in a pump of its ping", Protocol::kWebSocket,
       "/t/medium", 400000, kSendTimeoutNs / 4, 8, size_t{64} << 10, 0, false},
      {"A reader that takes a little of what the kernel holds, then stops", Protocol::kHttp1,
       "/t/small", 0, kSendTimeoutNs + 1'000'000'000, 2, 4096, 20, true},
      // The kernel holds megabytes and takes none of the rest for minutes:
      // nothing is sent, and the queue shrinks only as the reader's window
      // opens, a receive buffer's worth at a time (every 8 s at this pace).
      {"A reader taking 16 KiB every 2 s with a 32 KiB receive buffer", Protocol::kHttp1,
       "/t/big", 0, 2'000'000'000, 3 * kSendTimeoutNs / 2'000'000'000, 16384, 0, false, 0,
       32 << 10},
      {"A steady HTTP/2 reader of a streamed answer opening its windows", Protocol::kHttp2,
       "/t/stream", 0, kSendTimeoutNs / 4, 8, 8 * 65535, 0, false, 64 << 10,
       kSmallReceiveBuffer, true},
      // Such a reader at a quarter of the pace: its queue moves every few
      // reads, and never in the 5 s before the look at the time-out (its
      // reads come at 54 s and 62 s, none between), so that look must
      // compare with the one 5 s after the clock started.
      {"A reader taking 16 KiB every 8 s with a 32 KiB receive buffer", Protocol::kHttp1,
       "/t/big", 0, 2'000'000'000, 3 * kSendTimeoutNs / 2'000'000'000, 16384, 0, false, 0,
       32 << 10, false, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartServer(kSendTimeoutNs);
    LoopPass();
    if (c.sendBuffer != 0) {
      ASSERT_TRUE(Testing::SetSendBufferOfNewConnections(*server_, c.sendBuffer));
    }
    // Its pause is read in the same pass as the peer's ping, and first: it
    // was accepted first, so its socket's number is lower.
    Peer pauser(Protocol::kHttp1);
    ASSERT_TRUE(pauser.Connect(port_, false));
    Peer peer(c.protocol, c.windowsShut);
    ASSERT_TRUE(peer.ConnectWithReceiveBuffer(port_, c.receiveBuffer));
    // What the peer sends before it reads count bytes.
    auto nudge = [&peer, &c](size_t count) {
      const uint32_t increment = static_cast<uint32_t>(count);
      return !c.windowsShut || peer.Write(Http2Testing::WindowUpdate(0, increment) +
                                          Http2Testing::WindowUpdate(1, increment));
    };
    if (c.eventText != 0) {
      ASSERT_TRUE(peer.Write(Testing::WebSocketClientText(R"([5,"OnTestEvent"])")));
      ASSERT_TRUE(peer.Ask(1, "/t/ping"));
      ASSERT_TRUE(peer.ReadAnswers(1));
    }
    ASSERT_TRUE(peer.Ask(1, c.path));
    // The first bytes are there: the answer was made.
    ASSERT_TRUE(nudge(1024) && peer.Drain(1024));
    if (c.eventText != 0) {
      const size_t held = SettledHeld();
      // While the server thread waits in one handler, the pauser asks for
      // another and the peer pings: the loop's next pass reads both, the
      // pause first. The event is fired during that pause, so that the pump
      // of the ping is the first to find it (the kernel takes no more of
      // the connection's output, which would pump it).
      auto pausesReach = [this](int count) {
        for (int wait = 0; wait < 500 && pauses_ < count; ++wait) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return pauses_ == count;
      };
      const int pauses = pauses_;
      Peer first(Protocol::kHttp1);
      ASSERT_TRUE(first.Connect(port_, false));
      ASSERT_TRUE(first.Ask(1, "/t/pause"));
      ASSERT_TRUE(pausesReach(pauses + 1));
      ASSERT_TRUE(pauser.Ask(1, "/t/pause"));
      ASSERT_TRUE(peer.Ping());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      released_ = pauses + 1;
      ASSERT_TRUE(pausesReach(pauses + 2));
      BindingProperty payload;
      payload["text"] = std::string(c.eventText, 'e');
      server_->DispatchEvent(*event_, payload, 0);
      released_ = pauses + 2;
      ASSERT_TRUE(first.ReadAnswers(1) && pauser.ReadAnswers(1));
      // The event entered the output; the kernel may have taken a few
      // more bytes of the answer meanwhile (at most its send buffer).
      ASSERT_TRUE(OthersHoldMoreThan(held + c.eventText - c.sendBuffer));
    }
    for (int step = 0; step < c.readingSteps + c.quietSteps; ++step) {
      const bool reading = step < c.readingSteps;
      clockSkew_ += reading ? c.step : 6'000'000'000;
      LoopPass();
      if (peer.WasReset(0)) {
        EXPECT_TRUE(c.reset && !reading) << "reset at step " << step;
        break;
      }
      if (reading && (step + 1) % c.readEvery == 0) {
        ASSERT_TRUE(nudge(c.readAfterEach) && peer.Drain(c.readAfterEach)) << step;
      }
    }
    EXPECT_EQ(peer.WasReset(0), c.reset);
  }
}

// A handler that answers only after the loop's clock passed the send
// time-out: while the request is out the connection is not timed, and its
// answer waits a whole time-out for the peer from when it was made, though
// the kernel takes none of it (it is full of the answer before).
TEST_F(SocketBudgetTest, AnAnswerMadeAfterTheSendTimeoutWaitsAWholeTimeOutForItsPeer) {
  StartServer(kSendTimeoutNs);
  LoopPass();
  ASSERT_TRUE(Testing::SetSendBufferOfNewConnections(*server_, kSmallReceiveBuffer));
  Peer peer(Protocol::kHttp1);
  ASSERT_TRUE(peer.Connect(port_, false));
  ASSERT_TRUE(peer.Ask(1, "/t/medium"));
  ASSERT_TRUE(peer.Ask(1, "/t/slow"));
  for (int wait = 0; wait < 3000 && !slowStarted_; ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(slowStarted_);
  clockSkew_ += kSendTimeoutNs + 1'000'000'000;
  LoopPass();
  EXPECT_FALSE(peer.WasReset(0));
  slowReleased_ = true;
  slowRelease_.set_value();
  // The answer is made: the connection holds more than the first answer
  // and a request's reserve.
  ASSERT_TRUE(OthersHoldMoreThan(kMediumAnswer + kAnswerReserve));
  clockSkew_ += 6'000'000'000;
  LoopPass();
  EXPECT_FALSE(peer.WasReset(0));
  ASSERT_TRUE(peer.ReadAnswers(2));
  EXPECT_EQ(peer.LastBody(), std::string(kAnswer, 's'));
}

// A connection that held nothing for most of a send time-out and then
// begins to hold an answer its peer never takes (an HTTP/2 404, written at
// once from frame handling, whose body waits behind the shut windows) is
// timed from when it began to hold: not reset before a whole time-out
// passed, reset soon after.
TEST_F(SocketBudgetTest, AConnectionIsTimedFromWhenItBeginsToHold) {
  StartServer(kSendTimeoutNs);
  LoopPass();
  Peer peer(Protocol::kHttp2, true);
  ASSERT_TRUE(peer.Connect(port_, true));
  ASSERT_TRUE(peer.Ask(1, "/t/ping"));
  ASSERT_TRUE(OthersHoldMoreThan(0));
  // Windows just wide enough for the answer's body: it leaves, and the
  // connection holds nothing.
  ASSERT_TRUE(peer.Write(Http2Testing::WindowUpdate(0, 1024) + Http2Testing::WindowUpdate(1, 1024)));
  ASSERT_TRUE(OthersHoldNothing());
  // What the kernel holds at the first look must not move later, or the
  // peer counts as taking: nothing waits behind the answer it was sent...
  ASSERT_TRUE(peer.ReadAnswers(1));
  // Short of the first look at the kernel's send queue.
  clockSkew_ += kSendTimeoutNs - 2 * kSendQueueLookNs;
  LoopPass();
  const int64_t since = LoopNow();
  ASSERT_TRUE(peer.Ask(1, "/t/no-such-route"));
  ASSERT_TRUE(OthersHoldMoreThan(0));
  // ... and the 404's head has arrived and been acknowledged before the
  // clock moves on (it moves seconds in a moment of real time).
  ASSERT_TRUE(peer.ReadSome(4096));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  int64_t resetAt = -1;
  for (int step = 0; step < 15 && resetAt < 0; ++step) {
    clockSkew_ += 6'000'000'000;
    LoopPass();
    if (peer.WasReset(0)) resetAt = LoopNow() - since;
  }
  ASSERT_GE(resetAt, 0);
  EXPECT_GE(resetAt, kSendTimeoutNs);
  EXPECT_TRUE(OthersHoldNothing());
}

// Freed memory goes back to the system once a connection that held more
// than its output bound closed, not after one that held less, and at most
// once a second of the loop's clock.
TEST_F(SocketBudgetTest, FreedMemoryIsGivenBackAfterAConnectionThatHeldMuchCloses) {
  StartServer();
  LoopPass();
  ASSERT_TRUE(Testing::SetSendBufferOfNewConnections(*server_, kSmallReceiveBuffer));
  Peer small(Protocol::kHttp1);
  ASSERT_TRUE(small.Connect(port_, true));
  ASSERT_TRUE(small.Ask(1, "/t/ping") && small.ReadAnswers(1));
  // The server closes it in the pass that ends its side.
  ASSERT_TRUE(small.EndAndWaitForEnd());
  LoopPass();
  EXPECT_EQ(Testing::MemoryTrims(*server_), 0u);

  auto closeHolder = [this] {
    Peer holder(Protocol::kHttp1);
    ASSERT_TRUE(holder.Connect(port_, true));
    ASSERT_TRUE(holder.Ask(1));
    ASSERT_TRUE(OthersHoldMoreThan(kMaxUnsentOutput));
    holder.Close();
    ASSERT_TRUE(OthersHoldNothing());
    LoopPass();
  };
  closeHolder();
  EXPECT_EQ(Testing::MemoryTrims(*server_), 1u);
  // Within a second of the last trim, the next waits.
  clockSkew_ -= 10'000'000'000;
  closeHolder();
  EXPECT_EQ(Testing::MemoryTrims(*server_), 1u);
  clockSkew_ += 20'000'000'000;
  LoopPass();
  EXPECT_EQ(Testing::MemoryTrims(*server_), 2u);
}


// The same after a connection that read more than its output bound (what
// it buffered on the way in is freed as it closes), however little it held.
TEST_F(SocketBudgetTest, FreedMemoryIsGivenBackAfterAConnectionThatReadMuchCloses) {
  StartServer();
  LoopPass();
  Peer reader(Protocol::kHttp1);
  ASSERT_TRUE(reader.Connect(port_, false));
  const std::string request =
      "GET /t/ping HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " + std::string(15000, 'p') + "\r\n\r\n";
  for (size_t read = 0; read <= kMaxUnsentOutput; read += request.size()) {
    ASSERT_TRUE(reader.Write(request));
    ASSERT_TRUE(reader.ReadAnswers(1));
  }
  ASSERT_TRUE(reader.EndAndWaitForEnd());
  LoopPass();
  EXPECT_EQ(Testing::MemoryTrims(*server_), 1u);
}

}  // namespace
}  // namespace Kest
