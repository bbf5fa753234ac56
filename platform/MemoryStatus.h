// Memory status stand-ins: system memory figures from /proc/meminfo, the own
// process's counters from /proc/self/{stat,status,statm}, and the usable
// size of a C runtime block.
//
// Nothing here allocates from the heap (the allocator calls it while it is
// being set up). Figures with no Linux source are 0. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Kest::Platform {

// System memory, in bytes except the load.
struct MemoryStatus {
  uint32_t memoryLoad;        // percent of physical memory in use
  uint64_t totalPhysical;     // MemTotal
  uint64_t availPhysical;     // MemAvailable
  uint64_t totalPageFile;     // commit limit (CommitLimit)
  uint64_t availPageFile;     // CommitLimit - Committed_AS, at least 0
  uint64_t totalVirtual;      // no Linux source: 0
  uint64_t availVirtual;      // no Linux source: 0
  uint64_t availExtendedVirtual;  // no Linux source: 0
};

// Fills the status; false (fields 0) when /proc/meminfo cannot be read.
bool GlobalMemoryStatus(MemoryStatus* out);

// The own process's memory counters, in bytes except the fault count.
struct ProcessMemoryCounters {
  uint64_t pageFaultCount;              // minor + major faults (/proc/self/stat)
  uint64_t peakWorkingSetSize;          // VmHWM
  uint64_t workingSetSize;              // VmRSS
  uint64_t quotaPeakPagedPoolUsage;     // no Linux source: 0
  uint64_t quotaPagedPoolUsage;         // no Linux source: 0
  uint64_t quotaPeakNonPagedPoolUsage;  // no Linux source: 0
  uint64_t quotaNonPagedPoolUsage;      // no Linux source: 0
  uint64_t pagefileUsage;               // private data and stack (/proc/self/statm)
  uint64_t peakPagefileUsage;           // no Linux source: 0
  uint64_t privateUsage;                // the same as pagefileUsage
};

// Fills the counters; a figure whose source cannot be read stays 0. False
// when none of the sources could be read.
bool GetProcessMemoryInfo(ProcessMemoryCounters* out);

// The usable size of a block from malloc, calloc or realloc; 0 for null.
size_t GetBlockSize(void* block);

}  // namespace Kest::Platform
