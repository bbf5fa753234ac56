// Test ground for transports without sockets: a RemotingServer in this
// process that is never started, one connection's transport chain created
// through the server's factories from its first bytes (as the socket loop
// does), and the connection state OnData fills (output, receive size, poll
// flag, new requests). Bytes go in in any split; requests are run on the
// calling thread through the server's own steps and answered as its loop
// answers them.
//
// TlsMemoryClient is the client side of TLS over two memory BIOs, so a test
// can run a handshake through a TransportPump byte by byte.
//
// The pump files its connection record with the server (through the
// server's test access class, which it defines), so that authorization and
// certificate checks find the connection as they do for a socket.
//
// One thread; every object lives within one test.
#pragma once

#include <openssl/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "remoting/server/RemotingServer.h"
#include "remoting/transports/SecureSocketCredentials.h"
#include "remoting/transports/SecureSocketTransport.h"

namespace Kest::Testing {

class TransportPump {
 public:
  // server: configured (factories, registry, authorization) and not started.
  // The connection's peer is 127.0.0.1:port.
  explicit TransportPump(RemotingServer& server, uint16_t port = 50000,
                         uint32_t connectionId = 1);
  ~TransportPump();

  // Creates the transport for the first bytes (every factory probes them, as
  // for a new connection) and feeds them. False when no factory took them.
  bool Start(std::string_view firstBytes);
  // Feeds bytes in pieces of at most split bytes (0: one piece), each piece
  // no larger than the receive size asked for.
  void Feed(std::string_view bytes, size_t split = 0);
  // Pumps without bytes, as the server does after a completion or a poll.
  void Poll();
  // Runs every new request on this thread as the host does
  // (RemotingServer::ProcessRequest, then the loop's answer through
  // AnswerOrDefer), then pumps once; returns how many ran. Requests the
  // connection hands out while it is answered run too.
  size_t CompleteRequests();
  // Takes what the transport wrote so far, as a peer that reads does: the
  // server accounts for it as for a send that moved those bytes.
  std::string TakeOutput();

  RemotingTransport* Transport() const { return connection_.transport.get(); }
  uint32_t ReceiveSize() const { return connection_.receiveSize; }
  bool PollAgain() const { return connection_.pollAgain; }
  size_t PendingRequests() const { return requests_.size(); }
  RemotingServer& Server() const { return server_; }
  RemotingConnection& Connection() { return connection_; }

 private:
  void Pump(const uint8_t* bytes, size_t count);
  // The server's request callback while pumps are filed with it: the
  // request goes to its connection's pump.
  static void HandOut(RemotingServer& server, std::unique_ptr<RemotingRequest> request);

  RemotingServer& server_;
  // The transport, output, receive size and poll flag, as the server keeps them.
  RemotingConnection connection_;
  bool filed_ = false;
  std::vector<std::unique_ptr<RemotingRequest>> requests_;
};

// The client side of one TLS connection over memory BIOs.
class TlsMemoryClient {
 public:
  struct Options {
    // ALPN offer in wire form; empty: no ALPN extension.
    std::string alpn;
    // Protocol version bounds (TLS1_2_VERSION, ...); 0: the library's.
    int minVersion = 0;
    int maxVersion = 0;
    // Ask for NPN (TLS 1.2 only).
    bool npn = false;
    // Trust anchors (PEM file); empty: the server is not verified.
    std::string caFile;
    // A client certificate and key (PEM files).
    std::string certificateFile;
    std::string keyFile;
    std::string cipherList;
  };

  explicit TlsMemoryClient(const Options& options);
  TlsMemoryClient() : TlsMemoryClient(Options{}) {}
  ~TlsMemoryClient();
  TlsMemoryClient(const TlsMemoryClient&) = delete;
  TlsMemoryClient& operator=(const TlsMemoryClient&) = delete;

  // Advances the handshake (or reads), then returns the ciphertext to send.
  std::string Step();
  // Hands ciphertext from the server in.
  void Receive(std::string_view bytes);
  // Encrypts plaintext (after the handshake).
  void Write(std::string_view plaintext);
  // Decrypts what has arrived.
  std::string Read();
  // Sends close_notify.
  void Shutdown();

  bool HandshakeDone() const;
  // True once the server sent a fatal alert or the handshake failed.
  bool Failed() const { return failed_; }
  // The alert the server sent (OpenSSL's code), or -1.
  int ReceivedAlert() const { return alert_; }
  std::string SelectedProtocol() const;
  SSL* Ssl() const { return ssl_; }

 private:
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* inbound_ = nullptr;
  BIO* outbound_ = nullptr;
  bool failed_ = false;
  int alert_ = -1;
  std::string npnList_;
};

// A server certificate and key made once for the whole test program (the
// folder goes at exit), and a second key that matches no certificate.
class TlsTestCredentials {
 public:
  static TlsTestCredentials& Get();
  std::string folder;
  X509Ptr certificate;
  EvpPkeyPtr key;
  EvpPkeyPtr otherKey;

 private:
  TlsTestCredentials();
  ~TlsTestCredentials();
};

// A WAMP client's WebSocket upgrade request (no authorization, no origin).
extern const char kWampUpgradeRequest[];
// A masked text frame of a WebSocket client.
std::string WebSocketClientText(std::string_view text);

// Replaces the steady clock of the server's loop; before Start. The clock
// is called on the server thread.
void SetLoopClock(RemotingServer& server, std::function<int64_t()> clock);
// Adds the transports as the host has them: TLS, and HTTP/1.1 (secure only),
// WebSocket and HTTP/2 inside, allowing the origin "https://127.0.0.1:1".
void AddTlsTransports(RemotingServer& server, const SecureSocketTransportSettings& tls);

// Steady-clock nanoseconds, the loop's own clock.
int64_t SteadyNs();

// A blocking TCP socket connected to 127.0.0.1:port whose reads and writes
// wait at most waitSeconds; receiveBuffer, when not 0, is its SO_RCVBUF.
// -1 when the connect fails.
int ConnectToLoopback(uint16_t port, int waitSeconds, int receiveBuffer = 0);

// Frees a blocking TLS client's session and context and closes its socket;
// each is left null or -1.
void CloseTlsClient(SSL*& ssl, SSL_CTX*& context, int& socket);

// Appends what one SSL_read of at most `most` bytes gives to buffer; false
// at the end of the stream or on a failure.
bool ReadTlsInto(SSL* ssl, std::string& buffer, size_t most);

// Fixes the kernel's send buffer of the connections the server accepts from
// now on (they take the listening socket's); after Start.
bool SetSendBufferOfNewConnections(RemotingServer& server, int bytes);

// The server's pool of the trees of results whose answers wait, which a
// test fills as other results would.
ResultTreePool& WaitingResultTrees(RemotingServer& server);

// How often the server's loop gave freed memory back to the system.
size_t MemoryTrims(RemotingServer& server);

// The peer port of the connection of each answer that waits for room under
// the host's ceiling, in order (0: its connection is gone). Server thread.
std::vector<uint16_t> WaitingAnswerPorts(RemotingServer& server);

// Registers the REST endpoints transport tests call: GET /t/ping ({"pong":
// true}), GET /t/transport ({"transport": the outermost protocol name}) and
// POST /t/echo (the body's value).
void AddTestEndpoints(RemotingServer& server);

// Registers GET /t/pause, which holds the thread it runs on (the server
// thread where requests are processed there) until released reaches its
// number: the nth call waits for n, at most 5 s. pauses counts the calls.
void AddPauseEndpoint(RemotingServer& server, std::atomic<int>& pauses,
                      std::atomic<int>& released);

// Registers GET path under name, answering a text of `bytes` fill
// characters.
void AddTextAnswer(RemotingServer& server, const char* name, const char* path, size_t bytes,
                   char fill);

// Registers POST /t/upload, whose body is streamed: answers {"bytes": the
// count read}, "aborted" when the stream fails, "not streamed" when the body
// came buffered; after patience it stops reading and answers what it
// counted.
void AddUploadCounter(RemotingServer& server,
                      std::chrono::milliseconds patience = std::chrono::hours(1));

// How often what stands in text (overlapping ones counted).
size_t Occurrences(std::string_view text, std::string_view what);

// Runs the client's handshake against the pump until neither side has more
// to say; the server gets the client's bytes in pieces of split bytes (0:
// whole flights), except that the first read holds the 5-byte record header. True when the client's handshake completed.
bool Handshake(TransportPump& pump, TlsMemoryClient& client, size_t split = 0);

// Sends plaintext over the TLS connection, runs the requests it makes and
// returns the plaintext answer the client decrypts.
std::string Exchange(TransportPump& pump, TlsMemoryClient& client, std::string_view plaintext,
                     size_t split = 0);

}  // namespace Kest::Testing
