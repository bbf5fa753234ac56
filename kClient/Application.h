// Application: the host object of the normal run. ClientMain builds it with
// the options and three borrowed services, appends the modules and calls Run
// once on the main thread. Run brings the host up in a fixed order (modules
// initialized, scheduler started, local API, credential and process
// singleton, UX, modules started, API server, service registry), runs the
// main loop until an exit action is set, shuts down in a fixed order and
// fills a RunResult.
//
// The steps that belong to other components are reached through Seams, whose
// defaults are stand-ins; the component that provides a step installs it
// where the Application is constructed.
//
// Threads: construction, Run, the module loops and destruction on the main
// thread (the thread that constructs the Application is the scheduler's main
// thread). RequestQuit and the auth token set may be used from any thread;
// the request callback runs on the server thread and only queues.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "kClient/core/AppScheduler.h"
#include "kClient/settings/CookieJar.h"
#include "kClient/core/HostApiTypes.h"
#include "kClient/api/HostEndpoints.h"
#include "kClient/api/LocalApi.h"
#include "kClient/core/ModuleHost.h"
#include "kClient/process/ProcessSingleton.h"
#include "kClient/core/RemoteAppModule.h"
#include "kClient/api/RegionLocaleControl.h"
#include "kClient/process/RunInformation.h"
#include "kClient/api/ServiceRegistration.h"
#include "kClient/ux/UxSupervisor.h"
#include "remoting/server/RemotingServer.h"
#include "services/AnalyticsEventSink.h"

namespace Kest {
class TelemetryEventContext;
class Tracing;
}  // namespace Kest

namespace Kest::Client {

class InstallSettings;
class SplashScreen;

// What ClientMain fills; copied into the Application.
struct ApplicationOptions {
  std::vector<std::string> arguments;
  std::string applicationName;
  std::string uxBundleName;
  bool launchUx = true;
  std::string uxName;
  std::string uxHelperName;
  std::string version;
  std::string installRoot;
  std::string logDirectory;
  std::string crashReportDatabase;
  std::string crashReportApplicationId;
  std::string splash;
  std::string machineIdentity;
  std::optional<std::string> legacyRuntimePath;
  bool legacyMode = false;
  bool useHttp = false;
  bool enableSwagger = false;
  bool insecureTlsVersions = false;
  bool ignorePluginVersions = false;
  bool mockBackendPlugins = false;
  bool memoryMonitorEnabled = true;
  int32_t memoryMonitorIntervalSeconds = 5;
  int32_t memoryDeltaThresholdMiB = 10;
  int32_t pageFaultDeltaThresholdThousands = 100;
  int32_t regionCountDeltaThreshold = 10;
};

// Run's outcome, acted on by ClientMain.
struct RunResult {
  int32_t code = 0;
  std::string text;
};

inline constexpr int32_t kRunStartupFailed = 0;
inline constexpr int32_t kRunQuit = 1;
inline constexpr int32_t kRunRestart = 2;
inline constexpr int32_t kRunRestartToRepair = 3;
inline constexpr int32_t kRunCorruptData = 5;
inline constexpr int32_t kRunBadData = 6;
// The lockfile (or its guard) cannot be taken or replaced: no host runs.
inline constexpr int32_t kRunLockfileRefused = 7;

// Exit actions (set once, main thread).
inline constexpr int32_t kExitNone = 0;
inline constexpr int32_t kExitQuit = 1;
inline constexpr int32_t kExitRestart = 2;

// Phases are not recorded in this system: Begin returns 0, End does nothing.
class PhaseStack {
 public:
  static int32_t Begin(const std::string& name, bool topLevel);
  static void End(int32_t phaseId);
};

class Application : public IModuleHost {
 public:
  // The steps of Run that other components provide. Each has a stand-in.
  struct Seams {
    // Binds the local API socket; false ends Run with code 0.
    std::function<bool(Application&)> InitRemotingSocket;
    // Registers the host's endpoints; the stand-in registers the modules'
    // APIs (RegisterModuleApis).
    std::function<void(Application&)> AddRemotingCalls;
    // Starts the server thread; false ends Run with code 0 after StopModules.
    std::function<bool(Application&)> InitRemotingServer;
    // False ends Run with code 0.
    std::function<bool(Application&)> LaunchUxProcess;
    std::function<void(Application&)> PublishProcessState;
    // Returns once an exit action is set; InstallUxSteps puts the UX
    // supervisor's loop here (UxSupervisor::MainLoop).
    std::function<void(Application&)> MainLoop;
    std::function<void(Application&)> RegisterWithServiceDiscovery;
    std::function<void(Application&)> UnregisterFromServiceDiscovery;
    std::function<void(Application&)> RegisterCoreTypes;
    std::function<void(Application&)> RegisterLoggingRpc;
    // Takes the lockfile singleton with LocalCredential(); kRunning (another
    // instance holds it) ends Run with code 1, kRefused (the lockfile cannot
    // be taken, and the error says why) with kRunLockfileRefused.
    std::function<SingletonOutcome(Application&)> AcquireProcessSingleton;
    // Releases what AcquireProcessSingleton took (on every exit after it).
    std::function<void(Application&)> ReleaseProcessSingleton;
    // Construction, when not headless.
    std::function<void(Application&)> ShowSplash;
    // "show-swagger" among the arguments, once the host runs.
    std::function<void(Application&)> ShowSwagger;
    // The survey, the performance endpoints and the sampler of this process.
    std::function<void(Application&)> StartPerformanceModule;
    // The "hardware_performance" event's values.
    std::function<TelemetryEventData(Application&)> CollectHardwarePerformanceMetrics;
    std::function<std::string()> FormatProcessMemory;
    std::function<std::string()> FormatProcessInfo;
  };

  // Logs "Running %s version %s", registers the callers "foundation",
  // "unknown" and "external", shows the splash unless headless (through
  // seams.ShowSplash), takes the build information and listen address from
  // the settings store, and installs OnRemotingRequest on the server. The
  // services are borrowed and outlive the Application; telemetry and
  // settings may be null. Seams left empty get their stand-ins.
  Application(const ApplicationOptions& options, TelemetryEventContext* telemetry,
              InstallSettings* settings, Tracing& tracing, Seams seams = {});
  virtual ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Appends a module (borrowed; it must be destroyed before the
  // Application). The order is the initialize and start order.
  void AddModule(RemoteAppModule* module) { modules_.push_back(module); }
  const std::vector<RemoteAppModule*>& Modules() const { return modules_; }

  // The whole run; always fills result, never throws for a failed step.
  void Run(RunResult& result);

  // The module loops: the first non-zero result ends the loop.
  ModuleResult InitializeModules();
  ModuleResult StartModules();
  // In reverse order.
  void StopModules();

  // For each module in order: server, plugin-facing types, service proxy
  // ("KestClient"), its API, then the in-process route table.
  void RegisterModuleApis();

  // The server's request callback: turns a request into a scheduler job.
  void OnRemotingRequest(RemotingServer& server, std::unique_ptr<RemotingRequest> request);

  // Applies the host options of the arguments (Run's step 2).
  void ParseHostOptions();

  // Thread-safe: asks the main loop to quit (exit action 1).
  void RequestQuit();

  // IModuleHost.
  AppScheduler& Scheduler() override { return *scheduler_; }
  Tracing& GetTracing() override { return tracing_; }
  RemotingServer& Server() override { return server_; }
  std::shared_ptr<const RestRouteTable> InProcessRoutes() const override { return routes_.Get(); }
  void RefreshInProcessRoutes() override;

  // The auth token set: derived passwords the request gate accepts. Any
  // thread; one mutex.
  void AddAuthToken(std::string derivedPassword);
  bool HasAuthToken(const std::string& derivedPassword) const;

  // The splash window of the options' splash name (none when headless or
  // unnamed); hidden when the UX reports its load or asks to hide it.
  void ShowSplashWindow();
  void HideSplash();
  bool SplashShown() const { return splash_ != nullptr; }

  // Getters of the plugin host's two flags.
  bool CheckPluginSignatures() const { return checkPluginSignatures_; }
  bool WarmPluginLibraries() const { return warmPluginLibraries_; }

  const ApplicationOptions& Options() const { return options_; }
  Seams& GetSeams() { return seams_; }
  TelemetryEventContext* Telemetry() const { return telemetry_; }
  InstallSettings* Settings() const { return settings_; }
  const BuildInfo& GetBuildInfo() const { return buildInfo_; }
  const std::string& ListenAddress() const { return listenAddress_; }
  std::optional<uint16_t> Port() const { return port_; }
  void SetPort(std::optional<uint16_t> port) { port_ = port; }
  const std::string& AuthToken() const { return authToken_; }
  // The run's local credential (empty with "--allow-multiple-clients").
  const std::string& LocalCredential() const { return localCredential_; }
  const std::vector<std::string>& UnhandledArguments() const { return unhandledArguments_; }
  uint32_t SchedulerStackSize() const { return schedulerStackSize_; }
  bool Headless() const { return headless_; }
  bool AutoKill() const { return autoKill_; }
  bool AllowMultipleClients() const { return allowMultipleClients_; }
  const std::string& Status() const { return status_; }
  void SetStatus(std::string status) { status_ = std::move(status); }

  // Exit state, main thread (set by the main loop and process control).
  int32_t ExitAction() const { return exitAction_; }
  void SetExitAction(int32_t action) { exitAction_ = action; }
  bool RestartToRepair() const { return restartToRepair_; }
  void SetRestartToRepair(bool value) { restartToRepair_ = value; }
  const std::string& SelfUpdateUrl() const { return selfUpdateUrl_; }
  void SetSelfUpdateUrl(std::string url) { selfUpdateUrl_ = std::move(url); }
  const std::string& RestartVersion() const { return restartVersion_; }
  void SetRestartVersion(std::string version) { restartVersion_ = std::move(version); }

  // ---- Local API ----

  // Step Init Remoting Socket: TLS context, bound socket (Port() becomes the
  // bound port), request callback and authorization settings. False ends
  // Run with code 0.
  bool InitRemotingSocket();
  // Step Adding Remoting Calls: the host owners, the cookie jar's and the
  // host's endpoints with their types and events, then each module's API.
  void AddRemotingCalls();
  // Step Init Remoting Server: TLS pair, transports, the auth token, the
  // server thread. False ends Run with code 0.
  bool InitRemotingServer();
  // What the run-information getters answer; filled by AddRemotingCalls.
  HostRunInformation& HostRunInfo() { return hostRunInformation_; }
  // Null before InitRemotingSocket.
  LocalApi* GetLocalApi() { return localApi_.get(); }

  // ---- Main loop and UX ----
  // The main loop, exit actions and UX supervision (made on first use; main
  // thread). InstallUxSteps (kClient/UxSteps.h) puts it in Run's steps.
  UxSupervisor& UxControl();
  // Takes a RequestQuit made on another thread; the main loop acts on it.
  bool TakeQuitRequest() { return quitRequested_.exchange(false); }
  // Whether a quit was ever asked for, taken or not: the main-thread queue
  // stops between jobs for it, in every pump after it too.
  bool QuitRequested() const { return quitAsked_.load(); }

  // ---- Data store, region, registry ----
  // Region and locale of the host's endpoints; null without a settings store.
  RegionLocaleControl* RegionLocale();
  // The registry clients of this run (tests replace their factory).
  ServiceRegistration& Registration() { return registration_; }
  // Registers the instance with the configured and command-line registries.
  void RegisterWithServiceDiscovery();
  void UnregisterFromServiceDiscovery() { registration_.Unregister(); }

  // ---- Core modules and crash reporter ----
  // POST /kestclient/addorupdatemetric: the client metric group.object.name
  // in the process's metrics system (the first call starts its sampling).
  void AddOrUpdateMetric(const std::string& group, const std::string& object,
                         const std::string& name, uint64_t value);
  // POST /kestclient/v1/bugsplat/logs: a log file under the installation's
  // Logs folder joins the crash report's attachments; another path is logged
  // and not stored.
  void AddCrashReportLog(const std::string& logFilePath);
  // Registers the two endpoints above (first registration of a name wins).
  void RegisterMetricAndCrashLogEndpoints();

  // ---- Singleton, run info, cookies ----

  // Puts the process singleton behind the seams AcquireProcessSingleton and
  // ReleaseProcessSingleton: the "lockfile" of the install root, forwarding
  // to a running instance that trusts only the certificate at authorityPath.
  void UseProcessSingleton(std::string authorityPath);
  // The seams' steps: kAcquired when this process may run as the host.
  SingletonOutcome AcquireHostSingleton();
  void ReleaseHostSingleton();
  // The auth token set as the token endpoints change it: true when the
  // derived password was added (absent before) or removed (present before).
  bool InsertAuthToken(const std::string& derivedPassword);
  bool EraseAuthToken(const std::string& derivedPassword);
  // The run-information endpoints' state, made on first use from the
  // options and the token set.
  RunInformation& GetRunInformation();
  // A new cookie jar on the server, replacing the previous one.
  CookieJar& ResetCookieJar();
  CookieJar* GetCookieJar() const { return cookieJar_.get(); }

 private:
  struct RunState;
  void FillSeamDefaults();
  void ReadSettings();
  // Steps 5 to 21 of Run; the exit path runs in Run.
  void RunSteps(RunResult& result, RunState& state);
  void MakeLocalCredential();
  void UninitStep();

  ApplicationOptions options_;
  Tracing& tracing_;
  // Made at construction so that modules can register as callers before
  // Run; configured and started by Run.
  std::unique_ptr<AppScheduler> scheduler_;
  uint32_t schedulerStackSize_ = 0x80000;
  std::string listenAddress_ = "127.0.0.1";
  std::optional<uint16_t> port_;
  // The "--app-port" value that was no port, named once the socket is bound.
  std::optional<std::string> refusedPort_;
  // Derived passwords; guarded by authTokenMutex_.
  mutable std::mutex authTokenMutex_;
  std::unordered_set<std::string> authTokens_;
  RemotingServer server_;
  SharedRouteTable routes_;
  std::string authToken_;
  std::string localCredential_;
  std::vector<RemoteAppModule*> modules_;
  TelemetryEventContext* telemetry_;
  InstallSettings* settings_;
  std::vector<std::string> unhandledArguments_;
  bool autoKill_ = false;
  bool headless_ = false;
  bool allowMultipleClients_ = false;
  bool warmPluginLibraries_ = true;
  bool checkPluginSignatures_ = true;
  std::string status_ = "Initializing";
  BuildInfo buildInfo_;
  int32_t exitAction_ = kExitNone;  // main thread
  bool restartToRepair_ = false;
  std::string selfUpdateUrl_;
  std::string restartVersion_;
  // Set by RequestQuit from any thread; taken over by the main loop.
  std::atomic<bool> quitRequested_{false};
  // Set by RequestQuit and never cleared (atomic: read by the pump, set by
  // any thread).
  std::atomic<bool> quitAsked_{false};
  Seams seams_;
  std::unique_ptr<SplashScreen> splash_;

  // ---- Members: Local API ----
  // Declared after server_, so destroyed first: it stops the server before
  // the TLS pair and the provider that its transports borrow go.
  std::unique_ptr<LocalApi> localApi_;
  HostRunInformation hostRunInformation_;

  // ---- Members: Main loop and UX ----
  std::unique_ptr<UxSupervisor> uxControl_;

  // ---- Members: Data store, region, registry ----
  std::unique_ptr<RegionLocaleControl> regionLocale_;
  ServiceRegistration registration_;

  // ---- Members: Core modules and crash reporter ----
  // Destroyed before the server: the core API then stops firing on it.
  struct CoreApiRelease {
    RemotingServer& server;
    ~CoreApiRelease();
  };
  CoreApiRelease coreApiRelease_{server_};

  // ---- Members: Singleton, run info, cookies ----
  std::string singletonAuthorityPath_;
  std::unique_ptr<ProcessSingleton> singleton_;  // held from Acquire to Release
  std::unique_ptr<RunInformation> runInformation_;
  std::unique_ptr<CookieJar> cookieJar_;
};

}  // namespace Kest::Client
