/*
 * Brings a RemotingServer up for the local API in two steps and stops it on destruction. The first
 * step creates the TLS context, binds the socket and learns the real port; the second loads the
 * PEM files, adds the transports, registers the derived token and starts the server. The second
 * needs the first: the origin and the request gate are built from port_, and the TLS transport
 * takes its context from crypto_. The settings stored by the first step also supply the second's
 * file names and flags.
 */
#include "kClient/api/LocalApi.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include "foundation/Crypto.h"
#include "foundation/Logger.h"
#include "foundation/Path.h"
#include "remoting/server/AcceptedDigests.h"
#include "remoting/server/Authorization.h"
#include "remoting/server/Http1Transport.h"
#include "remoting/transports/Http2Transport.h"
#include "remoting/transports/SecureSocketTransport.h"
#include "remoting/transports/WebSocketTransport.h"

namespace Kest::Client {
namespace {

// Most bytes of one message and of one frame on a WebSocket.
constexpr uint32_t kWebSocketLimit = 65536;
// Most plaintext bytes per TLS write: one full record.
constexpr uint16_t kTlsWriteChunk = 16384;
// Serves as both the host user's privilege and the route privilege in InitRemotingSocket, so a
// change here moves the two together.
constexpr uint8_t kHostPrivilege = 127;
constexpr size_t kSaltBytes = 16;
constexpr const char* kSwaggerPath = "/swagger";

// A missing member or one that is not a string gives fallback; an empty string is still a string
// and is returned as it is.
std::string MemberText(const BindingProperty& record, const char* name,
                       const std::string& fallback) {
  if (!record.HasMember(name)) return fallback;
  const BindingProperty& value = record.GetMember(name);
  return value.IsString() ? value.AsString() : fallback;
}

// A name that ResolveUnderRoot refuses counts as not there, just like a missing file.
bool FileThere(const std::string& root, const std::string& name) {
  std::string path;
  return ResolveUnderRoot(root, name, path) && FileExists(path.c_str());
}

// Why a file gave nothing: the OpenSSL errors, or the system's for a file
// that cannot be opened.
std::string ReadFailure(BIO* file, const std::string& name, const std::string& path,
                        bool allowed) {
  // Tested first because a refused name also arrives with a null file, and errno would then say
  // nothing about it.
  if (!allowed) return "path outside the install root: " + name;
  if (file == nullptr) return path + ": " + std::strerror(errno);
  return MakeOpenSslFailure().GetMessage();
}

// Null means failure and has been logged here, so callers only pass it on. The caller owns the
// certificate.
X509Ptr ReadCertificate(const std::string& root, const std::string& name) {
  std::string path;
  const bool allowed = ResolveUnderRoot(root, name, path);
  BIO* file = allowed ? BIO_new_file(path.c_str(), "rb") : nullptr;
  X509Ptr certificate(file != nullptr ? PEM_read_bio_X509(file, nullptr, nullptr, nullptr)
                                      : nullptr);
  if (certificate == nullptr) {
    const std::string why = ReadFailure(file, name, path, allowed);
    LogPrintf(kLogError, kLogDbg | kLogNet, "Unable to read DER certificate. d2i_X509 returned: %s",
              why.c_str());
  }
  // Freed only after ReadFailure has looked at the pointer; BIO_free accepts null, so one call
  // serves both outcomes.
  BIO_free(file);
  return certificate;
}

EvpPkeyPtr ReadPrivateKey(const std::string& root, const std::string& name) {
  std::string path;
  const bool allowed = ResolveUnderRoot(root, name, path);
  BIO* file = allowed ? BIO_new_file(path.c_str(), "rb") : nullptr;
  // No pass phrase: an encrypted key is refused rather than prompted for.
  EvpPkeyPtr key(file != nullptr
                     ? PEM_read_bio_PrivateKey(file, nullptr,
                                               [](char*, int, int, void*) { return 0; }, nullptr)
                     : nullptr);
  if (key == nullptr) {
    const std::string why = ReadFailure(file, name, path, allowed);
    LogPrintf(kLogError, kLogDbg | kLogNet,
              "Unable to read DER private key. d2i_AutoPrivateKey returned: %s", why.c_str());
  }
  BIO_free(file);
  return key;
}

// RAND_bytes returns 1 on success. On failure the salt is emptied, so the 16 zero bytes left by
// resize are not taken for a random one. Each call draws a new salt.
RemotingUser MakeHostUser() {
  RemotingUser user;
  user.privilege = kHostPrivilege;
  user.salt.resize(kSaltBytes);
  if (RAND_bytes(user.salt.data(), static_cast<int>(user.salt.size())) != 1) user.salt.clear();
  return user;
}

}  // namespace

// Writes path only on success. Root "/opt/k" with name "certs\a.pem" gives "/opt/k/certs/a.pem";
// an empty root leaves the name relative to the working directory.
bool ResolveUnderRoot(const std::string& root, const std::string& name, std::string& path) {
  std::string normal = name;
  // Converted before the tests below, so a leading backslash counts as an absolute name and "..\a"
  // as holding a ".." part.
  for (char& c : normal) {
    if (c == '\\') c = '/';
  }
  if (normal.empty() || normal[0] == '/' || HasEmbeddedNul(normal) ||
      (normal.size() > 1 && normal[1] == ':')) {
    return false;
  }
  std::vector<std::string> parts;
  SplitPathComponents(normal.c_str(), parts);
  // Only a whole part equal to ".." is refused: "a/../b" fails, "a..b" passes.
  for (const std::string& part : parts) {
    if (part == "..") return false;
  }
  path = root.empty() ? normal : root + "/" + normal;
  return true;
}

LocalApiFiles ReadLocalApiFiles(const BindingProperty& systemSettings) {
  LocalApiFiles files;
  if (!systemSettings.HasMember("local_api")) return files;
  const BindingProperty& record = systemSettings.GetMember("local_api");
  files.certificateFile = MemberText(record, "certificate_file", files.certificateFile);
  files.privateKeyFile = MemberText(record, "private_key_file", files.privateKeyFile);
  files.caFile = MemberText(record, "ca_file", files.caFile);
  return files;
}

LocalApi::LocalApi(RemotingServer& server, RemotingCredentialValidator validator,
                   std::function<void(std::string derived)> addToken)
    : server_(server), validator_(std::move(validator)), addToken_(std::move(addToken)) {}

// InitRemotingServer sets started_ before it calls Start, so a start that failed is stopped here
// too.
LocalApi::~LocalApi() {
  if (started_) server_.Stop(true);
}

std::string LocalApi::Scheme() const { return settings_.useHttp ? "http" : "https"; }

std::string LocalApi::OriginUrl() const {
  return Scheme() + "://127.0.0.1:" + std::to_string(port_);
}

std::string LocalApi::DeriveToken(std::string_view token) {
  return server_.HashPassword(kHostUserName, token);
}

bool LocalApi::InitRemotingSocket(const LocalApiSettings& settings,
                                  RemotingRequestCallback callback) {
  settings_ = settings;
  crypto_ = std::make_unique<OpenSslCryptoProvider>();
  if (!crypto_->Initialize({"h2", "http/1.1"})) {
    LogPrintf(kLogError, kLogDbg | kLogNet, "Failed to initialize remoting crypto provider");
    return false;
  }
  // Binding to port 0 lets the system pick a free one, which is why the real port is read back
  // after Bind.
  const uint16_t requested = settings_.port.value_or(0);
  if (!server_.Bind(settings_.listenAddress, requested)) {
    LogPrintf(kLogError, kLogDbg | kLogNet, "Failed to bind remoting server at %s:%hu",
              settings_.listenAddress.c_str(), requested);
    return false;
  }
  server_.SetRequestCallback(std::move(callback));
  sockaddr_in bound{};
  server_.GetBoundAddress(bound);
  // The address holds the port in network byte order: on a little-endian machine 8080 (0x1F90)
  // would read as 36895 (0x901F) without ntohs.
  port_ = ntohs(bound.sin_port);

  RemotingAuthSettings auth;
  auth.localIdentity.clear();
  auth.routePrivilege = kHostPrivilege;
  auth.users[std::string(kHostUserName)] = MakeHostUser();
  auth.digestName = "sha256";
  auth.iterations = 1;
  auth.trustLocalConnections = 0;
  // A borrowed pointer: crypto_ keeps ownership and has to live as long as the server uses these
  // settings.
  auth.cryptoProvider = crypto_.get();
  auth.validator = validator_;
  server_.SetAuthSettings(auth);
  return true;
}

// With default names the generator is called each time and decides itself what to keep. With other
// names one existing file is enough to hold it back: a certificate without its key generates
// nothing, and loading then reports the missing file.
void EnsureLocalApiCredentials(const std::string& root, const LocalApiFiles& files) {
  const std::string folder = root.empty() ? std::string("localapi") : root + "/localapi";
  const LocalApiFiles defaults;
  if (files.certificateFile == defaults.certificateFile &&
      files.privateKeyFile == defaults.privateKeyFile && files.caFile == defaults.caFile) {
    // The installation's own set: kept when whole and loadable, made anew
    // otherwise.
    GenerateLocalTlsCredentials(folder);
  } else if (!FileThere(root, files.certificateFile) && !FileThere(root, files.privateKeyFile) &&
             !FileThere(root, files.caFile)) {
    GenerateLocalTlsCredentials(folder);
  }
}

// Stops at the first file that fails, so later members keep what they held. The authority is not
// handed to the TLS transport, only offered through AuthorityCertificate, yet the start fails
// without it.
bool LocalApi::LoadCredentials() {
  const LocalApiFiles& files = settings_.files;
  const std::string& root = settings_.installRoot;
  EnsureLocalApiCredentials(root, files);
  certificate_ = ReadCertificate(root, files.certificateFile);
  if (certificate_ == nullptr) return false;
  privateKey_ = ReadPrivateKey(root, files.privateKeyFile);
  if (privateKey_ == nullptr) return false;
  authority_ = ReadCertificate(root, files.caFile);
  return authority_ != nullptr;
}

void LocalApi::InstallTransports(HttpResponseHook responseHook) {
  const std::string origin = OriginUrl();
  const bool secureOnly = !settings_.useHttp;

  SecureSocketTransportSettings tls;
  tls.context = crypto_->Context();
  // Lent as raw pointers, so certificate_ and privateKey_ must not be replaced or freed while the
  // transports live.
  tls.certificateChain = {certificate_.get()};
  tls.privateKey = privateKey_.get();
  tls.cipherList = settings_.insecureTlsVersions ? kInsecureTlsCipherList : kDefaultTlsCipherList;
  tls.signatureAlgorithms = kDefaultTlsSignatureAlgorithms;
  tls.writeChunk = kTlsWriteChunk;
  tls.verifyClient = false;
  tls.insecureVersions = settings_.insecureTlsVersions;
  server_.AddTransportFactory(std::make_unique<SecureSocketTransportFactory>(tls));

  WebSocketTransportSettings webSocket;
  webSocket.maxMessageSize = kWebSocketLimit;
  webSocket.maxFrameSize = kWebSocketLimit;
  webSocket.basePath = "/";
  webSocket.allowedOrigins = {origin};
  webSocket.failureObserver = LogWebSocketFailure;
  webSocket.closeObserver = LogWebSocketClose;
  webSocket.secureOnly = secureOnly;
  webSocket.allowLocalPlain = false;
  // One gate setting feeds both the WebSocket upgrade and the HTTP routes, so the two apply the
  // same scheme, address and port.
  const RequestGateSettings gate{settings_.useHttp, settings_.listenAddress, port_};
  webSocket.upgradeGate = MakeRequestGate(gate);
  server_.AddTransportFactory(
      std::make_unique<RemotingServerWebSocketTransportFactory>(webSocket));

  HttpTransportSettings http;  // basePath "/" by default
  http.docsPath = settings_.enableSwagger ? kSwaggerPath : "";
  http.allowedOrigins = {origin};
  http.cacheControl = "no-store";
  http.preRouteHook = MakeRequestGate(gate);
  http.responseHook = std::move(responseHook);
  http.secureOnly = secureOnly;
  http.allowTrustedPlain = false;

  Http2TransportOptions http2;
  // Copies the REST settings shared with HTTP/1 in one go. It has to come after http is filled in,
  // response hook included; a field set on http later would not reach HTTP/2.
  static_cast<RestTransportSettings&>(http2) = http;
  http2.maxConcurrentStreams = 100;
  http2.headerTableSize = 4096;
  http2.securedOnly = secureOnly;
  http2.allowLocalPlaintext = false;
  server_.AddTransportFactory(std::make_unique<Http2TransportFactory>(http2));
  server_.AddTransportFactory(std::make_unique<HttpTransportFactory>(http));
}

bool LocalApi::InitRemotingServer(const std::string& authToken, HttpResponseHook responseHook) {
  if (!LoadCredentials()) return false;
  InstallTransports(std::move(responseHook));
  server_.SetIdleTimeout(std::numeric_limits<int64_t>::max());
  // Done before Start, so the token is already registered when the first request arrives.
  if (addToken_) addToken_(DeriveToken(authToken));

  RemotingApiInfo info;
  info.basePath = "/";
  info.version = "1.0.0";
  // Set before Start so that the destructor stops the server even when Start fails.
  started_ = true;
  if (!server_.Start(info)) {
    LogPrintf(kLogError, kLogDbg | kLogNet, "Failed to start remoting server listening at %s:%hu",
              settings_.listenAddress.c_str(), port_);
    return false;
  }
  return true;
}

}  // namespace Kest::Client
