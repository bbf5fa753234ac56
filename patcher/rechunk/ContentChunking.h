// Content-defined chunking: where a chunk ends. A 32-bit gear hash rolls
// over the data; a chunk ends where its low bits are all zero, with a
// minimum, an average and a maximum size and two masks around the average
// (fewer bits before it, more after it). The cut points must match the
// release chunker's bit for bit. Stateless; any thread.
#pragma once

#include <cstdint>

namespace Kest {

// The parameter set under which one file is chunked (a manifest chunking
// parameter set, also stored in the file's patch-database row).
struct ChunkingParams {
  uint8_t hashType = 0;      // selects the chunk id function (ComputeChunkId)
  uint32_t minimumSize = 0;  // no cut before this many bytes, but at a range's end
  uint32_t averageSize = 0;  // where the masks switch
  uint32_t maximumSize = 0;  // no chunk is longer; also the read buffer's size

  bool operator==(const ChunkingParams&) const = default;
};

// Averages whose log2 puts the masks' shift counts out of range, a zero
// minimum (the search would cut empty chunks) and a zero maximum (nothing
// would ever be read) are refused by the splitters: both would never end.
inline constexpr uint32_t kMinAverageChunkSize = 8;
inline constexpr uint32_t kMaxAverageChunkSize = 0x7FFFFFFF;

// True when FileChunker can cut with `params`.
bool ValidChunkingParams(const ChunkingParams& params);

// The same set with the minimum and average replaced by the maximum: every
// range is cut into pieces of exactly the maximum size, the last shorter.
ChunkingParams FixedSizeVariant(const ChunkingParams& params);

// The rolling hash of the last 32 bytes of `data[0, count)` (all of them
// when fewer), as the boundary search sees it after its warm-up.
uint32_t GearHash(const uint8_t* data, uint64_t count);

// The length of the chunk that starts at `data`, with `count` bytes
// available there: `count` itself when it is at most the minimum, else a
// cut found by the hash, else min(count, maximum). The search tests no byte
// at or past min(count, maximum). Averages outside ValidChunkingParams are
// clamped rather than shifted out of range; a zero minimum returns 0.
uint32_t FindChunkBoundary(const uint8_t* data, uint64_t count, const ChunkingParams& params);

}  // namespace Kest
