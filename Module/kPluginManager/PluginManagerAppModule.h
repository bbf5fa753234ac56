// PluginManagerAppModule: the module that owns every plugin. It reads the
// plugin manifest and descriptions, validates them, registers each plugin
// with the scheduler, keeps one PluginBinding per plugin, serves the
// "/plugin-manager/" endpoints, publishes its status and collects the
// plugins' allocation statistics.
//
// Threads: construction, the lifecycle operations, the endpoints (module
// jobs on the main thread) and destruction run on the main thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "Module/kPluginManager/ExternalPluginHost.h"
#include "foundation/Failure.h"
#include "Module/kPluginManager/PluginBinding.h"
#include "Module/kPluginManager/PluginFileSystem.h"
#include "Module/kPluginManager/PluginLibraryLoading.h"
#include "Module/kPluginManager/PluginMetadata.h"
#include "Module/kPluginManager/PluginStats.h"
#include "Module/kPluginManager/WadArchive.h"
#include "kClient/core/HostApiTypes.h"
#include "kClient/core/RemoteAppModule.h"
#include "remoting/binding/Registry.h"
#include "remoting/server/EndpointRegistration.h"
#include "net/HttpClient.h"

namespace Kest::Client {

class CodeSigningTrust;
class InstallSettings;
struct PluginAsyncHttpRequest;

// The file name suffix of plugin libraries.
inline constexpr char kPluginLibrarySuffix[] = ".so";

// The construction parameters the start-up takes from its options.
struct PluginManagerOptions {
  std::optional<std::string> pluginsPath;      // "plugins-path"
  std::optional<std::string> pluginsDataPath;  // "plugins-data-path"
  std::string uniplugin;                       // "uniplugin"
  std::vector<std::string> externalPluginUris;  // "external-plugins" split at ";"
  std::string manifestName = kDefaultPluginManifestName;  // "manifest-name"
  bool ignorePluginVersions = false;  // "--ignore-plugin-versions"
  bool deferLoading = false;          // "quick-launch" without "headless"
  bool checkPluginSignatures = true;
  bool warmPluginLibraries = true;
  // The anchors plugin libraries are checked against; null: none, and every
  // library is refused.
  std::shared_ptr<const CodeSigningTrust> codeSigningTrust;
  // PEM file of the local API's certificate authority (empty: none), trusted
  // by the plugins' HTTP client so plugins can reach the local API.
  std::string localServerCaFile;
  // PEM file of the key asset bundles are verified with (system.yaml
  // plugins.wad_public_key under the install root); empty: none, and no
  // bundle mounts.
  std::string wadPublicKeyFile;
};

// Reads the plugin manager's options from the host's arguments.
PluginManagerOptions ReadPluginManagerOptions(const std::vector<std::string>& arguments);
// The options of a host run: those of its arguments, and the local API's
// certificate authority under installRoot as systemSettings name it (made
// first when the local API has no files yet), the asset bundles' key and the
// code-signing anchors.
PluginManagerOptions MakeHostPluginManagerOptions(const std::vector<std::string>& arguments,
                                                  const std::string& installRoot,
                                                  const BindingProperty& systemSettings);

// The phase recorder of the plugin host's steps. The default records
// through PhaseStack; tests install their own. Main thread.
struct PluginPhaseRecorder {
  std::function<int32_t(const std::string& name, bool major)> begin;
  std::function<void(int32_t id)> end;
};
void SetPluginPhaseRecorder(PluginPhaseRecorder recorder);

// The asset bundles' key from a PEM file; null (with an error line) when the
// file holds none, null without a line for an empty path.
WadVerificationKey LoadPluginWadKey(const std::string& pemPath);

// Seams of steps that tests replace, those of the library load among them.
struct PluginManagerSeams : PluginLibrarySeams {
  // Runs right after the descriptions were loaded, before validation.
  std::function<void(PluginMetadata&)> afterDescriptionsLoaded;
  // Backends are taken to have no library: nothing is loaded or entered.
  bool withoutLibraries = false;
  // Every initializer job is refused, as by a scheduler without the
  // plugin's queue.
  bool refuseInitializers = false;
};

class PluginManagerAppModule final : public RemoteAppModule {
 public:
  using Seams = PluginManagerSeams;

  // settings is borrowed (may be null; then no locale is known) and outlives
  // the module. Registers the caller "internet" and starts the plugins'
  // HTTP client.
  PluginManagerAppModule(IModuleHost& host, InstallSettings* settings,
                         PluginManagerOptions options, Seams seams = {});
  ~PluginManagerAppModule() override;

  // Manifest, external hosts, descriptions, validation, scheduler
  // registration. Code 2 on bad plugin data, 1 when an external plugin host
  // cannot be used.
  ModuleResult Initialize() override;
  // Bindings, archives, and the plugins unless loading is deferred.
  ModuleResult Start() override;
  void Stop() override;
  void OnRegionLocaleChanged(const std::string& region, const std::string& locale) override;
  void RegisterApi(RemotingServer& server) override;

  // Loads and initializes the backend plugins once; later calls succeed at
  // once.
  ModuleResult LoadAndInitializePlugins();
  // Checks and loads one binding's library and finds its entry; warmMs and
  // loadMs receive the milliseconds spent. Codes: "null_pb",
  // "already_loaded", "getcwd", "cant_load", "no_init" (1), "sign_fail" (3).
  ModuleResult LoadPluginDynamicLibrary(PluginBinding* binding, double& warmMs, double& loadMs);
  // Enters a loaded plugin, registers its functions and runs its initializer
  // on its queue while the main thread keeps serving main-thread jobs.
  void InitializePlugin(PluginBinding& binding);

  // The binding whose full name equals name's (case-sensitive), or null.
  PluginBinding* FindPlugin(const PluginName& name) const;
  // "{plugin}" of a path: a full name when it begins with "kpf-", else a
  // backend's short name.
  static PluginName PluginNameFromParameter(const std::string& text);
  // Converts resource through the server registry and fires it as a
  // JSON-API event of uri; nothing (and no log line) when it does not
  // convert.
  void PublishResourceEvent(PluginResourceEventType type, const std::string& uri,
                            const PluginManagerResource& resource);

  // Parses the "external-plugins" definitions into externalHosts, fetches
  // every host's descriptions and OpenAPI document and connects a remoting
  // client to each. True at once without definitions; false after an error
  // line.
  bool ConnectExternalClients();
  // GETs "/plugin-manager/v2/descriptions" of every host at once, under one
  // 5 s deadline; the first failure ends it.
  std::optional<Failure> LoadExternalPluginDescriptions();
  // The same for "/swagger/v3/openapi.json", then each host's types.
  std::optional<Failure> LoadExternalPluginApis();
  // Subscribes OnExternalResourceEvent to every host's "OnJsonApiEvent" and
  // starts the host's event thread (100 ms slices until stopped).
  void StartExternalClientThreads();
  // Ends every host's event thread and destroys its remoting client.
  void StopExternalClients();
  // Registers the operations of the plugin's host under "/<short name>/" as
  // the plugin's functions, each forwarded to the host.
  void RegisterExternalPluginApi(PluginBinding& binding);
  // Relays one event of an external host as an event of the external plugin
  // its "uri" names; any other event is dropped. Runs on a host's thread.
  void OnExternalResourceEvent(const BindingProperty& event);
  // The external hosts by base URI.
  const std::unordered_map<std::string, std::unique_ptr<ExternalPluginHost>>& ExternalHosts()
      const {
    return externalHosts_;
  }

  // The statistics endpoint: collect, then the totals and deltas tables.
  void LogPluginStats();

  // The endpoint handlers.
  RemotingTypedResult<PluginManagerResource> GetStatus() const;
  RemotingResult PostLoad();
  std::vector<PluginResource> GetPlugins() const;
  RemotingTypedResult<PluginResource> GetPlugin(const std::string& plugin) const;
  std::vector<PluginDescriptionResource> GetDescriptions() const;
  RemotingTypedResult<PluginDescriptionResource> GetDescription(const std::string& plugin) const;
  RemotingResult GetPluginsManifest() const;
  // The asset endpoints: the plugin's file found first in its region and
  // locale folders, with ETag, Content-Type and Cache-Control; 304 without a
  // body when ifNoneMatch (may be absent) equals the ETag. Failures: "Failed to
  // serve /%1/assets/%2" (GET), "Failed to find /%1/assets/%2" (HEAD), also
  // for a plugin or path that would leave the plugin's folders.
  RemotingResult GetAsset(const std::string& plugin, const std::string& path,
                          const std::optional<std::string>& ifNoneMatch);
  RemotingResult HeadAsset(const std::string& plugin, const std::string& path,
                           const std::optional<std::string>& ifNoneMatch);

  // The plugin HTTP bridge (PluginHttpBridge.cpp). Sends request through the
  // plugins' HTTP client and fills out, waiting on the calling thread (a
  // dispatcher keeps serving its module meanwhile); callbacks names the
  // calling plugin.
  void SendPluginHttpRequest(const PluginHostCallbacks& callbacks, PluginHttpResponse& out,
                             const PluginHttpRequest& request);
  // Sends through the plugins' HTTP client and waits for the reply: a
  // dispatcher keeps serving its jobs (a job is traced as paused with
  // "HTTP: <method> <url>"), any other thread blocks.
  HttpClient::Response SendAndWaitForReply(HttpClient::Request send);
  // Queues the hand-back of an asynchronous answer on the plugin's queue.
  void DispatchHttpCompletion(const PluginHostCallbacks& callbacks,
                              const std::shared_ptr<PluginAsyncHttpRequest>& exchange);
  // The next id of a plugin HTTP request (from 1).
  uint32_t NextHttpRequestId() { return nextHttpRequestId_.fetch_add(1); }

  PluginManagerState State() const { return state_; }
  PluginMetadata& Metadata() { return metadata_; }
  std::vector<std::unique_ptr<PluginBinding>>& Bindings() { return bindings_; }
  PluginStatsTable& Stats() { return stats_; }
  const BindingRegistry& OwnRegistry() const { return ownRegistry_; }

 private:
  void RegisterPluginWithScheduler(PluginDescription& description);
  void CreatePluginBindings();
  void MountAllWADFiles();
  void MountWADFile(PluginBinding* binding);
  void MountAssetBundle(PluginBinding& binding, const std::string& bundle);
  void UnmountAllWADFiles();
  void UnmountWADFile(PluginBinding* binding);
  // The plugin's asset folders in lookup order, each ending in "\".
  std::vector<std::string> AssetCandidates(const std::string& plugin) const;
  // The asset file at candidate (relative to the plugin roots), from the
  // first root where a provider has it, through the providers in order; on
  // disk only a regular file reached without following a link below the
  // root. Null when there is none.
  std::unique_ptr<Stream> OpenAssetFile(const std::string& candidate) const;
  RemotingResult OpenAsset(const std::string& candidate, const std::string& ifNoneMatch);
  static void SetAssetHeaders(RemotingResult& result, const std::string& candidate,
                              const std::string& etag, const std::string& ifNoneMatch);
  void RegisterAssetEndpoints(RemotingServer& server);
  ModuleResult LoadDynamicLibraries();
  // The steps of LoadPluginDynamicLibrary.
  // Sets the binding's dynLibFileName; fullPath receives the path FindFile
  // found (empty when none) and path the same as an absolute path of this
  // system. False when the current directory cannot be read.
  bool LocatePluginLibrary(PluginBinding& binding, std::string& fullPath, std::string& path);
  // The signature check (sealed receives the checked copies; "sign_fail"
  // when refused) or, with checks off, the warming; once for the uniplugin
  // library, whose later loads take the first one's copies. subPhases tells
  // whether the step's phase was recorded.
  ModuleResult CheckPluginLibrary(const PluginBinding& binding, const std::string& path,
                                  std::shared_ptr<const SealedPluginLibrary>& sealed,
                                  double& warmMs, bool& subPhases);
  // Loads the checked copies (or, with checks off, the file at path) into
  // the binding's library: "cant_load", or "sign_fail" when a library
  // mapped is not its checked copy.
  ModuleResult LoadCheckedLibrary(PluginBinding& binding, const std::string& path,
                                  const SealedPluginLibrary* sealed, bool subPhases);
  // Finds the loaded library's entry: "load_<short name>", else "Create";
  // "no_init" when neither is there.
  static ModuleResult FindPluginEntry(PluginBinding& binding);
  void UninitializePlugin(PluginBinding& binding);
  void UnloadPluginDynamicLibrary(PluginBinding& binding);
  // Each manifest entry (preloaded first) with its description, or the
  // "Couldn't find plugin desc" line.
  template <typename F>
  void ForEachDescribedEntry(F&& body);
  // GETs path of every external host at once and hands each answer in turn
  // to handle until one deadline; timedOut and failed are the failure
  // templates ({uri}, {error}).
  std::optional<Failure> FetchFromExternalHosts(
      const char* path, const char* timedOut, const char* failed,
      const std::function<std::optional<Failure>(ExternalPluginHost&, HttpClient::Response&)>&
          handle);

  PluginManagerState state_ = PluginManagerState::NotReady;  // main thread
  InstallSettings* settings_;
  PluginFileSystem fileSystem_;
  // Asset bundles are verified with it; null mounts nothing. Set at
  // construction.
  WadVerificationKey wadKey_;
  std::string uniplugin_;
  std::string manifestName_;
  bool pluginsInitialized_ = false;  // main thread
  // Full name of the plugin whose library last failed to load; main thread.
  std::string loadFailedPlugin_;
  std::vector<std::string> externalPluginUris_;
  // By base URI; filled by ConnectExternalClients, kept until destruction.
  std::unordered_map<std::string, std::unique_ptr<ExternalPluginHost>> externalHosts_;
  BindingRegistry ownRegistry_;
  PluginMetadata metadata_;
  bool deferLoading_;
  bool ignorePluginVersions_;
  bool checkPluginSignatures_;
  bool warmPluginLibraries_;
  std::shared_ptr<const CodeSigningTrust> codeSigningTrust_;
  // Loads of the shared uniplugin library so far.
  int32_t uniPluginLoadCount_ = 0;
  // The checked copies of the uniplugin library, which its later loads map.
  std::shared_ptr<const SealedPluginLibrary> uniPluginCopy_;
  Seams seams_;
  HttpClient::Options pluginHttpOptions_;
  std::unique_ptr<HttpClient> pluginHttpClient_;
  // Atomic: plugins draw request ids from their own threads.
  std::atomic<uint32_t> nextHttpRequestId_{1};
  // One per described manifest entry, in manifest order.
  std::vector<std::unique_ptr<PluginBinding>> bindings_;
  PluginStatsTable stats_;
};

}  // namespace Kest::Client
