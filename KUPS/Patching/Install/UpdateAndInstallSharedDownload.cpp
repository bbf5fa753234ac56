// The download step: whole files fetched by a download manager and moved
// into place, inflated, or added to the archives.
#include "KUPS/Common/AutoUpdateProgress.h"
#include "KUPS/Common/LocalFileSystem.h"
#include "KUPS/Common/RepositoryPaths.h"
#include "KUPS/Common/Version.h"
#include "KUPS/Common/ZLibHelper.h"
#include "KUPS/Patching/Install/StepSupport.h"
#include "KUPS/Patching/Install/UpdateAndInstallShared.h"
#include "KUPS/Patching/Networking/SwarmGet/GetFileUsingPackageSwarmGet.h"
#include "KUPS/Patching/Utils/ManagedFileHelper.h"
#include "KUPS/Patching/Utils/OperationLog.h"

namespace Kest::KUPS::Patching::UpdateAndInstallShared {
namespace {

using namespace Internal;
using Common::ErrorPtr;
using Common::MakeFailure;
using Common::ReleaseManifestEntry;
using Common::WrapFailure;
using Flags = Common::ReleaseManifestFlags;

constexpr const char* kDownloadFilesStep =
    "Kest::KUPS::Patching::UpdateAndInstallShared::DownloadFilesStep";
constexpr const char* kExtractDownloadResult =
    "Kest::KUPS::Patching::UpdateAndInstallShared::ExtractDownloadResult";
constexpr const char* kFlushTiming = "ManagedFileHelper::Flush";

// Compressed on the server, stored plain: inflated on arrival.
bool InflatesOnArrival(const ReleaseManifestEntry& entry) {
  // Both bits are compared together: Compressed alone gives true, both bits give false because the
  // file stays compressed where it is stored, and with neither bit the bytes arrive plain already.
  return (entry.flags & (Flags::Compressed | Flags::CompressedInArchive)) == Flags::Compressed;
}

// Makes one item per work row, in the same order. The version in the URL is the entry's own, not
// the target release's: an entry of version 12 listed in release 15 is fetched from the directory
// of release 12. The items keep the entry pointers, so the manifest entries must outlive them.
std::vector<FileToDownload> BuildFilesToDownload(const std::vector<DownloadWork>& files,
                                                 const Common::ReleaseManifest& target,
                                                 const std::string& serverRoot) {
  std::vector<FileToDownload> items;
  items.reserve(files.size());
  const std::string releases = serverRoot + "/projects/" + target.mName + "/releases/";
  for (const DownloadWork& work : files) {
    items.push_back(FileToDownload{
        releases + KUPS::VersionToString(work.mEntry->version) + "/files/" + work.mEntry->path,
        work.mEntry, work.mLocalPath});
  }
  return items;
}

}  // namespace

namespace Detail {

// Both pointers are read under the lock, and the recorded error is cloned there, so the caller
// gets an object of its own while the original stays with its owner. A download error wins over an
// extraction error; with neither, the result is null.
ErrorPtr ConsumerError(CriticalSection& lock, const ErrorPtr& download,
                       const ErrorPtr& extraction) {
  std::unique_ptr<IError> copy;
  {
    std::lock_guard hold(lock);
    const ErrorPtr& recorded = download ? download : extraction;
    if (!recorded) return nullptr;
    copy = recorded->Clone();
  }
  // The cast holds only while the recorded errors are CodedError objects and Clone keeps their
  // type. The copy is private by now, so wrapping it needs no lock.
  return WrapFailure(kConsumeDownloadManager, "Error while consuming download manager",
                     ErrorPtr(static_cast<CodedError*>(copy.release())));
}

}  // namespace Detail

// An archived file is made ready in a temp file and then added to the archive; a loose one ends at
// localPath. Adding does not finish the write, so the source bytes must last until the flush: the
// temp file is put into `kept`, and the caller has to hold that list until then.
ErrorPtr ExtractDownloadResult(const DeliveredItem<FileToDownload>& delivered,
                               AutoUpdateProgress& progress,
                               std::vector<std::shared_ptr<Common::TmpFile>>& kept,
                               Common::TmpFs& tmpFs, ManagedFs& managedFs) {
  const FileToDownload& item = delivered.item;
  const ReleaseManifestEntry& entry = *item.entry;
  const std::string& downloaded = delivered.file->GetPath();
  const bool archived = (entry.flags & Flags::Archived) != 0;
  const bool inflate = InflatesOnArrival(entry);

  std::shared_ptr<Common::TmpFile> targetFile;  // an archived file's bytes until the write
  std::string target = item.localPath;
  if (archived) {
    if (inflate) {
      targetFile = tmpFs.CreateTempFile();
      if (!targetFile)
        return MakeFailure(kExtractDownloadResult, "Failed to create temporary file");
    } else {
      // Shares ownership with the delivered item, so the download itself can serve as the
      // archive's source after the item is gone, without a copy.
      targetFile = delivered.file;
    }
    target = targetFile->GetPath();
  }

  if (inflate) {
    LogInfo("%s: Decompressing \"%s.compressed\", \"%s\" -> \"%s\"", kExtractDownloadResult,
            item.remotePath.c_str(), downloaded.c_str(), target.c_str());
    AutoUpdateProgress::AutoTimer timer(progress, AutoUpdateProgress::kProcessingWork,
                                        AutoUpdateProgress::kCodeProcessing);
    // The listed size goes along as the limit for the inflated output. A loose file is inflated
    // straight into localPath, an archived one into the temp file made above.
    if (ErrorPtr error =
            Common::ZLibHelper::DecompressFile(downloaded.c_str(), target.c_str(), entry.size)) {
      return WrapFailure(kExtractDownloadResult,
                         "Failed to decompress downloaded file '" + downloaded + "' (from '" +
                             item.remotePath + "') to '" + target +
                             "', adding it to the list of failed files for retry/download.",
                         std::move(error));
    }
    // Counted only after success and summed in 64 bits: 40 bytes read and 100 written add 140.
    timer.DeltaBytesCompleted(uint64_t{entry.compressedSize} + entry.size);
  } else if (!archived) {
    LogPrintf(kLogOkay, Log::DetailCategories(),
              "%s: Got a file to move from the queue: Tempfile:\"%s\", ftpfile:\"%s\"",
              kExtractDownloadResult, downloaded.c_str(), item.remotePath.c_str());
    // A successful move leaves nothing at the temp path, so the temp object is told not to clean
    // up. After the copy below, the original still lies there and remains that object's to remove.
    if (Common::LocalFileSystem::MoveFileA(downloaded.c_str(), target.c_str(), 3) >= 0) {
      delivered.file->SetKeep(true);
    } else {
      LogFailure("%s: Failed to move \"%s\" to \"%s\"", kExtractDownloadResult, downloaded.c_str(),
                 target.c_str());
      // The second chance when the move fails. The failed move is only logged; if the copy fails
      // too, the returned error carries the copy's result code.
      const HRESULT copied =
          Common::LocalFileSystem::CopyFileA(downloaded.c_str(), target.c_str(), false);
      if (copied < 0) {
        return ResultFailure(kExtractDownloadResult,
                             "Failed to move '" + downloaded + "' to '" + target +
                                 "', and also failed to copy it, marking download step as failed "
                                 "(will still attempt to complete rest of downloads)",
                             copied);
      }
    }
  }

  // Runs after any inflating and before the archive add, so bytes that fail the check are not
  // added. An error means that the check could not be made; `valid` being false means that it was
  // made and the file differs.
  CheckFileResult checked = CheckFile(target, tmpFs, entry, &progress);
  if (checked.error) {
    return WrapFailure(kExtractDownloadResult,
                       "Error validating file after download: '" + target + "'",
                       std::move(checked.error));
  }
  if (!checked.valid) {
    return MakeFailure(kExtractDownloadResult,
                       "Found invalid file after download: '" + target + "'");
  }
  if (archived) {
    const HRESULT added = managedFs.AddFile(entry.version, entry.path.c_str(), target.c_str());
    if (added < 0) {
      return ResultFailure(kExtractDownloadResult,
                           "Failed to move '" + target + "' into an archive", added);
    }
    // Handed over only after a successful add. On the earlier returns the temp file goes with its
    // last reference.
    kept.push_back(std::move(targetFile));
  }
  return nullptr;
}

ErrorPtr DownloadFilesStep(const std::vector<DownloadWork>& files, Common::TmpFs& tmpFs,
                           ManagedFs& managedFs, const Common::ReleaseManifest& target,
                           IRemoteFileServer& server, AutoUpdateProgress& progress) {
  StepTimer timing(kDownloadFilesStep);
  // Tested before the empty list, so a cancelled step reports the cancellation even when there is
  // nothing to download.
  if (progress.GetCancelRequested()) {
    return MakeFailure(kDownloadFilesStep, kCancelledMessage, PatchResult::Cancelled);
  }
  // The download manager gets the address of this list, so it must stay alive and unchanged until
  // the downloads are consumed.
  const std::vector<FileToDownload> items =
      BuildFilesToDownload(files, target, server.GetServerRoot());
  if (items.empty()) return nullptr;

  // The number of entries in the release is passed as the bound for the package manifest.
  GetFileUsingPackageSwarmGet getter(
      &tmpFs,
      server.GetServerRoot() +
          Common::GetRemotePackageFilesPath(target.mName.c_str(), target.mVersion),
      &server, &progress, target.mEntries.size());
  // A failure here is not an error of the step: the files are then fetched one by one.
  if (!getter.Init()) {
    LogInfo("%s: GetFileUsingPackageSwarmGet initialization failed, packages won't be used.",
            kDownloadFilesStep);
  }

  AutoUpdateProgress::AutoTimer timer(progress, AutoUpdateProgress::kProcessingWork,
                                      AutoUpdateProgress::kCodeProcessing);
  std::vector<std::shared_ptr<Common::TmpFile>> kept;
  DownloadManager<FileToDownload> manager(&items, &server, &tmpFs, &progress, true, &getter);
  const std::function<ErrorPtr(const DeliveredItem<FileToDownload>&)> extract =
      [&](const DeliveredItem<FileToDownload>& delivered) {
        return ExtractDownloadResult(delivered, progress, kept, tmpFs, managedFs);
      };
  ErrorPtr error = ConsumeDownloadManager(manager, progress, extract);
  // One flush after the last item writes what the extract calls added. It is skipped after a
  // failure, and the first error is returned as it is.
  if (!error) {
    StepTimer flushTiming(kFlushTiming);
    if (ErrorPtr flushed = managedFs.Flush()) {
      error =
          WrapFailure(kDownloadFilesStep, "Failed to write files to archives.", std::move(flushed));
    }
  }
  kept.clear();  // the archives are written: the kept files may go
  return error;
}

}  // namespace Kest::KUPS::Patching::UpdateAndInstallShared
