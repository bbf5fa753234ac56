#include "kClient/VersionLauncher.h"

#include "foundation/Format.h"
#include "foundation/Path.h"
#include "foundation/Process.h"
#include "kClient/ShellError.h"

namespace Kest::Client {
namespace {

constexpr const char* kSource = "kClient\\VersionLauncher";
constexpr const char* kRunRelease = "Kest::Client::`anonymous-namespace'::RunRelease";

std::vector<std::string> WithoutPrefix(std::span<const std::string> arguments,
                                       const std::string& prefix) {
  std::vector<std::string> kept;
  kept.reserve(arguments.size() + 1);
  for (const std::string& argument : arguments) {
    if (argument.compare(0, prefix.size(), prefix) != 0) kept.push_back(argument);
  }
  return kept;
}

}  // namespace

std::unique_ptr<CodedError> RunRelease(const ProductIdentity& identity,
                                       const std::string& directory,
                                       std::span<const std::string> arguments) {
  const std::string file = JoinPath({directory.c_str(), identity.executableName.c_str()});
  if (!PathExists(file.c_str())) {
    return MakeShellError(
        kSource, 180, kRunRelease,
        Format("Cannot run latest release because file, \"%1\", does not exist", file),
        kLaunchFileMissing);
  }
  const std::vector<std::string> argv(arguments.begin(), arguments.end());
  if (processSpawnA(file.c_str(), directory.c_str(), argv)) return nullptr;
  if (PathExists(file.c_str())) {
    return MakeShellError(kSource, 189, kRunRelease,
                          Format("Failed to run latest release (path=\"%1\")", file),
                          kLaunchStartFailed);
  }
  return MakeShellError(kSource, 187, kRunRelease,
                        Format("Failed to run latest release. File, \"%1\", existed before "
                               "attempt to run but no longer exists",
                               file),
                        kLaunchFileMissing);
}

std::unique_ptr<CodedError> RestartForRepair(const ProductIdentity& identity,
                                             std::span<const std::string> arguments,
                                             const std::string& target) {
  std::vector<std::string> restart = WithoutPrefix(arguments, "--release");
  restart.push_back(Format("%1=%2", "--repair", target));
  return RunRelease(identity, identity.installRoot, restart);
}

std::unique_ptr<CodedError> RestartForSelfUpdate(const ProductIdentity& identity,
                                                 std::span<const std::string> arguments,
                                                 const std::string& url) {
  std::vector<std::string> restart(arguments.begin(), arguments.end());
  restart.push_back("--self-update-url=" + url);
  return RunRelease(identity, identity.installRoot, restart);
}

std::unique_ptr<CodedError> RemoveReleaseTag(const std::string& tag,
                                             const std::string& directory) {
  const std::string file = JoinPath({directory.c_str(), tag.c_str()});
  if (DeleteFileIfExists(file.c_str())) return nullptr;
  return MakeShellError(kSource, 35, "Kest::Client::RemoveReleaseTag",
                        Format("Failed to remove release tag file, \"%1\".", file), 0);
}

}  // namespace Kest::Client
