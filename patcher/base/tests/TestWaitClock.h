// A wait clock for tests: time moves only when a wait sleeps, so waits of
// seconds end at once. Installed for its lifetime; a hook may run at each
// sleep (to set a cancellation token at a chosen moment, for example).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "patcher/base/WaitClock.h"

namespace Kest::PatcherTesting {

class TestWaitClock : public WaitClock {
 public:
  TestWaitClock() : previous_(SetWaitClock(this)) {}
  ~TestWaitClock() override { SetWaitClock(previous_); }
  TestWaitClock(const TestWaitClock&) = delete;
  TestWaitClock& operator=(const TestWaitClock&) = delete;

  int64_t NowNanoseconds() override { return now_.load(); }
  void SleepMilliseconds(int64_t milliseconds) override {
    now_ += milliseconds * 1'000'000;
    ++sleeps_;
    if (onSleep) onSleep();
  }

  // Moves the clock without a sleep (time spent in an operation).
  void Advance(int64_t nanoseconds) { now_ += nanoseconds; }
  int64_t Sleeps() const { return sleeps_.load(); }

  // Run after each sleep, on the sleeping thread.
  std::function<void()> onSleep;

 private:
  WaitClock* previous_;
  std::atomic<int64_t> now_{1'000'000'000};
  std::atomic<int64_t> sleeps_{0};
};

}  // namespace Kest::PatcherTesting
