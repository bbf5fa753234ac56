// The chunk check shared by the chunk stages, the ChunkDecompress pool with
// its fresh copies, and the ChunkHasher pool.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "patcher/base/FailureCode.h"
#include "patcher/pipeline/ChunkCodec.h"
#include "patcher/pipeline/ChunkDecompress.h"
#include "patcher/pipeline/ChunkHasher.h"
#include "patcher/pipeline/ChunkId.h"
#include "patcher/pipeline/tests/ChunkRelease.h"
#include "patcher/pipeline/tests/ThreadNames.h"

namespace Kest {
namespace {

using namespace std::chrono_literals;
using namespace PipelineTesting;

// Pads to sixteen uppercase digits, so 0x1111 becomes 0000000000001111. The expected messages are
// compared as whole strings, so the padding and case matter.
std::string Hex(uint64_t value) { return Format("%1$016llX", value); }

// The time limit turns a future that is never completed into an ordinary failure instead of
// hanging the test run.
StageResult<ChunkBuffer> Await(ChunkFuture& future) {
  if (future.wait_for(10s) != std::future_status::ready) return Failure("timed out");
  return future.get();
}

// Compares only the first expected.size() bytes, so a longer buffer would not be noticed. The
// ASSERT leaves this helper only; the calling test carries on.
void ExpectBytes(StageResult<ChunkBuffer> result, const std::vector<uint8_t>& expected) {
  ASSERT_FALSE(result.IsFailure()) << result.GetFailure().GetMessage();
  EXPECT_EQ(std::memcmp(result.GetValue().get(), expected.data(), expected.size()), 0);
}

// A timeout in Await is a failure as well, so the code and the message are both checked to tell a
// real cancellation from a stuck future.
void ExpectCancelled(ChunkFuture& future) {
  const StageResult<ChunkBuffer> result = Await(future);
  ASSERT_TRUE(result.IsFailure());
  EXPECT_EQ(result.GetFailure().code, FailureCode::Cancelled);
  EXPECT_STREQ(result.GetFailure().GetMessage(), "Cancelled");
}

// Each case is decompressed against the same id and the same declared size of 5000, so only the
// stored bytes differ between them.
TEST(DecompressChunkTest, AcceptsOnlyAFrameThatYieldsTheChunk) {
  const std::vector<uint8_t> data = TextLikeBytes(5000, 1);
  const uint64_t id = ComputeChunkId(data.data(), 5000, 2);
  const std::vector<uint8_t> frame = CompressFrame(data);
  std::vector<uint8_t> flipped = frame;
  flipped[flipped.size() / 2] ^= 0x40;
  std::vector<uint8_t> shorter = CompressFrame(std::vector<uint8_t>(data.begin(), data.begin() + 4000));
  std::vector<uint8_t> longer = CompressFrame(TextLikeBytes(6000, 1));
  std::vector<uint8_t> junkAfter = frame;
  junkAfter.insert(junkAfter.end(), {1, 2, 3});
  std::vector<uint8_t> cut(frame.begin(), frame.end() - 5);
  struct Case {
    const char* name;
    const std::vector<uint8_t>* bytes;
    std::string message;  // empty: accepted; "*": any decompression error
  };
  const Case cases[] = {
      {"valid", &frame, ""},
      {"a frame declaring fewer bytes leaves zeros the id check rejects", &shorter,
       "Error verifying chunk " + Hex(id) + ": Invalid ID " +
           Hex(ComputeChunkId([&] {
             // The expected id covers 4000 real bytes and 1000 zeros, because the check hashes all
             // 5000 declared bytes and not just those the frame produced. The temporary vector
             // lives until the whole array is initialized, so the pointer from data() holds during
             // the call.
             std::vector<uint8_t> padded(data.begin(), data.begin() + 4000);
             padded.resize(5000, 0);
             return padded;
           }().data(), 5000, 2))},
      {"a frame declaring more bytes", &longer, "Error decompressing chunk " + Hex(id) + ": Destination buffer is too small"},
      {"junk after the frame", &junkAfter, "*"},
      {"a frame cut short", &cut, "*"},
      {"one byte flipped", &flipped, "*"},
  };
  ZstdDContext context = MakeZstdDContext();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StageResult<ChunkBuffer> result = DecompressChunk(context.get(), id, c.bytes->data(),
                                                      static_cast<uint32_t>(c.bytes->size()), 5000, 2);
    if (c.message.empty()) {
      ExpectBytes(std::move(result), data);
      continue;
    }
    ASSERT_TRUE(result.IsFailure());
    // Frame errors and id mismatches share this code; only the message separates them.
    EXPECT_EQ(result.GetFailure().code, FailureCode::DownloadedCorruptData);
    const std::string message = result.GetFailure().GetMessage();
    if (c.message == "*") {
      // Where the damage shows up depends on the frame: the decompressor may reject it, or it may
      // yield wrong bytes that the id check then rejects. Either message is accepted.
      EXPECT_TRUE(message.starts_with("Error decompressing chunk " + Hex(id) + ": ") ||
                  message.starts_with("Error verifying chunk " + Hex(id) + ": Invalid ID "))
          << message;
    } else {
      EXPECT_EQ(message, c.message);
    }
  }
}

// A fallback chunk source that records its calls; the test completes the
// fresh copies it handed out.
class FakeFallback {
 public:
  // The returned function captures this, so the fake must be alive whenever a stage calls it. It
  // returns one unfinished future per id, in the order of the ids, and these stay pending until
  // Answer is called.
  ChunkSourceFunction Function() {
    return [this](std::span<const uint64_t> ids, uint8_t priority) {
      std::vector<ChunkFuture> futures;
      // Stage workers call this while the test thread reads the record, so both sides take the
      // lock.
      std::lock_guard<std::mutex> lock(mutex_);
      for (uint64_t id : ids) {
        calls_.push_back({id, priority});
        promises_.emplace_back();
        futures.push_back(promises_.back().get_future());
      }
      return futures;
    };
  }
  // Returns a copy, so the test can inspect it without the lock while workers go on adding calls.
  std::vector<std::pair<uint64_t, uint8_t>> Calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  // Polls for about ten seconds at most (1000 rounds of 10 ms). Calls takes the lock anew each
  // round, which leaves workers room to record theirs.
  bool WaitForCalls(size_t count) {
    for (int i = 0; i < 1000; ++i) {
      if (Calls().size() >= count) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // The call must already be recorded, so use WaitForCalls first, and a call can be answered once
  // only: setting a promise twice throws.
  void Answer(size_t call, StageResult<ChunkBuffer> result) {
    std::lock_guard<std::mutex> lock(mutex_);
    promises_[call].set_value(std::move(result));
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<uint64_t, uint8_t>> calls_;
  // promises_[n] belongs to calls_[n]. Both grow together under mutex_, which is why Answer can
  // take an index into the recorded calls.
  std::deque<std::promise<StageResult<ChunkBuffer>>> promises_;
};

// The id and the uncompressed size come from the intact chunk and the stored bytes from the
// caller, so a test can pair damaged bytes with the id they ought to produce.
ChunkDecompress::Item ItemOf(const TestChunk& chunk, const std::vector<uint8_t>& stored) {
  return {chunk.id, static_cast<uint32_t>(chunk.data.size()), static_cast<uint32_t>(stored.size()),
          CopyChunk(stored.data(), static_cast<uint32_t>(stored.size()))};
}

TEST(ChunkDecompressTest, ValidChunksNeedNoFreshCopy) {
  // More than one 1 MiB batch of chunks over two workers.
  std::vector<ChunkSpec> specs;
  // 40 chunks of 65536 to 65575 bytes make about 2.5 MiB. Each has its own seed and size, so a
  // result delivered to the wrong future would show up.
  for (uint32_t i = 0; i < 40; ++i) specs.push_back({RandomBytes(65536 + i, i)});
  const TestRelease release = BuildRelease({specs});
  FakeFallback fallback;
  ChunkDecompress stage(*release.manifest, fallback.Function(), 2);
  std::vector<ChunkDecompress::Item> items;
  for (const TestChunk* chunk : release.Chunks()) items.push_back(ItemOf(*chunk, chunk->stored));
  auto futures = stage.Queue(std::move(items));
  ASSERT_EQ(futures.size(), 40u);
  // Futures come back in the order of the queued items, whichever worker finishes first.
  for (size_t i = 0; i < futures.size(); ++i) ExpectBytes(Await(futures[i]), release.Chunks()[i]->data);
  EXPECT_TRUE(fallback.Calls().empty());
}

TEST(ChunkDecompressTest, CorruptChunkTakesTheFallbacksResult) {
  const TestRelease release = BuildRelease({{{TextLikeBytes(3000, 1)}, {TextLikeBytes(3000, 2)}, {TextLikeBytes(100, 3)}}});
  const TestChunk& bad = release.bundles[0].chunks[0];
  const TestChunk& good = release.bundles[0].chunks[1];
  const TestChunk& failing = release.bundles[0].chunks[2];
  std::vector<uint8_t> flipped = bad.stored;
  flipped[flipped.size() / 2] ^= 0x01;
  FakeFallback fallback;
  // With one worker the items are handled in queue order, which makes the order of the fallback
  // calls below predictable.
  ChunkDecompress stage(*release.manifest, fallback.Function(), 1);
  std::vector<ChunkDecompress::Item> items;
  items.push_back(ItemOf(bad, flipped));
  items.push_back(ItemOf(good, good.stored));
  items.push_back(ItemOf(failing, std::vector<uint8_t>(failing.stored.begin(), failing.stored.end() - 1)));
  auto futures = stage.Queue(std::move(items));
  // The good chunk completes while the bad one before it is still waiting for its fresh copy, so a
  // parked job does not hold up the worker.
  ExpectBytes(Await(futures[1]), good.data);
  ASSERT_TRUE(fallback.WaitForCalls(2));
  const auto calls = fallback.Calls();
  ASSERT_EQ(calls.size(), 2u);
  // Fresh copies are requested one id per corrupt chunk, with priority 0.
  EXPECT_EQ(calls[0], (std::pair<uint64_t, uint8_t>{bad.id, 0}));
  EXPECT_EQ(calls[1], (std::pair<uint64_t, uint8_t>{failing.id, 0}));
  EXPECT_EQ(futures[0].wait_for(150ms), std::future_status::timeout);  // parked, not failed

  // The answers differ on purpose: the first is the right data, the second a failure with a
  // made-up text. That text must reach the future unchanged, which shows that the stage passes the
  // fallback's result on.
  fallback.Answer(0, CopyChunk(bad.data.data(), static_cast<uint32_t>(bad.data.size())));
  fallback.Answer(1, Failure(FailureCode::DownloadedCorruptData, "Error verifying chunk X: Invalid ID Y"));
  ExpectBytes(Await(futures[0]), bad.data);
  const StageResult<ChunkBuffer> failed = Await(futures[2]);
  ASSERT_TRUE(failed.IsFailure());
  EXPECT_EQ(failed.GetFailure().code, FailureCode::DownloadedCorruptData);
  EXPECT_STREQ(failed.GetFailure().GetMessage(), "Error verifying chunk X: Invalid ID Y");
  // A failed fresh copy is final: no third request is made.
  EXPECT_EQ(fallback.Calls().size(), 2u);
}

TEST(ChunkDecompressTest, DestructionCancelsQueuedAndParkedJobs) {
  const TestRelease release = BuildRelease({{{TextLikeBytes(100, 1)}, {TextLikeBytes(100, 2)}}});
  const TestChunk& chunk = release.bundles[0].chunks[0];
  std::vector<uint8_t> flipped = chunk.stored;
  flipped.back() ^= 0x01;
  std::vector<ChunkFuture> parked;
  std::vector<ChunkFuture> queued;
  std::atomic<bool> entered{false};
  // Declared outside the block so that it outlives the stage, whose worker may still be inside the
  // fallback call when destruction starts.
  FakeFallback fallback;
  {
    // The one worker stays in its fallback call for a while, so the jobs
    // queued meanwhile are still in the FIFO at destruction.
    ChunkDecompress stage(
        *release.manifest,
        [&](std::span<const uint64_t> ids, uint8_t priority) {
          // Set before the sleep, so the test knows that the worker is busy and has about 200 ms
          // to queue more jobs and leave the block.
          entered = true;
          std::this_thread::sleep_for(200ms);
          return fallback.Function()(ids, priority);
        },
        1);
    parked = stage.Queue([&] {
      std::vector<ChunkDecompress::Item> items;
      items.push_back(ItemOf(chunk, flipped));
      return items;
    }());
    for (int i = 0; i < 500 && !entered; ++i) std::this_thread::sleep_for(2ms);
    ASSERT_TRUE(entered);
    // These chunks are intact and would succeed if a worker reached them, so a cancelled result
    // means that they were dropped from the queue.
    queued = stage.Queue([&] {
      std::vector<ChunkDecompress::Item> items;
      for (const TestChunk& c : release.bundles[0].chunks) items.push_back(ItemOf(c, c.stored));
      return items;
    }());
  }
  // Nobody answers the fallback's promise, so only the stage's destruction can complete this
  // future. The futures are read after the stage is gone and have to stay usable.
  ExpectCancelled(parked[0]);
  for (ChunkFuture& future : queued) ExpectCancelled(future);
}

TEST(ChunkDecompressTest, WorkersCarryTheStageName) {
  const TestRelease release = BuildRelease({{{TextLikeBytes(10, 1)}}});
  // Later counts are taken relative to this one, so threads that already carry the name do not
  // disturb the test.
  const size_t before = CountThreadsNamed("ChunkDecompress");
  {
    ChunkDecompress stage(*release.manifest, FakeFallback().Function(), 3);
    EXPECT_EQ(stage.WorkerCount(), 3u);
    auto futures = stage.Queue([&] {
      std::vector<ChunkDecompress::Item> items;
      for (int i = 0; i < 3; ++i) items.push_back(ItemOf(release.bundles[0].chunks[0], release.bundles[0].chunks[0].stored));
      return items;
    }());
    for (ChunkFuture& future : futures) ASSERT_FALSE(Await(future).IsFailure());
    // Every worker has named itself once it waits for work.
    for (int i = 0; i < 500 && CountThreadsNamed("ChunkDecompress") < before + 3; ++i) std::this_thread::sleep_for(2ms);
    EXPECT_EQ(CountThreadsNamed("ChunkDecompress"), before + 3);
  }
  // Checked without polling: the destructor has to end its workers before it returns.
  EXPECT_EQ(CountThreadsNamed("ChunkDecompress"), before);
}

class ChunkHasherTest : public ::testing::Test {
 protected:
  // The release is built for its manifest only; the bytes to be hashed come from each test.
  ChunkHasherTest() : release_(BuildRelease({{{TextLikeBytes(10, 1)}}})) {}

  // An item over `data` expecting `expected` (default: the data's own id).
  ChunkHashItem Item(const std::vector<uint8_t>& data, std::optional<uint64_t> expected = std::nullopt) {
    const uint32_t size = static_cast<uint32_t>(data.size());
    return {expected.value_or(ComputeChunkId(data.data(), size, 2)), data.data(), size};
  }
  // The id computed from the bytes comes first in the message, the expected one second.
  static std::string Mismatch(const std::vector<uint8_t>& data, uint64_t expected) {
    return "Invalid chunk ID " + Hex(ComputeChunkId(data.data(), static_cast<uint32_t>(data.size()), 2)) +
           " for chunk " + Hex(expected);
  }

  TestRelease release_;
};

TEST_F(ChunkHasherTest, WaitWithNothingQueuedSucceedsAtOnce) {
  ChunkHasher hasher(*release_.manifest, 2);
  EXPECT_FALSE(hasher.Wait().IsFailure());
  // An empty batch adds nothing to wait for, so the next Wait must not block.
  hasher.Queue({});
  EXPECT_FALSE(hasher.Wait().IsFailure());
}

TEST_F(ChunkHasherTest, MatchingItemsPassInManyBatches) {
  std::vector<std::vector<uint8_t>> chunks;
  // 24 chunks of about 128 KiB add up to roughly 3 MiB.
  for (uint32_t i = 0; i < 24; ++i) chunks.push_back(RandomBytes(131072 + i, i));
  // A worker count of 0 must still give a hasher that works through its queue.
  ChunkHasher hasher(*release_.manifest, 0);
  std::vector<ChunkHashItem> items;
  for (const auto& chunk : chunks) items.push_back(Item(chunk));
  hasher.Queue(items);
  // Queues a chunk a second time, since repeated items are allowed and checked again.
  hasher.Queue({Item(chunks[0])});
  EXPECT_FALSE(hasher.Wait().IsFailure());
}

TEST_F(ChunkHasherTest, FirstMismatchIsKeptForEveryLaterWait) {
  const std::vector<uint8_t> a = RandomBytes(100, 1), b = RandomBytes(200, 2), c = RandomBytes(300, 3);
  ChunkHasher hasher(*release_.manifest, 2);
  // Two of the three items are wrong and two workers run, so either mismatch may be recorded
  // first. The test accepts both, then holds the hasher to the one it reported.
  hasher.Queue({Item(a), Item(b, 0x1111), Item(c, 0x2222)});
  const MaybeType<Failure, void> first = hasher.Wait();
  ASSERT_TRUE(first.IsFailure());
  EXPECT_EQ(first.GetFailure().code, FailureCode::CorruptData);
  const std::string message = first.GetFailure().GetMessage();
  EXPECT_TRUE(message == Mismatch(b, 0x1111) || message == Mismatch(c, 0x2222)) << message;

  // Good items queued after a failure do not clear it; the later Wait returns the same message.
  hasher.Queue({Item(a), Item(c)});
  const MaybeType<Failure, void> later = hasher.Wait();
  ASSERT_TRUE(later.IsFailure());
  EXPECT_EQ(later.GetFailure().GetMessage(), message);
}

// Workers finish out of order; a ticket's wait ends once every item queued
// up to it is checked, and fails only for a mismatch among them.
TEST_F(ChunkHasherTest, WaitForCoversTheItemsQueuedUpToItsTicket) {
  std::vector<std::vector<uint8_t>> chunks;
  // Sizes vary from 65536 to 71518 bytes, so that the four workers tend to finish out of step.
  for (uint32_t i = 0; i < 64; ++i) chunks.push_back(RandomBytes(65536 + 997 * (i % 7), i));
  ChunkHasher hasher(*release_.manifest, 4);
  std::vector<uint32_t> tickets;
  for (size_t i = 0; i < chunks.size(); i += 4) {
    std::vector<ChunkHashItem> items;
    for (size_t j = i; j < i + 4; ++j) items.push_back(Item(chunks[j]));
    // A ticket is the number of items queued so far, so the 16 batches of four return 4, 8 and so
    // on up to 64.
    tickets.push_back(hasher.Queue(std::move(items)));
  }
  EXPECT_EQ(tickets.front(), 4u);
  EXPECT_EQ(tickets.back(), 64u);
  for (uint32_t ticket : tickets) EXPECT_FALSE(hasher.WaitFor(ticket).IsFailure()) << ticket;

  // Reads the current ticket, 64, without queueing anything. The bad item then becomes 65 and the
  // two large ones bring the ticket to 67.
  const uint32_t good = hasher.Ticket();
  const std::vector<uint8_t> a = RandomBytes(100, 1), b = RandomBytes(1 << 20, 2);
  const uint32_t bad = hasher.Queue({Item(a, 0x1111)});
  const uint32_t after = hasher.Queue({Item(b), Item(b)});
  EXPECT_EQ(bad, good + 1);
  // An empty batch returns the current ticket, here still 67.
  EXPECT_EQ(hasher.Queue({}), after);
  const MaybeType<Failure, void> failed = hasher.WaitFor(after);
  ASSERT_TRUE(failed.IsFailure());
  EXPECT_EQ(failed.GetFailure().GetMessage(), Mismatch(a, 0x1111));
  // The failure is already known at this point, yet ticket 64 succeeds because the bad item is
  // number 65. Ticket 65 and the plain Wait both include it and fail.
  EXPECT_FALSE(hasher.WaitFor(good).IsFailure());
  EXPECT_TRUE(hasher.WaitFor(bad).IsFailure());
  EXPECT_TRUE(hasher.Wait().IsFailure());
}

TEST_F(ChunkHasherTest, WorkersCarryTheStageName) {
  const size_t before = CountThreadsNamed("ChunkHasher");
  {
    ChunkHasher hasher(*release_.manifest, 2);
    const std::vector<uint8_t> a = RandomBytes(10, 1);
    hasher.Queue({Item(a), Item(a)});
    EXPECT_FALSE(hasher.Wait().IsFailure());
    // One worker may have checked both items before the other has named itself, so the count is
    // polled for about a second.
    for (int i = 0; i < 500 && CountThreadsNamed("ChunkHasher") < before + 2; ++i) std::this_thread::sleep_for(2ms);
    EXPECT_EQ(CountThreadsNamed("ChunkHasher"), before + 2);
  }
  EXPECT_EQ(CountThreadsNamed("ChunkHasher"), before);
}

}  // namespace
}  // namespace Kest
