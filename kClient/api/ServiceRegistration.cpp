/*
 * Builds the host's instance record and hands it to up to two registry clients, one for the
 * servers configured for the region and one for the server given on the command line. Register
 * saves the application name and instance id that Unregister later sends, and creates each client
 * through the replaceable factory. The two clients are independent: one may be absent or fail to
 * start without affecting the other. Unregister has to run before Reset, because Reset destroys
 * the clients it would use.
 */
#include "kClient/api/ServiceRegistration.h"

#include "foundation/CommandLineOptions.h"
#include "foundation/Logger.h"
#include "kClient/settings/InstallSettings.h"
#include "services/DiscoveryClient.h"

namespace Kest::Client {

namespace {

// Adapts DiscoveryClient to the two-operation interface. Start is not part of that interface, so
// MakeDiscoveryClient calls it while it still has the concrete type.
class DiscoveryRegistryClient final : public IRegistryClient {
 public:
  DiscoveryRegistryClient() : client_(DiscoveryClientOptions{}) {}
  bool Start(const std::vector<std::string>& servers) { return client_.Start(servers, ""); }
  void RegisterInstance(const DiscoveryInstance& instance) override {
    client_.RegisterInstance(instance);
  }
  void UnregisterInstance(const std::string& application, const std::string& instanceId) override {
    client_.UnregisterInstance(application, instanceId);
  }

 private:
  DiscoveryClient client_;
};

std::string InstanceId(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// A client for servers that has been handed the instance; none (after
// logging failure) when the factory gives none.
std::unique_ptr<IRegistryClient> StartRegistered(const RegistryClientFactory& factory,
                                                 InstallSettings* settings,
                                                 const std::vector<std::string>& servers,
                                                 const DiscoveryInstance& instance,
                                                 const char* failure) {
  // The factory must hold a callable, since calling an empty std::function throws.
  std::unique_ptr<IRegistryClient> client = factory(settings, servers);
  if (client != nullptr) {
    client->RegisterInstance(instance);
  } else {
    LogPrintf(kLogError, kLogDbg, "%s", failure);
  }
  return client;
}

}  // namespace

std::string RegistryApplicationName(const std::string& applicationName) {
  return "KESTCLIENT." + applicationName;
}

std::string RegistryAppVersion(const std::string& version) {
  const size_t dot = version.rfind('.');
  return dot == std::string::npos ? version : version.substr(0, dot);
}

DiscoveryInstance MakeRegistryInstance(const RegistryIdentity& identity) {
  DiscoveryInstance instance;
  // Register keeps this host name as the instance id for Unregister, so both must stay the same
  // text.
  instance.hostName = InstanceId(identity.port);
  instance.app = RegistryApplicationName(identity.applicationName);
  instance.ipAddr = identity.listenAddress;
  instance.status = InstanceStatus::kUp;
  instance.vipAddress = {kRegistryVipAddress};
  // The secure port is set in both cases, the plain one only when HTTP is allowed: port 2999
  // without HTTP gives port 0 and securePort 2999.
  instance.port = identity.useHttp ? identity.port : 0;
  instance.securePort = identity.port;
  instance.dataCenterInfo.name = DataCenterName::kMyOwn;
  auto& metadata = instance.metadata;
  const BuildInfo& build = identity.build;
  metadata["app-version"] = RegistryAppVersion(build.version);
  metadata["service-location"] = kRegistryVipAddress;
  metadata["content-build-id"] = std::to_string(build.contentBuildId);
  metadata["code-build-id"] = std::to_string(build.codeBuildId);
  metadata["game-data-build-id"] = std::to_string(build.gameDataBuildId);
  metadata["branch"] = build.branch;
  metadata["branch-full"] = build.branchFull;
  metadata["game-branch"] = build.gameBranch;
  metadata["game-branch-full"] = build.gameBranchFull;
  metadata["patchline"] = build.patchline;
  metadata["patchline-visible-name"] = build.patchlineVisibleName;
  return instance;
}

// The settings parameter is unused but needed for the signature to fit RegistryClientFactory.
std::unique_ptr<IRegistryClient> MakeDiscoveryClient(InstallSettings* /*settings*/,
                                                     const std::vector<std::string>& servers) {
  auto client = std::make_unique<DiscoveryRegistryClient>();
  // A client that fails to start is destroyed here, and the null result makes StartRegistered log
  // the failure.
  if (!client->Start(servers)) return nullptr;
  return client;
}

ServiceRegistration::ServiceRegistration(RegistryClientFactory factory)
    : factory_(std::move(factory)) {}

ServiceRegistration::~ServiceRegistration() { Reset(); }

// Sends no withdrawal itself. The factory and the saved ids remain, so a later Register can create
// new clients.
void ServiceRegistration::Reset() {
  commandLine_.reset();
  configured_.reset();
}

void ServiceRegistration::Register(const RegistryIdentity& identity, InstallSettings* settings,
                                   const std::vector<std::string>& arguments) {
  const DiscoveryInstance instance = MakeRegistryInstance(identity);
  application_ = instance.app;
  instanceId_ = instance.hostName;
  // An existing client is kept, so a repeated call does not register it twice; after a failed
  // start the pointer is still null and the next call tries again.
  if (settings != nullptr && configured_ == nullptr) {
    const BindingProperty& urls = settings->SystemSettings()
                                      .GetMember("region_data")
                                      .GetMember(settings->GetRegion())
                                      .GetMember("servers")
                                      .GetMember("service_discovery_urls");
    // When the value is not a collection, no configured client is made and nothing is logged. An
    // empty collection still reaches the factory, as an empty server list.
    if (urls.IsCollection()) {
      std::vector<std::string> servers;
      for (const BindingProperty& url : urls.Elements()) servers.push_back(url.ToString());
      configured_ = StartRegistered(factory_, settings, servers, instance,
                                    "Failed to create the config discovery client.");
    }
  }
  const std::optional<std::string> server =
      GetOptionValue("register-with-service-discovery-url", arguments);
  // Does not depend on the settings, so the command line server is registered even when settings
  // is null; the factory then receives that null.
  if (server.has_value() && commandLine_ == nullptr) {
    commandLine_ = StartRegistered(factory_, settings, {*server}, instance,
                                   "Failed to create the command line discovery client.");
  }
}

// Does nothing for a client that was not created. The clients stay alive afterwards, until Reset
// or the destructor.
void ServiceRegistration::Unregister() {
  if (commandLine_ != nullptr) commandLine_->UnregisterInstance(application_, instanceId_);
  if (configured_ != nullptr) configured_->UnregisterInstance(application_, instanceId_);
}

}  // namespace Kest::Client
