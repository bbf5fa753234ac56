// The boundary search and the range driver: the gear table, the hash, the
// masks around the average size, the refill rule and failures mid-range.
#include "patcher/rechunk/ContentChunking.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <cstring>
#include <string>
#include <vector>

#include "patcher/pipeline/ChunkId.h"
#include "patcher/rechunk/FileChunker.h"
#include "patcher/rechunk/GearTable.h"
#include "patcher/rechunk/tests/RechunkTesting.h"

namespace Kest {
namespace {

using namespace RechunkTesting;

constexpr ChunkingParams k64K{2, 16384, 65536, 262144};

// Runs ChunkRange over [start, end) of `bytes`.
SplitResult Range(const std::vector<uint8_t>& bytes, uint64_t start, uint64_t end, const ChunkingParams& params,
                  FileChunker::ReadFunction read = nullptr) {
  SplitResult out;
  FileChunker::RangeContext context;
  context.read = read ? std::move(read) : MemoryReader(bytes);
  context.chunkFound = [&out](uint64_t id, uint64_t offset, uint32_t size) -> MaybeType<Failure, void> {
    out.chunks.push_back({offset, size, id});
    return kSuccess;
  };
  context.buffer = std::make_unique<uint8_t[]>(params.maximumSize);
  context.fileSize = bytes.size();
  out.result = FileChunker::ChunkRange(context, start, end, params);
  return out;
}

std::vector<uint32_t> Sizes(const std::vector<Chunk>& chunks) {
  std::vector<uint32_t> sizes;
  for (const Chunk& chunk : chunks) sizes.push_back(chunk.size);
  return sizes;
}

// Walks the chunks with a running position: each must start where the one before it ended, and the
// last must reach `end`. A failed ASSERT leaves this helper, not the calling test.
void ExpectTiles(const std::vector<Chunk>& chunks, uint64_t start, uint64_t end) {
  uint64_t position = start;
  for (const Chunk& chunk : chunks) {
    ASSERT_EQ(chunk.offset, position);
    ASSERT_GT(chunk.size, 0u);
    position += chunk.size;
  }
  EXPECT_EQ(position, end);
}

// A low byte equal to the index also makes the 256 entries distinct. The shifts lay the table out
// as 1,024 little-endian bytes on any host, so the digest can be compared with the script's 16
// uppercase hex digits and newline.
TEST(GearTable, LowByteIsTheIndexAndDigestMatchesThePythonCopy) {
  for (int b = 0; b < 256; ++b) EXPECT_EQ(kGearTable[b] & 0xFF, static_cast<uint32_t>(b)) << b;
  uint8_t bytes[1024];
  for (int b = 0; b < 256; ++b) {
    for (int k = 0; k < 4; ++k) bytes[4 * b + k] = static_cast<uint8_t>(kGearTable[b] >> (8 * k));
  }
  char ours[17];
  std::snprintf(ours, sizeof ours, "%016llX", static_cast<unsigned long long>(XXH64(bytes, sizeof bytes, 0)));
  EXPECT_EQ(RunScript("content_chunker.py", {"gear-xxh64"}), std::string(ours) + "\n");
}

// Doubling the hash and adding the same entry g 32 times gives g * (2^32 - 1), which is -g in 32
// bits. That is a fixed point, 2 * (-g) + g = -g, so 100 zeros hash the same as 32.
TEST(GearHash, ThirtyTwoZerosHashToTheNegatedFirstEntry) {
  const std::vector<uint8_t> zeros(100, 0);
  EXPECT_EQ(GearHash(zeros.data(), 32), 0x4C225B00u);
  EXPECT_EQ(GearHash(zeros.data(), 100), 0x4C225B00u);
  EXPECT_EQ(0u - kGearTable[0], 0x4C225B00u);
}

// Zeros hold the hash at 0x4C225B00. For an average of 2^16 the masks have 14 and 18 bits; the
// hash & 0x3FFF is 0x1B00, so neither matches and the maximum or the data decides. For 2^10 the
// small mask is 0xFF, which the low byte 0 meets at the minimum of 256.
TEST(FindChunkBoundary, Cases) {
  const std::vector<uint8_t> zeros(300000, 0);
  const std::vector<uint8_t> random = MakeData(DataKind::Random, 300000, 7);
  struct Case {
    const char* name;
    const std::vector<uint8_t>* data;
    uint64_t count;
    ChunkingParams params;
    uint32_t expected;
  } cases[] = {
      {"no more than the minimum", &random, 16384, k64K, 16384},
      {"fewer than the minimum", &random, 100, k64K, 100},
      {"zeros, average 65536: no mask matches", &zeros, 300000, k64K, 262144},
      {"zeros, limited by the data", &zeros, 200001, k64K, 200001},
      {"zeros, average 1024: the small mask matches", &zeros, 300000, {2, 256, 1024, 4096}, 256},
      {"minimum below 32: no warm-up", &random, 300000, {2, 31, 1024, 4096}, 31},
      {"minimum above maximum, data below it", &random, 1000, {2, 2048, 4096, 512}, 1000},
      {"fixed-size variant", &random, 300000, FixedSizeVariant(k64K), 262144},
      {"fixed-size variant, short", &random, 1000, FixedSizeVariant(k64K), 1000},
  };
  // Data no longer than the minimum comes back whole, even past the maximum: 1,000 bytes with a
  // minimum of 2,048 and a maximum of 512 give 1,000.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FindChunkBoundary(c.data->data(), c.count, c.params), c.expected);
  }
}

// The masks: cuts before the average use (bits - 2) low bits, after it
// (bits + 2); the hash at the cut shows which mask matched.
TEST(FindChunkBoundary, MasksSwitchAtTheAverage) {
  const std::vector<uint8_t> data = MakeData(DataKind::Random, 4 << 20, 11);
  const ChunkingParams params{2, 4096, 16384, 65536};
  size_t before = 0;
  size_t after = 0;
  // Stops when less than a maximum chunk remains, so the end of the data never forces a cut.
  for (uint64_t at = 0; at + 65536 <= data.size();) {
    const uint32_t size = FindChunkBoundary(data.data() + at, data.size() - at, params);
    ASSERT_GE(size, 4096u);
    ASSERT_LE(size, 65536u);
    // Hashing from the chunk's start gives the value the search had at the cut, because a byte is
    // shifted out of the 32-bit hash after 32 more.
    const uint32_t h = GearHash(data.data() + at, size);
    if (size < 65536 && size > 4096) {
      if (size <= 16384) {
        EXPECT_EQ(h & 0xFFF, 0u) << size;
        ++before;
      } else {
        EXPECT_EQ(h & 0xFFFF, 0u) << size;
        ++after;
      }
    }
    at += size;
  }
  // With an average of 2^14 the masks have 12 and 16 bits. The narrow one matches about once in
  // 4,096 positions, so over the 12,288 from minimum to average roughly e^-3, or 5%, of searches
  // reach the wide one. The counts show that both were exercised.
  EXPECT_GT(before, 100u);
  EXPECT_GT(after, 3u);
}

// A minimum that is not a multiple of 4: the last group of four would test
// bytes past the limit; under ASan the buffer ends exactly at the data.
TEST(FindChunkBoundary, GroupsStopAtTheLimit) {
  // 65,536 - 4,097 is 61,439, which is 15,359 groups of four and three bytes over; the other two
  // minimums leave two bytes and one.
  for (uint32_t minimum : {4097u, 4098u, 4099u}) {
    SCOPED_TRACE(minimum);
    const ChunkingParams params{2, minimum, 16384, 65536};
    auto zeros = std::make_unique<uint8_t[]>(65536);
    std::memset(zeros.get(), 0, 65536);
    EXPECT_EQ(FindChunkBoundary(zeros.get(), 65536, params), 65536u);
    EXPECT_EQ(FindChunkBoundary(zeros.get(), 30001, params), 30001u);
    // Three maximum chunks take 196,608 bytes; the 3,392 left are under the minimum and form the
    // last chunk.
    const SplitResult split = Range(std::vector<uint8_t>(200000, 0), 0, 200000, params);
    EXPECT_EQ(Sizes(split.chunks), (std::vector<uint32_t>{65536, 65536, 65536, 3392}));
  }
}

// 600,000 zeros fill two maximum chunks and leave 75,712 bytes. The first two chunks share an id
// although their offsets differ, as the id is computed from the bytes and the hash type.
TEST(ChunkRange, ZerosCutAtTheMaximumOrTheMinimum) {
  const std::vector<uint8_t> zeros(600000, 0);
  SplitResult large = Range(zeros, 0, zeros.size(), k64K);
  EXPECT_EQ(Sizes(large.chunks), (std::vector<uint32_t>{262144, 262144, 75712}));
  const uint64_t id = ComputeChunkId(zeros.data(), 262144, 2);
  EXPECT_EQ(large.chunks[0].id, id);
  EXPECT_EQ(large.chunks[1].id, id);

  // An average of 1,024: the small mask matches the constant hash of zeros.
  for (const ChunkingParams& params : {ChunkingParams{0, 1000, 1024, 16384}, ChunkingParams{0, 256, 1024, 4096}}) {
    SplitResult split = Range(zeros, 0, 10000, params);
    ASSERT_FALSE(split.result.IsFailure());
    // A minimum of 1,000 gives ten equal chunks; 256 gives 39 chunks and a last one of 16 bytes.
    std::vector<uint32_t> expected(10000 / params.minimumSize, params.minimumSize);
    if (10000 % params.minimumSize != 0) expected.push_back(10000 % params.minimumSize);
    EXPECT_EQ(Sizes(split.chunks), expected);
  }
}

// The minimum of 100 and the average of 1,000 have no effect in the fixed-size variant: 163,840
// bytes become two pieces of 65,536 and a rest of 32,768 that starts at 131,072.
TEST(ChunkRange, FixedVariantCutsMaximumPieces) {
  const std::vector<uint8_t> data = MakeData(DataKind::Mixed, 163840, 3);
  const SplitResult split = Range(data, 0, data.size(), FixedSizeVariant({1, 100, 1000, 65536}));
  EXPECT_EQ(Sizes(split.chunks), (std::vector<uint32_t>{65536, 65536, 32768}));
  EXPECT_EQ(split.chunks[2].id, ComputeChunkId(data.data() + 131072, 32768, 1));
}

// A start past the end counts as empty, although an unsigned end - start would wrap. The range 100
// to 16,484 holds exactly the minimum of 16,384 bytes, so it is one chunk, and its offset counts
// from the start of the file.
TEST(ChunkRange, SmallRangesAndEmptyRanges) {
  const std::vector<uint8_t> data = MakeData(DataKind::Random, 70000, 5);
  EXPECT_TRUE(Range(data, 10, 10, k64K).chunks.empty());
  EXPECT_TRUE(Range(data, 20, 10, k64K).chunks.empty());
  const SplitResult small = Range(data, 100, 16484, k64K);
  ASSERT_EQ(small.chunks.size(), 1u);
  EXPECT_EQ(small.chunks[0], (Chunk{100, 16384, ComputeChunkId(data.data() + 100, 16384, 2)}));
}

// Every chunk of a long range but the last has at least the minimum size
// and none more than the maximum; the chunks tile the range.
TEST(ChunkRange, BoundsHoldOverLongRanges) {
  const std::vector<uint8_t> data = MakeData(DataKind::Mixed, 3 << 20, 9);
  for (const ChunkingParams& params :
       {ChunkingParams{0, 4096, 16384, 65536}, ChunkingParams{2, 31, 1024, 4096}, ChunkingParams{1, 4098, 16384, 65536}}) {
    const SplitResult split = Range(data, 17, data.size() - 5, params);
    ASSERT_FALSE(split.result.IsFailure());
    ExpectTiles(split.chunks, 17, data.size() - 5);
    for (size_t i = 0; i + 1 < split.chunks.size(); ++i) {
      EXPECT_GE(split.chunks[i].size, params.minimumSize);
      EXPECT_LE(split.chunks[i].size, params.maximumSize);
    }
    if (params.minimumSize < 32) {
      for (size_t i = 0; i + 1 < split.chunks.size(); ++i) ASSERT_EQ(split.chunks[i].size, 31u);
    }
  }
}

// With a minimum below 32 every search cuts at the minimum, so the end of
// the buffered data is a candidate cut whenever fewer bytes remain: while
// the range goes on the driver reads more instead of cutting there; at the
// range's end it cuts.
TEST(ChunkRange, CutAtTheBufferEndWaitsForMoreData) {
  const ChunkingParams params{2, 31, 1024, 1024};
  const std::vector<uint8_t> data = MakeData(DataKind::Random, 5000, 21);
  std::vector<uint32_t> reads;
  FileChunker::ReadFunction recording = [&](void* buffer, uint64_t offset, uint32_t size) {
    reads.push_back(size);
    std::memcpy(buffer, data.data() + offset, size);
    return MaybeType<Failure, void>(kSuccess);
  };
  const SplitResult ended = Range(data, 0, 1024, params, recording);
  // 1,024 is 33 * 31 + 1: the last byte becomes its own chunk because the range ends there.
  std::vector<uint32_t> expected(33, 31);
  expected.push_back(1);
  EXPECT_EQ(Sizes(ended.chunks), expected);
  EXPECT_EQ(reads, std::vector<uint32_t>{1024});

  reads.clear();
  const SplitResult longer = Range(data, 0, 5000, params, recording);
  // 5,000 is 161 * 31 + 9. Each full buffer leaves one byte over, so a refill has room for 1,023;
  // four reads bring 4,093 bytes and the fifth the remaining 907.
  expected.assign(161, 31);
  expected.push_back(9);
  EXPECT_EQ(Sizes(longer.chunks), expected);
  // 1024, then refills behind the byte left over each time.
  EXPECT_EQ(reads, (std::vector<uint32_t>{1024, 1023, 1023, 1023, 907}));
}

// Minimum, average and maximum are equal, so each read brings one whole chunk. When the third
// fails, the message gains the size and offset, the code 5 is kept, and the two chunks already
// reported stay with the caller.
TEST(ChunkRange, ReadFailureMidRangeKeepsReportedChunks) {
  const std::vector<uint8_t> data = MakeData(DataKind::Zeros, 5 * 4096, 1);
  const ChunkingParams params{2, 4096, 4096, 4096};
  int reads = 0;
  FileChunker::ReadFunction failThird = [&](void* buffer, uint64_t offset, uint32_t size) -> MaybeType<Failure, void> {
    if (++reads == 3) return Failure(5, "Access is denied");
    std::memcpy(buffer, data.data() + offset, size);
    return kSuccess;
  };
  const SplitResult split = Range(data, 0, data.size(), params, failThird);
  ASSERT_TRUE(split.result.IsFailure());
  EXPECT_EQ(split.Message(), "Error reading 4096 bytes at offset 8192: Access is denied");
  EXPECT_EQ(split.result.GetFailure().code, 5);
  EXPECT_EQ(Sizes(split.chunks), (std::vector<uint32_t>{4096, 4096}));
}

// Zeros match neither mask here, so 20,000 bytes would make five chunks. The failure from the
// second call ends the split and comes back without added context; Rechunker cancels a file
// through this same path.
TEST(ChunkRange, CallbackFailureStopsTheRange) {
  const std::vector<uint8_t> data(20000, 0);
  FileChunker chunker(PatchLogger{}, {}, {2, 1024, 4096, 4096});
  int calls = 0;
  auto result = chunker.SplitFile(data.size(), 0, MemoryReader(data),
                                  [&](uint64_t, uint64_t, uint32_t) -> MaybeType<Failure, void> {
                                    if (++calls == 2) return Failure(1, "Cancelled");
                                    return kSuccess;
                                  });
  ASSERT_TRUE(result.IsFailure());
  EXPECT_STREQ(result.GetFailure().GetMessage(), "Cancelled");
  EXPECT_EQ(calls, 2);
}

// Sets the chunker refuses, and a minimum above the maximum, which cuts at
// the maximum without reading past it.
TEST(SplitFile, ChunkingParameterLimits) {
  const std::vector<uint8_t> data = MakeData(DataKind::Random, 10000, 4);
  struct Case {
    const char* name;
    ChunkingParams params;
    const char* message;
  } cases[] = {
      {"average 7", {2, 4, 7, 64}, "Invalid chunking parameters"},
      {"average 2^31", {2, 4, 0x80000000u, 64}, "Invalid chunking parameters"},
      {"maximum 0", {2, 0, 1024, 0}, "Invalid chunking parameters"},
      {"minimum 0", {2, 0, 1024, 4096}, "Invalid chunking parameters"},
      {"minimum 1", {2, 1, 1024, 4096}, ""},
      {"average 8", {2, 4, 8, 64}, ""},
      {"minimum above maximum", {2, 5000, 4096, 1000}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A refused set must be refused for each of these types, before the first chunk is reported.
    for (uint32_t type : {0u, 1u, 2u, 3u, 4u, 6u}) {
      const SplitResult split = Split(data, type, c.params);
      if (*c.message != 0) {
        EXPECT_EQ(split.Message(), c.message);
        EXPECT_EQ(split.result.GetFailure().code, 0);
        EXPECT_TRUE(split.chunks.empty());
      }
    }
  }
  const SplitResult over = Split(data, 0, {2, 5000, 4096, 1000});
  ASSERT_FALSE(over.result.IsFailure());
  ExpectTiles(over.chunks, 0, data.size());
  for (size_t i = 0; i + 1 < over.chunks.size(); ++i) EXPECT_EQ(over.chunks[i].size, 1000u);
}

}  // namespace
}  // namespace Kest
