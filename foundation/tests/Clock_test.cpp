/*
 * Checks time formatting, the conversion of file times, and the timers behind elapsed-time
 * measurement. Formatting and conversion are compared with fixed values. Where a real clock is
 * read, the tests assert bounds, layout or ordering instead, so the result doesn't depend on the
 * day they run.
 */
#include "foundation/Clock.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/Clock.h"

namespace Kest {
namespace {

TEST(Clock, FormatsIso8601Utc) {
  struct Case {
    const char* name;
    uint64_t milliseconds;
    const char* text;
  } cases[] = {
      {"with milliseconds", 1554627903123ull, "2019-04-07T09:05:03.123Z"},
      {"whole second", 1554627903000ull, "2019-04-07T09:05:03.000Z"},
      {"epoch", 0, "1970-01-01T00:00:00.000Z"},
      {"leap day", 951782400999ull, "2000-02-29T00:00:00.999Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatIso8601Utc(c.milliseconds), c.text);
    // The signed overload takes whole seconds, so the cast picks the unit: the milliseconds are
    // cut off and the first 19 characters, "2019-04-07T09:05:03", must match with "Z" added.
    EXPECT_EQ(FormatIso8601Utc(int64_t(c.milliseconds / 1000)),
              std::string(c.text).substr(0, 19) + "Z");
  }
  EXPECT_EQ(FormatIso8601Utc(int64_t{INT64_MAX}), "") << "beyond the calendar";
}

TEST(Clock, ConvertsFileTimesToUnixMilliseconds) {
  EXPECT_EQ(FileTimeToUnixMs(Platform::kFileTimeOfUnixEpoch), 0u);
  // File times count 100 ns ticks: 15540000001234567 / 10000 = 1554000000123.4567, and the
  // fraction is dropped, not rounded.
  EXPECT_EQ(FileTimeToUnixMs(Platform::kFileTimeOfUnixEpoch + 15540000001234567ull),
            1554000000123u);
  EXPECT_EQ(FileTimeToUnixMs(1), 0u) << "before 1970";
  uint64_t now = GetUnixTimeMs();
  EXPECT_GT(now, 1554627903123ull);
  EXPECT_LT(now, 4102444800000ull);  // 2100
}

TEST(Clock, LocalTimestampPrefixHasFileNameForm) {
  std::string prefix = FormatLocalTimestampPrefix();
  ASSERT_EQ(prefix.size(), 20u) << prefix;
  for (size_t i : {4, 7, 13, 16}) EXPECT_EQ(prefix[i], '-') << prefix;
  EXPECT_EQ(prefix[10], '_');
  EXPECT_EQ(prefix[19], '_');
}

TEST(Clock, ElapsedTimeAdvances) {
  double ms = GetElapsedMilliseconds();
  double s = GetElapsedSeconds();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_GE(GetElapsedMilliseconds() - ms, 19.0);
  EXPECT_GE(GetElapsedSeconds() - s, 0.019);
  EXPECT_EQ(GetPerformanceFrequency(), 1000000000);
}

TEST(Clock, MonotonicMillisecondsNeverGoBackAcrossThreads) {
  std::atomic<uint64_t> published{0};
  std::atomic<bool> backwards{false};
  auto run = [&] {
    for (int i = 0; i < 20000; ++i) {
      // The published value must be loaded before the clock is read. In the other order, the
      // second thread could publish a later time in between and a correct clock would seem to run
      // backwards.
      uint64_t seen = published.load();
      uint64_t now = GetMonotonicMilliseconds();
      if (now < seen) backwards = true;
      uint64_t expected = seen;
      // A failed exchange reloads expected, so the loop ends once this thread has stored its time
      // or the other has published one at least as late. The published value therefore never
      // decreases.
      while (now > expected && !published.compare_exchange_weak(expected, now)) {
      }
    }
  };
  std::thread a(run), b(run);
  a.join();
  b.join();
  EXPECT_FALSE(backwards.load());
}

TEST(Clock, AtomicLoad64ReadsTheValue) {
  volatile uint64_t value = 0x123456789ABCDEFull;
  EXPECT_EQ(AtomicLoad64(&value), 0x123456789ABCDEFull);
}

TEST(Stopwatch, StartOnARunningStopwatchKeepsTheFirstStart) {
  Stopwatch watch;
  EXPECT_EQ(watch.ElapsedMilliseconds(), 0u) << "not started";
  watch.Start();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  watch.Start();
  // Had the second Start reset the watch, the elapsed time would be close to 0 here.
  EXPECT_GE(watch.ElapsedMilliseconds(), 29u);
}

}  // namespace
}  // namespace Kest
