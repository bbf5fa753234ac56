/*
 * Drives a server's transport chain and a TLS client in one process, with byte strings carried
 * between them instead of a socket. A pump creates its transport from the first bytes, files its
 * connection record with the server, then feeds input, queues the requests that come out and hands
 * back the output. Requests reach a pump's queue either from its own pumping or through the
 * server's request callback, which looks up the pump in a static map keyed by server. The
 * handshake and exchange helpers alternate the two sides until both fall silent. The remaining
 * functions set up servers, endpoints and real loopback sockets for tests.
 */
#include "remoting/transports/tests/TransportPump.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>
#include <filesystem>
#include <utility>

#include "remoting/server/Http1Transport.h"
#include "remoting/server/RestRegistration.h"
#include "remoting/server/RestRoutes.h"
#include "remoting/transports/Http2Transport.h"
#include "remoting/transports/WebSocketFrameCodec.h"
#include "remoting/transports/WebSocketTransport.h"

namespace Kest {

// Files a connection record that has no socket with the server, and pumps
// and accounts for it as the socket loop does.
class RemotingServerTestAccess {
 public:
  // Both maps hold the record's bare address, and one is keyed by the transport pointer. So the
  // transport must exist before this call, and the record must neither move nor die until it is
  // unfiled.
  static void File(RemotingServer& server, RemotingConnection& connection) {
    server.connectionsById_[connection.connectionId] = &connection;
    server.connectionsByTransport_[connection.transport.get()] = &connection;
  }
  // As the host closes a connection.
  static void Unfile(RemotingServer& server, RemotingConnection& connection) {
    server.UnfileConnection(connection);
  }
  // What a job thread and then the server thread do with a request the
  // connection handed out: the server's own steps (ProcessRequest, then
  // the loop's answer through AnswerOrDefer).
  static void Complete(RemotingServer& server, std::unique_ptr<RemotingRequest> request) {
    {
      std::lock_guard lock(server.completionMutex_);
      server.acceptingCompletions_ = true;
    }
    // A request with nothing to run goes to RejectRequest instead of ProcessRequest; either way
    // the drain below follows on this same thread, so the outcome is handled before Complete
    // returns.
    if (request->NothingToRun()) {
      server.RejectRequest(std::move(request));
    } else {
      server.ProcessRequest(std::move(request));
    }
    server.DrainCompletedRequests();
  }
  static void Pump(RemotingServer& server, RemotingConnection& connection, const uint8_t* bytes,
                   size_t count, std::vector<std::unique_ptr<RemotingRequest>>& requests) {
    server.PumpTransport(connection, bytes, count, requests);
  }
  // What the loop does when a send moved count bytes.
  static void Took(RemotingServer& server, RemotingConnection& connection, size_t count) {
    server.TookOutput(connection, count);
  }
  static size_t Trims(RemotingServer& server) { return server.trims_.load(); }
  static ResultTreePool& ResultTrees(RemotingServer& server) { return *server.resultTrees_; }
  static std::vector<uint16_t> WaitingAnswerPorts(RemotingServer& server) {
    std::vector<uint16_t> ports;
    for (const RemotingServer::DeferredAnswer& waiting : server.deferredAnswers_) {
      // The lookup is by id because the connection may have gone while its answer waited. Such an
      // answer still yields an entry, 0, so positions in the result match the order of the waiting
      // answers.
      const RemotingConnection* connection = server.FindConnectionById(waiting.connectionId);
      ports.push_back(connection != nullptr ? ntohs(connection->peerAddress.sin_port) : 0);
    }
    return ports;
  }
  static void SetClock(RemotingServer& server, std::function<int64_t()> clock) {
    server.clock_ = std::move(clock);
  }
  static bool SetSendBuffer(RemotingServer& server, int bytes) {
    return ::setsockopt(server.listenSocket_, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) == 0;
  }
};

namespace Testing {

// The static is built on the first call, so a test program that never asks for credentials makes
// no keys. Its destructor runs at program exit and removes the folder.
TlsTestCredentials& TlsTestCredentials::Get() {
  static TlsTestCredentials credentials;
  return credentials;
}

TlsTestCredentials::TlsTestCredentials() {
  char path[] = "/tmp/kest-tls-test-XXXXXX";
  // mkdtemp writes the final name over the X characters, which is why path is a writable array. On
  // failure the constructor stops with folder empty and the certificate and keys null, so callers
  // can test for that.
  if (::mkdtemp(path) == nullptr) return;
  folder = path;
  if (!GenerateLocalTlsCredentials(folder)) return;
  certificate = ReadPemCertificate(folder + "/" + kTlsCertificateFileName);
  key = ReadPemPrivateKey(folder + "/" + kTlsKeyFileName);
  otherKey.reset(EVP_RSA_gen(2048));
}

TlsTestCredentials::~TlsTestCredentials() {
  // The overload taking an error code reports a failed removal instead of throwing; an exception
  // leaving a destructor would end the program.
  std::error_code error;
  std::filesystem::remove_all(folder, error);
}

const char kWampUpgradeRequest[] =
    "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
    "Sec-WebSocket-Protocol: wamp\r\n\r\n";

std::string WebSocketClientText(std::string_view text) {
  WebSocketFrameCodec client;
  client.Configure(1u << 20, false, false);
  std::vector<uint8_t> bytes;
  client.WriteFrames(bytes, kWebSocketText, false, reinterpret_cast<const uint8_t*>(text.data()),
                     text.size());
  return {bytes.begin(), bytes.end()};
}

void SetLoopClock(RemotingServer& server, std::function<int64_t()> clock) {
  RemotingServerTestAccess::SetClock(server, std::move(clock));
}

void AddTlsTransports(RemotingServer& server, const SecureSocketTransportSettings& tls) {
  server.AddTransportFactory(std::make_unique<SecureSocketTransportFactory>(tls));
  HttpTransportSettings http;
  http.allowedOrigins = {"https://127.0.0.1:1"};
  http.secureOnly = true;
  server.AddTransportFactory(std::make_unique<HttpTransportFactory>(http));
  server.AddTransportFactory(
      std::make_unique<RemotingServerWebSocketTransportFactory>(WebSocketTransportSettings{}));
  Http2TransportOptions h2;
  h2.allowedOrigins = {"https://127.0.0.1:1"};
  server.AddTransportFactory(std::make_unique<Http2TransportFactory>(h2));
}

// The parameters are references, so the caller's own variables are reset and a second call does
// nothing more than clear the error queue. SSL_free sends no close_notify, so a peer sees the
// connection end without one unless the caller shut the session down first.
void CloseTlsClient(SSL*& ssl, SSL_CTX*& context, int& socket) {
  if (ssl != nullptr) SSL_free(ssl);
  if (context != nullptr) SSL_CTX_free(context);
  if (socket >= 0) ::close(socket);
  ssl = nullptr;
  context = nullptr;
  socket = -1;
  ERR_clear_error();
}

// Reads straight into the string's tail and then trims it to what arrived. With 10 bytes held and
// most 4096, the buffer grows to 4106; a read of 100 leaves 110, and a failed read leaves the
// original 10.
bool ReadTlsInto(SSL* ssl, std::string& buffer, size_t most) {
  const size_t before = buffer.size();
  buffer.resize(before + most);
  const int read = SSL_read(ssl, buffer.data() + before, static_cast<int>(most));
  buffer.resize(before + (read > 0 ? static_cast<size_t>(read) : 0));
  return read > 0;
}

int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int ConnectToLoopback(uint16_t port, int waitSeconds, int receiveBuffer) {
  const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket < 0) return -1;
  // The receive buffer is set before connect because TCP settles its window scaling during the
  // connection handshake; a later change could not affect that.
  if (receiveBuffer != 0) {
    ::setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  }
  // A wait of 0 seconds means no time limit to the kernel, not an immediate return. On Linux the
  // send timeout also bounds connect, so it is set ahead of that call.
  timeval wait{waitSeconds, 0};
  ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(socket);
    return -1;
  }
  return socket;
}

bool SetSendBufferOfNewConnections(RemotingServer& server, int bytes) {
  return RemotingServerTestAccess::SetSendBuffer(server, bytes);
}

ResultTreePool& WaitingResultTrees(RemotingServer& server) {
  return RemotingServerTestAccess::ResultTrees(server);
}

size_t MemoryTrims(RemotingServer& server) { return RemotingServerTestAccess::Trims(server); }

namespace {

// The pumps of each server, to which its request callback hands the
// requests that answering made the connection hand out.
std::map<RemotingServer*, std::vector<TransportPump*>>& PumpsOf() {
  static std::map<RemotingServer*, std::vector<TransportPump*>> pumps;
  return pumps;
}

}  // namespace

// Takes the first pump whose connection id matches, or whose transport is the outermost one of the
// request's context. Pumps sharing a server therefore need distinct connection ids, which also key
// the server's own map. A request that fits no pump is rejected through the server rather than
// dropped.
void TransportPump::HandOut(RemotingServer& server, std::unique_ptr<RemotingRequest> request) {
  if (request == nullptr) return;
  for (TransportPump* pump : PumpsOf()[&server]) {
    if (pump->connection_.connectionId == request->connectionId ||
        (request->context != nullptr && request->context->transport != nullptr &&
         request->context->transport->Outermost() == pump->Transport())) {
      pump->requests_.push_back(std::move(request));
      return;
    }
  }
  server.RejectRequest(std::move(request));
}

std::vector<uint16_t> WaitingAnswerPorts(RemotingServer& server) {
  return RemotingServerTestAccess::WaitingAnswerPorts(server);
}

// Only the address and id are set here, with port and address in network byte order as sockaddr_in
// requires. The server knows nothing of the connection until Start succeeds.
TransportPump::TransportPump(RemotingServer& server, uint16_t port, uint32_t connectionId)
    : server_(server) {
  connection_.peerAddress.sin_family = AF_INET;
  connection_.peerAddress.sin_port = htons(port);
  connection_.peerAddress.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connection_.peer = FormatPeerAddress(connection_.peerAddress);
  connection_.connectionId = connectionId;
}

// The order matters. Contexts of requests that never ran go back to the transport while it still
// exists, then the record is unfiled while it still holds the transport pointer it was filed
// under, and the transport is destroyed last.
TransportPump::~TransportPump() {
  for (std::unique_ptr<RemotingRequest>& request : requests_) {
    if (Transport() != nullptr && request->context != nullptr) {
      Transport()->ReleaseContext(request->context);
    }
    request->context = nullptr;
  }
  requests_.clear();
  if (filed_) {
    RemotingServerTestAccess::Unfile(server_, connection_);
    std::vector<TransportPump*>& pumps = PumpsOf()[&server_];
    std::erase(pumps, this);
    // Other pumps on this server still rely on the shared callback, so only the last one to go
    // removes it.
    if (pumps.empty()) {
      PumpsOf().erase(&server_);
      server_.SetRequestCallback({});
    }
  }
  connection_.transport.reset();
}

// The same bytes serve twice: the factories see them in CreateTransport, then Pump feeds them to
// the transport that resulted. They go in as one piece, without the receive-size limit that Feed
// applies. The record is filed before that first pump, since the pump may already need to find the
// connection.
bool TransportPump::Start(std::string_view firstBytes) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(firstBytes.data());
  connection_.transport = server_.CreateTransport(bytes, firstBytes.size(), "",
                                                  connection_.connectionId, connection_.peer,
                                                  nullptr);
  if (connection_.transport == nullptr) return false;
  RemotingServerTestAccess::File(server_, connection_);
  filed_ = true;
  std::vector<TransportPump*>& pumps = PumpsOf()[&server_];
  // One callback serves the server's pumps, installed by the first of them. It captures nothing
  // and finds its target through the map, so it does not depend on the pump that installed it
  // staying alive.
  if (pumps.empty()) {
    server_.SetRequestCallback([](RemotingServer& server, std::unique_ptr<RemotingRequest> request) {
      HandOut(server, std::move(request));
    });
  }
  pumps.push_back(this);
  Pump(bytes, firstBytes.size());
  return true;
}

// The receive size is read again for each piece because pumping can change it. With 10 bytes,
// split 4 and a steady receive size of 3, the pieces are 3, 3, 3 and 1. Bytes left when the
// transport stops reading are discarded, and the caller is not told.
void TransportPump::Feed(std::string_view bytes, size_t split) {
  while (!bytes.empty() && Transport() != nullptr && Transport()->IsReading()) {
    // With a receive size of 0 the piece would be empty and the loop would never advance.
    if (connection_.receiveSize == 0) return;
    size_t piece = split == 0 ? bytes.size() : std::min(split, bytes.size());
    piece = std::min<size_t>(piece, connection_.receiveSize);
    Pump(reinterpret_cast<const uint8_t*>(bytes.data()), piece);
    bytes.remove_prefix(piece);
  }
}

void TransportPump::Poll() { Pump(nullptr, 0); }

// Null bytes with count 0 make a pump without input. New requests are appended behind those
// already queued, which keeps them in the order they were handed out.
void TransportPump::Pump(const uint8_t* bytes, size_t count) {
  if (Transport() == nullptr) return;
  std::vector<std::unique_ptr<RemotingRequest>> fresh;
  RemotingServerTestAccess::Pump(server_, connection_, bytes, count, fresh);
  for (std::unique_ptr<RemotingRequest>& request : fresh) requests_.push_back(std::move(request));
}

size_t TransportPump::CompleteRequests() {
  size_t ran = 0;
  while (!requests_.empty()) {
    // The request leaves the queue before it runs, because answering it can make HandOut append to
    // this same vector and invalidate references into it. Requests added that way are picked up by
    // this loop and counted.
    std::unique_ptr<RemotingRequest> request = std::move(requests_.front());
    requests_.erase(requests_.begin());
    ++ran;
    RemotingServerTestAccess::Complete(server_, std::move(request));
    Poll();
  }
  return ran;
}

std::string TransportPump::TakeOutput() {
  // Output before outputSent was already taken. With 100 bytes held and outputSent at 40, the last
  // 60 are returned and reported as sent. They are copied first, since the accounting below may
  // alter the buffer.
  const auto from = connection_.output.begin() + static_cast<ptrdiff_t>(connection_.outputSent);
  std::string bytes(from, connection_.output.end());
  if (bytes.empty()) return bytes;
  if (filed_) {
    RemotingServerTestAccess::Took(server_, connection_, bytes.size());
  } else {
    connection_.output.clear();
    connection_.outputSent = 0;
  }
  return bytes;
}

namespace {

// The slot under which an SSL object keeps the address of its client's alert_. The first client
// constructed reserves it and later ones reuse it.
int kClientIndex = -1;

// OpenSSL passes the alert level in the high byte and the description in the low one, so a fatal
// handshake_failure, 0x0228, is stored as 40. A close_notify is an alert too and stores 0, and a
// later alert replaces an earlier one.
void WatchAlerts(const SSL* ssl, int where, int value) {
  if ((where & SSL_CB_READ_ALERT) == 0) return;
  auto* alert = static_cast<int*>(SSL_get_ex_data(ssl, kClientIndex));
  if (alert != nullptr) *alert = value & 0xFF;
}

// The library takes the first protocol in the server's list that the client also wants, or the
// client's first when they share none. The result may point into the wanted list, which must
// therefore outlive the callback.
int SelectNpn(SSL*, unsigned char** out, unsigned char* outLength, const unsigned char* in,
              unsigned int inLength, void* argument) {
  const auto* wanted = static_cast<const std::string*>(argument);
  SSL_select_next_proto(out, outLength, in, inLength,
                        reinterpret_cast<const unsigned char*>(wanted->data()),
                        static_cast<unsigned int>(wanted->size()));
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

TlsMemoryClient::TlsMemoryClient(const Options& options) {
  if (kClientIndex < 0) kClientIndex = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  context_ = SSL_CTX_new(TLS_client_method());
  if (options.minVersion != 0) SSL_CTX_set_min_proto_version(context_, options.minVersion);
  if (options.maxVersion != 0) SSL_CTX_set_max_proto_version(context_, options.maxVersion);
  if (!options.cipherList.empty()) SSL_CTX_set_cipher_list(context_, options.cipherList.c_str());
  if (!options.caFile.empty()) {
    // With a CA file, a server chain that does not verify ends the handshake, and Step then
    // records the failure.
    SSL_CTX_load_verify_locations(context_, options.caFile.c_str(), nullptr);
    SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
  }
  if (!options.certificateFile.empty()) {
    // The certificate is loaded before the key because OpenSSL checks a key against the
    // certificate already present.
    SSL_CTX_use_certificate_file(context_, options.certificateFile.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(context_, options.keyFile.c_str(), SSL_FILETYPE_PEM);
  }
  if (options.npn) {
    // Wire form puts a length byte before each name: \x08 covers the eight characters of http/1.1.
    // The list is kept in a member because the context stores its address for use during the
    // handshake.
    npnList_ = options.alpn.empty() ? std::string("\x08http/1.1") : options.alpn;
    SSL_CTX_set_next_proto_select_cb(context_, SelectNpn, &npnList_);
  }
  ssl_ = SSL_new(context_);
  // The SSL object keeps the address of alert_, which is one reason this class cannot be copied.
  // It is set before the handshake so that early alerts are caught.
  SSL_set_ex_data(ssl_, kClientIndex, &alert_);
  SSL_set_info_callback(ssl_, WatchAlerts);
  // When NPN is asked for, the alpn option has already served as the NPN list, and no ALPN
  // extension is sent.
  if (!options.alpn.empty() && !options.npn) {
    SSL_set_alpn_protos(ssl_, reinterpret_cast<const unsigned char*>(options.alpn.data()),
                        static_cast<unsigned int>(options.alpn.size()));
  }
  SSL_set_tlsext_host_name(ssl_, "localhost");
  inbound_ = BIO_new(BIO_s_mem());
  outbound_ = BIO_new(BIO_s_mem());
  // Ownership of both BIOs passes to the SSL object, so the destructor frees only the session and
  // the context.
  SSL_set_bio(ssl_, inbound_, outbound_);
  SSL_set_connect_state(ssl_);
}

TlsMemoryClient::~TlsMemoryClient() {
  SSL_free(ssl_);
  SSL_CTX_free(context_);
  ERR_clear_error();
}

// Running out of input is normal with a memory BIO and shows as WANT_READ; other errors mark the
// client failed. The outbound BIO is drained even after a failure, so an alert the client raised
// still reaches the server. Once the handshake is done, this only collects ciphertext that Write,
// Read or Shutdown produced.
std::string TlsMemoryClient::Step() {
  if (!failed_ && !SSL_is_init_finished(ssl_)) {
    const int result = SSL_do_handshake(ssl_);
    if (result <= 0) {
      const int error = SSL_get_error(ssl_, result);
      if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) failed_ = true;
    }
    // Cleared only after SSL_get_error, which consults the error queue; an entry left behind could
    // make a later call report a failure that is not its own.
    ERR_clear_error();
  }
  std::string bytes;
  char buffer[16384];
  int read;
  while ((read = BIO_read(outbound_, buffer, sizeof buffer)) > 0) bytes.append(buffer, read);
  return bytes;
}

void TlsMemoryClient::Receive(std::string_view bytes) {
  if (!bytes.empty()) BIO_write(inbound_, bytes.data(), static_cast<int>(bytes.size()));
}

void TlsMemoryClient::Write(std::string_view plaintext) {
  // Any result of 0 or less counts as failure, including a write attempted before the handshake is
  // complete. The ciphertext stays in the outbound BIO until Step takes it.
  while (!plaintext.empty()) {
    const int written = SSL_write(ssl_, plaintext.data(), static_cast<int>(plaintext.size()));
    if (written <= 0) {
      failed_ = true;
      ERR_clear_error();
      return;
    }
    plaintext.remove_prefix(static_cast<size_t>(written));
  }
}

// An empty result does not tell missing data, end of stream and failure apart, and failed_ is left
// unchanged. Reading also processes messages without application data, such as TLS 1.3 session
// tickets.
std::string TlsMemoryClient::Read() {
  std::string text;
  char buffer[16384];
  int read;
  while ((read = SSL_read(ssl_, buffer, sizeof buffer)) > 0) text.append(buffer, read);
  ERR_clear_error();
  return text;
}

// The close_notify only lands in the outbound BIO; a following Step returns it for sending.
void TlsMemoryClient::Shutdown() { SSL_shutdown(ssl_); }

bool TlsMemoryClient::HandshakeDone() const { return SSL_is_init_finished(ssl_) == 1; }

// ALPN is asked first and NPN only when it chose nothing; with neither, the result is empty. The
// name has no terminating zero, hence the explicit length.
std::string TlsMemoryClient::SelectedProtocol() const {
  const unsigned char* name = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(ssl_, &name, &length);
  if (length == 0) SSL_get0_next_proto_negotiated(ssl_, &name, &length);
  return name != nullptr ? std::string(reinterpret_cast<const char*>(name), length) : "";
}

void AddTestEndpoints(RemotingServer& server) {
  server.AddRestEndpoint("GetTPing", [](RemotingRequestContext*) {
          RemotingResult result;
          result.status.value["pong"] = true;
          return result;
        })
      .Method(HttpMethod::Get)
      .Path("/t/ping");
  server.AddRestEndpoint("GetTTransport", [](RemotingRequestContext* context) {
          RemotingResult result;
          result.status.value["transport"] = context->transport->Outermost()->ProtocolName();
          return result;
        })
      .Method(HttpMethod::Get)
      .Path("/t/transport");
  server.AddRestEndpoint("PostTEcho", [](RemotingRequestContext*, const BindingProperty& value) {
          return RemotingResult(value);
        })
      .Method(HttpMethod::Post)
      .Path("/t/echo")
      .BodyParameter("value", "Any value");
}

void AddPauseEndpoint(RemotingServer& server, std::atomic<int>& pauses,
                      std::atomic<int>& released) {
  // Both counters are captured by reference and must outlive the endpoint's last call. The second
  // call waits for released to reach 2, and a number raised in advance lets calls through at once.
  // The answer is the same whether the call was released or timed out.
  server.AddRestEndpoint("GetTPause", [&pauses, &released](RemotingRequestContext*) {
          const int pause = ++pauses;
          for (int wait = 0; wait < 500 && released < pause; ++wait) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
          RemotingResult result;
          result.status.value["paused"] = true;
          return result;
        })
      .Method(HttpMethod::Get)
      .Path("/t/pause");
}

void AddTextAnswer(RemotingServer& server, const char* name, const char* path, size_t bytes,
                   char fill) {
  server.AddRestEndpoint(name, [bytes, fill](RemotingRequestContext*) {
          RemotingResult result;
          result.status.value = std::string(bytes, fill);
          result.format = {true, 0};
          return result;
        })
      .Method(HttpMethod::Get)
      .Path(path);
}

void AddUploadCounter(RemotingServer& server, std::chrono::milliseconds patience) {
  server.AddRestEndpoint("PostTUpload", [patience](RemotingRequestContext* context) {
          RemotingResult result;
          if (context->bodyStream == nullptr) {
            result.SetError("not streamed");
            return result;
          }
          const auto until = std::chrono::steady_clock::now() + patience;
          uint64_t count = 0;
          // The deadline is checked between reads, so a read in progress is not cut short, and a
          // patience of 0 reads nothing and answers 0. length starts each round as the buffer's
          // capacity and comes back as the number of bytes read.
          for (bool more = true; more && std::chrono::steady_clock::now() < until;) {
            uint8_t buffer[4096];
            uint32_t length = sizeof buffer;
            if (!context->bodyStream->Read(buffer, length, more, 100)) {
              result.SetError("aborted");
              return result;
            }
            count += length;
          }
          result.status.value["bytes"] = count;
          return result;
        })
      .Method(HttpMethod::Post)
      .Path("/t/upload")
      .StreamsRequestBody();
}

// The search resumes one character after each match, so "aa" is found 3 times in "aaaa". An empty
// what matches at each position and at the end, giving the text's length plus one.
size_t Occurrences(std::string_view text, std::string_view what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) {
    ++count;
  }
  return count;
}

// The client speaks first, because the pump needs its opening bytes to create a transport. A pump
// that already has one is simply fed.
bool Handshake(TransportPump& pump, TlsMemoryClient& client, size_t split) {
  std::string toServer = client.Step();
  bool started = pump.Transport() != nullptr;
  // Each round moves one flight each way; a handshake has a few.
  for (int round = 0; round < 16 && !client.Failed(); ++round) {
    if (!toServer.empty()) {
      if (!started) {
        // The first read of a connection holds at least a record header,
        // which the factories probe.
        const size_t first =
            split == 0 ? toServer.size() : std::min(std::max<size_t>(split, 5), toServer.size());
        // For a 300-byte flight and split 1, Start gets 5 bytes and Feed passes on the other 295
        // one at a time.
        if (!pump.Start(std::string_view(toServer).substr(0, first))) return false;
        started = true;
        pump.Feed(std::string_view(toServer).substr(first), split);
      } else {
        pump.Feed(toServer, split);
      }
    }
    const std::string fromServer = pump.TakeOutput();
    client.Receive(fromServer);
    toServer = client.Step();
    if (client.HandshakeDone() && toServer.empty() && fromServer.empty()) break;
    // Silence on both sides also ends a stalled handshake; the return value, not the loop's exit,
    // tells whether it completed.
    if (toServer.empty() && fromServer.empty()) break;
  }
  // TLS 1.3 tickets and the client's Finished travel after the handshake.
  if (!toServer.empty()) pump.Feed(toServer, split);
  client.Receive(pump.TakeOutput());
  // Lets the client process what followed the handshake. Application data the server has already
  // sent is decrypted here and discarded.
  client.Read();
  return client.HandshakeDone() && !client.Failed();
}

std::string Exchange(TransportPump& pump, TlsMemoryClient& client, std::string_view plaintext,
                     size_t split) {
  client.Write(plaintext);
  pump.Feed(client.Step(), split);
  pump.CompleteRequests();
  std::string answer;
  for (int round = 0; round < 64; ++round) {
    client.Receive(pump.TakeOutput());
    const std::string more = client.Read();
    // An empty read alone does not end the exchange, since the transport may have asked to be
    // polled again. Polling after its output was taken lets it continue a long answer; after 64
    // rounds whatever has been collected is returned.
    if (more.empty() && !pump.PollAgain()) break;
    answer += more;
    pump.Poll();
    pump.CompleteRequests();
  }
  return answer;
}

}  // namespace Testing
}  // namespace Kest
