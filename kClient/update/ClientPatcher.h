// The client's own updates through the chunk patcher: the self-update (to a
// given release manifest or to the newest published one), the self-repair
// and the repair of the game. After a self-update or self-repair the updated
// executable is started and the caller ends the process. Everything here
// runs on the main thread before the UX exists; a windowed operation runs
// its work on one task thread and shows the repair window meanwhile.
#pragma once

#include <openssl/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/Cancellation.h"
#include "foundation/Failure.h"

namespace Kest {
class BindingProperty;
class FileSystem;
class IInstallSettings;
struct ProgressState;
class TelemetryEventContext;
}  // namespace Kest

namespace Kest::Client {

namespace RepairUI {
struct RepairProgress;
}  // namespace RepairUI

class SelfUpdateFileSystem;

// Request headers, sent in order as "name: value".
using PatcherHeaderList = std::vector<std::pair<std::string, std::string>>;

// The largest published release information read, in bytes.
inline constexpr size_t kMaxPublishedReleaseBytes = 1 << 20;
// The largest tree it is read into: real ones hold two URLs (a few hundred
// bytes); kMaxPublishedReleaseBytes of empty objects would make 35 MiB.
inline constexpr size_t kMaxPublishedReleaseTreeBytes = size_t{4} << 20;

// The install root of a working directory: the directory itself when it
// holds an entry "Config"; else the directory six levels up, but only when
// the working directory lies below that root's "KUPS" folder (a release's
// deploy folder). Otherwise {"Cannot determine install root from %s"}.
MaybeType<Failure, std::string> DetermineInstallRoot(const std::string& workingDirectory);

// The patcher request headers: each value of `headers` (name → base64 of
// the AES-128-CTR ciphertext, all-zero IV) decrypted with `hexKey` (32 hex
// digits). A value that does not decode, or whose plain text holds CR, LF or
// NUL, is skipped with a warning that names only the header. With entries
// but no usable key: {"Invalid patcher header key"}. Values never reach a log.
MaybeType<Failure, PatcherHeaderList> DecryptPatcherHeaders(const BindingProperty& headers,
                                                                 const std::string& hexKey);

// What a window receives from a running operation.
using ClientPatcherProgressSink = std::function<void(const RepairUI::RepairProgress& progress)>;

struct ClientPatcherContext {
  IInstallSettings* settings = nullptr;      // with the system settings; required
  TelemetryEventContext* telemetry = nullptr;  // null: no record sent
  bool headless = true;
  std::vector<std::string> arguments;  // the command line
  std::string applicationName;
  std::string workingDirectory;
  // The install settings file; when it lies at the top of the install root
  // the client's update leaves it in place with the keep list.
  std::string localSettingsPath;
};

class ClientPatcher {
 public:
  // `fileSystem` is borrowed. The arguments are kept without those that
  // start "--self-update-url=" or "--repair=".
  ClientPatcher(FileSystem& fileSystem, const ClientPatcherContext& context);
  // The same over a self-update's file system, whose replaced files each
  // operation puts in place on success (before its lock is released) and
  // drops on failure.
  ClientPatcher(SelfUpdateFileSystem& fileSystem, const ClientPatcherContext& context);
  ~ClientPatcher();
  ClientPatcher(const ClientPatcher&) = delete;
  ClientPatcher& operator=(const ClientPatcher&) = delete;

  // RunOperation for the client, then the update bundles go and the updated
  // executable is started with the kept arguments.
  Failure UpdateAndRestart(const std::string& url, bool repair);
  // One operation under the process lock of the install root, with its
  // telemetry record. `kind` is kPatcherOperationClient or ...Game.
  Failure RunOperation(int32_t kind, const std::string& url, bool repair);

  // Steps of an operation (public for the checks).
  Failure SelfUpdate(int32_t kind, const std::string& url, bool repair,
                     const ClientPatcherProgressSink& sink, CancellationToken* token);
  // The manifest URL published for `kind`, or the install settings' override.
  MaybeType<Failure, std::string> FetchPublishedRelease(int32_t kind,
                                                        const std::vector<X509*>& certificates,
                                                        const PatcherHeaderList& headers,
                                                        CancellationToken* token);
  // Removes the "*.bundle" files of the install root's "Update" folder.
  void DeleteUpdateBundles();
  // Starts the updated executable with the kept arguments.
  Failure Restart();

  const std::optional<std::string>& InstallRoot() const { return installRoot_; }
  const std::vector<std::string>& KeptArguments() const { return arguments_; }
  // The last progress copied and the download-finished time (0: not yet).
  std::optional<ProgressState> LatestProgress();  // defined where the type is complete
  int64_t DownloadFinishedAt();

 private:
  Failure RunOperationWithUi(int32_t kind, const std::string& url, bool repair);
  // Over a self-update's file system: its replaced files put in place after
  // a success (a failure to do so is the result), dropped after a failure.
  Failure FinishReplacements(Failure result);
  // The CA certificates the downloads trust (owned by the caller).
  static std::vector<X509*> TrustedCertificates();
  void OnProgress(const ProgressState& state, const ClientPatcherProgressSink& sink);
  const BindingProperty& PatcherSettings() const;
  // patcher.self_update.executables.exe, which the restart runs from the
  // install root when it is a bare file name.
  std::string RestartExecutable() const;
  static bool IsBareFileName(const std::string& name);

  FileSystem& fileSystem_;
  SelfUpdateFileSystem* replacing_ = nullptr;  // null over any other file system
  IInstallSettings& settings_;
  TelemetryEventContext* telemetry_;
  const bool headless_;
  std::vector<std::string> arguments_;
  const std::string applicationName_;
  const std::string workingDirectory_;
  const std::string localSettingsPath_;
  std::optional<std::string> installRoot_;
  Failure installRootFailure_;

  // Written from the patcher's threads, possibly after a run.
  std::mutex progressMutex_;
  std::unique_ptr<ProgressState> latestProgress_;  // null until the first record
  int64_t downloadFinishedAt_ = 0;
};

// The start-up's entry points. The client's self-update (URL given) or
// self-repair, with the restart; and the game's repair with the chunk
// patcher (nothing restarted). A failure comes back to be logged.
Failure RunClientPatcher(const ClientPatcherContext& context, bool repair, const std::string& url);
Failure RunGameRepair(const ClientPatcherContext& context);

}  // namespace Kest::Client
