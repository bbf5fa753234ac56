// A counting semaphore with timed waits, standing in for a Win32 semaphore.
// Any thread may wait on or release it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace Kest::Platform {

enum class NativeWaitResult { kSignalled, kTimedOut, kFailed };

class NativeSemaphore {
 public:
  NativeSemaphore(uint32_t initialCount, uint32_t maximumCount);
  NativeSemaphore(const NativeSemaphore&) = delete;
  NativeSemaphore& operator=(const NativeSemaphore&) = delete;

  // Takes one count, waiting up to timeoutMs (0xFFFFFFFF: without limit).
  NativeWaitResult Wait(uint32_t timeoutMs);

  // Adds one count; false (last error: too many posts) at the maximum.
  bool Release();

 private:
  std::mutex mutex_;
  std::condition_variable available_;
  uint32_t count_;  // under mutex_, never above maximum_
  const uint32_t maximum_;
};

}  // namespace Kest::Platform
