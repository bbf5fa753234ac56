/*
 * Checks an archive index inside the caller's buffer, answers name lookups from it, and finds or
 * deletes the two files of an archive on disk. SetPointers must run first: it bounds the tables
 * and keeps offsets into the buffer, which must outlive the object. CheckEntries then tests the
 * entries against the data file's size, and its success is what opens Entry, Find and LookUp. Both
 * sides share CompareArchiveKey: the checks prove the order that the binary search in LookUp
 * relies on.
 */
#include "KUPS/FileSystem/ArchiveFormat.h"

#include <cstring>

#include "KUPS/Common/LogError.h"
#include "foundation/DirectoryListing.h"
#include "foundation/FileProvider.h"
#include "foundation/NameHash.h"
#include "foundation/Path.h"

namespace Kest::KUPS::FileSystem {
namespace {

constexpr size_t kStringTableHeader = 8;  // size, string count
constexpr size_t kStringRecordSize = 8;   // offset, length

unsigned char Fold(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Fold(static_cast<unsigned char>(a[i])) != Fold(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

void LogError(const char* format, const char* function, const char* path) {
  LogPrintf(kLogError, Log::FailureCategories(), format, function, path);
}

void LogCorrupt(const ArchiveLogNames& names, const char* path) {
  LogError("%s: Failed to UpdatePointers for %s, marking archive as corrupt", names.setPointers,
           path);
}

}  // namespace

// Letters compare in lower case, which decides where the characters between Z and a go: "a_" sorts
// before "aB" because 0x5F is less than 0x62, while upper case would reverse them. An index whose
// order differs fails CheckEntries. The hashes are compared, not subtracted, since the difference
// of two 32-bit values may not fit an int.
int CompareArchiveKey(uint32_t hashA, std::string_view nameA, uint32_t hashB,
                      std::string_view nameB) {
  if (hashA != hashB) return hashA < hashB ? -1 : 1;
  const size_t common = nameA.size() < nameB.size() ? nameA.size() : nameB.size();
  for (size_t i = 0; i < common; ++i) {
    const unsigned char x = Fold(static_cast<unsigned char>(nameA[i]));
    const unsigned char y = Fold(static_cast<unsigned char>(nameB[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  if (nameA.size() == nameB.size()) return 0;
  return nameA.size() < nameB.size() ? -1 : 1;
}

bool ArchiveIndex::SetPointers(const uint8_t* data, size_t size, const ArchiveLogNames& names,
                               const char* path) {
  Clear();
  if (data == nullptr || size < kArchiveHeaderSize) {
    LogPrintf(kLogError, Log::FailureCategories(),
              "%s: Archive file buffer size size %u isn't large enough to have a header and TOC",
              names.setPointers, static_cast<unsigned>(size));
    LogCorrupt(names, path);
    return false;
  }
  if (ReadLe32(data) != kArchiveMagic || ReadLe32(data + 4) != kArchiveVersion) {
    LogError("%s: Incorrect magic value or version, invalid archive %s", names.read, path);
    return false;
  }
  const uint32_t fileList = ReadLe32(data + 12);
  const uint32_t stringTable = ReadLe32(data + 16);
  // A table that starts at the end of the index holds nothing; any other
  // table (the count and entries, the string table's header and records)
  // must lie wholly inside the buffer. Sums in 64 bits.
  const uint32_t count = fileList < size && uint64_t{fileList} + 4 <= size
                             ? ReadLe32(data + fileList)
                             : 0;
  // With size 100 and the list at 20, a count of 4 ends at 20 + 4 + 64 = 88 and passes, while 5
  // ends at 104 and fails. A list at 98 has no room for its count, which then reads as 0, but 98 +
  // 4 still fails here.
  const bool fileListInside =
      fileList == size ||
      (uint64_t{fileList} + 4 + uint64_t{kArchiveEntrySize} * count <= size);
  if (!fileListInside) {
    LogPrintf(kLogError, Log::FailureCategories(),
              "%s: mFileListOffset %d is larger than archive file buffer size %u",
              names.setPointers, static_cast<int>(fileList), static_cast<unsigned>(size));
    LogCorrupt(names, path);
    return false;
  }
  if (stringTable != size && uint64_t{stringTable} + kStringTableHeader > size) {
    LogPrintf(kLogError, Log::FailureCategories(),
              "%s: mStringTableOffset %d is larger than archive file buffer size %u",
              names.setPointers, static_cast<int>(stringTable), static_cast<unsigned>(size));
    LogCorrupt(names, path);
    return false;
  }
  const uint32_t stringCount = stringTable == size ? 0 : ReadLe32(data + stringTable + 4);
  // A table at the very end gives size + 8 here, so the test on stringCount is what lets an index
  // without strings pass.
  if (uint64_t{stringTable} + kStringTableHeader + uint64_t{kStringRecordSize} * stringCount >
          size &&
      stringCount > 0) {
    LogError("%s: Invalid string table data detected in archive: %s assuming corrupt.", names.read,
             path);
    return false;
  }
  // Stored after the last check, so a rejected buffer is not kept. For a list at the very end
  // entries_ points past the buffer, but count_ is then 0 and nothing is read there.
  data_ = data;
  size_ = size;
  count_ = count;
  entries_ = size_t{fileList} + 4;
  stringTable_ = stringTable;
  stringCount_ = stringCount;
  pointersSet_ = true;
  return true;
}

bool ArchiveIndex::CheckEntries(uint64_t dataFileSize, const ArchiveLogNames& names,
                                const char* path) {
  if (!pointersSet_) return false;
  uint64_t total = 0;
  uint32_t previousHash = 0;
  std::string_view previousName;
  for (uint32_t i = 0; i < count_; ++i) {
    const uint8_t* at = data_ + entries_ + size_t{i} * kArchiveEntrySize;
    // Widened so the sum cannot wrap: offset 0xFFFFFFF0 with size 0x20 gives 0x100000010 and is
    // rejected, where 32 bits would give 0x10.
    const uint64_t offset = ReadLe32(at + 4);
    const uint64_t size = ReadLe32(at + 8);
    const uint32_t stringIndex = ReadLe32(at + 12);
    // The sum must fit the 32-bit offsets of the format and the data file.
    if (offset + size > 0xFFFFFFFFull || offset + size > dataFileSize) {
      LogError("%s: Invalid offset detected in archive: %s assuming corrupt.", names.read, path);
      Clear();
      return false;
    }
    bool stringOk = stringIndex < stringCount_;
    if (stringOk) {
      const uint8_t* record = data_ + stringTable_ + kStringTableHeader +
                              size_t{stringIndex} * kStringRecordSize;
      const uint64_t start = uint64_t{stringTable_} + ReadLe32(record);
      const uint32_t length = ReadLe32(record + 4);
      // The stored length includes the closing NUL, so 0 is invalid and an empty name has length
      // 1; that one passes here and fails on its first byte below. The NUL must be there before
      // the text may be hashed as a C string.
      stringOk = length >= 1 && start + length <= size_ && data_[start + length - 1] == 0;
      // Lookups hash the name and search the list: an entry must have a
      // name, carry its hash and follow the entry before it, or no lookup
      // finds it.
      if (stringOk) {
        const char* name = reinterpret_cast<const char*>(data_ + start);
        const uint32_t hash = ReadLe32(at);
        // Strictly ascending order also rules out duplicates: "Data.bin" and "data.BIN" with the
        // same hash compare as 0 and are rejected.
        stringOk = *name != '\0' && hash == HashElfNoCase(name) &&
                   (i == 0 || CompareArchiveKey(previousHash, previousName, hash, name) < 0);
        previousHash = hash;
        previousName = name;
      }
    }
    if (!stringOk) {
      LogError("%s: Invalid string table data detected in archive: %s assuming corrupt.",
               names.read, path);
      Clear();
      return false;
    }
    total += size;
  }
  total_ = total;
  valid_ = true;
  return true;
}

void ArchiveIndex::Clear() { *this = ArchiveIndex(); }

ArchiveEntry ArchiveIndex::Entry(uint32_t index) const {
  ArchiveEntry entry;
  if (!valid_ || index >= count_) return entry;
  const uint8_t* at = data_ + entries_ + size_t{index} * kArchiveEntrySize;
  entry.hash = ReadLe32(at);
  entry.offset = ReadLe32(at + 4);
  entry.size = ReadLe32(at + 8);
  entry.stringIndex = ReadLe32(at + 12);
  return entry;
}

// Works after SetPointers alone, before the records are checked, and therefore repeats the length
// and bounds tests of CheckEntries. The view points into the caller's buffer.
std::string_view ArchiveIndex::Name(uint32_t stringIndex) const {
  if (!pointersSet_ || stringIndex >= stringCount_) return {};
  const uint8_t* record =
      data_ + stringTable_ + kStringTableHeader + size_t{stringIndex} * kStringRecordSize;
  const uint64_t start = uint64_t{stringTable_} + ReadLe32(record);
  const uint32_t length = ReadLe32(record + 4);
  if (length < 1 || start + length > size_) return {};
  const char* text = reinterpret_cast<const char*>(data_ + start);
  // The last byte is left out because a checked record has its NUL there: a record of length 5
  // holding "abc" and two NULs gives 3 characters.
  return std::string_view(text, strnlen(text, length - 1));
}

bool ArchiveIndex::Find(const char* name, ArchiveEntry* entry) const {
  if (name == nullptr) return false;
  const int64_t at = LookUp(HashElfNoCase(name), name);
  if (at < 0) return false;
  if (entry != nullptr) *entry = Entry(static_cast<uint32_t>(at));
  return true;
}

// Finds the first entry that does not sort before the key: entries below low sort before it, those
// from high on do not. With (20, a), (20, b), (30, c) and the key (20, b), middle 1 is not before
// the key, so high becomes 1; middle 0 is, so low becomes 1 and the search ends there.
int64_t ArchiveIndex::LookUp(uint32_t hash, std::string_view key) const {
  if (!valid_ || key.empty()) return -1;
  uint32_t low = 0;
  uint32_t high = count_;
  while (low < high) {
    const uint32_t middle = low + (high - low) / 2;
    const uint8_t* at = data_ + entries_ + size_t{middle} * kArchiveEntrySize;
    const uint32_t entryHash = ReadLe32(at);
    // Names are fetched only on equal hashes.
    const bool before = entryHash != hash ? entryHash < hash
                                          : CompareArchiveKey(entryHash, Name(ReadLe32(at + 12)),
                                                              hash, key) < 0;
    if (before) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  // low equal to count_ means that every entry sorts before the key. Otherwise the entry found may
  // still be a larger one, so hash and name are compared again.
  if (low >= count_) return -1;
  const ArchiveEntry found = Entry(low);
  if (found.hash != hash || !EqualNoCase(Name(found.stringIndex), key)) return -1;
  return low;
}

std::string FindFileNoCase(const std::string& folder, const std::string& name) {
  const std::string exact = folder + "/" + name;
  if (FileExists(exact.c_str())) return exact;
  const std::string pattern = folder + "/*";
  if (pattern.size() >= kMaxPath) return {};
  auto listing = ListDirectory(pattern.c_str(), kListLegacyArchivesOff);
  for (; listing && listing->IsValid(); listing->Next()) {
    if (listing->IsDirectory()) continue;
    if (EqualNoCase(listing->GetName(), name)) return folder + "/" + listing->GetName();
  }
  return {};
}

std::string FindArchiveDataFile(const std::string& indexPath) {
  const size_t slash = indexPath.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "." : indexPath.substr(0, slash);
  const std::string name = slash == std::string::npos ? indexPath : indexPath.substr(slash + 1);
  // The path is tried as given first, so "a.kaf" yields "a.kaf.dat"; through the listing the same
  // call yields a path with "./" in front and the case found on disk.
  if (FileExists((indexPath + ".dat").c_str())) return indexPath + ".dat";
  return FindFileNoCase(folder, name + ".dat");
}

void DeleteArchivePair(const std::string& indexPath, const char* function) {
  std::string dataPath = FindArchiveDataFile(indexPath);
  if (dataPath.empty()) dataPath = indexPath + ".dat";
  // A failed delete does not stop the loop, so the data file is still tried when the index file
  // stays; the caller learns of failures from the log alone.
  for (const std::string& path : {indexPath, dataPath}) {
    if (ForceDeleteFile(path.c_str()) == 0) {
      LogPrintf(kLogError, Log::FailureCategories(),
                "%s: Failed to delete \"%s\".  This may interfere with future patching or "
                "gameplay.",
                function, path.c_str());
    }
  }
}

}  // namespace Kest::KUPS::FileSystem
