/*
 * Keeps tag files in release directories and starts the product's executable as a new process. A
 * start picks its release with SelectRequestedRelease or FindLatestRelease, and ArmDeadMansSwitch
 * puts the restore-backup tag into that release's directory. The tag stays until it is removed
 * explicitly, so it outlives a run that ends early. RestartForRepair and RestartForSelfUpdate
 * differ only in how they edit the arguments; both end in RunRelease. Tag and launch errors come
 * back as a CodedError that the caller owns, with null for success.
 */
#include "kClient/VersionLauncher.h"

#include <unistd.h>

#include "KUPS/Common/RepositoryPaths.h"
#include "KUPS/reader/SoftRepair.h"
#include "foundation/CommandLineOptions.h"
#include "foundation/FatalReport.h"
#include "foundation/Format.h"
#include "foundation/Logger.h"
#include "foundation/Path.h"
#include "foundation/Process.h"
#include "foundation/Stream.h"
#include "kClient/CrashReporter.h"
#include "kClient/ShellError.h"
#include "platform/FileSystem.h"

namespace Kest::Client {
namespace {

constexpr const char* kSource = "kClient\\VersionLauncher";
constexpr const char* kRunRelease = "Kest::Client::`anonymous-namespace'::RunRelease";

// Compares only the start of each argument and keeps the order of the rest. With the prefix
// "--release", "--release=1.0" goes while "--rel" and "x--release" stay. The extra reserved place
// is for the option that the caller appends.
std::vector<std::string> WithoutPrefix(std::span<const std::string> arguments,
                                       const std::string& prefix) {
  std::vector<std::string> kept;
  kept.reserve(arguments.size() + 1);
  for (const std::string& argument : arguments) {
    if (argument.compare(0, prefix.size(), prefix) != 0) kept.push_back(argument);
  }
  return kept;
}

std::string LegacyRoot(const ProductIdentity& identity) {
  return JoinPath({identity.installRoot.c_str(), kLegacyRootName});
}

// Kind 1 is a solution; every other number is treated as a project.
KUPS::Common::ProductKind KindOf(const ProductIdentity& identity) {
  return identity.kind == 1 ? KUPS::Common::ProductKind::Solution
                            : KUPS::Common::ProductKind::Project;
}

// Logs at Always, flushes the logs and ends the process without tear-down.
[[noreturn]] void HardExit(const char* message) {
  // _exit runs no destructors or exit handlers, so the logs have to be flushed by hand before it
  // or the message could be lost.
  LogPrintf(kLogAlways, kLogGen, "%s", message);
  FlushAttachedLogTargets();
  ::_exit(1);
}

// Tags are never written, read or removed through a symbolic link.
bool IsLink(const std::string& path) {
  Platform::FileStatus status;
  // A failed status query, as for a file that does not exist, counts as no link. Otherwise a new
  // tag could not be created.
  return Platform::GetFileSystem().LinkStatus(path.c_str(), &status) && status.isSymlink;
}

}  // namespace

bool HasReleaseTag(const std::string& tag, const std::string& directory) {
  const std::string file = JoinPath({directory.c_str(), tag.c_str()});
  // A symbolic link with the tag's name reads as no tag, even when its target exists.
  return !IsLink(file) && FileExists(file.c_str());
}

std::unique_ptr<CodedError> CreateReleaseTag(const std::string& tag,
                                             const std::string& directory) {
  const std::string file = JoinPath({directory.c_str(), tag.c_str()});
  // A link in the tag's place is refused and gives the same error as a failed creation.
  if (!IsLink(file) && CreateEmptyFile(file.c_str())) return nullptr;
  return MakeShellError(kSource, 58, "Kest::Client::`anonymous-namespace'::CreateReleaseTag",
                        Format("Failed to create release tag file, \"%1\" (this can fail "
                               "harmlessly when migrating vantor_client from project to "
                               "solution).",
                               file),
                        0);
}

std::unique_ptr<CodedError> RemoveTagFromReleases(const std::string& legacyRoot,
                                                  const std::string& component,
                                                  KUPS::Common::ProductKind kind,
                                                  std::span<const uint32_t> versions,
                                                  const std::string& tag) {
  // Stops at the first failure. With versions 1, 2 and 3 and an error at 2, the tag is gone from 1
  // and untouched in 3. A release without the tag is no failure, since RemoveReleaseTag accepts a
  // missing file.
  for (const uint32_t version : versions) {
    const std::string directory = KUPS::Common::GetReleasePath(legacyRoot, component, kind, version);
    std::unique_ptr<CodedError> error = RemoveReleaseTag(tag, directory);
    if (error) {
      return WrapShellError("kClient\\Repair", 184, "Kest::Client::RemoveTagFromReleases",
                            Format("Failed to remove tag, \"%1\", at \"%2\".", tag, directory),
                            std::move(error));
    }
  }
  return nullptr;
}

// Leaves two separate marks in the release directory: the soft-repair signal and the
// restore-backup tag. The second is attempted whatever becomes of the first.
void MarkReleaseForRecovery(const std::string& directory) {
  KUPS::Reader::SignalSoftRepair(directory.c_str());
  CreateReleaseTag(kRestoreBackupTag, directory);
}

// A release without a version gives a directory as well, named by its ToString. ArmDeadMansSwitch
// depends on this for the installer.
std::string ReleaseDirectory(const ProductIdentity& identity, const InstalledRelease& release) {
  const std::string releases =
      KUPS::Common::GetReleasesPath(LegacyRoot(identity), identity.solutionName, KindOf(identity));
  return JoinPath({releases.c_str(), release.ToString().c_str()});
}

std::optional<InstalledRelease> FindLatestRelease(const ProductIdentity& identity) {
  std::vector<uint32_t> versions;
  // A failed enumeration is fatal rather than an empty result, so a caller can read nullopt as "no
  // release is installed".
  if (KUPS::Patching::EnumerateInstalledReleases(LegacyRoot(identity), identity.solutionName,
                                                 KindOf(identity), versions, false) != 0) {
    FatalAssertionFailure("ALE-36D9FF45");
  }
  if (versions.empty()) return std::nullopt;
  // The last entry is taken as the newest, so this relies on the enumeration filling versions in
  // ascending order.
  return InstalledRelease{versions.back(), true};
}

std::optional<InstalledRelease> SelectRequestedRelease(bool legacyMode,
                                                       std::span<const std::string> arguments,
                                                       const ProductIdentity& identity) {
  if (!legacyMode) return std::nullopt;
  const InstalledRelease release = KUPS::Patching::SelectInstalledRelease(
      GetOptionValue("release", arguments), LegacyRoot(identity), identity.solutionName,
      KindOf(identity));
  // A selection without a version becomes nullopt, so a release returned from here has one.
  // ArmDeadMansSwitch then falls back to the latest release.
  if (!release.hasVersion) return std::nullopt;
  return release;
}

// Chooses the release in the order requested, latest installed, installer, and tags its directory.
// The result names that directory and tells whether this run created the tag. In launcher mode
// nothing is tagged and the result is empty.
DeadMansSwitch ArmDeadMansSwitch(const std::optional<InstalledRelease>& requested,
                                 std::span<const std::string> arguments,
                                 const ProductIdentity& identity) {
  if (identity.launcherMode) return {};
  InstalledRelease release;  // the installer
  if (requested) {
    release = *requested;
  } else if (const std::optional<InstalledRelease> latest = FindLatestRelease(identity)) {
    release = *latest;
  }
  DeadMansSwitch result{ReleaseDirectory(identity, release), false};
  const std::string& directory = *result.tagDirectory;
  const bool exempt = HasOption("disable-self-update", arguments) ||
                      HasOption("disable-patching", arguments) ||
                      HasOption("allow-multiple-clients", arguments);
  // Only the installer case needs its directory made, as a release with a version is already
  // installed there. Exempt runs do not create it.
  if (!release.hasVersion && !exempt && !CreateDirectoryTree(directory)) {
    AssertFailed("ALE-36D9FF46");
  }
  // Has to be read before the tag is created: it is the only way to tell a tag left by an earlier
  // run from this run's own. An older tag is neither armed nor removed here.
  const bool existed = HasReleaseTag(kRestoreBackupTag, directory);
  if (!existed) {
    CreateReleaseTag(kRestoreBackupTag, directory);
    result.armed = true;
  }
  // Exits before the exempt case is handled, so the tag is still on disk even when
  // "disable-patching" is given too. The second exit option below comes after that removal.
  if (HasOption("exit-after-setting-restore-backup-dead-mans-switch", arguments)) {
    HardExit("Intentionally hard-exiting right after setting the dead-man's switch.");
  }
  // Exempt runs get the tag as well and lose it again here. A tag from an earlier run stays,
  // exempt or not.
  if (!existed && exempt) RemoveReleaseTag(kRestoreBackupTag, directory);
  if (HasOption("exit-after-dead-mans-switch-special-cases", arguments)) {
    HardExit(
        "Intentionally hard-exiting right after handling special cases that unset the "
        "dead-man's switch.");
  }
  return result;
}

std::unique_ptr<CodedError> RunRelease(const ProductIdentity& identity,
                                       const std::string& directory,
                                       std::span<const std::string> arguments) {
  const std::string file = JoinPath({directory.c_str(), identity.executableName.c_str()});
  // Checked before the spawn, so that a missing executable is reported as kLaunchFileMissing (5)
  // without an attempt to start it.
  if (!PathExists(file.c_str())) {
    return MakeShellError(
        kSource, 180, kRunRelease,
        Format("Cannot run latest release because file, \"%1\", does not exist", file),
        kLaunchFileMissing);
  }
  const std::vector<std::string> argv(arguments.begin(), arguments.end());
  if (processSpawnA(file.c_str(), directory.c_str(), argv)) return nullptr;
  // The second look separates two causes of a failed spawn: a file that is still there could not
  // be started (3), and one that has vanished since the first check counts as missing (5).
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
  // Arguments "--release=1.0" and "--headless" with the target "x" become "--headless" and
  // "--repair=x", so the old choice of release does not travel into the repair.
  std::vector<std::string> restart = WithoutPrefix(arguments, "--release");
  restart.push_back(Format("%1=%2", "--repair", target));
  return RunRelease(identity, identity.installRoot, restart);
}

std::unique_ptr<CodedError> RestartForSelfUpdate(const ProductIdentity& identity,
                                                 std::span<const std::string> arguments,
                                                 const std::string& url) {
  // Unlike the repair restart, this one passes "--release" options on unchanged.
  std::vector<std::string> restart(arguments.begin(), arguments.end());
  restart.push_back("--self-update-url=" + url);
  return RunRelease(identity, identity.installRoot, restart);
}

std::unique_ptr<CodedError> RemoveReleaseTag(const std::string& tag,
                                             const std::string& directory) {
  const std::string file = JoinPath({directory.c_str(), tag.c_str()});
  // A link is left in place and reported as an error, not deleted.
  if (!IsLink(file) && DeleteFileIfExists(file.c_str())) return nullptr;
  return MakeShellError(kSource, 35, "Kest::Client::RemoveReleaseTag",
                        Format("Failed to remove release tag file, \"%1\".", file), 0);
}

}  // namespace Kest::Client
