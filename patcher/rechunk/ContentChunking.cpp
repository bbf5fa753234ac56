#include "patcher/rechunk/ContentChunking.h"

#include <algorithm>
#include <bit>

#include "patcher/rechunk/GearTable.h"

namespace Kest {

bool ValidChunkingParams(const ChunkingParams& params) {
  return params.averageSize >= kMinAverageChunkSize && params.averageSize <= kMaxAverageChunkSize &&
         params.minimumSize != 0 && params.maximumSize != 0;
}

ChunkingParams FixedSizeVariant(const ChunkingParams& params) {
  return {params.hashType, params.maximumSize, params.maximumSize, params.maximumSize};
}

uint32_t GearHash(const uint8_t* data, uint64_t count) {
  uint32_t h = 0;
  for (uint64_t i = count > 32 ? count - 32 : 0; i < count; ++i) h = (h << 1) + kGearTable[data[i]];
  return h;
}

// One step of the rolling hash over data[index]; a cut after that byte when
// the masked bits are all zero.
#define KEST_GEAR_STEP(index, mask) \
  h = (h << 1) + kGearTable[data[index]]; \
  if ((h & (mask)) == 0) return (index) + 1

uint32_t FindChunkBoundary(const uint8_t* data, uint64_t count, const ChunkingParams& params) {
  const uint32_t minimum = params.minimumSize;
  if (count <= minimum) return static_cast<uint32_t>(count);
  const uint32_t limit = static_cast<uint32_t>(std::min<uint64_t>(count, params.maximumSize));

  // The hash depends only on the last 32 bytes, so 32 bytes before the
  // minimum give the value rolled over everything before it.
  uint32_t h = 0;
  if (minimum >= 32) h = GearHash(data + minimum - 32, 32);

  const uint32_t average = std::clamp(params.averageSize, kMinAverageChunkSize, kMaxAverageChunkSize);
  const int bits = std::bit_width(average) - 1;
  const uint32_t maskS = 0xFFFFFFFFu >> (34 - bits);  // bits - 2 low bits, before the average
  const uint32_t maskL = 0xFFFFFFFFu >> (30 - bits);  // bits + 2 low bits, after it
  if ((h & maskS) == 0) return minimum;

  const uint32_t limit4 = limit & ~3u;
  const uint32_t bound = std::min(limit4, average);
  uint32_t i = minimum;
  // Groups of four, the bound tested before each group only. A group never
  // reads past `limit`: with a minimum that is not a multiple of 4 the last
  // group may start within three bytes of it.
  while (i < bound) {
    if (limit - i < 4) {
      for (; i < limit; ++i) {
        KEST_GEAR_STEP(i, maskS);
      }
      return limit;
    }
    KEST_GEAR_STEP(i, maskS);
    KEST_GEAR_STEP(i + 1, maskS);
    KEST_GEAR_STEP(i + 2, maskS);
    KEST_GEAR_STEP(i + 3, maskS);
    i += 4;
  }
  while (i < limit4 && limit - i >= 4) {
    KEST_GEAR_STEP(i, maskL);
    KEST_GEAR_STEP(i + 1, maskL);
    KEST_GEAR_STEP(i + 2, maskL);
    KEST_GEAR_STEP(i + 3, maskL);
    i += 4;
  }
  // The last bytes, with the larger mask even before the average.
  for (; i < limit; ++i) {
    KEST_GEAR_STEP(i, maskL);
  }
  return limit;
}

#undef KEST_GEAR_STEP

}  // namespace Kest
