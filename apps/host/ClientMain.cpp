/*
 * Carries the host from its command line to the result of the application's run, as a chain of
 * steps over one StartupState. Steps that can end the start return an Exit: an empty one means go
 * on, a value is the process's exit code. The order matters, since later steps read what earlier
 * ones stored: arguments select settings, settings decide logging and the install root, and the
 * services must exist before the branches, the options and the application. Repair, migration,
 * self-update or handing over to another process can end the chain before an application is ever
 * made.
 */
#include "apps/host/ClientMain.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdio>
#include <string_view>

#include "foundation/CommandLineOptions.h"
#include "foundation/FatalReport.h"
#include "foundation/FileLog.h"
#include "foundation/FileProvider.h"
#include "foundation/Format.h"
#include "foundation/InstallLayout.h"
#include "foundation/JsonEscape.h"
#include "foundation/Logger.h"
#include "foundation/Path.h"
#include "foundation/TextBuffer.h"
#include "foundation/Version.h"
#include "KUPS/Common/KupsErrors.h"
#include "KUPS/reader/KupsFileProvider.h"
#include "kClient/update/ClientMigrationRun.h"
#include "kClient/update/ClientPatcher.h"
#include "kClient/update/CorruptDataReport.h"
#include "kClient/process/CrashReporter.h"
#include "kClient/ux/HeadlessMode.h"
#include "kClient/process/HostHelpers.h"
#include "kClient/api/LocalApi.h"
#include "kClient/settings/LegacyPeerToPeerSetting.h"
#include "kClient/regional/RegionalLogin.h"
#include "kClient/update/Repair.h"
#include "kClient/settings/SettingsTree.h"
#include "kClient/settings/SystemSettings.h"
#include "kClient/api/SystemInfoModule.h"
#include "kClient/api/TelemetryAppModule.h"
#include "kClient/api/TracingAppModule.h"
#include "kClient/ux/UxFileValidation.h"
#include "kClient/update/VersionLauncher.h"
#include "kClient/process/ElevatePrivileges.h"
#include "patcher/base/Path.h"
#include "platform/NativeProcess.h"
#include "services/MachineIdentity.h"

namespace Kest::Host {

// The provider table goes first, because it still refers to the WAD file system that is destroyed
// next. A guard that never registered leaves the shared table alone.
FileProviderGuard::~FileProviderGuard() {
  if (registered_) ClearFileProviders();
  wadFileSystem_.reset();
}

// Returns false only when the KUPS library cannot be initialised, and then no provider has been
// registered. Without a deploy path that library is skipped, and the default and WAD providers are
// registered alone.
bool FileProviderGuard::InitFileProviders(const std::optional<std::string>& deployPath) {
  // A second call replaces the WAD file system: the table must not keep the
  // old one's provider.
  if (registered_) ClearFileProviders();
  wadFileSystem_.reset();
  // Set before anything can fail, so the destructor clears the table after a failed call too.
  registered_ = true;
  if (deployPath) {
    KUPS::Reader::SoftRepairCallback none = nullptr;
    if (!KUPS::Reader::InitializeKupsLibrary("KestClient", 0, 0, &none, deployPath->c_str())) {
      return false;
    }
  }
  RegisterFileProvider(&GetDefaultFileProvider());
  wadFileSystem_ = std::make_unique<Client::WadFileSystem>();
  wadFileSystem_->RegisterProvider();
  return true;
}

namespace {

using Exit = std::optional<int>;

constexpr int kVersionMajor = 1;
constexpr int kVersionMinor = 0;
constexpr const char* kTelemetryPrefix = "kest__kclient__";
constexpr const char* kSystemSettingsFile = "system.yaml";
constexpr const char* kTelemetryRootSetting = "analytics_ca_file";
constexpr const char* kTrustedCaSetting = "trusted_ca_file";
// The two size keys live in different places: log_max_size under "app" in system.yaml,
// max_log_size in the region's vantor_client_tracing record.
constexpr const char* kLogMaximumSizeSetting = "log_max_size";
constexpr const char* kTraceMaximumSizeSetting = "max_log_size";

// Looks at the arguments as they stand now, so switches that earlier steps appended count as if
// the user had typed them.
bool Has(const StartupState& state, const char* name) { return HasOption(name, state.arguments); }

std::optional<std::string> Value(const StartupState& state, const char* name) {
  return GetOptionValue(name, state.arguments);
}

// Adds the normalised spelling of the name, and nothing when the option is already there, so
// implied switches do not pile up.
void AppendMissing(StartupState& state, const char* name) {
  if (!Has(state, name)) state.arguments.push_back(NormalizeOptionName(name));
}

const std::string& AppText(const StartupState& state, const char* key) {
  return state.systemSettings.GetMember("app").GetMember(key).AsString();
}

// Steps 1-5: the command line, the working directory, the regional switches.
void ReadCommandLine(StartupState& state, const ClientMainSeams& seams) {
  // A command line from the seams is taken whole and must not contain the program name. The real
  // one is read from index 1, which skips it.
  if (seams.commandLine.has_value()) {
    state.arguments = *seams.commandLine;
  } else {
    const std::unique_ptr<CommandLineArgs> commandLine = GetCommandLineArgsUtf8();
    // The count is at least 1 even when no command line could be had, so the loop body, which
    // dereferences the pointer, does not run. A count of 3 gives arguments 1 and 2.
    const int count = commandLine ? std::max(commandLine->count(), 1) : 1;
    for (int i = 1; i < count; ++i) state.arguments.emplace_back((*commandLine)[i]);
  }
  // Copied before anything below adds or changes arguments. RunStartup hands both this list and
  // the altered one to ActOnRunResult.
  state.initialArguments = state.arguments;

  state.initialWorkingDirectory = GetCurrentDirectoryText();
  // This may move the process to another folder, hence the second reading below. Both values are
  // kept: the first is only logged, the second drives the settings lookup and the product
  // identification.
  Client::ApplyWorkingDirectory(state.initialWorkingDirectory, state.arguments);
  state.workingDirectory = GetCurrentDirectoryText();

  // Either call receives the regional flag, by which StartServices later picks the telemetry
  // endpoint.
  if (Has(state, "--use-updated-lumarin-api")) {
    Client::ObtainTarnLogin(state.arguments, state.regional);
  } else {
    Client::ObtainMoxaLogin(state.arguments, state.regional);
  }
  // The added switch has its effect in ReadSettings, where no-kups rules out legacy mode. The
  // token option counts only if it has a value.
  if ((Has(state, "--moxa") || Value(state, "--sorvik-plus-token").has_value()) &&
      !Has(state, "no-kups")) {
    state.arguments.push_back("--no-kups");
  }
  // Together these keep the start out of legacy mode and out of the migration branch in
  // RunBranches. They must be in place before ReadSettings computes legacyMode.
  if (Has(state, "use-databuild")) {
    AppendMissing(state, "no-kups");
    AppendMissing(state, "--disable-patching");
    AppendMissing(state, "--disable-self-update");
  }
}

// Steps 6-13: system.yaml, the local settings, legacy mode, the product.
void ReadSettings(StartupState& state) {
  state.systemSettings = Client::LoadSystemSettings(kSystemSettingsFile, state.arguments);
  // The file's name comes from system.yaml, so the system settings have to be loaded first.
  state.localSettingsPath =
      FindLocalSettingsPath(state.workingDirectory, AppText(state, "local_settings_file"),
                            state.arguments);
  // The outcome is not acted on here, as there is no log yet. RunStartup stops on an unreadable
  // file once logging is up, and StartServices sets a damaged one aside.
  state.localSettings = Client::ReadSettingsFile(state.localSettingsPath);

  const BindingProperty& patcher =
      state.localSettings.value.GetMember("install").GetMember("patcher");
  state.clientPatcherAvailable = patcher.GetMember("client_patcher_available").ToBool();
  state.gamePatcherAvailable = patcher.GetMember("game_patcher_available").ToBool();
  // Legacy mode needs both conditions: KUPS not switched off, and no client patcher recorded in
  // the local settings. A run with --moxa is therefore never legacy, whatever the settings say.
  state.legacyMode = !Has(state, "no-kups") && !state.clientPatcherAvailable;
  state.identity = Client::IdentifyProduct(state.legacyMode, state.workingDirectory);
  // The authorities the host's own downloads trust: a PEM file (relative to
  // the install root), or the built-in list when the setting is empty.
  std::string trustedCaFile = state.systemSettings.GetMember(kTrustedCaSetting).ToString();
  // With install root "/opt/app", "certs/ca.pem" becomes "/opt/app/certs/ca.pem", while
  // "/etc/ca.pem" is kept. An empty setting must stay empty: joined to the root it would name a
  // folder and no longer select the built-in list.
  if (!trustedCaFile.empty() && trustedCaFile.front() != '/') {
    trustedCaFile = JoinPath({state.identity.installRoot.c_str(), trustedCaFile.c_str()});
  }
  Client::SetTrustedCaCertificateFile(trustedCaFile);
  state.requestedRelease =
      Client::SelectRequestedRelease(state.legacyMode, state.arguments, state.identity);
  // Outside legacy mode the switch keeps its default state, which is why Elevate tests for a tag
  // directory before using it.
  if (state.legacyMode) {
    state.deadMansSwitch =
        Client::ArmDeadMansSwitch(state.requestedRelease, state.arguments, state.identity);
  }

  TextBuffer version;
  FormatAppVersion(version, kVersionMajor, kVersionMinor);
  state.versionText = version.Data();
}

// Needs state.settings, so it may be called only after StartServices has created the store. The
// region is looked up on each call and follows a change made by the command line.
const BindingProperty& RegionData(const StartupState& state) {
  return state.systemSettings.GetMember("region_data").GetMember(state.settings->GetRegion());
}

// system.yaml app.bugsplat.public: the crash-report database.
std::string CrashReportDatabase(const StartupState& state) {
  return state.systemSettings.GetMember("app").GetMember("bugsplat").GetMember("public").ToString();
}

// A file's size cap in bytes from record's member key (0: none), a number
// or a text of decimal digits; missing, out of range or not a number
// (ignored set): the default. A text such as "big" is no size, not 0.
uint32_t FileSizeSetting(const BindingProperty& record, const char* key, uint32_t defaultSize,
                         bool& ignored) {
  ignored = false;
  if (!record.HasMember(key)) return defaultSize;
  const BindingProperty& member = record.GetMember(key);
  // -1 stands for "not a size", so text and numbers share the single range check below.
  int64_t value = -1;
  if (member.IsString()) {
    const std::string text = member.ToString();
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be digits: "64k" parses as 64 but stops at the k and is refused, as is
    // an empty text. "-5" does parse, and the range check turns it away.
    if (error != std::errc() || end != text.data() + text.size()) value = -1;
  } else {
    value = member.NumberToInt64(-1);
  }
  // The upper bound is included: 2147483647 is accepted, 2147483648 falls back to the default.
  // Zero passes and means no cap, so it must not be treated as missing.
  if (value >= 0 && value <= INT32_MAX) return static_cast<uint32_t>(value);
  ignored = true;
  return defaultSize;
}

// system.yaml app.log_max_size: the size cap of the run's log file.
uint32_t RunLogMaximumSize(const StartupState& state, bool& ignored) {
  // A refused value is only flagged, because the log that should carry the warning is opened with
  // this very size. StartLogging writes the warning afterwards.
  return FileSizeSetting(state.systemSettings.GetMember("app"), kLogMaximumSizeSetting,
                         kDefaultRunLogMaximumSize, ignored);
}

// Steps 14-21: flags, logging and the first log lines.
void StartLogging(StartupState& state) {
  const bool crashReports = !Has(state, "--disable-bugsplat");
  // Started ahead of the other logging work, so it does not know the log folder yet. That is
  // supplied further down under the same condition, once the folder has been made.
  if (crashReports) {
    Client::InitCrashReporter(CrashReportDatabase(state), AppText(state, "app_name"),
                              state.versionText, Has(state, "--quiet-bugsplats") ? 2 : 3);
  }
  state.headless = Has(state, "headless");
  if (state.headless) Client::SetHeadlessMode();
  state.ignorePluginVersions = Has(state, "--ignore-plugin-versions");
  state.mockBackendPlugins = Has(state, "--mock-backend-plugins");
  state.validateUx = Has(state, "validate-ux");
  state.logDirectory = AppText(state, "log_dir");
  // With log_dir "client" and the option "run2" the log goes to "client/run2" below the logs base.
  // The tracing settings use the combined folder as well.
  if (auto subdirectory = Value(state, "--log-subdir")) {
    state.logDirectory = JoinPath({state.logDirectory.c_str(), subdirectory->c_str()});
  }
  if (state.systemSettings.GetMember("allow_insecure_content").ToBool()) {
    state.arguments.push_back("--allow-running-insecure-content");
  }

  state.logName = AppText(state, "app_name");
  // The launcher gets a name of its own, "App" becoming "AppLauncher", so that its log is told
  // apart from that of the release it starts. The name is also the stem of the trace files.
  if (state.legacyMode && Client::IsLauncherMode(state.workingDirectory)) {
    state.logName += "Launcher";
  }
  bool sizeIgnored = false;
  const uint32_t logMaximumSize = RunLogMaximumSize(state, sizeIgnored);
  // app.log_dir and "--log-subdir" may name several new folders; the log
  // directory lookup makes only the last one.
  const std::string logPath = GetLogsBaseDirectory() + state.logDirectory;
  uint32_t logPathError = 0;
  // A failure here does not decide anything yet: the lookup on the next line does, by returning an
  // empty folder. The error code is kept only to explain that case.
  const bool logPathMade = CreateDirectoryTree(logPath, &logPathError);
  const std::string logDirectory = GetLogDirectory(state.logDirectory.c_str());
  state.fileLog = CreateFileLog(logDirectory, state.logName, logMaximumSize);
  if (logDirectory.empty()) {
    char reason[256] = "not writable";
    // The default reason stays when the folders were made but the lookup still gave none. A system
    // error text replaces it only when making them failed.
    if (!logPathMade) GetSystemErrorText(logPathError, reason, sizeof reason);
    // System error texts can end in a line break. It is cut off so the closing bracket follows
    // directly and the escaping below does not show it.
    std::string_view why = reason;
    while (!why.empty() && (why.back() == '\n' || why.back() == '\r')) why.remove_suffix(1);
    std::string text = "Cannot use the log folder '";
    text.append(logPath).append("' (").append(why).append("); the log goes to '");
    text.append(GetCurrentDirectoryText()).append("'.");
    // The folders come from settings and options: one line, whatever they hold.
    const std::string notice = EscapeControlCharacters(text);
    // Written to stderr too, since the user would otherwise look for the log in the folder that
    // was configured.
    std::fprintf(stderr, "%s\n", notice.c_str());
    // The notice goes through "%s" because a folder name may contain a percent sign, which must
    // not be read as a format.
    LogPrintf(kLogError, kLogGen, "%s", notice.c_str());
  }
  // Held back until now so that the warning lands in the log file just created.
  if (sizeIgnored) {
    LogPrintf(kLogWarn, kLogGen, "Ignoring app.%s: not a size from 0 to %d bytes",
              kLogMaximumSizeSetting, INT32_MAX);
  }
  if (crashReports) {
    Client::SetCrashReporterLogDirectory(GetLogDirectory(state.logDirectory.c_str()));
  }

  LogPrintf(kLogOkay, kLogGen,
            state.identity.launcherMode
                ? "Running in Launcher Mode (Version Switcher) from cwd '%s'."
                : "Running in Standard Mode from cwd '%s'.",
            state.workingDirectory.c_str());
  LogPrintf(kLogAlways, kLogDbg, "Application Version:%s - CL:%u - Build Date:%s - Build Time:%s",
            state.versionText.c_str(), GetBuildNumber(), GetBuildDate(), GetBuildTime());
}

// Step 22 and the start-up directories (23).
Exit Elevate(StartupState& state) {
  Client::ElevationResult elevation = Client::ElevatePrivilegesIfNecessary(
      state.identity.installRoot, state.workingDirectory, state.arguments);
  if (elevation.error != nullptr) {
    const std::string text =
        "Failed to elevate privileges.  Error Chain:\n" + ErrorChainText(*elevation.error);
    FatalAssertionFailure("ALE-B25C2FEF", text.c_str());
  }
  // Covers the elevated copy and the declined prompt alike: in both cases the folder was not
  // writable, and the reason is worth recording before the process ends.
  if (elevation.outcome != Client::ElevationOutcome::kWritable) {
    // The log may lie in the folder that cannot be written.
    std::fprintf(stderr, "Cannot write to the installation folder '%s': %s\n",
                 state.identity.installRoot.c_str(), elevation.unwritableReason.c_str());
    LogPrintf(kLogWarn, kLogGen, "Cannot write to the installation folder '%s': %s",
              state.identity.installRoot.c_str(), elevation.unwritableReason.c_str());
  }
  switch (elevation.outcome) {
    case Client::ElevationOutcome::kElevatedCopyStarted:
      LogPrintf(kLogOkay, kLogGen, "Started elevated process.");
      // The elevated copy takes over, so this process ends with success and must not go on to
      // start services beside it.
      return 0;
    case Client::ElevationOutcome::kDeclined:
      LogPrintf(kLogOkay, kLogGen, "Player rejected UAC elevation prompt.");
      // A declined prompt ends the start before any release is launched, so the restore-backup tag
      // is removed again. Without an armed switch there is no directory to remove it from.
      if (state.deadMansSwitch.tagDirectory.has_value()) {
        Client::RemoveReleaseTag(Client::kRestoreBackupTag, *state.deadMansSwitch.tagDirectory);
      }
      return 0;
    case Client::ElevationOutcome::kWritable:
      break;
  }
  // Reached only with a writable installation folder. Arguments can carry tokens, such as
  // --sorvik-plus-token, so the redacted copy is what gets logged.
  LogStartupDirectories(state.initialWorkingDirectory, state.workingDirectory,
                        Client::RedactArguments(state.arguments));
  return std::nullopt;
}

// The telemetry root: the embedded certificate, or the PEM file that
// system.yaml "analytics_ca_file" names under the install root. A named file
// that cannot be read leaves no root of ours.
TelemetrySenderOptions TelemetryOptions(const StartupState& state) {
  TelemetrySenderOptions options;
  const std::string name = state.systemSettings.GetMember(kTelemetryRootSetting).ToString();
  // No name means the default options are used untouched, with the embedded certificate.
  if (name.empty()) return options;
  std::string path;
  // The order of the two tests matters: a name that does not resolve under the install root is
  // never opened. Either failure drops the embedded certificate too, rather than quietly falling
  // back to it.
  if (!Client::ResolveUnderRoot(state.identity.installRoot, name, path) ||
      !options.ReadRootCertificateFile(path)) {
    options.rootCertificateDer.clear();
    LogPrintf(kLogError, kLogDbg | kLogNet, "Unable to read the telemetry root certificate '%s'",
              name.c_str());
  }
  return options;
}

// Ends the start on a settings file that can be neither read nor set aside:
// the defaults saved in its place would lose what it holds.
Exit RefuseSettingsFile(const std::string& reason) {
  // The reason may hold paths and system texts, so control characters are escaped to keep the
  // notice on one line. Both callers return the resulting exit code 1 directly, before a settings
  // store exists that could save anything.
  const std::string text = EscapeControlCharacters(
      "The settings file cannot be used, so the host stops and leaves it as it is: " + reason);
  std::fprintf(stderr, "%s\n", text.c_str());
  LogPrintf(kLogError, kLogGen, "%s", text.c_str());
  return 1;
}

// Steps 26-31: telemetry, the settings store, region and locale.
Exit StartServices(StartupState& state) {
  state.winsock.Start();
  state.machineId = GetMachineId();
  std::string endpoint = state.systemSettings
                             .GetMember(state.regional ? "analytics_endpoint_regional"
                                                       : "analytics_endpoint")
                             .ToString();
  // The option beats system.yaml, for the regional endpoint as well as the ordinary one.
  if (auto telvar = Value(state, "telvar-endpoint")) endpoint = *telvar;
  // The creation time of the process, not the present moment, so the time spent in the steps
  // before this one is included.
  const auto startTime =
      static_cast<int64_t>(Platform::ProcessCreationTimeMs(Platform::CurrentProcessId()));
  // Must exist before the settings store and the application, both of which are given a pointer to
  // its common data.
  state.telemetry = std::make_unique<TelemetrySender>(
      AppText(state, "app_name"), state.versionText, state.machineId, kTelemetryPrefix, endpoint,
      startTime, TelemetryOptions(state));
  // Set aside before the first save puts the defaults in its place.
  const bool setAside =
      state.localSettings.outcome == Client::SettingsFileRead::Outcome::kDamaged;
  // Only a damaged file is moved out of the way. An unreadable one has already ended the start in
  // RunStartup.
  if (setAside) {
    std::string why;
    if (!Client::SetAsideUnreadableSettings(state.localSettingsPath, state.localSettings.reason,
                                            why)) {
      return RefuseSettingsFile(state.localSettings.reason + "; " + why);
    }
  }
  // A file set aside is replaced by the defaults, not by a legacy import.
  state.settings = std::make_unique<Client::InstallSettings>(
      &state.telemetry->CommonData(), state.identity.installRoot, state.localSettingsPath,
      state.systemSettings, state.localSettings.value, Client::ImportLegacyPeerToPeerSetting,
      !setAside);

  // The command line's pair is corrected as any caller's is (each
  // correction logs its ERROR line) before it is stored.
  const auto locale = Value(state, "locale");
  const auto region = Value(state, "region");
  if (region.has_value() || locale.has_value()) {
    // Validation needs a pair, so the half that was not given is filled from the store. With only
    // a locale on the command line, the stored region is checked with it, but just the locale is
    // saved below.
    std::string newRegion = region.value_or(state.settings->GetRegion());
    std::string newLocale = locale.value_or(state.settings->GetLocale());
    state.settings->ValidateRegionLocale(newRegion, newLocale);
    if (region.has_value()) {
      state.settings->SetRegionLocale(newRegion, newLocale);
    } else {
      state.settings->SetLocale(newLocale);
    }
  }

  const std::string parentClient = Value(state, "parent-client").value_or("");
  // Read after the command line's region has been stored, or the platform id would belong to the
  // previous region.
  const std::string platformId = RegionData(state).GetMember("ksn_platform_id").ToString();
  state.crashReportAppId = AppendParentClient(platformId, parentClient);
  if (!state.crashReportAppId.empty()) {
    Client::SetCrashReporterAppIdentifier(state.crashReportAppId);
  }
  // Comes after the region and locale changes, so telemetry describes the settings this run really
  // uses.
  state.telemetry->AddInstallationData(*state.settings);
  if (!parentClient.empty()) state.telemetry->CommonData().Set("parent_client", parentClient);
  return std::nullopt;
}

// Turns a failed branch into a log line and exit code 1, so RunBranches can return it directly.
Exit FailBranch(const char* what, const Failure& failure) {
  LogPrintf(kLogError, kLogDbg, "%s: %s", what, failure.GetMessage());
  return 1;
}

// Steps 32-34: repair, migration, self-update.
// Step 25: the launcher starts the requested release and ends; a release
// that needs recovery turns into a soft repair of the product; a fatal code
// ends the process; any other failure goes on in standard mode.
Exit LaunchFromRoot(StartupState& state) {
  // A --repair option keeps the launcher from starting a release, leaving the work to RunBranches.
  // Outside legacy launcher mode there is nothing to launch.
  if (!state.legacyMode || !state.identity.launcherMode || state.repairTarget) return std::nullopt;
  std::unique_ptr<CodedError> error =
      Client::Launch(state.identity, state.arguments, state.requestedRelease);
  if (!error) return 0;
  // Setting the target here has the same effect as --repair: the start goes on, and RunBranches
  // finds a repair to do, this time a soft one. The code must be read before the error is moved
  // away below.
  if (error->code == Client::kLaunchRecovery) {
    state.repairTarget = state.identity.solutionName;
    state.softRepair = true;
    return std::nullopt;
  }
  Client::ReportLaunchFailure(
      "Failed to switch from the install-root instance to the KUPS release one.",
      std::move(error));
  return std::nullopt;
}

// The settings and telemetry pointers are borrowed from the state, so a context may be made only
// after StartServices and must not outlive the state.
Client::ClientPatcherContext PatcherContext(StartupState& state) {
  Client::ClientPatcherContext context;
  context.settings = state.settings.get();
  context.telemetry = &state.telemetry->CommonData();
  context.headless = state.headless;
  context.arguments = state.arguments;
  context.applicationName = AppText(state, "app_name");
  context.workingDirectory = state.workingDirectory;
  context.localSettingsPath = state.localSettingsPath;
  return context;
}

// Step 33: the source is the deploy folder of the release the legacy
// launcher would pick (release 0 when none), else the working directory.
Failure RunMigration(StartupState& state) {
  // Passes true although this start is not in legacy mode: migration needs an available client
  // patcher, and that rules legacy mode out.
  const std::optional<Client::InstalledRelease> selected =
      Client::SelectRequestedRelease(true, state.arguments, state.identity);
  const Client::InstalledRelease release = selected.value_or(Client::InstalledRelease{0, true});
  std::string source;
  // A true result means failure here, since the function returns an error. The working directory
  // then replaces whatever was put in source.
  if (Client::GetReleaseExecutableDirectory(state.identity, release, source)) {
    source = state.workingDirectory;
  }
  return Client::RunClientMigration(PatcherContext(state), source);
}

// Does the one-off work that replaces a normal run. An empty result means no branch ended the
// start and the application should be set up.
Exit RunBranches(StartupState& state) {
  if (state.repairTarget.has_value()) {
    // Success does not end the start. With both patchers available the game is repaired first,
    // then the client, and only the latter returns 0.
    if (state.gamePatcherAvailable) {
      Failure failure = Client::RunGameRepair(PatcherContext(state));
      if (failure.HasMessage()) return FailBranch("Repair", failure);
    }
    if (state.clientPatcherAvailable) {
      // Repair is asked for with true and no address; the self-update further down passes false
      // and the address from the command line.
      Failure failure = Client::RunClientPatcher(PatcherContext(state), true, "");
      if (failure.HasMessage()) return FailBranch("Self-repair", failure);
      return 0;
    }
    if (state.legacyMode) {
      Client::ConfigureLegacyPatcher(state.systemSettings);
      if (Client::RunLegacyRepair(AppText(state, "app_name"), *state.settings,
                                  &state.telemetry->CommonData(), state.identity.installRoot,
                                  *state.repairTarget, state.softRepair, state.headless,
                                  state.arguments)) {
        // Taken out before the relaunch below, which passes these arguments on; the started
        // release would otherwise be told to repair again.
        Client::RemoveOption(state.arguments, "--repair");
        // The repair may have installed or removed releases: choose again.
        state.requestedRelease =
            Client::SelectRequestedRelease(true, state.arguments, state.identity);
        Client::ReportLaunchFailure(
            "Failed to switch from the install-root after repair.",
            Client::Launch(state.identity, state.arguments, state.requestedRelease));
      }
      return 1;
    }
  } else if (state.clientPatcherAvailable &&
             !state.localSettings.value.GetMember("install").GetMember("patcher")
                  .GetMember("client_migrated").ToBool() &&
             !Has(state, "--disable-self-update") && !Has(state, "--disable-patching") &&
             !Has(state, "--allow-multiple-clients")) {
    // Reached only while client_migrated is not recorded and no option forbids it. A success ends
    // the process, so the application is not started in the same run.
    Failure failure = RunMigration(state);
    if (failure.HasMessage()) return FailBranch("Migration", failure);
    return 0;
  }
  // Also reached with a repair target when no repair branch applied, for example with KUPS
  // switched off and no client patcher available.
  if (auto url = Value(state, "--self-update-url")) {
    Failure failure = Client::RunClientPatcher(PatcherContext(state), false, *url);
    if (failure.HasMessage()) return FailBranch("Self-update", failure);
    return 0;
  }
  return std::nullopt;
}

void ReportCorruptData(StartupState& state, const char* eventName, bool headless) {
  Client::ReportCorruptData(&state.telemetry->CommonData(), state.legacyMode, eventName, headless,
                            state.identity, state.arguments, state.deadMansSwitch);
}

// Step 35: the legacy texts' locale, then the file providers; in legacy
// mode the reader serves the requested release's deploy folder (the
// current one without a release), unless the process runs from the
// installer's folder or "--disable-kups-file-provider" is given.
Exit StartLegacyRuntime(StartupState& state) {
  // Uses the stored locale, which StartServices may have taken from the command line, and is set
  // first so that errors from the reader initialised below already follow it.
  KUPS::SetKupsErrorLocale(state.settings->GetLocale().c_str());
  if (state.legacyMode && Client::IsVersionedReleaseDirectory(state.workingDirectory) &&
      !Has(state, "--disable-kups-file-provider")) {
    // In all other cases the path stays empty, and InitFileProviders then leaves the KUPS library
    // alone. BuildOptions copies the same value for the application.
    state.legacyRuntimePath =
        Client::GetFileProviderRoot(state.identity, state.requestedRelease);
  }
  if (state.fileProviders.InitFileProviders(state.legacyRuntimePath)) return std::nullopt;
  ReportCorruptData(state, "kups_fs_init", state.headless);
  return 1;
}

// A missing member leaves the field as it is, and the field's current value is the fallback for
// the conversion, so the defaults in ApplicationOptions survive.
void ReadInt(const BindingProperty& record, const char* key, int32_t& field) {
  if (record.HasMember(key)) field = static_cast<int32_t>(record.GetMember(key).ToInt64(field));
}

// Step 37: the options record.
void BuildOptions(StartupState& state) {
  Client::ApplicationOptions& options = state.options;
  // Taken only now, because the steps before may have added or removed arguments.
  options.arguments = state.arguments;
  options.applicationName = AppText(state, "app_name");
  options.uxBundleName = AppText(state, "ux_app_bundle_name");
  const BindingProperty& launchUx = state.systemSettings.GetMember("launch_ux");
  // A missing launch_ux counts as true, so the UX has to be switched off explicitly.
  options.launchUx = launchUx.IsEmpty() ? true : launchUx.ToBool();
  options.uxName = AppText(state, "ux_name");
  options.uxHelperName = AppText(state, "ux_helper_name");
  options.version = state.versionText;
  options.installRoot = state.identity.installRoot;
  options.logDirectory = AppText(state, "log_dir");
  options.crashReportDatabase = CrashReportDatabase(state);
  options.crashReportApplicationId = state.crashReportAppId;
  options.splash = AppText(state, "splash");
  options.machineIdentity = state.machineId;
  options.legacyRuntimePath = state.legacyRuntimePath;
  options.legacyMode = state.legacyMode;
  options.useHttp = state.systemSettings.GetMember("use_http").ToBool();
  options.enableSwagger = state.systemSettings.GetMember("enable_swagger").ToBool();
  options.insecureTlsVersions = state.systemSettings.GetMember("insecure_tls_versions").ToBool();
  options.ignorePluginVersions = state.ignorePluginVersions;
  options.mockBackendPlugins = state.mockBackendPlugins;
  const BindingProperty& monitor = RegionData(state).GetMember("memory_monitor");
  // Without a record for the region, the monitor's defaults stay in force. Each member is optional
  // in the same way.
  if (monitor.IsStructure()) {
    if (monitor.HasMember("enabled")) {
      options.memoryMonitorEnabled = monitor.GetMember("enabled").ToBool();
    }
    ReadInt(monitor, "update_interval_in_seconds", options.memoryMonitorIntervalSeconds);
    ReadInt(monitor, "memory_delta_threshold_in_mibs", options.memoryDeltaThresholdMiB);
    ReadInt(monitor, "page_fault_delta_threshold_in_thousands",
            options.pageFaultDeltaThresholdThousands);
    ReadInt(monitor, "region_count_delta_threshold", options.regionCountDeltaThreshold);
  }
}

}  // namespace

// Needs the settings store for the region, and the log folder, log name and build text already in
// the state. StartHost therefore fills buildInfoText before calling it.
TracingSettings MakeTracingSettings(const StartupState& state) {
  TracingSettings tracing;
  const BindingProperty& record = RegionData(state).GetMember("vantor_client_tracing");
  if (record.IsStructure()) {
    if (record.HasMember("enabled")) tracing.enabled = record.GetMember("enabled").ToBool();
    // Ten trace files are kept when the count is missing, and 10 is also the fallback for a member
    // that does not convert.
    tracing.maxTraceFileCount = static_cast<int32_t>(
        record.HasMember("max_log_count") ? record.GetMember("max_log_count").ToInt64(10) : 10);
    bool sizeIgnored = false;
    tracing.maxTraceFileBytes = FileSizeSetting(record, kTraceMaximumSizeSetting,
                                                kDefaultTraceFileMaximumSize, sizeIgnored);
    // Unlike the run log's cap, this can be reported on the spot, since the log has long been
    // open.
    if (sizeIgnored) {
      LogPrintf(kLogWarn, kLogGen, "Ignoring vantor_client_tracing.%s: not a size from 0 to %d bytes",
                kTraceMaximumSizeSetting, INT32_MAX);
    }
  }
  tracing.logDirectoryName = state.logDirectory;
  tracing.fileNameStem = state.logName;
  tracing.buildInfo = state.buildInfoText;
  return tracing;
}

namespace {

// Steps 38-41: the services, the host and its modules.
Exit StartHost(StartupState& state, const ClientMainSeams& seams) {
  state.manifestName = Value(state, "manifest-name").value_or("plugin-manifest.json");
  // The placeholders are filled in argument order. %5 has no quotes around it, so the changelist
  // becomes a JSON number while the rest are strings.
  state.buildInfoText = Format(
      "{\"AppName\": \"%1\", \"Region\": \"%2\", \"BuildType\": \"%3\", "
      "\"BuildVersion\": \"%4\", \"BuildChangelist\": %5, \"BuildDate\": \"%6\", "
      "\"BuildTime\": \"%7\"}",
      state.options.applicationName, state.settings->GetRegion(), "Public", state.versionText,
      GetBuildNumber(), GetBuildDate(), GetBuildTime());
  // Created before the application and the modules, which are handed references to it. The state
  // owns them all, so they stay alive throughout the run.
  state.tracing = std::make_unique<Tracing>(MakeTracingSettings(state));
  state.application = std::make_unique<Client::Application>(
      state.options, &state.telemetry->CommonData(), state.settings.get(), *state.tracing);
  state.applicationNotice.Announce(seams.applicationChanged, *state.application);

  // A second start forwards its arguments to the running host through the
  // lockfile, trusting only the local API's own authority.
  state.application->UseProcessSingleton(
      JoinPath({state.identity.installRoot.c_str(),
                Client::ReadLocalApiFiles(state.systemSettings).caFile.c_str()}));

  // The files are checked only when asked for and not in headless mode, so the report below can
  // pass false for headless.
  if (state.validateUx && !state.headless && !Client::ValidateUxFiles()) {
    ReportCorruptData(state, "ux_validation", false);
    return 1;
  }
  // Kept in the state because the application has only raw pointers to the modules during its run.
  state.modules = AddBuiltInModules(
      *state.application, *state.tracing, *state.telemetry, *state.settings,
      Client::MakeHostPluginManagerOptions(state.arguments, state.identity.installRoot,
                                           state.systemSettings));
  return std::nullopt;
}

Exit RunStartup(StartupState& state, const ClientMainSeams& seams) {
  ReadCommandLine(state, seams);
  ReadSettings(state);
  StartLogging(state);
  // Placed after StartLogging so the refusal reaches the log, and before anything that could write
  // the settings file.
  if (state.localSettings.outcome == Client::SettingsFileRead::Outcome::kUnreadable) {
    return RefuseSettingsFile(state.localSettings.reason);
  }
  // The test is whether an exit code is present, not whether it is nonzero: an Exit holding 0 ends
  // the start just as 1 does.
  if (Exit exit = Elevate(state)) return exit;
  // Set before LaunchFromRoot, which tests it and may fill it in itself when a launch needs
  // recovery. Assigned any later, it would wipe out that request.
  state.repairTarget = Value(state, "--repair");
  if (Exit exit = LaunchFromRoot(state)) return exit;
  if (Exit exit = StartServices(state)) return exit;
  if (Exit exit = RunBranches(state)) return exit;
  if (Exit exit = StartLegacyRuntime(state)) return exit;
  // Announced only once the file providers are registered; a failure to do so has already
  // returned.
  SetFileSystemReady(true);
  BuildOptions(state);
  // The seam sees the finished options before the application is built from them, and may end the
  // start with a code of its own.
  if (seams.afterOptions) {
    if (Exit exit = seams.afterOptions(state)) return exit;
  }
  if (Exit exit = StartHost(state, seams)) return exit;
  if (seams.beforeRun) seams.beforeRun(state);
  state.application->Run(state.runResult);
  // Built after the run, because the restart version is asked of the application once it has
  // finished.
  const Client::RunResultContext context{state.identity, state.initialArguments,
                                         state.legacyMode, state.deadMansSwitch,
                                         state.systemSettings,
                                         state.application->RestartVersion(),
                                         &state.telemetry->CommonData(), state.headless,
                                         state.arguments};
  return Client::ActOnRunResult(state.runResult, context);
}

}  // namespace

// Picks the path in three steps: the command-line option, the working directory, then the folder
// six levels up. The result need not exist.
std::string FindLocalSettingsPath(const std::string& workingDirectory,
                                  const std::string& fileName,
                                  const std::vector<std::string>& arguments) {
  // Taken as given, without a check that the file exists, so a mistyped path is not silently
  // replaced by one of the other places.
  if (auto option = GetOptionValue("local-settings-file-path", arguments)) return *option;
  std::string path = JoinPath({workingDirectory.c_str(), fileName.c_str()});
  if (FileExists(path.c_str())) return path;
  // A legacy release's deploy folder lies six levels below the install root.
  // When the file is in neither place, a new one belongs in the working
  // directory, not six levels above whatever folder that is.
  // Resolved in the text: the file layer refuses ".." that climbs out of a
  // legacy tree, which the deploy folder lies in.
  std::string up = Path::MakeAbsolute(JoinPath({workingDirectory.c_str(), "..", "..", "..", "..",
                                                "..", "..", fileName.c_str()}));
  // From "/r/a/b/c/d/e/f" the six steps lead to "/r", so a file "s.yaml" is looked for at
  // "/r/s.yaml".
  return FileExists(up.c_str()) ? up : path;
}

// "EU1" and "parent" give "EU1_parent". When one part is empty the other is returned alone,
// without a stray underscore, and two empty parts give an empty text, for which no identifier is
// set.
std::string AppendParentClient(const std::string& platformId, const std::string& parentClient) {
  if (parentClient.empty()) return platformId;
  if (platformId.empty()) return parentClient;
  return platformId + "_" + parentClient;
}

// Each call works on a fresh state, whose services are torn down on return, after the exit code
// has been determined. A run result that asks for no particular code ends with 0.
int ClientMain(const ClientMainSeams& seams) {
  StartupState state;
  return RunStartup(state, seams).value_or(0);
}

}  // namespace Kest::Host
