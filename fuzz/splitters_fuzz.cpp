// The chunker's splitters over any bytes, as every file type, with small
// chunking sets: each split ends in success or a failure, reads only inside
// the file, and reports chunks that never overlap backwards or exceed the
// maximum size.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "patcher/rechunk/FileChunker.h"

namespace {

constexpr Kest::ChunkingParams kSets[] = {
    {2, 64, 256, 1024},
    {0, 31, 64, 128},
    {1, 300, 256, 200},  // minimum above maximum
    {2, 0, 64, 128},     // refused: a zero minimum
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> key(32);
  for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(i);
  auto read = [data, size](void* buffer, uint64_t offset, uint32_t count) -> Kest::MaybeType<Kest::Failure, void> {
    if (offset > size || count > size - offset) return Kest::Failure(38, "Reached the end of the file");
    if (count != 0) std::memcpy(buffer, data + offset, count);
    return Kest::kSuccess;
  };
  for (const Kest::ChunkingParams& params : kSets) {
    for (uint32_t type = 0; type <= 7; ++type) {
      Kest::FileChunker chunker(Kest::PatchLogger{}, type == 1 ? key : std::vector<uint8_t>{}, params);
      uint64_t lastEnd = 0;
      auto result = chunker.SplitFile(
          size, type, read, [&](uint64_t, uint64_t offset, uint32_t chunkSize) -> Kest::MaybeType<Kest::Failure, void> {
            if (chunkSize == 0 || chunkSize > params.maximumSize || offset + chunkSize > size) std::abort();
            // Pak members may come before the index only in ascending order.
            if (type != 1 && offset != lastEnd) std::abort();
            lastEnd = offset + chunkSize;
            return Kest::kSuccess;
          });
      if (!result.IsFailure() && type != 1 && lastEnd != size) std::abort();
    }
  }
  return 0;
}
