// The timing lines of one execution step ("%s: Starting timing" and, on every
// way out, "%s: Completed timing in %.1f sec"; ALWAYS with KUX and DBG).
#pragma once

#include "KUPS/Common/LogError.h"
#include "foundation/Clock.h"

namespace Kest::KUPS::Patching::Internal {

class StepTimer {
 public:
  explicit StepTimer(const char* function) : mFunction(function), mStart(GetElapsedSeconds()) {
    LogPrintf(kLogAlways, Log::KuxCategory() | kLogDbg, "%s: Starting timing", mFunction);
  }
  ~StepTimer() {
    LogPrintf(kLogAlways, Log::KuxCategory() | kLogDbg, "%s: Completed timing in %.1f sec",
              mFunction, GetElapsedSeconds() - mStart);
  }
  StepTimer(const StepTimer&) = delete;
  StepTimer& operator=(const StepTimer&) = delete;

 private:
  const char* mFunction;
  double mStart;
};

}  // namespace Kest::KUPS::Patching::Internal
