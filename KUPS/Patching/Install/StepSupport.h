// Helpers of the execution steps: their timing lines ("%s: Starting timing"
// and, on every way out, "%s: Completed timing in %.1f sec"; ALWAYS with KUX
// and DBG) and failures that carry a low-level result.
#pragma once

#include <source_location>
#include <string>

#include "KUPS/Common/Failure.h"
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

// A copy of a chain (null stays null).
inline Common::ErrorPtr CloneFailure(const Common::ErrorPtr& error) {
  if (error == nullptr) return nullptr;
  return Common::ErrorPtr(static_cast<CodedError*>(error->Clone().release()));
}

// A failure whose code is the PatchResult of `result`, located at the
// caller.
inline Common::ErrorPtr ResultFailure(
    const char* function, const std::string& text, HRESULT result,
    std::source_location where = std::source_location::current()) {
  return Common::MakeFailure(function, text,
                             static_cast<PatchResult>(Common::ToPatchResult(result)), where);
}

}  // namespace Kest::KUPS::Patching::Internal
