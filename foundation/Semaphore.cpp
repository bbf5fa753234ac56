/*
 * Puts a native semaphore behind integer result codes, translating each wait outcome and release
 * result for callers.
 */
#include "foundation/Semaphore.h"

#include <new>

namespace Kest {

std::unique_ptr<Semaphore> Semaphore::Create(uint32_t initialCount) {
  if (initialCount > kMaximumCount) return nullptr;
  return std::unique_ptr<Semaphore>(new (std::nothrow) Semaphore(initialCount));
}

int Semaphore::Wait(uint32_t timeoutMs) {
  switch (semaphore_.Wait(timeoutMs)) {
    case Platform::NativeWaitResult::kSignalled: return kSemaphoreSignalled;
    case Platform::NativeWaitResult::kTimedOut: return kSemaphoreTimedOut;
    // Any native result other than signalled or timed out counts as a failure.
    default: return kSemaphoreFailed;
  }
}

int Semaphore::Release() { return semaphore_.Release() ? 0 : 1; }

int WaitForHandle(Semaphore& object) { return object.Wait(0xFFFFFFFFu); }

}  // namespace Kest
