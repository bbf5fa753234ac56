/*
 * Keeps one process-wide clock pointer that starts at the real clock and is never null, so
 * GetWaitClock can dereference it unchecked.
 */
#include "patcher/base/WaitClock.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace Kest {
namespace {

WaitClock gRealClock;
// Read by waiting threads, written by tests between runs.
std::atomic<WaitClock*> gClock{&gRealClock};

}  // namespace

int64_t WaitClock::NowNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void WaitClock::SleepMilliseconds(int64_t milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

WaitClock& GetWaitClock() { return *gClock.load(std::memory_order_acquire); }

WaitClock* SetWaitClock(WaitClock* clock) {
  WaitClock* previous =
      gClock.exchange(clock != nullptr ? clock : &gRealClock, std::memory_order_acq_rel);
  // The real clock is reported as null, so passing the result back to SetWaitClock restores the
  // clock used before.
  return previous == &gRealClock ? nullptr : previous;
}

}  // namespace Kest
