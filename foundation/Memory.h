// The program's memory: replaceable allocation hooks, the counting allocator
// that the first allocation installs, and the start-up memory snapshot.
//
// Every allocation entry point here calls the installed hook with the hooks'
// context, or the C runtime when none is installed. Blocks are C runtime
// blocks, so a block from any entry point may be freed by FreeMemory. A
// program routes the global operator new and delete through the same hooks
// by including "foundation/GlobalNew.inc" in exactly one of its source files.
//
// Hooks are installed before other threads exist and only read afterwards;
// the counters are atomic and may be read from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace Kest {

using AllocateHook = void* (*)(size_t size, void* context);
using FreeHook = void (*)(void* block, void* context);
using ReallocateHook = void* (*)(void* block, size_t size, void* context);
using DuplicateHook = char* (*)(const char* text, void* context);
using SizeHook = size_t (*)(const void* block, void* context);

// The installed hooks; all null until installed.
struct AllocatorHooks {
  AllocateHook allocate = nullptr;
  FreeHook free = nullptr;
  ReallocateHook reallocate = nullptr;
  DuplicateHook duplicate = nullptr;
  SizeHook size = nullptr;
  void* context = nullptr;
};

// The counting allocator's totals. Sizes are the C runtime's usable sizes of
// the blocks, not the requested sizes. Updated with atomic additions.
struct alignas(16) AllocatorCounters {
  std::atomic<uint64_t> peakBytes{0};        // largest allocated - freed seen
  std::atomic<uint64_t> blocksAtPeak{0};     // allocation - free calls when the peak rose
  std::atomic<uint64_t> allocatedBytes{0};
  std::atomic<uint64_t> allocationCalls{0};  // allocate, reallocate, duplicate
  std::atomic<uint64_t> freedBytes{0};
  std::atomic<uint64_t> freeCalls{0};        // free with a block, reallocate
};

inline constexpr int kAllocatorCounterCount = 6;
inline constexpr int kInitialMemoryCounterCount = 18;

// Allocates size bytes (at least one) through the hooks. Runs the
// first-allocation set-up when it has not run. Null on failure.
void* AllocateMemory(size_t size);

// Allocates count * size zero-filled bytes like AllocateMemory. Null when the
// product does not fit in 32 bits or the allocation fails.
void* AllocateZeroed(size_t count, size_t size);

// The free, reallocate, duplicate and size hooks, or free, realloc, strdup and
// the C runtime's block size. They do not run the first-allocation set-up.
// FreeMemory accepts null; ReallocateMemory returns null on failure and then
// leaves the block untouched; DuplicateString returns null for null.
void FreeMemory(void* block);
void* ReallocateMemory(void* block, size_t size);
char* DuplicateString(const char* text);
size_t GetAllocationSize(const void* block);

// First-allocation set-up: sets the initialised flag, captures the initial
// memory counters, installs the counting allocator.
void InitializeAllocator();
bool IsAllocatorInitialized();

// Installs all six at once. Not safe while other threads allocate.
void SetAllocatorHooks(AllocateHook allocate, FreeHook free, ReallocateHook reallocate,
                       DuplicateHook duplicate, SizeHook size, void* context);
AllocatorHooks GetAllocatorHooks();

// Zeroes the process-wide counters and installs the counting hooks with them
// as context.
void InstallCountingAllocator();

// Copies the process-wide counters in AllocatorCounters order, each read
// atomically.
void ReadAllocatorCounters(uint64_t out[kAllocatorCounterCount]);

// Captures the eighteen system and process memory values; values that cannot
// be read are 0.
void CaptureInitialMemoryCounters();

// The value captured at start-up; 0 for an index above 17.
uint64_t GetInitialMemoryCounter(uint32_t index);

// One of the eighteen values now, for process `processId` (0: this one):
// 0..7 the system memory status (5 and 6 describe the caller's address
// space whatever the process), 8..17 the process's counters. 0 when the
// process cannot be read or the index is above 17. Allocates nothing.
uint64_t GetMemoryCounter(uint32_t processId, uint32_t index);

// All eighteen values in index order from one reading; false, all 0, when
// the process cannot be read. Allocates nothing.
bool GetMemoryCounters(uint32_t processId, uint64_t out[kInitialMemoryCounterCount]);
// The same with only the process's counters (8..17) read; 0..7 are 0.
bool GetProcessMemoryCounters(uint32_t processId, uint64_t out[kInitialMemoryCounterCount]);

// The counting hooks; context is an AllocatorCounters.
void* CountingAllocate(size_t size, void* context);
void CountingFree(void* block, void* context);
void* CountingReallocate(void* block, size_t size, void* context);
char* CountingDuplicate(const char* text, void* context);
size_t CountingSize(const void* block, void* context);

}  // namespace Kest
