/*
 * Copies a library file into sealed memory and reads that copy's ELF headers to find the
 * neighbours it needs. SealedCopyOf fills the memory first and seals it last; OriginDependencies
 * then maps the descriptor and goes from the program headers to the dynamic section, from there to
 * the string table, and from the run path to folders on disk. Offsets taken from the file are
 * checked against its size before use, and headers that do not fit end the search with an empty
 * list.
 */
#include "platform/SealedLibrary.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>

#include "platform/FileMapping.h"
#include "platform/FileSystem.h"
#include "platform/Win32Error.h"

namespace Kest::Platform {
namespace {

// F_SEAL_SEAL also locks the set itself, so no seal can be added later.
constexpr unsigned kSeals = F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;
// memfd_create takes names of at most 249 bytes (NAME_MAX less "memfd:").
constexpr size_t kMaxCopyName = 249;

// ELF64 little-endian layout (offsets within each header).
constexpr uint64_t kElfHeaderSize = 64;
constexpr uint64_t kProgramHeaderOffset = 32;  // e_phoff, u64
constexpr uint64_t kProgramHeaderSize = 54;    // e_phentsize, u16
constexpr uint64_t kProgramHeaderCount = 56;   // e_phnum, u16
constexpr uint64_t kMinProgramHeaderSize = 56;
constexpr uint32_t kLoadSegment = 1;     // PT_LOAD
constexpr uint32_t kDynamicSegment = 2;  // PT_DYNAMIC
constexpr uint64_t kDynamicEntrySize = 16;
constexpr uint64_t kTagNeeded = 1;    // DT_NEEDED
constexpr uint64_t kTagStrtab = 5;    // DT_STRTAB
constexpr uint64_t kTagStrsz = 10;    // DT_STRSZ
constexpr uint64_t kTagSoname = 14;   // DT_SONAME
constexpr uint64_t kTagRpath = 15;    // DT_RPATH
constexpr uint64_t kTagRunpath = 29;  // DT_RUNPATH

// Builds a little-endian number byte by byte, so offset needs no alignment: bytes 38 00 (hex) at
// width 2 give 56. A read that leaves the file gives 0.
uint64_t Load(const uint8_t* bytes, uint64_t size, uint64_t offset, unsigned width) {
  uint64_t value = 0;
  // Subtracting from size, with offset checked first, keeps a huge offset from wrapping the sum.
  if (offset > size || width > size - offset) return 0;
  for (unsigned i = 0; i < width; ++i) value |= uint64_t{bytes[offset + i]} << (8 * i);
  return value;
}

struct Segment {
  uint64_t offset;
  uint64_t address;
  uint64_t size;  // bytes in the file
};

// The file offset of a virtual address inside a loaded segment, or
// UINT64_MAX.
uint64_t FileOffsetOf(const std::vector<Segment>& loads, uint64_t address) {
  for (const Segment& load : loads) {
    // size counts bytes in the file, so an address in a segment's zero-filled tail has no offset.
    // With offset 0x1000, address 0x401000 and size 0x200, 0x401010 maps to 0x1010.
    if (address >= load.address && address - load.address < load.size) {
      return load.offset + (address - load.address);
    }
  }
  return UINT64_MAX;
}

// The text at index of the string table [table, table + tableSize); empty
// when it leaves the table or the file.
std::string_view StringAt(const uint8_t* bytes, uint64_t size, uint64_t table,
                          uint64_t tableSize, uint64_t index) {
  if (table > size || tableSize > size - table || index >= tableSize) return {};
  const char* start = reinterpret_cast<const char*>(bytes + table + index);
  const uint64_t room = tableSize - index;
  uint64_t length = 0;
  while (length < room && start[length] != '\0') ++length;
  // No NUL before the table's end: the text is refused rather than cut.
  if (length == room) return {};
  return std::string_view(start, length);
}

// The folders of a run path that begin with "$ORIGIN" or "${ORIGIN}", each
// with folder in place of it.
std::vector<std::string> OriginFolders(std::string_view runPath, const std::string& folder) {
  std::vector<std::string> folders;
  // With folder "/opt/app", "$ORIGIN/../lib:/usr/lib" yields "/opt/app/../lib" alone.
  for (size_t start = 0; start <= runPath.size();) {
    size_t end = runPath.find(':', start);
    if (end == std::string_view::npos) end = runPath.size();
    std::string_view entry = runPath.substr(start, end - start);
    start = end + 1;
    for (std::string_view token : {std::string_view("${ORIGIN}"), std::string_view("$ORIGIN")}) {
      if (!entry.starts_with(token)) continue;
      const std::string_view rest = entry.substr(token.size());
      // "$ORIGINAL" starts with the token but names something else.
      if (!rest.empty() && rest.front() != '/') break;
      folders.push_back(folder + std::string(rest));
      break;
    }
  }
  return folders;
}

}  // namespace

int SealedCopyOf(int descriptor, const std::string& name) {
  struct stat file {};
  if (::fstat(descriptor, &file) != 0) {
    SetLastErrorFromErrno();
    return -1;
  }
  if (!S_ISREG(file.st_mode)) {
    SetLastErrorFromErrno(S_ISDIR(file.st_mode) ? EISDIR : EINVAL);
    return -1;
  }
  // Without MFD_ALLOW_SEALING the copy would start out closed to new seals and F_ADD_SEALS would
  // fail.
  const int copy =
      ::memfd_create(name.substr(0, kMaxCopyName).c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (copy < 0) {
    SetLastErrorFromErrno();
    return -1;
  }
  off_t offset = 0;
  while (offset < file.st_size) {
    // Given an offset of its own, sendfile leaves the position of the borrowed descriptor alone
    // and advances offset by what it sent, so a short transfer continues in the next round.
    const ssize_t sent = ::sendfile(copy, descriptor, &offset,
                                    static_cast<size_t>(file.st_size - offset));
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) {
      // A file that shrank while it was copied ends short: refused as well.
      SetLastErrorFromErrno(sent < 0 ? errno : EIO);
      ::close(copy);
      return -1;
    }
  }
  // Done after the copying, since F_SEAL_WRITE would refuse those writes.
  if (::fcntl(copy, F_ADD_SEALS, kSeals) != 0) {
    // errno is recorded before close can change it.
    SetLastErrorFromErrno();
    ::close(copy);
    return -1;
  }
  return copy;
}

std::string SealedCopyPath(int copy) { return "/proc/self/fd/" + std::to_string(copy); }

std::vector<std::string> OriginDependencies(int copy, const std::string& folder,
                                            std::string* soname) {
  std::vector<std::string> found;
  if (soname != nullptr) soname->clear();
  ReadOnlyFileMapping mapping;
  if (!mapping.Map(copy)) return found;
  const uint8_t* bytes = mapping.data();
  const uint64_t size = mapping.size();
  static constexpr uint8_t kMagic[] = {0x7f, 'E', 'L', 'F', 2 /* 64-bit */, 1 /* little */};
  if (size < kElfHeaderSize || !std::equal(std::begin(kMagic), std::end(kMagic), bytes)) {
    return found;
  }
  const uint64_t headers = Load(bytes, size, kProgramHeaderOffset, 8);
  const uint64_t entrySize = Load(bytes, size, kProgramHeaderSize, 2);
  const uint64_t count = Load(bytes, size, kProgramHeaderCount, 2);
  // Dividing avoids overflow in count * entrySize: with size 1000, headers 64 and entrySize 56, at
  // most 936 / 56 = 16 entries fit.
  if (entrySize < kMinProgramHeaderSize || headers > size ||
      count > (size - headers) / entrySize) {
    return found;
  }
  std::vector<Segment> loads;
  Segment dynamic{0, 0, 0};
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t at = headers + i * entrySize;
    const uint64_t type = Load(bytes, size, at, 4);
    const Segment segment{Load(bytes, size, at + 8, 8), Load(bytes, size, at + 16, 8),
                          Load(bytes, size, at + 32, 8)};
    if (type == kLoadSegment) loads.push_back(segment);
    if (type == kDynamicSegment) dynamic = segment;
  }
  // Zero size also covers a file with no dynamic segment.
  if (dynamic.size == 0 || dynamic.offset > size || dynamic.size > size - dynamic.offset) {
    return found;
  }
  // Names are string-table indexes here; they are resolved after the loop because the table's
  // address may come later in the section.
  std::vector<uint64_t> needed;
  uint64_t strtab = 0;
  uint64_t strsz = 0;
  uint64_t runPath = UINT64_MAX;
  uint64_t ownName = UINT64_MAX;
  for (uint64_t at = dynamic.offset; at + kDynamicEntrySize <= dynamic.offset + dynamic.size;
       at += kDynamicEntrySize) {
    const uint64_t tag = Load(bytes, size, at, 8);
    const uint64_t value = Load(bytes, size, at + 8, 8);
    if (tag == 0) break;  // DT_NULL
    if (tag == kTagNeeded) needed.push_back(value);
    if (tag == kTagStrtab) strtab = value;
    if (tag == kTagStrsz) strsz = value;
    if (tag == kTagSoname) ownName = value;
    // A run path wins over an old-style one, as in the loader.
    if (tag == kTagRunpath || (tag == kTagRpath && runPath == UINT64_MAX)) runPath = value;
  }
  // DT_STRTAB holds a virtual address, not a file offset, so it goes through the load segments.
  const uint64_t table = FileOffsetOf(loads, strtab);
  if (table == UINT64_MAX) return found;
  if (soname != nullptr && ownName != UINT64_MAX) {
    *soname = StringAt(bytes, size, table, strsz, ownName);
  }
  // Checked after the SONAME, so a library without a run path still reports its name.
  if (runPath == UINT64_MAX) return found;
  const std::vector<std::string> folders =
      OriginFolders(StringAt(bytes, size, table, strsz, runPath), folder);
  for (const uint64_t index : needed) {
    const std::string_view name = StringAt(bytes, size, table, strsz, index);
    // The loader opens a needed name with a slash as a path, without searching the run path.
    if (name.empty() || name.find('/') != std::string_view::npos) continue;
    for (const std::string& candidate : folders) {
      std::string path = candidate + "/" + std::string(name);
      if (!GetFileSystem().Access(path.c_str(), kAccessExists)) continue;
      found.push_back(std::move(path));
      break;
    }
  }
  return found;
}

}  // namespace Kest::Platform
