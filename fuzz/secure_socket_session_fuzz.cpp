// Plaintext of a TLS connection whose handshake the harness made: the first
// input octet picks the offered protocol (bit 0: "h2", else "http/1.1") and
// the size of the records the rest is written in (the other bits times 16;
// 0: one record). The bytes before the inner transport is chosen are the
// ones the TLS transport keeps while a factory may still take them.
// Requests are answered on this thread.
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/RestFuzzRoutes.h"
#include "remoting/server/CryptoProvider.h"
#include "remoting/server/Http1Transport.h"
#include "remoting/transports/Http2Transport.h"
#include "remoting/transports/SecureSocketCredentials.h"
#include "remoting/transports/SecureSocketTransport.h"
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
    server->AddTransportFactory(std::make_unique<HttpTransportFactory>(HttpTransportSettings{}));
    server->AddTransportFactory(std::make_unique<Http2TransportFactory>(Http2TransportOptions{}));
  }

  X509Ptr certificate;
  EvpPkeyPtr key;
  OpenSslCryptoProvider crypto;
  RemotingServer* server = nullptr;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup* setup = new Setup;
  if (setup->server == nullptr) std::abort();
  if (size < 2) return 0;
  Testing::TlsMemoryClient::Options options;
  options.alpn = (data[0] & 1) != 0 ? std::string("\x02h2", 3) : std::string("\x08http/1.1", 9);
  const size_t record = (data[0] >> 1) * 16u;
  std::string_view plaintext(reinterpret_cast<const char*>(data + 1), size - 1);
  Testing::TransportPump pump(*setup->server);
  Testing::TlsMemoryClient client(options);
  if (!Testing::Handshake(pump, client)) std::abort();
  while (!plaintext.empty() && pump.Transport() != nullptr && pump.Transport()->IsReading()) {
    const size_t piece = record == 0 ? plaintext.size() : std::min(record, plaintext.size());
    client.Write(plaintext.substr(0, piece));
    plaintext.remove_prefix(piece);
    pump.Feed(client.Step());
    pump.CompleteRequests();
    client.Receive(pump.TakeOutput());
    (void)client.Read();
  }
  for (int i = 0; i < 8 && pump.Transport() != nullptr; ++i) {
    pump.CompleteRequests();
    pump.Poll();
    client.Receive(pump.TakeOutput());
    (void)client.Read();
  }
  return 0;
}
