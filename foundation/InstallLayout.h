// The installation's layout, detected from the working directory, and the
// directories that follow from it (base, released game, logs).
//
// The process-wide record is computed once on first use, on the main thread
// during start-up, before other threads ask for paths.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/Path.h"

namespace Kest {

struct InstallLayout {
  enum Kind : int32_t {
    kLegacySolution = 0,
    kReleasedClient = 1,
    kDevelopmentTree = 2,
    kUndecided = 3,  // also: the client's database lies in the working directory
  };
  char path[kMaxPath] = {};  // the working directory, '\' turned into '/'
  int32_t kind = kUndecided;
};

// Scores the working directory's surroundings and fills the record.
void DetectInstallLayout(InstallLayout& layout);

// The process-wide layout, detected on first use.
const InstallLayout& GetInstallLayout();

// The installation's base directory for a layout: the path cut before its
// last "/KUPS" component (legacy solution), the released game directory
// (released client), or the path itself.
std::string InstallBaseDirectoryOf(const InstallLayout& layout);
// The sibling directory "Game" of a layout's path.
std::string ReleasedGameDirectoryOf(const InstallLayout& layout);

// The same for the process-wide layout (the base is computed once).
std::string GetInstallBaseDirectory();
std::string GetReleasedGameDirectory();

// The base directory followed by "/Logs/"; created when missing.
std::string GetLogsBaseDirectory();

// The logs base followed by logType and "/", created when missing; an empty
// or null type writes "Error: Invalid log type!\n" to the debugger output and
// uses the logs base. Empty when the directory is not writable.
std::string GetLogDirectory(const char* logType);

}  // namespace Kest
