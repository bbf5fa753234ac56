// The monotonic clock and the short sleeps of the patcher's waits (the
// retry loop's), behind one replaceable object so that tests run waits of
// seconds on a clock of their own (patcher/base/tests/TestWaitClock.h).
//
// Thread-safe: the default clock has no state; replacing it is for tests,
// while no other thread waits.
#pragma once

#include <cstdint>

namespace Kest {

class WaitClock {
 public:
  virtual ~WaitClock() = default;
  // Monotonic time in nanoseconds.
  virtual int64_t NowNanoseconds();
  // Blocks the calling thread for about `milliseconds`.
  virtual void SleepMilliseconds(int64_t milliseconds);
};

// The clock in use.
WaitClock& GetWaitClock();

// Installs a clock (null restores the real one) and returns the previous
// one. The caller keeps ownership.
WaitClock* SetWaitClock(WaitClock* clock);

}  // namespace Kest
