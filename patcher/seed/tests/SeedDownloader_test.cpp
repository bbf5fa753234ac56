/*
 * Exercises a downloader that serves chunks out of bundle files in a seed directory and hands the
 * rest to a fallback source. The fixture builds a release of three bundles, stores two of them in
 * an in-memory file system and gives the fallback every chunk. Most cases call Start, which lists
 * the directory and moves the resulting map into the downloader, and then Ask, which checks the
 * bytes behind each future. Since the fallback can serve any chunk of the release, a good result
 * doesn't tell where it came from; the fallback's recorded calls and the log events do. Two cases
 * need a special map and construct the downloader themselves.
 */
#include "patcher/seed/SeedDownloader.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "patcher/base/FailureCode.h"
#include "patcher/base/tests/MemoryFileSystem.h"
#include "patcher/base/tests/PatcherTestSupport.h"
#include "patcher/pipeline/tests/ChunkRelease.h"
#include "patcher/seed/tests/FakeChunkSource.h"

namespace Kest {
namespace {

using namespace std::chrono_literals;
using PatcherTesting::DescribeField;
using PatcherTesting::FaultRule;
using PatcherTesting::FsFault;
using PatcherTesting::FsOp;
using PatcherTesting::MemoryFileSystem;
using PatcherTesting::RecordingCallback;
using PipelineTesting::ChunkSpec;
using PipelineTesting::TestRelease;
using SeedTesting::EventsNamed;
using SeedTesting::FakeChunkSource;

constexpr uint32_t kMiB = 1048576;

// Pads to 16 uppercase digits, so 0x42 becomes "0000000000000042"; the 17th byte of the buffer
// holds the terminator. The expected warnings are compared as whole strings, so the padding and
// case matter.
std::string Hex(uint64_t value) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llX", static_cast<unsigned long long>(value));
  return text;
}

// Sizes grow by 100 bytes per chunk and each chunk has its own seed. The fixture's starting seeds
// 1, 20 and 40 lie far enough apart that the bundles' ranges (1 to 5, 20 to 22, 40 to 43) never
// overlap.
std::vector<ChunkSpec> Chunks(size_t count, uint32_t seed) {
  std::vector<ChunkSpec> specs;
  for (size_t i = 0; i < count; ++i) {
    specs.push_back({PipelineTesting::TextLikeBytes(3000 + 100 * i, seed + static_cast<uint32_t>(i))});
  }
  return specs;
}

// Bundles A (5 chunks) and B (3) in the seed directory; C (4) only behind
// it, in the fallback, which holds every chunk.
class SeedDownloaderTest : public ::testing::Test {
 protected:
  SeedDownloaderTest() : release_(PipelineTesting::BuildRelease({Chunks(5, 1), Chunks(3, 20), Chunks(4, 40)})) {
    // Stops before the third bundle, so the listing can't find its chunks.
    for (size_t b = 0; b < 2; ++b) {
      const auto& bundle = release_.bundles[b];
      fs_.AddFile(BundlePath(b), std::string(bundle.file.begin(), bundle.file.end()));
    }
    for (const auto* chunk : release_.Chunks()) fallback_.Add(chunk->id, chunk->data);
    settings_.logger.callback = log_.Callback();
    settings_.logger.verbosity = 2;
    settings_.decompressWorkers = 2;
  }

  std::string BundlePath(size_t bundle) const {
    return "/seed/" + SeedBundleFileName(release_.bundles[bundle].id);
  }
  uint64_t Id(size_t bundle, size_t chunk) const { return release_.bundles[bundle].chunks[chunk].id; }
  // Returns a reference into release_, and throws for an id outside the release. Results calls it
  // only after a chunk succeeded, so an unknown id that fails as expected never gets here.
  const std::vector<uint8_t>& Data(uint64_t id) const {
    for (const auto* chunk : release_.Chunks()) {
      if (chunk->id == id) return chunk->data;
    }
    throw std::runtime_error("no such chunk");
  }

  // Must run before Ask. A failed ASSERT leaves only this method, not the calling test, and
  // downloader_ is then still null.
  void Start() {
    auto listed = ListLocalBundles(settings_.logger, fs_, "/seed", nullptr);
    ASSERT_FALSE(listed.IsFailure()) << listed.GetFailure().GetMessage();
    // 5 chunks of A plus 3 of B.
    ASSERT_EQ(listed.GetValue().size(), 8u);
    // The downloader works on the fixture's own file system and token, which is why tests can
    // delete a file, inject a fault or cancel after Start and see the effect.
    downloader_ = std::make_unique<SeedDownloader>(fs_, *release_.manifest, "/seed", std::move(listed.GetValue()),
                                                   fallback_.Function(), settings_, &token_);
  }

  // The futures' values, "ok" for each chunk whose bytes are right, or the
  // failure's message.
  std::vector<std::string> Results(const std::vector<uint64_t>& ids, std::vector<ChunkFuture> futures) {
    // Result i belongs to ids[i], whatever order the chunks finish in. The ten-second limit turns
    // a future that is never fulfilled into a "timed out" entry instead of a hanging test.
    std::vector<std::string> results;
    EXPECT_EQ(futures.size(), ids.size());
    for (size_t i = 0; i < futures.size(); ++i) {
      if (futures[i].wait_for(10s) != std::future_status::ready) {
        results.push_back("timed out");
        continue;
      }
      StageResult<ChunkBuffer> result = TakeStageResult(futures[i]);
      if (result.IsFailure()) {
        results.push_back(result.GetFailure().GetMessage());
        continue;
      }
      const std::vector<uint8_t>& data = Data(ids[i]);
      // Compares as many bytes as the release's chunk has, so the returned buffer must hold at
      // least that many.
      results.push_back(std::memcmp(result.GetValue().get(), data.data(), data.size()) == 0 ? "ok" : "wrong bytes");
    }
    return results;
  }
  std::vector<std::string> Ask(const std::vector<uint64_t>& ids, uint8_t priority = 0) {
    return Results(ids, downloader_->GetChunks(ids, priority));
  }
  std::vector<std::string> Warnings() const { return SeedTesting::Warnings(log_); }

  TestRelease release_;
  MemoryFileSystem fs_;
  FakeChunkSource fallback_;
  RecordingCallback log_;
  SeedSourceSettings settings_;
  CancellationToken token_;
  // Declared last, so it is destroyed first, while the file system, fallback, log and token it
  // uses still exist.
  std::unique_ptr<SeedDownloader> downloader_;
};

TEST_F(SeedDownloaderTest, SeededChunksComeFromDiskAndTheOthersFromTheFallback) {
  Start();
  // Left to the seed are A1 A2, B0, A0, and A3 A4, once the two chunks of C are taken out. A0 and
  // A3 are neighbours in the request but not in the file, so they stay apart: four reads of 2, 1,
  // 1 and 2 chunks.
  const std::vector<uint64_t> ids = {Id(2, 0), Id(0, 1), Id(0, 2), Id(1, 0), Id(2, 1), Id(0, 0), Id(0, 3), Id(0, 4)};
  EXPECT_EQ(Ask(ids, 7), std::vector<std::string>(ids.size(), "ok"));
  // The two chunks of C are apart in the request yet reach the fallback in one call, in the order
  // asked.
  EXPECT_EQ(fallback_.Calls(), (std::vector<std::vector<uint64_t>>{{Id(2, 0), Id(2, 1)}}));
  EXPECT_EQ(fallback_.LastPriorities(), std::vector<uint8_t>{7});

  // Neighbours in the request and in the file share one read.
  const auto reads = EventsNamed(log_, "seed_downloader.seeded_read_completed");
  ASSERT_EQ(reads.size(), 4u);
  const std::vector<std::string> chunks = {"3:2", "3:1", "3:1", "3:2"};
  for (size_t i = 0; i < reads.size(); ++i) EXPECT_EQ(DescribeField(reads[i].fields, "chunks"), chunks[i]);
  const auto& a = release_.bundles[0].chunks;
  const uint64_t firstRead = a[1].stored.size() + a[2].stored.size();
  // Only the start of the message is compared, because the remaining digits of the elapsed time
  // vary from run to run.
  EXPECT_EQ(reads[0].message.rfind("Read 2 chunks totalling " + std::to_string(firstRead) + " bytes from file " +
                                       BundlePath(0) + " after 0.0",
                                   0),
            0u)
      << reads[0].message;
  EXPECT_EQ(DescribeField(reads[0].fields, "verbosity_int"), "2:1");
  EXPECT_TRUE(Warnings().empty());
  EXPECT_EQ(fs_.OpenHandleCount(), 0u);

  // Asked again in a later call, and twice in one call.
  const std::vector<uint64_t> again = {Id(1, 0), Id(1, 0), Id(1, 1)};
  EXPECT_EQ(Ask(again), std::vector<std::string>(3, "ok"));
  EXPECT_EQ(fallback_.Calls().back(), std::vector<uint64_t>{Id(1, 0)});
}

TEST_F(SeedDownloaderTest, WithNothingSeededTheFallbackGetsTheWholeListOnce) {
  Start();
  // Held before the request, so the fallback's futures can't be ready until Release; the zero wait
  // below then proves that GetChunks returned without waiting for them.
  fallback_.SetHold(true);
  const std::vector<uint64_t> ids = {Id(2, 3), Id(2, 0), 0xBAD};
  std::vector<ChunkFuture> futures = downloader_->GetChunks(ids, 3);
  EXPECT_EQ(fallback_.Calls(), (std::vector<std::vector<uint64_t>>{ids}));
  EXPECT_EQ(futures[0].wait_for(0ms), std::future_status::timeout) << "the fallback's own futures";
  fallback_.Release();
  EXPECT_EQ(Results(ids, std::move(futures)), (std::vector<std::string>{"ok", "ok", "Unknown chunk"}));
  EXPECT_TRUE(EventsNamed(log_, "seed_downloader.seeded_read_completed").empty());
}

TEST_F(SeedDownloaderTest, ABundleDeletedAfterTheListingSendsItsChunksToTheFallback) {
  Start();
  // Deleted after Start, so the downloader's map still names the five chunks and the failure
  // appears only when the bundle is opened.
  ASSERT_FALSE(fs_.RemoveFile(BundlePath(0)).IsFailure());
  // Asked in data order: one request for the five chunks of A.
  const std::vector<uint64_t> ids = {Id(1, 2), Id(0, 0), Id(0, 1), Id(0, 2), Id(0, 3), Id(0, 4), Id(2, 2)};
  EXPECT_EQ(Ask(ids), std::vector<std::string>(ids.size(), "ok"));
  // The chunk that was never seeded goes out first; the five whose read failed follow together in
  // a second call.
  EXPECT_EQ(fallback_.Calls(), (std::vector<std::vector<uint64_t>>{
                                   {Id(2, 2)}, {Id(0, 0), Id(0, 1), Id(0, 2), Id(0, 3), Id(0, 4)}}));
  EXPECT_EQ(Warnings(), std::vector<std::string>{"Error reading 5 chunks from local seeded bundle " +
                                                 Hex(release_.bundles[0].id) + ": Error opening bundle " +
                                                 BundlePath(0) + ": Error code 2: No such file or directory"});
  // One event per chunk of the failed request, in request order, so index 2 is the third chunk of
  // A.
  const auto retried = EventsNamed(log_, "seed_downloader.chunk_download_retried");
  ASSERT_EQ(retried.size(), 5u);
  EXPECT_EQ(retried[2].message, "Downloading " + std::to_string(release_.bundles[0].chunks[2].stored.size()) +
                                    "-byte chunk " + Hex(Id(0, 2)));
  EXPECT_EQ(DescribeField(retried[2].fields, "verbosity_int"), "2:2");
}

TEST_F(SeedDownloaderTest, AFailingReadIsReportedWithItsContext) {
  Start();
  // Injected only after Start, because the listing itself uses ReadAt and would otherwise run into
  // the fault.
  fs_.InjectFault({FsOp::ReadAt, BundlePath(1), 0, 1, FsFault::AccessDenied});
  const std::vector<uint64_t> ids = {Id(1, 0), Id(1, 1)};
  EXPECT_EQ(Ask(ids), std::vector<std::string>(2, "ok"));
  const auto& b = release_.bundles[1].chunks;
  // The message gives the sum of both stored sizes, which shows that the two chunks shared one
  // read.
  const std::string size = std::to_string(b[0].stored.size() + b[1].stored.size());
  EXPECT_EQ(Warnings(), std::vector<std::string>{"Error reading 2 chunks from local seeded bundle " +
                                                 Hex(release_.bundles[1].id) + ": Error reading from bundle: " +
                                                 "Error reading " + size +
                                                 " bytes at offset 0: Error code 5: Permission denied"});
  EXPECT_EQ(fallback_.Calls(), (std::vector<std::vector<uint64_t>>{ids}));
  EXPECT_EQ(fs_.OpenHandleCount(), 0u);
}

TEST_F(SeedDownloaderTest, ASetTokenCancelsSeededChunksOnly) {
  Start();
  token_.Cancel();
  const std::vector<uint64_t> ids = {Id(0, 0), Id(2, 0), Id(1, 1)};
  EXPECT_EQ(Ask(ids), (std::vector<std::string>{"Cancelled", "ok", "Cancelled"}));
  // Cancelled chunks are not passed on to the fallback, unlike chunks whose read failed.
  EXPECT_EQ(fallback_.Calls(), (std::vector<std::vector<uint64_t>>{{Id(2, 0)}}));
  // The listing makes two reads for each of the two bundles; a count above 4 would mean that a
  // seeded chunk was read despite the token.
  EXPECT_EQ(fs_.CallCount(FsOp::ReadAt), 0 + 2 * 2) << "only the listing's reads";
}

// A figure of /proc/self/status in KiB ("VmHWM:"), 0 when missing.
uint64_t StatusKiB(const char* name) {
  std::ifstream status("/proc/self/status");
  // The name includes the colon and must start the line. stoull skips the blanks before the number
  // and stops at the unit after it.
  for (std::string line; std::getline(status, line);)
    if (line.rfind(name, 0) == 0) return std::stoull(line.substr(std::strlen(name)));
  return 0;
}

// A bundle table may claim any size; the release's own sizes decide, so a
// lying entry is never read nor given a buffer of its claimed size. The
// growth is this case's own: the process's peak is reset to what it holds now
// (the cases before it leave their peak, and memory kept, in the figures).
TEST_F(SeedDownloaderTest, EntriesClaimingOtherSizesThanTheReleaseAreSkipped) {
  // The temporary stream is flushed when it is destroyed at the end of this statement, so the
  // reset has happened before the peak is read below.
  ASSERT_TRUE(static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5"));
  const uint64_t startKiB = StatusKiB("VmHWM:");
  ASSERT_GT(startKiB, 0u);
  // Start is not used here, since the map has to be altered between the listing and the
  // construction.
  auto listed = ListLocalBundles(settings_.logger, fs_, "/seed", nullptr);
  ASSERT_FALSE(listed.IsFailure()) << listed.GetFailure().GetMessage();
  SeededChunkMap map = std::move(listed.GetValue());
  // 0x40000000 bytes are 1 GiB, so buffers for the two entries would need 2 GiB, far beyond the
  // 256 MiB of growth allowed at the end. The third entry is off by a single byte in its
  // compressed size, so both sizes have to match exactly.
  map.at(Id(0, 0)).entry.uncompressedSize = 0x40000000;
  map.at(Id(0, 1)).entry.uncompressedSize = 0x40000000;
  map.at(Id(0, 2)).entry.compressedSize -= 1;
  downloader_ = std::make_unique<SeedDownloader>(fs_, *release_.manifest, "/seed", std::move(map),
                                                 fallback_.Function(), settings_, &token_);
  const std::vector<uint64_t> ids = {Id(0, 0), Id(0, 1), Id(0, 2), Id(0, 3)};
  EXPECT_EQ(Ask(ids), std::vector<std::string>(ids.size(), "ok"));
  EXPECT_EQ(fallback_.Calls(), (std::vector<std::vector<uint64_t>>{{Id(0, 0), Id(0, 1), Id(0, 2)}}));
  // The one read is for the fourth chunk, whose entry was left as listed.
  EXPECT_EQ(EventsNamed(log_, "seed_downloader.seeded_read_completed").size(), 1u);
  const std::vector<std::string> warnings = Warnings();
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_EQ(warnings[0], "Skipping seeded chunk " + Hex(Id(0, 0)) + " of bundle " + Hex(release_.bundles[0].id) +
                             ": its sizes " + std::to_string(release_.bundles[0].chunks[0].stored.size()) +
                             "/1073741824 differ from the release's");
  // The peak can't fall after the reset, so the unsigned subtraction doesn't wrap.
  EXPECT_LT(StatusKiB("VmHWM:") - startKiB, 256u * 1024) << "KiB of growth at the peak";
}

TEST_F(SeedDownloaderTest, ACorruptSeededChunkIsFetchedAgainAlone) {
  Start();
  const auto& chunk = release_.bundles[0].chunks[2];
  std::string file = *fs_.ReadFile(BundlePath(0));
  // Flips one bit in the middle of the stored bytes, so the file keeps its length and the chunk's
  // neighbours stay intact. They must still come from disk.
  file[chunk.offset + chunk.stored.size() / 2] ^= 0x20;
  fs_.AddFile(BundlePath(0), file);
  const std::vector<uint64_t> ids = {Id(0, 0), Id(0, 1), Id(0, 2), Id(0, 3)};
  EXPECT_EQ(Ask(ids), std::vector<std::string>(4, "ok"));
  EXPECT_EQ(fallback_.Calls(), (std::vector<std::vector<uint64_t>>{{Id(0, 2)}}));
}

// Read requests over a hand-made index: 40 chunks of 1 MiB in one file.
TEST_F(SeedDownloaderTest, ReadsJoinNeighboursUpToTheMaximumReadSize) {
  // Chunk n starts at (n - 1) MiB and takes 1 MiB in the file, 2 MiB unpacked. The paths need not
  // exist in the file system, as the requests are only built, not run.
  SeededChunkMap map;
  auto file = std::make_shared<const std::string>("/seed/0000000000000042.bundle");
  auto sameIdOtherFile = std::make_shared<const std::string>("/seed/0000000000000042.bundle.x");
  std::vector<uint64_t> ids;
  for (uint64_t i = 0; i < 40; ++i) {
    map[i + 1] = SeededChunk{0x42, BundleEntry{i + 1, 2 * kMiB, kMiB}, i * kMiB, file};
    ids.push_back(i + 1);
  }
  // Starts exactly where chunk 40 ends and has the same bundle id, so the path alone keeps the two
  // apart.
  map[41] = SeededChunk{0x42, BundleEntry{41, 2 * kMiB, kMiB}, 40 * kMiB, sameIdOtherFile};
  map[42] = SeededChunk{0x43, BundleEntry{42, 2 * kMiB, kMiB}, 41 * kMiB, file};
  const SeedDownloader downloader(fs_, *release_.manifest, "/seed", std::move(map), fallback_.Function(), settings_,
                                  nullptr);
  // Gives each request's size in MiB, after checking that it is the sum of the stored sizes, not
  // the unpacked ones.
  auto sizes = [&](const std::vector<uint64_t>& asked) {
    std::vector<uint64_t> result;
    for (const SeedRequest& request : downloader.BuildSeedRequests(asked)) {
      EXPECT_EQ(request.size, request.entries.size() * kMiB);
      result.push_back(request.size / kMiB);
    }
    return result;
  };
  // 40 MiB in file order splits at 16 MiB: 16 + 16 + 8.
  EXPECT_EQ(sizes(ids), (std::vector<uint64_t>{16, 16, 8}));
  const std::vector<uint64_t> reversed(ids.rbegin(), ids.rend());
  // Requests follow the order asked and are not sorted by offset. Backwards, no chunk starts where
  // the previous one ends, so nothing joins.
  EXPECT_EQ(sizes(reversed), std::vector<uint64_t>(40, 1));
  // A gap, another file under the same id, another bundle id at the next offset.
  EXPECT_EQ(sizes({1, 2, 4, 5}), (std::vector<uint64_t>{2, 2}));
  EXPECT_EQ(sizes({39, 40, 41}), (std::vector<uint64_t>{2, 1}));
  EXPECT_EQ(sizes({40, 42}), (std::vector<uint64_t>{1, 1}));
  EXPECT_TRUE(sizes({}).empty());
  // Chunks 1 and 2 still join across the missing id, because it leaves no trace in the sequence.
  EXPECT_EQ(sizes({1, 99, 2}), (std::vector<uint64_t>{2})) << "an id not seeded is left out";
  const std::vector<SeedRequest> requests = downloader.BuildSeedRequests(std::vector<uint64_t>{3, 4});
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].bundleId, 0x42u);
  // Ids start at 1, so chunk 3 lies at 2 MiB; a joined request takes the offset of its first
  // chunk.
  EXPECT_EQ(requests[0].offset, 2u * kMiB);
  EXPECT_EQ(*requests[0].path, *file);
}

}  // namespace
}  // namespace Kest
