/*
 * Probes a directory for write access and, when the probe fails, relaunches the current executable
 * through the system's elevation prompt. The exported function runs the probe first and returns at
 * once if it passes, so no prompt appears on a writable installation. Otherwise the launcher's
 * numeric result is reduced to started, declined or error, and then mapped to the outcome the
 * caller sees. Nothing here ends the current process: the caller has to act on the outcome.
 */
#include "kClient/process/ElevatePrivileges.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "KUPS/Common/LocalFileSystem.h"
#include "foundation/Format.h"
#include "foundation/Path.h"
#include "foundation/Process.h"
#include "kClient/process/ShellError.h"
#include "platform/Elevation.h"

namespace Kest::Client {
namespace {

constexpr const char* kSource = "kClient\\Windows\\ElevatePrivileges";
constexpr int kShellStarted = 32;      // results above this mean started
constexpr int kShellAccessDenied = 5;  // the prompt was declined

// A failure leaves value at 0, the same as a started copy, so error has to be tested before value
// is read.
struct ElevateValue {
  int value = 0;  // 0 started, 1 declined
  std::unique_ptr<CodedError> error;
};

ElevateValue ElevatePrivileges(std::span<const std::string> arguments) {
  constexpr const char* kFunction = "Kest::Client::`anonymous-namespace'::ElevatePrivileges";
  char imagePath[kMaxPath] = {};
  if (!GetCurrentProcessImagePath(sizeof imagePath, imagePath)) {
    return {0, MakeShellError(kSource, 41, kFunction, "Failed to get the current process path.",
                              0)};
  }
  std::string parameters;
  for (const std::string& argument : arguments) {
    parameters += argument;
    parameters += ' ';
  }
  const int result = Platform::ShellExecuteRunas(imagePath, parameters);
  // For example, 33 counts as started, 5 as declined, and 2 becomes an error chain whose text
  // holds "(error 2)".
  if (result > kShellStarted) return {0, nullptr};
  if (result == kShellAccessDenied) return {1, nullptr};
  return {0, MakeShellError(kSource, 66, kFunction,
                            Format("Failed to create process (error %1).", result), 0)};
}

// Whether a file can be made and removed in directory; when not, reason is
// the system's text for why (as access(2) sees it, else a generic text).
bool CanWriteTo(const std::string& directory, std::string& reason) {
  std::string probe;
  // Both halves must succeed: a directory where the file can be made but not deleted counts as not
  // writable.
  if (KUPS::Common::LocalFileSystem::CreateTempFileInDirectory(probe, directory.c_str()) &&
      ForceDeleteFile(probe.c_str()) != 0) {
    return true;
  }
  // The access call only looks for a cause. If it grants writing although the probe failed, errno
  // explains nothing, hence the fixed text.
  reason = ::access(directory.c_str(), W_OK) != 0 ? std::strerror(errno)
                                                  : "a file cannot be made there";
  return false;
}

}  // namespace

ElevationResult ElevatePrivilegesIfNecessary(const std::string& directory,
                                             const std::string& workingDirectory,
                                             std::span<const std::string> arguments) {
  std::string reason;
  if (CanWriteTo(directory, reason)) return {ElevationOutcome::kWritable, nullptr, {}};
  ElevateValue elevated = ElevatePrivileges(arguments);
  if (elevated.error != nullptr) {
    return {ElevationOutcome::kWritable,
            WrapShellError(kSource, 87, "Kest::Client::ElevatePrivilegesIfNecessary",
                           Format("Couldn't write to the working directory (\"%1\"), and failed "
                                  "to elevate privileges.",
                                  workingDirectory),
                           std::move(elevated.error)),
            reason};
  }
  return {elevated.value == 0 ? ElevationOutcome::kElevatedCopyStarted
                              : ElevationOutcome::kDeclined,
          nullptr, std::move(reason)};
}

}  // namespace Kest::Client
