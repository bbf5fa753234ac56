// The host's start-up routine: from the command line, system.yaml and the
// install settings to the host's run, and from its run result to the exit
// code. Runs once, on the main thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "apps/host/StartupState.h"

namespace Kest::Host {

struct ClientMainSeams {
  // The arguments without the program name; unset: the process's own.
  std::optional<std::vector<std::string>> commandLine;
  // Called once the options record is built; a value ends the start-up
  // there with that exit code (after the tear-down).
  std::function<std::optional<int>(StartupState&)> afterOptions;
  // Called once the modules are added, right before the host runs.
  std::function<void(StartupState&)> beforeRun;
  // Told when the Application exists (and null before it goes), so that
  // signals can ask it to quit.
  ApplicationNotice::Callback applicationChanged;
};

// The process exit code: 0 or 1. Fatal reports end the process instead.
int ClientMain(const ClientMainSeams& seams = {});

// The local settings file: in the working directory, else six levels up (the
// install root seen from a legacy release's deploy folder) when it is there;
// a file in neither place is made in the working directory. The
// "local-settings-file-path" option replaces all of that.
std::string FindLocalSettingsPath(const std::string& workingDirectory,
                                  const std::string& fileName,
                                  const std::vector<std::string>& arguments);

// The tracing service's settings: enabled with 10 files, unless the region's
// "vantor_client_tracing" record says otherwise; the log directory and name.
TracingSettings MakeTracingSettings(const StartupState& state);

// The crash-report application identifier: the platform id, then "_" and the
// parent client when both are non-empty (the parent client alone otherwise).
std::string AppendParentClient(const std::string& platformId, const std::string& parentClient);

}  // namespace Kest::Host
