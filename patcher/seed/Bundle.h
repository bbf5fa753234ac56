// The bundle file: the zstd-compressed bytes of a list of chunks, then a
// table of those chunks, then a fixed footer. Stateless; any thread.
//
// Layout (integers little-endian), N chunks, D data bytes:
//   0        D bytes   each chunk's compressed bytes in table order, no gaps
//   D        16 x N    BundleEntry: u64 chunk id, u32 uncompressed size,
//                      u32 compressed size
//   D+16N    20        footer: u64 bundle id, u32 N, u8 major (1), u8 minor
//                      (0), 2 reserved bytes, "KBUN"
// No offsets are stored: entry i starts at the sum of the compressed sizes
// before it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "foundation/Failure.h"
#include "patcher/base/FileSystem.h"

namespace Kest {

struct BundleEntry {
  uint64_t chunkId = 0;
  uint32_t uncompressedSize = 0;
  uint32_t compressedSize = 0;

  bool operator==(const BundleEntry&) const = default;
};

inline constexpr uint32_t kBundleEntrySize = 16;
inline constexpr uint32_t kBundleFooterSize = 20;
inline constexpr char kBundleMagic[4] = {'K', 'B', 'U', 'N'};
inline constexpr uint8_t kBundleMajorVersion = 1;
inline constexpr uint8_t kBundleMinorVersion = 0;
// Most chunks one bundle may list.
inline constexpr uint32_t kMaxBundleChunks = 0x100000;

// Reads the chunk table of the open bundle `file` of `fileSize` bytes (at
// least 20) through `fileSystem.ReadAt`. Read failures keep their code under
// the context "Error reading bundle footer" or "Error reading chunk
// entries"; format faults have code 0. Neither opens nor closes the file.
MaybeType<Failure, std::vector<BundleEntry>> ReadBundleFooter(FileSystem& fileSystem, FileHandle file,
                                                              uint64_t fileSize);

// S: the data region, the chunk table and the footer.
uint64_t BundleFileSize(std::span<const BundleEntry> entries);

// Writes the chunk table of `entries` and the footer (16 x N + 20 bytes)
// at `out`.
void StoreBundleTable(uint8_t* out, uint64_t bundleId, std::span<const BundleEntry> entries);

// The whole bundle file in one buffer: `compressedChunks[i]` holds the
// compressed bytes of `entries[i]` (its compressedSize bytes).
std::vector<uint8_t> BuildBundle(uint64_t bundleId, std::span<const BundleEntry> entries,
                                 std::span<const std::span<const uint8_t>> compressedChunks);

// A built bundle file stored with one write at offset 0 of `file` (more
// only past 2 GiB).
MaybeType<Failure, void> WriteBundleBytes(FileSystem& fileSystem, FileHandle file, std::span<const uint8_t> bytes);

// BuildBundle stored with one write at offset 0 of `file`.
MaybeType<Failure, void> WriteBundle(FileSystem& fileSystem, FileHandle file, uint64_t bundleId,
                                     std::span<const BundleEntry> entries,
                                     std::span<const std::span<const uint8_t>> compressedChunks);

}  // namespace Kest
