/*
 * Reads, lays out and stores bundle files. ReadBundleFooter starts at the end of the file: the
 * fixed footer gives the chunk count, and the count gives the table's place, so no chunk data is
 * read. For writing, BundleFileSize sizes a buffer, the chunk bytes go to its front,
 * StoreBundleTable fills the rest and WriteBundleBytes stores it. All of these must see the same
 * entries in the same order, because a chunk's position follows from the sizes before it.
 */
#include "patcher/seed/Bundle.h"

#include "patcher/base/LittleEndian.h"

#include <algorithm>
#include <cstring>

namespace Kest {
MaybeType<Failure, std::vector<BundleEntry>> ReadBundleFooter(FileSystem& fileSystem, FileHandle file,
                                                              uint64_t fileSize) {
  uint8_t footer[kBundleFooterSize];
  // Tested before the read because the offset is an unsigned subtraction, which would wrap for a
  // file shorter than the footer.
  if (fileSize < kBundleFooterSize) return Failure("Truncated bundle");
  auto read = fileSystem.ReadAt(file, fileSize - kBundleFooterSize, footer, sizeof footer);
  if (read.IsFailure()) return std::move(read.GetFailure().PrependContext("Error reading bundle footer"));
  if (std::memcmp(footer + 16, kBundleMagic, 4) != 0) return Failure("Invalid bundle footer magic");
  const uint8_t major = footer[12];
  const uint8_t minor = footer[13];
  if (major > kBundleMajorVersion) {
    return Failure("Unsupported bundle format version {major}.{minor}", uint32_t{major}, uint32_t{minor});
  }
  const uint32_t count = LoadLe32(footer + 8);
  // Applied before the table is allocated, so a damaged count cannot ask for more than 0x100000 x
  // 16 bytes, which is 16 MiB.
  if (count > kMaxBundleChunks) return Failure("Too many chunks in bundle");
  const uint64_t tableSize = uint64_t{kBundleEntrySize} * count;
  // With 100 bytes and a count of 2 the table takes 32 and the footer 20, so 48 data bytes remain
  // and the table is read at offset 48.
  if (fileSize < tableSize + kBundleFooterSize) return Failure("Truncated bundle");
  const uint64_t dataSize = fileSize - tableSize - kBundleFooterSize;

  std::vector<uint8_t> table(tableSize);
  if (tableSize != 0) {
    auto entries = fileSystem.ReadAt(file, dataSize, table.data(), tableSize);
    if (entries.IsFailure()) {
      return std::move(entries.GetFailure().PrependContext("Error reading chunk entries"));
    }
  }
  std::vector<BundleEntry> result(count);
  uint64_t total = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* p = table.data() + uint64_t{kBundleEntrySize} * i;
    BundleEntry& entry = result[i];
    entry.chunkId = LoadLe64(p);
    entry.uncompressedSize = LoadLe32(p + 8);
    entry.compressedSize = LoadLe32(p + 12);
    if (entry.chunkId == 0 || entry.uncompressedSize == 0 || entry.compressedSize == 0) {
      return Failure("Invalid chunk in bundle");
    }
    total += entry.compressedSize;
    if (total > dataSize) return Failure("Truncated chunk in bundle");
  }
  return result;
}

uint64_t BundleFileSize(std::span<const BundleEntry> entries) {
  uint64_t dataSize = 0;
  for (const BundleEntry& entry : entries) dataSize += entry.compressedSize;
  return dataSize + uint64_t{kBundleEntrySize} * entries.size() + kBundleFooterSize;
}

void StoreBundleTable(uint8_t* out, uint64_t bundleId, std::span<const BundleEntry> entries) {
  uint8_t* p = out;
  for (const BundleEntry& entry : entries) {
    StoreLe(p, entry.chunkId, 8);
    StoreLe(p + 8, entry.uncompressedSize, 4);
    StoreLe(p + 12, entry.compressedSize, 4);
    p += kBundleEntrySize;
  }
  StoreLe(p, bundleId, 8);
  StoreLe(p + 8, entries.size(), 4);
  p[12] = kBundleMajorVersion;
  p[13] = kBundleMinorVersion;
  p[14] = p[15] = 0;
  std::memcpy(p + 16, kBundleMagic, 4);
}

std::vector<uint8_t> BuildBundle(uint64_t bundleId, std::span<const BundleEntry> entries,
                                 std::span<const std::span<const uint8_t>> compressedChunks) {
  std::vector<uint8_t> out(BundleFileSize(entries));
  uint8_t* p = out.data();
  for (size_t i = 0; i < entries.size(); ++i) {
    // The pointer moves on by the entry's size even when the chunk is shorter, so later chunks
    // keep the offsets the table implies; bytes not copied stay zero from the vector's
    // construction.
    const size_t size = std::min<size_t>(entries[i].compressedSize, compressedChunks[i].size());
    if (size != 0) std::memcpy(p, compressedChunks[i].data(), size);
    p += entries[i].compressedSize;
  }
  StoreBundleTable(p, bundleId, entries);
  return out;
}

MaybeType<Failure, void> WriteBundleBytes(FileSystem& fileSystem, FileHandle file, std::span<const uint8_t> bytes) {
  // One write, unless the file is too large for one call.
  constexpr uint64_t kMaxWrite = 0x80000000;
  // 5 GiB go out as 2, 2 and 1 GiB at offsets 0, 2 GiB and 4 GiB. An empty span writes nothing and
  // succeeds.
  for (uint64_t offset = 0; offset < bytes.size(); offset += kMaxWrite) {
    const auto size = static_cast<uint32_t>(std::min<uint64_t>(kMaxWrite, bytes.size() - offset));
    auto written = fileSystem.WriteAt(file, offset, bytes.data() + offset, size);
    if (written.IsFailure()) return written;
  }
  return kSuccess;
}

MaybeType<Failure, void> WriteBundle(FileSystem& fileSystem, FileHandle file, uint64_t bundleId,
                                     std::span<const BundleEntry> entries,
                                     std::span<const std::span<const uint8_t>> compressedChunks) {
  const std::vector<uint8_t> bytes = BuildBundle(bundleId, entries, compressedChunks);
  return WriteBundleBytes(fileSystem, file, bytes);
}

}  // namespace Kest
