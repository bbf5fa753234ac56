// First bytes of a connection through the TLS factory and transport: the
// probe, the handshake over memory BIOs and whatever follows. The first
// input byte sets the size of the pieces the rest is fed in (0: at once).
// Nothing may crash, leak or stay queued on the OpenSSL error queue.
#include <openssl/err.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "remoting/server/CryptoProvider.h"
#include "remoting/server/Http1Transport.h"
#include "remoting/server/RemotingServer.h"
#include "remoting/transports/SecureSocketCredentials.h"
#include "remoting/transports/SecureSocketTransport.h"

namespace {

// One server pair, context and factory for the whole run.
struct Setup {
  Setup() {
    char path[] = "/tmp/kest-tls-fuzz-XXXXXX";
    if (::mkdtemp(path) == nullptr) return;
    const std::string folder = path;
    if (Kest::GenerateLocalTlsCredentials(folder)) {
      certificate = Kest::ReadPemCertificate(folder + "/" + Kest::kTlsCertificateFileName);
      key = Kest::ReadPemPrivateKey(folder + "/" + Kest::kTlsKeyFileName);
    }
    std::error_code error;
    std::filesystem::remove_all(folder, error);
    if (certificate == nullptr || key == nullptr || !crypto.Initialize({"h2", "http/1.1"})) {
      return;
    }
    server.SetAdmitWithoutSettings(true);
    server.InitializeRegistry();
    server.AddTransportFactory(std::make_unique<Kest::HttpTransportFactory>(
        Kest::HttpTransportSettings{}));
    Kest::SecureSocketTransportSettings settings;
    settings.context = crypto.Context();
    settings.certificateChain = {certificate.get()};
    settings.privateKey = key.get();
    factory = std::make_unique<Kest::SecureSocketTransportFactory>(settings);
  }

  Kest::X509Ptr certificate;
  Kest::EvpPkeyPtr key;
  Kest::OpenSslCryptoProvider crypto;
  Kest::RemotingServer server;
  std::unique_ptr<Kest::SecureSocketTransportFactory> factory;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup* setup = new Setup;
  if (setup->factory == nullptr) std::abort();
  if (size < 2) return 0;
  const size_t split = data[0] == 0 ? size : data[0];
  const uint8_t* bytes = data + 1;
  size_t left = size - 1;
  const size_t first = std::min(left, std::max<size_t>(split, 5));
  if (!setup->factory->Probe(bytes, first)) return 0;
  std::unique_ptr<Kest::RemotingTransport> transport =
      setup->factory->Create(1, 1, "127.0.0.1:1", nullptr, setup->server);
  if (transport == nullptr) std::abort();
  std::vector<std::unique_ptr<Kest::RemotingRequest>> requests;
  std::vector<uint8_t> output;
  uint32_t receiveSize = 4096;
  bool pollAgain = false;
  size_t piece = first;
  while (left > 0 && transport->IsReading()) {
    transport->OnData(requests, output, receiveSize, pollAgain, bytes, piece);
    bytes += piece;
    left -= piece;
    piece = std::min(left, split);
  }
  // Requests made here are dropped with their contexts, as on a closed
  // connection.
  for (auto& request : requests) {
    transport->ReleaseContext(request->context);
    request->context = nullptr;
  }
  transport.reset();
  if (ERR_peek_error() != 0) std::abort();
  return 0;
}
