// Plaintext of a TLS connection whose handshake the harness made, to
// HTTP/1.1, HTTP/2 or WebSocket inside. The first input octet: bit 0 offers
// "h2" (else "http/1.1", under which an upgrade request starts WebSocket);
// bit 1: the client reads what the server sends as it goes (else only once
// all is written); bit 2: other connections hold the host's whole answer
// budget; the other bits times 16: the size of the records the rest is
// written in (0: one record). The bytes before the inner transport is chosen
// are the ones the TLS transport keeps while a factory may still take them.
// Requests are answered on this thread. The host's request gate stands in
// front of every request and upgrade: the host "127.0.0.1:1" and Basic
// credentials of the host's user pass it.
//
// After every pump the connection's report is the host's budget less what
// the other holder reported, and covers a reserve for each request out; no
// HTTP/2 stream whose answer went holds anything of its request, nor one
// answered from its header block while its client still sends; with the
// connection gone the budget is back where it started.
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/Http2StreamCheck.h"
#include "fuzz/RestFuzzRoutes.h"
#include "kClient/api/RequestGate.h"
#include "remoting/server/CryptoProvider.h"
#include "remoting/server/Http1Transport.h"
#include "remoting/transports/Http2Transport.h"
#include "remoting/transports/SecureSocketCredentials.h"
#include "remoting/transports/SecureSocketTransport.h"
#include "remoting/transports/WebSocketTransport.h"
#include "remoting/transports/tests/TransportPump.h"

namespace {

using namespace Kest;

// One credential pair, context and server for the whole run.
struct Setup {
  Setup() {
    char path[] = "/tmp/kest-tls-session-fuzz-XXXXXX";
    if (::mkdtemp(path) == nullptr) return;
    const std::string folder = path;
    if (GenerateLocalTlsCredentials(folder)) {
      certificate = ReadPemCertificate(folder + "/" + kTlsCertificateFileName);
      key = ReadPemPrivateKey(folder + "/" + kTlsKeyFileName);
    }
    std::error_code error;
    std::filesystem::remove_all(folder, error);
    if (certificate == nullptr || key == nullptr || !crypto.Initialize({"h2", "http/1.1"})) {
      return;
    }
    SecureSocketTransportSettings settings;
    settings.context = crypto.Context();
    settings.certificateChain = {certificate.get()};
    settings.privateKey = key.get();
    server = &Testing::MakeRestFuzzServer(std::make_unique<SecureSocketTransportFactory>(settings));
    // Inside TLS as in the host: WebSocket, HTTP/2 and HTTP/1.1, each behind
    // the host's request gate for port 1.
    const Client::RequestGateSettings gate{false, "127.0.0.1", 1};
    WebSocketTransportSettings webSocket;
    webSocket.allowedOrigins = {"https://127.0.0.1:1"};
    webSocket.upgradeGate = Client::MakeRequestGate(gate);
    server->AddTransportFactory(
        std::make_unique<RemotingServerWebSocketTransportFactory>(webSocket));
    HttpTransportSettings http;
    http.preRouteHook = Client::MakeRequestGate(gate);
    Http2TransportOptions http2;
    static_cast<RestTransportSettings&>(http2) = http;
    server->AddTransportFactory(std::make_unique<Http2TransportFactory>(http2));
    server->AddTransportFactory(std::make_unique<HttpTransportFactory>(http));
  }

  X509Ptr certificate;
  EvpPkeyPtr key;
  OpenSslCryptoProvider crypto;
  RemotingServer* server = nullptr;
};

// The connection through the pump, with the checks after each pump.
class Session {
 public:
  Session(RemotingServer& server, const Testing::TlsMemoryClient::Options& options, size_t other)
      : budget_(server.HeldAnswers()),
        start_(budget_.Counted() - budget_.EventBytes() - other),
        other_(other),
        pump_(server),
        client_(options) {}

  bool Handshake() {
    if (!Testing::Handshake(pump_, client_)) return false;
    Check();
    return true;
  }

  bool Open() const { return pump_.Transport() != nullptr && pump_.Transport()->IsReading(); }

  // Encrypts plaintext and queues it for the server.
  void Write(std::string_view plaintext) {
    client_.Write(plaintext);
    toServer_ += client_.Step();
  }

  // Feeds what the server asks for of the queued ciphertext, runs the
  // requests and, for a reading client, takes the output.
  void Round(bool reads) {
    while (!toServer_.empty() && pump_.Transport() != nullptr && pump_.ReceiveSize() > 0) {
      const size_t piece = std::min<size_t>(toServer_.size(), pump_.ReceiveSize());
      pump_.Feed(std::string_view(toServer_).substr(0, piece));
      toServer_.erase(0, piece);
      Check();
    }
    pump_.CompleteRequests();
    Check();
    pump_.Poll();
    Check();
    if (reads) {
      client_.Receive(pump_.TakeOutput());
      Check();
      (void)client_.Read();
      toServer_ += client_.Step();
    }
  }

 private:
  void Check() {
    const RemotingConnection& connection = pump_.Connection();
    // (The shared bytes of events count once for the host, apart.)
    if (budget_.Counted() - budget_.EventBytes() != start_ + other_ + connection.reportedHeld) {
      std::abort();
    }
    // A request out holds a reserve until its answer comes back, whatever
    // layer holds it.
    if (connection.reportedHeld < pump_.PendingRequests() * kAnswerReserve) std::abort();
    // What HTTP/2 streams keep once answered.
    if (const Http2Transport* http2 = Testing::FindHttp2Transport(pump_.Transport())) {
      Testing::CheckAnsweredStreams(*http2);
    }
  }

  AnswerBudget& budget_;
  const size_t start_;
  const size_t other_;
  Testing::TransportPump pump_;
  Testing::TlsMemoryClient client_;
  std::string toServer_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup* setup = new Setup;
  if (setup->server == nullptr) std::abort();
  if (size < 2) return 0;
  Testing::TlsMemoryClient::Options options;
  options.alpn = (data[0] & 1) != 0 ? std::string("\x02h2", 3) : std::string("\x08http/1.1", 9);
  const bool reads = (data[0] & 2) != 0;
  const bool budgetSpent = (data[0] & 4) != 0;
  const size_t record = (data[0] >> 3) * 16u;
  std::string_view plaintext(reinterpret_cast<const char*>(data + 1), size - 1);

  AnswerBudget& budget = setup->server->HeldAnswers();
  const size_t start = budget.Counted();
  size_t other = 0;
  if (budgetSpent) {
    budget.Report(other, kHostAnswerBudget);
    if (!budget.CountedPastBudget()) std::abort();
  }
  {
    Session session(*setup->server, options, other);
    if (!session.Handshake()) std::abort();
    while (!plaintext.empty() && session.Open()) {
      const size_t piece = record == 0 ? plaintext.size() : std::min(record, plaintext.size());
      session.Write(plaintext.substr(0, piece));
      plaintext.remove_prefix(piece);
      session.Round(reads);
    }
    // Enough rounds for requests held back to go out as answers leave; a
    // client that read nothing so far reads now.
    for (int i = 0; i < 8; ++i) session.Round(reads || i >= 2);
  }
  if (budget.Counted() != start + other) std::abort();
  budget.Report(other, 0);
  if (budget.Counted() != start) std::abort();
  return 0;
}
