// The patch step: patches downloaded by a download manager and applied on a
// thread pool, unchanged files copied, new files moved into place; every
// file that cannot be made goes to the whole-file download list.
#include <algorithm>
#include <deque>
#include <mutex>
#include <thread>

#include "KUPS/Common/AutoUpdateProgress.h"
#include "KUPS/Common/EntryDigestCheck.h"
#include "KUPS/Common/IDecoder.h"
#include "KUPS/Common/JojoDecoder.h"
#include "KUPS/Common/LocalFileSystem.h"
#include "KUPS/Common/RepositoryPaths.h"
#include "KUPS/Common/Version.h"
#include "KUPS/Common/XdeltaDecoder.h"
#include "KUPS/Common/ZLibHelper.h"
#include "KUPS/Patching/Install/StepSupport.h"
#include "KUPS/Patching/Install/UpdateAndInstallShared.h"
#include "KUPS/Patching/Networking/SwarmGet/GetFileUsingPackageSwarmGet.h"
#include "KUPS/Patching/Utils/ManagedFileHelper.h"
#include "KUPS/Patching/Utils/OperationLog.h"
#include "foundation/FatalReport.h"
#include "foundation/Semaphore.h"
#include "foundation/Sync.h"
#include "foundation/TelemetryEventContext.h"
#include "foundation/Thread.h"
#include "foundation/ThreadPool.h"

namespace Kest::KUPS::Patching::UpdateAndInstallShared {
namespace {

using namespace Internal;
using Common::ErrorPtr;
using Common::MakeFailure;
using Common::ReleaseManifestEntry;
using Common::WrapFailure;
using Flags = Common::ReleaseManifestFlags;
using PatchFlags = Common::PatchEntryFlags;

constexpr const char* kPatchFilesStep =
    "Kest::KUPS::Patching::UpdateAndInstallShared::PatchFilesStep";
constexpr const char* kUseDownloadedPatch =
    "Kest::KUPS::Patching::UpdateAndInstallShared::UseDownloadedPatch";
constexpr const char* kApplyPatch = "Kest::KUPS::Patching::UpdateAndInstallShared::ApplyPatch";

// The longest the collecting loop sleeps before it looks at the cancellation again.
constexpr uint32_t kCollectWaitMs = 1000;
// For the ordinary end of the step, when every item has been collected and the workers only have
// to exit.
constexpr uint32_t kStopJoinMs = 10000;

// One instance for the whole process, made on first use. Reads and writes take no lock, so the
// hooks must be set while no patch step is running.
PatchStepTestHooks& Hooks() {
  static PatchStepTestHooks hooks;
  return hooks;
}

// The default argument is evaluated where the helper is called, so the error names the caller's
// line and not the one below. Pass `where` on if another helper is put in between.
ErrorPtr Cancelled(const char* function,
                   std::source_location where = std::source_location::current()) {
  return MakeFailure(function, kCancelledMessage, PatchResult::Cancelled, where);
}

ErrorPtr NoTempFile(const char* function,
                    std::source_location where = std::source_location::current()) {
  return MakeFailure(function, "Failed to create temporary file", PatchResult::Failed, where);
}

// The most an inflated ".z" patch may hold: no sound patch is longer than
// four times its target (JojoDiff doubles escaped data bytes) plus 1 MiB.
uint64_t InflatedPatchLimit(const ReleaseManifestEntry& target) {
  // The widening comes before the multiplication, so a 2 GiB target does not wrap in 32 bits. A
  // target of 1,000,000 bytes allows 4,000,000 + 1,048,576 = 5,048,576; an empty one still allows
  // 1 MiB.
  return 4 * uint64_t{target.size} + (uint64_t{1} << 20);
}

// The JojoDiff pool: one worker per hardware thread, 2 to 16.
uint32_t JojoWorkerCount() {
  // hardware_concurrency may return 0 when the number is unknown, which becomes 2; 8 stays 8 and
  // 32 becomes 16.
  return std::clamp<uint32_t>(std::thread::hardware_concurrency(), 2, 16);
}

// The outcomes of one step's work items, collected on the caller's thread.
struct PatchWorkContext {
  explicit PatchWorkContext(uint32_t workers) : mPool(workers) {}

  // Counts a work item and queues it; false when the pool refused it.
  bool Push(std::function<PatchOutcome()> work) {
    {
      // Counted before it is queued, so the count never falls short of the work in the pool. The
      // event changes under the same lock as the count, so the two agree.
      std::lock_guard hold(mCountLock);
      ++mOutstanding;
      mAllDone->Reset();
    }
    // The work runs without a lock. Its outcome is stored before the semaphore is released, so
    // each successful wait on mFinished finds a result in the queue. The item stays counted until
    // Take: with three pushed, two finished and one taken, mOutstanding is 2 and one result is
    // queued.
    const int pushed = mPool.Submit([this, work = std::move(work)] {
      PatchOutcome outcome = work();
      {
        std::lock_guard hold(mResultLock);
        mResults.push_back(std::move(outcome));
      }
      mFinished->Release();
    });
    // A refused item never yields an outcome, so its count is taken back here; otherwise mAllDone
    // would stay unset and the collecting loop would wait for it until a cancellation.
    if (pushed == kPoolDone) return true;
    Uncount();
    return false;
  }
  // The oldest finished outcome, after a successful wait.
  PatchOutcome Take() {
    // Needs one successful wait on mFinished per call, as front() on an empty queue is undefined.
    // The count drops only after the result is out of the queue, so mAllDone also means that no
    // result is left behind.
    PatchOutcome outcome;
    {
      std::lock_guard hold(mResultLock);
      outcome = std::move(mResults.front());
      mResults.pop_front();
    }
    Uncount();
    return outcome;
  }
  void Uncount() {
    std::lock_guard hold(mCountLock);
    if (--mOutstanding <= 0) mAllDone->Set();
  }

  // The queued tasks hold a pointer to this context and use the members below, which are destroyed
  // before the pool. The pool must therefore be stopped and joined before the context goes.
  ThreadPool mPool;
  // Counts the outcomes that are stored but not yet taken.
  std::unique_ptr<Semaphore> mFinished = Semaphore::Create(0);
  std::mutex mResultLock;  // guards mResults
  std::deque<PatchOutcome> mResults;
  std::mutex mCountLock;  // guards mOutstanding
  int64_t mOutstanding = 0;
  // Set while no item is outstanding. It starts out set, so a step that pushed nothing leaves the
  // collecting loop at once.
  std::shared_ptr<SyncEvent> mAllDone = CreateSyncEvent(true, true);
};

PatchOutcome RunNoDownloadWork(const PatchWork& work, Common::IDecoder& decoder,
                               AutoUpdateProgress& progress, const ProjectScope& scope,
                               const Common::PatchManifest& patchManifest, Common::TmpFs& tmpFs,
                               ManagedFs& managedFs) {
  // The outcome carries its own copy of the work row, so a failed file can still be put on the
  // download list. The patch path is empty because an unchanged file is copied from its source.
  PatchOutcome outcome{work, {}, nullptr};
  outcome.mError = ApplyPatch(decoder, std::string(), scope, work, patchManifest,
                              outcome.mArchivedLoosePath, progress, tmpFs, managedFs);
  return outcome;
}

// The source file of a patch, made ready on the way: an archived source is
// extracted (and remembered for deletion), a stored-compressed one inflated.
ErrorPtr PrepareSource(const ProjectScope& scope, const PatchWork& work,
                       const Common::PatchManifest& patchManifest, Common::TmpFs& tmpFs,
                       ManagedFs& managedFs, std::string& source,
                       std::unique_ptr<Common::TmpFile>& inflated,
                       std::vector<std::string>& extracted) {
  // The caller must have checked that there is a source entry.
  const ReleaseManifestEntry& entry = *work.mSourceEntry;
  const std::string project =
      Common::GetProductPath(scope.root, scope.project, Common::ProductKind::Project);
  // Managed and archived sources are looked up under the source version of this patch row, a
  // deployed file under the source version of the patch manifest.
  const std::string version = KUPS::VersionToString(work.mPatchEntry->sourceVersion);
  // Managed is tested first: a file with both bits is read from the managed store, is not
  // extracted, and so does not go on the deletion list.
  if ((entry.flags & Flags::Managed) != 0) {
    source = project + "managedfiles/" + version + "/" + entry.path;
  } else if ((entry.flags & Flags::Archived) != 0) {
    source = project + "filearchives/" + version + "/" + entry.path;
    const HRESULT result =
        managedFs.ExtractFile(work.mPatchEntry->sourceVersion, entry.path.c_str(), 0, {});
    if (result < 0) {
      return ResultFailure(kApplyPatch, "Failed to extract the source file to create the patch",
                           result);
    }
    extracted.push_back(source);
  } else {
    source = Common::GetDeployPath(scope.root, scope.project, Common::ProductKind::Project,
                                   patchManifest.mSourceVersion) +
             entry.path;
    // A deployed file is used as it lies, whatever its compression flags say.
    return nullptr;
  }
  // Without CompressedInArchive the stored bytes are plain, even if Compressed is set for the
  // transfer. With it, Compressed must be set as well, since it names the format.
  if ((entry.flags & Flags::CompressedInArchive) == 0) return nullptr;
  if ((entry.flags & Flags::Compressed) == 0) {
    return MakeFailure(kApplyPatch, "Compression format not specified");
  }
  inflated = tmpFs.CreateTempFile();
  if (!inflated) return NoTempFile(kApplyPatch);
  if (ErrorPtr error = Common::ZLibHelper::DecompressFile(source.c_str(),
                                                          inflated->GetPath().c_str(), entry.size)) {
    return error;
  }
  // The temp file belongs to the caller, because the path must stay valid until the decoder has
  // read it. The extracted original remains on the deletion list under its old path.
  source = inflated->GetPath();
  return nullptr;
}

}  // namespace

std::string GetRemoteName(const FileToPatch& item, bool) { return item.remotePath; }

// The size of the patch, which is what gets downloaded, and not of the file it makes.
uint64_t GetExpectedSize(const FileToPatch& item, bool) { return item.work.mPatchEntry->size; }

void SetPatchStepTestHooks(PatchStepTestHooks hooks) { Hooks() = std::move(hooks); }

// Makes one target file: prepare the source, write the output, check its digest, compress it if it
// is stored so, add it to the archive, delete the extracted source. Pool workers run this at the
// same time with the same decoder, so Decode must allow parallel calls when the pool has more than
// one worker. patchPath may be empty for an unchanged file. archivedLoosePath is set only once the
// file has been added to an archive.
ErrorPtr ApplyPatch(Common::IDecoder& decoder, const std::string& patchPath,
                    const ProjectScope& scope, const PatchWork& work,
                    const Common::PatchManifest& patchManifest, std::string& archivedLoosePath,
                    AutoUpdateProgress& progress, Common::TmpFs& tmpFs, ManagedFs& managedFs) {
  const std::string& local = work.mLocalPath;
  LogInfo("%s: (%s, %s)", kApplyPatch, patchPath.c_str(), local.c_str());
  if (scope.root.empty()) AssertFailed("ALE-4A32FD61");
  if (progress.GetCancelRequested()) return Cancelled(kApplyPatch);
  const Common::PatchManifestEntry& patch = *work.mPatchEntry;
  const ReleaseManifestEntry& target = *work.mTargetEntry;
  const CancellationToken* token = progress.GetCancellationToken();

  std::unique_ptr<Common::TmpFile> compressedOutput;
  std::string output = local;
  // The decoder writes plain bytes and the digest is taken over plain bytes, so a file stored
  // compressed is built in a temp file first and reaches its local path through CompressFile.
  // Otherwise output and local path are the same.
  if ((target.flags & Flags::CompressedInArchive) != 0) {
    compressedOutput = tmpFs.CreateTempFile();
    if (!compressedOutput) return NoTempFile(kApplyPatch);
    output = compressedOutput->GetPath();
  }

  std::string source;
  std::unique_ptr<Common::TmpFile> inflatedSource;
  std::vector<std::string> extracted;
  // A new file has no source: the path stays empty and nothing is extracted.
  if (!work.mIsNewFile && work.mSourceEntry != nullptr) {
    if (ErrorPtr error = PrepareSource(scope, work, patchManifest, tmpFs, managedFs, source,
                                       inflatedSource, extracted)) {
      return error;
    }
  }
  LogInfo("%s: srcFullPath: %s", kApplyPatch, source.c_str());
  // Asked again because extracting and inflating the source can take long.
  if (progress.GetCancelRequested()) return Cancelled(kApplyPatch);

  // Tested before mIsNewFile, so an unchanged row is copied and its patch path is not used. The
  // copy still has to pass the digest check below.
  if ((patch.flags & PatchFlags::Unchanged) != 0) {
    const HRESULT copied =
        Common::LocalFileSystem::CopyFileA(source.c_str(), output.c_str(), false);
    if (copied < 0)
      return ResultFailure(kApplyPatch, "Failed to copy file with no differences", copied);
  } else if (work.mIsNewFile) {
    // A failed move shows as the MD5 failure below.
    Common::LocalFileSystem::MoveFileA(patchPath.c_str(), output.c_str(), 3);
  } else {
    AutoUpdateProgress::AutoTimer timer(progress, AutoUpdateProgress::kProcessingWork,
                                        AutoUpdateProgress::kCodeProcessing);
    Common::DecodeResult decoded =
        decoder.Decode(source.c_str(), patchPath.c_str(), output.c_str(), target.size);
    if (decoded.IsFailure()) {
      return MakeFailure(kApplyPatch, "Failed to apply patch \"" +
                                          Common::GetRemotePatchPath(scope.project, patch) +
                                          "\": " + decoded.GetFailure().message.Get());
    }
    // Progress counts the bytes of all three files: a patch of 10, a target of 200 and a source of
    // 180 add 390.
    const uint64_t sourceSize = work.mSourceEntry != nullptr ? work.mSourceEntry->size : 0;
    timer.DeltaBytesCompleted(uint64_t{patch.size} + target.size + sourceSize);
  }

  Common::FileDigestSource produced(output.c_str(), token);
  // One check for all three ways of making the output. It has to come before the compression,
  // because the listed MD5 and size are compared with the plain contents. kUnread means that the
  // output could not be read, which is reported apart from a mismatch.
  Common::EntryDigestResult check = Common::CheckEntryDigest(
      target.flags, target.md5, target.size, Common::EntryBytes::kContents, produced);
  if (check.match == Common::EntryMatch::kUnread) {
    return WrapFailure(kApplyPatch, "Failed to compute MD5 after applying a patch.",
                       std::move(check.error));
  }
  if (check.match != Common::EntryMatch::kMatch) {
    return MakeFailure(kApplyPatch, "Applied a patch, but the MD5 does not match!");
  }

  if ((target.flags & Flags::CompressedInArchive) != 0) {
    // Starts as a failure, so a target without the Compressed bit falls into the error return
    // below after the log line.
    HRESULT compressed = kEFail;
    if ((target.flags & Flags::Compressed) != 0) {
      compressed = Common::ZLibHelper::CompressFile(output.c_str(), local.c_str());
    } else {
      LogFailure("%s: Missing compression type", kApplyPatch);
    }
    if (compressed < 0)
      return ResultFailure(kApplyPatch, "Failed to compress source file", compressed);
  }
  // The archive gets the local file, compressed by now if it is to be stored so. That file must
  // survive until the archives are flushed, so its path is passed up for PatchFilesStep to delete
  // later.
  if ((target.flags & Flags::Archived) != 0) {
    const HRESULT added = managedFs.AddFile(target.version, target.path.c_str(), local.c_str());
    if (added < 0) {
      return ResultFailure(kApplyPatch, "Failed to move \"" + output + "\" into an archive", added);
    }
    archivedLoosePath = local;
  }
  // The extracted source was needed by the copy or the decoder and can go now that the output has
  // been checked.
  const HRESULT deleted = DeleteFiles(extracted, progress);
  if (deleted < 0) return ResultFailure(kApplyPatch, "Failed to delete files", deleted);
  return nullptr;
}

PatchOutcome UseDownloadedPatch(const DeliveredItem<FileToPatch>& delivered,
                                Common::IDecoder& decoder, AutoUpdateProgress& progress,
                                const ProjectScope& scope,
                                const Common::PatchManifest& patchManifest, Common::TmpFs& tmpFs,
                                ManagedFs& managedFs) {
  const PatchWork& work = delivered.item.work;
  // Errors travel inside the outcome, together with the work row, so the collecting thread can
  // turn any failure into a whole-file download.
  PatchOutcome outcome{work, {}, nullptr};
  if (progress.GetCancelRequested()) {
    outcome.mError = Cancelled(kUseDownloadedPatch);
    return outcome;
  }
  // Points at the file ApplyPatch will read: the download, or its inflated form. It owns nothing;
  // `delivered` and `inflated` keep the files alive until the return.
  Common::TmpFile* patchFile = delivered.file.get();
  std::unique_ptr<Common::TmpFile> inflated;
  if ((work.mPatchEntry->flags & PatchFlags::Compressed) != 0) {
    inflated = tmpFs.CreateTempFile();
    ErrorPtr error;
    if (!inflated) {
      error = NoTempFile(kUseDownloadedPatch);
    } else {
      AutoUpdateProgress::AutoTimer timer(progress, AutoUpdateProgress::kProcessingWork,
                                          AutoUpdateProgress::kCodeProcessing);
      error = Common::ZLibHelper::DecompressFile(patchFile->GetPath().c_str(),
                                                 inflated->GetPath().c_str(),
                                                 InflatedPatchLimit(*work.mTargetEntry));
      // Counts twice the listed patch size, and only on success: a patch of 300 bytes adds 600.
      if (!error) timer.DeltaBytesCompleted(2 * uint64_t{work.mPatchEntry->size});
    }
    if (error) {
      outcome.mError = WrapFailure(
          kUseDownloadedPatch, "Failed to decompress patch file for: \"" + work.mLocalPath + "\"",
          std::move(error));
      return outcome;
    }
    patchFile = inflated.get();
  }
  if (ErrorPtr error = ApplyPatch(decoder, patchFile->GetPath(), scope, work, patchManifest,
                                  outcome.mArchivedLoosePath, progress, tmpFs, managedFs)) {
    outcome.mError = WrapFailure(
        kUseDownloadedPatch,
        "Applying the downloaded patch failed for: \"" + work.mLocalPath + "\"", std::move(error));
    return outcome;
  }
  // The flag goes to the file that was really moved, inflated or not. It is set only after
  // ApplyPatch succeeded, because the digest check there is what shows that the move worked.
  if (work.mIsNewFile) patchFile->SetKeep(true);  // moved into place
  return outcome;
}

// A work item that fails does not fail the step: its file is appended to `downloads` for the
// caller to fetch whole. The returned error stands for trouble with the step itself, such as a
// cancellation, a refused work item, a failed download run, flush or deletion. If several occur,
// the later one replaces the earlier.
ErrorPtr PatchFilesStep(const std::vector<PatchWork>& files, std::vector<DownloadWork>& downloads,
                        const ProjectScope& scope, const Common::PatchManifest& patchManifest,
                        IRemoteFileServer& server, AutoUpdateProgress& progress,
                        TelemetryEventContext* stats, Common::TmpFs& tmpFs, ManagedFs& managedFs) {
  StepTimer timing(kPatchFilesStep);
  AutoUpdateProgress::AutoTimer stepTimer(progress, AutoUpdateProgress::kProcessingWork,
                                          AutoUpdateProgress::kCodeProcessing);
  if (progress.GetCancelRequested()) return Cancelled(kPatchFilesStep);
  // Also guards the front() call below, which needs at least one row.
  if (files.empty()) return nullptr;
  const CancellationToken* token = progress.GetCancellationToken();

  // The package manifest is bound by the files this step patches: the patch
  // manifest comes from the same server and may list any number of rows.
  GetFileUsingPackageSwarmGet getter(
      &tmpFs,
      server.GetServerRoot() + "/projects/" + patchManifest.mName + "/releases/" +
          KUPS::VersionToString(patchManifest.mDestinationVersion) + "/packages/patches/" +
          KUPS::VersionToString(patchManifest.mSourceVersion) + "/",
      &server, &progress, files.size());
  if (!getter.Init()) {
    LogInfo("%s: GetFileUsingPackageSwarmGet initialization failed, packages won't be used.",
            kPatchFilesStep);
  }

  // One decoder for the whole step, chosen by the first row.
  const bool vcdiff = (files.front().mPatchEntry->flags & PatchFlags::Vcdiff) != 0;
  // Declared before the context, so it is destroyed after it. The workers use it by reference. All
  // rows have to be in the format of the first, since its flag is not read again for the others.
  std::unique_ptr<Common::IDecoder> decoder;
  if (vcdiff) {
    decoder = std::make_unique<Common::XdeltaDecoder>(token);
  } else {
    decoder = std::make_unique<Common::JojoDecoder>(Hooks().jojoTool, token);
  }
  // A vcdiff step applies its patches one at a time; only JojoDiff patches are applied in
  // parallel.
  PatchWorkContext context(vcdiff ? 1 : JojoWorkerCount());
  ErrorPtr stepError;

  // Filled completely before the manager gets its address, since a later push_back could move the
  // elements.
  std::vector<FileToPatch> items;
  for (const PatchWork& work : files) {
    if ((work.mPatchEntry->flags & PatchFlags::Unchanged) == 0) {
      items.push_back(FileToPatch{
          server.GetServerRoot() + Common::GetRemotePatchPath(scope.project, *work.mPatchEntry),
          work});
      continue;
    }
    // Unchanged files start at once, before the first download. The task copies its row and refers
    // to the step's other objects, so none of them may end before the pool is joined.
    const bool pushed = context.Push([&, work] {
      return RunNoDownloadWork(work, *decoder, progress, scope, patchManifest, tmpFs, managedFs);
    });
    // The loop goes on after a refusal, so the remaining files still get their turn.
    if (!pushed) stepError = MakeFailure(kPatchFilesStep, "Failed to push work");
  }

  DownloadManager<FileToPatch> manager(&items, &server, &tmpFs, &progress, false, &getter);
  const std::function<ErrorPtr(const DeliveredItem<FileToPatch>&)> queuePatch =
      [&](const DeliveredItem<FileToPatch>& delivered) -> ErrorPtr {
    // `delivered` is captured by copy: the reference ends with this callback, while the copy
    // shares the temp file and keeps it until the patch has been applied.
    const bool pushed = context.Push([&, delivered] {
      return UseDownloadedPatch(delivered, *decoder, progress, scope, patchManifest, tmpFs,
                                managedFs);
    });
    if (pushed) return nullptr;
    return MakeFailure(kPatchFilesStep,
                       "Can't add work to the consume-downloaded-patches queue because it's shut "
                       "down");
  };
  // On return the delivered patches are queued, but not necessarily applied. Even after an error
  // the loop below runs, to collect what is already in the pool.
  if (ErrorPtr error = ConsumeDownloadManager(manager, progress, queuePatch)) {
    stepError = std::move(error);
  }

  std::vector<std::string> archivedLoose;
  // The cancellation is looked at before "all done": the last items may end
  // because of it, and the step is cancelled all the same.
  for (;;) {
    if (progress.GetCancelRequested()) {
      stepError = Cancelled(kPatchFilesStep);
      break;
    }
    // Asked without waiting, so the loop ends right after the last outcome. With three items,
    // three waits succeed, the third Take brings the count to 0, and the next pass leaves here. A
    // wait on mFinished that times out just starts another pass.
    if (context.mAllDone->Wait(0) == kWaitSignalled) break;
    if (context.mFinished->Wait(kCollectWaitMs) != kSemaphoreSignalled) continue;
    PatchOutcome outcome = context.Take();
    if (outcome.mError) {
      LogFailure("%s: Failed to patch. Downloading \"%s\" directly.", kPatchFilesStep,
                 outcome.mWork.mLocalPath.c_str());
      downloads.push_back(DownloadWork{outcome.mWork.mTargetEntry, outcome.mWork.mLocalPath});
    }
    // Looked at apart from the error: ApplyPatch can add the file to the archive and then fail to
    // delete the extracted source, which sets both.
    if (!outcome.mArchivedLoosePath.empty()) {
      archivedLoose.push_back(std::move(outcome.mArchivedLoosePath));
    }
  }

  // Only a cancelled step can get here with items still queued or running; the other branch
  // follows mAllDone. Comparing the code also covers a cancellation returned by
  // ConsumeDownloadManager.
  if (stepError && stepError->code == ToCode(PatchResult::Cancelled)) {
    context.mPool.StopNow();
    // The first wait is limited so that a slow shutdown gets logged and sent as an event before
    // the step waits without a limit.
    const int joined = context.mPool.Join(Hooks().cancelJoinMs);
    if (joined != kPoolJoined) {
      const char* name = WaitResultName(joined);
      LogPrintf(kLogError, kLogDbg, "The thread pool did not shut down in time, result:%s", name);
      if (stats != nullptr) {
        stats->SendEvent("internal_error",
                         {{"location", "PatchFilesStep Join on cancel"}, {"data", name}});
      }
      // The workers use the decoder, the context and the caller's objects:
      // none of them may go while a worker still runs. A running decode ends
      // soon after the cancellation (the token stops both decoders).
      context.mPool.Join(0xFFFFFFFFu);
    }
  } else {
    context.mPool.Stop();
    // Returning while a worker still runs would destroy the objects it uses, so a timeout here
    // ends in a fatal failure.
    if (context.mPool.Join(kStopJoinMs) != kPoolJoined) FatalAssertionFailure("ALE-3FA274F0");
  }

  // Comes after the join, when no worker can add files any more. It runs after an error or a
  // cancellation too, so the files added by finished items are still written.
  if (ErrorPtr error = managedFs.Flush()) {
    stepError =
        WrapFailure(kPatchFilesStep, "Failed to write files to archives.", std::move(error));
  }
  // Only now, because the archive writes read these loose files until the flush is over.
  const HRESULT deleted = DeleteFiles(archivedLoose, progress);
  if (deleted < 0) {
    stepError = ResultFailure(
        kPatchFilesStep, "Failed to delete one or more source files after adding to archive file.",
        deleted);
  }
  return stepError;
}

}  // namespace Kest::KUPS::Patching::UpdateAndInstallShared
