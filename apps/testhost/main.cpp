// remoting-testhost: sets a remoting server up the way the host does (bind
// 127.0.0.1, request callback onto a thread pool, validator and accepted
// digests, authorization settings, registry, test functions, transports,
// idle time-out, start), prints the bound port alone on the first line of
// standard output and serves until SIGTERM or SIGINT.
//
// Options: --port=N (0 or absent: the kernel picks), --token=T (the one
// accepted token), --no-callback (no request callback), --idle-timeout-ms=N,
// --handshake-timeout-ms=N, --secure-only, --docs-path=P,
// --compression-level=N (0 to 9; 0, the default, negotiates no compression),
// --tls-cert=PEM and --tls-key=PEM (serve HTTPS with this pair; both or
// neither), --insecure-tls-versions (admit TLS 1.0 and 1.1),
// --developer-options (the developer switch of the response hook),
// --remoting-tracing=PATH (with the switch: a remoting trace written to PATH,
// finished at shutdown), --alt-svc=P1,P2,... (protocol names announced as
// alternative services, by both HTTP factories), --serve-file=PATH (the file
// GET /test/v1/file streams), --plugin-fixture=NAME (registers the linked
// fixture plugin NAME: "echo").
#include <arpa/inet.h>
#include <openssl/rand.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/testhost/RequestPool.h"
#include "apps/testhost/TestFunctions.h"
#include "foundation/LogTargets.h"
#include "foundation/Logger.h"
#include "remoting/server/AcceptedDigests.h"
#include "remoting/server/Authorization.h"
#include "remoting/server/CryptoProvider.h"
#include "remoting/server/Http1Transport.h"
#include "remoting/server/RemotingServer.h"
#include "remoting/server/TestTransport.h"
#include "remoting/transports/Http2Transport.h"
#include "remoting/transports/SecureSocketCredentials.h"
#include "remoting/transports/SecureSocketTransport.h"
#include "remoting/transports/WebSocketTransport.h"
#include "services/RemotingTrace.h"
#include "services/SchedulerTraceWriter.h"

namespace Kest {
namespace {

constexpr uint32_t kDispatcherThreads = 4;

struct Options {
  uint16_t port = 0;
  std::optional<std::string> token;
  bool noCallback = false;
  std::optional<int64_t> idleTimeoutMs;
  std::optional<int64_t> handshakeTimeoutMs;
  bool secureOnly = false;
  std::string docsPath;
  int32_t compressionLevel = 0;
  std::string tlsCertificate;
  std::string tlsKey;
  bool insecureTlsVersions = false;
  bool developerOptions = false;
  std::string remotingTracePath;
  std::vector<std::string> altSvcProtocols;
  std::string servedFile;
  std::string pluginFixture;
};

bool ParseUnsigned(std::string_view text, uint64_t max, uint64_t& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  const std::string copy(text);
  errno = 0;
  const unsigned long long value = std::strtoull(copy.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || value > max || copy[0] == '-') return false;
  out = value;
  return true;
}

bool ParseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&](std::string_view name) -> std::optional<std::string_view> {
      if (arg.size() > name.size() && arg.substr(0, name.size()) == name &&
          arg[name.size()] == '=') {
        return arg.substr(name.size() + 1);
      }
      return std::nullopt;
    };
    uint64_t number = 0;
    if (auto port = value("--port")) {
      if (!ParseUnsigned(*port, 65535, number)) return false;
      options.port = static_cast<uint16_t>(number);
    } else if (auto token = value("--token")) {
      options.token = std::string(*token);
    } else if (arg == "--no-callback") {
      options.noCallback = true;
    } else if (auto idle = value("--idle-timeout-ms")) {
      if (!ParseUnsigned(*idle, std::numeric_limits<int64_t>::max() / 1'000'000, number)) {
        return false;
      }
      options.idleTimeoutMs = static_cast<int64_t>(number);
    } else if (auto handshake = value("--handshake-timeout-ms")) {
      if (!ParseUnsigned(*handshake, std::numeric_limits<int64_t>::max() / 1'000'000, number)) {
        return false;
      }
      options.handshakeTimeoutMs = static_cast<int64_t>(number);
    } else if (arg == "--secure-only") {
      options.secureOnly = true;
    } else if (auto docs = value("--docs-path")) {
      options.docsPath = std::string(*docs);
    } else if (auto level = value("--compression-level")) {
      if (!ParseUnsigned(*level, 9, number)) return false;
      options.compressionLevel = static_cast<int32_t>(number);
    } else if (auto certificate = value("--tls-cert")) {
      options.tlsCertificate = std::string(*certificate);
    } else if (auto key = value("--tls-key")) {
      options.tlsKey = std::string(*key);
    } else if (arg == "--insecure-tls-versions") {
      options.insecureTlsVersions = true;
    } else if (arg == "--developer-options") {
      options.developerOptions = true;
    } else if (auto trace = value("--remoting-tracing")) {
      options.remotingTracePath = std::string(*trace);
    } else if (auto file = value("--serve-file")) {
      options.servedFile = std::string(*file);
    } else if (auto names = value("--alt-svc")) {
      options.altSvcProtocols.clear();
      for (std::string_view rest = *names; !rest.empty();) {
        const size_t comma = rest.find(',');
        const std::string_view name = rest.substr(0, comma);
        if (!name.empty()) options.altSvcProtocols.emplace_back(name);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      }
    } else if (auto fixture = value("--plugin-fixture")) {
      options.pluginFixture = std::string(*fixture);
    } else {
      std::fprintf(stderr, "remoting-testhost: unknown option %s\n", argv[i]);
      return false;
    }
  }
  return options.tlsCertificate.empty() == options.tlsKey.empty();
}

// The one user of the settings, with 16 random salt bytes.
RemotingUser MakeHostUser() {
  RemotingUser user;
  user.privilege = 127;
  user.salt.resize(16);
  if (RAND_bytes(user.salt.data(), static_cast<int>(user.salt.size())) != 1) user.salt.clear();
  return user;
}

// Every log line of every category goes to standard error while it lives.
class StdErrLog {
 public:
  StdErrLog() {
    AcquireLogger();
    if (StdErrLogTarget* builtin = GetStdErrLogTarget()) builtin->Detach();
    target_.Configure(LogTargetSettings{kLogOkay, 0, 0, kDefaultLogLineTemplate});
    SetMinimumLogLevel(kLogOkay);
    SetExcludedLogCategories(0);
  }
  StdErrLog(const StdErrLog&) = delete;
  StdErrLog& operator=(const StdErrLog&) = delete;
  ~StdErrLog() {
    target_.Detach();
    ReleaseLogger();
  }

 private:
  StdErrLogTarget target_;
};

// Logs one response: the method, the route's template (never the request's
// path, which may carry a token) and the status.
void LogResponse(const HttpResponseData& response, const HttpRequestContext& context) {
  std::string method = context.method == static_cast<uint32_t>(HttpMethod::Other)
                           ? context.methodText
                           : std::string(HttpMethodName(static_cast<HttpMethod>(context.method)));
  const std::string route = RouteTemplateForLog(context);
  method = EscapeForLog(method);
  LogPrintf(kLogOkay, kLogNet, "HTTP %s %s %d", method.c_str(), route.c_str(),
            static_cast<int>(response.status));
}

// "https" with a TLS pair, else "http".
std::string Scheme(const Options& options) {
  return options.tlsCertificate.empty() ? "http" : "https";
}

// The HTTP/1.1 factory's settings for the local origin of port.
// writer: the remoting trace, or null.
HttpTransportSettings MakeHttpSettings(const Options& options, uint16_t port,
                                       SchedulerTraceWriter* writer) {
  HttpTransportSettings settings;
  settings.basePath = "/";
  settings.docsPath = options.docsPath;
  settings.compressionLevel = options.compressionLevel;
  settings.allowedOrigins = {Scheme(options) + "://127.0.0.1:" + std::to_string(port)};
  settings.cacheControl = "no-store";
  settings.secureOnly = options.secureOnly;
  settings.responseHook = [developer = options.developerOptions, writer](
                              HttpResponseData& response, HttpRequestContext& context) {
    LogResponse(response, context);
    OnHttpResponse(developer, writer, response, context);
  };
  settings.altSvcProtocols = options.altSvcProtocols;
  return settings;
}

// The WebSocket factory's settings as the host makes them for port.
// writer: the remoting trace, or null.
WebSocketTransportSettings MakeWebSocketSettings(const Options& options, uint16_t port,
                                                 SchedulerTraceWriter* writer) {
  WebSocketTransportSettings settings;
  settings.maxMessageSize = 65536;
  settings.maxFrameSize = 65536;
  settings.basePath = "/";
  settings.allowedOrigins = {Scheme(options) + "://127.0.0.1:" + std::to_string(port)};
  settings.secureOnly = options.secureOnly;
  settings.failureObserver = LogWebSocketFailure;
  settings.closeObserver = LogWebSocketClose;
  if (writer != nullptr) {
    // Each answer is recorded with the message it answers.
    settings.outboundObserver = [writer](WebSocketMessage& message,
                                         RemotingRequestContext& context) {
      if (!writer->RemotingFileOpen()) return;
      const auto* request = dynamic_cast<const WebSocketMessageContext*>(&context);
      WebSocketExchange exchange;
      exchange.messageStartTicks = context.startTicks;
      if (request != nullptr) exchange.messageText = request->message;
      exchange.replyKind = message.kind;
      if (message.kind == 1) {
        exchange.replyBytes = {reinterpret_cast<const uint8_t*>(message.text.data()),
                               message.text.size()};
      } else if (message.kind == 2) {
        exchange.replyBytes = message.bytes;
      }
      writer->WriteWebSocketExchange(exchange);
    };
  }
  return settings;
}

// The HTTP/2 factory's options: the HTTP/1.1 settings plus its own numbers.
Http2TransportOptions MakeHttp2Options(const HttpTransportSettings& http) {
  Http2TransportOptions options;
  static_cast<RestTransportSettings&>(options) = http;
  options.maxConcurrentStreams = 100;
  options.headerTableSize = 4096;
  options.securedOnly = http.secureOnly;
  options.allowLocalPlaintext = http.allowTrustedPlain;
  return options;
}

int Run(const Options& options) {
  StdErrLog log;

  // Signals are taken by sigwait below; every thread inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  std::unique_ptr<SchedulerTraceWriter> trace;
  if (options.developerOptions && !options.remotingTracePath.empty()) {
    trace = std::make_unique<SchedulerTraceWriter>("", options.remotingTracePath, false);
  }
  auto crypto = std::make_unique<OpenSslCryptoProvider>();
  // The TLS pair outlives the server, whose transports borrow it.
  X509Ptr tlsCertificate;
  EvpPkeyPtr tlsKey;
  if (!options.tlsCertificate.empty()) {
    if (!crypto->Initialize({"h2", "http/1.1"})) {
      LogPrintf(kLogError, kLogNet, "Failed to initialize remoting crypto provider");
      return 1;
    }
    tlsCertificate = ReadPemCertificate(options.tlsCertificate);
    tlsKey = ReadPemPrivateKey(options.tlsKey);
    if (tlsCertificate == nullptr || tlsKey == nullptr) return 1;
  }
  auto digests = std::make_shared<AcceptedDigestSet>();
  auto server = std::make_unique<RemotingServer>();
  RequestPool dispatcher(*server, kDispatcherThreads);

  if (!server->Bind("127.0.0.1", options.port)) {
    LogPrintf(kLogError, kLogNet, "Failed to bind remoting server at %s:%hu", "127.0.0.1",
              options.port);
    return 1;
  }
  if (!options.noCallback) {
    server->SetRequestCallback([&dispatcher](RemotingServer& owner,
                                             std::unique_ptr<RemotingRequest> request) {
      if (request == nullptr) return;
      // The pool stopped taking jobs: answer the request here.
      if (!dispatcher.Submit(request)) owner.RejectRequest(std::move(request));
    });
  }
  sockaddr_in bound{};
  server->GetBoundAddress(bound);
  const uint16_t port = ntohs(bound.sin_port);

  RemotingApiInfo info;
  info.title = "Remoting test host";
  info.description = "Test functions of the remoting server";
  info.serverUrl = Scheme(options) + "://127.0.0.1:" + std::to_string(port);
  server->SetApiInfo(info);

  RemotingAuthSettings settings;
  settings.routePrivilege = 127;
  settings.digestName = "sha256";
  settings.iterations = 1;
  settings.trustLocalConnections = 0;
  settings.cryptoProvider = crypto.get();
  settings.validator = MakeHostCredentialValidator(digests);
  settings.users[std::string(kHostUserName)] = MakeHostUser();
  server->SetAuthSettings(settings);
  if (options.token) digests->Add(server->HashPassword(kHostUserName, *options.token));

  server->InitializeRegistry();
  RegisterCoreFunctions(*server);
  RegisterStreamFunctions(*server, options.servedFile);
  RegisterEventFunctions(*server);
  RegisterDocsFunctions(*server);
  RegisterAsyncFunctions(*server);
  RegisterBindingFunctions(*server);
  RegisterHeaderFunctions(*server);
  RegisterUxFunctions(*server);
  RegisterSingletonFunctions(*server);
  if (!options.pluginFixture.empty() && !RegisterPluginFixture(*server, options.pluginFixture)) {
    LogPrintf(kLogError, kLogNet, "Unknown plugin fixture %s", options.pluginFixture.c_str());
    return 1;
  }

  if (tlsCertificate != nullptr) {
    SecureSocketTransportSettings tls;
    tls.context = crypto->Context();
    tls.certificateChain = {tlsCertificate.get()};
    tls.privateKey = tlsKey.get();
    tls.writeChunk = 16384;
    tls.verifyClient = false;
    if (options.insecureTlsVersions) {
      tls.insecureVersions = true;
      tls.cipherList = kInsecureTlsCipherList;
    }
    server->AddTransportFactory(std::make_unique<SecureSocketTransportFactory>(tls));
  }
  server->AddTransportFactory(
      std::make_unique<RemotingServerWebSocketTransportFactory>(MakeWebSocketSettings(options, port, trace.get())));
  server->AddTransportFactory(std::make_unique<TestTransportFactory>());
  const HttpTransportSettings http = MakeHttpSettings(options, port, trace.get());
  server->AddTransportFactory(std::make_unique<Http2TransportFactory>(MakeHttp2Options(http)));
  server->AddTransportFactory(std::make_unique<HttpTransportFactory>(http));
  server->SetIdleTimeout(options.idleTimeoutMs ? *options.idleTimeoutMs * 1'000'000
                                               : std::numeric_limits<int64_t>::max());
  if (options.handshakeTimeoutMs) {
    server->SetHandshakeTimeout(*options.handshakeTimeoutMs * 1'000'000);
  }
  if (!server->Start(info)) {
    LogPrintf(kLogError, kLogNet, "Failed to start remoting server listening at %s:%hu",
              "127.0.0.1", port);
    return 1;
  }
  std::printf("%u\n", static_cast<unsigned>(port));
  std::fflush(stdout);

  int received = 0;
  sigwait(&signals, &received);

  // Jobs in flight finish (and are answered) before the server goes away;
  // requests arriving meanwhile are refused by the callback.
  dispatcher.Stop();
  dispatcher.Join();
  UnregisterPluginFixture();
  server.reset();
  if (trace != nullptr) trace->Close();
  return 0;
}

}  // namespace
}  // namespace Kest

int main(int argc, char** argv) {
  Kest::Options options;
  if (!Kest::ParseOptions(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: remoting-testhost [--port=N] [--token=T] [--no-callback] "
                 "[--idle-timeout-ms=N] [--handshake-timeout-ms=N] [--secure-only] [--docs-path=P] "
                 "[--compression-level=N] [--tls-cert=PEM --tls-key=PEM] "
                 "[--insecure-tls-versions] [--developer-options] [--remoting-tracing=PATH] "
                 "[--alt-svc=P1,P2,...] [--serve-file=PATH] [--plugin-fixture=NAME]\n");
    return 2;
  }
  return Kest::Run(options);
}
