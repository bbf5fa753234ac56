// Making sure the process can write to its installation root, re-running
// itself elevated when it cannot. Main thread, once, after logging is up.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "foundation/ErrorChain.h"

namespace Kest::Client {

enum class ElevationOutcome : int {
  kElevatedCopyStarted = 0,  // this process should end
  kWritable = 1,             // carry on
  kDeclined = 2,             // the user refused the prompt
};

struct ElevationResult {
  ElevationOutcome outcome = ElevationOutcome::kWritable;
  std::unique_ptr<CodedError> error;  // set when elevation failed; outcome then means nothing
  std::string unwritableReason;       // why the directory could not be written, when it could not
};

// Tests `directory` by creating and deleting a temporary file there; when
// that fails, asks the system to start this executable elevated with the
// arguments (each followed by one blank, unquoted). An elevation failure is
// an error chain mentioning `workingDirectory`.
ElevationResult ElevatePrivilegesIfNecessary(const std::string& directory,
                                             const std::string& workingDirectory,
                                             std::span<const std::string> arguments);

}  // namespace Kest::Client
