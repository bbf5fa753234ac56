/*
 * Blocks the caller until a deadline computed once, so sleeps that overrun do not add up.
 */
#include "patcher/base/Retry.h"

namespace Kest::RetryInternal {

bool WaitBeforeRetry(double delaySeconds, const CancellationToken* token) {
  WaitClock& clock = GetWaitClock();
  const double deadline = static_cast<double>(clock.NowNanoseconds()) + delaySeconds * 1e9;
  while (static_cast<double>(clock.NowNanoseconds()) < deadline) {
    clock.SleepMilliseconds(kWaitStepMilliseconds);
    // Checked after the sleep, so cancelling during the last step still returns false.
    if (token != nullptr && token->IsCancelled()) return false;
  }
  return true;
}

}  // namespace Kest::RetryInternal
