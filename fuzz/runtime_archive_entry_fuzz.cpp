// An archived file's bytes as the runtime reader opens them: read from the
// data file at the entry's offset and inflated into the blocks reads are
// served from ("ZLIB"), or decoded into a digest as soft repair checks an
// entry ("ZLIB" or "NONE"). Input: a flag byte (bit 0: the digest path reads
// "NONE"), the manifest's size of the file (3 bytes, little-endian, its low
// 20 bits: four blocks at most), then the entry. Each path must agree with zlib itself: it succeeds
// exactly when the entry is one zlib stream of that size with nothing
// after it, and then gives its bytes.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "KUPS/reader/ByteStreams.h"
#include "foundation/Crypto.h"
#include "foundation/Logger.h"
#include "fuzz/InflateReference.h"

namespace {

using namespace Kest::KUPS::Reader;

// Bytes around the entry in the data file, never part of it.
constexpr uint8_t kBefore[] = {0x78, 0x9C, 0x03, 0x00};
constexpr uint8_t kAfter[] = {0x00, 0x00, 0xFF, 0xFF, 0x78, 0x9C};

std::vector<uint8_t> Md5Of(const uint8_t* bytes, size_t length) {
  Kest::Md5Digest digest;
  Kest::Md5Init(digest);
  Kest::Md5Update(digest, bytes, length);
  Kest::Md5Final(digest);
  return std::vector<uint8_t>(digest.digest, digest.digest + 16);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int fd = [] {
    // The logger, once made, would set its own level.
    Kest::AcquireLogger();
    Kest::SetMinimumLogLevel(Kest::kLogAlways + 1);
    return memfd_create("kest-archive-entry", MFD_CLOEXEC);
  }();
  if (fd < 0 || size < 4) return 0;
  const bool digestReadsNone = (data[0] & 1) != 0;
  const uint32_t manifestSize = (data[1] | data[2] << 8 | data[3] << 16) & 0xFFFFF;
  const uint8_t* entry = data + 4;
  const uint32_t entrySize = static_cast<uint32_t>(size - 4);
  if (ftruncate(fd, 0) != 0 ||
      pwrite(fd, kBefore, sizeof kBefore, 0) != static_cast<ssize_t>(sizeof kBefore) ||
      pwrite(fd, entry, entrySize, sizeof kBefore) != static_cast<ssize_t>(entrySize) ||
      pwrite(fd, kAfter, sizeof kAfter, sizeof kBefore + entrySize) !=
          static_cast<ssize_t>(sizeof kAfter)) {
    return 0;
  }
  std::vector<uint8_t> expected;
  const bool whole = Kest::Fuzz::InflateWhole(entry, entrySize, manifestSize, expected);

  // Opened for reading: the blocks reads are served from.
  UncompressedBlocks blocks;
  const bool opened = blocks.FromArchive(kTagZlib, fd, sizeof kBefore, entrySize, manifestSize);
  if (manifestSize > 0) {
    if (opened != whole) std::abort();
    if (opened) {
      std::vector<uint8_t> copy(manifestSize);
      if (blocks.Copy(0, manifestSize, copy.data()) != manifestSize || copy != expected) {
        std::abort();
      }
      // A read across a block's end, and one past the file's end.
      const uint64_t at = manifestSize > kUncompressedBlockSize ? kUncompressedBlockSize - 3 : 0;
      uint8_t piece[8];
      const uint32_t got = blocks.Copy(at, sizeof piece, piece);
      if (got != std::min<uint64_t>(sizeof piece, manifestSize - at) ||
          std::memcmp(piece, expected.data() + at, got) != 0 ||
          blocks.Copy(manifestSize, 1, piece) != 0) {
        std::abort();
      }
    }
  }

  // Checked by soft repair: the decoded bytes' digest, limited to the size.
  FileRangeSource source(fd, sizeof kBefore, entrySize);
  Md5Stream md5;
  SizeLimitedSink limited(md5, manifestSize);
  const bool decoded = DecompressByTag(digestReadsNone ? kTagNone : kTagZlib, source, limited) &&
                       limited.LimitCleared();
  if (manifestSize > 0) {
    const bool wanted = digestReadsNone ? entrySize == manifestSize : whole;
    if (decoded != wanted) std::abort();
    if (decoded) {
      const std::vector<uint8_t> digest(md5.Digest(), md5.Digest() + 16);
      if (digest != (digestReadsNone ? Md5Of(entry, entrySize)
                                     : Md5Of(expected.data(), expected.size()))) {
        std::abort();
      }
    }
  }
  return 0;
}
