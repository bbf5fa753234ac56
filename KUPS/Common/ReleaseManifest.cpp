/*
 * Turns the binary release manifest into a path-sorted list of files and answers lookups in it by
 * binary search. A load has three steps that build on each other: the raw tables are read and
 * their counts checked, the directory tree is walked from directory 0 to join names into full
 * paths, and the entries are sorted and refused if two paths are equal. The lookups rely on that
 * order, so code that changes the entries must sort them again. The cache loads through the
 * variant that deletes a broken manifest, and keeps just the manifests that loaded.
 */
#include "KUPS/Common/ReleaseManifest.h"

#include <sys/types.h>

#include <algorithm>
#include <deque>
#include <exception>
#include <source_location>
#include <string_view>

#include "KUPS/Common/LessNoCase.h"
#include "KUPS/Common/LogError.h"
#include "KUPS/Common/ManifestNames.h"
#include "KUPS/Common/ReleaseManifestFormat.h"
#include "KUPS/Common/RepositoryPaths.h"
#include "KUPS/Common/Version.h"
#include "foundation/Format.h"
#include "foundation/Path.h"

namespace Kest::KUPS::Common {

// The tables of one file as read, before the walk.
struct RlsmTables {
  // Index into strings; it can be checked only after the string table, the last section, has been
  // split.
  uint32_t projectIndex = 0;
  uint32_t releaseVersion = 0;
  uint32_t directoryCount = 0;
  uint32_t fileCount = 0;
  std::vector<uint8_t> directories;  // directoryCount * 20 bytes
  std::vector<uint8_t> files;        // fileCount * 44 bytes
  std::string stringData;
  // The views point into stringData's buffer, so stringData must not change or move once they are
  // made.
  std::vector<std::string_view> strings;  // into stringData
};

namespace {

// Function names as they appear in log lines and failures, written out by hand, so renaming a
// function does not change them.
constexpr const char* kLoadFromHandle = "Kest::KUPS::Common::ReleaseManifest::LoadFromFileHandle";
constexpr const char* kReadFileTable =
    "Kest::KUPS::Common::`anonymous-namespace'::ReadFileTableEntriesFromFile";
constexpr const char* kLoadNoFix = "Kest::KUPS::Common::ReleaseManifest::LoadNoFix";
constexpr const char* kLoadWithFix = "Kest::KUPS::Common::ReleaseManifest::LoadWithFix";
constexpr const char* kSortEntries = "Kest::KUPS::Common::ReleaseManifest::SortEntries";
constexpr const char* kPredicate = "Kest::KUPS::Common::PredicateByNameWithCancel::operator ()";
constexpr const char* kCacheGet = "Kest::KUPS::Common::ReleaseManifestCache::Get";
constexpr size_t kChunk = 1 << 20;  // reads of a stream whose length is unknown

// Thrown by the comparator to end a sort on cancellation.
struct SortCancelled {};

// Builds the value byte by byte, so neither the host's byte order nor alignment matters. Each byte
// is widened before the shift because a plain uint8_t becomes a signed int, where a top byte of
// 0x80 or more would reach the sign bit. The bytes 52 4C 53 4D give 0x4D534C52.
uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// A null token means the operation cannot be cancelled.
bool Cancelled(const CancellationToken* token) { return token && token->IsCancelled(); }

// The default argument is evaluated where the function is called, so the failure carries the
// caller's source position, not this one.
ErrorPtr CancelFailure(const char* function,
                       std::source_location where = std::source_location::current()) {
  return MakeFailure(function, kCancelledMessage, PatchResult::Cancelled, where);
}

// A stream whose remaining length is known never makes us allocate more than
// it holds; one of unknown length is read in chunks.
class TableReader {
 public:
  // Measures the rest of the stream by seeking to its end and back. If the stream cannot seek, or
  // the way back fails, the length stays unknown and the chunked path is used.
  explicit TableReader(FILE* file) : mFile(file) {
    const off_t position = ftello(file);
    if (position >= 0 && fseeko(file, 0, SEEK_END) == 0) {
      const off_t end = ftello(file);
      if (end >= position) mLeft = end - position;
      if (fseeko(file, position, SEEK_SET) != 0) mLeft = -1;
    }
  }

  bool Read(void* data, size_t size) {
    // The sign is tested first, since -1 cast to unsigned would look like a huge remaining length.
    if (mLeft >= 0 && static_cast<uint64_t>(mLeft) < size) return ReadShort();
    if (std::fread(data, 1, size, mFile) != size) return false;
    if (mLeft >= 0) mLeft -= static_cast<off_t>(size);
    return true;
  }

  bool ReadTable(std::vector<uint8_t>& table, size_t size) {
    table.clear();
    if (mLeft >= 0) {
      if (static_cast<uint64_t>(mLeft) < size) return ReadShort();
      // The full size is allocated here because the stream is now known to hold that many bytes.
      table.resize(size);
      return Read(table.data(), size);
    }
    while (table.size() < size) {
      // Growing step by step means that a large count in front of a short stream fails after about
      // the data present, not after allocating the whole table. A table of 2.5 MiB takes steps of
      // 1, 1 and 0.5 MiB.
      const size_t step = std::min(kChunk, size - table.size());
      const size_t old = table.size();
      table.resize(old + step);
      if (std::fread(table.data() + old, 1, step, mFile) != step) return false;
    }
    return true;
  }

 private:
  // What a read of the rest gives: the stream ends early.
  bool ReadShort() {
    // Reads and drops the rest until fread comes up short, which leaves the stream's end-of-file
    // or error indicator set, as an oversized fread would. The callers pass the stream to
    // LogFileError next.
    uint8_t sink[4096];
    while (std::fread(sink, 1, sizeof sink, mFile) == sizeof sink) {
    }
    mLeft = 0;
    return false;
  }

  FILE* mFile;
  off_t mLeft = -1;  // bytes left; -1 when unknown
};

ErrorPtr StreamFailure(FILE* file, const char* text,
                       std::source_location where = std::source_location::current()) {
  Log::Internal::LogFileError(kLoadFromHandle, file);
  return MakeFailure(kLoadFromHandle, text, PatchResult::Failed, where);
}

// The file table; a short read is logged here and failed by the caller.
bool ReadFileTableEntriesFromFile(TableReader& reader, FILE* file, RlsmTables& tables) {
  // With the count already limited to 0x100000, the size is at most 46,137,344 bytes.
  if (reader.ReadTable(tables.files, size_t{tables.fileCount} * Rlsm::kFileEntrySize)) return true;
  Log::Internal::LogFileError(kLoadFromHandle, file);
  LogPrintf(kLogError, Log::FailureCategories(), "%s: Failed to read in file table entries",
            kReadFileTable);
  return false;
}

// Splits the string data at NUL bytes; bytes after the last NUL form none.
void SplitStrings(RlsmTables& tables) {
  std::string_view data(tables.stringData);
  // The position in the list is the index that the tables use, so an empty string between two NULs
  // must keep its place. The data "a", NUL, NUL, "b", NUL, "c" gives "a", "" and "b"; the "c" is
  // dropped.
  for (size_t start = 0;;) {
    const size_t nul = data.find('\0', start);
    if (nul == std::string_view::npos) break;
    tables.strings.push_back(data.substr(start, nul - start));
    start = nul + 1;
  }
}

// Reads the sections strictly in file order, since the position of each depends on the counts
// before it. Each count is compared with its limit before it sizes an allocation. Indexes inside
// the directory and file entries are left for Walk to check.
ErrorPtr ReadTables(FILE* file, RlsmTables& tables) {
  TableReader reader(file);
  uint8_t header[8];
  if (!reader.Read(header, 8)) return StreamFailure(file, "Failure while reading header");
  if (Le32(header) != Rlsm::kMagic) return MakeFailure(kLoadFromHandle, "Failed to find magic value");
  if (const uint32_t version = Le32(header + 4); version != Rlsm::kFormatVersion) {
    return MakeFailure(kLoadFromHandle,
                       Format("Invalid version.  Current version is 0x%08x, found 0x%08x",
                              Rlsm::kFormatVersion, version));
  }
  if (!reader.Read(header, 8)) return StreamFailure(file, "Failure while reading project info");
  tables.projectIndex = Le32(header);
  tables.releaseVersion = Le32(header + 4);

  if (!reader.Read(header, 4)) return StreamFailure(file, "Failure while reading directory table header");
  tables.directoryCount = Le32(header);
  // At least one directory is required because Walk starts at entry 0 without a further check. A
  // file count of zero, in contrast, is accepted below.
  if (tables.directoryCount == 0 || tables.directoryCount > Rlsm::kMaxDirectories)
    return MakeFailure(kLoadFromHandle, "Corrupted directory table header");
  if (!reader.ReadTable(tables.directories, size_t{tables.directoryCount} * Rlsm::kDirectoryEntrySize))
    return StreamFailure(file, "Failed to read in directory table entries");

  if (!reader.Read(header, 4)) return StreamFailure(file, "Failure while reading file table header");
  tables.fileCount = Le32(header);
  if (tables.fileCount > Rlsm::kMaxFiles) return MakeFailure(kLoadFromHandle, "Corrupted file table header");
  if (tables.fileCount != 0 && !ReadFileTableEntriesFromFile(reader, file, tables))
    return MakeFailure(kLoadFromHandle, "ReadFileTableEntriesFromFile failed");

  if (!reader.Read(header, 8)) return StreamFailure(file, "Failure while reading string table header");
  const uint32_t stringCount = Le32(header);
  const uint32_t stringBytes = Le32(header + 4);
  if (stringCount > Rlsm::kMaxStrings || stringBytes > Rlsm::kMaxStringBytes)
    return MakeFailure(kLoadFromHandle, "Corrupted string table header");
  if (stringCount != 0) {
    std::vector<uint8_t> data;
    if (!reader.ReadTable(data, stringBytes)) return StreamFailure(file, "Failed to read in string table");
    tables.stringData.assign(data.begin(), data.end());
    SplitStrings(tables);
  }
  // Compares with the strings really found, not with the declared count. Without any strings even
  // index 0 fails here, so LoadFromFileHandle can use the index unchecked.
  if (tables.projectIndex >= tables.strings.size())
    return MakeFailure(kLoadFromHandle, "Project name is invalid");
  return nullptr;
}

ErrorPtr UnsafeName(const std::string& path,
                    std::source_location where = std::source_location::current()) {
  return MakeFailure(kLoadFromHandle, Format("Unsafe name in releasemanifest, '%s'", path),
                     PatchResult::Failed, where);
}

}  // namespace

bool PredicateByNameWithCancel::operator()(const ReleaseManifestEntry& a,
                                           const ReleaseManifestEntry& b) const {
  // Tested on each comparison, because std::sort offers no other way to stop early; SortEntries
  // catches the exception.
  if (Cancelled(token)) {
    LogPrintf(kLogError, Log::FailureCategories(),
              "%s: Cancel detected, aborting by throwing an exception", kPredicate);
    throw SortCancelled{};
  }
  return LessNoCase{}(a.path, b.path);
}

// Visits the directories breadth first and appends one entry for each named file. Files and
// directories that no visited directory refers to are left out without a failure. After a failure
// the entries gathered so far remain, so the manifest must not be used.
ErrorPtr ReleaseManifest::Walk(const RlsmTables& tables, const CancellationToken* token) {
  const uint32_t dirCount = tables.directoryCount;
  const uint32_t fileCount = tables.fileCount;
  const size_t stringCount = tables.strings.size();
  // A real manifest is a tree: each directory and each file entry is reached
  // once. A second visit fails at once, so a small hostile table cannot make
  // the walk grow with the number of paths through it.
  std::vector<bool> dirSeen(dirCount, false);
  std::vector<bool> fileSeen(fileCount, false);
  std::vector<std::string> paths(dirCount);
  mEntries.reserve(fileCount);

  // Each item is a parent index and a directory index. The root has no parent, which kNoName
  // marks.
  std::deque<std::pair<uint32_t, uint32_t>> queue{{Rlsm::kNoName, 0}};
  dirSeen[0] = true;
  while (!queue.empty()) {
    const auto [parent, index] = queue.front();
    queue.pop_front();
    if (Cancelled(token)) return CancelFailure(kLoadFromHandle);
    if (parent != Rlsm::kNoName && parent >= index)
      return MakeFailure(kLoadFromHandle, "Parent directory ordering failure");
    const uint8_t* dir = tables.directories.data() + size_t{index} * Rlsm::kDirectoryEntrySize;
    const uint32_t nameIndex = Le32(dir);
    if (nameIndex != Rlsm::kNoName && nameIndex >= stringCount)
      return MakeFailure(kLoadFromHandle, "Corrupted string table index");
    // The parent's path is complete by now, as a directory is queued during its parent's visit and
    // taken out after that visit has stored the path. A nameless root gives "", its subdirectory
    // "bin" gives "bin", and a file "a.dll" in there becomes "bin/a.dll".
    std::string path = parent == Rlsm::kNoName ? std::string() : paths[parent];
    if (!path.empty()) path += '/';
    if (nameIndex != Rlsm::kNoName) path += tables.strings[nameIndex];
    if (!IsSafeManifestPath(path)) return UnsafeName(path);

    const uint32_t firstFile = Le32(dir + 12);
    const uint32_t files = Le32(dir + 16);
    for (uint64_t i = 0; i < files; ++i) {
      // The sum is made in 64 bits so that it cannot wrap: a first index of 0xFFFFFFFF plus 1
      // gives 0x100000000 and fails the range test, where 32 bits would give entry 0. The
      // subdirectory loop does the same.
      const uint64_t at = uint64_t{firstFile} + i;
      // The range test must come first, as it guards the access to fileSeen.
      if (at >= fileCount || fileSeen[at])
        return MakeFailure(kLoadFromHandle, "Corrupted file entry in directory");
      fileSeen[at] = true;
      const uint8_t* file = tables.files.data() + at * Rlsm::kFileEntrySize;
      const uint32_t fileName = Le32(file);
      // A file whose name index is out of range is skipped and the load goes on, unlike a
      // directory with such an index, which fails it. The entry still counts as seen.
      if (fileName >= stringCount) continue;
      Entry entry;
      entry.path = path;
      if (!entry.path.empty()) entry.path += '/';
      entry.path += tables.strings[fileName];
      if (!IsSafeManifestPath(entry.path)) return UnsafeName(entry.path);
      entry.version = Le32(file + 4);
      // The MD5 takes bytes 8 to 23 of the entry; the reserved bytes from 36 on are not read.
      std::copy(file + 8, file + 24, entry.md5.begin());
      entry.flags = Le32(file + 24);
      entry.size = Le32(file + 28);
      entry.compressedSize = Le32(file + 32);
      mEntries.push_back(std::move(entry));
    }

    const uint32_t firstSub = Le32(dir + 4);
    const uint32_t subs = Le32(dir + 8);
    for (uint64_t i = 0; i < subs; ++i) {
      const uint64_t at = uint64_t{firstSub} + i;
      if (at >= dirCount) return MakeFailure(kLoadFromHandle, "Corrupted directory index");
      // Children must come after their parent in the table, which rules out cycles and keeps
      // directory 0 from being anyone's child.
      if (at <= index) return MakeFailure(kLoadFromHandle, "Parent directory ordering failure");
      if (dirSeen[at]) return MakeFailure(kLoadFromHandle, "Corrupted directory index");
      dirSeen[at] = true;
      queue.emplace_back(index, static_cast<uint32_t>(at));
    }
    // Stored last because the move empties path, which the file loop above still needs.
    paths[index] = std::move(path);
  }
  return nullptr;
}

// A failure while reading the tables leaves the manifest's members as they were; a later one
// leaves the new name and version with entries that may be incomplete or unsorted.
ErrorPtr ReleaseManifest::LoadFromFileHandle(FILE* file, const CancellationToken* token) {
  if (Cancelled(token)) return CancelFailure(kLoadFromHandle);
  RlsmTables tables;
  if (ErrorPtr failure = ReadTables(file, tables)) return failure;
  // Copies the name, as the view dies with the local tables.
  mName.assign(tables.strings[tables.projectIndex]);
  mVersion = tables.releaseVersion;
  mEntries.clear();
  if (ErrorPtr failure = Walk(tables, token)) return failure;
  if (ErrorPtr failure = SortEntries(token))
    return WrapFailure(kLoadFromHandle, "Failure while sorting the newly loaded Manifest",
                       std::move(failure));
  LogPrintf(kLogOkay, Log::ProgressCategories(), "%s: Succeeded", kLoadFromHandle);
  return nullptr;
}

ErrorPtr ReleaseManifest::SortEntries(const CancellationToken* token) {
  bool sorted = false;
  try {
    std::sort(mEntries.begin(), mEntries.end(), PredicateByNameWithCancel{token});
    sorted = true;
  } catch (const SortCancelled&) {
  }
  // Asked again after the sort, so a cancellation that came after the last comparison is reported
  // too.
  if (Cancelled(token)) return CancelFailure(kSortEntries);
  if (!sorted) return nullptr;
  // Every duplicate would replace the one before: only the last is reported.
  const LessNoCase less;
  // Runs from the last index down to 1, so lists of zero or one entry skip the body.
  for (size_t i = mEntries.size(); i-- > 1;) {
    // In sorted order the earlier path is either less or equal, so "not less" means equal without
    // regard to case: "Bin/a" and "bin/A" are duplicates.
    if (!less(mEntries[i - 1].path, mEntries[i].path)) {
      return MakeFailure(kSortEntries,
                         Format("Entry is duplicated in releasemanifest, '%s'", mEntries[i - 1].path));
    }
  }
  return nullptr;
}

// Clears the entries before opening, so a file that cannot be opened leaves an empty list and not
// the previous one.
ErrorPtr ReleaseManifest::LoadNoFix(const std::string& path, const CancellationToken* token) {
  LogPrintf(kLogOkay, Log::ProgressCategories(), "%s: (\"%s\")", kLoadNoFix, path.c_str());
  mEntries.clear();
  FILE* file = OpenStdioFile(path.c_str(), "rb");
  if (file == nullptr) return MakeFailure(kLoadNoFix, Format("Failed to open \"%s\".", path));
  ErrorPtr failure;
  try {
    failure = LoadFromFileHandle(file, token);
    if (failure)
      failure = WrapFailure(kLoadNoFix, Format("Failed to load '%s' from handle", path), std::move(failure));
  } catch (const std::exception& e) {
    // Exceptions such as a failed allocation become an ordinary failure here, so the file below is
    // closed and callers have one kind of error to handle.
    failure = MakeFailure(kLoadNoFix,
                          Format("Failed to load '%s' from handle. Exception: '%s'", path, e.what()));
  }
  std::fclose(file);
  return failure;
}

ErrorPtr ReleaseManifest::LoadWithFix(const std::string& path, const CancellationToken* token) {
  ErrorPtr failure = LoadNoFix(path, token);
  // A cancelled load says nothing about the file's condition, so nothing is deleted.
  if (!failure || failure->code == ToCode(PatchResult::Cancelled)) return failure;
  if (ForceDeleteFile(path.c_str()) == 0) {
    LogPrintf(kLogError, Log::FailureCategories(),
              "%s: Failed to delete the invalid release manifest: %s", kLoadWithFix, path.c_str());
  }
  char folder[kMaxPath];
  char marker[kMaxPath];
  // Holds just the address of folder, which is filled by GetParentDirectory before JoinPaths reads
  // it; the order of the two calls below matters.
  const char* parts[] = {folder, kOkFileName};
  if (!GetParentDirectory(path.c_str(), folder, sizeof folder) ||
      !JoinPaths(marker, sizeof marker, 2, parts)) {
    LogPrintf(kLogError, Log::FailureCategories(),
              "%s: Failed to construct the path to the S_OK file from: %s", kLoadWithFix,
              path.c_str());
  } else if (ForceDeleteFile(marker) == 0) {
    LogPrintf(kLogError, Log::FailureCategories(),
              "%s: Failed to delete the S_OK file to indicate an invalid release: %s",
              kLoadWithFix, marker);
  }
  // The caller gets the reason the load failed; trouble with the deletions is only logged.
  return failure;
}

bool ReleaseManifest::ContainsFile(const Entry& entry) const {
  // Binary search with the sort order but without a cancellation token, so the comparison does not
  // throw SortCancelled.
  const auto [first, last] = std::equal_range(
      mEntries.begin(), mEntries.end(), entry,
      [](const Entry& a, const Entry& b) { return LessNoCase{}(a.path, b.path); });
  return std::any_of(first, last, [&](const Entry& e) { return e.version == entry.version; });
}

const ReleaseManifest::Entry* ReleaseManifest::FindEntry(const std::string& path, uint32_t version,
                                                         uint32_t requiredFlags,
                                                         uint32_t excludedFlags) const {
  // equal_range compares in both directions, entry with path and path with entry, so both
  // overloads are needed. They spare building an Entry just to search.
  struct ByPath {
    bool operator()(const Entry& a, const std::string& b) const { return LessNoCase{}(a.path, b); }
    bool operator()(const std::string& a, const Entry& b) const { return LessNoCase{}(a, b.path); }
  };
  const auto [first, last] = std::equal_range(mEntries.begin(), mEntries.end(), path, ByPath{});
  for (auto it = first; it != last; ++it) {
    if (version != kNoVersion && it->version != version) continue;
    // With 0x04 required and 0x02 excluded, flags 0x05 match, while 0x01 lacks a required bit and
    // 0x06 has an excluded one.
    if ((it->flags & requiredFlags) != requiredFlags || (it->flags & excludedFlags) != 0) continue;
    // Points into mEntries, so it is valid only until the entries are changed or the manifest is
    // destroyed.
    return &*it;
  }
  return nullptr;
}

HRESULT ReleaseManifestCache::Get(const std::string& project, uint32_t version,
                                  ReleaseManifest** out) {
  LogPrintf(kLogOkay, Log::DetailCategories(), "%s: (\"%s\", 0x%08x)", kCacheGet, project.c_str(),
            version);
  *out = nullptr;
  const auto key = std::make_pair(project, version);
  if (auto found = mManifests.find(key); found != mManifests.end()) {
    *out = found->second.get();
    return kSOk;
  }
  const std::string path =
      GetReleasePath(mRoot, project, ProductKind::Project, version) + kReleaseManifestName;
  auto manifest = std::make_unique<ReleaseManifest>();
  // The project name becomes part of a path where LoadWithFix may delete files, so an unsafe name
  // must be refused before that call. Building the path string above touches no file.
  ErrorPtr failure = IsSafeManifestName(project)
                         ? manifest->LoadWithFix(path, nullptr)
                         : MakeFailure(kCacheGet, Format("Unsafe project name \"%s\"", project));
  if (failure) {
    LogPrintf(kLogError, Log::FailureCategories(), "%s: Failure to load manifest \"%s\".", kCacheGet,
              path.c_str());
    // The failed manifest is destroyed on return and not cached, so the next request tries the
    // load again.
    return failure->code == ToCode(PatchResult::Cancelled) ? kEAbort : kEFail;
  }
  *out = manifest.get();
  // Moving the unique_ptr hands over ownership but leaves the manifest at its address, so *out
  // stays valid as long as the cache keeps it.
  mManifests.emplace(key, std::move(manifest));
  return kSOk;
}

const ReleaseManifest::Entry* ReleaseManifestCache::FindEntry(const std::string& path,
                                                              uint32_t version,
                                                              uint32_t requiredFlags,
                                                              uint32_t excludedFlags) const {
  // Keys order by project name, then by version number, and the first match wins. Manifests that
  // Get has not loaded are not searched.
  for (const auto& [key, manifest] : mManifests) {
    if (const auto* entry = manifest->FindEntry(path, version, requiredFlags, excludedFlags))
      return entry;
  }
  return nullptr;
}

}  // namespace Kest::KUPS::Common
