// Starting the product's executable from the install root again: for a
// repair or a self-update after the host asked for a restart. The started
// process runs on its own; nothing waits for it. Main thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "foundation/ErrorChain.h"
#include "KUPS/Patching/Enumerate/InstalledSolutionInfo.h"
#include "kClient/settings/ProductIdentity.h"

namespace Kest::Client {

// Launch error codes.
inline constexpr int32_t kLaunchBackupFailed = 0;    // the backup failed, no recovery
inline constexpr int32_t kLaunchReleaseFailed = 1;   // running the chosen release failed
inline constexpr int32_t kLaunchRootFailed = 2;      // the root executable did not start
inline constexpr int32_t kLaunchStartFailed = 3;     // the file exists but did not start
inline constexpr int32_t kLaunchFileMissing = 5;     // before or after the attempt
inline constexpr int32_t kLaunchRecovery = 6;        // the release is marked for soft repair

// Starts directory/<executable name> with the arguments (an argument vector,
// never joined into one line; as processSpawnA does, only a pair of
// surrounding double quotes is dropped) in that directory. Null on success; code 5
// when the file does not exist, 3 when it exists but could not be started.
std::unique_ptr<CodedError> RunRelease(const ProductIdentity& identity,
                                       const std::string& directory,
                                       std::span<const std::string> arguments);

// The arguments without every one that begins with "--release" (so also
// "--release-that-triggered-restore"), then "--repair=<target>"; started
// from the install root.
std::unique_ptr<CodedError> RestartForRepair(const ProductIdentity& identity,
                                             std::span<const std::string> arguments,
                                             const std::string& target);

// The arguments, then "--self-update-url=<url>"; started from the install
// root.
std::unique_ptr<CodedError> RestartForSelfUpdate(const ProductIdentity& identity,
                                                 std::span<const std::string> arguments,
                                                 const std::string& url);

// Removes "directory/tag"; a missing file counts as removed. Null on success.
std::unique_ptr<CodedError> RemoveReleaseTag(const std::string& tag,
                                             const std::string& directory);

// Release tags: empty files in a release folder.
inline constexpr const char* kRestoreBackupTag = "RestoreBackup";
inline constexpr const char* kOkTag = "S_OK";
inline constexpr const char* kSoftRepairTag = "SOFT_REPAIR";
inline constexpr const char* kPerformedUpdateTag = "PerformedUpdate";

using KUPS::Patching::InstalledRelease;

// The legacy release tag that marks a run still going on.
struct DeadMansSwitch {
  std::optional<std::string> tagDirectory;  // the release folder holding the tag
  bool armed = false;                       // this run created the tag
};

// Whether "directory/tag" exists and is no directory.
bool HasReleaseTag(const std::string& tag, const std::string& directory);

// Creates the empty "directory/tag", replacing one that exists. Null on
// success.
std::unique_ptr<CodedError> CreateReleaseTag(const std::string& tag,
                                             const std::string& directory);

// Removes the tag from <legacy root>/<solutions|projects>/<component>/
// releases/<version>/ of each version in order; the first failure stops
// the walk and comes back wrapped.
std::unique_ptr<CodedError> RemoveTagFromReleases(const std::string& legacyRoot,
                                                  const std::string& component,
                                                  KUPS::Common::ProductKind kind,
                                                  std::span<const uint32_t> versions,
                                                  const std::string& tag);

// Writes "SOFT_REPAIR" (unless there) and "RestoreBackup" into the folder;
// failures are logged or dropped.
void MarkReleaseForRecovery(const std::string& directory);

// <install root>/KUPS/<solutions|projects>/<solution>/releases/<release text>.
std::string ReleaseDirectory(const ProductIdentity& identity, const InstalledRelease& release);

// The newest installed release holding "S_OK"; none when there is none.
std::optional<InstalledRelease> FindLatestRelease(const ProductIdentity& identity);

// Legacy mode only (else none): the "--release" value when that release is
// complete, else the newest complete release, else the newest installed
// one; none when nothing is installed.
std::optional<InstalledRelease> SelectRequestedRelease(bool legacyMode,
                                                       std::span<const std::string> arguments,
                                                       const ProductIdentity& identity);

// The newest complete release holding "PerformedUpdate", else the newest
// complete one.
std::optional<InstalledRelease> FindBackupRelease(const ProductIdentity& identity);

// The folder whose executable runs: that of the legacy patcher for a
// numbered release, <install root>/KUPS/projects/<project>/releases/
// installer/deploy for the installer. Null on success.
std::unique_ptr<CodedError> GetReleaseExecutableDirectory(const ProductIdentity& identity,
                                                          const InstalledRelease& release,
                                                          std::string& directory);

// Starts the requested release (none: the installer; a version with all
// bits set: the newest), its backup after a run that did not end cleanly,
// or marks it for recovery (code 6). The installer without executable shows
// a message box and succeeds. Null when a release was started.
std::unique_ptr<CodedError> Launch(const ProductIdentity& identity,
                                   std::span<const std::string> arguments,
                                   const std::optional<InstalledRelease>& requested);

// Marks the switch folder (when given) for recovery and starts the root
// executable without the "--release" arguments; code 2 on failure.
std::unique_ptr<CodedError> LaunchSoftRepair(const ProductIdentity& identity,
                                             std::span<const std::string> arguments,
                                             const std::optional<std::string>& switchDirectory);

// Codes 0, 1 and 4 end the process with a fatal report naming the message
// and the error chain; any other code only releases the error.
void ReportLaunchFailure(const char* message, std::unique_ptr<CodedError> error);

// Whether the working directory's parent is a numbered release (its name
// is not "installer").
bool IsVersionedReleaseDirectory(const std::string& workingDirectory);

// The release's deploy folder, or the current directory without a release.
std::string GetFileProviderRoot(const ProductIdentity& identity,
                                const std::optional<InstalledRelease>& release);

// Sets "RestoreBackup" in the folder of the requested (else the newest,
// else the installer) release unless it is there; an exempt run
// ("--disable-self-update", "--disable-patching", "--allow-multiple-clients")
// removes a tag it created at once. Launcher mode touches nothing. Two test
// options end the process with code 1 right after setting or unsetting.
DeadMansSwitch ArmDeadMansSwitch(const std::optional<InstalledRelease>& requested,
                                 std::span<const std::string> arguments,
                                 const ProductIdentity& identity);

}  // namespace Kest::Client
