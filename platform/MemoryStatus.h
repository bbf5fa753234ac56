// Memory status stand-ins: system memory figures from /proc/meminfo, a
// process's counters from /proc/<pid>/{stat,status}, the address-space
// totals of the own process from /proc/self/maps, and the usable size of a C
// runtime block. Every file is read through the system source.
//
// Nothing here allocates from the heap (the allocator calls it while it is
// being set up, the fatal-signal handler later). Figures with no Linux
// source are 0. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Kest::Platform {

// The end of the user address space.
#if defined(__x86_64__)
inline constexpr uint64_t kUserAddressSpaceTop = 0x7FFFFFFFF000ull;
#elif defined(__aarch64__)
inline constexpr uint64_t kUserAddressSpaceTop = 0x1000000000000ull;
#elif defined(__i386__)
inline constexpr uint64_t kUserAddressSpaceTop = 0xC0000000ull;
#else
inline constexpr uint64_t kUserAddressSpaceTop = 0x7FFFFFFFF000ull;
#endif

// System memory, in bytes except the load.
struct MemoryStatus {
  uint32_t memoryLoad;        // percent of physical memory in use
  uint64_t totalPhysical;     // MemTotal
  uint64_t availPhysical;     // MemAvailable
  uint64_t totalPageFile;     // commit limit (CommitLimit)
  uint64_t availPageFile;     // CommitLimit - Committed_AS, at least 0
  uint64_t totalVirtual;      // kUserAddressSpaceTop
  uint64_t availVirtual;      // kUserAddressSpaceTop - the caller's VmSize
  uint64_t availExtendedVirtual;  // no Linux source: 0
};

// Fills the status; false (fields 0) when /proc/meminfo cannot be read.
bool GlobalMemoryStatus(MemoryStatus* out);

// A process's memory counters, in bytes except the fault count.
struct ProcessMemoryCounters {
  uint64_t pageFaultCount;              // minor + major faults (stat)
  uint64_t peakWorkingSetSize;          // VmHWM
  uint64_t workingSetSize;              // VmRSS
  uint64_t quotaPeakPagedPoolUsage;     // no Linux source: 0
  uint64_t quotaPagedPoolUsage;         // no Linux source: 0
  uint64_t quotaPeakNonPagedPoolUsage;  // no Linux source: 0
  uint64_t quotaNonPagedPoolUsage;      // no Linux source: 0
  uint64_t pagefileUsage;               // private data and stack (VmData + VmStk)
  uint64_t peakPagefileUsage;           // no Linux source: 0
  uint64_t privateUsage;                // the same as pagefileUsage
};

// Fills the counters of process `pid` (0: the caller); a figure whose
// source cannot be read stays 0. False when none of the sources could be
// read (the process is gone or not ours to read).
bool GetProcessMemoryInfo(uint32_t pid, ProcessMemoryCounters* out);

// Whether /proc/<pid> (0: the caller) exists.
bool ProcessExists(uint32_t pid);

// The own process's address space from 0 to kUserAddressSpaceTop: gaps are
// free (the largest gap is the largest free region), inaccessible mappings
// reserved, all others committed; mappings above the top are left out. All
// four are 0 when /proc/self/maps cannot be read.
void GetAddressSpaceTotals(uint64_t* freeTotal, uint64_t* largestFree, uint64_t* reservedTotal,
                           uint64_t* committedTotal);

// The usable size of a block from malloc, calloc or realloc; 0 for null.
size_t GetBlockSize(void* block);

}  // namespace Kest::Platform
