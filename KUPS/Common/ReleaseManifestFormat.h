// The binary release manifest "releasemanifest" (RLSM). Every number is an
// unsigned 32-bit little-endian value; sections follow without padding:
//   0  magic "RLSM"          4  format version 0x00010001
//   8  project name index    12 release version
//   16 directory count D     20 D directory entries of 20 bytes
//      file count F             F file entries of 44 bytes
//      string count, byte count B, then B bytes of NUL-ended strings
// Directory entry: name index (0xFFFFFFFF: no name), first subdirectory,
// subdirectory count, first file, file count.
// File entry: name index, version, MD5 (16 bytes), flags, size, compressed
// size, 8 reserved bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Kest::KUPS::Common::Rlsm {

inline constexpr uint32_t kMagic = 0x4D534C52;  // "RLSM"
inline constexpr uint32_t kFormatVersion = 0x00010001;
inline constexpr uint32_t kNoName = 0xFFFFFFFFu;

inline constexpr size_t kDirectoryEntrySize = 20;
inline constexpr size_t kFileEntrySize = 44;

// The limits that bound what a damaged or hostile file can make us allocate.
inline constexpr uint32_t kMaxDirectories = 0x100000;
inline constexpr uint32_t kMaxFiles = 0x100000;
inline constexpr uint32_t kMaxStrings = 0x100000;
inline constexpr uint32_t kMaxStringBytes = 0x2000000;

// The longest file within those limits (about 96 MiB): a download of a
// release manifest stops there, as the reader would refuse the rest.
inline constexpr uint64_t kMaxFileBytes = 20 + uint64_t{kMaxDirectories} * kDirectoryEntrySize +
                                          4 + uint64_t{kMaxFiles} * kFileEntrySize + 8 +
                                          kMaxStringBytes;

}  // namespace Kest::KUPS::Common::Rlsm
