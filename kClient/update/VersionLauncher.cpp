/*
 * Chooses an installed release, starts its executable as a new process and, when that cannot work,
 * marks the release for recovery or runs a backup release instead. Processes pass state to each
 * other through tag files in the release directories and through options such as "--release" on
 * the started command line. ArmDeadMansSwitch leaves a RestoreBackup tag on disk, and a later
 * Launch that finds it on the chosen release runs the backup. Starts from here end in RunRelease,
 * whose error codes decide whether the callers trigger a recovery. Errors are chained on the way
 * up, and null means there is nothing left to handle.
 */
#include "kClient/update/VersionLauncher.h"

#include <sys/stat.h>
#include <unistd.h>

#include "KUPS/Common/KupsErrors.h"
#include "KUPS/Common/RepositoryPaths.h"
#include "KUPS/reader/SoftRepair.h"
#include "foundation/CommandLineOptions.h"
#include "foundation/FatalReport.h"
#include "foundation/Format.h"
#include "foundation/Logger.h"
#include "foundation/Path.h"
#include "foundation/Process.h"
#include "foundation/Stream.h"
#include "kClient/process/CrashReporter.h"
#include "kClient/process/ShellError.h"
#include "kClient/process/HostHelpers.h"
#include "kClient/ux/LegacyMessageBox.h"
#include "platform/FileSystem.h"

namespace Kest::Client {
namespace {

constexpr const char* kSource = "kClient\\VersionLauncher";
constexpr const char* kRunRelease = "Kest::Client::`anonymous-namespace'::RunRelease";

// The match is on the bare prefix, so "--release" drops "--release=X" and also
// "--release-that-triggered-restore=X". The order of the remaining arguments is kept.
std::vector<std::string> WithoutPrefix(std::span<const std::string> arguments,
                                       const std::string& prefix) {
  std::vector<std::string> kept;
  // One slot more than the input, because RestartForRepair appends an argument to the result.
  kept.reserve(arguments.size() + 1);
  for (const std::string& argument : arguments) {
    if (argument.compare(0, prefix.size(), prefix) != 0) kept.push_back(argument);
  }
  return kept;
}

std::string LegacyRoot(const ProductIdentity& identity) {
  return JoinPath({identity.installRoot.c_str(), kLegacyRootName});
}

// Kind 1 is a solution; every other value is treated as a project.
KUPS::Common::ProductKind KindOf(const ProductIdentity& identity) {
  return identity.kind == 1 ? KUPS::Common::ProductKind::Solution
                            : KUPS::Common::ProductKind::Project;
}

// Logs at Always, flushes the logs and ends the process without tear-down.
[[noreturn]] void HardExit(const char* message) {
  // The message goes through "%s" so that a percent sign in it is not read as a format.
  LogPrintf(kLogAlways, kLogGen, "%s", message);
  // Must come before _exit, which runs no destructors or exit handlers that could still write out
  // buffered log lines.
  FlushAttachedLogTargets();
  ::_exit(1);
}

// A release's executable that lacks its owner's execute bit (the legacy
// patcher of an older version placed it without) gets it, when it is a
// regular file reached without a link below the repository root.
void MarkReleaseExecutable(const ProductIdentity& identity, const std::string& file) {
  // The trailing slash makes the comparison end at a whole directory name: with root "/a/b/", the
  // file "/a/b/c" passes and "/a/bc/d" does not.
  const std::string root = LegacyRoot(identity) + "/";
  if (file.compare(0, root.size(), root) != 0) return;
  Platform::FileStatus status;
  // A missing file is passed over silently here, since RunRelease looks for it next and returns
  // the proper error.
  if (!Platform::GetFileSystem().LinkStatus(file.c_str(), &status) || status.isSymlink ||
      !status.isRegular || (status.mode & S_IXUSR) != 0) {
    return;
  }
  // A failure is only logged; the start is still attempted and its own result counts.
  if (!Platform::GetFileSystem().SetExecutable(file.c_str())) {
    LogPrintf(kLogWarn, kLogGen, "Could not mark the release executable \"%s\" executable.",
              file.c_str());
  }
}

// Tags are never written, read or removed through a symbolic link.
bool IsLink(const std::string& path) {
  Platform::FileStatus status;
  return Platform::GetFileSystem().LinkStatus(path.c_str(), &status) && status.isSymlink;
}

}  // namespace

// Only the presence of the entry counts, never its content. A failed look reads as "no tag".
bool HasReleaseTag(const std::string& tag, const std::string& directory) {
  const std::string file = JoinPath({directory.c_str(), tag.c_str()});
  // One look that follows no final link: a link is no tag.
  Platform::FileStatus status;
  return Platform::GetFileSystem().LinkStatus(file.c_str(), &status) && !status.isSymlink &&
         !status.isDirectory;
}

// Returns null on success. MarkReleaseForRecovery and ArmDeadMansSwitch drop the returned error,
// so there a tag that cannot be written does not stop the run.
std::unique_ptr<CodedError> CreateReleaseTag(const std::string& tag,
                                             const std::string& directory) {
  const std::string file = JoinPath({directory.c_str(), tag.c_str()});
  // The link check comes first, so for a link nothing is created and the caller gets the same
  // error as for a failed creation.
  if (!IsLink(file) && CreateEmptyFile(file.c_str())) return nullptr;
  return MakeShellError(kSource, 58, "Kest::Client::`anonymous-namespace'::CreateReleaseTag",
                        Format("Failed to create release tag file, \"%1\" (this can fail "
                               "harmlessly when migrating vantor_client from project to "
                               "solution).",
                               file),
                        0);
}

// Stops at the first failure without undoing anything: for versions 3, 5 and 7 with a failure at
// 5, the tag is already gone from 3 and 7 has not been touched. Null means that the removal
// succeeded for every version given, which includes an empty list.
std::unique_ptr<CodedError> RemoveTagFromReleases(const std::string& legacyRoot,
                                                  const std::string& component,
                                                  KUPS::Common::ProductKind kind,
                                                  std::span<const uint32_t> versions,
                                                  const std::string& tag) {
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

// Sets two marks: the soft repair signal and the RestoreBackup tag. Launch tests for a soft repair
// tag before it looks at RestoreBackup, so while the former is present the release is sent to
// recovery rather than replaced by its backup.
void MarkReleaseForRecovery(const std::string& directory) {
  KUPS::Reader::SignalSoftRepair(directory.c_str());
  CreateReleaseTag(kRestoreBackupTag, directory);
}

// The directory that holds a release's tags. The executable may lie elsewhere and is found by
// GetReleaseExecutableDirectory. For the installer the two differ even in their root: this one
// uses the solution name and kind, the other the project name.
std::string ReleaseDirectory(const ProductIdentity& identity, const InstalledRelease& release) {
  const std::string releases =
      KUPS::Common::GetReleasesPath(LegacyRoot(identity), identity.solutionName, KindOf(identity));
  return JoinPath({releases.c_str(), release.ToString().c_str()});
}

namespace {

// The complete installed releases in ascending order; a failed enumeration
// is the fatal report `identifier`.
std::vector<uint32_t> CompleteReleases(const ProductIdentity& identity, const char* identifier) {
  std::vector<uint32_t> versions;
  if (KUPS::Patching::EnumerateInstalledReleases(LegacyRoot(identity), identity.solutionName,
                                                 KindOf(identity), versions, false) != 0) {
    FatalAssertionFailure(identifier);
  }
  return versions;
}

// Relies on the ascending order from CompleteReleases: for 3, 5 and 7 the result is 7. The empty
// case has to be caught first because back() on an empty vector is undefined.
std::optional<InstalledRelease> Newest(const std::vector<uint32_t>& versions) {
  if (versions.empty()) return std::nullopt;
  return InstalledRelease{versions.back(), true};
}

// Of the complete releases, the newest holding "PerformedUpdate", else the
// newest.
std::optional<InstalledRelease> BackupOf(const ProductIdentity& identity,
                                         const std::vector<uint32_t>& versions) {
  // Walks from the newest down and stops at the first tagged release. With releases 3, 5 and 7 and
  // the tag on 3 and 5, the result is 5; with no tag at all it is 7, and with no releases it is
  // empty.
  for (auto it = versions.rbegin(); it != versions.rend(); ++it) {
    const InstalledRelease release{*it, true};
    if (HasReleaseTag(kPerformedUpdateTag, ReleaseDirectory(identity, release))) return release;
  }
  return Newest(versions);
}

// These identifiers tell which choice was being made when the enumeration failed. A list that
// Launch reads for the newest release fails under the first one, even though the backup choice may
// use the same list afterwards.
constexpr const char* kLatestFailed = "ALE-36D9FF45";
constexpr const char* kBackupFailed = "ALE-38E7F590";

}  // namespace

std::optional<InstalledRelease> FindLatestRelease(const ProductIdentity& identity) {
  return Newest(CompleteReleases(identity, kLatestFailed));
}

// A returned release is sure to have a version, because the installer is reported as an empty
// result. Callers read empty differently: Launch takes it as the installer, while
// ArmDeadMansSwitch takes it as the newest complete release.
std::optional<InstalledRelease> SelectRequestedRelease(bool legacyMode,
                                                       std::span<const std::string> arguments,
                                                       const ProductIdentity& identity) {
  if (!legacyMode) return std::nullopt;
  const InstalledRelease release = KUPS::Patching::SelectInstalledRelease(
      GetOptionValue("release", arguments), LegacyRoot(identity), identity.solutionName,
      KindOf(identity));
  if (!release.hasVersion) return std::nullopt;
  return release;
}

// Puts the RestoreBackup tag on the release in use, so that if the tag is still there at a later
// Launch of that release, the backup runs instead. The release is the requested one, else the
// newest complete one, else the installer. Exempt runs end without a tag of their own.
DeadMansSwitch ArmDeadMansSwitch(const std::optional<InstalledRelease>& requested,
                                 std::span<const std::string> arguments,
                                 const ProductIdentity& identity) {
  // In launcher mode no directory is chosen and no tag is read or written.
  if (identity.launcherMode) return {};
  InstalledRelease release;  // the installer
  if (requested) {
    release = *requested;
  } else if (const std::optional<InstalledRelease> latest = FindLatestRelease(identity)) {
    release = *latest;
  }
  DeadMansSwitch result{ReleaseDirectory(identity, release), false};
  const std::string& directory = *result.tagDirectory;
  // Any one of these options is enough to exempt the run from keeping a new tag.
  const bool exempt = HasOption("disable-self-update", arguments) ||
                      HasOption("disable-patching", arguments) ||
                      HasOption("allow-multiple-clients", arguments);
  // Only the installer's directory is created on demand, and it has to exist before the tag file
  // can be placed in it. Exempt runs skip this because they do not keep the tag.
  if (!release.hasVersion && !exempt && !CreateDirectoryTree(directory)) {
    AssertFailed("ALE-36D9FF46");
  }
  // Remembered before anything is written, since afterwards a tag left by an earlier run could not
  // be told from the one set here.
  const bool existed = HasReleaseTag(kRestoreBackupTag, directory);
  if (!existed) {
    CreateReleaseTag(kRestoreBackupTag, directory);
    result.armed = true;
  }
  // This exit has to stay between setting the tag and the exempt cleanup: it leaves the tag on
  // disk even for an exempt run, as if the process had died at this point.
  if (HasOption("exit-after-setting-restore-backup-dead-mans-switch", arguments)) {
    HardExit("Intentionally hard-exiting right after setting the dead-man's switch.");
  }
  // Removes only a tag that this call set. One that was there before stays, even for an exempt
  // run, so an earlier request for the backup is not lost.
  if (!existed && exempt) RemoveReleaseTag(kRestoreBackupTag, directory);
  if (HasOption("exit-after-dead-mans-switch-special-cases", arguments)) {
    HardExit(
        "Intentionally hard-exiting right after handling special cases that unset the "
        "dead-man's switch.");
  }
  return result;
}

// Null means that the process was started; nothing here waits for it or looks at how it ends. The
// error code separates a missing executable, which RunReleaseOrTriggerSoftRepair answers with a
// recovery, from a start that failed with the file in place.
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
  // The file is looked at again because it may have vanished between the first check and the
  // start. In that case the code is kLaunchFileMissing, as if it had never been there, so the
  // caller still triggers the recovery.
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

namespace {

constexpr const char* kLaunch = "Kest::Client::Launch";

std::string ReleaseArgument(const char* name, const InstalledRelease& release) {
  return Format("%1=%2", name, release.ToString());
}

// Marks a numbered release for recovery (code 6); for the installer shows
// the re-install message box and succeeds.
std::unique_ptr<CodedError> TriggerRecovery(const InstalledRelease& release,
                                            const std::string& directory,
                                            const std::string& message) {
  if (release.hasVersion) {
    MarkReleaseForRecovery(directory);
    return MakeShellError(kSource, 171, "Kest::Client::`anonymous-namespace'::TriggerRecovery",
                          message, kLaunchRecovery);
  }
  // The message box replaces the recovery, and `message` is not used on this path. The null
  // returned below travels up through RunReleaseOrTriggerSoftRepair to Launch as success, although
  // no process was started.
  ShowLegacyMessageBox(0xE1E90006, 0xE1E90005,
                       {"ALE-36D9FF60", "ALE-36D9FF61", "ALE-36D9FF62", "ALE-36D9FF63"},
                       KUPS::GetKupsErrorText);
  return nullptr;
}

// Finds the executable's directory, makes sure it exists, repairs the execute bit and starts the
// release. Missing pieces lead to TriggerRecovery; other start failures are returned without
// marking the release.
std::unique_ptr<CodedError> RunReleaseOrTriggerSoftRepair(const ProductIdentity& identity,
                                                          const InstalledRelease& release,
                                                          std::span<const std::string> arguments) {
  const std::string directory = ReleaseDirectory(identity, release);
  std::string executableDirectory;
  if (std::unique_ptr<CodedError> error =
          GetReleaseExecutableDirectory(identity, release, executableDirectory)) {
    // Reached only for numbered releases, because the lookup cannot fail for the installer.
    return TriggerRecovery(release, directory,
                           Format("Could not determine executable directory for release \"%1\": %2",
                                  release.ToString(), error->Message()));
  }
  if (!DirectoryExists(executableDirectory.c_str())) {
    return TriggerRecovery(
        release, directory,
        Format("Executable directory, \"%1\" does not exist, running soft repair",
               executableDirectory));
  }
  // Has to run before the start: a file without its execute bit does exist, so a start refused for
  // that reason would not count as missing and would trigger no recovery.
  MarkReleaseExecutable(identity,
                        JoinPath({executableDirectory.c_str(), identity.executableName.c_str()}));
  std::unique_ptr<CodedError> error = RunRelease(identity, executableDirectory, arguments);
  if (!error) return nullptr;
  // The tags go into the release directory, not into the executable's directory that was just
  // tried.
  if (error->code == kLaunchFileMissing) return TriggerRecovery(release, directory, error->Message());
  return WrapShellError(kSource, 226,
                        "Kest::Client::`anonymous-namespace'::RunReleaseOrTriggerSoftRepair",
                        Format("Failed to run release %1.", release.ToString()), std::move(error));
}

// `complete`: the complete releases when the caller has just read them.
std::unique_ptr<CodedError> RunBackupRelease(const ProductIdentity& identity,
                                             const InstalledRelease& failed,
                                             std::vector<std::string> arguments,
                                             const std::optional<std::vector<uint32_t>>& complete) {
  constexpr const char* kFunction = "Kest::Client::`anonymous-namespace'::RunBackupRelease";
  // Declared outside the expression below so that it lives as long as the reference bound to it.
  // Either way `versions` refers to an existing vector and no list is copied.
  std::vector<uint32_t> read;
  const std::vector<uint32_t>& versions =
      complete ? *complete : (read = CompleteReleases(identity, kBackupFailed));
  // With no complete release installed, the backup is the installer.
  const InstalledRelease backup = BackupOf(identity, versions).value_or(InstalledRelease{});
  // Tells the started process which release was given up. If 7 carried the tag and 5 is the
  // backup, this argument names 7 and the next one names 5.
  arguments.push_back(ReleaseArgument("--release-that-triggered-restore", failed));
  arguments.push_back(ReleaseArgument("--release", backup));
  std::unique_ptr<CodedError> error = RunReleaseOrTriggerSoftRepair(identity, backup, arguments);
  if (!error) return nullptr;
  // The recovery code is kept so that callers can tell a triggered repair from a plain failure;
  // every other cause becomes kLaunchBackupFailed, with the original error in the chain.
  if (error->code == kLaunchRecovery) {
    return MakeShellError(kSource, 275, kFunction,
                          "Failed to run the backup release, soft repair triggered.",
                          kLaunchRecovery, std::move(error));
  }
  return MakeShellError(kSource, 280, kFunction,
                        "Failed to run the backup release, no soft repair triggered.",
                        kLaunchBackupFailed, std::move(error));
}

}  // namespace

std::optional<InstalledRelease> FindBackupRelease(const ProductIdentity& identity) {
  return BackupOf(identity, CompleteReleases(identity, kBackupFailed));
}

// Writes `directory` only on success. The installer has a fixed place below the project's
// releases, while a numbered release is looked up by the patching library and can fail, which is
// reported with the recovery code.
std::unique_ptr<CodedError> GetReleaseExecutableDirectory(const ProductIdentity& identity,
                                                          const InstalledRelease& release,
                                                          std::string& directory) {
  if (!release.hasVersion) {
    const std::string releases = KUPS::Common::GetReleasesPath(
        LegacyRoot(identity), identity.projectName, KUPS::Common::ProductKind::Project);
    directory = JoinPath({releases.c_str(), "installer", "deploy"});
    return nullptr;
  }
  MaybeType<Failure, std::string> found = KUPS::Patching::GetReleaseExecutableDirectory(
      LegacyRoot(identity), identity.solutionName, KindOf(identity), release.version);
  if (found.IsFailure()) {
    // The failure may carry no text, so a null pointer is replaced by a general message.
    const char* message = found.GetFailure().GetMessage();
    return MakeShellError(kSource, 0, "Kest::Client::GetReleaseExecutableDirectory",
                          message ? message : "Failed to load solution manifests for installed release.",
                          kLaunchRecovery);
  }
  directory = found.GetValue();
  return nullptr;
}

// Decides in a fixed order: settle which release is meant, send a damaged one to recovery, replace
// one tagged RestoreBackup by its backup, and only then start it. The installer skips both tag
// checks.
std::unique_ptr<CodedError> Launch(const ProductIdentity& identity,
                                   std::span<const std::string> arguments,
                                   const std::optional<InstalledRelease>& requested) {
  InstalledRelease release;  // the installer
  // Read once when the newest is asked for; the backup choice uses it too.
  std::optional<std::vector<uint32_t>> complete;
  // Version UINT32_MAX asks for the newest complete release. With 3, 5 and 7 installed this gives
  // 7, and with none installed the installer; a request for 5 is taken as it stands, without
  // checking that 5 is complete.
  if (requested && requested->hasVersion && requested->version == UINT32_MAX) {
    complete = CompleteReleases(identity, kLatestFailed);
    release = Newest(*complete).value_or(InstalledRelease{});
  } else if (requested) {
    release = *requested;
  }
  const std::string text = release.ToString();
  const std::string directory = ReleaseDirectory(identity, release);
  // Either sign is enough: a soft repair tag, or the lack of the S_OK tag. This test precedes the
  // RestoreBackup one, so a release with both tags is recovered instead of being passed over for
  // its backup.
  if (release.hasVersion &&
      (HasReleaseTag(kSoftRepairTag, directory) || !HasReleaseTag(kOkTag, directory))) {
    return TriggerRecovery(
        release, directory,
        Format("Found soft repair tag or missing S_OK, for release, \"%1\", running soft repair.",
               text));
  }
  std::vector<std::string> copy(arguments.begin(), arguments.end());
  // The old choice is taken out because both paths below append a "--release" of their own.
  RemoveOption(copy, "--release");
  if (release.hasVersion && HasReleaseTag(kRestoreBackupTag, directory)) {
    LogPrintf(kLogOkay, kLogGen,
              "RestoreBackup tag detected for release \"%s\", attempting to run backup release.",
              text.c_str());
    // The argument list can be moved because both outcomes return before it would be needed again.
    // `complete` is empty unless the newest release was asked for, and then the backup choice
    // reads the list itself.
    std::unique_ptr<CodedError> error =
        RunBackupRelease(identity, release, std::move(copy), complete);
    if (!error) return nullptr;
    return WrapShellError(kSource, 493, kLaunch, "Failed to run the backup release.",
                          std::move(error));
  }
  // A normal start must not carry this option on from an earlier restore, or the new process would
  // be told of a restore that did not happen this time.
  RemoveOption(copy, "--release-that-triggered-restore");
  copy.push_back(ReleaseArgument("--release", release));
  LogPrintf(kLogOkay, kLogGen, "Launching release '%s'.", text.c_str());
  std::unique_ptr<CodedError> error = RunReleaseOrTriggerSoftRepair(identity, release, copy);
  if (!error) return nullptr;
  // Only the recovery code is passed on unchanged; any other cause is reported as
  // kLaunchReleaseFailed with the first error kept in the chain.
  if (error->code == kLaunchRecovery) {
    return MakeShellError(kSource, 455, kLaunch, "Failed to run the release, soft repair triggered.",
                          kLaunchRecovery, std::move(error));
  }
  return MakeShellError(kSource, 459, kLaunch, "Failed to run the release.", kLaunchReleaseFailed,
                        std::move(error));
}

// Starts the executable in the install root rather than a numbered release, so "--release" is
// taken out of its arguments. The marks are set before the start, so they are already on disk when
// the new process looks. Without a switch directory nothing is marked.
std::unique_ptr<CodedError> LaunchSoftRepair(const ProductIdentity& identity,
                                             std::span<const std::string> arguments,
                                             const std::optional<std::string>& switchDirectory) {
  if (switchDirectory) MarkReleaseForRecovery(*switchDirectory);
  std::vector<std::string> copy(arguments.begin(), arguments.end());
  RemoveOption(copy, "--release");
  std::unique_ptr<CodedError> error = RunRelease(identity, identity.installRoot, copy);
  if (!error) return nullptr;
  return MakeShellError(kSource, 542, "Kest::Client::LaunchSoftRepair",
                        "Failed to run the root release.", kLaunchRootFailed, std::move(error));
}

// Raises the fatal report for codes 0, 1 and 4 only. Other codes return silently, among them the
// recovery code 6, where the release has already been marked for repair.
void ReportLaunchFailure(const char* message, std::unique_ptr<CodedError> error) {
  if (!error) return;
  const char* identifier = error->code == 0   ? "ALE-1111000B"
                           : error->code == 1 ? "ALE-1111000C"
                           : error->code == 4 ? "ALE-1111000A"
                                              : nullptr;
  if (identifier == nullptr) return;
  const std::string text = Format("%1 Error Chain:\n%2", message, ErrorChainText(*error));
  FatalAssertionFailure(identifier, text.c_str());
}

// Judges by the name of the parent directory: "/r/installer/deploy" gives "installer" and so
// false, "/r/5/deploy" gives "5" and so true. Any name other than exactly "installer" counts as
// versioned, including an empty one.
bool IsVersionedReleaseDirectory(const std::string& workingDirectory) {
  std::string parent = GetParentDirectory(workingDirectory.c_str());
  // The last character is taken to be the separator that ends the parent path. Left in place, it
  // would make the name cut out below empty.
  if (!parent.empty()) parent.pop_back();
  const size_t slash = parent.find_last_of("/\\");
  const std::string name = slash == std::string::npos ? parent : parent.substr(slash + 1);
  return name != "installer";
}

// A numbered release reads from its own deploy directory; the installer, or no release at all,
// reads from the process's current directory.
std::string GetFileProviderRoot(const ProductIdentity& identity,
                                const std::optional<InstalledRelease>& release) {
  if (release && release->hasVersion) {
    return KUPS::Common::GetDeployPath(LegacyRoot(identity), identity.solutionName,
                                       KindOf(identity), release->version);
  }
  std::string current;
  Platform::GetFileSystem().GetCurrentDirectory(&current);
  return current;
}

// Prefix removal also takes out "--release-that-triggered-restore", so the root executable gets
// the repair target without any earlier choice of release.
std::unique_ptr<CodedError> RestartForRepair(const ProductIdentity& identity,
                                             std::span<const std::string> arguments,
                                             const std::string& target) {
  std::vector<std::string> restart = WithoutPrefix(arguments, "--release");
  restart.push_back(Format("%1=%2", "--repair", target));
  return RunRelease(identity, identity.installRoot, restart);
}

// Unlike RestartForRepair, this keeps all the arguments, "--release" included, and adds the
// address at the end.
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
  // A link is left in place and reported as an error, which makes RemoveTagFromReleases stop at
  // that release.
  if (!IsLink(file) && DeleteFileIfExists(file.c_str())) return nullptr;
  return MakeShellError(kSource, 35, "Kest::Client::RemoveReleaseTag",
                        Format("Failed to remove release tag file, \"%1\".", file), 0);
}

}  // namespace Kest::Client
