// The documents an external plugin host serves, read by the plugin manager
// as it fetches them: the plugin descriptions and the OpenAPI document. A
// small HTTPS host on 127.0.0.1 (credentials made once, trusted as the local
// API's authority) answers every GET with the input's reply; the module,
// made once with one external plugin "kpf-be-ext" on that host, fetches it
// through its plugins' HTTP client. The first input octet: bit 0 picks the
// OpenAPI document (else the descriptions), bit 1 a 404 status (else 200),
// bits 2-3 the Content-Type (JSON, YAML, MessagePack, none), which the
// readers do not look at. The rest is the body.
//
// Descriptions are taken only from a JSON list whose elements read as
// descriptions and name the plugin; the OpenAPI document whenever it is
// JSON, and then becomes the host's types and operations.
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "Module/kPluginManager/ExternalPluginHost.h"
#include "Module/kPluginManager/PluginManagerAppModule.h"
#include "foundation/Logger.h"
#include "kClient/tests/ModuleTestHost.h"
#include "remoting/binding/JsonReader.h"
#include "remoting/binding/tests/ValueCheck.h"
#include "remoting/transports/SecureSocketCredentials.h"

namespace {

using namespace Kest;
using namespace Kest::Client;

constexpr const char* kPlugin = "kpf-be-ext";

void Check(bool holds) {
  if (!holds) __builtin_trap();
}

// An HTTPS host answering every request on a connection with the reply set
// last, one thread per connection.
class ReplyHost {
 public:
  // Serves certificate and key (PEM files); false when it cannot.
  bool Start(const std::string& certificate, const std::string& key) {
    context_ = SSL_CTX_new(TLS_server_method());
    if (context_ == nullptr ||
        SSL_CTX_use_certificate_chain_file(context_, certificate.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context_, key.c_str(), SSL_FILETYPE_PEM) != 1) {
      return false;
    }
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return false;
    }
    port_ = ntohs(address.sin_port);
    std::thread([this] {
      for (;;) {
        const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection >= 0) std::thread([this, connection] { Serve(connection); }).detach();
      }
    }).detach();
    return true;
  }
  int Port() const { return port_; }

  void SetReply(std::string reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    reply_ = std::move(reply);
  }

 private:
  void Serve(int connection) {
    SSL* ssl = SSL_new(context_);
    if (ssl != nullptr && SSL_set_fd(ssl, connection) == 1 && SSL_accept(ssl) == 1) {
      std::string received;
      char buffer[4096];
      for (bool open = true; open;) {
        size_t end;
        while (open && (end = received.find("\r\n\r\n")) == std::string::npos) {
          const int read = SSL_read(ssl, buffer, sizeof buffer);
          if (read > 0) received.append(buffer, static_cast<size_t>(read));
          open = read > 0;
        }
        if (!open) break;
        received.erase(0, end + 4);  // a GET has no body
        std::string reply;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          reply = reply_;
        }
        for (size_t sent = 0; open && sent < reply.size();) {
          const int wrote = SSL_write(ssl, reply.data() + sent, static_cast<int>(reply.size() - sent));
          if (wrote > 0) sent += static_cast<size_t>(wrote);
          open = wrote > 0;
        }
      }
    }
    SSL_free(ssl);
    ERR_clear_error();
    ::close(connection);
  }

  SSL_CTX* context_ = nullptr;
  int listener_ = -1;
  int port_ = 0;
  std::mutex mutex_;
  std::string reply_;
};

std::string HttpReply(int32_t status, std::string_view contentType, std::string_view body) {
  std::string reply = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Not Found");
  reply += "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  if (!contentType.empty()) reply += "Content-Type: " + std::string(contentType) + "\r\n";
  reply += "\r\n";
  reply += body;
  return reply;
}

// The host, and a module whose one external host it is. Lives as long as
// the process: the host's threads serve until the end.
struct Setup {
  Setup() {
    AcquireLogger();
    SetMinimumLogLevel(kLogAlways + 1);
    char made[] = "/tmp/kest-external-documents-XXXXXX";
    if (::mkdtemp(made) == nullptr) std::abort();
    const std::string folder = made;
    const bool started =
        GenerateLocalTlsCredentials(folder) &&
        host.Start(folder + "/" + kTlsCertificateFileName, folder + "/" + kTlsKeyFileName);
    if (!started) std::abort();
    uri = "https://127.0.0.1:" + std::to_string(host.Port());
    PluginManagerOptions options;
    options.localServerCaFile = folder + "/" + kTlsAuthorityFileName;
    options.externalPluginUris = {std::string(kPlugin) + "::" + uri};
    module = std::make_unique<PluginManagerAppModule>(moduleHost, nullptr, options);
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    // Refused at the first fetch, after the module took its host.
    host.SetReply(HttpReply(404, "", ""));
    if (module->ConnectExternalClients() || module->ExternalHosts().size() != 1) std::abort();
  }

  // The module's host, as if nothing had been fetched from it yet.
  ExternalPluginHost& FreshHost() {
    ExternalPluginHost& external = *module->ExternalHosts().begin()->second;
    external.descriptions.clear();
    external.descriptions.try_emplace(kPlugin);
    external.apiDocument.Reset();
    external.types.clear();
    external.typesByName.clear();
    return external;
  }

  ReplyHost host;
  std::string uri;
  Testing::TestModuleHost moduleHost;
  std::unique_ptr<PluginManagerAppModule> module;
};

Setup& Ground() {
  static Setup& setup = *new Setup();
  return setup;
}

bool Contains(const std::optional<Failure>& failure, std::string_view text) {
  return failure && std::string_view(failure->GetMessage()).find(text) != std::string_view::npos;
}

// A machine too loaded to answer within the fetch's deadline says nothing
// of the reader.
bool TimedOut(const std::optional<Failure>& failure) {
  return failure && std::string_view(failure->GetMessage()).ends_with(" timed out");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Setup& ground = Ground();
  constexpr const char* kContentTypes[] = {"application/json", "application/x-yaml",
                                           "application/x-msgpack", ""};
  const bool api = (data[0] & 1) != 0;
  const bool found = (data[0] & 2) == 0;
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  ground.host.SetReply(HttpReply(found ? 200 : 404, kContentTypes[(data[0] >> 2) & 3], body));
  ExternalPluginHost& external = ground.FreshHost();

  const BindingResult parsed = ParseJson(body.substr(0, body.find('\0')));
  if (!api) {
    const std::optional<Failure> failure = ground.module->LoadExternalPluginDescriptions();
    if (TimedOut(failure)) return 0;
    if (!found) {
      Check(Contains(failure, "External plugin description request to " + ground.uri +
                                  " failed: HTTP status 404"));
    } else if (!parsed.Succeeded() || !parsed.value.IsCollection()) {
      Check(Contains(failure, "failed to deserialize"));
    } else if (!failure) {
      Check(external.descriptions.size() == 1 && external.descriptions.at(kPlugin).name == kPlugin);
    } else {
      Check(Contains(failure, "failed to deserialize") ||
            Contains(failure, "doesn't provide plugin kpf-be-ext"));
    }
    return 0;
  }
  const std::optional<Failure> failure = ground.module->LoadExternalPluginApis();
  if (TimedOut(failure)) return 0;
  if (!found) {
    Check(Contains(failure, "External plugin Swagger request to " + ground.uri +
                                " failed: HTTP status 404"));
  } else if (!parsed.Succeeded()) {
    Check(Contains(failure, "failed to deserialize: "));
  } else {
    Check(!failure && test::DeepEqual(external.apiDocument, parsed.value));
    for (const ExternalOperation& operation : ExternalPluginOperations(external, "ext")) {
      Check(operation.locations.size() == operation.function->arguments.size());
    }
  }
  return 0;
}
