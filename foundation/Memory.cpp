#include "foundation/Memory.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "platform/MemoryStatus.h"
#include "platform/SingleThreaded.h"

namespace Kest {
namespace {

// Hooks are published by pointer so that a reader sees all six of one
// installation. Two slots: an installation writes the slot not in use.
AllocatorHooks g_hookSlots[2];
std::atomic<const AllocatorHooks*> g_hooks{nullptr};
// Set before the set-up runs, so allocations made during it go straight to
// the C runtime instead of recursing.
std::atomic<bool> g_initialized{false};

AllocatorCounters g_counters;
uint64_t g_initialCounters[kInitialMemoryCounterCount];

inline const AllocatorHooks* Hooks() { return g_hooks.load(std::memory_order_acquire); }

inline void EnsureInitialized() {
  if (!g_initialized.load(std::memory_order_acquire) && !g_initialized.exchange(true)) {
    CaptureInitialMemoryCounters();
    InstallCountingAllocator();
  }
}

inline AllocatorCounters& CountersOf(void* context) {
  return *static_cast<AllocatorCounters*>(context);
}

// Raises the peak when allocated - freed exceeds it. Blocks allocated before
// the counting began may make freed exceed allocated; that is no peak.
void UpdatePeak(AllocatorCounters& c, uint64_t allocated) {
  uint64_t freed = c.freedBytes.load(std::memory_order_relaxed);
  if (allocated <= freed) return;
  uint64_t inUse = allocated - freed;
  if (inUse <= c.peakBytes.load(std::memory_order_relaxed)) return;
  c.peakBytes.store(inUse, std::memory_order_relaxed);
  uint64_t calls = c.allocationCalls.load(std::memory_order_relaxed);
  uint64_t frees = c.freeCalls.load(std::memory_order_relaxed);
  c.blocksAtPeak.store(calls > frees ? calls - frees : 0, std::memory_order_relaxed);
}

// Adds n and returns the new value. While the process has one thread no
// other thread can update or read the counter, so a load and a store stand in
// for the locked addition (the C++ library takes the same shortcut for
// shared_ptr counts); locked additions cost several times a malloc/free pair.
inline uint64_t AddTo(std::atomic<uint64_t>& counter, uint64_t n) {
  if (Platform::IsSingleThreaded()) {
    uint64_t value = counter.load(std::memory_order_relaxed) + n;
    counter.store(value, std::memory_order_relaxed);
    return value;
  }
  return counter.fetch_add(n, std::memory_order_relaxed) + n;
}

// Adds n to a byte counter and 1 to the call counter that follows it. On
// x86-64 one locked 16-byte compare-and-exchange updates both, which halves
// the locked instructions per pair; each counter stays readable with plain
// 8-byte atomic loads. Returns the new byte count.
static_assert(offsetof(AllocatorCounters, allocatedBytes) % 16 == 0 &&
              offsetof(AllocatorCounters, allocationCalls) ==
                  offsetof(AllocatorCounters, allocatedBytes) + 8 &&
              offsetof(AllocatorCounters, freedBytes) % 16 == 0 &&
              offsetof(AllocatorCounters, freeCalls) == offsetof(AllocatorCounters, freedBytes) + 8);

inline uint64_t AddPair(std::atomic<uint64_t>& bytes, std::atomic<uint64_t>& calls, uint64_t n) {
  if (Platform::IsSingleThreaded()) {
    AddTo(calls, 1);
    return AddTo(bytes, n);
  }
#if defined(__x86_64__)
  uint64_t low = bytes.load(std::memory_order_relaxed);
  uint64_t high = calls.load(std::memory_order_relaxed);
  bool swapped;
  uint64_t newLow;
  do {
    newLow = low + n;
    uint64_t newHigh = high + 1;
    asm volatile("lock cmpxchg16b %1"
                 : "=@ccz"(swapped), "+m"(*reinterpret_cast<unsigned __int128*>(&bytes)),
                   "+a"(low), "+d"(high)
                 : "b"(newLow), "c"(newHigh)
                 : "memory");
  } while (!swapped);
  return newLow;
#else
  calls.fetch_add(1, std::memory_order_relaxed);
  return bytes.fetch_add(n, std::memory_order_relaxed) + n;
#endif
}

void CountAllocation(AllocatorCounters& c, size_t realSize) {
  uint64_t allocated = AddPair(c.allocatedBytes, c.allocationCalls, realSize);
  UpdatePeak(c, allocated);
}

void CountFree(AllocatorCounters& c, size_t realSize) {
  AddPair(c.freedBytes, c.freeCalls, realSize);
}

}  // namespace

void* CountingAllocate(size_t size, void* context) {
  void* block = malloc(size);
  CountAllocation(CountersOf(context), Platform::GetBlockSize(block));
  return block;
}

void CountingFree(void* block, void* context) {
  if (!block) return;
  size_t size = Platform::GetBlockSize(block);
  free(block);
  CountFree(CountersOf(context), size);
}

void* CountingReallocate(void* block, size_t size, void* context) {
  AllocatorCounters& c = CountersOf(context);
  size_t oldSize = Platform::GetBlockSize(block);
  void* moved = realloc(block, size);
  if (!moved && block && size > 0) {
    // The old block is still the caller's: nothing was freed.
    CountAllocation(c, 0);
    return nullptr;
  }
  CountFree(c, oldSize);
  CountAllocation(c, Platform::GetBlockSize(moved));
  return moved;
}

char* CountingDuplicate(const char* text, void* context) {
  if (!text) return nullptr;
  char* copy = strdup(text);
  CountAllocation(CountersOf(context), Platform::GetBlockSize(copy));
  return copy;
}

size_t CountingSize(const void* block, void*) {
  return Platform::GetBlockSize(const_cast<void*>(block));
}

void* AllocateMemory(size_t size) {
  EnsureInitialized();
  size = std::max<size_t>(size, 1);
  const AllocatorHooks* hooks = Hooks();
  return hooks && hooks->allocate ? hooks->allocate(size, hooks->context) : malloc(size);
}

void* AllocateZeroed(size_t count, size_t size) {
  size_t total;
  if (__builtin_mul_overflow(count, size, &total) || total > 0xFFFFFFFFu) return nullptr;
  void* block = AllocateMemory(total);
  if (block) memset(block, 0, total);
  return block;
}

void FreeMemory(void* block) {
  const AllocatorHooks* hooks = Hooks();
  if (hooks && hooks->free)
    hooks->free(block, hooks->context);
  else
    free(block);
}

void* ReallocateMemory(void* block, size_t size) {
  const AllocatorHooks* hooks = Hooks();
  return hooks && hooks->reallocate ? hooks->reallocate(block, size, hooks->context)
                                    : realloc(block, size);
}

char* DuplicateString(const char* text) {
  if (!text) return nullptr;
  const AllocatorHooks* hooks = Hooks();
  return hooks && hooks->duplicate ? hooks->duplicate(text, hooks->context) : strdup(text);
}

size_t GetAllocationSize(const void* block) {
  const AllocatorHooks* hooks = Hooks();
  return hooks && hooks->size ? hooks->size(block, hooks->context)
                              : Platform::GetBlockSize(const_cast<void*>(block));
}

void InitializeAllocator() {
  g_initialized.store(true);
  CaptureInitialMemoryCounters();
  InstallCountingAllocator();
}

bool IsAllocatorInitialized() { return g_initialized.load(std::memory_order_acquire); }

void SetAllocatorHooks(AllocateHook allocate, FreeHook free, ReallocateHook reallocate,
                       DuplicateHook duplicate, SizeHook size, void* context) {
  const AllocatorHooks* current = Hooks();
  AllocatorHooks* slot = current == &g_hookSlots[0] ? &g_hookSlots[1] : &g_hookSlots[0];
  *slot = AllocatorHooks{allocate, free, reallocate, duplicate, size, context};
  g_hooks.store(slot, std::memory_order_release);
}

AllocatorHooks GetAllocatorHooks() {
  const AllocatorHooks* hooks = Hooks();
  return hooks ? *hooks : AllocatorHooks{};
}

void InstallCountingAllocator() {
  for (auto* counter : {&g_counters.peakBytes, &g_counters.blocksAtPeak, &g_counters.allocatedBytes,
                        &g_counters.allocationCalls, &g_counters.freedBytes, &g_counters.freeCalls})
    counter->store(0);
  SetAllocatorHooks(CountingAllocate, CountingFree, CountingReallocate, CountingDuplicate,
                    CountingSize, &g_counters);
}

void ReadAllocatorCounters(uint64_t out[kAllocatorCounterCount]) {
  out[0] = g_counters.peakBytes.load();
  out[1] = g_counters.blocksAtPeak.load();
  out[2] = g_counters.allocatedBytes.load();
  out[3] = g_counters.allocationCalls.load();
  out[4] = g_counters.freedBytes.load();
  out[5] = g_counters.freeCalls.load();
}

bool GetProcessMemoryCounters(uint32_t processId, uint64_t out[kInitialMemoryCounterCount]) {
  std::fill(out, out + kInitialMemoryCounterCount, 0);
  Platform::ProcessMemoryCounters process;
  if (!Platform::GetProcessMemoryInfo(processId, &process)) return false;
  const uint64_t values[] = {
      process.pageFaultCount,
      process.peakWorkingSetSize,
      process.workingSetSize,
      process.quotaPeakPagedPoolUsage,
      process.quotaPagedPoolUsage,
      process.quotaPeakNonPagedPoolUsage,
      process.quotaNonPagedPoolUsage,
      process.pagefileUsage,
      process.peakPagefileUsage,
      process.privateUsage,
  };
  static_assert(8 + std::size(values) == kInitialMemoryCounterCount);
  std::copy(std::begin(values), std::end(values), out + 8);
  return true;
}

bool GetMemoryCounters(uint32_t processId, uint64_t out[kInitialMemoryCounterCount]) {
  if (!GetProcessMemoryCounters(processId, out)) return false;
  Platform::MemoryStatus status;
  Platform::GlobalMemoryStatus(&status);
  const uint64_t values[] = {
      status.memoryLoad,   status.totalPhysical, status.availPhysical, status.totalPageFile,
      status.availPageFile, status.totalVirtual, status.availVirtual,  status.availExtendedVirtual,
  };
  std::copy(std::begin(values), std::end(values), out);
  return true;
}

void CaptureInitialMemoryCounters() { GetMemoryCounters(0, g_initialCounters); }

uint64_t GetMemoryCounter(uint32_t processId, uint32_t index) {
  if (index >= uint32_t(kInitialMemoryCounterCount)) return 0;
  uint64_t values[kInitialMemoryCounterCount];
  GetMemoryCounters(processId, values);
  return values[index];
}

uint64_t GetInitialMemoryCounter(uint32_t index) {
  return index < kInitialMemoryCounterCount ? g_initialCounters[index] : 0;
}

}  // namespace Kest
