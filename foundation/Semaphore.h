// A counting semaphore (maximum count 0x7FFFFFFF) with waits that return
// result codes. Any thread may wait on or release it.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/NativeSemaphore.h"

namespace Kest {

// Results of Semaphore::Wait and WaitForHandle.
enum SemaphoreWaitResult : int { kSemaphoreSignalled = 0, kSemaphoreTimedOut = 1, kSemaphoreFailed = 2 };

class Semaphore {
 public:
  static constexpr uint32_t kMaximumCount = 0x7FFFFFFF;

  // A semaphore with the given count; null when it cannot be created.
  static std::unique_ptr<Semaphore> Create(uint32_t initialCount);

  // Takes one count, waiting up to timeoutMs (0xFFFFFFFF: no limit).
  int Wait(uint32_t timeoutMs);

  // Adds one count: 0 released, 1 failed (the count is at its maximum).
  int Release();

 private:
  explicit Semaphore(uint32_t initialCount) : semaphore_(initialCount, kMaximumCount) {}

  Platform::NativeSemaphore semaphore_;
};

// Waits without limit on a one-handle object; SemaphoreWaitResult codes.
int WaitForHandle(Semaphore& object);

}  // namespace Kest
