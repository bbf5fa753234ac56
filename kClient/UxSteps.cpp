/*
 * Connects the Application to its UX supervisor. InstallUxSteps fills the empty seams with steps
 * that all go through Application::UxControl, which builds one supervisor on first use and keeps
 * it. The supervisor reaches back into the Application through the hooks made in MakeUxSupervisor:
 * starting and stopping the UX process, pumping jobs and window messages, the splash and the
 * browser. When the main loop has ended, its outcome is copied from the supervisor into the
 * Application.
 */
#include "kClient/UxSteps.h"

#include <unistd.h>

#include "foundation/CommandLineOptions.h"
#include "foundation/FileLog.h"
#include "foundation/Version.h"
#include "kClient/process/HostHelpers.h"
#include "kClient/settings/InstallSettings.h"
#include "kClient/core/NamedTelemetryEvent.h"
#include "platform/WindowHelpers.h"
#include "services/PerformanceSampler.h"
#include "services/ResponseLogLimiter.h"

namespace Kest::Client {
namespace {

constexpr const char* kWaitForeverOption = "wait-forever-for-ux-termination";

// Looks up section, group and key in the system settings. Without settings, or when the value is
// not a string, the result is empty, so a number under "command" counts as no command.
std::string SystemText(const Application& app, const char* section, const char* group,
                       const char* key) {
  if (app.Settings() == nullptr) return {};
  const BindingProperty& system = app.Settings()->SystemSettings();
  const BindingProperty& value = system.GetMember(section).GetMember(group).GetMember(key);
  return value.IsString() ? value.AsString() : std::string();
}

}  // namespace

// The launchUx hook calls this for each launch, so the port, token and unhandled arguments are
// those of that moment and not of the supervisor's creation.
UxLaunchSettings MakeUxLaunchSettings(const Application& app) {
  const ApplicationOptions& o = app.Options();
  UxLaunchSettings s;
  s.uxName = o.uxName;
  s.uxHelperName = o.uxHelperName;
  s.applicationName = o.applicationName;
  s.installDirectory = o.installRoot;
  s.logDirectory = o.logDirectory;
  s.crashReportDatabase = o.crashReportDatabase;
  s.crashReportPlatformId = o.crashReportApplicationId;
  s.legacyProductDirectory = o.legacyRuntimePath;
  s.ignorePluginVersions = o.ignorePluginVersions;
  s.useHttp = o.useHttp;
  // Port 0 stands for an application that has no port yet.
  s.port = app.Port().value_or(0);
  s.authToken = app.AuthToken();
  s.hostArguments = o.arguments;
  s.unhandledArguments = app.UnhandledArguments();
  s.respawnCommand = SystemText(app, "app", "respawn", "command");
  s.respawnDisplayName = SystemText(app, "app", "respawn", "display_name");
  s.logFilePath = GetFileLogPath();
  s.hostProcessId = static_cast<uint32_t>(::getpid());
  s.memoryMonitorEnabled = o.memoryMonitorEnabled;
  s.memoryMonitorInterval = o.memoryMonitorIntervalSeconds;
  s.memoryDeltaThreshold = o.memoryDeltaThresholdMiB;
  s.pageFaultDeltaThreshold = o.pageFaultDeltaThresholdThousands;
  s.regionCountDeltaThreshold = o.regionCountDeltaThreshold;
  return s;
}

std::unique_ptr<UxSupervisor> MakeUxSupervisor(Application& app) {
  UxSupervisorOptions options;
  options.headless = app.Headless();
  options.enableSwagger = app.Options().enableSwagger;
  options.useHttp = app.Options().useHttp;
  UxSupervisorHooks hooks;
  hooks.launchUx = [&app](ProcessHandle* process) {
    return LaunchUxProcess(MakeUxLaunchSettings(app), process);
  };
  // Read once, when the supervisor is built; a later change to the arguments does not reach the
  // stop hook.
  const bool waitForever = HasOption(kWaitForeverOption, app.Options().arguments);
  TelemetryEventContext* telemetry = app.Telemetry();
  // Holds copies of the two flags and the bare telemetry pointer instead of app, so the telemetry
  // context must live as long as the supervisor does. Most other hooks read app at the time of the
  // call.
  hooks.stopUx = [headless = app.Headless(), waitForever, telemetry](ProcessHandle& process,
                                                                     UxSupervisor& supervisor) {
    UxStopContext context;
    context.headless = headless;
    context.waitForever = waitForever;
    context.requestUxState = [&supervisor](const std::string& state) {
      supervisor.RequestUxState(state);
    };
    context.reportTreeKill = [telemetry] {
      if (telemetry != nullptr) SendNamedTelemetryEvent(*telemetry, "app_terminates_ux_process_tree");
    };
    StopUxProcess(process, context);
  };
  hooks.pumpMainThreadJobs = [&app] {
    // A quit (SIGTERM, SIGINT) is looked at between jobs: a long queue does
    // not hold it up.
    app.Scheduler().PumpMainThreadJobs([&app] { return app.QuitRequested(); });
    // The predicate above only ends the pumping early; the quit itself is passed on here, once the
    // pump has returned and no job is running inside it.
    if (app.TakeQuitRequest()) app.UxControl().Quit();
  };
  hooks.waitForMainThreadJobs = [&app](int64_t ms) { app.Scheduler().WaitForMainThreadJobs(ms); };
  hooks.pumpWindowMessages = [] {
    Platform::PumpWindowMessages();
    // The tick also ends the bursts of refused-request lines.
    FlushHttpResponseLog();
  };
  hooks.sampleRegisteredSamplers = [] { Kest::SampleRegisteredSamplers(); };
  hooks.showSplash = [&app] { app.GetSeams().ShowSplash(app); };
  hooks.hideSplash = [&app] { app.HideSplash(); };
  hooks.openBrowser = [](const std::string& url) { LoadURLInBrowser(url); };
  return std::make_unique<UxSupervisor>(&app.Server(), options, std::move(hooks));
}

// The first call fixes the headless, swagger and HTTP options and the telemetry pointer for the
// supervisor's whole life, so these must be settled before any step asks for it. There is no lock:
// calls belong on the main thread.
UxSupervisor& Application::UxControl() {
  if (!uxControl_) uxControl_ = MakeUxSupervisor(*this);
  return *uxControl_;
}

void InstallUxSteps(Application::Seams& seams) {
  // A seam that is already set is kept, so a replacement has to be installed before this call. The
  // steps capture nothing and take the Application as an argument, so one set of seams is not tied
  // to one instance.
  if (!seams.LaunchUxProcess) {
    seams.LaunchUxProcess = [](Application& app) { return app.UxControl().LaunchUx(); };
  }
  if (!seams.PublishProcessState) seams.PublishProcessState = [](Application& app) {
    RegisterProcessControlProcessType(app.Server());  // a no-op once registered
    UxSupervisor& ux = app.UxControl();
    // The status is handed over first, so that the supervisor holds the current one when it
    // publishes.
    ux.SetStatus(app.Status());
    ux.PublishProcessState();
  };
  if (!seams.MainLoop) seams.MainLoop = [](Application& app) {
    UxSupervisor& ux = app.UxControl();
    ux.MainLoop();
    // These getters are read only after MainLoop has returned, because the loop is what decides
    // the exit action, the repair flag, the URL and the version.
    app.SetExitAction(static_cast<int32_t>(ux.GetExitAction()));
    app.SetRestartToRepair(ux.RestartToRepairSet());
    app.SetSelfUpdateUrl(ux.SelfUpdateUrl());
    // The version changes here from a packed number to text. No version becomes an empty string,
    // which is also how RunResultContext expresses none.
    const std::optional<uint32_t> version = ux.RestartVersion();
    app.SetRestartVersion(version ? VersionToString(*version) : std::string());
  };
  if (!seams.ShowSwagger) {
    seams.ShowSwagger = [](Application& app) { app.UxControl().ShowSwagger(app.Port().value_or(0)); };
  }
}

}  // namespace Kest::Client
