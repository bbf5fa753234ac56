/*
 * Keeps one archive's index in memory and queues changes to it without touching the files on disk.
 * Read loads the index file into a buffer, and lookups work on views into that buffer. Add and
 * Delete only fill the two queues and adjust the byte totals used for progress. PopulateBuilder
 * later turns index and queues into the entry list of a new archive, which the builder writes. The
 * queues survive that step; Reset is what empties them.
 */
#include "KUPS/FileSystem/ArchiveFile.h"

#include "KUPS/Common/LogError.h"
#include "KUPS/FileSystem/FileSysHelper.h"
#include "foundation/NameHash.h"
#include "platform/FileSystem.h"

namespace Kest::KUPS::FileSystem::Impl {
namespace {

constexpr const char* kConstructor = "Kest::KUPS::FileSystem::Impl::ArchiveFile::ArchiveFile";
constexpr const char* kRead = "Kest::KUPS::FileSystem::Impl::ArchiveFile::Read";
constexpr const char* kFind = "Kest::KUPS::FileSystem::Impl::ArchiveFile::Find";
constexpr const char* kAdd = "Kest::KUPS::FileSystem::Impl::ArchiveFile::Add";
constexpr const char* kDelete = "Kest::KUPS::FileSystem::Impl::ArchiveFile::Delete";
constexpr const char* kPopulate = "Kest::KUPS::FileSystem::Impl::ArchiveFile::PopulateBuilder";
constexpr const char* kCopyKept =
    "Kest::KUPS::FileSystem::Impl::ArchiveFile::CopyKeptFilesToNewArchive";
constexpr const char* kAddNew =
    "Kest::KUPS::FileSystem::Impl::ArchiveFile::AddNewFilesToNewArchive";
constexpr ArchiveLogNames kNames = {kRead,
                                    "Kest::KUPS::FileSystem::Impl::ArchiveFile::SetPointers"};

void Detail(const char* format, auto... arguments) {
  LogPrintf(kLogOkay, Log::DetailCategories(), format, arguments...);
}

void Failure(const char* format, auto... arguments) {
  LogPrintf(kLogError, Log::FailureCategories(), format, arguments...);
}

// Passing a null pointer for %s is undefined, so null arguments are logged as empty text. Add also
// uses this to store a null source as an empty path.
const char* Text(const char* text) { return text != nullptr ? text : ""; }

}  // namespace

ArchiveFile::ArchiveFile(std::string filename, std::string folder)
    : mFilename(std::move(filename)), mFolder(std::move(folder)) {
  Detail("%s: (%s, %s)", kConstructor, mFilename.c_str(), mFolder.c_str());
}

std::string ArchiveFile::IndexPath() const {
  return (mFolder.empty() ? std::string(".") : mFolder) + "/" + mFilename;
}

std::string ArchiveFile::DataPath() const {
  return mDataFilename.empty() ? IndexPath() + ".dat" : mDataFilename;
}

bool ArchiveFile::Read(const std::string& folder) {
  Detail("%s: (%s) [this->mFilename = %s]", kRead, folder.c_str(), mFilename.c_str());
  mFolder = folder;
  // The views are dropped before the buffer they point into is released. Everything is cleared up
  // front, so an early return below does not leave the previous archive's index in place.
  mIndex.Clear();
  mIndexBuffer.reset();
  mDataTotal = 0;
  const std::string indexPath = IndexPath();
  mDataFilename = FindArchiveDataFile(indexPath);
  if (mDataFilename.empty()) {
    Failure("%s: Missing the corresponding data file for \"%s\"!", kRead, indexPath.c_str());
    return false;
  }
  std::shared_ptr<Common::Buffer> buffer;
  if (Common::FileSysHelper::ReadFileIntoBuffer(indexPath.c_str(), buffer) < 0) {
    Failure("%s: Failed to read our archive directory", kRead);
    return false;
  }
  // The views are set on the local buffer, which becomes a member only once all checks have
  // passed.
  if (!mIndex.SetPointers(buffer->Data(), buffer->Size(), kNames, indexPath.c_str())) {
    return false;
  }
  Platform::FileStatus status;
  if (!Platform::GetFileSystem().Status(mDataFilename.c_str(), &status) || !status.isRegular) {
    Failure("%s: Couldn't get the size of the archive data file %s, marking archive as corrupt",
            kRead, mDataFilename.c_str());
    // The index already points into the local buffer, which is released on this return, so the
    // views must go first.
    mIndex.Clear();
    return false;
  }
  if (!mIndex.CheckEntries(static_cast<uint64_t>(status.size), kNames, indexPath.c_str())) {
    return false;
  }
  // Moving the shared pointer leaves the bytes where they are, so the views set above stay valid.
  mIndexBuffer = std::move(buffer);
  mDataTotal = mIndex.Total();
  return true;
}

bool ArchiveFile::Find(const char* name) const {
  Detail("%s: (%s) [this->mFilename = %s]", kFind, Text(name), mFilename.c_str());
  return name != nullptr && LookUp(HashElfNoCase(name), name) >= 0;
}

int64_t ArchiveFile::LookUp(uint32_t hash, const char* name) const {
  return name != nullptr ? mIndex.LookUp(hash, name) : -1;
}

bool ArchiveFile::Add(const char* name, const char* source,
                      Patching::AutoUpdateProgress* progress) {
  Detail("%s: (%s, %s) [this->mFilename = %s]", kAdd, Text(name), Text(source), mFilename.c_str());
  if (name == nullptr || *name == '\0') {
    Failure("%s: Empty file name", kAdd);
    return false;
  }
  // A name in the index is refused even when its deletion is queued, so one rewrite cannot delete
  // an indexed file and add a new one under the same name.
  if (Find(name)) {
    Failure("%s: File already in archive", kAdd);
    return false;
  }
  if (mPendingAdds.count(name) != 0) {
    Failure("%s: File already marked for adding", kAdd);
    return false;
  }
  // Both values must be taken before the map is touched: the operator[] below inserts the entry,
  // after which HasPendingChanges is true, and the total grows with the new size.
  const bool wasClean = !HasPendingChanges();
  const uint64_t totalBefore = mDataTotal;
  PendingAdd& added = mPendingAdds[name];
  added.source = Text(source);
  uint32_t size = 0;
  // A source whose size cannot be read is still queued. Its size stays kUnknownSize and neither
  // the total nor the progress counts it.
  const bool known = Common::FileSysHelper::GetFileSize(added.source.c_str(), &size) >= 0;
  if (known) {
    added.size = size;
    mDataTotal += size;
  }
  if (progress != nullptr) {
    // The kept bytes are rewritten too: counted once, with the first change.
    if (wasClean) {
      // With 1000 bytes in the index, a first addition of 200 raises the work by 1000 and then by
      // 200, to 1200; a second one of 50 adds just 50.
      progress
          ->DeltaTotalBytes(Patching::AutoUpdateProgress::kProcessingWork,
                            static_cast<int64_t>(totalBefore))
          .Tick(0);
    }
    if (known) {
      progress->DeltaTotalBytes(Patching::AutoUpdateProgress::kProcessingWork, size).Tick(0);
    }
  }
  return true;
}

bool ArchiveFile::Delete(const char* name, Patching::AutoUpdateProgress* progress) {
  Detail("%s: (%s) [this->mFilename = %s]", kDelete, Text(name), mFilename.c_str());
  if (name == nullptr || *name == '\0') {
    Failure("%s: Empty file name", kDelete);
    return false;
  }
  // A repeated deletion succeeds without subtracting the entry's size from the progress a second
  // time. The set ignores case, so "A.txt" and "a.txt" are the same request.
  if (mPendingDeletes.count(name) != 0) return true;
  const bool wasClean = !HasPendingChanges();
  mPendingDeletes.insert(name);
  if (progress != nullptr) {
    if (wasClean) {
      // If the first change deletes a 300-byte entry from 1000 bytes, the work goes up by 1000 and
      // down by 300, which leaves the 700 bytes to copy.
      progress
          ->DeltaTotalBytes(Patching::AutoUpdateProgress::kProcessingWork,
                            static_cast<int64_t>(mDataTotal))
          .Tick(0);
    }
    const int64_t at = LookUp(HashElfNoCase(name), name);
    // The size is held as a signed 64-bit number so that -size is a real decrease; negating an
    // unsigned 32-bit 300 would give 4294966996. A name that is not in the index is queued all the
    // same and changes the progress by 0.
    const int64_t size = at >= 0 ? EntryAt(static_cast<uint32_t>(at)).size : 0;
    progress->DeltaTotalBytes(Patching::AutoUpdateProgress::kProcessingWork, -size).Tick(0);
  }
  return true;
}

Common::ErrorPtr ArchiveFile::PopulateBuilder(ArchiveFileBuilder& builder,
                                              Patching::AutoUpdateProgress::AutoTimer* timer) {
  Detail("%s: (%s) [Filename = %s]", kPopulate, mFolder.c_str(), mFilename.c_str());
  const std::string indexPath = IndexPath();
  if (timer != nullptr) timer->Progress().SetCurrentFile(indexPath.c_str()).Tick(0);
  // The two passes do not bring the builder the same name twice, because Add refuses names that
  // are in the index; the builder would fail on a duplicate.
  if (auto failure = CopyKeptFilesToNewArchive(builder, DataPath(), timer)) {
    return Common::WrapFailure(kPopulate, "Failed to copy kept file to new archive",
                               std::move(failure));
  }
  if (auto failure = AddNewFilesToNewArchive(builder, timer)) {
    return Common::WrapFailure(kPopulate, "Add new files to new archive", std::move(failure));
  }
  return nullptr;
}

bool ArchiveFile::CancelRequested(Patching::AutoUpdateProgress::AutoTimer* timer) const {
  // Without a timer there is nothing to ask, so the work cannot be cancelled.
  return timer != nullptr && timer->Progress().GetCancelRequested();
}

Common::ErrorPtr ArchiveFile::CopyKeptFilesToNewArchive(
    ArchiveFileBuilder& builder, const std::string& dataPath,
    Patching::AutoUpdateProgress::AutoTimer* timer) {
  for (uint32_t position = 0; position < mIndex.Count(); ++position) {
    if (CancelRequested(timer)) {
      return Common::MakeFailure(kCopyKept, kCancelledMessage, PatchResult::Cancelled);
    }
    const ArchiveEntry entry = mIndex.Entry(position);
    const std::string name(mIndex.Name(entry.stringIndex));
    if (mPendingDeletes.count(name) != 0) continue;
    // Kept entries share one source path and pass their old offsets, which lets the builder copy
    // neighbours that adjoin in the old data file as one block.
    if (const HRESULT result =
            builder.Add(name.c_str(), dataPath.c_str(), entry.offset, entry.size);
        result < 0) {
      return Common::MakeFailure(kCopyKept, "Failed to add file to archive builder",
                                 static_cast<PatchResult>(Common::ToPatchResult(result)));
    }
  }
  return nullptr;
}

Common::ErrorPtr ArchiveFile::AddNewFilesToNewArchive(
    ArchiveFileBuilder& builder, Patching::AutoUpdateProgress::AutoTimer* timer) {
  for (const auto& [name, added] : mPendingAdds) {
    if (CancelRequested(timer)) {
      return Common::MakeFailure(kAddNew, kCancelledMessage, PatchResult::Cancelled);
    }
    // A queued deletion also holds back a queued addition of the same name.
    if (mPendingDeletes.count(name) != 0) continue;
    if (const HRESULT result =
            builder.Add(name.c_str(), added.source.c_str(), 0, 0, /*wholeSource=*/true);
        result < 0) {
      return Common::MakeFailure(kAddNew, "Failed to add file to archive builder",
                                 static_cast<PatchResult>(Common::ToPatchResult(result)));
    }
  }
  return nullptr;
}

void ArchiveFile::Reset(std::string filename) {
  // As in Read, the views go before their buffer. The folder is kept, so IndexPath then gives the
  // new name in the same folder.
  mIndex.Clear();
  mIndexBuffer.reset();
  mDataFilename.clear();
  mDataTotal = 0;
  mPendingAdds.clear();
  mPendingDeletes.clear();
  mFilename = std::move(filename);
}

}  // namespace Kest::KUPS::FileSystem::Impl
