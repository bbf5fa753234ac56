/*
 * Brings the plugin host up and down. Initialize reads the manifest and the descriptions and gives
 * plugins their scheduler queues. Start builds one binding per described entry and, unless loading
 * is deferred to the load endpoint, checks, loads and initializes the libraries. Stop finalizes
 * the plugins and then unloads them, in the reverse of the order they were bound. The bindings are
 * the shared state: each carries its library, sealed copy, interface record and call guard through
 * these steps, and the endpoints at the end read from them. Loading stops at the first library
 * that fails, whereas a failed initialization is just logged.
 */
#include "Module/kPluginManager/PluginManagerAppModule.h"


#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Module/kPluginManager/CodeSigning.h"
#include "Module/kPluginManager/PluginFileWarming.h"
#include "Module/kPluginManager/PluginHostCallbacks.h"
#include "Module/kPluginManager/PluginLog.h"
#include "Module/kPluginManager/PluginPhase.h"
#include "foundation/CommandLineOptions.h"
#include "foundation/Crypto.h"
#include "foundation/JsonEscape.h"
#include "foundation/Path.h"
#include "foundation/StringUtil.h"
#include "kClient/Application.h"
#include "kClient/process/HostHelpers.h"
#include "kClient/settings/InstallSettings.h"
#include "kClient/api/LocalApi.h"
#include "platform/DynamicLibrary.h"
#include "platform/FileSystem.h"
#include "remoting/binding/ValueConversion.h"
#include "remoting/server/EndpointRegistration.h"
#include "remoting/server/RemotingServer.h"

namespace Kest::Client {
namespace {

constexpr char kModuleName[] = "plugin-manager";
constexpr char kStatusUri[] = "/plugin-manager/v1/status";
constexpr char kStatsSummaryUrl[] = "/telemetry/v1/events/foundation_plugin_stats_summary";
constexpr char kTelemetryEventDataArgument[] = "eventData";
constexpr char kPluginNotFound[] = "Plugin not found.";
constexpr int32_t kNotFoundStatus = 404;
constexpr int32_t kLoadFailedStatus = 500;

// Built on first use, with PhaseStack as the default target, so a phase can be opened before
// anyone has called SetPluginPhaseRecorder.
PluginPhaseRecorder& PhaseRecorder() {
  static PluginPhaseRecorder recorder{
      [](const std::string& name, bool major) { return PhaseStack::Begin(name, major); },
      [](int32_t id) { PhaseStack::End(id); }};
  return recorder;
}

// Uses the steady clock, so a change of the system time cannot make a duration negative.
double MillisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// The scheduling value of a loadable backend's threading model; kNone when
// the plugin is not to be registered.
ThreadingModel SchedulingFor(PluginThreadingModel threading) {
  // There is no default branch: a threading value outside the four cases falls through to kNone,
  // and RegisterPluginWithScheduler then leaves the plugin without a queue.
  switch (threading) {
    case PluginThreadingModel::kDedicated:
      return ThreadingModel::kDedicated;
    case PluginThreadingModel::kSequential:
      return ThreadingModel::kSequential;
    case PluginThreadingModel::kConcurrent:
      return ThreadingModel::kConcurrent;
    case PluginThreadingModel::kParallel:
      return ThreadingModel::kParallel;
  }
  return ThreadingModel::kNone;
}

// The process-wide order counters of loads and initializations (main
// thread).
int32_t nextLoadOrder = 0;
int32_t nextInitOrder = 0;

// path as an absolute path of this system: "\" read as "/", a relative path
// taken from cwd. Empty stays empty.
std::string AbsoluteLibraryPath(const std::string& path, const char* cwd) {
  // With cwd "/opt/app", "plugins\a\a.so" becomes "/opt/app/plugins/a/a.so", while "\lib\a.so"
  // becomes "/lib/a.so" and ignores cwd. The separator is added only where cwd does not end in
  // one, so a cwd of "/" gives no double slash.
  if (path.empty()) return path;
  std::string native = path;
  std::replace(native.begin(), native.end(), '\\', '/');
  if (native.front() == '/') return native;
  std::string absolute = cwd;
  if (absolute.empty() || absolute.back() != '/') absolute += '/';
  return absolute + native;
}

RemotingResult Failed(int32_t status, std::string_view message) {
  RemotingResult result;
  result.SetError(message);
  result.http.status = status;
  return result;
}

// What to do about a refused library: sign it again, or, where it is built
// so that its copy cannot be bound as needed, rebuild it.
void LogSealRefusal(const std::string& fullName, const SealRefusal& refusal) {
  switch (refusal.kind) {
    // The default kind, for which the refusal carries no library name; hence the message names
    // just the plugin.
    case SealRefusal::Kind::kSignature:
      PluginLog(kLogError,
                "Plugin %1 is not properly signed. The library has no signature or no longer "
                "matches it: sign it again (scripts/sign_plugin.sh).",
                fullName);
      return;
    case SealRefusal::Kind::kSoname:
      PluginLog(kLogError,
                "Plugin %1 is not loaded: rebuild %2 with the SONAME %3 (link it with "
                "-Wl,-soname,%3), then sign it; signing it as it is cannot help.",
                fullName, refusal.library, refusal.neededAs);
      return;
    case SealRefusal::Kind::kTwoNames:
      PluginLog(kLogError,
                "Plugin %1 is not loaded: rebuild the libraries that need %2 so that they all "
                "need it by one name; signing cannot help.",
                fullName, refusal.library);
      return;
    case SealRefusal::Kind::kTooDeep:
      PluginLog(kLogError,
                "Plugin %1 is not loaded: rebuild its libraries with at most %2 levels of "
                "$ORIGIN dependencies; signing cannot help.",
                fullName, kMaxOriginDependencyDepth);
      return;
  }
}

}  // namespace

// Replace the recorder while no ScopedPhase is open: a phase looks the recorder up again when it
// ends, so its id would otherwise go to a recorder that never issued it.
void SetPluginPhaseRecorder(PluginPhaseRecorder recorder) {
  PhaseRecorder() = std::move(recorder);
}

// The id that begin returns is kept for the matching end. Callers also test it for 0 to decide
// whether to open further phases beneath the current one.
ScopedPhase::ScopedPhase(const std::string& name, bool major)
    : id_(PhaseRecorder().begin(name, major)) {}

ScopedPhase::~ScopedPhase() { PhaseRecorder().end(id_); }

PluginManagerOptions ReadPluginManagerOptions(const std::vector<std::string>& arguments) {
  PluginManagerOptions options;
  options.pluginsPath = GetOptionValue("plugins-path", arguments);
  options.pluginsDataPath = GetOptionValue("plugins-data-path", arguments);
  options.uniplugin = GetOptionValue("uniplugin", arguments).value_or("");
  // The list is separated by ";" and empty parts are dropped, so "a;;b;" yields "a" and "b".
  if (auto external = GetOptionValue("external-plugins", arguments)) {
    for (std::string& uri : SplitString(*external, ";")) {
      if (!uri.empty()) options.externalPluginUris.push_back(std::move(uri));
    }
  }
  options.manifestName =
      GetOptionValue("manifest-name", arguments).value_or(kDefaultPluginManifestName);
  // The switches below are plain presence tests. Loading is deferred when quick-launch is given
  // without headless, since a headless run loads its plugins during Start even then. Warming is on
  // unless it is switched off.
  options.ignorePluginVersions = HasOption("--ignore-plugin-versions", arguments);
  options.deferLoading =
      HasOption("quick-launch", arguments) && !HasOption("headless", arguments);
  options.warmPluginLibraries = !HasOption("--cold-dylib-cache", arguments);
  return options;
}

PluginManagerOptions MakeHostPluginManagerOptions(const std::vector<std::string>& arguments,
                                                  const std::string& installRoot,
                                                  const BindingProperty& systemSettings) {
  PluginManagerOptions options = ReadPluginManagerOptions(arguments);
  const LocalApiFiles files = ReadLocalApiFiles(systemSettings);
  // Runs before the CA file's path is resolved and stored, so the credentials are dealt with
  // before the constructor reads that file.
  EnsureLocalApiCredentials(installRoot, files);
  std::string path;
  // A path that does not resolve under the install root leaves the option empty, and the
  // constructor then adds no certificate for the local API.
  if (ResolveUnderRoot(installRoot, files.caFile, path)) options.localServerCaFile = path;
  const BindingProperty& wadKey = systemSettings.GetMember("plugins").GetMember("wad_public_key");
  // A missing setting passes silently. A value that is not a string, or one that does not resolve
  // under the root, is logged and leaves the key file unset.
  if (wadKey.IsString() && ResolveUnderRoot(installRoot, wadKey.AsString(), path)) {
    options.wadPublicKeyFile = path;
  } else if (!wadKey.IsEmpty()) {
    PluginLog(kLogError, "plugins.wad_public_key must name a file under the install root.");
  }
  auto trust = std::make_shared<CodeSigningTrust>();
  // Unusable anchors are logged and leave none: every library is refused.
  if (!LoadCodeSigningTrust(systemSettings, installRoot, *trust)) *trust = CodeSigningTrust();
  options.codeSigningTrust = std::move(trust);
  return options;
}

// Prepares everything that does not depend on the manifest: the module's own type registry, the
// web queue and the HTTP client that serves plugin requests. No plugin is read or loaded here;
// that waits for Initialize and Start.
PluginManagerAppModule::PluginManagerAppModule(IModuleHost& host, InstallSettings* settings,
                                               PluginManagerOptions options, Seams seams)
    : RemoteAppModule(host, kModuleName, ThreadingModel::kMainThread),
      settings_(settings),
      fileSystem_(options.pluginsPath, options.pluginsDataPath),
      uniplugin_(std::move(options.uniplugin)),
      manifestName_(std::move(options.manifestName)),
      externalPluginUris_(std::move(options.externalPluginUris)),
      metadata_(&fileSystem_, uniplugin_),
      deferLoading_(options.deferLoading),
      ignorePluginVersions_(options.ignorePluginVersions),
      checkPluginSignatures_(options.checkPluginSignatures),
      warmPluginLibraries_(options.warmPluginLibraries),
      codeSigningTrust_(std::move(options.codeSigningTrust)),
      seams_(std::move(seams)) {
  wadKey_ = LoadPluginWadKey(options.wadPublicKeyFile);
  ownRegistry_.RegisterBuiltins();
  // Called for its effect of making the web queue known to the scheduler under the parallel model;
  // the id it returns is not kept.
  host.Scheduler().GetCallerId(CallerKind::kHost, WebQueueName, ThreadingModel::kParallel);
  RegisterPluginManagerModuleTypes(ownRegistry_);
  pluginHttpOptions_.verifyPeer = true;
  // The certificates in this list are owned by the module. The destructor frees them, so whatever
  // is added here must be a reference of its own.
  pluginHttpOptions_.extraCaCertificates = LoadTrustedCaCertificates();
  if (!options.localServerCaFile.empty()) {
    std::vector<X509*> chain;
    ReadPemCertificateFile(options.localServerCaFile, chain);
    // One certificate of the local API's chain; the rest are not needed.
    for (size_t i = 0; i < chain.size(); ++i) {
      // The first certificate passes to the options' list, which the destructor frees; the others
      // are released here because nothing else would own them. A file with three certificates thus
      // adds one and frees two.
      if (i == 0) {
        pluginHttpOptions_.extraCaCertificates.push_back(chain[i]);
      } else {
        FreeX509(chain[i]);
      }
    }
  }
  // Keeps the peer's certificates with each response, which is what LogSslFailureCertificates
  // prints after a TLS failure.
  pluginHttpOptions_.certificateInfo = true;
  pluginHttpOptions_.preferHttp2 = false;
  // Created once the options are complete, and destroyed before the certificates they point to are
  // freed.
  pluginHttpClient_ = std::make_unique<HttpClient>(pluginHttpOptions_);
}

PluginManagerAppModule::~PluginManagerAppModule() {
  // The event threads read the bindings and the clients use the registry.
  for (auto& [uri, host] : externalHosts_) host->StopEventThread();
  // Goes before the certificates are freed, so that no transfer is still using them when they
  // disappear.
  pluginHttpClient_.reset();
  for (X509* certificate : pluginHttpOptions_.extraCaCertificates) FreeX509(certificate);
  pluginHttpOptions_.extraCaCertificates.clear();
  for (const std::unique_ptr<PluginBinding>& binding : bindings_) {
    ForgetCurrentPlugin(binding.get());
    // Jobs and deliveries still queued find the gate shut.
    binding->callGuard->Disable();
    binding->bindingModule.reset();
  }
  // A separate pass, begun after every binding's guard is shut and its API withdrawn, so that no
  // library goes away while another binding can still be called. After a normal Stop the libraries
  // are already unloaded.
  for (auto it = bindings_.rbegin(); it != bindings_.rend(); ++it) (*it)->library.Unload();
  bindings_.clear();
}

template <typename F>
void PluginManagerAppModule::ForEachDescribedEntry(F&& body) {
  // Preloaded plugins come first, then the others, each list in manifest order.
  // CreatePluginBindings walks the same way, so this fixes the order of bindings_ and with it the
  // order of loading, initializing and, reversed, of shutting down.
  for (const std::vector<PluginManifestEntry>* list :
       {&metadata_.preloadedPlugins, &metadata_.plugins}) {
    for (const PluginManifestEntry& entry : *list) {
      auto found = metadata_.descriptions.find(entry.name);
      // An entry without a description is logged and passed over rather than failing the start. It
      // gets neither a queue nor a binding, so the later steps never see it.
      if (found == metadata_.descriptions.end()) {
        PluginLog(kLogError, "Couldn't find plugin desc for %1.", entry.name.fullName);
        continue;
      }
      body(found->second);
    }
  }
}

// The steps depend on each other: external hosts are connected before the descriptions load
// because they contribute descriptions of their own, and queues are registered last so that
// descriptions failing validation get none. The first failing step ends the initialization.
ModuleResult PluginManagerAppModule::Initialize() {
  ScopedPhase phase("Plugin Metadata Loading");
  ModuleResult base = RemoteAppModule::Initialize();
  if (base.code != 0) return base;
  if (!metadata_.LoadManifest(manifestName_)) return {"Error loading plugin manifest.", 2};
  if (!ConnectExternalClients()) return {"Error connecting to external clients.", 1};
  std::vector<ExternalHostDescriptions> served;
  served.reserve(externalHosts_.size());
  // Each item holds plain pointers into the external hosts, so externalHosts_ must stay unchanged
  // until LoadDescriptions returns.
  for (auto& [uri, host] : externalHosts_) served.push_back({host.get(), &host->descriptions});
  if (!metadata_.LoadDescriptions(ignorePluginVersions_, served, ownRegistry_)) {
    return {"Error loading plugin descriptions.", 2};
  }
  if (seams_.afterDescriptionsLoaded) seams_.afterDescriptionsLoaded(metadata_);
  if (!metadata_.ValidatePlugins()) return {"Error validating plugin properties.", 2};
  ForEachDescribedEntry(
      [this](PluginDescription& description) { RegisterPluginWithScheduler(description); });
  return {};
}

// Gives a plugin the queue id that InitializePlugin later hands over as pluginId. It runs in
// Initialize, before Start builds the bindings, so the bindings are made from descriptions that
// already hold the id.
void PluginManagerAppModule::RegisterPluginWithScheduler(PluginDescription& description) {
  AppScheduler& scheduler = Host().Scheduler();
  const PluginName& name = description.name;
  int32_t id = 0;
  // Frontend plugins are registered by full name, backend plugins by short name. InitializePlugin
  // and UninitializePlugin address the backend queue by that same short name, so the two must
  // change together.
  if (IsFrontendPlugin(description.metaType)) {
    id = scheduler.GetCallerId(CallerKind::kFrontendPlugin, name.fullName,
                               ThreadingModel::kNone);
  } else if (IsLoadableBackendPlugin(description.metaType)) {
    const ThreadingModel model = SchedulingFor(description.threading);
    // Leaves schedulerQueueId as it was: a plugin whose threading value is unknown gets no queue
    // of its own.
    if (model == ThreadingModel::kNone) return;
    id = scheduler.GetCallerId(CallerKind::kBackendPlugin, name.shortName, model);
  } else {
    id = scheduler.GetCallerId(CallerKind::kHost, name.shortName, ThreadingModel::kNone);
  }
  description.schedulerQueueId = static_cast<uint32_t>(id);
}

ModuleResult PluginManagerAppModule::Start() {
  ModuleResult base = RemoteAppModule::Start();
  if (base.code != 0) return base;
  // Bindings and asset mounts are made even when loading is deferred, so the plugin endpoints can
  // answer before any library is loaded.
  CreatePluginBindings();
  MountAllWADFiles();
  // From here the libraries wait for PostLoad, whose endpoint RegisterApi adds under this same
  // condition.
  if (deferLoading_) return {};
  ModuleResult loaded = LoadAndInitializePlugins();
  if (loaded.code != 0) {
    // A failed start ends the run; the lines after this one say so only by
    // the failure's kind.
    PluginLog(kLogError, "The host stops because plugin %1 could not be loaded (%2).",
              loadFailedPlugin_.empty() ? std::string("(unnamed)") : loadFailedPlugin_,
              loaded.message);
  }
  return loaded;
}

// Makes a binding for every described entry, including frontend and external plugins that have no
// library here. Each is held through a unique_ptr, so its address stays fixed when the vector
// grows; callbacks and queued jobs keep pointers into it.
void PluginManagerAppModule::CreatePluginBindings() {
  ScopedPhase phase("Plugin Binding Creation");
  ForEachDescribedEntry([this](const PluginDescription& description) {
    bindings_.push_back(std::make_unique<PluginBinding>(description));
  });
}

ModuleResult PluginManagerAppModule::LoadDynamicLibraries() {
  ScopedPhase phase("Loading dynamic libraries");
  const auto start = std::chrono::steady_clock::now();
  double warmTotal = 0;
  double loadTotal = 0;
  for (const std::unique_ptr<PluginBinding>& binding : bindings_) {
    double warmMs = 0;
    double loadMs = 0;
    ModuleResult result = LoadPluginDynamicLibrary(binding.get(), warmMs, loadMs);
    // The first failure ends the loop and leaves the libraries loaded so far in place, to be
    // unloaded by Stop or the destructor. The name is kept for the line Start logs.
    if (result.code != 0) {
      loadFailedPlugin_ = binding ? binding->description.name.fullName : std::string();
      return result;
    }
    warmTotal += warmMs;
    loadTotal += loadMs;
  }
  PluginLog(kLogAlways,
            "Loaded all plugins in %1$.3f milliseconds. All warming in %2$.3f milliseconds. "
            "All loading in %3$.3f milliseconds.",
            MillisecondsSince(start), warmTotal, loadTotal);
  return {};
}

// Takes one plugin from file to entry point: locate, check, load, find the entry. Each step
// returns a non-zero code on failure and the later ones are then skipped. Both times are set to 0
// first, so an early return adds nothing to the totals.
ModuleResult PluginManagerAppModule::LoadPluginDynamicLibrary(PluginBinding* binding,
                                                              double& warmMs, double& loadMs) {
  warmMs = 0;
  loadMs = 0;
  if (binding == nullptr) {
    PluginLog(kLogError, "LoadPluginDynamicLibrary() called with a null pb");
    return {"null_pb", 1};
  }
  const PluginDescription& description = binding->description;
  // These have nothing to load in this process, which counts as success: plugins that are not
  // loadable backends, plugins served by an external host, and all plugins when the seam turns
  // libraries off.
  if (!IsLoadableBackendPlugin(description.metaType) || description.externalHost != nullptr ||
      seams_.withoutLibraries) {
    return {};
  }
  const std::string& fullName = description.name.fullName;
  if (binding->library.IsLoaded()) {
    PluginLog(kLogError, "Plugin %1 already loaded.", fullName);
    return {"already_loaded", 1};
  }
  ScopedPhase phase("Loading dynamic library for " + fullName);
  std::string fullPath;
  std::string path;
  if (!LocatePluginLibrary(*binding, fullPath, path)) {
    PluginLog(kLogError, "getcwd failed");
    return {"getcwd", 1};
  }
  // What is checked is a sealed copy of the file (and of the libraries it
  // finds through $ORIGIN), and the copies are what load.
  std::shared_ptr<const SealedPluginLibrary> sealed;
  bool subPhases = false;
  ModuleResult result = CheckPluginLibrary(*binding, path, sealed, warmMs, subPhases);
  if (result.code != 0) return result;

  // Started after the check, so loadMs covers just the load. With signature checks on, the time
  // spent sealing and verifying appears in neither total.
  const auto t0 = std::chrono::steady_clock::now();
  result = LoadCheckedLibrary(*binding, path, sealed.get(), subPhases);
  // Matches the text LoadCheckedLibrary returns for a library that did not load; changing one
  // means changing the other. A signature refusal has been logged by then and gets no second
  // message here.
  if (result.message == "cant_load") {
    // The loader names a checked copy by its descriptor: named by its file.
    const std::string reason = sealed ? Platform::LastLibraryLoadError(sealed->fileNames)
                                      : Platform::LastLibraryLoadError();
    PluginLog(kLogError, "Could not load Plugin %1 from %2. %3", fullName, fullPath,
              EscapeControlCharacters(reason));
  }
  if (result.code != 0) return result;
  loadMs = MillisecondsSince(t0);
  // The binding keeps the sealed copy for as long as the library is loaded. Its open descriptor
  // holds the path by which the loader knows the library, and closing it early would let another
  // copy take that path.
  binding->libraryCopy = std::move(sealed);
  binding->dynLibPath = fullPath;
  // Taken after a successful load, so failed loads leave no gaps in the numbers.
  binding->loadOrder = nextLoadOrder++;
  return FindPluginEntry(*binding);
}

bool PluginManagerAppModule::LocatePluginLibrary(PluginBinding& binding, std::string& fullPath,
                                                 std::string& path) {
  const PluginDescription& description = binding.description;
  // A plugin without a file of its own lives in the shared uniplugin library. For the base name
  // "my-plugin" the search is for "my-plugin\my-plugin" plus the library suffix; plugins in the
  // shared library all search for the same file.
  const std::string& base = description.fromOwnFile ? description.name.fullName : uniplugin_;
  binding.dynLibFileName = base + kPluginLibrarySuffix;
  fileSystem_.FindFile(base + "\\" + binding.dynLibFileName, fullPath);
  // The library is loaded by absolute path, without changing the process's
  // current directory (other threads open relative paths meanwhile).
  char cwd[kMaxPath];
  if (!GetWorkingDirectory(sizeof cwd, cwd)) return false;
  // fullPath stays as the file system found it, for messages and dynLibPath, while path is the
  // absolute form that is checked and loaded.
  path = AbsoluteLibraryPath(fullPath, cwd);
  return true;
}

ModuleResult PluginManagerAppModule::CheckPluginLibrary(
    const PluginBinding& binding, const std::string& path,
    std::shared_ptr<const SealedPluginLibrary>& sealed, double& warmMs, bool& subPhases) {
  const PluginDescription& description = binding.description;
  const std::string& fullName = description.name.fullName;
  // The shared library has been through its first load, so later plugins in it reuse that checked
  // copy and its path instead of sealing the file again. The pointer is null when signatures are
  // not checked, and the load then goes by file path.
  if (!description.fromOwnFile && uniPluginLoadCount_ >= 1) {
    sealed = uniPluginCopy_;
    return {};
  }
  if (checkPluginSignatures_) {
    ScopedPhase check("Signing check for " + fullName);
    subPhases = check.Id() != 0;
    // Without configured trust the check still runs, against no anchors. The object is static
    // because trust may refer to it until the sealing is done.
    static const CodeSigningTrust kNoAnchors;
    const CodeSigningTrust& trust = codeSigningTrust_ ? *codeSigningTrust_ : kNoAnchors;
    SealRefusal refusal;
    sealed = SealPluginLibrary(path, trust, seams_, &refusal);
    if (!sealed) {
      LogSealRefusal(fullName, refusal);
      return {"sign_fail", 3};
    }
    // Kept by the module for the other plugins of the shared library, which take it from here once
    // the first load has been counted.
    if (!description.fromOwnFile) uniPluginCopy_ = sealed;
  } else if (warmPluginLibraries_) {
    // Warming belongs to the unchecked load. A checked library is loaded from its sealed copy, and
    // making that copy has already read the file.
    ScopedPhase warm("Warming " + fullName);
    subPhases = warm.Id() != 0;
    WarmPluginFile(path.c_str(), warmMs);
  }
  return {};
}

ModuleResult PluginManagerAppModule::LoadCheckedLibrary(PluginBinding& binding,
                                                        const std::string& path,
                                                        const SealedPluginLibrary* sealed,
                                                        bool subPhases) {
  const PluginDescription& description = binding.description;
  SealedLoadResult result = SealedLoadResult::kLoaded;
  {
    // Opened only where the check or the warming recorded a phase, so that the load shows up
    // beside it; otherwise the enclosing phase covers the load alone. The block closes this phase
    // before the result is handled.
    std::optional<ScopedPhase> loading;
    if (subPhases) loading.emplace("Loading " + description.name.fullName);
    // No sealed copy means that signatures are not checked, and the file is loaded directly by its
    // path.
    if (sealed != nullptr) {
      result = LoadSealedLibrary(*sealed, seams_, binding.library);
    } else {
      binding.library.Load(path.c_str());
      if (!binding.library.IsLoaded()) result = SealedLoadResult::kNotLoaded;
    }
    if (!description.fromOwnFile) ++uniPluginLoadCount_;
  }
  switch (result) {
    case SealedLoadResult::kLoaded:
      return {};
    case SealedLoadResult::kNotLoaded:
      return {"cant_load", 1};
    // What was mapped is not the copy that was verified, so this ends with the same message and
    // code 3 as a failed signature check. LoadSealedLibrary has already unloaded the library.
    case SealedLoadResult::kNotTheCopy:
      break;
  }
  PluginLog(kLogError, "Plugin %1 is not properly signed.", description.name.fullName);
  return {"sign_fail", 3};
}

// Looks for an entry named after the plugin first: for the short name "my-plugin" that is
// "load_my_plugin", as "-" cannot stand in a C function name. The plain "Create" comes second,
// because in a shared library one symbol of that name could not tell the plugins apart.
ModuleResult PluginManagerAppModule::FindPluginEntry(PluginBinding& binding) {
  const PluginDescription& description = binding.description;
  std::string entryName = "load_" + description.name.shortName;
  std::replace(entryName.begin(), entryName.end(), '-', '_');
  void* entry = binding.library.GetSymbol(entryName.c_str());
  if (entry == nullptr) entry = binding.library.GetSymbol("Create");
  if (entry == nullptr) {
    PluginLog(kLogError, "Could not find %1 or Create in Plugin %2 (%3).", entryName,
              description.name.fullName, binding.dynLibPath);
    return {"no_init", 1};
  }
  binding.entryPoint = reinterpret_cast<PluginEntryFunction>(entry);
  return {};
}

ModuleResult PluginManagerAppModule::LoadAndInitializePlugins() {
  // A second request after a successful load answers success without doing anything.
  if (pluginsInitialized_) return {};
  ModuleResult loaded = LoadDynamicLibraries();
  if (loaded.code != 0) return loaded;
  // Set before the initializers run, because InitializePlugin pumps main-thread jobs while it
  // waits. A load request served during that time returns at once instead of starting a second
  // round.
  pluginsInitialized_ = true;
  {
    ScopedPhase phase("Initializing plugins", true);
    for (const std::unique_ptr<PluginBinding>& binding : bindings_) InitializePlugin(*binding);
  }
  StartExternalClientThreads();
  // The state changes and is published after every initializer has been waited for, so a client
  // that sees the new status does not find plugins still waiting their turn.
  state_ = PluginManagerState::PluginsInitialized;
  PublishResourceEvent(PluginResourceEventType::Update, kStatusUri, PluginManagerResource{state_});
  return {};
}

void PluginManagerAppModule::InitializePlugin(PluginBinding& binding) {
  const PluginDescription& description = binding.description;
  if (!IsBackendPlugin(description.metaType)) return;
  if (description.externalHost != nullptr) {
    RegisterExternalPluginApi(binding);
    return;
  }
  // Reached without a library when the seam turned loading off; there is then nothing to call.
  if (!binding.library.IsLoaded() || binding.entryPoint == nullptr) return;
  const std::string& fullName = binding.Name().fullName;
  const std::string& shortName = binding.Name().shortName;
  PluginLog(kLogAlways, "Initializing plugin %1: %2", fullName, description.version.ToString());
  ScopedPhase phase("Initializing " + fullName);

  PluginInterface& record = binding.pluginInterface;
  // The record goes into the entry function with the host's interface version. Whatever version it
  // holds afterwards is read back at the end as the plugin's apiVersion.
  record.major = kPluginInterfaceMajor;
  record.minor = kPluginInterfaceMinor;
  record.patch = kPluginInterfacePatch;
  binding.entryPoint(&record);
  // Filled in after the entry function returns, so that function cannot call the host through them
  // yet, and anything it wrote to callbacks or pluginId is replaced.
  FillHostCallbacks(*this, binding);
  record.callbacks = &binding.hostCallbacks;
  record.pluginId = description.schedulerQueueId;
  binding.initOrder = nextInitOrder++;
  if (RemotingServer* server = GetRemotingServer()) {
    // The plugin's functions are registered before its initializer is queued, so the routes
    // already exist when init runs. Without a remoting server the plugin is still initialized,
    // just without an API.
    binding.bindingModule = RegisterPluginApi(*server, record.apiTable, [](std::string_view line) {
      PluginLog(kLogError, line);
    });
    server->NotifyChanged();
    Host().RefreshInProcessRoutes();
  }

  // The initializer runs on the plugin's queue while this thread keeps
  // serving main-thread jobs, so the plugin may call the host from it.
  AppScheduler& scheduler = Host().Scheduler();
  const PluginLifecycle* lifecycle = record.lifecycle;
  // Shared with the job because the wait below can end first when the scheduler stops; the job
  // must still have a flag to set.
  auto done = std::make_shared<std::atomic<bool>>(false);
  int32_t job = 0;
  if (lifecycle != nullptr && !seams_.refuseInitializers) {
    job = scheduler.QueueJob(
        shortName, kModuleName, "Initializer: " + shortName,
        [guard = binding.callGuard, init = lifecycle->init, context = record.context,
         host = &record.callbacks, done] {
          // Also when the plugin's code unwinds (the scheduler stopping).
          struct Done {
            std::atomic<bool>& flag;
            ~Done() { flag.store(true, std::memory_order_release); }
          } mark{*done};
          CallGuard::Scope scope(*guard);
          if (scope.Active() && init != nullptr) init(context, host);
        },
        AppScheduler::Now(), false, true);
  }
  // Zero covers a plugin without a lifecycle, the test seam and a job the scheduler refused. The
  // plugin stays loaded, its API stays registered, and the other plugins continue.
  if (job == 0) {
    PluginLog(kLogError, "Could not initialize plugin %1", fullName);
  } else {
    // The acquire pairs with the release in the job, so what init wrote is visible here once the
    // flag is seen. A stopping scheduler ends the wait even if the job never runs.
    while (!done->load(std::memory_order_acquire) && !scheduler.IsStopping()) {
      scheduler.Yield();
      scheduler.PumpMainThreadJobs();
      scheduler.WaitForMainThreadJobs(1);
    }
  }
  binding.apiVersion = SemanticVersion(record.major, record.minor, record.patch);
}

void PluginManagerAppModule::OnRegionLocaleChanged(const std::string& region,
                                                   const std::string& locale) {
  // The assets are mounted anew before the event is fired, so a handler that reacts to it meets
  // the new mounts. Without a registry the mounts are still renewed and no event is sent.
  UnmountAllWADFiles();
  MountAllWADFiles();
  BindingRegistry* registry = Registry();
  if (registry == nullptr) return;
  if (const EventDescription* event = registry->FindEvent(kRegionLocaleChangedEventName)) {
    const PluginRegionLocaleChangedEvent payload{region, locale};
    registry->FireEvent(*event, &payload, 0);
  }
}

// Statistics are collected first, while the bindings still have their libraries. External clients
// stop before any local plugin is finalized, and the assets are unmounted last.
void PluginManagerAppModule::Stop() {
  stats_.Collect(bindings_, AppScheduler::Now());
  // The totals travel as the event's data: the telemetry route takes its
  // body as one argument, so the eight values as arguments of their own
  // would be refused. The answer is not examined.
  Request(HttpMethod::Post, kStatsSummaryUrl,
          {{kTelemetryEventDataArgument, stats_.TotalsToValue()}});
  stats_.LogTotals();
  StopExternalClients();
  {
    ScopedPhase phase("Uninitializing plugins", true);
    // All plugins are finalized before the first library is unloaded, so a finalizer can still run
    // into code of another plugin. The reverse order lets the plugins bound last go first.
    for (auto it = bindings_.rbegin(); it != bindings_.rend(); ++it) UninitializePlugin(**it);
  }
  {
    ScopedPhase phase("Unloading dynamic libraries");
    for (auto it = bindings_.rbegin(); it != bindings_.rend(); ++it) {
      UnloadPluginDynamicLibrary(**it);
    }
  }
  UnmountAllWADFiles();
}

void PluginManagerAppModule::UninitializePlugin(PluginBinding& binding) {
  // Waits for the plugin's calls in flight; its functions then answer as
  // gone.
  binding.bindingModule.reset();
  PluginInterface& record = binding.pluginInterface;
  // Plugins without a lifecycle end here: external ones, those never loaded, and those already
  // finalized, since the field is cleared below. That makes a second call harmless and runs fini
  // at most once.
  if (record.lifecycle == nullptr) return;
  ScopedPhase phase("Uninitializing " + binding.Name().fullName);
  if (record.lifecycle->fini != nullptr) {
    PluginLog(kLogAlways, "Finalizing plugin %1", binding.Name().fullName);
    AppScheduler& scheduler = Host().Scheduler();
    void (*fini)(void*) = record.lifecycle->fini;
    void* context = record.context;
    // The finalizer goes through the plugin's own queue, like its initializer. The second function
    // keeps main-thread jobs moving meanwhile, as fini may depend on one of them.
    scheduler.RunFinalizer(binding.Name().shortName, [fini, context] { fini(context); },
                           [&scheduler] { scheduler.PumpMainThreadJobs(); });
  }
  record.lifecycle = nullptr;
}

// Cuts every way into the plugin before its code disappears: event handlers, subscriptions, the
// current-plugin mark, then the guard. Unloading ahead of any of these could leave a call heading
// for unmapped code.
void PluginManagerAppModule::UnloadPluginDynamicLibrary(PluginBinding& binding) {
  if (!binding.library.IsLoaded()) return;
  ScopedPhase phase("Unloading dynamic library for " + binding.Name().fullName);
  // No event reaches the plugin's handlers from here on.
  RemovePluginEventHandlers(*this, binding);
  {
    std::lock_guard<std::mutex> lock(binding.subscriptionsMutex);
    binding.subscriptions.clear();
  }
  ForgetCurrentPlugin(&binding);
  // Deliveries, jobs and answers still queued find the gate shut.
  binding.callGuard->Disable();
  binding.library.Unload();
  // Dropped after the unload, since the descriptor has to stay open while the library is loaded.
  // For the shared library this gives up one reference; the module and the other bindings hold
  // theirs.
  binding.libraryCopy.reset();
}

PluginBinding* PluginManagerAppModule::FindPlugin(const PluginName& name) const {
  // Compares full names exactly and returns the first match, or null. The binding remains owned by
  // the module, so the pointer must not be kept past its destruction.
  for (const std::unique_ptr<PluginBinding>& binding : bindings_) {
    if (binding->Name().fullName == name.fullName) return binding.get();
  }
  return nullptr;
}

// Lets the endpoints accept either form: a full name is used as given, and anything else is read
// as the short name of a backend plugin.
PluginName PluginManagerAppModule::PluginNameFromParameter(const std::string& text) {
  if (IsFullPluginName(text)) return PluginName(text);
  return PluginName(text, BackendPluginType);
}

void PluginManagerAppModule::PublishResourceEvent(PluginResourceEventType type,
                                                  const std::string& uri,
                                                  const PluginManagerResource& resource) {
  BindingRegistry* registry = Registry();
  if (registry == nullptr) return;
  BindingResult converted;
  NativeToValue(converted, resource, nullptr, registry);
  // A resource that cannot be converted is dropped without an event, as is any event while there
  // is no registry.
  if (!converted.Succeeded()) return;
  // Indexed by the numeric value of the event type, so the names must keep the order of the enum;
  // a value past the end is traced as "Unknown".
  static constexpr const char* kTypeNames[] = {"Create", "Update", "Delete"};
  const auto index = static_cast<size_t>(type);
  TraceEventFired(Format("%1 %2", index < 3 ? kTypeNames[index] : "Unknown", uri),
                  static_cast<uint32_t>(CallerId()));
  PluginResourceEvent event;
  event.uri = uri;
  event.eventType = type;
  event.data = std::move(converted.value);
  PostEvent("OnJsonApiEvent", event, 0);
}

void PluginManagerAppModule::LogPluginStats() {
  // Collects afresh before printing, so the lines show the present state. Unlike Stop, this also
  // logs the deltas.
  stats_.Collect(bindings_, AppScheduler::Now());
  stats_.LogTotals();
  stats_.LogDeltas();
}

RemotingTypedResult<PluginManagerResource> PluginManagerAppModule::GetStatus() const {
  return PluginManagerResource{state_};
}

// Runs the whole load within the request and answers when the initializers are done. A load
// failure becomes status 500 with the short reason as its message, for example "sign_fail".
RemotingResult PluginManagerAppModule::PostLoad() {
  ModuleResult result = LoadAndInitializePlugins();
  if (result.code != 0) return Failed(kLoadFailedStatus, result.message);
  return {};
}

std::vector<PluginResource> PluginManagerAppModule::GetPlugins() const {
  std::vector<PluginResource> resources;
  resources.reserve(bindings_.size());
  for (const std::unique_ptr<PluginBinding>& binding : bindings_) {
    resources.push_back(MakePluginResource(*binding));
  }
  return resources;
}

RemotingTypedResult<PluginResource> PluginManagerAppModule::GetPlugin(
    const std::string& plugin) const {
  const PluginBinding* binding = FindPlugin(PluginNameFromParameter(plugin));
  if (binding == nullptr) return Failed(kNotFoundStatus, kPluginNotFound);
  return MakePluginResource(*binding);
}

// Goes through the bindings rather than the metadata, so the list is empty until Start has created
// them and leaves out manifest entries without a description.
std::vector<PluginDescriptionResource> PluginManagerAppModule::GetDescriptions() const {
  std::vector<PluginDescriptionResource> resources;
  resources.reserve(bindings_.size());
  for (const std::unique_ptr<PluginBinding>& binding : bindings_) {
    resources.push_back(binding->description.resource);
  }
  return resources;
}

RemotingTypedResult<PluginDescriptionResource> PluginManagerAppModule::GetDescription(
    const std::string& plugin) const {
  const PluginBinding* binding = FindPlugin(PluginNameFromParameter(plugin));
  if (binding == nullptr) return Failed(kNotFoundStatus, kPluginNotFound);
  return binding->description.resource;
}

RemotingResult PluginManagerAppModule::GetPluginsManifest() const {
  RemotingResult result;
  // Passes on the manifest value held by the metadata, with no typed resource in between.
  result.status.value = metadata_.manifestValue;
  return result;
}

void PluginManagerAppModule::RegisterApi(RemotingServer& server) {
  // The constructor registers the same module types in the module's own registry; the server needs
  // them as well to describe these endpoints.
  RegisterPluginManagerModuleTypes(server);
  RegisterPluginDiagnosticTypes(server);
  // The status topic exists before the first status is published, so
  // clients can subscribe to it at once.
  DeclareResourceTopic(server, kStatusUri);
  constexpr char kDiagnostics[] = "Plugin Manager Diagnostics";
  constexpr char kInfo[] = "Plugin Manager Info";
  constexpr char kPluginParameterHelp[] = "Plugin name";
  auto tags = [](FunctionDefinition& definition, const char* group) {
    definition.Tags("Plugins", "Plugin Manager", group);
  };
  tags(server.AddEndpoint(HttpMethod::Get, "/plugin-manager/v1/status", this, &PluginManagerAppModule::GetStatus)
           .Description("Get the status of the plugin manager."),
       kDiagnostics);
  // Offered only when loading is deferred; otherwise Start has loaded the plugins itself.
  if (deferLoading_) {
    tags(server.AddEndpoint(HttpMethod::Post, "/plugin-manager/v1/load", this, &PluginManagerAppModule::PostLoad)
             .Description("Load the backend plugins."),
         kDiagnostics);
  }
  tags(server.AddEndpoint(HttpMethod::Get, "/plugin-manager/v2/plugins", this, &PluginManagerAppModule::GetPlugins)
           .Description("Get diagnostic information for all plugins."),
       kDiagnostics);
  tags(server
           .AddEndpoint(HttpMethod::Get, "/plugin-manager/v2/plugins/{plugin}",
                        this, &PluginManagerAppModule::GetPlugin)
           .Description("Get diagnostic information for a single plugin.")
           .PathParameter("plugin", kPluginParameterHelp),
       kDiagnostics);
  tags(server
           .AddEndpoint(HttpMethod::Get, "/plugin-manager/v1/plugin-stats/log",
                        this, &PluginManagerAppModule::LogPluginStats)
           .Description("Write the current plugin stats for the log file."),
       kDiagnostics);
  tags(server.AddEndpoint(HttpMethod::Get, "/plugin-manager/v2/descriptions",
                          this, &PluginManagerAppModule::GetDescriptions)
           .Description("Get all plugin descriptions."),
       kInfo);
  tags(server
           .AddEndpoint(HttpMethod::Get, "/plugin-manager/v2/descriptions/{plugin}",
                        this, &PluginManagerAppModule::GetDescription)
           .Description("Get a plugin description.")
           .PathParameter("plugin", kPluginParameterHelp),
       kInfo);
  tags(server.AddEndpoint(HttpMethod::Get, "/plugin-manager/v3/plugins-manifest",
                          this, &PluginManagerAppModule::GetPluginsManifest)
           .Description("Get the plugin manifest."),
       kInfo);
  RegisterAssetEndpoints(server);
}

}  // namespace Kest::Client
