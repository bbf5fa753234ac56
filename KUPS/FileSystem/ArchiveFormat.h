// The archive pair: an index file ("<name>.kaf") and its data file
// ("<name>.kaf.dat"). The index is read whole, checked once and then used in
// place: entries and names are decoded from the buffer field by field, never
// copied. Stateless helpers; an ArchiveIndex is used by one thread at a time
// (lookups on a checked index may run on any number of threads).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace Kest::KUPS::FileSystem {

inline constexpr uint32_t kArchiveMagic = 0x18BE0EF0u;
inline constexpr uint32_t kArchiveVersion = 1;
// magic, version, reserved, file list offset, string table offset
inline constexpr uint32_t kArchiveHeaderSize = 20;
inline constexpr uint32_t kArchiveEntrySize = 16;
inline constexpr const char* kIndexExtension = "kaf";
inline constexpr const char* kDataExtension = "kaf.dat";

struct ArchiveEntry {
  uint32_t hash = 0;
  uint32_t offset = 0;
  uint32_t size = 0;
  uint32_t stringIndex = 0;
};

// The qualified names the checks log under.
struct ArchiveLogNames {
  const char* read;         // magic, version, entries
  const char* setPointers;  // header size and offsets
};

// An index buffer (owned by the caller) and what its checks found. Until
// both checks passed it has no entries.
class ArchiveIndex {
 public:
  // The header checks: at least 20 bytes, magic and version, the file list,
  // the string table's header and its records wholly inside the buffer.
  // False (logged under `names`, `path` being the index path) otherwise.
  bool SetPointers(const uint8_t* data, size_t size, const ArchiveLogNames& names,
                   const char* path);
  // The entry checks against the data file's size: every entry's bytes lie
  // inside the data file, every string index names a record that lies
  // wholly inside the index and ends with a NUL, every entry has a name,
  // carries its hash and sorts after the entry before it (so no name is
  // listed twice). False (logged) otherwise; on success Total() is the sum
  // of the data sizes and every entry is found by its name.
  bool CheckEntries(uint64_t dataFileSize, const ArchiveLogNames& names, const char* path);

  // Forgets the buffer: no entries, total 0.
  void Clear();

  bool IsValid() const { return valid_; }
  uint32_t Count() const { return valid_ ? count_ : 0; }
  uint64_t Total() const { return valid_ ? total_ : 0; }
  ArchiveEntry Entry(uint32_t index) const;
  // The name of a string record (up to its first NUL).
  std::string_view Name(uint32_t stringIndex) const;
  // The entry whose name equals `name` ignoring ASCII case: binary search of
  // the file list by (hash, name). False when absent or not checked.
  bool Find(const char* name, ArchiveEntry* entry) const;
  // The position in the file list of the entry with `hash` whose name equals
  // `name` ignoring ASCII case; -1 when absent or not checked.
  int64_t LookUp(uint32_t hash, std::string_view name) const;

 private:
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  uint32_t count_ = 0;
  size_t entries_ = 0;      // offset of the first entry
  size_t stringTable_ = 0;  // offset of the string table
  uint32_t stringCount_ = 0;
  uint64_t total_ = 0;
  bool pointersSet_ = false;
  bool valid_ = false;
};

// A little-endian u32 at `data`.
inline uint32_t ReadLe32(const uint8_t* data) {
  return static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
         static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24;
}

// The order of the file list: hash as unsigned, then the name ignoring ASCII
// case (_stricmp order). Negative, 0 or positive.
int CompareArchiveKey(uint32_t hashA, std::string_view nameA, uint32_t hashB,
                      std::string_view nameB);

// The existing file of `folder` named `name`: the exact path when it is a
// file, else the one file of the folder's disk listing whose name equals it
// ignoring ASCII case (the first in listing order). Empty when none.
std::string FindFileNoCase(const std::string& folder, const std::string& name);

// The data file of an index path: FindFileNoCase of its folder and its name
// + ".dat". Empty when there is none.
std::string FindArchiveDataFile(const std::string& indexPath);

// Deletes an index file and its data file (FindArchiveDataFile, else the
// index path + ".dat"); each failure for an existing file is logged under
// `function`.
void DeleteArchivePair(const std::string& indexPath, const char* function);

}  // namespace Kest::KUPS::FileSystem
