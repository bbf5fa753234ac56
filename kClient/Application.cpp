/*
 * Carries one host process from construction through start-up, the main loop and shutdown. The
 * constructor gives empty seams their defaults and reads the settings store; Run then wraps
 * RunSteps so that its exit path follows a return and an exception alike. RunSteps reports a
 * failed step by filling the result and returning early, and two RunState flags tell the exit path
 * what to undo. Configuration settles in layers: member defaults, then the store, then the
 * arguments, then the port really bound, so steps that copy these values must come after the
 * socket step. Requests arrive through OnRemotingRequest and go to the scheduler as jobs.
 */
#include "kClient/Application.h"

#include <utility>

#include "foundation/CommandLineOptions.h"
#include "foundation/Logger.h"
#include "foundation/Memory.h"
#include "foundation/TelemetryEventContext.h"
#include "kClient/api/CoreApiModule.h"
#include "kClient/process/CrashReporter.h"
#include "kClient/settings/HostOptions.h"
#include "kClient/settings/InstallSettings.h"
#include "kClient/core/NamedTelemetryEvent.h"
#include "kClient/PerformanceSeams.h"
#include "kClient/api/RemotingRequestJobs.h"
#include "kClient/ux/SplashScreen.h"
#include "kClient/core/ResourceEvents.h"
#include "remoting/server/AcceptedDigests.h"
#include "services/RemotingTrace.h"
#include "services/ResponseLogLimiter.h"
#include "kClient/UxSteps.h"
#include "services/Tracing.h"

namespace Kest::Client {
namespace {

// Hashed together with the local credential, so the entry MakeLocalCredential adds to the token
// set matches only when this same user name is used.
constexpr const char* kLocalCredentialUser = "kest";

// An absent key keeps the current value. A present one is read as 64 bits and then narrowed, so
// build numbers are expected to fit in int32_t.
int32_t ReadInt(const BindingProperty& build, const char* key, int32_t current) {
  return build.HasMember(key) ? static_cast<int32_t>(build.GetMember(key).ToInt64(current))
                              : current;
}

// Only absence keeps the current text; a key that is present with an empty string replaces it with
// an empty string.
std::string ReadText(const BindingProperty& build, const char* key, const std::string& current) {
  return build.HasMember(key) ? build.GetMember(key).ToString() : current;
}

// The run result of a module failure, with the step's log lines.
int32_t ModuleFailureCode(const ModuleResult& failure, const char* badData,
                          const char* corruptData, const char* other) {
  if (failure.code == kModuleBadData) {
    LogPrintf(kLogAlways, kLogDbg, "%s", badData);
    return kRunBadData;
  }
  if (failure.code == kModuleCorruptData) {
    LogPrintf(kLogAlways, kLogDbg, "%s", corruptData);
    return kRunCorruptData;
  }
  // Any code other than the two above lands here. kRunStartupFailed is 0, the same value a fresh
  // RunResult holds, so a run code of 0 means failure, unlike a module code of 0.
  LogPrintf(kLogAlways, kLogDbg, "%s", other);
  return kRunStartupFailed;
}

}  // namespace

int32_t PhaseStack::Begin(const std::string&, bool) { return 0; }
void PhaseStack::End(int32_t) {}

// What Run reached, for the exit path.
struct Application::RunState {
  // Each flag is set only after its step has succeeded, so the exit path never stops a scheduler
  // that did not start or releases a singleton this process does not hold.
  bool schedulerStarted = false;
  bool singletonAcquired = false;
};

Application::Application(const ApplicationOptions& options, TelemetryEventContext* telemetry,
                         InstallSettings* settings, Tracing& tracing, Seams seams)
    : options_(options),
      tracing_(tracing),
      scheduler_(std::make_unique<AppScheduler>(AppScheduler::Settings{}, tracing)),
      telemetry_(telemetry),
      settings_(settings),
      seams_(std::move(seams)) {
  // The load factor goes first because reserve sizes the table from it: 8 entries at 1.0 need at
  // least 8 buckets, so the first eight passwords go in without a rehash.
  authTokens_.max_load_factor(1.0f);
  authTokens_.reserve(8);
  // Must precede the first use of a seam, which is ShowSplash a few lines below: calling an empty
  // std::function throws std::bad_function_call.
  FillSeamDefaults();
  LogPrintf(kLogAlways, kLogDbg, "Running %s version %s", options_.applicationName.c_str(),
            options_.version.c_str());
  for (const char* caller : {"foundation", "unknown", "external"})
    scheduler_->GetCallerId(CallerKind::kHost, caller, ThreadingModel::kNone);
  headless_ = HasOption(kHeadlessOption, options_.arguments);
  if (!headless_) seams_.ShowSplash(*this);
  ReadSettings();
  server_.SetRequestCallback(
      [this](RemotingServer& server, std::unique_ptr<RemotingRequest> request) {
        OnRemotingRequest(server, std::move(request));
      });
}

// Members go in reverse order: the server (its thread and callback) before
// the scheduler it queues on. The server's thread stops first, so that
// nothing more is queued; requests it queued after the main loop's last
// pump are then rejected while the server they answer through exists.
Application::~Application() {
  server_.Stop(true);
  if (scheduler_ != nullptr) scheduler_->DropQueuedJobs();
}

void Application::ShowSplashWindow() { splash_ = ShowSplash(options_.splash); }

// Harmless when no splash is up, since resetting an empty pointer does nothing.
void Application::HideSplash() { splash_.reset(); }

void Application::FillSeamDefaults() {
  Seams& s = seams_;
  auto yes = [](Application&) { return true; };
  auto nothing = [](Application&) {};
  // The server step starts what the socket step set up: with a socket step
  // of the caller's, the default server step is a stand-in too.
  const bool realSocketStep = !s.InitRemotingSocket;
  // realSocketStep had to be read before this assignment; after it InitRemotingSocket is no longer
  // empty and a caller's step could not be told from the default.
  if (!s.InitRemotingSocket)
    s.InitRemotingSocket = [](Application& app) { return app.InitRemotingSocket(); };
  if (!s.AddRemotingCalls) s.AddRemotingCalls = [](Application& app) { app.AddRemotingCalls(); };
  if (!s.InitRemotingServer && realSocketStep)
    s.InitRemotingServer = [](Application& app) { return app.InitRemotingServer(); };
  // Reached with an empty seam only when the caller supplied the socket step alone. The server
  // step then just reports success, because the default one would find localApi_ null and fail the
  // run.
  if (!s.InitRemotingServer) s.InitRemotingServer = yes;
  InstallUxSteps(s);  // LaunchUxProcess, PublishProcessState, MainLoop, ShowSwagger
  if (!s.RegisterWithServiceDiscovery)
    s.RegisterWithServiceDiscovery = [](Application& app) { app.RegisterWithServiceDiscovery(); };
  if (!s.UnregisterFromServiceDiscovery)
    s.UnregisterFromServiceDiscovery = [](Application& app) {
      app.UnregisterFromServiceDiscovery();
    };
  if (!s.RegisterCoreTypes)
    s.RegisterCoreTypes = [](Application& app) { Client::RegisterCoreTypes(app.Server()); };
  if (!s.RegisterLoggingRpc)
    s.RegisterLoggingRpc = [](Application& app) {
      Client::RegisterLoggingRpc(app.Server());
      app.RegisterMetricAndCrashLogEndpoints();
    };
  // Reports success without taking anything, which is why the matching release below can do
  // nothing.
  if (!s.AcquireProcessSingleton)
    s.AcquireProcessSingleton = [](Application&) { return SingletonOutcome::kAcquired; };
  if (!s.ReleaseProcessSingleton) s.ReleaseProcessSingleton = nothing;
  if (!s.ShowSplash) s.ShowSplash = [](Application& app) { app.ShowSplashWindow(); };
  if (!s.ShowSwagger) s.ShowSwagger = nothing;
  // The performance module; its start also sets up the core API module.
  Seams performance;
  // Installed into a separate Seams so that steps the caller already supplied are not overwritten;
  // only the ones still empty are moved across.
  InstallPerformanceSeams(performance);
  if (!s.StartPerformanceModule)
    s.StartPerformanceModule = std::move(performance.StartPerformanceModule);
  if (!s.CollectHardwarePerformanceMetrics)
    s.CollectHardwarePerformanceMetrics =
        std::move(performance.CollectHardwarePerformanceMetrics);
  if (!s.FormatProcessMemory) s.FormatProcessMemory = std::move(performance.FormatProcessMemory);
  if (!s.FormatProcessInfo) s.FormatProcessInfo = std::move(performance.FormatProcessInfo);
}

void Application::ReadSettings() {
  // Without a store the build information and the listen address keep their defaults.
  if (settings_ == nullptr) return;
  const BindingProperty& system = settings_->SystemSettings();
  if (system.HasMember("build")) {
    const BindingProperty& build = system.GetMember("build");
    BuildInfo& info = buildInfo_;
    info.contentBuildId = ReadInt(build, "content-build-id", info.contentBuildId);
    info.codeBuildId = ReadInt(build, "code-build-id", info.codeBuildId);
    info.gameDataBuildId = ReadInt(build, "game-data-build-id", info.gameDataBuildId);
    info.branch = ReadText(build, "branch", info.branch);
    info.branchFull = ReadText(build, "branch-full", info.branchFull);
    info.gameBranch = ReadText(build, "game-branch", info.gameBranch);
    info.gameBranchFull = ReadText(build, "game-branch-full", info.gameBranchFull);
    info.patchline = ReadText(build, "patchline", info.patchline);
    info.patchlineVisibleName =
        ReadText(build, "patchline-visible-name", info.patchlineVisibleName);
    // The version comes from the options, not from the store, and is filled in only when the store
    // has a "build" section.
    info.version = options_.version;
  }
  // Runs at construction, so a listen address among the arguments, applied later by
  // ParseHostOptions, wins over this one.
  if (system.HasMember("listen_address"))
    listenAddress_ = system.GetMember("listen_address").ToString();
}

void Application::ParseHostOptions() {
  HostOptions parsed = Client::ParseHostOptions(options_.arguments);
  // Tests whether a port was given, so that one set earlier through SetPort survives when the
  // arguments name none. The boolean options below likewise only move a flag away from its default
  // and never back.
  if (parsed.portGiven) port_ = parsed.port;
  refusedPort_ = std::move(parsed.refusedPort);
  if (parsed.schedulerStackSize) schedulerStackSize_ = *parsed.schedulerStackSize;
  if (parsed.listenAddress) listenAddress_ = std::move(*parsed.listenAddress);
  authToken_ = std::move(parsed.authToken);
  if (parsed.autoKill) autoKill_ = true;
  if (parsed.coldDylibCache) warmPluginLibraries_ = false;
  if (parsed.allowMultipleClients) allowMultipleClients_ = true;
  unhandledArguments_ = std::move(parsed.unhandled);
  // The token has to be settled here: AddRemotingCalls copies it into the run information and
  // InitRemotingServer hands it to the local API.
  if (authToken_.empty()) authToken_ = MakeRandomToken();
}

// Builds a whole new table from the server's current registrations and publishes it. A reader that
// already holds the previous table through its shared_ptr keeps that one unchanged.
void Application::RefreshInProcessRoutes() { routes_.Publish(BuildInProcessRoutes(server_)); }

void Application::AddAuthToken(std::string derivedPassword) {
  // The credential check and the code that adds passwords can run on different threads. Adding a
  // password that is already present changes nothing.
  std::lock_guard<std::mutex> lock(authTokenMutex_);
  authTokens_.insert(std::move(derivedPassword));
}

bool Application::HasAuthToken(const std::string& derivedPassword) const {
  std::lock_guard<std::mutex> lock(authTokenMutex_);
  return authTokens_.count(derivedPassword) != 0;
}

void Application::OnRemotingRequest(RemotingServer& server,
                                    std::unique_ptr<RemotingRequest> request) {
  if (request == nullptr) return;  // the callback is being replaced
  // Once a quit was asked for, nothing new is queued for the main thread:
  // the stop does not wait for it, and a job left queued would outlive the
  // server it answers through.
  if (QuitRequested()) {
    server.RejectRequest(std::move(request), kHostStoppingMessage);
    return;
  }
  // A quit can still be requested between the test above and this call; a job queued in that gap
  // is either pumped or left for DropQueuedJobs in the destructor.
  QueueRemotingRequest(*scheduler_, server, std::move(request));
}

// The route table is republished after each module, so while the third module registers,
// in-process callers can already reach the APIs of the first two.
void Application::RegisterModuleApis() {
  for (RemoteAppModule* module : modules_) {
    module->SetRemotingServer(&server_);
    module->RegisterPluginTypes(server_);
    server_.NotifyChanged();
    module->SetUpServiceProxy(static_cast<uint32_t>(module->CallerId()), module->Name(),
                              kServiceProxySource);
    module->RegisterApi(server_);
    server_.NotifyChanged();
    RefreshInProcessRoutes();
  }
}

ModuleResult Application::InitializeModules() {
  for (RemoteAppModule* module : modules_) {
    ModuleResult result = module->Initialize();
    // Modules after the failing one are not touched, and its code and message go to the caller as
    // they are.
    if (result.code != 0) return result;
  }
  return {};
}

ModuleResult Application::StartModules() {
  for (RemoteAppModule* module : modules_) {
    ModuleResult result = module->Start();
    if (result.code != 0) return result;
  }
  return {};
}

void Application::StopModules() {
  // Modules A, B, C stop as C, B, A. RunSteps calls this only once StartModules has succeeded, so
  // each module it stops has been started.
  for (auto it = modules_.rbegin(); it != modules_.rend(); ++it) (*it)->Stop();
}

void Application::RequestQuit() {
  // Two flags because TakeQuitRequest clears quitRequested_, while this one stays set to keep new
  // requests out. It is stored first so that whoever takes the request also sees QuitRequested()
  // true, and the wake comes last so that the woken thread finds both.
  quitAsked_.store(true);
  quitRequested_.store(true);
  scheduler_->Wake(0);
}

void Application::MakeLocalCredential() {
  // The plain token is kept for LocalCredential(), while the set receives only its derived form,
  // which is what the credential validator looks up.
  localCredential_ = MakeRandomToken();
  AddAuthToken(server_.HashPassword(kLocalCredentialUser, localCredential_));
}

void Application::Run(RunResult& result) {
  result = RunResult{};
  status_ = "Initializing";
  if (telemetry_ != nullptr) SendNamedTelemetryEvent(*telemetry_, "app_start");
  RunState state;
  // Captures state by reference because RunSteps sets the flags later; a copy taken here would
  // hold two false values and skip both the release and the stop.
  auto exitPath = [this, &state] {
    if (state.singletonAcquired) seams_.ReleaseProcessSingleton(*this);
    if (state.schedulerStarted) scheduler_->Stop();
    if (telemetry_ != nullptr) SendNamedTelemetryEvent(*telemetry_, "app_terminate");
    FlushHttpResponseLog(true);
  };
  try {
    RunSteps(result, state);
  } catch (...) {
    // The exit path still runs; the failure goes on to the caller.
    exitPath();
    throw;
  }
  exitPath();
}

void Application::RunSteps(RunResult& result, RunState& state) {
  // Comes before the scheduler is configured because the arguments can change schedulerStackSize_.
  ParseHostOptions();
  AppScheduler::Settings settings;
  settings.stackSize = schedulerStackSize_;
  settings.pauseIntervalMs = 5;
  settings.dedicatedIdleWaitMs = 5000;
  settings.systemTickMs = 25;
  // The scheduler has existed since construction with default settings; the real ones must be in
  // place before Start.
  scheduler_->Configure(settings);

  // Init.
  if (ModuleResult failure = InitializeModules(); failure.code != 0) {
    // Leaves before the scheduler starts, so the exit path has neither a scheduler nor a singleton
    // to undo.
    result.code = ModuleFailureCode(failure, "Failed to init modules due to bad data.",
                                    "Failed to init modules due to corrupt data.",
                                    "Failed to init modules.");
    result.text = std::move(failure.message);
    return;
  }
  scheduler_->Start(scheduler_->ScheduledDescriptors());
  state.schedulerStarted = true;
  tracing_.AddDispatcherInfo(DispatcherInfoRecord{0, "Main Thread"});

  // Has to succeed before the registrations below, since AddRemotingCalls copies port_ into the
  // run information and only a bound socket gives its final value.
  if (!seams_.InitRemotingSocket(*this)) {
    result.code = kRunStartupFailed;
    return;
  }
  server_.InitializeRegistry();
  seams_.RegisterCoreTypes(*this);
  seams_.RegisterLoggingRpc(*this);
  seams_.AddRemotingCalls(*this);

  if (!allowMultipleClients_) {
    // The credential is made before the singleton step because that step takes it through
    // LocalCredential(). With multiple clients allowed both are skipped and the credential stays
    // empty.
    MakeLocalCredential();
    const SingletonOutcome singleton = seams_.AcquireProcessSingleton(*this);
    if (singleton == SingletonOutcome::kRefused) {
      // Its error is the run's last word: no host runs here.
      result.code = kRunLockfileRefused;
      return;
    }
    // Returns with singletonAcquired still false, so the exit path does not release what the other
    // instance holds. The second launch ends like an ordinary quit, with code 1.
    if (singleton == SingletonOutcome::kRunning) {
      LogPrintf(kLogOkay, kLogGen, "%s", "Client already running, exiting.");
      result.code = kRunQuit;
      return;
    }
    state.singletonAcquired = true;
  }

  if (!headless_ && options_.launchUx) {
    LogPrintf(kLogAlways, kLogDbg, "%s", "Begin Launch Ux Process");
    if (!seams_.LaunchUxProcess(*this)) {
      result.code = kRunStartupFailed;
      return;
    }
    LogPrintf(kLogAlways, kLogDbg, "%s", "End Launch Ux Process");
  }

  if (ModuleResult failure = StartModules(); failure.code != 0) {
    result.code = ModuleFailureCode(failure, "Failed to load and start modules due to bad data.",
                                    "Failed to load and start modules due to corrupt data.",
                                    "Failed to load and start modules.");
    result.text = std::move(failure.message);
    return;
  }
  // From here on the modules are started, so every way out of this block, whether early return,
  // exception or normal end, goes through StopModules.
  try {
    seams_.StartPerformanceModule(*this);
    server_.NotifyChanged();
    if (!seams_.InitRemotingServer(*this)) {
      result.code = kRunStartupFailed;
      StopModules();
      return;
    }
    LogPrintf(kLogAlways, kLogDbg, "%s", "Foundation is now running.");
    status_ = "Running";
    seams_.PublishProcessState(*this);
    seams_.RegisterWithServiceDiscovery(*this);
    if (HasOption("show-swagger", options_.arguments)) seams_.ShowSwagger(*this);

    seams_.MainLoop(*this);

    UninitStep();
    // Example outcomes: kExitQuit gives 1; kExitRestart gives 2, or 3 when a repair is wanted;
    // kExitNone, when the loop returned without an action, gives 0.
    if (exitAction_ == kExitQuit) {
      result.code = kRunQuit;
    } else if (exitAction_ == kExitRestart) {
      // A self-update URL takes precedence over a repair: with both set the code is kRunRestart
      // and the URL travels in the text.
      if (!selfUpdateUrl_.empty()) {
        result.code = kRunRestart;
        result.text = selfUpdateUrl_;
      } else {
        result.code = restartToRepair_ ? kRunRestartToRepair : kRunRestart;
      }
    } else {
      result.code = kRunStartupFailed;
    }
  } catch (...) {
    StopModules();
    throw;
  }
  StopModules();
}

// Runs after the main loop but before StopModules, so the modules are still started while the
// metrics are collected and the registration is withdrawn.
void Application::UninitStep() {
  if (telemetry_ != nullptr)
    telemetry_->SendEvent("hardware_performance", seams_.CollectHardwarePerformanceMetrics(*this));
  // Set before publishing so that a publish step reading Status() sees the new state.
  status_ = "Stopping";
  seams_.PublishProcessState(*this);
  seams_.UnregisterFromServiceDiscovery(*this);
  uint64_t counters[kAllocatorCounterCount] = {};
  ReadAllocatorCounters(counters);
  // Only the first counter is logged. The cast matches %llu on platforms where uint64_t is a
  // different type from unsigned long long.
  LogPrintf(kLogAlways, kLogDbg, "Peak allocator usage: %llu",
            static_cast<unsigned long long>(counters[0]));
  // The temporary string lives until the end of the call, so its c_str() stays valid. Passing it
  // through "%s" keeps percent signs in the text from being read as format directives.
  LogPrintf(kLogAlways, kLogDbg, "%s", seams_.FormatProcessMemory().c_str());
  LogPrintf(kLogAlways, kLogDbg, "%s", seams_.FormatProcessInfo().c_str());
}

RegionLocaleControl* Application::RegionLocale() {
  // Made on first use. Without a settings store nothing is made and the result stays null, so
  // callers must check it.
  if (regionLocale_ == nullptr && settings_ != nullptr) {
    // The module callback spells out its reference return type; otherwise the lambda would return
    // a copy of the list. Through the reference the control also sees modules appended later.
    regionLocale_ = std::make_unique<RegionLocaleControl>(
        *settings_, UxControl().Requests(),
        [this]() -> const std::vector<RemoteAppModule*>& { return modules_; },
        [this](const char* uri, BindingProperty data) {
          FireResourceEvent(server_, uri, PluginResourceEventType::Update, data);
        });
  }
  return regionLocale_.get();
}

void Application::RegisterWithServiceDiscovery() {
  RegistryIdentity identity;
  identity.applicationName = options_.applicationName;
  identity.listenAddress = listenAddress_;
  // Falls back to 0 when no port is known, as can happen when a caller's socket step does not call
  // SetPort.
  identity.port = port_.value_or(0);
  identity.useHttp = options_.useHttp;
  identity.build = buildInfo_;
  registration_.Register(identity, settings_, options_.arguments);
}

// ---- Local API ----

bool Application::InitRemotingSocket() {
  LocalApiSettings local;
  local.listenAddress = listenAddress_;
  local.port = port_;
  local.useHttp = options_.useHttp;
  local.insecureTlsVersions = options_.insecureTlsVersions;
  local.enableSwagger = options_.enableSwagger;
  local.installRoot = options_.installRoot;
  if (settings_ != nullptr) local.files = ReadLocalApiFiles(settings_->SystemSettings());
  // Validation and token changes both go through this object's locked set, so a password added
  // later is accepted without rebuilding the local API.
  localApi_ = std::make_unique<LocalApi>(
      server_,
      MakeHostCredentialValidator(
          [this](const std::string& derived) { return HasAuthToken(derived); }),
      [this](std::string derived) { AddAuthToken(std::move(derived)); });
  const bool bound = localApi_->InitRemotingSocket(
      local, [this](RemotingServer& server, std::unique_ptr<RemotingRequest> request) {
        OnRemotingRequest(server, std::move(request));
      });
  // Replaces the requested port with the bound one. If port 0 was asked for, the system picks a
  // free port and port_ then names that one.
  if (bound) port_ = localApi_->Port();
  // Held back until the bind because the message names the port in use. A value such as 70000 is
  // above 65535, so it is refused and reported here.
  if (bound && refusedPort_) {
    LogPrintf(kLogWarn, kLogGen, "Ignoring %s=%s: not a port from 0 to 65535; listening on port %u",
              kAppPortOption, refusedPort_->c_str(), static_cast<unsigned>(localApi_->Port()));
  }
  return bound;
}

void Application::AddRemotingCalls() {
  for (const char* owner : {"unspecified", "cookie-jar", "kestclient", "process-control", "system"})
    scheduler_->GetCallerId(CallerKind::kHost, owner, ThreadingModel::kMainThread);
  // A jar that already exists is kept along with its contents; a new one is made only when there
  // is none.
  RegisterCookieJarEndpoints(server_, GetCookieJar() != nullptr ? GetCookieJar() : &ResetCookieJar());
  // The port, token and texts are copied, so later changes to the Application's own members do not
  // show here, while regionLocale, ux and run are pointers to live objects. regionLocale may be
  // null.
  hostRunInformation_.port = port_;
  hostRunInformation_.authToken = authToken_;
  hostRunInformation_.arguments = options_.arguments;
  hostRunInformation_.machineIdentity = options_.machineIdentity;
  hostRunInformation_.applicationName = options_.applicationName;
  hostRunInformation_.crashReportAppId = options_.crashReportApplicationId;
  hostRunInformation_.buildInfo = buildInfo_;
  hostRunInformation_.regionLocale = RegionLocale();
  hostRunInformation_.ux = &UxControl();
  hostRunInformation_.run = &GetRunInformation();
  // A handler that is already set is left alone; the same holds for the crash reporter handler
  // below.
  if (!hostRunInformation_.run->Settings().showUx)
    hostRunInformation_.run->Settings().showUx = [this] { UxControl().UxShow(); };
  if (!hostRunInformation_.run->Settings().setCrashReporterAppIdentifier)
    hostRunInformation_.run->Settings().setCrashReporterAppIdentifier = SetCrashReporterAppIdentifier;
  RegisterHostEndpoints(server_, hostRunInformation_);
  // Comes last so that the tables published for each module include the host's endpoints. With no
  // modules nothing is published here.
  RegisterModuleApis();
}

bool Application::InitRemotingServer() {
  // Covers a call made before InitRemotingSocket, which is what creates localApi_.
  if (localApi_ == nullptr) return false;
  return localApi_->InitRemotingServer(
      authToken_, [](HttpResponseData& response, HttpRequestContext& context) {
        OnHttpResponse(false, nullptr, response, context);
      });
}

}  // namespace Kest::Client
