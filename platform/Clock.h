// Clock stand-ins: the performance counter, the system time as a file time,
// and broken-down UTC and local times.
//
// The performance counter is CLOCK_MONOTONIC in nanoseconds; file times are
// 100-ns units since 1601-01-01 UTC. All functions are thread-safe.
#pragma once

#include <cstdint>

namespace Kest::Platform {

// File time of 1970-01-01 00:00 UTC.
inline constexpr uint64_t kFileTimeOfUnixEpoch = 116444736000000000ull;

// The monotonic counter and its frequency (counts per second, 1e9 here).
int64_t QueryPerformanceCounter();
int64_t QueryPerformanceFrequency();

// The current UTC time in 100-ns units since 1601-01-01.
uint64_t GetSystemTimeAsFileTime();

// A broken-down time, fields as the C library fills them plus milliseconds:
// year in full (2019), month 1-12, day 1-31, day of week 0-6 (Sunday 0).
struct CalendarTime {
  int32_t year;
  int32_t month;
  int32_t day;
  int32_t dayOfWeek;
  int32_t hour;
  int32_t minute;
  int32_t second;
  int32_t millisecond;
};

// The current local time (the time zone of the process environment).
CalendarTime GetLocalTime();

// Converts seconds since 1970 to UTC calendar time; false when the C library
// cannot represent the time.
bool UnixSecondsToUtc(int64_t seconds, CalendarTime* out);

}  // namespace Kest::Platform
