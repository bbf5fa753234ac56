// The retry loop of the patcher's single file-system operations: repeat a
// failing operation a fixed number of times with a fixed wait between
// attempts; a set cancellation token ends a wait with {Cancelled,
// "Cancelled"}. Runs on the caller's thread and blocks it while it waits;
// another thread may set the token at any time.
#pragma once

#include <cstdint>
#include <functional>
#include <type_traits>
#include <utility>

#include "foundation/Cancellation.h"
#include "foundation/Failure.h"
#include "patcher/base/FailureCode.h"
#include "patcher/base/WaitClock.h"

namespace Kest {

// The settings every flow hands to the loop's users.
struct RetryOptions {
  int32_t retries = 3;      // further attempts after the first (>= 0)
  double retryDelay = 1.0;  // seconds before each further attempt
};

namespace RetryInternal {

// The step of a wait, and of its token polls.
inline constexpr int64_t kWaitStepMilliseconds = 10;

// Waits `delaySeconds` in 10 ms steps on the wait clock; false when the
// token was found set after a step. No wait, and no look at the token, for a
// delay of 0 or less.
bool WaitBeforeRetry(double delaySeconds, const CancellationToken* token);

// False for an empty predicate (a null pointer or an empty std::function).
template <class Predicate>
bool HasPredicate(const Predicate& predicate) {
  if constexpr (std::is_same_v<Predicate, std::nullptr_t>) {
    return false;
  } else if constexpr (std::is_constructible_v<bool, const Predicate&>) {
    return static_cast<bool>(predicate);
  } else {
    return true;
  }
}

}  // namespace RetryInternal

// Calls `operation` (() -> MaybeType<Failure, T>) until it succeeds, at most
// settings.retries + 1 times, waiting settings.retryDelay seconds before each
// further attempt. `predicate` (const MaybeType<Failure, T>&) -> bool, when
// not empty, decides whether a failed attempt is tried again. Returns the
// first success, the last attempt's failure, or {Cancelled, "Cancelled"}
// when the token is set during a wait. `token` may be null.
template <class Settings, class Operation, class Predicate>
auto RetryWithDelay(const Settings& settings, const CancellationToken* token, Operation&& operation,
                    const Predicate& predicate) -> std::invoke_result_t<Operation&> {
  using Result = std::invoke_result_t<Operation&>;
  Result last;  // the empty failure: counts as failed
  for (int64_t attempt = 0; attempt <= settings.retries && last.IsFailure(); ++attempt) {
    if (attempt > 0) {
      if constexpr (!std::is_same_v<Predicate, std::nullptr_t>) {
        if (RetryInternal::HasPredicate(predicate) && !predicate(std::as_const(last))) break;
      }
      if (!RetryInternal::WaitBeforeRetry(settings.retryDelay, token)) {
        return Result(MakeCancelledFailure());
      }
    }
    last = operation();
  }
  return last;
}

template <class Settings, class Operation>
auto RetryWithDelay(const Settings& settings, const CancellationToken* token, Operation&& operation)
    -> std::invoke_result_t<Operation&> {
  return RetryWithDelay(settings, token, std::forward<Operation>(operation), nullptr);
}

}  // namespace Kest
