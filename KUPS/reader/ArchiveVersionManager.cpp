/*
 * Finds where an archived file's bytes lie for one project and version. ArchiveManager keeps the
 * folder managers it has made and calls Create for a missing one; Create cleans the folder, then
 * loads the usable indexes through LoadArchiveFile. An ArchiveFile must have passed Read before
 * Search can find anything, since Read loads the index into memory and checks it against the data
 * file. Find then asks the archives in turn and hands back a data file, an offset and a size,
 * without reading the entry. Loading also changes the disk: a pair that fails to load is deleted.
 */
#include "KUPS/reader/ArchiveVersionManager.h"

#include <cerrno>
#include <cstdio>

#include "KUPS/Common/LogError.h"
#include "KUPS/Common/SharedFile.h"
#include "KUPS/Common/Version.h"
#include "KUPS/FileSystem/ArchiveDirectoryCleanup.h"
#include "foundation/DirectoryListing.h"
#include "foundation/FileProvider.h"
#include "foundation/Path.h"
#include "platform/FileSystem.h"

namespace Kest::KUPS::Reader {
namespace {

// Names that head the log lines. kReadWhole has no function of its own here: ArchiveFile::Read
// does that step itself and logs it under this name.
constexpr const char* kReadBlock = "Kest::KUPS::Reader::ReadFileBlockIntoBuffer";
constexpr const char* kReadWhole = "Kest::KUPS::Reader::ReadFileIntoBuffer";
constexpr const char* kArchiveFile = "Kest::KUPS::Reader::ArchiveFile::ArchiveFile";
constexpr const char* kRead = "Kest::KUPS::Reader::ArchiveFile::Read";
constexpr const char* kSearch = "Kest::KUPS::Reader::ArchiveFile::Search";
constexpr const char* kCreate = "Kest::KUPS::Reader::ArchiveVersionManager::Create";
constexpr const char* kConstructor =
    "Kest::KUPS::Reader::ArchiveVersionManager::ArchiveVersionManager";
constexpr const char* kLoad = "Kest::KUPS::Reader::ArchiveVersionManager::LoadArchiveFile";
constexpr const char* kFind = "Kest::KUPS::Reader::ArchiveVersionManager::Find";
constexpr const char* kDeletePair = "Kest::KUPS::Reader::DeleteArchiveFilePair";
constexpr const char* kGetManager = "Kest::KUPS::Reader::ArchiveManager::GetVersionManager";
constexpr FileSystem::ArchiveLogNames kNames = {kRead,
                                                "Kest::KUPS::Reader::ArchiveFile::SetPointers"};

// `format` needs exactly two %s, the function first and then the text.
void Trace(const char* format, const char* function, const char* text) {
  LogPrintf(kLogOkay, Log::DetailCategories(), format, function, text);
}

// The size of a file through stat (any size); false when it has none.
bool StatSize(const char* path, uint64_t* size) {
  Platform::FileStatus status;
  // A folder that bears the data file's name counts as having no size, which makes Read fail.
  if (!Platform::GetFileSystem().Status(path, &status) || !status.isRegular) return false;
  *size = static_cast<uint64_t>(status.size);
  return true;
}

}  // namespace

// The buffer is resized before the read, so after a short read it has its full length but only
// part of the file's bytes; use it only on success. Failures after the open set `result` instead
// of returning, so that fclose is reached.
HRESULT ReadFileBlockIntoBuffer(const char* path, uint64_t offset, uint32_t size,
                                std::vector<uint8_t>& buffer) {
  LogPrintf(kLogOkay, Log::DetailCategories(), "%s: (%s, %d, %d)", kReadBlock, path,
            static_cast<int>(offset), static_cast<int>(size));
  FILE* file = nullptr;
  kups_fopen_s(&file, path, "rb");
  if (file == nullptr) {
    Log::Internal::LogLastError(kReadBlock);
    LogPrintf(kLogError, Log::FailureCategories(), "%s: Failed to open \"%s\".", kReadBlock, path);
    return kEFail;
  }
  HRESULT result = kSOk;
  // Seeking past the end of a file succeeds, so a range beyond the end shows up only as a short
  // fread below.
  if (fseeko(file, static_cast<off_t>(offset), SEEK_SET) != 0) {
    Log::Internal::LogLastError(kReadBlock);
    Log::Internal::LogFileError(kReadBlock, file);
    LogPrintf(kLogError, Log::FailureCategories(), "%s: Failed to fseek to offset.", kReadBlock);
    result = kEFail;
  } else {
    buffer.resize(size);
    // With a size of 0, data() may be null and there is nothing to read, so fread is skipped and
    // the call succeeds.
    if (size > 0 && std::fread(buffer.data(), 1, size, file) != size) {
      Log::Internal::LogFileError(kReadBlock, file);
      LogPrintf(kLogError, Log::FailureCategories(), "%s: fread failed", kReadBlock);
      result = kEFail;
    }
  }
  std::fclose(file);
  return result;
}

ArchiveFile::ArchiveFile(std::string filename) : mFilename(std::move(filename)) {
  Trace("%s: (%s)", kArchiveFile, mFilename.c_str());
}

// Works from cheap to costly: find the data file, load the whole index into mBuffer, let mIndex
// set itself up on those bytes, then check the entries against the data file's size. mIndex is
// given mBuffer's memory, so the buffer must stay unchanged for as long as the index is in use.
// mReadAttempted is set first and therefore also marks a failed attempt.
bool ArchiveFile::Read() {
  Trace("%s: (%s) [this->mFilename]", kRead, mFilename.c_str());
  mReadAttempted = true;
  mIndex.Clear();
  mBuffer.clear();
  mDataFilename = FileSystem::FindArchiveDataFile(mFilename);
  if (mDataFilename.empty()) {
    LogPrintf(kLogError, Log::FailureCategories(),
              "%s: Missing the corresponding data file for \"%s\"!", kRead, mFilename.c_str());
    return false;
  }
  Trace("%s: (%s)", kReadWhole, mFilename.c_str());
  uint32_t size = 0;
  if (!Common::GetFileSize32(mFilename.c_str(), &size)) {
    LogPrintf(kLogError, Log::FailureCategories(), "%s: Failed to get size of \"%s\".",
              kReadWhole, mFilename.c_str());
    LogPrintf(kLogError, Log::FailureCategories(), "%s: Failed to read our archive directory",
              kRead);
    return false;
  }
  // The size was taken in a separate step. If the index file has shrunk since then, the read comes
  // up short and fails here.
  if (ReadFileBlockIntoBuffer(mFilename.c_str(), 0, size, mBuffer) < 0) {
    LogPrintf(kLogError, Log::FailureCategories(), "%s: Failed to read \"%s\".", kReadWhole,
              mFilename.c_str());
    LogPrintf(kLogError, Log::FailureCategories(), "%s: Failed to read our archive directory",
              kRead);
    mBuffer.clear();
    return false;
  }
  if (!mIndex.SetPointers(mBuffer.data(), mBuffer.size(), kNames, mFilename.c_str())) {
    mBuffer.clear();
    return false;
  }
  uint64_t dataSize = 0;
  // By now mIndex has been set up, so this failure has to clear it along with the buffer it was
  // given.
  if (!StatSize(mDataFilename.c_str(), &dataSize)) {
    LogPrintf(kLogError, Log::FailureCategories(),
              "%s: Couldn't get the size of the archive data file %s, marking archive as corrupt",
              kRead, mDataFilename.c_str());
    mIndex.Clear();
    mBuffer.clear();
    return false;
  }
  if (!mIndex.CheckEntries(dataSize, kNames, mFilename.c_str())) {
    mBuffer.clear();
    return false;
  }
  return true;
}

// `name` must not be null, because it goes straight into the log line; ArchiveVersionManager::Find
// rejects null and empty names before calling.
bool ArchiveFile::Search(const char* name, FileSystem::ArchiveEntry* entry) const {
  LogPrintf(kLogOkay, Log::DetailCategories(), "%s: (%s) [this->mFilename = %s]", kSearch, name,
            mFilename.c_str());
  return mIndex.Find(name, entry);
}

ArchiveVersionManager::ArchiveVersionManager(std::string folder,
                                             std::vector<std::unique_ptr<ArchiveFile>> archives)
    : mFolder(std::move(folder)), mArchives(std::move(archives)) {
  LogPrintf(kLogOkay, Log::DetailCategories(), "%s: ", kConstructor);
}

// Cleaning comes before listing, and the list it returns names files still waiting to be deleted,
// which the loop must not load. One bad pair does not stop the others from loading, but a manager
// is returned only if at least one archive is left.
std::unique_ptr<ArchiveVersionManager> ArchiveVersionManager::Create(const std::string& folder) {
  Trace("%s: (%s)", kCreate, folder.c_str());
  std::unique_ptr<PendingDeleteList> pending = ArchiveDirectoryCleanup(folder.c_str());
  const std::string pattern = folder + "/*." + FileSystem::kIndexExtension;
  std::shared_ptr<DirectoryListing> listing;
  // A pattern of kMaxPath characters or more is not listed at all; `listing` stays null and the
  // call fails like one for a folder that cannot be listed.
  if (pattern.size() < kMaxPath) listing = ListDirectory(pattern.c_str(), kListLegacyArchivesOff);
  if (!listing || !DirectoryExists(folder.c_str())) {
    LogPrintf(kLogError, Log::FailureCategories(), "%s: Failed to find the directory: %s", kCreate,
              pattern.c_str());
    return nullptr;
  }
  std::vector<std::unique_ptr<ArchiveFile>> archives;
  for (; listing->IsValid(); listing->Next()) {
    if (listing->IsDirectory()) continue;
    const std::string full = folder + "/" + listing->GetName();
    // The pending list is asked for the bare file name, not the full path.
    if (pending && pending->Contains(listing->GetName())) {
      LogPrintf(kLogWarn, Log::FailureCategories(), "%s: Skipping file pending delete: \"%s\"",
                kCreate, full.c_str());
      continue;
    }
    // This test must come before LoadArchiveFile. Read also fails without a data file, and
    // LoadArchiveFile would then delete the index; here a lone index is only skipped and stays on
    // the disk.
    if (FileSystem::FindArchiveDataFile(full).empty()) {
      LogPrintf(kLogWarn, Log::FailureCategories(),
                "%s: The data file \"%s\" was not found for archive file \"%s\".  Skipping!",
                kCreate, (full + ".dat").c_str(), full.c_str());
      continue;
    }
    if (auto archive = LoadArchiveFile(full)) archives.push_back(std::move(archive));
  }
  if (archives.empty()) {
    LogPrintf(kLogError, Log::FailureCategories(),
              "%s: No valid archive files were found in the directory: %s", kCreate,
              pattern.c_str());
    return nullptr;
  }
  return std::make_unique<ArchiveVersionManager>(folder, std::move(archives));
}

std::unique_ptr<ArchiveFile> ArchiveVersionManager::LoadArchiveFile(const std::string& indexPath) {
  Trace("%s: (%s)", kLoad, indexPath.c_str());
  if (indexPath.empty()) {
    LogPrintf(kLogError, Log::FailureCategories(), "%s: Empty file name", kLoad);
    return nullptr;
  }
  auto archive = std::make_unique<ArchiveFile>(indexPath);
  // Read gives no reason for a failure, so an index that could not be opened is deleted just like
  // a damaged one. An index that reads well but has a total of 0 goes the same way.
  if (archive->Read() && archive->Total() > 0) return archive;
  DeleteArchiveFilePair(indexPath);
  return nullptr;
}

void DeleteArchiveFilePair(const std::string& indexPath) {
  FileSystem::DeleteArchivePair(indexPath, kDeletePair);
}

bool ArchiveVersionManager::Find(const char* name, std::string* dataPath, uint32_t* offset,
                                 uint32_t* size) const {
  Trace("%s: (%s)", kFind, name != nullptr ? name : "");
  dataPath->clear();
  *offset = 0;
  *size = 0;
  if (name == nullptr || *name == '\0') {
    LogPrintf(kLogError, Log::FailureCategories(), "%s: Empty name", kFind);
    Trace("%s: Failed to find file <%s>", kFind, "");
    return false;
  }
  // The first match wins: if two archives hold the same name, the one listed earlier hides the
  // other.
  for (const auto& archive : mArchives) {
    FileSystem::ArchiveEntry entry;
    if (!archive->Search(name, &entry)) continue;
    *offset = entry.offset;
    *size = entry.size;
    if (archive->Total() > 0) {
      *dataPath = archive->DataFilename();
      return true;
    }
  }
  Trace("%s: Failed to find file <%s>", kFind, name);
  return false;
}

// The lock is held while Create works on the disk, so two threads cannot load the same folder at
// once, and callers for other projects wait too. `root` is not part of the key, so one
// ArchiveManager should serve a single root. The map owns the result; the pointer is borrowed and
// stays valid when more managers are added.
ArchiveVersionManager* ArchiveManager::GetVersionManager(const std::string& root,
                                                         const std::string& project,
                                                         uint32_t version) {
  std::lock_guard<std::mutex> hold(mLock);
  auto& versions = mManagers[project];
  auto found = versions.find(version);
  if (found != versions.end()) return found->second.get();
  const std::string text = VersionToString(version);
  const std::string folder = root + "/projects/" + project + "/filearchives/" + text;
  auto manager = ArchiveVersionManager::Create(folder);
  if (!manager) {
    LogPrintf(kLogError, Log::FailureCategories(),
              "%s: Failed to create file system manager for project \"%s\" and release %s",
              kGetManager, project.c_str(), text.c_str());
    return nullptr;
  }
  return (versions[version] = std::move(manager)).get();
}

}  // namespace Kest::KUPS::Reader
