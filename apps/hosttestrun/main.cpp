// host-testrun: runs the host's Application the way the entry point does,
// for integration tests. From the install root's system.yaml it builds the
// settings store, the file log, Tracing, a telemetry sender and the options,
// then runs an Application given the remaining arguments. Once the host is
// "Running" it prints the local API's port alone on the first line of
// standard output; SIGTERM or SIGINT ask it to quit. The exit code is the
// run result's code.
//
// The UX ("<app/ux_name>.exe") and "libcef.dll" are looked for next to its
// executable.
//
// Options of its own (every other argument goes to the Application):
//   --install-root=DIR       folder of system.yaml, the local API's PEM files
//                            (local_api) and Config/settings.yaml (required)
//   --log-directory=DIR      folder of the file log (default DIR/Logs)
//   --telvar-endpoint=URL    where telemetry goes (default: nowhere)
//   --telvar-ca=PEM          root certificate trusted for that endpoint
//   --survey-delay-ms=N      the system survey waits N ms before collecting
// Log lines from OKAY up also go to standard error.

#include <charconv>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Module/kPluginManager/PluginManagerAppModule.h"
#include "Module/kPluginManager/WadFileSystem.h"
#include "apps/host/BuiltInModules.h"
#include "apps/host/SignalWatcher.h"
#include "foundation/FileProvider.h"
#include "foundation/FileLog.h"
#include "foundation/LogTargets.h"
#include "foundation/Logger.h"
#include "foundation/Path.h"
#include "kClient/Application.h"
#include "kClient/settings/InstallSettings.h"
#include "kClient/settings/LegacyPeerToPeerSetting.h"
#include "kClient/settings/SystemSettings.h"
#include "remoting/binding/YamlReader.h"
#include "services/MachineIdentity.h"
#include "services/SysInfo.h"
#include "services/TelemetrySender.h"
#include "services/Tracing.h"

namespace Kest::Client {
namespace {

struct Options {
  std::string installRoot;
  std::string logDirectory;
  std::string telvarEndpoint;
  std::string telvarCa;
  uint32_t surveyDelayMs = 0;
  std::vector<std::string> arguments;
};

std::optional<std::string_view> ValueOf(std::string_view arg, std::string_view name) {
  if (arg.size() > name.size() && arg.substr(0, name.size()) == name && arg[name.size()] == '=') {
    return arg.substr(name.size() + 1);
  }
  return std::nullopt;
}

bool ParseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (auto root = ValueOf(arg, "--install-root")) {
      options.installRoot = std::string(*root);
    } else if (auto logs = ValueOf(arg, "--log-directory")) {
      options.logDirectory = std::string(*logs);
    } else if (auto endpoint = ValueOf(arg, "--telvar-endpoint")) {
      options.telvarEndpoint = std::string(*endpoint);
    } else if (auto ca = ValueOf(arg, "--telvar-ca")) {
      options.telvarCa = std::string(*ca);
    } else if (auto delay = ValueOf(arg, "--survey-delay-ms")) {
      auto [end, error] = std::from_chars(delay->data(), delay->data() + delay->size(),
                                          options.surveyDelayMs);
      if (error != std::errc() || end != delay->data() + delay->size()) return false;
    } else {
      options.arguments.emplace_back(arg);
    }
  }
  if (options.logDirectory.empty() && !options.installRoot.empty()) {
    options.logDirectory = options.installRoot + "/Logs";
  }
  return !options.installRoot.empty();
}

// Every log line from OKAY up also on standard error while it lives (in
// place of the logger's own console target), for tests to read.
class StdErrLog {
 public:
  StdErrLog() {
    if (StdErrLogTarget* builtin = GetStdErrLogTarget()) builtin->Detach();
    target_.Configure(LogTargetSettings{kLogOkay, 0, 0, kDefaultLogLineTemplate});
  }
  StdErrLog(const StdErrLog&) = delete;
  StdErrLog& operator=(const StdErrLog&) = delete;
  ~StdErrLog() { target_.Detach(); }

 private:
  StdErrLogTarget target_;
};

int Run(const Options& options) {
  SysInfo::Global().mHold = std::chrono::milliseconds(options.surveyDelayMs);
  // Signals are taken by the watcher thread; every thread inherits the mask.
  Host::SignalWatcher::Block();

  const BindingProperty system =
      LoadSystemSettings(options.installRoot + "/system.yaml", options.arguments);
  const BindingProperty& app = system.GetMember("app");
  const std::string appName = app.GetMember("app_name").AsString("KestClient");
  const std::string version = app.GetMember("version").AsString("0.0.0");

  AcquireLogger();
  // The file log takes an existing directory, with the separator at the end.
  const std::string logDirectory = options.logDirectory + "/";
  CreateDirectoryIfMissing(logDirectory.c_str());
  std::unique_ptr<FileLog> fileLog = CreateFileLog(logDirectory, appName);
  int exitCode = 0;
  // Destroyed after the provider table is cleared.
  std::unique_ptr<WadFileSystem> wadFileSystem;
  {
    StdErrLog stderrLog;
    TracingSettings tracingSettings;
    tracingSettings.enabled = false;
    tracingSettings.logDirectoryName = options.logDirectory;
    tracingSettings.fileNameStem = appName;
    Tracing tracing(tracingSettings);

    const std::string machineId = GetMachineId();
    TelemetrySenderOptions telemetryOptions;
    if (!options.telvarCa.empty()) telemetryOptions.ReadRootCertificateFile(options.telvarCa);
    const int64_t startMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
    TelemetrySender telemetry(appName, version, machineId, "kclient", options.telvarEndpoint, startMs,
                              std::move(telemetryOptions));

    const std::string settingsPath = options.installRoot + "/Config/settings.yaml";
    BindingResult stored = ParseYamlFile(settingsPath);
    const BindingProperty install =
        stored.Succeeded() ? stored.value.GetMember("install") : BindingProperty::EmptyValue();
    InstallSettings settings(&telemetry.CommonData(), options.installRoot, settingsPath, system,
                             install, ImportLegacyPeerToPeerSetting);
    telemetry.AddInstallationData(settings);

    ApplicationOptions appOptions;
    appOptions.arguments = options.arguments;
    appOptions.applicationName = appName;
    appOptions.uxName = app.GetMember("ux_name").AsString();
    appOptions.uxHelperName = app.GetMember("ux_helper_name").AsString();
    appOptions.version = version;
    appOptions.installRoot = options.installRoot;
    appOptions.logDirectory = options.logDirectory;
    appOptions.machineIdentity = machineId;
    appOptions.launchUx = system.GetMember("launch_ux").AsBool(true);
    appOptions.useHttp = system.GetMember("use_http").AsBool(false);
    appOptions.enableSwagger = system.GetMember("enable_swagger").AsBool(false);
    appOptions.insecureTlsVersions = system.GetMember("insecure_tls_versions").AsBool(false);

    // The runtime's file system, as the entry point registers it.
    RegisterFileProvider(&GetDefaultFileProvider());
    wadFileSystem = std::make_unique<WadFileSystem>();
    wadFileSystem->RegisterProvider();
    SetFileSystemReady(true);

    Application application(appOptions, &telemetry.CommonData(), &settings, tracing);
    const Host::BuiltInModules modules = Host::AddBuiltInModules(
        application, tracing, telemetry, settings,
        MakeHostPluginManagerOptions(options.arguments, options.installRoot, system));
    Application::Seams& seams = application.GetSeams();
    auto publish = seams.PublishProcessState;
    seams.PublishProcessState = [publish](Application& host) {
      if (publish) publish(host);
      if (host.Status() != "Running") return;
      std::printf("%u\n", static_cast<unsigned>(host.Port().value_or(0)));
      std::fflush(stdout);
    };
    RunResult result;
    {
      // Signals that came before the watcher starts are still pending then.
      Host::SignalWatcher watcher;
      watcher.SetHandler([&application](int) { application.RequestQuit(); });
      watcher.Start();
      application.Run(result);
    }
    exitCode = result.code;
  }
  ClearFileProviders();
  wadFileSystem.reset();
  fileLog.reset();
  ReleaseLogger();
  return exitCode;
}

}  // namespace
}  // namespace Kest::Client

int main(int argc, char** argv) {
  Kest::Client::Options options;
  if (!Kest::Client::ParseOptions(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: host-testrun --install-root=DIR [--log-directory=DIR] "
                 "[--telvar-endpoint=URL] [--telvar-ca=PEM] [--survey-delay-ms=N] "
                 "[application arguments...]\n");
    return 2;
  }
  return Kest::Client::Run(options);
}
