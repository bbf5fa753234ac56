/*
 * Keeps a count under one mutex: a waiter blocks on the condition variable until the count is
 * above zero, then takes one, and a successful release adds one.
 */
#include "platform/NativeSemaphore.h"

#include <chrono>

#include "platform/Win32Error.h"

namespace Kest::Platform {

// An initial count above the maximum is cut down: 5 with a maximum of 3 starts at 3.
NativeSemaphore::NativeSemaphore(uint32_t initialCount, uint32_t maximumCount)
    : count_(initialCount < maximumCount ? initialCount : maximumCount), maximum_(maximumCount) {}

NativeWaitResult NativeSemaphore::Wait(uint32_t timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  auto ready = [this] { return count_ > 0; };
  if (timeoutMs == 0xFFFFFFFFu) {
    available_.wait(lock, ready);
  } else if (!available_.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready)) {
    return NativeWaitResult::kTimedOut;
  }
  --count_;
  return NativeWaitResult::kSignalled;
}

bool NativeSemaphore::Release() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (count_ >= maximum_) {
      SetLastError(kErrorTooManyPosts);
      return false;
    }
    ++count_;
  }
  available_.notify_one();
  return true;
}

}  // namespace Kest::Platform
