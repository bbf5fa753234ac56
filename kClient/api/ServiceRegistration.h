// Announcing the host to the service registry: one instance record, sent to
// the servers system.yaml names for the current region and to the one server
// the command line may name, and withdrawn from both at shut-down.
//
// Main thread only; the registry clients do the network work on their own
// threads.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kClient/core/HostApiTypes.h"
#include "services/DiscoveryInstance.h"

namespace Kest::Client {

class InstallSettings;

// The fixed VIP address of the host's instance, also its "service-location".
inline constexpr const char* kRegistryVipAddress = "kestclient-local";

// What the instance record is built from.
struct RegistryIdentity {
  std::string applicationName;
  std::string listenAddress;
  uint16_t port = 0;
  bool useHttp = false;
  BuildInfo build;  // its version gives "app-version"
};

// "KESTCLIENT." + the application name.
std::string RegistryApplicationName(const std::string& applicationName);
// The version up to (not including) its last "."; the whole text without one.
std::string RegistryAppVersion(const std::string& version);
DiscoveryInstance MakeRegistryInstance(const RegistryIdentity& identity);

// The two operations the host asks of a registry client; both only queue.
class IRegistryClient {
 public:
  virtual ~IRegistryClient() = default;
  virtual void RegisterInstance(const DiscoveryInstance& instance) = 0;
  virtual void UnregisterInstance(const std::string& application,
                                  const std::string& instanceId) = 0;
};

// Makes and starts a client for servers; none when it cannot start.
using RegistryClientFactory = std::function<std::unique_ptr<IRegistryClient>(
    InstallSettings* settings, const std::vector<std::string>& servers)>;

// The default factory: a started DiscoveryClient (worker thread running, no
// DNS look-up); none when its start fails.
std::unique_ptr<IRegistryClient> MakeDiscoveryClient(InstallSettings* settings,
                                                     const std::vector<std::string>& servers);

class ServiceRegistration {
 public:
  explicit ServiceRegistration(RegistryClientFactory factory = MakeDiscoveryClient);
  ~ServiceRegistration();
  ServiceRegistration(const ServiceRegistration&) = delete;
  ServiceRegistration& operator=(const ServiceRegistration&) = delete;

  // Registers with the configured servers (region_data.<region>.servers.
  // service_discovery_urls, when it is an array) and with the server of
  // "--register-with-service-discovery-url=" (one text, never split). Once.
  void Register(const RegistryIdentity& identity, InstallSettings* settings,
                const std::vector<std::string>& arguments);
  // Unregisters from the command-line client, then the configured one.
  void Unregister();

  // Stops the clients' workers (the command-line client first).
  void Reset();

  void SetFactory(RegistryClientFactory factory) { factory_ = std::move(factory); }
  bool HasConfiguredClient() const { return configured_ != nullptr; }
  bool HasCommandLineClient() const { return commandLine_ != nullptr; }

 private:
  RegistryClientFactory factory_;
  std::unique_ptr<IRegistryClient> configured_;
  std::unique_ptr<IRegistryClient> commandLine_;
  std::string application_;
  std::string instanceId_;
};

}  // namespace Kest::Client
