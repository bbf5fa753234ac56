/*
 * Supplies elapsed time from the platform's performance counter and calendar time from the system
 * clock. Elapsed readings subtract one shared origin and scale by a frequency that is fetched
 * once; the monotonic reading also passes through a shared atomic maximum. Stopwatch takes its own
 * differences of the raw counter and needs no origin. UTC texts are built by FormatUtc, whose
 * failure callers see as an empty string.
 */
#include "foundation/Clock.h"

#include <atomic>
#include <cstdio>

#include "platform/Clock.h"

namespace Kest {
namespace {

// The origin is set once by the first elapsed-time call.
int64_t Origin() {
  // A local static is initialised once even when threads race, so all callers measure from the
  // same origin.
  static const int64_t origin = Platform::QueryPerformanceCounter();
  return origin;
}

int64_t Frequency() {
  static const int64_t frequency = Platform::QueryPerformanceFrequency();
  return frequency;
}

int64_t CountsSinceOrigin() {
  // The origin must be read before the counter. In a single expression the order is unspecified,
  // and on the first call the difference could turn negative, which the unsigned millisecond
  // conversion would make huge.
  int64_t origin = Origin();
  return Platform::QueryPerformanceCounter() - origin;
}

// The largest value GetMonotonicMilliseconds handed out.
std::atomic<uint64_t> g_lastMonotonic{0};

bool FormatUtc(int64_t seconds, int millisecond, bool withMilliseconds, std::string* out) {
  Platform::CalendarTime t;
  if (!Platform::UnixSecondsToUtc(seconds, &t)) return false;
  char text[64];
  int n = withMilliseconds
              ? snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", t.year, t.month,
                         t.day, t.hour, t.minute, t.second, millisecond)
              : snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", t.year, t.month,
                         t.day, t.hour, t.minute, t.second);
  // snprintf reports the length it needed, so this rejects a cut text as well as an error.
  if (n <= 0 || size_t(n) >= sizeof text) return false;
  out->assign(text, size_t(n));
  return true;
}

}  // namespace

int64_t GetPerformanceCounter() { return Platform::QueryPerformanceCounter(); }

int64_t GetPerformanceFrequency() { return Frequency(); }

double GetElapsedMilliseconds() {
  static const double scale = 1000.0 / double(Frequency());
  return double(CountsSinceOrigin()) * scale;
}

double GetElapsedSeconds() {
  static const double scale = 1.0 / double(Frequency());
  return double(CountsSinceOrigin()) * scale;
}

uint64_t GetMonotonicMilliseconds() {
  // 128-bit product: counts times 1000 outgrows 64 bits after months at a
  // nanosecond frequency.
  uint64_t now = uint64_t((unsigned __int128)uint64_t(CountsSinceOrigin()) * 1000u /
                          uint64_t(Frequency()));
  uint64_t last = g_lastMonotonic.load();
  // A failed exchange reloads last, and the comparison runs again. If another thread has already
  // published 105, a caller holding 103 returns 105, so results do not go backwards across
  // threads.
  for (;;) {
    if (last >= now) return last;
    if (g_lastMonotonic.compare_exchange_weak(last, now)) return now;
  }
}

uint64_t AtomicLoad64(const volatile uint64_t* value) {
  return __atomic_load_n(value, __ATOMIC_SEQ_CST);
}

void Stopwatch::Start() {
  // Zero means not running, so a second Start keeps the first starting point.
  if (start_ == 0) start_ = Platform::QueryPerformanceCounter();
}

uint32_t Stopwatch::ElapsedMilliseconds() const {
  int64_t running = start_ != 0 ? Platform::QueryPerformanceCounter() - start_ : 0;
  // Both terms are raw counts and are added before scaling, so rounding happens only once.
  return uint32_t(double(running + accumulated_) * 1000.0 / double(Frequency()));
}

uint64_t GetUnixTimeMs() { return FileTimeToUnixMs(Platform::GetSystemTimeAsFileTime()); }

uint64_t FileTimeToUnixMs(uint64_t fileTime) {
  // Earlier times would wrap around in the unsigned subtraction below, so they become 0. File
  // times count 100 ns units, 10000 to the millisecond.
  if (fileTime < Platform::kFileTimeOfUnixEpoch) return 0;
  return (fileTime - Platform::kFileTimeOfUnixEpoch) / 10000u;
}

std::string FormatIso8601Utc(uint64_t unixMilliseconds) {
  std::string text;
  // 1500 splits into second 1 and millisecond 500, printed as "01.500Z" at the end.
  if (!FormatUtc(int64_t(unixMilliseconds / 1000), int(unixMilliseconds % 1000), true, &text))
    return {};
  return text;
}

std::string FormatIso8601Utc(int64_t unixSeconds) {
  std::string text;
  if (!FormatUtc(unixSeconds, 0, false, &text)) return {};
  return text;
}

std::string FormatLocalTimestampPrefix() {
  Platform::CalendarTime t = Platform::GetLocalTime();
  char text[64];
  // Zero-padded fields from year down to second make the texts sort by local time.
  snprintf(text, sizeof text, "%04d-%02d-%02d_%02d-%02d-%02d_", t.year, t.month, t.day, t.hour,
           t.minute, t.second);
  return text;
}

}  // namespace Kest
