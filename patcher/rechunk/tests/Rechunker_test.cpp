// The rechunker stage: rows as the chunker cuts the file, the path ids, the
// events, failures, and the stop while a file is being cut.
#include "patcher/rechunk/Rechunker.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "patcher/base/FailureCode.h"
#include "patcher/base/PosixFileSystem.h"
#include "patcher/base/tests/MemoryFileSystem.h"
#include "patcher/base/tests/PatcherTestSupport.h"
#include "patcher/rechunk/tests/RechunkTesting.h"

namespace Kest {
namespace {

using namespace RechunkTesting;
using PatcherTesting::FsOp;
using PatcherTesting::MemoryFileSystem;
using PatcherTesting::RecordingCallback;

// The values are the algorithm version, then the minimum, average and maximum chunk size. With the
// maximum at 16384, the 300000-byte file below must come out as at least 19 chunks, so rows and
// offsets beyond the first get tested.
constexpr ChunkingParams kSmall{2, 1024, 4096, 16384};
constexpr auto kWait = std::chrono::seconds(30);

// The wait uses EXPECT because an ASSERT cannot return from a function with a value. After a
// timeout the failure is recorded, but get() still blocks until the result comes. get() also
// empties the future, so pass each one here once.
Rechunker::Result Take(std::future<Rechunker::Result>& future) {
  EXPECT_EQ(future.wait_for(kWait), std::future_status::ready);
  return future.get();
}

// Gives an empty string for a success, so the result can be compared or streamed into an assertion
// without checking first which kind it is.
std::string MessageOf(const Rechunker::Result& result) {
  return result.IsFailure() ? result.GetFailure().GetMessage() : "";
}

// Works out the expected path id apart from the stage: XXH64 with seed 0 over the bytes of the
// relative path as it was queued, without the install root and without changing separators.
uint64_t IdOf(const std::string& path) { return XXH64(path.data(), path.size(), 0); }

// Split cuts the same bytes directly and gives the expected chunks. What is tested here is
// therefore what the stage adds: reading through the file system, the path id in each row, the row
// order and the match between a future and its file.
TEST(Rechunker, RowsAreTheChunkersCutsForEachType) {
  TempDir dir;
  const Fixture wad = MakeFixture(dir, "archive.wad", {"wad", "--version", "3", "--entries", "5"});
  struct Case {
    std::string path;
    std::vector<uint8_t> bytes;
    uint32_t type;
  } cases[] = {
      {"plain/a.bin", MakeData(DataKind::Mixed, 300000, 1), 0},
      {"pe/b.exe", MakeData(DataKind::Random, 70000, 2), 99},  // not a PE image: cut as a whole
      {"fixed/c.dat", MakeData(DataKind::Text, 100001, 3), 4},
      {"fixed/d.dat", MakeData(DataKind::Random, 50000, 4), 5},
      {"wad/archive.wad", ReadFile(wad.path), 2},
  };
  MemoryFileSystem fs;
  // The file system holds full paths under the root, while Queue gets the path relative to it. The
  // path id depends on the relative form.
  for (const Case& c : cases) fs.AddFile("/install/" + c.path, std::string(c.bytes.begin(), c.bytes.end()));
  // Five files on three workers, so at least one worker has to go on to a second file.
  Rechunker rechunker(3, {}, "/install", fs);
  EXPECT_EQ(rechunker.WorkerCount(), 3u);
  std::vector<std::future<Rechunker::Result>> futures;
  // Everything is queued before any result is taken, so files may be cut side by side and their
  // rows must still not mix.
  for (const Case& c : cases) futures.push_back(rechunker.Queue(c.path, kSmall, c.type, {}));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].path);
    const Rechunker::Result result = Take(futures[i]);
    ASSERT_FALSE(result.IsFailure()) << MessageOf(result);
    const SplitResult split = Split(cases[i].bytes, cases[i].type, kSmall);
    ASSERT_FALSE(split.result.IsFailure()) << split.Message();
    // This must stop the test on a mismatch, since the loop below indexes both lists with the same
    // k.
    ASSERT_EQ(result.GetValue().size(), split.chunks.size());
    ASSERT_FALSE(split.chunks.empty());
    for (size_t k = 0; k < split.chunks.size(); ++k) {
      const PatchDatabase::ChunkRow& row = result.GetValue()[k];
      EXPECT_EQ(row.pathId, IdOf(cases[i].path));
      // The extra parentheses keep the commas inside the braces from being read as macro argument
      // separators.
      EXPECT_EQ((Chunk{row.offset, row.size, row.chunkId}), split.chunks[k]) << k;
    }
  }
  // The rechunker is still alive here, so handles have to be closed by the time the results are
  // delivered, not when the stage is destroyed.
  EXPECT_EQ(fs.OpenHandleCount(), 0u);
}

TEST(Rechunker, EmptyMissingAndUnreadableFiles) {
  MemoryFileSystem fs;
  fs.AddFile("/install/empty", "");
  fs.AddFile("/install/locked", "some bytes");
  // The fault hits the open and not the size query, so this file gets one step further than the
  // missing one and fails with a different message.
  fs.InjectFault({FsOp::OpenForRead, "/install/locked", 0, -1, PatcherTesting::FsFault::AccessDenied});
  RecordingCallback records;
  Rechunker rechunker(1, {records.Callback(), 2}, "/install", fs);
  auto empty = rechunker.Queue("empty", kSmall, 0, {});
  auto missing = rechunker.Queue("missing", kSmall, 0, {});
  auto locked = rechunker.Queue("locked", kSmall, 0, {});
  const Rechunker::Result emptyResult = Take(empty);
  ASSERT_FALSE(emptyResult.IsFailure());
  // An empty file is a success with no rows. A caller must not take an empty list for a failure.
  EXPECT_TRUE(emptyResult.GetValue().empty());
  const Rechunker::Result missingResult = Take(missing);
  ASSERT_TRUE(missingResult.IsFailure());
  // rfind with position 0 is a prefix test. The rest of the text comes from the file system and is
  // left open.
  EXPECT_EQ(MessageOf(missingResult).rfind("Error getting file size: ", 0), 0u) << MessageOf(missingResult);
  const Rechunker::Result lockedResult = Take(locked);
  ASSERT_TRUE(lockedResult.IsFailure());
  EXPECT_EQ(MessageOf(lockedResult).rfind("Error opening file: ", 0), 0u) << MessageOf(lockedResult);
  EXPECT_EQ(lockedResult.GetFailure().code, static_cast<int32_t>(FailureCode::AccessDenied));
  // The missing file fails at its size and gets no open either, so the one call counted is the
  // refused open of the locked file.
  EXPECT_EQ(fs.CallCount(FsOp::OpenForRead), 1);  // the empty file is never opened
  EXPECT_TRUE(records.Records().empty());
}

TEST(Rechunker, EventsAndPathIds) {
  const std::vector<uint8_t> bytes = MakeData(DataKind::Random, 20000, 9);
  MemoryFileSystem fs;
  fs.AddFile("/install/a/b", std::string(bytes.begin(), bytes.end()));
  RecordingCallback records;
  const PatchLogger logger = MakePrefixedLogger({records.Callback(), 2}, "Rechunk: ");
  Rechunker rechunker(1, logger, "/install", fs);
  auto slash = rechunker.Queue("a/b", kSmall, 0, {});
  // The same file under a second spelling. The id is hashed from the spelling given, so the rows
  // describe the same bytes under another id.
  auto backslash = rechunker.Queue("a\\b", kSmall, 0, {});
  const Rechunker::Result rows = Take(slash);
  ASSERT_FALSE(rows.IsFailure()) << MessageOf(rows);
  const Rechunker::Result other = Take(backslash);
  ASSERT_FALSE(other.IsFailure()) << MessageOf(other);  // the file system reads '\' as '/'
  ASSERT_FALSE(other.GetValue().empty());
  EXPECT_EQ(rows.GetValue()[0].pathId, IdOf("a/b"));
  EXPECT_NE(other.GetValue()[0].pathId, rows.GetValue()[0].pathId);

  char hex[32];
  // Ids appear in messages as 16 upper-case hex digits with leading zeros: 0xABC would be
  // 0000000000000ABC.
  std::snprintf(hex, sizeof hex, "%016llX", static_cast<unsigned long long>(IdOf("a/b")));
  std::vector<std::string> found;
  std::string completed;
  for (const auto& record : records.Records()) {
    const std::string event = PatcherTesting::DescribeField(record.fields, "event_str");
    if (event == "5:rechunker.chunk_found") found.push_back(record.message);
    // Keeps the first completion message only. With one worker that is expected to be the one for
    // a/b, which was queued first.
    if (event == "5:rechunker.file_chunking_completed" && completed.empty()) completed = record.message;
  }
  // Both spellings cut the same bytes, so each chunk is reported once per queued path.
  ASSERT_EQ(found.size(), rows.GetValue().size() * 2);
  const auto& first = rows.GetValue()[0];
  char chunk[40];
  std::snprintf(chunk, sizeof chunk, "%016llX", static_cast<unsigned long long>(first.chunkId));
  EXPECT_EQ(found[0], "Rechunk: Found " + std::to_string(first.size) + "-byte chunk " + chunk +
                          " at offset 0 of file " + hex);
  EXPECT_EQ(completed, "Rechunk: Found " + std::to_string(rows.GetValue().size()) + " chunks in file a/b with id " +
                           hex);
}

TEST(Rechunker, DestroyingTheStageCancelsTheFileInProgressAndTheQueue) {
  TempDir dir;
  // The file is sparse: it takes almost no disk space, yet at a maximum chunk size of 1 MiB it
  // gives at least 1024 chunks, which leaves time to stop in the middle.
  ASSERT_EQ(std::system(("truncate -s 1G " + dir.File("big")).c_str()), 0);
  PosixFileSystem fs;
  std::promise<void> firstChunk;
  // The logger runs for each chunk found, and a second set_value on the same promise would throw.
  std::once_flag once;
  PatchLogger logger{[&](int, LogFields& fields, std::string&) {
                       if (PatcherTesting::DescribeField(fields, "event_str") == "5:rechunker.chunk_found") {
                         std::call_once(once, [&] { firstChunk.set_value(); });
                       }
                     },
                     2};
  // The futures are declared outside the block so that they outlive the rechunker and can be read
  // after its destruction.
  std::future<Rechunker::Result> big;
  std::future<Rechunker::Result> queued;
  const auto start = std::chrono::steady_clock::now();
  {
    // A single worker keeps the second job in the queue while the first file is being cut, so both
    // kinds of cancelling are covered.
    Rechunker rechunker(1, logger, dir.path(), fs);
    big = rechunker.Queue("big", {2, 65536, 262144, 1048576}, 0, {});
    queued = rechunker.Queue("big", {2, 65536, 262144, 1048576}, 0, {});
    // Waiting for the first chunk makes sure the destructor, run at the end of this block, meets a
    // file already in progress.
    ASSERT_EQ(firstChunk.get_future().wait_for(kWait), std::future_status::ready);
  }
  const Rechunker::Result bigResult = Take(big);
  const Rechunker::Result queuedResult = Take(queued);
  EXPECT_EQ(MessageOf(bigResult), "Cancelled");
  EXPECT_EQ(bigResult.GetFailure().code, static_cast<int32_t>(FailureCode::Cancelled));
  EXPECT_EQ(MessageOf(queuedResult), "Cancelled");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST(Rechunker, FifosAndFilesThatShrinkFailWithoutBlocking) {
  TempDir dir;
  ASSERT_EQ(::mkfifo(dir.File("pipe").c_str(), 0600), 0);
  const std::vector<uint8_t> bytes = MakeData(DataKind::Random, 100000, 5);
  WriteFile(dir.File("shrinks"), bytes);
  // The file loses its tail once its size was taken.
  class ShrinkingFs : public PosixFileSystem {
   public:
    explicit ShrinkingFs(std::string path) : path_(std::move(path)) {}
    // The stage asks for the size before it opens the file, so cutting the file here leaves it
    // expecting 100000 bytes where 5000 remain.
    MaybeType<Failure, FileHandle> OpenForRead(const std::string& path) override {
      if (path == path_) ::truncate(path.c_str(), 5000);
      return PosixFileSystem::OpenForRead(path);
    }

   private:
    std::string path_;
  } shrinking(dir.File("shrinks"));
  Rechunker rechunker(1, {}, dir.path(), shrinking);
  // The pipe goes first on the only worker: if it blocked there, the second file would never be
  // cut.
  auto pipe = rechunker.Queue("pipe", kSmall, 0, {});
  auto shrinks = rechunker.Queue("shrinks", kSmall, 0, {});
  const Rechunker::Result pipeResult = Take(pipe);
  // A FIFO is refused before it is opened; as an empty file the repair
  // would record it, and no update could write over it.
  ASSERT_TRUE(pipeResult.IsFailure());
  EXPECT_EQ(MessageOf(pipeResult).rfind("Error getting file size: ", 0), 0u) << MessageOf(pipeResult);
  EXPECT_EQ(pipeResult.GetFailure().code, static_cast<int32_t>(FailureCode::AccessDenied));
  const Rechunker::Result shrunk = Take(shrinks);
  ASSERT_TRUE(shrunk.IsFailure());
  EXPECT_NE(MessageOf(shrunk).find("Error reading "), std::string::npos) << MessageOf(shrunk);
}

TEST(Rechunker, IdleWorkersLeaveAtOnce) {
  MemoryFileSystem fs;
  const auto start = std::chrono::steady_clock::now();
  { Rechunker rechunker(8, {}, "/install", fs); }
  // The block above both builds and destroys the stage, so the time covers starting eight workers
  // and ending them without any job.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace Kest
