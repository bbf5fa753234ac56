// The three kinds of log line of the legacy operations (info, warning,
// error) and the cancellation test of a progress object that may be null.
// Any thread.
#pragma once

#include "KUPS/Common/AutoUpdateProgress.h"
#include "KUPS/Common/LogError.h"

namespace Kest::KUPS::Patching::Internal {

// OKAY with KUX and GEN.
inline void LogInfo(const char* format, auto... arguments) {
  LogPrintf(kLogOkay, Log::ProgressCategories(), format, arguments...);
}

// OKAY with KUX, DBG and XTR.
inline void LogDetail(const char* format, auto... arguments) {
  LogPrintf(kLogOkay, Log::DetailCategories(), format, arguments...);
}

// WARN with KUX and DBG.
inline void LogWarning(const char* format, auto... arguments) {
  LogPrintf(kLogWarn, Log::FailureCategories(), format, arguments...);
}

// ERROR with KUX and DBG.
inline void LogFailure(const char* format, auto... arguments) {
  LogPrintf(kLogError, Log::FailureCategories(), format, arguments...);
}

// The cancellation token of `progress` (null: none).
inline const CancellationToken* TokenOf(const AutoUpdateProgress* progress) {
  return progress != nullptr ? progress->GetCancellationToken() : nullptr;
}

// Whether the run of `progress` (null: none) was cancelled.
inline bool IsCancelRequested(const AutoUpdateProgress* progress) {
  return progress != nullptr && progress->GetCancelRequested();
}

}  // namespace Kest::KUPS::Patching::Internal
