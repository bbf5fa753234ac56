// Processor times of a process and of the whole system, in 100-ns units,
// from /proc/<pid>/stat and /proc/stat through the system source. No
// allocation; thread-safe.
#pragma once

#include <cstdint>

namespace Kest::Platform {

// User and kernel time of process `pid` (0: the caller); false when its
// stat file cannot be read or parsed.
bool GetProcessTimes(uint32_t pid, uint64_t* user, uint64_t* kernel);

// The whole system's user, busy kernel and idle time (the "cpu" line);
// false when /proc/stat cannot be read or has no "cpu" line.
bool GetSystemTimes(uint64_t* user, uint64_t* busyKernel, uint64_t* idle);

// The number of online processors (at least 1).
uint32_t GetOnlineProcessorCount();

}  // namespace Kest::Platform
