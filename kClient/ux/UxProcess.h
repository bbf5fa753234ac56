// The UX process: finding it and its engine library next to the host's
// executable, reading the library's sections ahead (warming) and checking
// their digest, building the UX's command line, starting it, and stopping it
// (asking it to hide and quit, then killing its tree after a grace time).
//
// LaunchUxProcess and WarmFile run on the main thread; StopUxProcess runs on
// the "UxShutdown" thread with the handle it was given.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Process.h"

namespace Kest::Client {

// What the UX start needs of the host, fixed when the host was set up.
struct UxLaunchSettings {
  std::string uxName;             // the UX file is uxName + ".exe"
  std::string uxHelperName;
  std::string applicationName;
  std::string installDirectory;
  std::string logDirectory;
  std::string crashReportDatabase;
  std::string crashReportPlatformId;  // passed only when not empty
  std::optional<std::string> legacyProductDirectory;
  bool ignorePluginVersions = false;
  bool useHttp = false;
  uint16_t port = 0;
  std::string authToken;
  // The host's own arguments ("--moxa", "--sorvik-plus-token" are looked
  // up here) and those its option parser left unconsumed (passed on).
  std::vector<std::string> hostArguments;
  std::vector<std::string> unhandledArguments;
  // system.yaml app/respawn/command and app/respawn/display_name.
  std::string respawnCommand;
  std::string respawnDisplayName;
  std::string logFilePath;  // empty: no file log
  uint32_t hostProcessId = 0;
  bool memoryMonitorEnabled = true;
  int32_t memoryMonitorInterval = 5;
  int32_t memoryDeltaThreshold = 10;
  int32_t pageFaultDeltaThreshold = 100;
  int32_t regionCountDeltaThreshold = 10;
  // Where the UX and "libcef.dll" are looked for; empty: the directory of
  // the host's executable.
  std::string executableDirectory;
  // The UX's working directory; empty: the host's current one.
  std::string workingDirectory;
};

inline constexpr const char* kUxEngineLibraryName = "libcef.dll";

// The UX's argument list, in the order the UX expects, with every argument
// that holds a blank and no double quote wrapped in double quotes.
std::vector<std::string> BuildUxArguments(const UxLaunchSettings& settings);

// Finds, warms and starts the UX; the handle goes to *process (a handle held
// there is replaced). False, logged, when the library is missing or fails
// its check, the UX file is missing, or the start fails.
bool LaunchUxProcess(const UxLaunchSettings& settings, ProcessHandle* process);

// Reads the warm sections of the file at path and compares their SHA-1 with
// the expected digest; false (logged) when the file cannot be opened or the
// digest differs.
bool WarmFile(const std::string& path);

// What the UX stop needs of the host.
struct UxStopContext {
  bool headless = false;
  // "--wait-forever-for-ux-termination": no grace time limit.
  bool waitForever = false;
  uint32_t graceTimeMs = 10000;
  // Publishes a state request to the UX; safe from any thread.
  std::function<void(const std::string& state)> requestUxState;
  // Sends the telemetry event "app_terminates_ux_process_tree".
  std::function<void()> reportTreeKill;
};

// Asks the UX to hide and quit, waits for it, and kills it with its children
// when it does not end in time. Every outcome is logged.
void StopUxProcess(ProcessHandle& process, const UxStopContext& context);

}  // namespace Kest::Client
