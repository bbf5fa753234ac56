// The chunker against the Python chunker of the test release builder
// (tests/scripts/content_chunker.py), written from the chunking rules
// alone: identical cuts and ids on several kinds of data and sets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "patcher/rechunk/FileChunker.h"
#include "patcher/rechunk/tests/RechunkTesting.h"

namespace Kest {
namespace {

using namespace RechunkTesting;

struct Case {
  const char* name;
  ChunkingParams params;
  bool fixed;
  size_t size;  // bytes of each kind of data
  bool slow;    // also run Python's byte-by-byte search
};

// C++ chunks of [start, end) of `bytes`, as one range.
std::vector<Chunk> CppChunks(const std::vector<uint8_t>& bytes, uint64_t start, uint64_t end,
                             const ChunkingParams& params) {
  std::vector<Chunk> chunks;
  FileChunker::RangeContext context;
  context.read = MemoryReader(bytes);
  context.chunkFound = [&chunks](uint64_t id, uint64_t offset, uint32_t size) -> MaybeType<Failure, void> {
    chunks.push_back({offset, size, id});
    return kSuccess;
  };
  context.buffer = std::make_unique<uint8_t[]>(params.maximumSize);
  auto result = FileChunker::ChunkRange(context, start, end, params);
  EXPECT_FALSE(result.IsFailure());
  return chunks;
}

TEST(PythonChunker, SameCutsAndIds) {
  const Case cases[] = {
      {"4/16/64 KiB, SHA-256 ids", {2, 4096, 16384, 65536}, false, 2 << 20, false},
      {"16/64/256 KiB, PBKDF2 ids", {0, 16384, 65536, 262144}, false, 2 << 20, false},
      {"minimum below 32", {2, 20, 1024, 4096}, false, 200000, false},
      {"minimum 4,098 with 16/64 KiB", {1, 4098, 16384, 65536}, false, 2 << 20, false},
      {"minimum 4,098, byte by byte", {1, 4098, 16384, 65536}, false, 300000, true},
      {"average 1,024, SHA-512 ids", {1, 256, 1024, 4096}, false, 1 << 20, false},
      {"average 1,024, byte by byte", {2, 258, 1024, 4096}, false, 100000, true},
      {"fixed-size variant", {0, 4096, 16384, 65536}, true, 1 << 20, false},
  };
  const DataKind kinds[] = {DataKind::Random, DataKind::Text, DataKind::Zeros, DataKind::Mixed};
  const char* const kindNames[] = {"random", "text", "zeros", "mixed"};
  TempDir dir;
  std::vector<PythonJob> jobs;
  std::vector<std::vector<Chunk>> expected;
  std::vector<std::string> names;
  uint32_t seed = 1;
  for (const Case& c : cases) {
    for (size_t k = 0; k < 4; ++k) {
      const std::vector<uint8_t> data = MakeData(kinds[k], c.size, seed);
      const std::string file = dir.File("data" + std::to_string(seed++));
      WriteFile(file, data);
      // The whole file, or a range that starts and ends inside it.
      const uint64_t start = k % 2 == 0 ? 0 : 13;
      const uint64_t end = k % 2 == 0 ? c.size : c.size - 7;
      jobs.push_back({file, start, end, c.params, c.fixed, c.slow});
      expected.push_back(CppChunks(data, start, end, c.fixed ? FixedSizeVariant(c.params) : c.params));
      names.push_back(std::string(c.name) + ", " + kindNames[k] + ", from " + std::to_string(start));
    }
  }
  const std::vector<std::vector<Chunk>> python = PythonChunks(dir, jobs);
  ASSERT_EQ(python.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(names[i]);
    ASSERT_EQ(python[i].size(), expected[i].size());
    for (size_t j = 0; j < expected[i].size(); ++j) {
      ASSERT_EQ(python[i][j], expected[i][j]) << "chunk " << j << " at " << expected[i][j].offset;
    }
  }
}

}  // namespace
}  // namespace Kest
