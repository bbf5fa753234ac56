/*
 * Runs ChunkCache over an in-memory file system and checks both ways it can store chunks. The mode
 * is settled while the cache is constructed: it keeps chunks in a temporary file, or in memory
 * when creating that file fails. So a test that wants memory mode injects the CreateTemporaryFile
 * fault before it builds the cache. The parameterised tests run in both modes, and the plain ones
 * cover what belongs to one mode: the capacity limit in memory, and returned read and write errors
 * with a file.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "patcher/base/FailureCode.h"
#include "patcher/base/tests/MemoryFileSystem.h"
#include "patcher/base/tests/PatcherTestSupport.h"
#include "patcher/pipeline/ChunkCache.h"

namespace Kest {
namespace {

using PatcherTesting::FaultRule;
using PatcherTesting::FsFault;
using PatcherTesting::FsOp;
using PatcherTesting::MemoryFileSystem;

// Byte i is seed + 7 * i modulo 256, so Bytes(3, 1) is 1, 8, 15. Two different seeds differ at
// each index, which lets a comparison tell whose data came back.
std::vector<uint8_t> Bytes(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
  return bytes;
}

class ChunkCacheTest : public ::testing::TestWithParam<bool> {
 protected:
  // File mode unless the parameter asks for memory mode, with 100 bytes.
  std::unique_ptr<ChunkCache> MakeCache() {
    if (!GetParam()) fs_.InjectFault({FsOp::CreateTemporaryFile, "", 0, -1, FsFault::AccessDenied});
    ChunkCacheOptions options;
    options.directory = "/cache";
    options.memoryCapacity = 100;
    options.logger.callback = log_.Callback();
    auto cache = std::make_unique<ChunkCache>(fs_, options);
    // EXPECT rather than ASSERT, because a fatal gtest assertion returns void and cannot be used
    // in a function that returns a value.
    EXPECT_EQ(cache->IsFileMode(), GetParam());
    return cache;
  }

  MemoryFileSystem fs_;
  PatcherTesting::RecordingCallback log_;
};

TEST_P(ChunkCacheTest, StoresEachIdOnceAndChecksTheSize) {
  auto cache = MakeCache();
  // The third buffer has the size of the first but other contents, so an overwrite under id 1
  // would show in the comparison below.
  const auto a = Bytes(40, 1), b = Bytes(60, 2), other = Bytes(40, 3);
  ASSERT_FALSE(cache->Put(1, a.data(), 40).IsFailure());
  ASSERT_FALSE(cache->Put(2, b.data(), 60).IsFailure());
  ASSERT_FALSE(cache->Put(1, other.data(), 40).IsFailure());  // kept as it was
  // 40 + 60: the repeated Put adds nothing. Counted again it would make 140, above the memory
  // mode's limit.
  EXPECT_EQ(cache->TotalBytes(), 100u);

  std::vector<uint8_t> out(60);
  ASSERT_FALSE(cache->Get(1, out.data(), 40).IsFailure());
  EXPECT_EQ(0, std::memcmp(out.data(), a.data(), 40));
  ASSERT_FALSE(cache->Get(2, out.data(), 60).IsFailure());
  EXPECT_EQ(out, b);
  // Id 3 was never stored; ids 1 and 2 are asked for with one byte too many and one too few. A
  // wrong size gives the same failure as an unknown id.
  for (auto [id, size] : {std::pair<uint64_t, uint32_t>{3, 40}, {1, 41}, {2, 59}}) {
    auto missing = cache->Get(id, out.data(), size);
    ASSERT_TRUE(missing.IsFailure());
    EXPECT_STREQ(missing.GetFailure().GetMessage(), "Chunk not found");
    EXPECT_EQ(missing.GetFailure().code, FailureCode::CorruptData);
  }
}

TEST_P(ChunkCacheTest, LeavesNoFileBehind) {
  {
    // The inner scope destroys the cache before the open handles are counted.
    auto cache = MakeCache();
    const auto a = Bytes(10, 1);
    ASSERT_FALSE(cache->Put(1, a.data(), 10).IsFailure());
    if (GetParam()) {
      // Listed while the cache is still alive: its temporary file does not show even then.
      auto listed = fs_.ListFilePaths("/cache", true, true, nullptr);
      ASSERT_FALSE(listed.IsFailure());
      EXPECT_TRUE(listed.GetValue().empty());
    }
  }
  EXPECT_EQ(fs_.OpenHandleCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Modes, ChunkCacheTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "File" : "Memory"; });

TEST(ChunkCacheMemory, CapacityIsAHardLimitAndTheFallbackIsReported) {
  MemoryFileSystem fs;
  fs.InjectFault({FsOp::CreateTemporaryFile, "", 0, -1, FsFault::AccessDenied});
  PatcherTesting::RecordingCallback log;
  ChunkCacheOptions options;
  options.memoryCapacity = 100;
  options.logger.callback = log.Callback();
  ChunkCache cache(fs, options);
  const auto records = log.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, kPatchLogWarning);
  // rfind with position 0 tests for a prefix; what follows it is left open.
  EXPECT_EQ(records[0].message.rfind("Error creating chunk cache file: ", 0), 0u) << records[0].message;

  const auto bytes = Bytes(100, 1);
  ASSERT_FALSE(cache.Put(1, bytes.data(), 99).IsFailure());
  // 99 + 2 would be 101. The refused chunk must leave the total at 99, or the one-byte Put after
  // it would not fit.
  auto over = cache.Put(2, bytes.data(), 2);
  ASSERT_TRUE(over.IsFailure());
  EXPECT_STREQ(over.GetFailure().GetMessage(), "In-memory chunk cache reached maximum size of 100 bytes");
  ASSERT_FALSE(cache.Put(3, bytes.data(), 1).IsFailure());  // exactly full
  ASSERT_FALSE(cache.Put(1, bytes.data(), 99).IsFailure());  // already stored
  EXPECT_TRUE(cache.Put(4, bytes.data(), 1).IsFailure());
}

TEST(ChunkCacheMemory, DefaultCapacityIs128MiB) {
  MemoryFileSystem fs;
  fs.InjectFault({FsOp::CreateTemporaryFile, "", 0, -1, FsFault::AccessDenied});
  ChunkCache cache(fs, {});
  const auto bytes = Bytes(1 << 20, 1);
  // 128 chunks of 1048576 bytes make 134217728, so the limit is reached exactly and one more byte
  // fails.
  for (uint64_t id = 1; id <= 128; ++id) ASSERT_FALSE(cache.Put(id, bytes.data(), 1 << 20).IsFailure()) << id;
  EXPECT_EQ(cache.TotalBytes(), 134217728u);
  auto over = cache.Put(129, bytes.data(), 1);
  ASSERT_TRUE(over.IsFailure());
  EXPECT_STREQ(over.GetFailure().GetMessage(), "In-memory chunk cache reached maximum size of 134217728 bytes");
}

TEST(ChunkCacheFile, WriteAndReadFailuresAreReturned) {
  MemoryFileSystem fs;
  ChunkCache cache(fs, {});
  ASSERT_TRUE(cache.IsFileMode());
  const auto bytes = Bytes(10, 1);
  // The count of 1 uses the fault up on the next write, so the second Put below goes through.
  fs.InjectFault({FsOp::WriteAt, "", 0, 1, FsFault::DiskFull});
  auto full = cache.Put(1, bytes.data(), 10);
  ASSERT_TRUE(full.IsFailure());
  EXPECT_EQ(full.GetFailure().code, FailureCode::NotEnoughDiskSpace);
  // Not stored: a later Put stores it.
  std::vector<uint8_t> out(10);
  EXPECT_TRUE(cache.Get(1, out.data(), 10).IsFailure());
  ASSERT_FALSE(cache.Put(1, bytes.data(), 10).IsFailure());
  fs.InjectFault({FsOp::ReadAt, "", 0, 1, FsFault::AccessDenied});
  auto denied = cache.Get(1, out.data(), 10);
  ASSERT_TRUE(denied.IsFailure());
  EXPECT_EQ(denied.GetFailure().code, FailureCode::AccessDenied);
  ASSERT_FALSE(cache.Get(1, out.data(), 10).IsFailure());
  EXPECT_EQ(out, bytes);
}

}  // namespace
}  // namespace Kest
