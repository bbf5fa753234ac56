// The per-file plan of a project release install or update: for every file
// of the target release, whether it is already in place, copied from another
// installed release, archived from a loose leftover, patched or downloaded;
// the file checks behind that plan; and the steps that carry it out. One
// thread at a time per call (the patch step runs its own pool).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "KUPS/Common/Failure.h"
#include "KUPS/Common/PackageManifest.h"
#include "KUPS/Common/ReleaseManifest.h"
#include "KUPS/Common/TmpFs.h"
#include "KUPS/Patching/Networking/ClientServer/DownloadManager.h"
#include "foundation/Cancellation.h"

namespace Kest {
class TelemetryEventContext;
}
namespace Kest::KUPS::Common {
class IDecoder;
}

namespace Kest::KUPS::Patching {

class AutoUpdateProgress;
class IRemoteFileServer;
class ManagedFs;
struct ProductTarget;

namespace UpdateAndInstallShared {

// Records point into manifests that outlive the lists.
struct DownloadWork {
  const Common::ReleaseManifestEntry* mEntry = nullptr;
  std::string mLocalPath;
};

struct PatchWork {
  const Common::PatchManifestEntry* mPatchEntry = nullptr;
  const Common::ReleaseManifestEntry* mSourceEntry = nullptr;  // null for a new file
  const Common::ReleaseManifestEntry* mTargetEntry = nullptr;
  std::string mLocalPath;
  bool mIsNewFile = false;
};

struct CopyWork {
  const Common::ReleaseManifestEntry* mEntry = nullptr;
  std::string mLocalPath;   // destination
  std::string mSourcePath;  // the file in another release's deploy folder
  uint32_t mSourceRelease = 0;
};

struct ArchiveWork {
  const Common::ReleaseManifestEntry* mEntry = nullptr;
  std::string mLocalPath;  // the loose leftover
};

// Filled by CalculateWorkStep; appended to, never cleared.
struct WorkLists {
  std::vector<DownloadWork> mFilesToDownload;
  std::vector<PatchWork> mFilesToPatch;
  std::vector<CopyWork> mFilesToCopy;
  std::vector<ArchiveWork> mFilesToArchive;
  std::vector<const Common::ReleaseManifestEntry*> mFilesToDeleteFromArchives;
};

// Either an error chain or whether the file is present and valid.
struct CheckFileResult {
  Common::ErrorPtr error;
  bool valid = false;
};

// The project of the local tree the calls work on.
struct ProjectScope {
  std::string root;     // the local KUPS folder
  std::string project;  // the project's name
};

// The release to install: the highest the server lists when `requested`
// is 0xFFFFFFFF, else `requested` when the server lists it.
Common::ErrorPtr ChooseProjectVersion(const ProductTarget& target, uint32_t requested,
                                      IRemoteFileServer& server, AutoUpdateProgress* progress,
                                      uint32_t& chosen);

// The patch from the highest valid installed release to `targetVersion`:
// both outs set when the server has one, both empty otherwise.
Common::ErrorPtr FindBestPatchForRelease(const ProductTarget& target, uint32_t targetVersion,
                                         IRemoteFileServer& server,
                                         std::unique_ptr<Common::PatchManifest>& patchManifest,
                                         std::unique_ptr<Common::ReleaseManifest>& sourceManifest,
                                         AutoUpdateProgress* progress, Common::TmpFs& tmpFs);

// Whether `version` is among the valid installed releases of the project.
Common::ErrorPtr IsReleaseInstalled(const ProjectScope& scope, uint32_t version, bool& installed);

// Whether the file at `path` holds the entry's contents. An invalid file is
// deleted; a stored-compressed entry found uncompressed with the right MD5 is
// compressed in place.
CheckFileResult CheckFile(const std::string& path, Common::TmpFs& tmpFs,
                          const Common::ReleaseManifestEntry& entry, AutoUpdateProgress* progress);

// Whether a leftover of the entry for `releaseVersion` (in the archives, or
// loose at its path) holds the right contents. An invalid archived copy sets
// `removeFromArchive`; an invalid loose file is deleted.
Common::ErrorPtr DoesFileExistWithCorrectMD5(const ProjectScope& scope, uint32_t releaseVersion,
                                             const Common::ReleaseManifestEntry& entry,
                                             ManagedFs& managedFs, bool& valid,
                                             bool& removeFromArchive,
                                             const CancellationToken* token);

// The plan for every file of `target`; raises the progress totals.
// `patchManifest` and `sourceManifest` are both set or both null.
Common::ErrorPtr CalculateWorkStep(
    const ProjectScope& scope, uint32_t targetVersion, const Common::ReleaseManifest& target,
    const std::vector<std::unique_ptr<Common::ReleaseManifest>>& installed,
    const Common::PatchManifest* patchManifest, const Common::ReleaseManifest* sourceManifest,
    WorkLists& lists, AutoUpdateProgress& progress, Common::TmpFs& tmpFs, ManagedFs& managedFs);

// Places the files of `files` from other releases: moved when they come from
// `movableRelease` (0xFFFFFFFF: none), else copied. 0, E_ABORT, or the
// failed copy's result (later records untouched).
HRESULT CopyFilesStep(const std::vector<CopyWork>& files, uint32_t movableRelease,
                      AutoUpdateProgress& progress);

// Adds the loose leftovers to the archives, writes them, then deletes the
// leftovers; one that cannot be added is appended to `downloads`.
Common::ErrorPtr ArchiveFilesStep(const std::vector<ArchiveWork>& files,
                                  std::vector<DownloadWork>& downloads, ManagedFs& managedFs,
                                  AutoUpdateProgress& progress);

// Removes the stale archived copies, then writes the archives.
Common::ErrorPtr DeleteFilesFromArchivesStep(
    const std::vector<const Common::ReleaseManifestEntry*>& entries, ManagedFs& managedFs,
    AutoUpdateProgress& progress);

// Gives each loose deploy file of `target` named "*.exe" (any letter case)
// its owner's execute bit, the mark a Linux system needs before it starts
// the file. A file reached through a link below the KUPS root, or not a
// regular file, is left as it is; a file that cannot be marked is logged
// and skipped (the version launcher marks its executable again).
void MarkExecutablesStep(const Common::ReleaseManifest& target, const std::string& root);

// Starts every run-me file of `target` in manifest order and waits for each
// to end (its exit code is not examined). Programs start only when the
// manifest came over a verified TLS connection (`verifiedTls`); a path that
// meets a link below the KUPS root is not started. 0, E_ABORT or E_FAIL.
// A run-me file refused for want of a verified manifest also sets
// `refusal` (when given) to a failure naming the file and that cause.
HRESULT ExecuteRunMeFilesStep(const Common::ReleaseManifest& target, const std::string& root,
                              AutoUpdateProgress& progress, bool verifiedTls,
                              Common::ErrorPtr* refusal = nullptr);

}  // namespace UpdateAndInstallShared

// The program that starts run-me files, its path appended as the last
// argument; empty (the default): the file itself is made executable and
// started. Set once at start-up, before any operation runs.
void SetRunMeRunner(std::vector<std::string> runner);

// Deletes each path in order (one already gone counts as deleted); 0, E_ABORT,
// or E_FAIL at the first that cannot be deleted.
HRESULT DeleteFiles(const std::vector<std::string>& paths, AutoUpdateProgress& progress);

}  // namespace Kest::KUPS::Patching

// --- Download and patch steps ---------------------------------------------

namespace Kest::KUPS::Patching::UpdateAndInstallShared {

// A patch (or the whole new file) to download for one patch work.
struct FileToPatch {
  std::string remotePath;  // full path on the server
  PatchWork work;
};

// The name a patch is asked for: its remote path as built.
std::string GetRemoteName(const FileToPatch& item, bool compressedNames);
// The patch manifest's size of the patch (or new file).
uint64_t GetExpectedSize(const FileToPatch& item, bool compressedNames);

// The result of one patch work item.
struct PatchOutcome {
  PatchWork mWork;
  std::string mArchivedLoosePath;  // added to an archive: delete after the write
  Common::ErrorPtr mError;         // null on success
};

// Creates the files of `files` from the source release's files and
// downloaded delta patches on a thread pool; each file that cannot be made
// is appended to `downloads`. A failed patch does not fail the step.
// `stats` may be null.
Common::ErrorPtr PatchFilesStep(const std::vector<PatchWork>& files,
                                std::vector<DownloadWork>& downloads, const ProjectScope& scope,
                                const Common::PatchManifest& patchManifest,
                                IRemoteFileServer& server, AutoUpdateProgress& progress,
                                TelemetryEventContext* stats, Common::TmpFs& tmpFs,
                                ManagedFs& managedFs);

// Downloads the files of `files` whole into place or into the archives of
// `target`'s project; the first file that cannot be placed ends the step.
Common::ErrorPtr DownloadFilesStep(const std::vector<DownloadWork>& files, Common::TmpFs& tmpFs,
                                   ManagedFs& managedFs, const Common::ReleaseManifest& target,
                                   IRemoteFileServer& server, AutoUpdateProgress& progress);

// One delivered patch: inflated when the row says so, then applied.
PatchOutcome UseDownloadedPatch(const DeliveredItem<FileToPatch>& delivered,
                                Common::IDecoder& decoder, AutoUpdateProgress& progress,
                                const ProjectScope& scope,
                                const Common::PatchManifest& patchManifest, Common::TmpFs& tmpFs,
                                ManagedFs& managedFs);

// Makes the file of `work` at its local path from the source file and
// `patchPath` (empty for an unchanged file; the whole file for a new one)
// and checks its MD5. An archived target is added to the archives and its
// loose path set in `archivedLoosePath`.
Common::ErrorPtr ApplyPatch(Common::IDecoder& decoder, const std::string& patchPath,
                            const ProjectScope& scope, const PatchWork& work,
                            const Common::PatchManifest& patchManifest,
                            std::string& archivedLoosePath, AutoUpdateProgress& progress,
                            Common::TmpFs& tmpFs, ManagedFs& managedFs);

// Places one downloaded whole file; an archived one joins the archives and
// its temporary file joins `kept` (it must live until the archive write).
Common::ErrorPtr ExtractDownloadResult(const DeliveredItem<FileToDownload>& delivered,
                                       AutoUpdateProgress& progress,
                                       std::vector<std::shared_ptr<Common::TmpFile>>& kept,
                                       Common::TmpFs& tmpFs, ManagedFs& managedFs);

namespace Detail {
inline constexpr const char* kConsumeDownloadManager =
    "Kest::KUPS::Patching::UpdateAndInstallShared::ConsumeDownloadManager";
// A deep copy of the error the manager's threads recorded (download error
// first), wrapped for the consumer; null when there is none.
Common::ErrorPtr ConsumerError(CriticalSection& lock, const Common::ErrorPtr& download,
                               const Common::ErrorPtr& extraction);
}  // namespace Detail

// Hands every delivered item to `callback` on the calling thread until the
// end marker; a cancellation, an error of the manager or of the callback
// ends it.
template <class T>
Common::ErrorPtr ConsumeDownloadManager(
    DownloadManager<T>& manager, AutoUpdateProgress& progress,
    const std::function<Common::ErrorPtr(const DeliveredItem<T>&)>& callback) {
  constexpr const char* kFunction = Detail::kConsumeDownloadManager;
  const auto managerError = [&] {
    return Detail::ConsumerError(manager.GetErrorLock(), manager.GetDownloadError(),
                                 manager.GetExtractionError());
  };
  for (;;) {
    if (progress.GetCancelRequested()) {
      return Common::MakeFailure(kFunction, kCancelledMessage, PatchResult::Cancelled);
    }
    if (Common::ErrorPtr error = managerError()) return error;
    if (manager.WaitForDelivery(DownloadManagerDetail::kPollMs) != kSemaphoreSignalled) continue;
    std::optional<DeliveredItem<T>> element = manager.PopDelivered();
    if (!element) return managerError();
    if (Common::ErrorPtr error = callback(*element)) {
      return Common::WrapFailure(kFunction,
                                 "File callback failed for '" + element->item.remotePath + "'",
                                 std::move(error));
    }
  }
}

// Test seams of the patch step; set before a step runs.
struct PatchStepTestHooks {
  std::string jojoTool;          // the JojoDiff tool (empty: "jpatch.exe" beside the program)
  uint32_t cancelJoinMs = 5000;  // the bounded join of the pool after a cancellation
};
void SetPatchStepTestHooks(PatchStepTestHooks hooks);

}  // namespace Kest::KUPS::Patching::UpdateAndInstallShared
