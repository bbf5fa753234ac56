/*
 * Checks the counting allocator at two levels. The fixture tests call the hooks with counters of
 * their own, so they can demand exact totals, while the Allocator tests go through the shared
 * entry points and compare two snapshots or swap the installed hooks for a moment. Both levels
 * index the counters in the same order: peak bytes, blocks at the peak, allocated bytes,
 * allocation calls, freed bytes, free calls. The last test reads the memory figures taken at
 * set-up, so it allocates once before looking at them.
 */
#include "foundation/Memory.h"
#include "platform/MemoryStatus.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

// A request the C runtime cannot serve returns null here, as it does
// without the sanitizer, instead of ending the test.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

namespace Kest {
namespace {

// Picks a counter by position. The bare indexes in the tests rely on this order, and index must
// lie between 0 and 5 because nothing checks it.
uint64_t Counter(const AllocatorCounters& c, int index) {
  const std::atomic<uint64_t>* all[] = {&c.peakBytes,       &c.blocksAtPeak, &c.allocatedBytes,
                                        &c.allocationCalls, &c.freedBytes,   &c.freeCalls};
  return all[index]->load();
}

// Drives the counting hooks over private counters, so the sequence is exact
// whatever else the process allocates.
class CountingHooksTest : public ::testing::Test {
 protected:
  void* Allocate(size_t size) { return CountingAllocate(size, &counters_); }
  void Free(void* block) { CountingFree(block, &counters_); }
  void* Reallocate(void* block, size_t size) { return CountingReallocate(block, size, &counters_); }
  size_t Real(const void* block) { return CountingSize(block, &counters_); }

  void ExpectCounters(uint64_t peak, uint64_t blocksAtPeak, uint64_t allocated,
                      uint64_t allocations, uint64_t freed, uint64_t frees) {
    const uint64_t expected[] = {peak, blocksAtPeak, allocated, allocations, freed, frees};
    const char* names[] = {"peak", "blocks at peak", "allocated", "allocations", "freed", "frees"};
    for (int i = 0; i < kAllocatorCounterCount; ++i)
      EXPECT_EQ(Counter(counters_, i), expected[i]) << names[i];
  }

  // GoogleTest builds a new fixture object for each test, so no totals carry over.
  AllocatorCounters counters_;
};

TEST_F(CountingHooksTest, CountsRealSizesAndThePeak) {
  void* a = Allocate(10);
  void* b = Allocate(20);
  // Real sizes must be read while the blocks are live. The C runtime may round a request up, so
  // expected totals are built from these sizes and not from 10 and 20.
  size_t ra = Real(a), rb = Real(b);
  EXPECT_GE(ra + rb, 30u);
  Free(a);
  ExpectCounters(ra + rb, 2, ra + rb, 2, ra, 1);

  void* c = Allocate(5);
  size_t rc = Real(c);
  // With a gone, rb + rc bytes are in use. That stays within the old peak of ra + rb only while rc
  // is no larger than ra.
  EXPECT_LE(rc, ra) << "the malloc sizes should keep the peak in place";
  ExpectCounters(ra + rb, 2, ra + rb + rc, 3, ra, 1);

  // Freeing null leaves no trace: of the four Free calls in this test, only those for a, b and c
  // make up the final count of 3.
  Free(nullptr);
  Free(b);
  Free(c);
  ExpectCounters(ra + rb, 2, ra + rb + rc, 3, ra + rb + rc, 3);
}

TEST_F(CountingHooksTest, ReallocationCountsOneFreeAndOneAllocation) {
  char* block = static_cast<char*>(Allocate(16));
  size_t before = Real(block);
  memcpy(block, "fifteen chars..", 16);
  block = static_cast<char*>(Reallocate(block, 4000));
  ASSERT_NE(block, nullptr);
  EXPECT_STREQ(block, "fifteen chars..");
  size_t after = Real(block);
  // The peak is the new size alone with one block, so the old block is taken off before the new
  // one is added. The other order would give before + after and two blocks.
  ExpectCounters(after, 1, before + after, 2, before, 1);

  void* fresh = Reallocate(nullptr, 8);
  EXPECT_EQ(Counter(counters_, 3), 3u);
  EXPECT_EQ(Counter(counters_, 5), 2u) << "a null block still counts a free call";
  EXPECT_EQ(Counter(counters_, 4), before) << "but no freed bytes";
  Free(fresh);
  Free(block);
}

TEST_F(CountingHooksTest, FailedReallocationKeepsTheBlockAndFreesNothing) {
  char* block = static_cast<char*>(Allocate(16));
  size_t size = Real(block);
  strcpy(block, "kept");
  // No system can serve about a quarter of the address space. The attempt still counts as an
  // allocation call, hence 2 below, but it adds no bytes and no free.
  EXPECT_EQ(Reallocate(block, SIZE_MAX / 4), nullptr);
  EXPECT_STREQ(block, "kept");
  ExpectCounters(size, 1, size, 2, 0, 0);
  Free(block);
}

TEST_F(CountingHooksTest, DuplicateCountsTheCopy) {
  char* copy = CountingDuplicate("hello", &counters_);
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(copy, "hello");
  // The byte count is the block's real size, which may exceed the 6 bytes of text and terminator.
  EXPECT_EQ(Counter(counters_, 2), Real(copy));
  EXPECT_EQ(Counter(counters_, 3), 1u);
  EXPECT_EQ(CountingDuplicate(nullptr, &counters_), nullptr);
  Free(copy);
}

TEST_F(CountingHooksTest, FreeingBlocksFromBeforeTheCountingRaisesNoPeak) {
  // Taken straight from malloc, so the counters never saw it. Freeing it puts at least 100 freed
  // bytes against none allocated, and an unsigned difference would wrap to a huge peak.
  void* old = malloc(100);
  Free(old);
  void* block = Allocate(10);
  EXPECT_EQ(Counter(counters_, 0), 0u) << "freed exceeds allocated: no bytes in use";
  Free(block);
}

TEST_F(CountingHooksTest, CountsExactlyWhileThreadsAllocateTogether) {
  constexpr int kThreads = 4, kPairs = 20000;
  std::vector<std::thread> threads;
  std::atomic<uint64_t> bytes{0};
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPairs; ++i) {
        void* block = Allocate(size_t(8 + (i + t) % 200));
        bytes += Real(block);
        Free(block);
      }
    });
  // The totals are exact only after every thread has finished, so all joins come before the first
  // check.
  for (auto& t : threads) t.join();
  EXPECT_EQ(Counter(counters_, 3), uint64_t{kThreads} * kPairs);
  EXPECT_EQ(Counter(counters_, 5), uint64_t{kThreads} * kPairs);
  EXPECT_EQ(Counter(counters_, 2), bytes.load());
  EXPECT_EQ(Counter(counters_, 4), bytes.load());
  // Each thread holds one block at a time of at most 207 requested bytes; 256 leaves room for
  // rounding up.
  EXPECT_LE(Counter(counters_, 0), uint64_t{kThreads} * 256);
}

// The program's own entry points, through the process-wide counters.
TEST(Allocator, EntryPointsGoThroughTheCountingHooks) {
  void* first = AllocateMemory(10);
  ASSERT_TRUE(IsAllocatorInitialized());
  uint64_t before[kAllocatorCounterCount];
  ReadAllocatorCounters(before);
  void* a = AllocateMemory(10);
  void* b = AllocateMemory(20);
  size_t ra = GetAllocationSize(a), rb = GetAllocationSize(b);
  FreeMemory(a);
  uint64_t after[kAllocatorCounterCount];
  ReadAllocatorCounters(after);
  // The process-wide counters may already hold earlier traffic, so only differences are exact. The
  // peak is no running sum, so it gets just a lower bound from a and b being live together.
  EXPECT_EQ(after[2] - before[2], ra + rb);
  EXPECT_EQ(after[3] - before[3], 2u);
  EXPECT_EQ(after[4] - before[4], ra);
  EXPECT_EQ(after[5] - before[5], 1u);
  EXPECT_GE(after[0], ra + rb);

  char* copy = DuplicateString("text");
  EXPECT_STREQ(copy, "text");
  copy = static_cast<char*>(ReallocateMemory(copy, 64));
  EXPECT_STREQ(copy, "text");
  EXPECT_GE(GetAllocationSize(copy), 64u);
  FreeMemory(copy);
  FreeMemory(b);
  FreeMemory(first);
  FreeMemory(nullptr);
}

TEST(Allocator, AllocateZeroedChecksTheProduct) {
  // The total must fit in 32 bits: 65536 x 65536 is 2^32, one more than fits. The second product
  // passes 2^64, so multiplying without an overflow check would judge a wrapped value.
  struct Case {
    const char* name;
    size_t count;
    size_t size;
  } refused[] = {
      {"65536 x 65536 does not fit in 32 bits", 65536, 65536},
      {"product wraps around 64 bits", SIZE_MAX / 2, 3},
      {"single size above 32 bits", 1, size_t{1} << 32},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AllocateZeroed(c.count, c.size), nullptr);
  }
  auto* zeroed = static_cast<unsigned char*>(AllocateZeroed(16, 4));
  ASSERT_NE(zeroed, nullptr);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(zeroed[i], 0) << i;
  FreeMemory(zeroed);
}

// Has the shape of the allocate hook and ignores both the size and the context.
void* FailingAllocate(size_t, void*) { return nullptr; }

TEST(Allocator, FailedAllocationGivesNull) {
  FreeMemory(AllocateMemory(1));  // the set-up has run
  AllocatorHooks saved = GetAllocatorHooks();
  SetAllocatorHooks(FailingAllocate, saved.free, saved.reallocate, saved.duplicate, saved.size,
                    saved.context);
  void* plain = AllocateMemory(8);
  void* zeroed = AllocateZeroed(2, 8);
  // The saved hooks go back before anything is checked, since later AllocateMemory calls would
  // otherwise keep returning null.
  SetAllocatorHooks(saved.allocate, saved.free, saved.reallocate, saved.duplicate, saved.size,
                    saved.context);
  EXPECT_EQ(plain, nullptr);
  EXPECT_EQ(zeroed, nullptr);
}

TEST(Allocator, InitialMemoryCountersHoldTheSnapshot) {
  FreeMemory(AllocateMemory(1));
  uint64_t total = GetInitialMemoryCounter(1);
  EXPECT_GT(total, 0u) << "total physical memory";
  EXPECT_LE(GetInitialMemoryCounter(2), total);
  EXPECT_LE(GetInitialMemoryCounter(0), 100u) << "memory load in percent";
  EXPECT_GT(GetInitialMemoryCounter(3), 0u) << "commit limit";
  EXPECT_GT(GetInitialMemoryCounter(8), 0u) << "page faults";
  EXPECT_GT(GetInitialMemoryCounter(10), 0u) << "working set";
  EXPECT_GE(GetInitialMemoryCounter(9), GetInitialMemoryCounter(10)) << "peak working set";
  EXPECT_GT(GetInitialMemoryCounter(17), 0u) << "private usage";
  EXPECT_EQ(GetInitialMemoryCounter(15), GetInitialMemoryCounter(17));
  EXPECT_EQ(GetInitialMemoryCounter(5), Platform::kUserAddressSpaceTop) << "user address space";
  EXPECT_GT(GetInitialMemoryCounter(6), 0u) << "available address space";
  EXPECT_LT(GetInitialMemoryCounter(6), GetInitialMemoryCounter(5));
  for (uint32_t unsourced : {7u, 11u, 12u, 13u, 14u, 16u})
    EXPECT_EQ(GetInitialMemoryCounter(unsourced), 0u) << unsourced;
  // The last index in use is 17, so 18 and UINT32_MAX test that an index out of range reads as 0.
  EXPECT_EQ(GetInitialMemoryCounter(18), 0u);
  EXPECT_EQ(GetInitialMemoryCounter(UINT32_MAX), 0u);
}

}  // namespace
}  // namespace Kest
