/*
 * Keeps the archive pairs of one folder, each an index file and a ".dat" data file, as a list in
 * memory and rewrites the changed ones on request. Initialize cleans the folder and fills the
 * list, Add and Delete queue work on one archive, and WriteArchiveFiles carries it out. A write
 * builds a temporary pair, gets the old pair out of the way and moves the new one in. The order of
 * those renames matters, because the next folder clean-up judges by the files it finds. Main
 * shares a live manager among callers that name the same folder.
 */
#include "KUPS/FileSystem/Manager.h"

#include <optional>

#include "KUPS/Common/LocalFileSystem.h"
#include "KUPS/Common/LogError.h"
#include "KUPS/Common/RepositoryPaths.h"
#include "KUPS/Common/ScopedFileClose.h"
#include "KUPS/Common/SharedFile.h"
#include "KUPS/FileSystem/ArchiveDirectoryCleanup.h"
#include "foundation/DirectoryListing.h"
#include "foundation/FatalReport.h"
#include "foundation/FileProvider.h"
#include "foundation/NameHash.h"
#include "foundation/Path.h"
#include "platform/PathSync.h"
#include "platform/Win32Error.h"

namespace Kest::KUPS::FileSystem::Impl {
namespace {

constexpr const char* kManager = "Kest::KUPS::FileSystem::Impl::Manager::Manager";
constexpr const char* kInitialize = "Kest::KUPS::FileSystem::Impl::Manager::Initialize";
constexpr const char* kLoad = "Kest::KUPS::FileSystem::Impl::Manager::LoadArchiveFile";
constexpr const char* kFindArchive = "Kest::KUPS::FileSystem::Impl::Manager::FindArchive";
constexpr const char* kAdd = "Kest::KUPS::FileSystem::Impl::Manager::Add";
constexpr const char* kDelete = "Kest::KUPS::FileSystem::Impl::Manager::Delete";
constexpr const char* kFind = "Kest::KUPS::FileSystem::Impl::Manager::Find";
constexpr const char* kSearch = "Kest::KUPS::FileSystem::Impl::ArchiveFile::Search";
constexpr const char* kGetContents = "Kest::KUPS::FileSystem::Impl::ArchiveFile::GetContents";
constexpr const char* kWriteAll = "Kest::KUPS::FileSystem::Impl::Manager::WriteArchiveFiles";
constexpr const char* kWriteOne = "Kest::KUPS::FileSystem::Impl::Manager::WriteArchiveFile";
constexpr const char* kDeletePair = "Kest::KUPS::FileSystem::Impl::DeleteArchiveFilePair";
constexpr const char* kDeleteOld = "Kest::KUPS::FileSystem::Impl::DeleteOldFile";
constexpr const char* kMoveTemp = "Kest::KUPS::FileSystem::Impl::MoveTempArchiveData";
constexpr const char* kCreate = "Kest::KUPS::FileSystem::Impl::Main::CreateManager";
// Names tried in a row before the fatal report.
constexpr int kMaxNameTries = 1000;

void Detail(const char* format, auto... arguments) {
  LogPrintf(kLogOkay, Log::DetailCategories(), format, arguments...);
}

void Warn(const char* format, auto... arguments) {
  LogPrintf(kLogWarn, Log::FailureCategories(), format, arguments...);
}

void Failure(const char* format, auto... arguments) {
  LogPrintf(kLogError, Log::FailureCategories(), format, arguments...);
}

// Keeps a null pointer away from %s, where it would be undefined. Methods log their arguments
// before they check them, so a null name does get here.
const char* Text(const char* text) { return text != nullptr ? text : ""; }

// Deletes a file that may be missing; a failure for an existing one is a
// warning.
void DeleteQuietly(const std::string& path) {
  if (ForceDeleteFile(path.c_str()) == 0) {
    Warn("%s: Failed to delete \"%s\"", kMoveTemp, path.c_str());
  }
}

std::string AsideName(const std::string& path) { return path + Reader::kSetAsideSuffix; }

// Renames a file of the old pair to its set-aside name; false when it is
// not renamed.
bool SetAside(const std::string& path) {
  return MoveFilePath(path.c_str(), AsideName(path).c_str(), kMoveReplaceExisting);
}

// Renames a set-aside file back (logged when it cannot be).
void TakeBack(const std::string& path) {
  if (!MoveFilePath(AsideName(path).c_str(), path.c_str(), kMoveReplaceExisting)) {
    Log::Internal::LogLastError(kWriteOne);
  }
}

// Moves the new pair in over an old pair set aside (data before index), and
// deletes the old pair once the new one is on the disk. When the new pair
// does not get in, the old one is put back. A kill leaves the old pair set
// aside without an index, which the next clean-up puts back, or the new pair.
Common::ErrorPtr ReplaceSetAsidePair(const std::string& root, ArchiveFile& archive,
                                     const std::string& tempIndex, const std::string& oldIndex,
                                     const std::string& oldData,
                                     Patching::AutoUpdateProgress::AutoTimer* timer) {
  // The archive keeps its file name, since setting the old pair aside has freed it.
  // MoveTempArchiveData builds its target paths from that name, so the Reset has to come first.
  archive.Reset(archive.Filename());
  if (Common::ErrorPtr failure = MoveTempArchiveData(root, tempIndex, &archive, timer)) {
    // Data goes back before the index, the reverse of the order in which they were set aside. A
    // kill between the two leaves the index still set aside, the sign the clean-up needs to put
    // the pair back.
    TakeBack(oldData);
    TakeBack(oldIndex);
    archive.Read(root);
    return failure;
  }
  // The renames must be on the disk before the old pair is deleted; otherwise a power loss could
  // take both pairs.
  if (!Platform::SyncFolder(Platform::GetFileSystem(), root.c_str())) {
    // The old pair stays set aside; the next clean-up deletes it.
    HRESULT code = 0;
    std::string reason;
    Log::Internal::GetLastErrorText(code, reason);
    const bool full = Platform::GetLastError() == Platform::kErrorDiskFull;
    return Common::MakeFailure(kWriteOne,
                               "Syncing the folder \"" + root + "\" failed due to \"" + reason + "\"",
                               full ? PatchResult::DiskFull : PatchResult::Failed);
  }
  // The index goes first because it marks a pair to be put back. A kill after this line leaves
  // only old data set aside, beside the complete new pair.
  DeleteQuietly(AsideName(oldIndex));
  DeleteQuietly(AsideName(oldData));
  return nullptr;
}

}  // namespace

void DeleteArchiveFilePair(const std::string& indexPath) {
  DeleteArchivePair(indexPath, kDeletePair);
}

// Tries three ways in turn: rename and delete, delete in place, then a line in the pending list.
// If the rename works but deleting the ".tmp" file fails, the result is still 0, because the
// caller only needs the original name to be free.
int DeleteOldFile(const std::string& path, const std::string& pendingDeletePath) {
  const std::string moved = path + ".tmp";
  if (MoveFilePath(path.c_str(), moved.c_str(), 0)) {
    ForceDeleteFile(moved.c_str());
    return 0;
  }
  // The delete call's result alone is not enough: on Windows a deleted file that is still open
  // elsewhere can keep its name until the last handle closes.
  if (ForceDeleteFile(path.c_str()) != 0 && !FileExists(path.c_str())) return 0;
  FILE* list = nullptr;
  Reader::kups_fopen_s(&list, pendingDeletePath.c_str(), "ab");
  if (list != nullptr) {
    Common::ScopedFileClose close(&list);
    const std::string line = std::string(GetFileNamePart(path.c_str())) + "\r\n";
    const bool written = std::fwrite(line.data(), 1, line.size(), list) == line.size();
    // Buffered bytes may reach the disk only at the close, so both results count. A wrong 1 would
    // make the caller rely on a list that lacks this name.
    if (close.Close() == 0 && written) return 1;
  }
  Failure("%s: Failed to move \"%s\" to a temp file, delete it, and mark it for delete!",
          kDeleteOld, path.c_str());
  return 2;
}

Common::ErrorPtr MoveTempArchiveData(const std::string& root, const std::string& tempIndexPath,
                                     ArchiveFile* archive,
                                     Patching::AutoUpdateProgress::AutoTimer* /*timer*/) {
  if (archive == nullptr) FatalAssertionFailure("ALE-E2B1DEEE");
  const std::string targetIndex = root + "/" + archive->Filename();
  const std::string targetData = targetIndex + ".dat";
  const std::string tempData = tempIndexPath + ".dat";
  // The old pair is gone by now: both moves run to their end, a cancellation
  // is not polled here (it would leave the archive with no files at all).
  Common::ErrorPtr failure;
  // The data file moves first, so a new index does not appear before its data. If the data move
  // fails, the index move is not tried.
  for (const auto& [from, to] : {std::pair{tempData, targetData}, {tempIndexPath, targetIndex}}) {
    if (MoveFilePath(from.c_str(), to.c_str(), kMoveReplaceExisting | kMoveCopyAllowed)) continue;
    Log::Internal::LogLastError(kMoveTemp);
    failure = Common::MakeFailure(kMoveTemp, "Failed to rename \"" + from + "\" to \"" + to + "\"");
    break;
  }
  DeleteQuietly(tempIndexPath);
  DeleteQuietly(tempData);
  if (!failure) {
    Detail("%s: () [this->mFilename = %s]", kMoveTemp, archive->Filename().c_str());
    // Having both files in place is not enough. A pair that moved but does not load is handled
    // like a failed move, and its files are deleted below.
    if (!archive->Read(root)) {
      failure = Common::MakeFailure(kMoveTemp, "Failed to read target archive file");
    }
  }
  if (failure) {
    DeleteQuietly(targetIndex);
    DeleteQuietly(targetData);
  }
  return failure;
}

Manager::Manager() { Detail("%s: ", kManager); }

Manager::~Manager() = default;

void Manager::ClearArchives() { mArchives.clear(); }

bool Manager::Initialize(const std::string& folder, const std::string& prefix) {
  std::lock_guard<std::recursive_mutex> hold(mLock);
  mRootFolder = folder;
  Detail("%s: (%s)", kInitialize, prefix.c_str());
  mPrefix = prefix.empty() ? "Archive" : prefix;
  ClearArchives();
  // Must run before the listing, since the clean-up can put set-aside pairs back and delete old
  // files. The result names files that still wait for deletion; when it is null, nothing is
  // skipped.
  const std::unique_ptr<Reader::PendingDeleteList> pending =
      Reader::ArchiveDirectoryCleanup(folder.c_str());
  const std::string pattern = folder + "/*." + kIndexExtension;
  std::shared_ptr<DirectoryListing> listing;
  // A pattern of kMaxPath characters or more leaves the listing null, so the manager starts with
  // no archives.
  if (pattern.size() < kMaxPath) listing = ListDirectory(pattern.c_str(), kListLegacyArchivesOff);
  for (; listing && listing->IsValid(); listing->Next()) {
    if (listing->IsDirectory()) continue;
    const std::string path = folder + "/" + listing->GetName();
    if (pending && pending->Contains(listing->GetName())) {
      Warn("%s: Skipping file pending delete: \"%s\"", kInitialize, path.c_str());
    } else if (!LoadArchiveFile(listing->GetName())) {
      Warn("%s: Failed to load the following archive: \"%s\"", kInitialize, path.c_str());
    }
  }
  return true;
}

// Returns false only for an empty name. A pair that cannot be read, or that holds no data, is
// deleted from the disk and still gives true, having logged its own warning.
bool Manager::LoadArchiveFile(const std::string& filename) {
  Detail("%s: (%s)", kLoad, filename.c_str());
  if (filename.empty()) {
    Failure("%s: Empty file name", kLoad);
    return false;
  }
  auto archive = std::make_unique<ArchiveFile>(filename, mRootFolder);
  const bool valid = archive->Read(mRootFolder);
  if (valid && archive->DataTotal() > 0) {
    mArchives.push_back(std::move(archive));
    return true;
  }
  if (valid) {
    Warn("%s: Zero sized archive will be deleted and ignored", kLoad);
  } else {
    Warn("%s: Failed to open %s, archive will be deleted and ignored", kLoad,
         archive->IndexPath().c_str());
  }
  DeleteArchiveFilePair(archive->IndexPath());
  return true;
}

// Asks the archives in list order and returns the first that knows the name; the hash is only
// logged. The pointer stays owned by mArchives and must not outlive ClearArchives.
ArchiveFile* Manager::FindArchive(uint32_t hash, const char* name) {
  Detail("%s: (0x%08x, %s)", kFindArchive, hash, Text(name));
  if (name == nullptr || *name == '\0') {
    Failure("%s: Empty file name", kFindArchive);
    return nullptr;
  }
  for (const auto& archive : mArchives) {
    if (archive->Find(name)) return archive.get();
  }
  return nullptr;
}

bool Manager::Add(const char* name, const char* source, Patching::AutoUpdateProgress* progress) {
  std::lock_guard<std::recursive_mutex> hold(mLock);
  Detail("%s: (%s, %s)", kAdd, Text(name), source != nullptr ? source : "nullptr");
  if (source == nullptr) source = name;
  if (name == nullptr || *name == '\0') {
    Failure("%s: Empty file name", kAdd);
    return false;
  }
  if (FindArchive(HashElfNoCase(name), name) != nullptr) {
    Failure("%s: File already in archive", kAdd);
  }
  ArchiveFile* smallest = nullptr;
  // The strict comparison keeps the earlier archive on a tie: with totals of 0x30000000,
  // 0x10000000 and 0x10000000 the second is chosen. If the smallest has reached kArchiveFullSize,
  // the others have too, so one test after the loop is enough.
  for (const auto& archive : mArchives) {
    if (smallest == nullptr || archive->DataTotal() < smallest->DataTotal()) {
      smallest = archive.get();
    }
  }
  if (smallest == nullptr || smallest->DataTotal() >= kArchiveFullSize) {
    // At the front, the new archive is searched before the older ones. The size limit is tested
    // only before adding, so one large file can carry an archive past it.
    mArchives.insert(mArchives.begin(),
                     std::make_unique<ArchiveFile>(NextArchiveName(), mRootFolder));
    smallest = mArchives.front().get();
  }
  // The archive's answer is the caller's: a file that was not queued must
  // not be deleted as archived.
  return smallest->Add(name, source, progress);
}

// With prefix "Archive" and the counter at 1, a folder that already holds Archive_1 gives
// Archive_2 and leaves the counter at 3. Taken names use up a number as well, so later calls do
// not try them again.
std::string Manager::NextArchiveName() {
  for (int tries = 0; tries < kMaxNameTries; ++tries) {
    std::string candidate = mPrefix + "_" + std::to_string(mNameCounter++) + "." + kIndexExtension;
    if (!IsArchiveNameInUse(candidate)) return candidate;
  }
  FatalAssertionFailure("ALE-8619166B");
}

// Two names are equal ignoring case when neither sorts before the other. The disk is checked too,
// because a file waiting for deletion or a lone data file has no entry in mArchives.
bool Manager::IsArchiveNameInUse(const std::string& filename) const {
  const LessNoCase less;
  for (const auto& archive : mArchives) {
    if (!less(archive->Filename(), filename) && !less(filename, archive->Filename())) return true;
  }
  const std::string path = mRootFolder + "/" + filename;
  return FileExists(path.c_str()) || FileExists((path + ".dat").c_str());
}

bool Manager::Delete(const char* name, Patching::AutoUpdateProgress* progress) {
  std::lock_guard<std::recursive_mutex> hold(mLock);
  Detail("%s: (%s)", kDelete, Text(name));
  if (name == nullptr || *name == '\0') {
    Failure("%s: Empty file name", kDelete);
    return false;
  }
  ArchiveFile* archive = FindArchive(HashElfNoCase(name), name);
  return archive == nullptr || archive->Delete(name, progress);
}

// The first hit in list order wins. Each searched archive with queued changes logs a warning,
// since the answer may then be outdated.
bool Manager::Find(const char* name, std::string* dataFile, uint32_t* offset, uint32_t* size) {
  std::lock_guard<std::recursive_mutex> hold(mLock);
  Detail("%s: (%s)", kFind, Text(name));
  dataFile->clear();
  *offset = 0;
  *size = 0;
  if (name == nullptr || *name == '\0') {
    Failure("%s: Empty name", kFind);
    LogPrintf(kLogOkay, Log::ProgressCategories(), "%s: Failed to find file <%s>", kFind, "");
    return false;
  }
  const uint32_t hash = HashElfNoCase(name);
  for (const auto& archive : mArchives) {
    Detail("%s: (%s) [this->mFilename = %s]", kSearch, name, archive->Filename().c_str());
    if (archive->HasPendingChanges()) {
      Warn(
          "%s: The archive file has not been flushed and has items queued to be added or "
          "deleted.  This search could return an outdated result.",
          kSearch);
    }
    const int64_t at = archive->LookUp(hash, name);
    if (at < 0) continue;
    const ArchiveEntry entry = archive->EntryAt(static_cast<uint32_t>(at));
    *offset = entry.offset;
    *size = entry.size;
    if (archive->DataTotal() > 0) {
      // The name as the disk spells it (a pair is matched ignoring case).
      *dataFile = GetFileNamePart(archive->DataPath().c_str());
      return true;
    }
  }
  LogPrintf(kLogOkay, Log::ProgressCategories(), "%s: Failed to find file <%s>", kFind, name);
  return false;
}

void Manager::GetContents(std::vector<std::string>& names) {
  std::lock_guard<std::recursive_mutex> hold(mLock);
  for (const auto& archive : mArchives) {
    Detail("%s: () [Filename = %s]", kGetContents, archive->Filename().c_str());
    for (uint32_t i = 0; i < archive->Count(); ++i) names.emplace_back(archive->NameAt(i));
  }
}

std::string Manager::GetRootDirectory() {
  std::lock_guard<std::recursive_mutex> hold(mLock);
  return mRootFolder;
}

std::vector<std::string> Manager::ArchiveNames() {
  std::lock_guard<std::recursive_mutex> hold(mLock);
  std::vector<std::string> names;
  for (const auto& archive : mArchives) names.push_back(archive->Filename());
  return names;
}

Common::ErrorPtr Manager::WriteArchiveFiles(Common::IBuffer& buffer,
                                            Patching::AutoUpdateProgress* progress) {
  std::lock_guard<std::recursive_mutex> hold(mLock);
  if (mArchives.empty()) return nullptr;
  std::optional<Patching::AutoUpdateProgress::AutoTimer> timer;
  if (progress != nullptr) {
    timer.emplace(*progress, Patching::AutoUpdateProgress::kProcessingWork,
                  Patching::AutoUpdateProgress::kCodeProcessing);
  }
  // A failure or cancellation leaves earlier archives already rewritten and later ones untouched.
  // WriteArchiveFile may rename an archive, but it must not add to or remove from mArchives while
  // this loop runs.
  for (const auto& archive : mArchives) {
    if (progress != nullptr && progress->GetCancelRequested()) {
      return Common::MakeFailure(kWriteAll, kCancelledMessage, PatchResult::Cancelled);
    }
    if (auto failure = WriteArchiveFile(*archive, buffer, timer ? &*timer : nullptr)) {
      return Common::WrapFailure(kWriteAll, "Failed to write an archive", std::move(failure));
    }
  }
  return nullptr;
}

// Builds the whole new pair in temporary files before it touches the old one. Then it either sets
// both old files aside and swaps, or falls back to DeleteOldFile for each and, if need be, a new
// name.
Common::ErrorPtr Manager::WriteArchiveFile(ArchiveFile& archive, Common::IBuffer& buffer,
                                           Patching::AutoUpdateProgress::AutoTimer* timer) {
  Detail("%s: (%s) [filename = %s]", kWriteOne, mRootFolder.c_str(), archive.Filename().c_str());
  if (!archive.HasPendingChanges()) {
    LogPrintf(kLogOkay, Log::ProgressCategories(), "%s: Archive file does not need to be written",
              kWriteOne);
    return nullptr;
  }
  ArchiveFileBuilder builder;
  if (auto failure = archive.PopulateBuilder(builder, timer)) {
    return Common::WrapFailure(kWriteOne, "Failed to populate builder", std::move(failure));
  }
  const std::string tempFolder = Common::GetRootPath(mRootFolder.c_str()) + "/temp";
  const std::string tempIndex = Common::LocalFileSystemHelper::CreateTempFilePath(
      Common::GetRootPath(mRootFolder.c_str()).c_str());
  if (tempIndex.empty()) {
    return Common::MakeFailure(
        kWriteOne, "Failed to create a temporary file in \"" + tempFolder + "\"",
        Platform::GetLastError() == 112 ? PatchResult::DiskFull : PatchResult::Failed);
  }
  if (auto failure = builder.Write(tempIndex, buffer, timer)) {
    DeleteQuietly(tempIndex);
    DeleteQuietly(tempIndex + ".dat");
    return Common::WrapFailure(kWriteOne, "Failed to write archive file \"" + tempIndex + "\"",
                               std::move(failure));
  }
  // The path is built while the old pair is still whole, so one that is too long fails here and
  // not after files have gone.
  char pendingPath[kMaxPath];
  if (!JoinPathParts(pendingPath, sizeof pendingPath, mRootFolder.c_str(), kPendingDeleteFile,
                     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)) {
    return Common::MakeFailure(kWriteOne, "The path \"" + mRootFolder + "/" + kPendingDeleteFile +
                                              "\" exceeds the maximum length for processing!");
  }
  // The last point where a cancellation leaves the old pair whole.
  if (timer != nullptr && timer->Progress().GetCancelRequested()) {
    return Common::MakeFailure(kWriteOne, kCancelledMessage, PatchResult::Cancelled);
  }
  const std::string oldData = archive.DataPath();
  const std::string oldIndex = archive.IndexPath();
  // Index first: an index set aside is what tells the next clean-up to put
  // the pair back.
  if (SetAside(oldIndex)) {
    // The swap needs both files set aside. If the data file cannot be renamed, the index goes back
    // and the fallback below takes over.
    if (SetAside(oldData)) {
      return ReplaceSetAsidePair(mRootFolder, archive, tempIndex, oldIndex, oldData, timer);
    }
    TakeBack(oldIndex);
  }
  // A file that cannot be renamed is deleted, or listed for the next
  // clean-up and the new pair takes a new name.
  const int dataResult = DeleteOldFile(oldData, pendingPath);
  // The data file is dealt with first, so when it can be neither removed nor listed, the index has
  // not been touched.
  if (dataResult == 2) {
    return Common::MakeFailure(kWriteOne, "Failed to delete \"" + oldData + "\"");
  }
  const int indexResult = DeleteOldFile(oldIndex, pendingPath);
  if (indexResult == 2) {
    return Common::MakeFailure(kWriteOne, "Failed to delete \"" + oldIndex + "\"");
  }
  // The next clean-up deletes listed files by name, so the new pair must not take such a name.
  // Results of 1 and 0 give a name from NextArchiveName; 0 and 0 keep the old one.
  archive.Reset(dataResult == 1 || indexResult == 1 ? NextArchiveName() : archive.Filename());
  return MoveTempArchiveData(mRootFolder, tempIndex, &archive, timer);
}

Main& Main::Get() {
  static Main main;
  return main;
}

// The list holds weak pointers, so it keeps no manager alive, and expired entries are dropped as
// the search passes them. When a live manager is returned, the prefix of this call has no effect.
std::shared_ptr<IManager> Main::CreateManager(const std::string& folder,
                                              const std::string& prefix) {
  std::lock_guard<std::mutex> hold(mLock);
  Detail("%s: (%s, %s)", kCreate, folder.c_str(), prefix.c_str());
  if (folder.empty()) {
    Failure("%s: Empty directory name", kCreate);
    return nullptr;
  }
  for (auto it = mManagers.begin(); it != mManagers.end();) {
    std::shared_ptr<Manager> live = it->lock();
    if (!live) {
      it = mManagers.erase(it);
      continue;
    }
    // This takes the manager's lock under Main's, so it waits while that manager writes. Manager
    // code must not call CreateManager under its own lock, or the two could deadlock.
    if (live->GetRootDirectory() == folder) return live;
    ++it;
  }
  if (!CreateDirectoryTree(folder) && !DirectoryExists(folder.c_str())) return nullptr;
  auto manager = std::make_shared<Manager>();
  if (!manager->Initialize(folder, prefix)) {
    Failure("%s: Failed to set root directory", kCreate);
    return nullptr;
  }
  mManagers.push_back(manager);
  return manager;
}

}  // namespace Kest::KUPS::FileSystem::Impl
