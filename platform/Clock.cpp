/*
 * Rescales the C library's clock readings and calendar fields to Windows-style units.
 */
#include "platform/Clock.h"

#include <ctime>

namespace Kest::Platform {
namespace {

void FromTm(const std::tm& tm, int32_t millisecond, CalendarTime* out) {
  // tm counts years from 1900 and months from 0, so 119 and 0 become 2019 and 1.
  out->year = tm.tm_year + 1900;
  out->month = tm.tm_mon + 1;
  out->day = tm.tm_mday;
  out->dayOfWeek = tm.tm_wday;
  out->hour = tm.tm_hour;
  out->minute = tm.tm_min;
  out->second = tm.tm_sec;
  out->millisecond = millisecond;
}

}  // namespace

int64_t QueryPerformanceCounter() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

int64_t QueryPerformanceFrequency() { return 1000000000; }

uint64_t GetSystemTimeAsFileTime() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  // The division drops the remainder: 1 s and 250 ns add 10000002 units.
  return kFileTimeOfUnixEpoch + uint64_t(ts.tv_sec) * 10000000u + uint64_t(ts.tv_nsec) / 100u;
}

CalendarTime GetLocalTime() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  // Zeroed first, so a failed localtime_r yields all zeros.
  CalendarTime out{};
  std::tm tm{};
  time_t seconds = ts.tv_sec;
  if (localtime_r(&seconds, &tm)) FromTm(tm, int32_t(ts.tv_nsec / 1000000), &out);
  return out;
}

bool UnixSecondsToUtc(int64_t seconds, CalendarTime* out) {
  std::tm tm{};
  time_t t = seconds;
  // On failure *out is left untouched.
  if (!gmtime_r(&t, &tm)) return false;
  FromTm(tm, 0, out);
  return true;
}

}  // namespace Kest::Platform
