// The host's side of the local API set-up: the two steps of the run that
// bring the RemotingServer up. InitRemotingSocket makes the TLS context,
// binds the listening socket, installs the request callback and the
// authorization settings; InitRemotingServer loads the server's TLS pair,
// installs the four transport factories with the host's settings (request
// gate, response hook, origins, swagger), never closes idle connections,
// registers the derived auth token and starts the server thread.
//
// Main thread only; the provider and the TLS pair are lent to the server's
// transports, so a LocalApi must outlive the server's thread (destroy the
// server first).
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kClient/api/RequestGate.h"
#include "remoting/binding/BindingProperty.h"
#include "remoting/server/Authorization.h"
#include "remoting/server/CryptoProvider.h"
#include "remoting/server/RemotingServer.h"
#include "remoting/transports/SecureSocketCredentials.h"

namespace Kest::Client {

// The PEM files of the local API under the install root: system.yaml
// "local_api" certificate_file, private_key_file and ca_file.
struct LocalApiFiles {
  std::string certificateFile = "localapi/server.pem";
  std::string privateKeyFile = "localapi/server-key.pem";
  std::string caFile = "localapi/ca.pem";
};

// A file that a setting names under root (the install root): false for an
// empty, absolute or drive-letter name, one holding a NUL or a ".." part;
// otherwise path = root + "/" + name with "\\" read as "/".
bool ResolveUnderRoot(const std::string& root, const std::string& name, std::string& path);

// The files that system settings name, defaults for missing keys.
LocalApiFiles ReadLocalApiFiles(const BindingProperty& systemSettings);

// Makes a new certificate set under root's "localapi" folder. With the
// default file names, unless the three files are whole there (a first run,
// or what a cut or failed run left: a part of a set is replaced); with
// files that system settings name, only when none of the three is there.
// The start-up runs it before the plugin manager, whose HTTP client trusts
// the authority; the local API runs it again when it loads its files.
void EnsureLocalApiCredentials(const std::string& root, const LocalApiFiles& files);

// The path of a file that a setting names under root: false for an empty
// or absolute name, a drive letter, a NUL or a ".." part. "\\" reads as "/".
bool ResolveUnderRoot(const std::string& root, const std::string& name, std::string& path);

struct LocalApiSettings {
  std::string listenAddress = "127.0.0.1";
  // "--app-port"; none lets the system choose.
  std::optional<uint16_t> port;
  // system.yaml "use_http", "insecure_tls_versions", "enable_swagger".
  bool useHttp = false;
  bool insecureTlsVersions = false;
  bool enableSwagger = false;
  // Folder the files are relative to.
  std::string installRoot;
  LocalApiFiles files;
};

using HttpResponseHook = std::function<void(HttpResponseData&, HttpRequestContext&)>;

class LocalApi {
 public:
  // Borrows server. validator decides on credentials (the host's token
  // set); addToken puts a derived password into that set.
  LocalApi(RemotingServer& server, RemotingCredentialValidator validator,
           std::function<void(std::string derived)> addToken);
  LocalApi(const LocalApi&) = delete;
  LocalApi& operator=(const LocalApi&) = delete;
  // Stops the server first when it was started here: its transports borrow
  // the provider and the pair.
  ~LocalApi();

  // Step Init Remoting Socket. False after logging "Failed to initialize
  // remoting crypto provider" or "Failed to bind remoting server at %s:%hu".
  bool InitRemotingSocket(const LocalApiSettings& settings, RemotingRequestCallback callback);
  // Step Init Remoting Server; after InitRemotingSocket. Generates the
  // installation's pair first when none of the three files exists. False
  // after logging when a file cannot be read ("Unable to read DER ...") or
  // the server does not start.
  bool InitRemotingServer(const std::string& authToken, HttpResponseHook responseHook);

  // The bound port (0 before binding).
  uint16_t Port() const { return port_; }
  // "http" with use HTTP, else "https".
  std::string Scheme() const;
  // "<scheme>://127.0.0.1:<port>".
  std::string OriginUrl() const;
  // The authority the server certificate comes from; null until loaded.
  X509* AuthorityCertificate() const { return authority_.get(); }
  // The derived form of token for the user "kest" (what the token set holds).
  std::string DeriveToken(std::string_view token);

 private:
  bool LoadCredentials();
  void InstallTransports(HttpResponseHook responseHook);

  RemotingServer& server_;
  RemotingCredentialValidator validator_;
  std::function<void(std::string derived)> addToken_;
  bool started_ = false;
  LocalApiSettings settings_;
  // Set by InitRemotingSocket; the bound port.
  uint16_t port_ = 0;
  // Replaced by every InitRemotingSocket.
  std::unique_ptr<OpenSslCryptoProvider> crypto_;
  X509Ptr certificate_;
  EvpPkeyPtr privateKey_;
  X509Ptr authority_;
};

}  // namespace Kest::Client
