// PluginBinding: the plugin manager's record of one plugin, a copy of its
// description plus what the host holds for it at run time (library, entry
// point, interface record, callbacks, subscriptions, mounted archives, order
// numbers). PluginResource is the diagnostic view of a binding that the
// local API serves, with the module's other registered types.
//
// Bindings are created and changed on the main thread; the subscription map
// is guarded by its own mutex.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Module/kPluginManager/PluginLibraryLoading.h"
#include "Module/kPluginManager/PluginMetadata.h"
#include "foundation/PlatformServices.h"
#include "foundation/Stream.h"
#include "foundation/Version.h"
#include "remoting/binding/StaticType.h"
#include "remoting/binding/kest_plugin_abi.h"
#include "remoting/server/CallGuard.h"
#include "remoting/server/RemotingBindingModule.h"

namespace Kest {
class BindingRegistry;
}

namespace Kest::Client {

// The payload of "OnRegionLocaleChanged".
struct PluginRegionLocaleChangedEvent {
  std::string region;
  std::string locale;
};

// One dependency or implemented contract of a plugin.
struct PluginResourceContract {
  std::string fullName;
  std::string version;
};

// The diagnostic view of one binding (members in serialised order).
struct PluginResource {
  std::string fullName;
  std::string shortName;
  std::string version;
  std::string supertype;
  std::string subtype;
  std::string app;
  std::string feature;
  std::string dynLibFileName;
  std::string dynLibPath;
  std::string pluginInfoApiSemVer;
  std::string threadingModel;
  bool isDynamicLibraryLoaded = false;
  bool isDynamicLibraryInited = false;
  bool standalone = false;
  std::string externalUri;
  std::vector<std::string> assetBundleNames;
  std::map<std::string, std::string> mountedAssetBundles;
  int32_t orderDynamicLibraryLoaded = -1;
  int32_t orderDynamicLibraryInited = -1;
  int32_t orderWADFileMounted = -1;
  std::vector<PluginResourceContract> dependencies;
  std::vector<PluginResourceContract> implementedContracts;
};

// A plugin's event subscription: the plugin's handler and its user data.
struct PluginSubscription {
  void* handler = nullptr;
  void* userData = nullptr;
};

class PluginManagerAppModule;
struct PluginBinding;

// The user data of one forwarded function of an externally served plugin:
// its binding and, per declared argument, its name and location code.
struct ExternalCallTarget {
  PluginManagerAppModule* module = nullptr;
  PluginBinding* binding = nullptr;
  std::vector<std::pair<std::string, int32_t>> arguments;
};

struct PluginBinding {
  explicit PluginBinding(const PluginDescription& description) : description(description) {}
  PluginBinding(const PluginBinding&) = delete;
  PluginBinding& operator=(const PluginBinding&) = delete;

  const PluginName& Name() const { return description.name; }

  // The description as it was when the binding was made.
  PluginDescription description;

  std::string dynLibFileName;  // base name + ".so"
  std::string dynLibPath;      // the full path once loaded
  // The sealed copies of the library file and of its "$ORIGIN"
  // dependencies that were checked and loaded; kept open while the library
  // is loaded (plugins of the uniplugin library share them), and closed
  // after it, being declared before it.
  std::shared_ptr<const SealedPluginLibrary> libraryCopy;
  DynamicLibrary library;      // unloaded with the binding
  PluginEntryFunction entryPoint = nullptr;
  PluginInterface pluginInterface{};  // zeroed; the plugin fills it
  // Interface version the plugin reported after initialization.
  SemanticVersion apiVersion;
  // The plugin's function table as registered functions; destroyed by the
  // plugin's finalization (its functions then answer as gone).
  std::unique_ptr<RemotingBindingModule> bindingModule;
  PluginHostCallbacks hostCallbacks{};
  // The gate in front of the plugin's code: every function pointer of the
  // plugin that the host keeps (event callbacks, jobs, HTTP completions) is
  // called through it. Disabled before the library is unloaded and before
  // the binding is destroyed; held by jobs that may outlive the binding.
  std::shared_ptr<CallGuard> callGuard = std::make_shared<CallGuard>();
  std::mutex subscriptionsMutex;
  std::unordered_map<std::string, PluginSubscription> subscriptions;  // by subscriptionsMutex
  // The (event name, subscription id) pairs under which the plugin has a
  // handler in the host registry; by subscriptionsMutex.
  std::set<std::pair<std::string, uint32_t>> eventHandlers;
  // -1, then the next value of its process-wide counter.
  int32_t loadOrder = -1;
  int32_t initOrder = -1;
  std::unordered_map<std::string, std::string> mountedBundles;  // bundle -> archive path
  int32_t mountOrder = -1;
  // Forwarded functions of an externally served plugin, by "<METHOD> <path>".
  std::unordered_map<std::string, std::unique_ptr<ExternalCallTarget>> externalFunctions;
};

// "unknown" (0), "dedicated", "sequential", "concurrent", "parallel" (1-4),
// "invalid(N)" for any other value.
std::string ThreadingModelText(PluginThreadingModel model);

// The diagnostic view of binding.
PluginResource MakePluginResource(const PluginBinding& binding);

// The module's own types, in this order: PluginRegionLocaleChangedEvent, the
// event "OnRegionLocaleChanged", PluginManagerState, PluginManagerResource,
// the description types. A type already registered is kept.
void RegisterPluginManagerModuleTypes(BindingRegistry& registry);
// PluginResourceContract, then PluginResource, each tagged "Plugins",
// "Plugin Manager" and "Plugin Manager Diagnostics".
void RegisterPluginDiagnosticTypes(BindingRegistry& registry);

inline constexpr char kRegionLocaleChangedEventName[] = "OnRegionLocaleChanged";

}  // namespace Kest::Client

namespace Kest {
template <>
struct StaticTypeId<Client::PluginRegionLocaleChangedEvent> {
  static constexpr uint32_t kId = StaticTypeIds::kPluginRegionLocaleChangedEvent;
};
template <>
struct StaticTypeId<Client::PluginResourceContract> {
  static constexpr uint32_t kId = StaticTypeIds::kPluginResourceContract;
};
template <>
struct StaticTypeId<Client::PluginResource> {
  static constexpr uint32_t kId = StaticTypeIds::kPluginResource;
};
template <>
struct StaticTypeId<std::vector<Client::PluginResourceContract>> {
  static constexpr uint32_t kId = StaticTypeIds::kPluginResourceContractVector;
};
template <>
struct StaticTypeId<std::vector<Client::PluginResource>> {
  static constexpr uint32_t kId = StaticTypeIds::kPluginResourceVector;
};
template <>
struct StaticTypeId<std::vector<Client::PluginDescriptionResource>> {
  static constexpr uint32_t kId = StaticTypeIds::kPluginDescriptionResourceVector;
};
}  // namespace Kest
