// Time: the performance counter and elapsed time since the process's first
// timer reading, a monotonic millisecond count, a stopwatch, and wall-clock
// conversions and ISO 8601 texts.
//
// Everything except a Stopwatch object may be used from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace Kest {

// The raw counter and its counts per second.
int64_t GetPerformanceCounter();
int64_t GetPerformanceFrequency();

// Time since the origin, the counter value read by the first call of any of
// the three elapsed-time functions below.
double GetElapsedMilliseconds();
double GetElapsedSeconds();
// Whole milliseconds since the origin; never smaller than a value any thread
// got before.
uint64_t GetMonotonicMilliseconds();

// Reads a 64-bit value atomically.
uint64_t AtomicLoad64(const volatile uint64_t* value);

// Measures elapsed time from its first Start. Not synchronised.
class Stopwatch {
 public:
  // Stores the current counter; a running stopwatch keeps its first start.
  void Start();
  // Milliseconds since Start (0 when not started) plus the accumulated time,
  // truncated.
  uint32_t ElapsedMilliseconds() const;

 private:
  int64_t start_ = 0;        // counter at Start; 0 = not started
  int64_t accumulated_ = 0;  // counts from earlier runs
};

// The current UTC time in milliseconds since 1970-01-01.
uint64_t GetUnixTimeMs();

// A file time (100-ns units since 1601) in milliseconds since 1970; 0 for a
// time before 1970.
uint64_t FileTimeToUnixMs(uint64_t fileTime);

// "%Y-%m-%dT%H:%M:%S.mmmZ" of milliseconds since 1970; empty when the time
// cannot be converted.
std::string FormatIso8601Utc(uint64_t unixMilliseconds);
// "%Y-%m-%dT%H:%M:%SZ" of seconds since 1970; empty when the time cannot be
// converted.
std::string FormatIso8601Utc(int64_t unixSeconds);

// The current local time as "%Y-%m-%d_%H-%M-%S_", a prefix for report files.
std::string FormatLocalTimestampPrefix();

}  // namespace Kest
