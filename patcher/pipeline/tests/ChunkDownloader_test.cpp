// The chunk downloader against a fake download function: grouping into
// ranges and downloads, queue order, the outstanding-bytes limit, redundant
// copies, retries of corrupt chunks, failures, waiters of one chunk, stop.
#include "patcher/pipeline/ChunkDownloader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "patcher/base/FailureCode.h"
#include "patcher/base/tests/PatcherTestSupport.h"
#include "patcher/base/tests/TestWaitClock.h"
#include "patcher/pipeline/tests/ChunkRelease.h"
#include "patcher/pipeline/tests/FakeDownloads.h"
#include "patcher/pipeline/tests/ThreadNames.h"

namespace Kest {
namespace {

using namespace std::chrono_literals;
using namespace PipelineTesting;
using PatcherTesting::LogRecord;
using PatcherTesting::RecordingCallback;

constexpr uint32_t kMiB = 1048576;

// Gives a failure after 10 s instead of hanging the test. get() empties the future, so each one
// can be awaited only once.
StageResult<ChunkBuffer> Await(ChunkFuture& future) {
  if (future.wait_for(10s) != std::future_status::ready) return Failure("timed out");
  return future.get();
}

bool IsReady(ChunkFuture& future) { return future.wait_for(0s) == std::future_status::ready; }

// Takes the result out of the future, so it works once per future. The fatal assertion leaves this
// helper but not the test that called it.
void ExpectBytes(ChunkFuture& future, const std::vector<uint8_t>& expected) {
  StageResult<ChunkBuffer> result = Await(future);
  ASSERT_FALSE(result.IsFailure()) << result.GetFailure().GetMessage();
  EXPECT_EQ(std::memcmp(result.GetValue().get(), expected.data(), expected.size()), 0);
}

void ExpectFailure(ChunkFuture& future, int32_t code, const std::string& message) {
  StageResult<ChunkBuffer> result = Await(future);
  ASSERT_TRUE(result.IsFailure());
  EXPECT_EQ(result.GetFailure().code, code);
  EXPECT_EQ(result.GetFailure().GetMessage(), message);
}

// Makes chunks with no contents, only a stored size. Exact sizes let the tests write expected
// offsets by hand: sizes 100, 200 and 50 start at 0, 100 and 300.
std::vector<ChunkSpec> RawChunks(std::initializer_list<uint32_t> sizes) {
  std::vector<ChunkSpec> specs;
  for (uint32_t size : sizes) specs.push_back({{}, size});
  return specs;
}

// Mind the braces: RawChunks(4, 10) is four chunks of 10 bytes, while RawChunks({4, 10}) is one of
// 4 bytes and one of 10.
std::vector<ChunkSpec> RawChunks(size_t count, uint32_t size) {
  return std::vector<ChunkSpec>(count, ChunkSpec{{}, size});
}

// A stage over a release and a fake download function, with a recording
// logger at verbosity 2.
class ChunkDownloaderTest : public ::testing::Test {
 protected:
  // Replaces the release and the fake that a running stage uses, so a test that builds again in a
  // loop resets stage_ first.
  void Build(std::vector<std::vector<ChunkSpec>> bundles) {
    // Raw chunks have no frame to check: their stored bytes go out unchecked.
    bool raw = false;
    for (const auto& bundle : bundles) {
      for (const ChunkSpec& chunk : bundle) raw = raw || chunk.rawSize != 0;
    }
    // A single raw chunk turns the check off for the whole release. It is set on each build, so
    // one case's choice does not carry over to the next.
    options_.checkStoredChunks = !raw;
    release_ = BuildRelease(bundles);
    fake_ = std::make_unique<FakeDownloads>(release_);
  }
  // The options and the log's callback go to the stage here, so tests change options_ or replace
  // log_ before this call.
  ChunkDownloader& Start() {
    options_.logger.callback = log_->Callback();
    options_.logger.verbosity = 2;
    stage_ = std::make_unique<ChunkDownloader>(*release_.manifest, options_, fake_->Function());
    return *stage_;
  }
  const TestChunk& Chunk(size_t bundle, size_t index) const { return release_.bundles[bundle].chunks[index]; }
  // Futures come back in the order of the chunks given, so a test can pair them by index.
  std::vector<ChunkFuture> Ask(std::vector<const TestChunk*> chunks, bool decompress, uint8_t priority = 0) {
    std::vector<uint64_t> ids;
    for (const TestChunk* chunk : chunks) ids.push_back(chunk->id);
    return stage_->DownloadChunks(ids, priority, decompress);
  }
  // A negative level returns the lines of all levels.
  std::vector<std::string> Messages(int level = -1) const {
    std::vector<std::string> messages;
    for (const LogRecord& record : log_->Records()) {
      if (level < 0 || record.level == level) messages.push_back(record.message);
    }
    return messages;
  }
  size_t CountMessages(const std::string& prefix) const {
    const auto messages = Messages();
    return static_cast<size_t>(std::count_if(messages.begin(), messages.end(),
                                             [&](const std::string& m) { return m.starts_with(prefix); }));
  }
  // Calls whose ranges cover the chunk's first byte.
  size_t FetchesOf(const TestChunk& chunk) {
    size_t fetches = 0;
    for (const auto& call : fake_->Calls()) {
      for (const BundleRange& range : call.ranges) {
        // The end of a range is exclusive: offset 0 with length 100 covers bytes 0 to 99.
        if (chunk.offset >= range.offset && chunk.offset < range.offset + range.length) ++fetches;
      }
    }
    return fetches;
  }

  TestRelease release_;
  std::unique_ptr<FakeDownloads> fake_;
  // Corrupt chunks are asked again at once unless a test sets a delay.
  ChunkDownloaderOptions options_ = [] {
    ChunkDownloaderOptions options;
    options.minRetryDelay = 0;
    return options;
  }();
  // Held by pointer so that a looping test can begin each case with an empty log.
  std::unique_ptr<RecordingCallback> log_ = std::make_unique<RecordingCallback>();
  std::unique_ptr<ChunkDownloader> stage_;  // destroyed before the fake
};

// A table of requests and the downloads they must produce, compared with the fake's calls in the
// order they were issued.
TEST_F(ChunkDownloaderTest, GroupsQueuedChunksIntoRangeDownloads) {
  struct Expected {
    size_t bundle;
    std::vector<BundleRange> ranges;
  };
  struct Case {
    const char* name;
    std::vector<std::vector<ChunkSpec>> bundles;
    std::vector<std::pair<size_t, size_t>> asked;  // (bundle, chunk)
    uint64_t maxBytes;
    uint8_t maxRanges;
    std::vector<Expected> downloads;
  };
  // Chunks 0, 2, ... 32 are 17 chunks of 10 bytes with a 10-byte gap between them. The first 16
  // lie at 0, 20, ... 300 and fill one download's ranges; the 17th, at 320, needs a second
  // download.
  std::vector<std::pair<size_t, size_t>> everyOther;
  std::vector<BundleRange> sixteen;
  for (size_t i = 0; i < 34; i += 2) everyOther.push_back({0, i});
  for (uint32_t i = 0; i < 16; ++i) sixteen.push_back({20 * i, 10});
  // One chunk of 1.5 MiB is still below the 2 MiB budget, so a second is added and the download
  // reaches 3 MiB. Four chunks therefore make two downloads.
  const uint32_t big = 3 * kMiB / 2;
  // Some cases ask out of order on purpose: chunk 2 before chunk 0 must still give the range at 0
  // first and the one at 300 second.
  const Case cases[] = {
      {"contiguous chunks share a range", {RawChunks({100, 50})}, {{0, 0}, {0, 1}}, 2 * kMiB, 16, {{0, {{0, 150}}}}},
      {"a gap starts a new range", {RawChunks({100, 200, 50})}, {{0, 2}, {0, 0}}, 2 * kMiB, 16,
       {{0, {{0, 100}, {300, 50}}}}},
      {"the 17th range waits for the next download", {RawChunks(34, 10)}, everyOther, 2 * kMiB, 16,
       {{0, sixteen}, {0, {{320, 10}}}}},
      {"the byte budget is tested before each chunk", {RawChunks(4, big)}, {{0, 0}, {0, 1}, {0, 2}, {0, 3}},
       2 * kMiB, 16, {{0, {{0, 2 * big}}}, {0, {{2 * big, 2 * big}}}}},
      // The builder writes the second bundle's table below the first's.
      {"bundles are never mixed, lowest table first", {RawChunks({10, 10}), RawChunks({20})},
       {{0, 1}, {1, 0}, {0, 0}}, 2 * kMiB, 16, {{1, {{0, 20}}}, {0, {{0, 20}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The old stage has to go before Build replaces the fake it calls.
    stage_.reset();
    Build(c.bundles);
    options_.maxBytesPerDownload = c.maxBytes;
    options_.maxRangesPerDownload = c.maxRanges;
    Start();
    std::vector<const TestChunk*> chunks;
    for (auto [bundle, index] : c.asked) chunks.push_back(&Chunk(bundle, index));
    if (release_.bundles.size() == 2) {
      // The expected order of the last case rests on the second bundle coming first in the
      // manifest, so this is checked before the result is.
      ASSERT_LT(release_.manifest->FindBundle(release_.bundles[1].id),
                release_.manifest->FindBundle(release_.bundles[0].id));
    }
    auto futures = Ask(chunks, false);
    // Each future must carry its own chunk's bytes, even where the downloads were sorted into
    // another order.
    for (size_t i = 0; i < futures.size(); ++i) ExpectBytes(futures[i], chunks[i]->stored);
    const auto calls = fake_->Calls();
    ASSERT_EQ(calls.size(), c.downloads.size());
    for (size_t i = 0; i < calls.size(); ++i) {
      EXPECT_EQ(calls[i].path, release_.bundles[c.downloads[i].bundle].Path());
      EXPECT_EQ(calls[i].ranges, c.downloads[i].ranges) << "download " << i;
    }
  }
  // The id is padded with zeros to 16 upper-case hex digits.
  EXPECT_EQ(ChunkDownloader::BundlePath(0x1F), "bundles/000000000000001F.bundle");
}

TEST_F(ChunkDownloaderTest, LogsIssueCompletionAndEachChunk) {
  Build({RawChunks({100, 50})});
  Start();
  auto futures = Ask({&Chunk(0, 0), &Chunk(0, 1)}, false);
  for (auto& future : futures) ASSERT_FALSE(Await(future).IsFailure());
  // Lines may still follow the answered futures; stopping the stage first makes the list complete.
  stage_->Stop();
  // The issuing line already counts its own 150 bytes as outstanding, and the completing line has
  // taken them off again.
  EXPECT_EQ(Messages(), (std::vector<std::string>{
                            "Issuing 150-byte 1-range download for 2 chunks from bundle 000000000000001F with 150 "
                            "outstanding bytes and 0/0 queued bytes",
                            "Completed 150-byte 1-range download for 2 chunks from bundle 000000000000001F with 0 "
                            "outstanding bytes and 0/0 queued bytes",
                            "Download for 100-byte chunk A000000000000001 completed",
                            "Download for 50-byte chunk A000000000000002 completed",
                        }));
}

TEST_F(ChunkDownloaderTest, LowerPriorityGoesOutNext) {
  Build({RawChunks(4, 10), RawChunks({10})});
  options_.maxOutstandingBytes = 1;  // one download at a time
  options_.maxBytesPerDownload = 1;  // of one chunk
  fake_->SetHold(true);
  Start();
  auto later = Ask({&Chunk(0, 0), &Chunk(0, 2)}, false, 1);
  // The first download must be out before anything else is asked, so that the remaining requests
  // meet in the queue and are ranked against each other.
  ASSERT_TRUE(fake_->WaitForCalls(1));
  auto urgent = Ask({&Chunk(1, 0)}, false, 0);
  auto first = Ask({&Chunk(0, 3)}, false, 0xFF);  // -1: before 0
  // Each answer frees the only slot, so the next call shows which queued chunk ranked first.
  fake_->Answer(0);
  ASSERT_TRUE(fake_->WaitForCalls(2));
  fake_->Answer(1);
  ASSERT_TRUE(fake_->WaitForCalls(3));
  fake_->Answer(2);
  ASSERT_TRUE(fake_->WaitForCalls(4));
  fake_->Answer(3);
  const auto calls = fake_->Calls();
  // Offsets identify the 10-byte chunks: chunk 3 lies at 30 and chunk 2 at 20. The order is the
  // chunk already out, then priority 0xFF, then 0, then 1.
  EXPECT_EQ(calls[0].ranges, (std::vector<BundleRange>{{0, 10}}));
  EXPECT_EQ(calls[1].ranges, (std::vector<BundleRange>{{30, 10}}));
  EXPECT_EQ(calls[2].path, release_.bundles[1].Path());
  EXPECT_EQ(calls[3].ranges, (std::vector<BundleRange>{{20, 10}}));
  ExpectBytes(later[1], Chunk(0, 2).stored);
  ExpectBytes(urgent[0], Chunk(1, 0).stored);
  ExpectBytes(first[0], Chunk(0, 3).stored);
}

TEST_F(ChunkDownloaderTest, OutstandingBytesBoundWhatIsIssued) {
  // 60 MiB in all, far more than may be outstanding, so most of it has to stay queued.
  Build({RawChunks(40, 3 * kMiB / 2)});
  fake_->SetHold(true);
  Start();
  std::vector<const TestChunk*> chunks;
  for (const TestChunk& chunk : release_.bundles[0].chunks) chunks.push_back(&chunk);
  auto futures = Ask(chunks, false);
  // 3 MiB per download: the sixth passes 16 MiB, by less than a download.
  ASSERT_TRUE(fake_->WaitForCalls(6));
  // Time for a seventh download to appear if the limit did not hold.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(fake_->CallCount(), 6u);
  // One answer takes the outstanding bytes from 18 MiB to 15 MiB, which makes room for exactly one
  // more download.
  fake_->Answer(0);
  ASSERT_TRUE(fake_->WaitForCalls(7));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(fake_->CallCount(), 7u);
  // The first download carried chunks 0 and 1, so chunk 2 is the first still open.
  ExpectBytes(futures[1], chunks[1]->stored);
  EXPECT_FALSE(IsReady(futures[2]));
  stage_->Stop();
  for (size_t i = 2; i < futures.size(); ++i) ExpectFailure(futures[i], FailureCode::Cancelled, "Cancelled");
}

TEST_F(ChunkDownloaderTest, SlowDownloadsGetUpToTwoRedundantCopies) {
  // The stage's delays follow this clock, so the test moves it forward instead of waiting. The
  // short sleeps are real time, in which the worker can react.
  PatcherTesting::TestWaitClock clock;
  Build({RawChunks({100, 50})});
  fake_->SetHold(true);
  // Keeps cancelled calls open until the test answers them, so that it can look at the state in
  // between.
  fake_->SetEndCancelled(false);
  Start();
  auto futures = Ask({&Chunk(0, 0), &Chunk(0, 1)}, false);
  ASSERT_TRUE(fake_->WaitForCalls(1));
  // Stops at 4.9 s, just short of the 5 s delay. The next 0.2 s pass it and bring the first copy.
  clock.Advance(4'900'000'000);
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(fake_->CallCount(), 1u);
  clock.Advance(200'000'000);
  ASSERT_TRUE(fake_->WaitForCalls(2));
  // The delay starts over with the first copy, so another 4.9 s are again not enough.
  clock.Advance(4'900'000'000);
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(fake_->CallCount(), 2u);
  clock.Advance(200'000'000);
  ASSERT_TRUE(fake_->WaitForCalls(3));
  clock.Advance(60'000'000'000);
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(fake_->CallCount(), 3u);  // never a fourth
  const auto calls = fake_->Calls();
  for (const auto& call : calls) {
    EXPECT_EQ(call.path, calls[0].path);
    EXPECT_EQ(call.ranges, calls[0].ranges);
    // All copies share one token, so a single cancellation reaches every one of them.
    EXPECT_EQ(call.token, calls[0].token);
  }
  // A copy's line gives the bytes outstanding before it is added: 150 for the original alone, then
  // 300 with the first copy. Copies thus count towards the limit too.
  EXPECT_EQ(CountMessages("Issuing redundant 150-byte 1-range download for 2 chunks from bundle "
                          "000000000000001F with 150 outstanding bytes"), 1u);
  EXPECT_EQ(CountMessages("Issuing redundant 150-byte 1-range download for 2 chunks from bundle "
                          "000000000000001F with 300 outstanding bytes"), 1u);

  // The second copy fails first: that decides, and ends the others.
  fake_->Answer(1, Failure(FailureCode::DownloaderServerError, "HTTP 503"));
  std::this_thread::sleep_for(60ms);
  EXPECT_TRUE(calls[0].token->IsCancelled());
  EXPECT_EQ(CountMessages("Cancelling 2 redundant downloads after completion of 150-byte 1-range download for 2 "
                          "chunks from bundle 000000000000001F"), 1u);
  // Retired only once every copy has ended.
  EXPECT_FALSE(IsReady(futures[0]));
  // This copy succeeds, but the outcome was fixed by the one that ended first, so the chunks still
  // fail with HTTP 503.
  fake_->Answer(0);
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(IsReady(futures[0]));
  fake_->Answer(2, MakeCancelledFailure());
  ExpectFailure(futures[0], FailureCode::DownloaderServerError, "HTTP 503");
  ExpectFailure(futures[1], FailureCode::DownloaderServerError, "HTTP 503");
  stage_->Stop();  // the line follows the futures
  const auto errors = Messages(kPatchLogError);
  // Three requests were made, yet the download fails once and logs one error.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "150-byte 1-range download for 2 chunks from bundle 000000000000001F failed: HTTP 503");
}

TEST_F(ChunkDownloaderTest, NoCopyWhileOutstandingBytesAreAtTheLimit) {
  PatcherTesting::TestWaitClock clock;
  Build({RawChunks({100, 50})});
  // The 100-byte download alone reaches the limit, so even 20 s, four times the delay, must bring
  // no copy.
  options_.maxOutstandingBytes = 100;
  fake_->SetHold(true);
  Start();
  auto futures = Ask({&Chunk(0, 0)}, false);
  ASSERT_TRUE(fake_->WaitForCalls(1));
  clock.Advance(20'000'000'000);
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(fake_->CallCount(), 1u);
  fake_->Answer(0);
  ExpectBytes(futures[0], Chunk(0, 0).stored);
}

TEST_F(ChunkDownloaderTest, CorruptChunksAreRetriedUntilTheirRetriesAreUsed) {
  struct Case {
    const char* name;
    int32_t maxRetries;
    size_t fetches;
    bool decompress;
  };
  // The number of fetches is the first attempt plus the retries: 0 gives 1, and 2 gives 3.
  const Case cases[] = {
      {"no retry", 0, 1, true},
      {"two retries", 2, 3, true},
      {"stored bytes are checked too", 2, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stage_.reset();
    // Warnings and events are counted per case, so each starts with an empty log.
    log_ = std::make_unique<RecordingCallback>();
    Build({{{TextLikeBytes(4000, 1)}, {TextLikeBytes(3000, 2)}}});
    std::vector<uint8_t> corrupt = release_.bundles[0].file;
    // Flips one bit in the middle of the first chunk; the second, in the same download, stays
    // intact.
    corrupt[Chunk(0, 0).offset + Chunk(0, 0).stored.size() / 2] ^= 0x10;
    fake_->SetFile(release_.bundles[0].Path(), corrupt);
    options_.maxRetries = c.maxRetries;
    Start();
    auto futures = Ask({&Chunk(0, 0), &Chunk(0, 1)}, c.decompress);
    // The second chunk must arrive although its neighbour is corrupt. Which bytes are expected
    // depends on whether decompression was asked for.
    ExpectBytes(futures[1], c.decompress ? Chunk(0, 1).data : Chunk(0, 1).stored);
    StageResult<ChunkBuffer> result = Await(futures[0]);
    ASSERT_TRUE(result.IsFailure());
    EXPECT_EQ(result.GetFailure().code, FailureCode::DownloadedCorruptData);
    const std::string message = result.GetFailure().GetMessage();
    const std::string id = Format("%1$016llX", Chunk(0, 0).id);
    EXPECT_TRUE(message.starts_with("Error decompressing chunk " + id + ": ") ||
                message.starts_with("Error verifying chunk " + id + ": Invalid ID "))
        << message;
    EXPECT_EQ(FetchesOf(Chunk(0, 0)), c.fetches);
    // A retry asks for the corrupt chunk alone, so its neighbour is fetched only once.
    EXPECT_EQ(FetchesOf(Chunk(0, 1)), 1u);
    // Each retried attempt logs the very text the last one hands to the future. With no retry,
    // fetches - 1 is 0 and the list is empty.
    EXPECT_EQ(Messages(kPatchLogWarning), std::vector<std::string>(c.fetches - 1, message));
    size_t events = 0;
    for (const LogRecord& record : log_->Records()) {
      if (PatcherTesting::DescribeField(record.fields, "event_str") == "5:chunk_downloader.chunk_download_retried") {
        ++events;
        EXPECT_EQ(record.message, "Retrying failed download for " + std::to_string(Chunk(0, 0).stored.size()) +
                                      "-byte chunk " + id);
        EXPECT_EQ(PatcherTesting::DescribeField(record.fields, "size"),
                  "3:" + std::to_string(Chunk(0, 0).stored.size()));
      }
    }
    EXPECT_EQ(events, c.fetches - 1);
  }
}

TEST_F(ChunkDownloaderTest, UnlimitedRetriesGoOnUntilTheDataIsRight) {
  Build({{{TextLikeBytes(4000, 1)}}});
  std::vector<uint8_t> corrupt = release_.bundles[0].file;
  corrupt[10] ^= 0x10;
  fake_->SetFile(release_.bundles[0].Path(), corrupt);
  options_.maxRetries = -1;
  Start();
  auto futures = Ask({&Chunk(0, 0)}, true);
  // Five calls with the chunk still open show that the retries do not run out.
  ASSERT_TRUE(fake_->WaitForCalls(5));
  EXPECT_FALSE(IsReady(futures[0]));
  // Swapped while the stage keeps retrying; whichever later fetch reads the good bytes ends the
  // loop.
  fake_->SetFile(release_.bundles[0].Path(), release_.bundles[0].file);
  ExpectBytes(futures[0], Chunk(0, 0).data);
}

TEST_F(ChunkDownloaderTest, AFailedDownloadFailsEachOfItsChunks) {
  Build({RawChunks({100, 50})});
  fake_->SetFailure(release_.bundles[0].Path(), Failure(FailureCode::DownloaderClientError, "HTTP 404"));
  Start();
  auto futures = Ask({&Chunk(0, 0), &Chunk(0, 1)}, true);
  for (auto& future : futures) ExpectFailure(future, FailureCode::DownloaderClientError, "HTTP 404");
  // The error line may follow the futures, so the stage is stopped before the log is read.
  stage_->Stop();
  EXPECT_EQ(Messages(kPatchLogError), (std::vector<std::string>{
                                          "150-byte 1-range download for 2 chunks from bundle 000000000000001F "
                                          "failed: HTTP 404"}));
  EXPECT_EQ(fake_->CallCount(), 1u);  // not retried here
}

// A download that reports its progress hands each chunk over once its bytes
// are in; how the download ends reaches only the chunks still open.
TEST_F(ChunkDownloaderTest, ChunksCompleteAsTheirBytesArrive) {
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "the download fails" : "the download ends");
    stage_.reset();
    log_ = std::make_unique<RecordingCallback>();
    Build({{{TextLikeBytes(4000, 1)}, {TextLikeBytes(3000, 2)}, {TextLikeBytes(2000, 3)}}});
    const uint64_t first = Chunk(0, 0).stored.size();
    const uint64_t second = Chunk(0, 1).stored.size();
    fake_->SetHold(true);
    Start();
    auto futures = Ask({&Chunk(0, 0), &Chunk(0, 1), &Chunk(0, 2)}, true);
    ASSERT_TRUE(fake_->WaitForCalls(1));
    ASSERT_EQ(fake_->Calls()[0].ranges.size(), 1u);
    // The second argument is the total delivered so far, not an increment. One byte short of both
    // sizes completes the first chunk and leaves the second open.
    fake_->Deliver(0, first + second - 1);
    ExpectBytes(futures[0], Chunk(0, 0).data);
    // A few passes of the stage see the second chunk one byte short.
    EXPECT_EQ(futures[1].wait_for(50ms), std::future_status::timeout);
    fake_->Deliver(0, first + second);
    ExpectBytes(futures[1], Chunk(0, 1).data);
    EXPECT_FALSE(IsReady(futures[2]));
    if (fails) {
      // A failure at the end reaches only the third chunk. The first two were already answered
      // from bytes that had arrived.
      fake_->Answer(0, Failure(FailureCode::DownloaderConnection, "reset"));
      ExpectFailure(futures[2], FailureCode::DownloaderConnection, "reset");
    } else {
      fake_->Answer(0);
      ExpectBytes(futures[2], Chunk(0, 2).data);
    }
    stage_->Stop();
    EXPECT_EQ(fake_->CallCount(), 1u);
    // A completion line is logged for each chunk delivered: two before the failure, or all three.
    EXPECT_EQ(CountMessages("Download for "), fails ? 2u : 3u);
  }
}

// A chunk found corrupt while its download runs is fetched again at once;
// the download's end does not answer it a second time.
TEST_F(ChunkDownloaderTest, AChunkCorruptWhileItsDownloadRunsIsRetriedOnce) {
  Build({{{TextLikeBytes(4000, 1)}, {TextLikeBytes(3000, 2)}}});
  const std::vector<uint8_t> good = release_.bundles[0].file;
  std::vector<uint8_t> corrupt = good;
  corrupt[Chunk(0, 0).offset + Chunk(0, 0).stored.size() / 2] ^= 0x10;
  fake_->SetFile(release_.bundles[0].Path(), corrupt);
  fake_->SetHold(true);
  options_.maxRetries = 1;
  Start();
  auto futures = Ask({&Chunk(0, 0), &Chunk(0, 1)}, true);
  ASSERT_TRUE(fake_->WaitForCalls(1));
  // Delivers exactly the corrupt chunk, so its check fails while the first call is still open.
  fake_->Deliver(0, Chunk(0, 0).stored.size());
  ASSERT_TRUE(fake_->WaitForCalls(2));
  // The retry is a second call for this chunk's range alone, sent without waiting for the first
  // call.
  EXPECT_EQ(fake_->Calls()[1].ranges, (std::vector<BundleRange>{{Chunk(0, 0).offset,
                                                                  static_cast<uint32_t>(Chunk(0, 0).stored.size())}}));
  // Set before either call is answered, so the retry gets the right bytes.
  fake_->SetFile(release_.bundles[0].Path(), good);
  fake_->Answer(1);
  ExpectBytes(futures[0], Chunk(0, 0).data);
  // Ending the first call must complete only the second chunk; the counts below would show a
  // second answer or a second retry for the first.
  fake_->Answer(0);
  ExpectBytes(futures[1], Chunk(0, 1).data);
  stage_->Stop();
  EXPECT_EQ(CountMessages("Download for " + std::to_string(Chunk(0, 0).stored.size()) + "-byte chunk"), 1u);
  EXPECT_EQ(Messages(kPatchLogWarning).size(), 1u);
}

TEST_F(ChunkDownloaderTest, UnknownChunkFailsAtOnceWithoutARequest) {
  Build({RawChunks({100})});
  fake_->SetHold(true);
  Start();
  // An unknown id in the same call must not hold up or fail the known one beside it.
  const uint64_t ids[] = {0x1234, Chunk(0, 0).id};
  auto futures = stage_->DownloadChunks(ids, 0, true);
  ASSERT_TRUE(IsReady(futures[0]));
  ExpectFailure(futures[0], FailureCode::CorruptData, "Unknown chunk");
  ASSERT_TRUE(fake_->WaitForCalls(1));
  EXPECT_EQ(fake_->Calls()[0].ranges, (std::vector<BundleRange>{{0, 100}}));
  const uint64_t unknown[] = {0x1234};
  // A call with nothing but an unknown id must leave the number of requests as it was.
  stage_->DownloadChunks(unknown, 0, true);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(fake_->CallCount(), 1u);
}

TEST_F(ChunkDownloaderTest, EveryoneAskingForAQueuedChunkGetsIt) {
  Build({{{TextLikeBytes(100, 1)}, {TextLikeBytes(2000, 2)}}});
  options_.maxOutstandingBytes = 1;
  fake_->SetHold(true);
  Start();
  auto first = Ask({&Chunk(0, 0)}, false);
  ASSERT_TRUE(fake_->WaitForCalls(1));
  // While the first download is out, the second chunk stays queued.
  auto raw = Ask({&Chunk(0, 1)}, false);
  // Together with the raw request that makes three askers for one queued chunk, two of them in the
  // same call and with different wishes for decompression. One fetch serves them all.
  auto decompressed = Ask({&Chunk(0, 1), &Chunk(0, 1)}, true);
  fake_->Answer(0);
  ASSERT_TRUE(fake_->WaitForCalls(2));
  fake_->Answer(1);
  ExpectBytes(first[0], Chunk(0, 0).stored);
  ExpectBytes(raw[0], Chunk(0, 1).stored);
  ExpectBytes(decompressed[0], Chunk(0, 1).data);
  ExpectBytes(decompressed[1], Chunk(0, 1).data);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(fake_->CallCount(), 2u);
  EXPECT_EQ(FetchesOf(Chunk(0, 1)), 1u);
}

TEST_F(ChunkDownloaderTest, ARetryJoinsTheRequestQueuedForTheSameChunk) {
  Build({{{TextLikeBytes(4000, 1)}}});
  std::vector<uint8_t> corrupt = release_.bundles[0].file;
  corrupt[10] ^= 0x10;
  fake_->SetFile(release_.bundles[0].Path(), corrupt);
  options_.maxRetries = 1;
  options_.maxOutstandingBytes = 1;
  fake_->SetHold(true);
  Start();
  auto first = Ask({&Chunk(0, 0)}, true);
  ASSERT_TRUE(fake_->WaitForCalls(1));
  // Asked for only after the first call is out, so it cannot share that call and waits in the
  // queue as a request of its own.
  auto second = Ask({&Chunk(0, 0)}, true);  // queued while the first is out
  // The first copy's failure puts its waiter with the queued request, whose
  // count (0) stays: one more retry for both, so three fetches in all.
  for (size_t call = 0; call < 3; ++call) {
    // Call 1 fails and its waiter joins the queued request. Call 2 fails at count 0 and is
    // retried; call 3 fails at count 1, the limit, and both waiters get the error.
    ASSERT_TRUE(fake_->WaitForCalls(call + 1));
    fake_->Answer(call);
  }
  for (ChunkFuture* future : {&first[0], &second[0]}) {
    StageResult<ChunkBuffer> result = Await(*future);
    ASSERT_TRUE(result.IsFailure());
    EXPECT_EQ(result.GetFailure().code, FailureCode::DownloadedCorruptData);
  }
  // Time for a fourth fetch to appear if the retries were counted wrongly.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(fake_->CallCount(), 3u);
}

TEST_F(ChunkDownloaderTest, StopCancelsQueuedInFlightAndLaterRequests) {
  Build({RawChunks({100, 50})});
  options_.maxOutstandingBytes = 1;
  fake_->SetHold(true);
  Start();
  auto futures = Ask({&Chunk(0, 0)}, false);
  ASSERT_TRUE(fake_->WaitForCalls(1));
  // The first download holds the only slot, so this one is still queued when the stage stops.
  auto queued = Ask({&Chunk(0, 1)}, false);
  stage_->Stop();
  ExpectFailure(futures[0], FailureCode::Cancelled, "Cancelled");
  ExpectFailure(queued[0], FailureCode::Cancelled, "Cancelled");
  EXPECT_TRUE(fake_->Calls()[0].answered);  // its token was set, and Stop waited for it to end
  // A request made after Stop is answered before the call returns, with the same failure as the
  // others.
  auto late = Ask({&Chunk(0, 0)}, true);
  ASSERT_TRUE(IsReady(late[0]));
  ExpectFailure(late[0], FailureCode::Cancelled, "Cancelled");
}

TEST_F(ChunkDownloaderTest, StopCancelsAChunkWaitingForItsRetry) {
  Build({{{TextLikeBytes(4000, 1)}}});
  std::vector<uint8_t> corrupt = release_.bundles[0].file;
  corrupt[10] ^= 0x10;
  fake_->SetFile(release_.bundles[0].Path(), corrupt);
  Start();
  auto futures = Ask({&Chunk(0, 0)}, true);
  // maxRetries is left at its default here, so the test relies on that default allowing more
  // attempts than these three. The chunk is then still being retried when Stop comes.
  ASSERT_TRUE(fake_->WaitForCalls(3));
  stage_->Stop();
  ExpectFailure(futures[0], FailureCode::Cancelled, "Cancelled");
}

// A server that keeps sending the same bad bytes is asked again after 1, 2,
// 4 s, then every 4 s (the cap), not at once.
TEST_F(ChunkDownloaderTest, CorruptChunkRetriesWaitAGrowingCappedDelay) {
  PatcherTesting::TestWaitClock clock;
  Build({{{TextLikeBytes(4000, 1)}}});
  std::vector<uint8_t> corrupt = release_.bundles[0].file;
  corrupt[10] ^= 0x10;
  fake_->SetFile(release_.bundles[0].Path(), corrupt);
  options_.maxRetries = -1;
  options_.minRetryDelay = 1.0;
  options_.maxRetryDelay = 4.0;
  Start();
  auto futures = Ask({&Chunk(0, 0)}, true);
  ASSERT_TRUE(fake_->WaitForCalls(1));
  // The delay doubles from 1 s to 2 s and 4 s; the next doubling would be 8 s and is held at 4 s.
  const int64_t delays[] = {1, 2, 4, 4, 4};
  for (size_t i = 0; i < std::size(delays); ++i) {
    SCOPED_TRACE(i);
    // Real time for the worker to find the chunk corrupt and start its delay. If the clock moved
    // first, the delay would begin later than the test assumes.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(fake_->CallCount(), i + 1);
    // Stops 1 ms before the delay is over, where no request may have gone out yet; the last
    // millisecond must then bring it.
    clock.Advance(delays[i] * 1'000'000'000 - 1'000'000);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(fake_->CallCount(), i + 1) << "asked again before its delay";
    clock.Advance(1'000'000);
    ASSERT_TRUE(fake_->WaitForCalls(i + 2, 2000));
  }
  std::this_thread::sleep_for(50ms);
  // Five delays after the first attempt make six calls.
  EXPECT_EQ(fake_->CallCount(), std::size(delays) + 1);
  EXPECT_FALSE(IsReady(futures[0]));
  // The retry waiting now comes with the right bytes.
  fake_->SetFile(release_.bundles[0].Path(), release_.bundles[0].file);
  clock.Advance(4'000'000'000);
  ExpectBytes(futures[0], Chunk(0, 0).data);
}

// Stop does not wait for a retry's delay.
TEST_F(ChunkDownloaderTest, StopCancelsAChunkWaitingOutItsRetryDelay) {
  Build({{{TextLikeBytes(4000, 1)}}});
  std::vector<uint8_t> corrupt = release_.bundles[0].file;
  corrupt[10] ^= 0x10;
  fake_->SetFile(release_.bundles[0].Path(), corrupt);
  // No test clock here, so the minute is real: a Stop that waited for it would miss the 1 s bound
  // below.
  options_.minRetryDelay = 60.0;
  Start();
  auto futures = Ask({&Chunk(0, 0)}, true);
  ASSERT_TRUE(fake_->WaitForCalls(1));
  // Lets the corrupt answer be handled, so that Stop finds the chunk in its delay and not in
  // flight.
  std::this_thread::sleep_for(50ms);
  const auto start = std::chrono::steady_clock::now();
  stage_->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  ASSERT_TRUE(IsReady(futures[0]));
  ExpectFailure(futures[0], FailureCode::Cancelled, "Cancelled");
  EXPECT_EQ(fake_->CallCount(), 1u);
}

TEST_F(ChunkDownloaderTest, TenThousandChunksInOneCall) {
  std::vector<ChunkSpec> specs;
  // A different seed for each chunk, so a chunk delivered to the wrong future fails the
  // comparison.
  for (uint32_t i = 0; i < 10000; ++i) specs.push_back({RandomBytes(64, i)});
  Build({std::vector<ChunkSpec>(specs.begin(), specs.begin() + 5000),
         std::vector<ChunkSpec>(specs.begin() + 5000, specs.end())});
  Start();
  std::vector<const TestChunk*> chunks = release_.Chunks();
  // The fixed seed repeats the same order on each run. Asked for in random order, the chunks must
  // still be merged into ranges.
  std::shuffle(chunks.begin(), chunks.end(), std::mt19937(7));
  auto futures = Ask(chunks, true);
  ASSERT_EQ(futures.size(), 10000u);
  for (size_t i = 0; i < futures.size(); ++i) {
    StageResult<ChunkBuffer> result = Await(futures[i]);
    ASSERT_FALSE(result.IsFailure()) << i << ": " << result.GetFailure().GetMessage();
    ASSERT_EQ(std::memcmp(result.GetValue().get(), chunks[i]->data.data(), 64), 0) << i;
  }
  // Contiguous chunks of each bundle went in one range.
  const auto calls = fake_->Calls();
  // A bundle holds 5000 chunks of 64 bytes, about 320 KB, so each fits one download. Two calls in
  // all also mean that the ids of one request are grouped together, not as they are queued one by
  // one.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].ranges.size(), 1u);
  EXPECT_EQ(calls[1].ranges.size(), 1u);
}

TEST_F(ChunkDownloaderTest, WorkerCarriesTheStageName) {
  Build({RawChunks({10})});
  // Compared with the count beforehand, so that threads of this name from elsewhere in the process
  // do not matter.
  const size_t before = CountThreadsNamed("ChunkDownloader");
  Start();
  auto futures = Ask({&Chunk(0, 0)}, false);
  // Once a chunk has been answered, the worker is surely running.
  ASSERT_FALSE(Await(futures[0]).IsFailure());
  EXPECT_EQ(CountThreadsNamed("ChunkDownloader"), before + 1);
  stage_.reset();
  // Destroying the stage must end its thread before reset() returns, since the count is taken
  // right after it.
  EXPECT_EQ(CountThreadsNamed("ChunkDownloader"), before);
}

}  // namespace
}  // namespace Kest
