/*
 * Turns a release manifest into an in-memory listing and serves the listed files' bytes. The free
 * CreateListing loads the manifest, whose tables are checked and sorted before
 * ReleaseManifest::CreateListing walks them, finds where each file's bytes lie and builds the
 * records in one memory block. After that the tree stays fixed: Find looks up paths through hash
 * buckets, while Open and RemoveReference change the reference counts under the listing's lock.
 * Read takes no lock, so a caller must hold a reference from Open for as long as it reads.
 */
#include "KUPS/reader/ProjectListing.h"

#include <fcntl.h>
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <new>
#include <string_view>
#include <unordered_set>

#include "KUPS/Common/LessNoCase.h"
#include "KUPS/Common/LogError.h"
#include "KUPS/Common/ManifestNames.h"
#include "KUPS/Common/ReleaseManifestFormat.h"
#include "KUPS/Common/SharedFile.h"
#include "KUPS/Common/Version.h"
#include "KUPS/FileSystem/ArchiveFormat.h"
#include "KUPS/reader/ArchiveVersionManager.h"
#include "KUPS/reader/SyncRead.h"
#include "foundation/NameHash.h"
#include "foundation/Path.h"
#include "platform/ConfinedPath.h"
#include "platform/FileSystem.h"

namespace Kest::KUPS::Reader {
namespace {

namespace Rlsm = Common::Rlsm;
using FileSystem::ReadLe32;

constexpr const char* kCreateListing = "Kest::KUPS::Reader::`anonymous-namespace'::CreateListing";
constexpr const char* kManifestLoad = "Kest::KUPS::Reader::ReleaseManifest::Load";
constexpr const char* kLoadInternal = "Kest::KUPS::Reader::ReleaseManifest::LoadInternal";
constexpr const char* kTemplateCreate =
    "Kest::KUPS::Reader::ReleaseManifestTemplate<struct Kest::KUPS::Reader::FileTableEntry>::"
    "CreateListing";
constexpr const char* kMetadata =
    "Kest::KUPS::Reader::ReleaseManifestTemplate<struct Kest::KUPS::Reader::FileTableEntry>::"
    "GetFileArchiveMetadata";
constexpr const char* kGetProjectRoot = "Kest::KUPS::Reader::ProjectListing::GetProjectRoot";
constexpr const char* kGetNakedFile = "Kest::KUPS::Reader::ProjectListing::GetNakedFile";
constexpr const char* kOpen = "Kest::KUPS::Reader::ProjectListing::Open";
constexpr const char* kArchiveOpen = "Kest::KUPS::Reader::ProjectListing::ArchiveFile::Open";
constexpr const char* kRead = "Kest::KUPS::Reader::ProjectListing::Read";
constexpr const char* kArchiveRead = "Kest::KUPS::Reader::ProjectListing::ArchiveFile::Read";
constexpr const char* kInfoRead = "Kest::KUPS::Reader::ProjectListing::FileInfo::Read";
constexpr const char* kInfoClose = "Kest::KUPS::Reader::ProjectListing::FileInfo::Close";
constexpr const char* kRemoveReference =
    "Kest::KUPS::Reader::ProjectListing::FileInfo::RemoveReference";
constexpr const char* kLogFailure = "Kest::KUPS::Reader::ProjectListing::ArchiveFile::LogFailure";
constexpr const char* kLogData =
    "Kest::KUPS::Reader::ProjectListing::ArchiveFile::LogCompressedData";
constexpr const char* kLogInfo = "Kest::KUPS::Reader::ProjectListing::ArchiveFile::LogArchiveInfo";
constexpr const char* kInvalid = "%s: The release manifest is invalid.  The file may be truncated.";
constexpr uint32_t kFlagManaged = 0x1;
constexpr uint32_t kFlagArchived = 0x2;
// Has every bit set, so it must be compared before any single bit is tested, or such a file would
// pass for an archived one.
constexpr uint32_t kFlagsUnknown = 0xFFFFFFFFu;
constexpr uint32_t kMaxDump = 32768;

void Error(const char* format, const char* function, const char* a = "", const char* b = "",
           const char* c = "") {
  LogPrintf(kLogError, Log::FailureCategories(), format, function, a, b, c);
}

// Rounds up to a multiple of the strictest fundamental alignment. With 16, a size of 20 becomes
// (20 + 15) / 16 * 16 = 32, while 0 stays 0, so an empty table takes no room.
size_t Align(size_t size) {
  constexpr size_t a = alignof(std::max_align_t);
  return (size + a - 1) / a * a;
}

// FileExists for a loop that checks files folder by folder: below a
// repository root each folder is listed once (no entry stat-ed; a link is a
// file there, as FileExists sees it) and its files are looked up in the
// listing; the last few folders stay listed. Paths outside a root, and
// folders that cannot be listed, are checked one by one.
class FolderFiles {
 public:
  // Answers from a cached folder listing when the path is confined to a repository root and from
  // FileExists otherwise. The text after the last slash must equal the located name, because the
  // folder is keyed by the text before that slash while the lookup uses the located name.
  bool Exists(const char* path) {
    Platform::ConfinedLocation at;
    Platform::FileSystem& files = Platform::GetFileSystem();
    if (!Platform::LocateRepositoryPath(files, path, &at)) return false;
    const char* name = path + std::strlen(path);
    while (name > path && name[-1] != '/' && name[-1] != '\\') --name;
    if (!at.IsConfined() || std::strcmp(name, at.Name()) != 0) return FileExists(path);
    const Folder& folder = Listing(std::string_view(path, static_cast<size_t>(name - path)));
    return folder.listed ? folder.names.count(at.Name()) != 0 : FileExists(path);
  }

 private:
  static constexpr size_t kFolders = 8;  // a deploy and a managed folder, and some slack
  struct Folder {
    std::string text;  // the path's text before its last component
    bool listed = false;
    std::unordered_set<std::string> names;  // the entries that are no folders
  };

  // Returns a cached folder or lists it now. The reference is good only until the next call, which
  // may reuse the slot or grow the vector.
  const Folder& Listing(std::string_view text) {
    for (const Folder& folder : folders_) {
      if (folder.text == text) return folder;
    }
    // Slots fill in turn: the first eight folders take slots 0 to 7, and the ninth overwrites slot
    // 0, because next_ is then 8 and 8 % 8 is 0.
    if (folders_.size() < kFolders) folders_.emplace_back();
    Folder& folder = folders_[next_++ % folders_.size()];
    folder.text.assign(text);
    folder.names.clear();
    // A folder that cannot be listed is cached as well, so the attempt is not repeated for each of
    // its files while it keeps its slot.
    folder.listed = Platform::GetFileSystem().ReadDirectoryKinds(folder.text.c_str(), &entries_);
    for (Platform::DirectoryEntry& entry : entries_) {
      if (!entry.isDirectory) folder.names.insert(std::move(entry.name));
    }
    return folder;
  }

  std::vector<Folder> folders_;  // at most kFolders
  size_t next_ = 0;              // the slot filled next once all are used
  std::vector<Platform::DirectoryEntry> entries_;  // the last listing, reused
};

// Where one file's bytes lie, found before the block is built.
struct Located {
  LocationKind kind = LocationKind::None;
  std::string dataPath;
  uint32_t offset = 0;
  uint32_t size = 0;
};

}  // namespace

// ---- the manifest ----

const uint8_t* ReleaseManifest::Directory(uint32_t i) const {
  return mBuffer.data() + mDirectories + size_t{i} * Rlsm::kDirectoryEntrySize;
}

const uint8_t* ReleaseManifest::File(uint32_t i) const {
  return mBuffer.data() + mFiles + size_t{i} * Rlsm::kFileEntrySize;
}

// Turns a string number into text; the numbers count strings, not bytes. One outside the table
// gives an empty string instead of a read past the end. The pointer leads into mBuffer and dies
// with the manifest.
const char* ReleaseManifest::Name(uint32_t index) const {
  if (index >= mStringOffsets.size()) return "";
  return reinterpret_cast<const char*>(mBuffer.data() + mStrings + mStringOffsets[index]);
}

// Reads the whole file into mBuffer and then checks it in an order that later steps rely on: magic
// and version, the table bounds in Lay, the tree in CheckTree. The sort comes last because it
// follows ranges that must already be known to lie inside their tables. Null means a failure that
// was logged.
std::unique_ptr<ReleaseManifest> ReleaseManifest::LoadInternal(const char* path) {
  LogPrintf(kLogOkay, Log::ProgressCategories(), "%s: (\"%s\")", kLoadInternal, path);
  uint32_t size = 0;
  // A missing file is no short file: it fails at the open.
  const bool sized = Common::GetFileSize32(path, &size);
  // Magic and version take 8 bytes and are read before Lay checks the rest of the size.
  if (sized && size < 8) {
    Error("%s: Failure while reading header", kLoadInternal);
    return nullptr;
  }
  FILE* file = nullptr;
  kups_fopen_s(&file, path, "rb");
  if (file == nullptr || !sized) {
    if (file != nullptr) std::fclose(file);
    Error("%s: Failed to open \"%s\".", kLoadInternal, path);
    return nullptr;
  }
  std::unique_ptr<ReleaseManifest> manifest(new ReleaseManifest());
  manifest->mBuffer.resize(size);
  const size_t got = std::fread(manifest->mBuffer.data(), 1, size, file);
  if (got != size) {
    Log::Internal::LogFileError(kLoadInternal, file);
    std::fclose(file);
    Error("%s: Failure while reading header", kLoadInternal);
    return nullptr;
  }
  std::fclose(file);
  const uint8_t* data = manifest->mBuffer.data();
  if (ReadLe32(data) != Rlsm::kMagic) {
    Error("%s: Failed to find magic value", kLoadInternal);
    return nullptr;
  }
  if (const uint32_t version = ReadLe32(data + 4); version != Rlsm::kFormatVersion) {
    LogPrintf(kLogError, Log::FailureCategories(),
              "%s: Invalid version.  Current version is 0x%08x, found 0x%08x", kLoadInternal,
              Rlsm::kFormatVersion, version);
    return nullptr;
  }
  if (!manifest->Lay() || !manifest->CheckTree()) {
    Error(kInvalid, kLoadInternal);
    return nullptr;
  }
  manifest->SortEntries();
  return manifest;
}

// Finds the start of each table by stepping over counts and entries. The offsets are 64-bit, so a
// huge count in the file gives a large offset that fails the bound instead of wrapping to a small
// one.
bool ReleaseManifest::Lay() {
  const uint64_t size = mBuffer.size();
  const uint8_t* data = mBuffer.data();
  // The least size: 16 header bytes, 4 for the directory count, 4 for the file count and 8 before
  // the strings make 32.
  if (size < 32) return false;
  uint64_t at = 16;
  mDirectoryCount = ReadLe32(data + at);
  at += 4;
  mDirectories = at;
  at += uint64_t{mDirectoryCount} * Rlsm::kDirectoryEntrySize;
  if (at + 4 > size) return false;
  mFileCount = ReadLe32(data + at);
  at += 4;
  mFiles = at;
  at += uint64_t{mFileCount} * Rlsm::kFileEntrySize;
  if (at + 8 > size) return false;
  const uint32_t byteSize = ReadLe32(data + at + 4);
  at += 8;
  if (at + byteSize > size) return false;
  mStrings = at;
  // Every NUL-ended string up to the end of the file; bytes after the last
  // NUL are no string.
  for (uint64_t start = at; start < size;) {
    const void* nul = std::memchr(data + start, 0, size - start);
    if (nul == nullptr) break;
    // String numbers follow file order: the bytes "ab", NUL, "c", NUL give numbers 0 and 1 the
    // offsets 0 and 3.
    mStringOffsets.push_back(static_cast<uint32_t>(start - at));
    start = static_cast<const uint8_t*>(nul) - data + 1;
  }
  return true;
}

bool ReleaseManifest::CheckTree() {
  if (mDirectoryCount == 0) return false;  // no root
  const uint32_t strings = static_cast<uint32_t>(mStringOffsets.size());
  // Every entry becomes a record of the listing, listed by a directory or
  // not: each one's names and ranges must lie inside their tables.
  for (uint32_t d = 0; d < mDirectoryCount; ++d) {
    const uint8_t* entry = Directory(d);
    const uint32_t name = ReadLe32(entry);
    if (name != Rlsm::kNoName && name >= strings) return false;
    // The root's name is not held to the rules for path components, because the paths built from
    // the tree leave it out.
    if (d != 0 && name != Rlsm::kNoName && !Common::IsSafeManifestName(Name(name))) return false;
    const uint64_t firstSub = ReadLe32(entry + 4);
    const uint64_t subCount = ReadLe32(entry + 8);
    const uint64_t firstFile = ReadLe32(entry + 12);
    const uint64_t fileCount = ReadLe32(entry + 16);
    // The fields were widened to 64 bits, so a first index of 0xFFFFFFFF with a count of 2 adds up
    // to 4294967297 and fails instead of wrapping to 1.
    if (firstSub + subCount > mDirectoryCount || firstFile + fileCount > mFileCount) return false;
  }
  for (uint32_t f = 0; f < mFileCount; ++f) {
    const uint32_t name = ReadLe32(File(f));
    if (name >= strings || !Common::IsSafeManifestName(Name(name))) return false;
  }
  // The tree: every directory and file reached once at most.
  std::vector<bool> seenDirectory(mDirectoryCount, false);
  std::vector<bool> seenFile(mFileCount, false);
  // Breadth first from the root at index 0, which is marked beforehand so that a directory naming
  // the root as its child is refused.
  std::deque<uint32_t> queue{0};
  seenDirectory[0] = true;
  while (!queue.empty()) {
    const uint8_t* entry = Directory(queue.front());
    queue.pop_front();
    const uint32_t firstSub = ReadLe32(entry + 4);
    const uint32_t subCount = ReadLe32(entry + 8);
    const uint32_t firstFile = ReadLe32(entry + 12);
    const uint32_t fileCount = ReadLe32(entry + 16);
    for (uint32_t s = firstSub; s < firstSub + subCount; ++s) {
      if (seenDirectory[s]) return false;  // a cycle or a shared directory
      seenDirectory[s] = true;
      queue.push_back(s);
    }
    for (uint32_t f = firstFile; f < firstFile + fileCount; ++f) {
      if (seenFile[f]) return false;
      seenFile[f] = true;
    }
  }
  return true;
}

// Puts each directory's subdirectories and files in name order without regard to case; merging
// several listings by name depends on that order. Whole rows move inside their own range, so a
// directory's first index and count stay right, and rows with equal names keep their order.
void ReleaseManifest::SortEntries() {
  auto sortRange = [this](size_t table, size_t width, uint32_t first, uint32_t count) {
    if (count < 2) return;
    std::vector<std::vector<uint8_t>> rows;
    rows.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
      const uint8_t* row = mBuffer.data() + table + size_t{first + i} * width;
      rows.emplace_back(row, row + width);
    }
    std::stable_sort(rows.begin(), rows.end(), [this](const auto& a, const auto& b) {
      return LessNoCase{}(Name(ReadLe32(a.data())), Name(ReadLe32(b.data())));
    });
    for (uint32_t i = 0; i < count; ++i)
      std::memcpy(mBuffer.data() + table + size_t{first + i} * width, rows[i].data(), width);
  };
  std::deque<uint32_t> queue{0};
  while (!queue.empty()) {
    const uint8_t* entry = Directory(queue.front());
    queue.pop_front();
    const uint32_t firstSub = ReadLe32(entry + 4);
    const uint32_t subCount = ReadLe32(entry + 8);
    sortRange(mDirectories, Rlsm::kDirectoryEntrySize, firstSub, subCount);
    sortRange(mFiles, Rlsm::kFileEntrySize, ReadLe32(entry + 12), ReadLe32(entry + 16));
    // Queued after the sort, so each index names a row in its final place; an index queued earlier
    // could end up naming a sibling.
    for (uint32_t s = 0; s < subCount; ++s) queue.push_back(firstSub + s);
  }
}

// Builds the listing in stages: walk the tree for parents, paths and hashes, locate every file on
// disk, size one block, then fill in records and buckets. A single file that cannot be located
// fails the whole listing. The strings are copied, so the manifest can be dropped afterwards.
std::unique_ptr<ProjectListing> ReleaseManifest::CreateListing(const std::string& root) {
  const char* projectName = Name(ReadLe32(mBuffer.data() + 8));
  const uint32_t releaseVersion = ReadLe32(mBuffer.data() + 12);
  char projectRoot[kMaxPath];
  if (!ProjectListing::GetProjectRoot(projectRoot, sizeof projectRoot, root.c_str(),
                                      projectName)) {
    Error("%s: Failed to create project listing because the project root could not be obtained.",
          kTemplateCreate);
    return nullptr;
  }
  const uint32_t d = mDirectoryCount;
  const uint32_t e = mFileCount;
  // The walk: parents, relative paths and hashes of every entry.
  std::vector<uint32_t> parentOfDirectory(d, 0);
  std::vector<uint32_t> parentOfFile(e, 0);
  // One index space for all entries: directory i has hash i and file f has hash d + f.
  std::vector<uint32_t> hashes(size_t{d} + e, 0);
  std::vector<std::string> filePaths(e);
  std::vector<std::string> directoryPaths(d);
  hashes[0] = kFnvOffsetBasis;
  std::deque<uint32_t> queue{0};
  while (!queue.empty()) {
    const uint32_t dir = queue.front();
    queue.pop_front();
    const uint8_t* entry = Directory(dir);
    const std::string prefix = dir == 0 ? std::string() : directoryPaths[dir] + "/";
    // Goes on from the parent's hash, since FNV takes one character after another. For "data/maps"
    // the hash of "data" is extended by "/maps", which equals hashing the whole path, as Find
    // does. Children of the root get no slash, and letters are lowered so that lookups ignore
    // case.
    auto childHash = [&](const char* name) {
      FnvHasher hasher(hashes[dir]);
      if (dir != 0) hasher.AddLowerChar('/');
      hasher.AddLowerText(name, SIZE_MAX);
      return hasher.Value();
    };
    for (uint32_t s = ReadLe32(entry + 4), n = ReadLe32(entry + 8); n > 0; ++s, --n) {
      const char* name = Name(ReadLe32(Directory(s)));
      parentOfDirectory[s] = dir;
      directoryPaths[s] = prefix + name;
      hashes[s] = childHash(name);
      queue.push_back(s);
    }
    for (uint32_t f = ReadLe32(entry + 12), n = ReadLe32(entry + 16); n > 0; ++f, --n) {
      const char* name = Name(ReadLe32(File(f)));
      parentOfFile[f] = dir;
      filePaths[f] = prefix + name;
      hashes[size_t{d} + f] = childHash(name);
    }
  }
  // Locate every file. The files of a folder come together, so the walk
  // to each folder below the repository root is made once.
  Platform::ConfinedWalkCache walks;
  FolderFiles existing;
  std::vector<Located> located(e);
  // Each data file is opened once, however many entries it holds, and its descriptor is shared by
  // their locations. The map holds plain descriptors, so a file that cannot be located must go
  // through closeDataFiles before the return.
  std::map<std::string, int> dataFiles;  // ascending byte order
  ArchiveManager run;
  auto closeDataFiles = [&dataFiles] {
    for (auto& [path, fd] : dataFiles) Platform::GetFileSystem().Close(fd);
  };
  uint32_t archived = 0;
  uint32_t managed = 0;
  uint32_t deploy = 0;
  for (uint32_t f = 0; f < e; ++f) {
    const uint8_t* entry = File(f);
    const uint32_t version = ReadLe32(entry + 4);
    const uint32_t flags = ReadLe32(entry + 24);
    const std::string& path = filePaths[f];
    const std::string dotted = VersionToString(version);
    char naked[kMaxPath];
    bool ok = true;
    // The kind is decided in this order: archived, managed, and otherwise deploy. A file with
    // unknown flags is looked for in the deploy folder and must exist there, but it keeps the kind
    // None and Open refuses it.
    if (flags != kFlagsUnknown && (flags & kFlagArchived) != 0) {
      ArchiveVersionManager* manager = run.GetVersionManager(root, projectName, version);
      Located& where = located[f];
      if (manager == nullptr) {
        Error("%s: Missing archive files for version %s: affects: %s", kMetadata, dotted.c_str(),
              path.c_str());
        ok = false;
      } else if (!manager->Find(path.c_str(), &where.dataPath, &where.offset, &where.size) ||
                 where.dataPath.size() >= kMaxPath) {
        Error("%s: Archives for version %s are missing an entry for: %s", kMetadata,
              dotted.c_str(), path.c_str());
        ok = false;
      } else if (dataFiles.count(where.dataPath) == 0) {
        const int fd = Platform::GetFileSystem().Open(where.dataPath.c_str(), O_RDONLY, 0);
        if (fd < 0) {
          Error("%s: Missing archive file: %s: affects: %s", kMetadata, where.dataPath.c_str(),
                path.c_str());
          ok = false;
        } else {
          dataFiles.emplace(where.dataPath, fd);
        }
      }
      where.kind = LocationKind::Archive;
      ++archived;
    } else if (flags != kFlagsUnknown && (flags & kFlagManaged) != 0) {
      if (!ProjectListing::GetNakedFile(naked, sizeof naked, 1, projectRoot, releaseVersion,
                                        version, path.c_str()) ||
          !existing.Exists(naked)) {
        Error("%s: Missing %s file: %s", kMetadata, "managed", naked);
        ok = false;
      }
      located[f].kind = LocationKind::Managed;
      ++managed;
    } else {
      if (!ProjectListing::GetNakedFile(naked, sizeof naked, 2, projectRoot, releaseVersion,
                                        version, path.c_str()) ||
          !existing.Exists(naked)) {
        Error("%s: Missing %s file: %s", kMetadata, "naked", naked);
        ok = false;
      }
      if (flags != kFlagsUnknown) {
        located[f].kind = LocationKind::Deploy;
        ++deploy;
      }
    }
    if (!ok) {
      closeDataFiles();
      Error("%s: Failed to get archive metadata at project root '%s'.", kTemplateCreate,
            projectRoot);
      return nullptr;
    }
  }
  // One block: buckets, bucket list, records, location records, strings.
  const uint32_t n = d + e;
  // CheckTree refuses a manifest without a root, so n is at least 1 and the bucket count is never
  // 0, which the modulo below needs. For 100 entries there are 100 - 12 = 88 buckets.
  const uint32_t buckets = n - n / 8;
  // Takes the rest of the file, not just the stated string size, because the string offsets run to
  // its end.
  const size_t stringBytes = mBuffer.size() - mStrings;
  size_t pathBytes = 0;
  for (const auto& [path, fd] : dataFiles) pathBytes += path.size() + 1;
  // Adds up the tables' sizes while noting where each one starts. Every table is rounded up so
  // that the next one begins aligned for its records; the strings come last and need no alignment.
  size_t size = 0;
  const size_t bucketsAt = size;
  size += Align(sizeof(ProjectListing::Bucket) * buckets);
  const size_t listAt = size;
  size += Align(sizeof(ListingEntry*) * n);
  const size_t directoriesAt = size;
  size += Align(sizeof(ListingDirectoryEntry) * d);
  const size_t filesAt = size;
  size += Align(sizeof(ListingFileEntry) * e);
  const size_t archivesAt = size;
  size += Align(sizeof(ArchiveLocation) * archived);
  const size_t managedAt = size;
  size += Align(sizeof(FileInfo) * managed);
  const size_t deployAt = size;
  size += Align(sizeof(FileInfo) * deploy);
  const size_t stringsAt = size;
  size += stringBytes + pathBytes;

  std::unique_ptr<ProjectListing> listing(new ProjectListing());
  listing->mBlock.reset(new std::byte[size]);
  listing->mBlockSize = size;
  std::byte* block = listing->mBlock.get();
  char* strings = reinterpret_cast<char*>(block + stringsAt);
  std::memcpy(strings, mBuffer.data() + mStrings, stringBytes);
  std::map<std::string, const char*> pathCopies;
  char* nextPath = strings + stringBytes;
  for (const auto& [path, fd] : dataFiles) {
    std::memcpy(nextPath, path.c_str(), path.size() + 1);
    pathCopies[path] = nextPath;
    nextPath += path.size() + 1;
  }
  static const char kEmpty[] = "";
  // Checked indices name strings that end with a NUL inside the copy.
  auto nameCopy = [&](uint32_t index) -> const char* {
    if (index >= mStringOffsets.size()) return kEmpty;
    return strings + mStringOffsets[index];
  };
  listing->mProjectRoot = projectRoot;
  listing->mProjectName = ReadLe32(mBuffer.data() + 8) < mStringOffsets.size()
                              ? nameCopy(ReadLe32(mBuffer.data() + 8))
                              : kEmpty;
  listing->mReleaseVersion = releaseVersion;
  listing->mDirectoryCount = d;
  listing->mFileCount = e;
  listing->mBucketCount = buckets;
  listing->mBuckets = reinterpret_cast<ProjectListing::Bucket*>(block + bucketsAt);
  auto** list = reinterpret_cast<ListingEntry**>(block + listAt);
  listing->mDirectories = reinterpret_cast<ListingDirectoryEntry*>(block + directoriesAt);
  listing->mFiles = reinterpret_cast<ListingFileEntry*>(block + filesAt);
  listing->mArchives = reinterpret_cast<ArchiveLocation*>(block + archivesAt);
  listing->mManaged = reinterpret_cast<FileInfo*>(block + managedAt);
  listing->mDeploy = reinterpret_cast<FileInfo*>(block + deployAt);
  listing->mArchiveCount = archived;
  listing->mManagedCount = managed;
  listing->mDeployCount = deploy;

  ListingDirectoryEntry* dirs = listing->mDirectories;
  ListingFileEntry* files = listing->mFiles;
  for (uint32_t i = 0; i < d; ++i) {
    const uint8_t* entry = Directory(i);
    const uint32_t name = ReadLe32(entry);
    auto* record = new (&dirs[i]) ListingDirectoryEntry();
    record->name = name == Rlsm::kNoName ? kEmpty : nameCopy(name);
    record->parent = i == 0 ? nullptr : &dirs[parentOfDirectory[i]];
    record->subdirectoryCount = ReadLe32(entry + 8);
    // Only an address is taken, so the records it points to need not be built yet. With a count of
    // 0 the pointer is null, because CheckTree then lets the first index lie just past the table.
    record->firstSubdirectory = record->subdirectoryCount != 0 ? &dirs[ReadLe32(entry + 4)] : nullptr;
    record->fileCount = ReadLe32(entry + 16);
    record->firstFile = record->fileCount != 0 ? &files[ReadLe32(entry + 12)] : nullptr;
  }
  uint32_t nextArchive = 0;
  uint32_t nextManaged = 0;
  uint32_t nextDeploy = 0;
  for (uint32_t f = 0; f < e; ++f) {
    const uint8_t* entry = File(f);
    auto* record = new (&files[f]) ListingFileEntry();
    record->name = nameCopy(ReadLe32(entry));
    record->parent = &dirs[parentOfFile[f]];
    std::memcpy(record->md5, entry + 8, 16);
    record->version = ReadLe32(entry + 4);
    record->size = ReadLe32(entry + 28);
    record->kind = located[f].kind;
    record->location = nullptr;
    switch (located[f].kind) {
      case LocationKind::Archive: {
        auto* archive = new (&listing->mArchives[nextArchive++]) ArchiveLocation();
        archive->fd = dataFiles[located[f].dataPath];
        archive->dataPath = pathCopies[located[f].dataPath];
        archive->offset = located[f].offset;
        archive->entrySize = located[f].size;
        const uint32_t flags = ReadLe32(entry + 24);
        // Both bits of 0x14 must be set: flags 0x16 give ZLIB, while 0x06 leaves 0x04 after the
        // mask and gives NONE.
        archive->tag = (flags & 0x14) == 0x14 ? kTagZlib : kTagNone;
        record->location = archive;
        break;
      }
      case LocationKind::Managed:
        record->location = new (&listing->mManaged[nextManaged++]) FileInfo();
        break;
      case LocationKind::Deploy:
        record->location = new (&listing->mDeploy[nextDeploy++]) FileInfo();
        break;
      case LocationKind::None:
        break;
    }
  }
  // Buckets: entries grouped by hash mod F.
  std::vector<uint32_t> counts(buckets, 0);
  // Three passes: count the entries of each bucket, give each bucket its slice of the list, then
  // fill the slices. Counts of 2, 0 and 1 give slices starting at 0, 2 and 2. A bucket's own count
  // starts at 0 and serves as its fill position.
  for (uint32_t i = 0; i < n; ++i) ++counts[hashes[i] % buckets];
  uint32_t start = 0;
  for (uint32_t b = 0; b < buckets; ++b) {
    listing->mBuckets[b] = {list + start, 0};
    start += counts[b];
  }
  for (uint32_t i = 0; i < n; ++i) {
    ProjectListing::Bucket& bucket = listing->mBuckets[hashes[i] % buckets];
    bucket.first[bucket.count++] = i < d ? static_cast<ListingEntry*>(&dirs[i])
                                         : static_cast<ListingEntry*>(&files[i - d]);
  }
  return listing;
}

// Loads the manifest of a release folder and builds its listing. Only a manifest that fails to
// load leads to the deletions below; when the listing itself cannot be built, for instance because
// an archive is missing, the manifest and S_OK stay in place.
std::unique_ptr<ProjectListing> CreateListing(const std::string& root,
                                              const std::string& releaseFolder) {
  char manifestPath[kMaxPath];
  const char* parts[] = {releaseFolder.c_str(), "releasemanifest"};
  if (!JoinPaths(manifestPath, sizeof manifestPath, 2, parts)) {
    Error("%s: KUPS runtime environment listing creation failed to join the path: "
          "projectPath=\"%s\".",
          kCreateListing, releaseFolder.c_str());
    return nullptr;
  }
  if (auto manifest = ReleaseManifest::LoadInternal(manifestPath)) {
    auto listing = manifest->CreateListing(root);
    if (!listing) Error("%s: Failed to create project listing.", kCreateListing);
    return listing;
  }
  // A damaged release: without its manifest and S_OK it gets repaired.
  if (ForceDeleteFile(manifestPath) == 0)
    Error("%s: Failed to delete the invalid release manifest: %s", kManifestLoad, manifestPath);
  char parent[kMaxPath];
  char okPath[kMaxPath];
  const char* okParts[] = {parent, "S_OK"};
  if (!GetParentDirectory(manifestPath, parent, sizeof parent) ||
      !JoinPaths(okPath, sizeof okPath, 2, okParts)) {
    Error("%s: Failed to construct the path to the S_OK file from: %s", kManifestLoad,
          manifestPath);
  } else if (ForceDeleteFile(okPath) == 0) {
    Error("%s: Failed to delete the S_OK file to indicate an invalid release: %s", kManifestLoad,
          okPath);
  }
  Error("%s: Failure to load project manifest \"%s\".", kCreateListing, manifestPath);
  return nullptr;
}

// ---- the listing ----

ProjectListing::~ProjectListing() {
  // Several locations can share one descriptor, so each number is remembered and closed once; a
  // second close could hit a file opened elsewhere in the meantime.
  std::vector<int> closed;
  for (uint32_t i = 0; i < mArchiveCount; ++i) {
    ArchiveLocation& archive = mArchives[i];
    if (archive.fd >= 0 && std::find(closed.begin(), closed.end(), archive.fd) == closed.end()) {
      Platform::GetFileSystem().Close(archive.fd);
      closed.push_back(archive.fd);
    }
    // The records sit in a raw byte block that runs no destructors, so the inflated blocks a
    // location owns are released by hand.
    archive.~ArchiveLocation();
  }
  for (FileInfo* table : {mManaged, mDeploy}) {
    const uint32_t count = table == mManaged ? mManagedCount : mDeployCount;
    for (uint32_t i = 0; i < count; ++i) {
      if (table[i].fd >= 0) Platform::GetFileSystem().Close(table[i].fd);
    }
  }
}

// Hashes the lowered path, picks one bucket and compares each candidate name by name, from its
// last component back to the root. One leading slash is ignored. The result points into the
// listing; null and unknown paths give null.
const ListingEntry* ProjectListing::Find(const char* path) const {
  if (path == nullptr || mBucketCount == 0) return nullptr;
  const char* start = *path == '/' ? path + 1 : path;
  const size_t length = std::strlen(start);
  if (length == 0) {
    return *mDirectories[0].name == '\0' ? &mDirectories[0] : nullptr;
  }
  const uint32_t hash = HashLowerFnv1(start);
  const Bucket& bucket = mBuckets[hash % mBucketCount];
  for (uint32_t i = 0; i < bucket.count; ++i) {
    const ListingEntry* record = bucket.first[i];
    if (record->parent == nullptr) continue;  // the root has no path here
    size_t end = length;
    bool match = true;
    // Eats the path from its end. For "data/maps/a.txt", 15 characters, "a.txt" leaves 10 and its
    // slash 9, "maps" leaves 5 and its slash 4, and "data" leaves 0.
    for (const ListingEntry* at = record; at->parent != nullptr; at = at->parent) {
      const size_t nameLength = std::strlen(at->name);
      if (nameLength > end || strncasecmp(start + end - nameLength, at->name, nameLength) != 0) {
        match = false;
        break;
      }
      end -= nameLength;
      if (at->parent->parent != nullptr) {
        if (end == 0 || start[end - 1] != '/') {
          match = false;
          break;
        }
        --end;
      }
    }
    // Characters left over mean a longer path: a record "maps" directly under the root matches the
    // tail of "data/maps" but leaves 5.
    if (match && end == 0) return record;
  }
  return nullptr;
}

// Builds the path from the last name backward, following the parent pointers. A first pass
// measures, so a path that does not fit with its NUL returns false before the buffer is touched.
// The root gives an empty path.
bool ProjectListing::GetPath(const ListingEntry* record, char* buffer, size_t size) const {
  if (record == nullptr || size == 0) return false;
  size_t total = 0;
  for (const ListingEntry* at = record; at->parent != nullptr; at = at->parent)
    total += std::strlen(at->name) + (at->parent->parent != nullptr ? 1 : 0);
  if (total >= size) return false;
  buffer[total] = '\0';
  size_t end = total;
  for (const ListingEntry* at = record; at->parent != nullptr; at = at->parent) {
    const size_t nameLength = std::strlen(at->name);
    end -= nameLength;
    std::memcpy(buffer + end, at->name, nameLength);
    if (at->parent->parent != nullptr) buffer[--end] = '/';
  }
  return true;
}

// Tells the kinds apart by address alone, as directories and files lie in two separate arrays of
// the block. The record must therefore come from this listing; one from another listing is neither
// a directory nor a file here.
bool ProjectListing::IsDirectory(const ListingEntry* record) const {
  return record >= mDirectories && record < mDirectories + mDirectoryCount;
}

const ListingFileEntry* ProjectListing::AsFile(const ListingEntry* record) const {
  if (record < mFiles || record >= mFiles + mFileCount) return nullptr;
  return static_cast<const ListingFileEntry*>(record);
}

std::string ProjectListing::GetReleaseDirectory() const {
  return mProjectRoot + "/releases/" + VersionToString(mReleaseVersion);
}

bool ProjectListing::GetProjectRoot(char* buffer, size_t size, const char* root,
                                    const char* name) {
  const char* parts[] = {root, "projects", name};
  if (JoinPaths(buffer, size, 3, parts)) return true;
  Error("%s: The project path is too long: %s/projects/%s", kGetProjectRoot, root, name);
  return false;
}

// Kinds 0 and 1 go by the file's own version, kind 2 by the release's. With file version folder F
// and release folder R, kind 1 gives managedfiles/F/name and kind 2 gives releases/R/deploy/name
// below the project root.
bool ProjectListing::GetNakedFile(char* buffer, size_t size, int kind, const char* projectRoot,
                                  uint32_t releaseVersion, uint32_t fileVersion,
                                  const char* name) {
  const std::string file = VersionToString(fileVersion);
  const std::string release = VersionToString(releaseVersion);
  const char* format = nullptr;
  bool joined = false;
  if (kind == 0) {
    const char* parts[] = {projectRoot, "filearchives", file.c_str(), name};
    joined = JoinPaths(buffer, size, 4, parts);
    format = "%s: The path is too long: %s/filearchives/%s/%s";
  } else if (kind == 1) {
    const char* parts[] = {projectRoot, "managedfiles", file.c_str(), name};
    joined = JoinPaths(buffer, size, 4, parts);
    format = "%s: The path is too long: %s/managedfiles/%s/%s";
  } else if (kind == 2) {
    const char* parts[] = {projectRoot, "releases", release.c_str(), "deploy", name};
    joined = JoinPaths(buffer, size, 5, parts);
    format = "%s: The path is too long: %s/releases/%s/deploy/%s";
  } else {
    Error("%s: Invalid file type.", kGetNakedFile);
    return false;
  }
  if (joined) return true;
  // ReleaseManifest::CreateListing prints the buffer even after a failure, so it must hold a
  // string.
  if (size > 0) buffer[0] = '\0';
  Error(format, kGetNakedFile, projectRoot, kind == 2 ? release.c_str() : file.c_str(), name);
  return false;
}

// Takes one reference on the file and does the work on the first: an archived file is checked or
// inflated, a loose one gets its descriptor. A failure gives the reference back, so the next Open
// tries again. Each success needs one RemoveReference.
bool ProjectListing::Open(const ListingEntry* record) {
  if (record == nullptr) {
    Error("%s: KUPS cannot open the file system entry because it's null.", kOpen);
    return false;
  }
  char path[kMaxPath] = "";
  GetPath(record, path, sizeof path);
  const ListingFileEntry* file = AsFile(record);
  if (file == nullptr) {
    Error("%s: KUPS cannot open file system entry \"%s\" because it failed to get the associated "
          "file entry.",
          kOpen, path);
    return false;
  }
  if (file->location == nullptr) {
    Error("%s: KUPS cannot open \"%s\" because the file wasn't found.", kOpen, path);
    return false;
  }
  // Held through the inflation as well: a second opener waits and then finds the blocks complete,
  // instead of returning while they are half filled. Opens of other files in this listing wait
  // too.
  std::lock_guard<std::mutex> hold(mLock);
  switch (file->kind) {
    case LocationKind::Archive: {
      LogPrintf(kLogOkay, Log::DetailCategories(), "%s: Opening archive file \"%s\".", kOpen,
                file->name);
      auto& archive = *static_cast<ArchiveLocation*>(file->location);
      // A count above 1 means that an earlier open succeeded and is still held, so nothing is left
      // to do.
      if (++archive.references > 1) return true;
      if (OpenArchive(file, archive)) return true;
      --archive.references;
      Error("%s: KUPS failed to open archive file \"%s\".  Signaling soft repair.", kOpen,
            file->name);
      return false;
    }
    case LocationKind::Managed:
    case LocationKind::Deploy: {
      const bool managed = file->kind == LocationKind::Managed;
      LogPrintf(kLogOkay, Log::DetailCategories(),
                managed ? "%s: Opening managed file \"%s\"." : "%s: Opening file \"%s\".", kOpen,
                file->name);
      auto& info = *static_cast<FileInfo*>(file->location);
      if (++info.references > 1) return true;
      char naked[kMaxPath];
      if (GetNakedFile(naked, sizeof naked, managed ? 1 : 2, mProjectRoot.c_str(),
                       mReleaseVersion, file->version, path)) {
        info.fd = Platform::GetFileSystem().Open(naked, O_RDONLY, 0);
      }
      // An old descriptor cannot pass for success when the path did not fit, since the last close
      // resets fd to -1.
      if (info.fd >= 0) return true;
      --info.references;
      return false;
    }
    case LocationKind::None:
      break;
  }
  Error("%s: KUPS cannot open the file system entry because the handle is invalid.", kOpen);
  return false;
}

// Makes an archived file ready to read. A NONE entry is served straight from the data file, so
// only its stored size is compared with the manifest's. A ZLIB entry is inflated whole: 600000
// bytes become blocks of 262144, 262144 and 75712.
bool ProjectListing::OpenArchive(const ListingFileEntry* file, ArchiveLocation& archive) {
  if (archive.tag == kTagNone) {
    if (file->size == archive.entrySize) return true;
    char path[kMaxPath] = "";
    GetPath(file, path, sizeof path);
    Error("%s: Mismatch between manifest size and archive size for: %s", kArchiveOpen, path);
    return false;
  }
  if (archive.blocks.FromArchive(archive.tag, archive.fd, archive.offset, archive.entrySize,
                                 file->size)) {
    return true;
  }
  // Blocks filled before the failure are dropped here, because Open gives the reference back and
  // no later close would free them.
  archive.blocks.Free();
  LogFailure(file, archive);
  return false;
}

// Lays out up to 32 bytes as hex pairs and then as text. Byte i takes columns 3i and 3i + 1, and
// its character column 98 + i: a byte 0x4B at index 2 puts "4" and "B" at 6 and 7 and "K" at 100.
// A short last line keeps its blanks, so the text columns still line up.
std::string FormatDumpLine(const uint8_t* bytes, size_t count) {
  std::string line(131, ' ');
  static const char kHex[] = "0123456789ABCDEF";
  for (size_t i = 0; i < count && i < 32; ++i) {
    line[3 * i] = kHex[bytes[i] >> 4];
    line[3 * i + 1] = kHex[bytes[i] & 0xF];
    line[98 + i] = bytes[i] >= 0x20 && bytes[i] <= 0x7E ? static_cast<char>(bytes[i]) : '.';
  }
  return line;
}

// Logs what is known about a failed inflation: the entry's place and sizes, its stored bytes when
// there are at most 32768 of them (1024 lines of 32), and the entries of the archive's index.
// Nothing in the listing changes.
void ProjectListing::LogFailure(const ListingFileEntry* file, const ArchiveLocation& archive) {
  char path[kMaxPath] = "";
  GetPath(file, path, sizeof path);
  const std::string version = VersionToString(file->version);
  LogPrintf(kLogError, Log::FailureCategories(),
            "%s: Failed to decompress archive file \"%s\" from \"%s\", version=%s, "
            "compressionId=%u, offset=%u, archiveSize=%u, entrySize=%u.",
            kLogFailure, path, archive.dataPath, version.c_str(), archive.tag, archive.offset,
            archive.entrySize, file->size);
  if (archive.entrySize <= kMaxDump) {
    std::vector<uint8_t> bytes(archive.entrySize);
    uint32_t got = 0;
    if (!SyncRead(archive.fd, archive.offset, 0, archive.entrySize, &got, bytes.data()) ||
        got != archive.entrySize) {
      Error("%s: Failed to read data from \"%s\" to log the failed data.", kLogData,
            archive.dataPath);
    } else {
      for (size_t at = 0; at < bytes.size(); at += 32) {
        const std::string line =
            FormatDumpLine(bytes.data() + at, std::min<size_t>(32, bytes.size() - at));
        LogPrintf(kLogError, Log::FailureCategories(), "%s: %s", kLogData, line.c_str());
      }
    }
  }
  const std::string dataPath = archive.dataPath;
  // The index file's path is the data file's path without its last extension; a path with no dot
  // ends the report here.
  const size_t dot = dataPath.find_last_of('.');
  if (dot == std::string::npos) return;
  const std::string indexPath = dataPath.substr(0, dot);
  std::vector<uint8_t> index;
  FileSystem::ArchiveIndex checked;
  constexpr FileSystem::ArchiveLogNames kNames = {kLogInfo, kLogInfo};
  uint32_t indexSize = 0;
  if (!Common::GetFileSize32(indexPath.c_str(), &indexSize) ||
      ReadFileBlockIntoBuffer(indexPath.c_str(), 0, indexSize, index) < 0 ||
      !checked.SetPointers(index.data(), index.size(), kNames, indexPath.c_str()) ||
      !checked.CheckEntries(UINT64_MAX, kNames, indexPath.c_str())) {
    Error("%s: Failed to read the archive metadata from \"%s\"!", kLogInfo, indexPath.c_str());
    return;
  }
  // The hash of the wanted path is printed so that it can be compared with the hashes of the
  // entries that follow.
  LogPrintf(kLogError, Log::FailureCategories(),
            "%s: Displaying entries from \"%s\" (version: %u).  Hash of failed to load file: "
            "0x%08x",
            kLogInfo, indexPath.c_str(), ReadLe32(index.data() + 4), HashElfNoCase(path));
  for (uint32_t i = 0; i < checked.Count(); ++i) {
    const FileSystem::ArchiveEntry entry = checked.Entry(i);
    const std::string name(checked.Name(entry.stringIndex));
    LogPrintf(kLogError, Log::FailureCategories(),
              "%s: Archive Entry: Hash=0x%08x, Offset=%u, Size=%u, %s", kLogInfo, entry.hash,
              entry.offset, entry.size, name.c_str());
  }
}

// Copies bytes of a file that Open has made ready. The caller's reference keeps the inflated
// blocks and the descriptor in place while this runs without the lock. For an archived file,
// success means that all the bytes were delivered; after a short read bytesRead tells how many
// arrived.
bool ProjectListing::Read(const ListingEntry* record, uint64_t offset, uint32_t count,
                          uint32_t* bytesRead, void* buffer) {
  if (bytesRead != nullptr) *bytesRead = 0;
  const ListingFileEntry* file = AsFile(record);
  if (file == nullptr) {
    Error("%s: KUPS cannot read from the file system entry because the file entry is null.",
          kRead);
    return false;
  }
  if (count == 0) return true;
  switch (file->kind) {
    case LocationKind::Archive: {
      auto& archive = *static_cast<ArchiveLocation*>(file->location);
      if (archive.fd < 0) {
        Error("%s: A null file handle was passed to Read.", kArchiveRead);
        return false;
      }
      if (archive.tag == kTagNone) {
        // Stay inside the entry: the next entry's bytes are never served.
        if (offset >= archive.entrySize) return false;
        // A request across the end is cut: in an entry of 100 bytes starting at 1000, 20 bytes
        // from offset 90 become 10 bytes at 1090, and the call reports 10 and returns false.
        const uint32_t inside =
            static_cast<uint32_t>(std::min<uint64_t>(count, archive.entrySize - offset));
        const uint64_t at = uint64_t{archive.offset} + offset;
        uint32_t got = 0;
        const bool ok = SyncRead(archive.fd, static_cast<uint32_t>(at),
                                 static_cast<uint32_t>(at >> 32), inside, &got, buffer);
        if (bytesRead != nullptr) *bytesRead = got;
        return ok && inside == count;
      }
      const uint32_t copied = archive.blocks.Copy(offset, count, static_cast<uint8_t*>(buffer));
      if (bytesRead != nullptr) *bytesRead = copied;
      return copied == count;
    }
    case LocationKind::Managed:
    case LocationKind::Deploy: {
      auto& info = *static_cast<FileInfo*>(file->location);
      if (info.fd < 0) {
        Error("%s: A null file handle was passed to Read.", kInfoRead);
        return false;
      }
      return SyncRead(info.fd, static_cast<uint32_t>(offset), static_cast<uint32_t>(offset >> 32),
                      count, bytesRead, buffer);
    }
    case LocationKind::None:
      break;
  }
  Error("%s: KUPS cannot read from the file system entry because the handle is invalid.", kRead);
  return false;
}

// Undoes one Open. For an archived file the last reference frees the inflated blocks, while the
// data file stays open because other entries can share it. For a loose file the last reference
// closes the descriptor.
void ProjectListing::RemoveReference(const ListingEntry* record) {
  const ListingFileEntry* file = AsFile(record);
  if (file == nullptr || file->location == nullptr) return;
  std::lock_guard<std::mutex> hold(mLock);
  if (file->kind == LocationKind::Archive) {
    auto& archive = *static_cast<ArchiveLocation*>(file->location);
    if (archive.references == 0) {
      Error("%s: Attempting to close a file multiple times!", kRemoveReference);
      return;
    }
    if (--archive.references == 0) archive.blocks.Free();
    return;
  }
  auto& info = *static_cast<FileInfo*>(file->location);
  // The last close sets fd to -1, so one close too many ends here, before the count is touched.
  if (info.fd < 0) {
    Error("%s: A null file handle was passed to Close.", kInfoClose);
    return;
  }
  if (info.references == 0) {
    Error("%s: Attempting to close a file multiple times!", kRemoveReference);
    return;
  }
  if (--info.references == 0) {
    Platform::GetFileSystem().Close(info.fd);
    // Shows Read and the next Open that the file is closed; a number kept here could later belong
    // to some other file.
    info.fd = -1;
  }
}

}  // namespace Kest::KUPS::Reader
