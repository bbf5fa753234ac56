// Fault injection for event waits: a condition-variable wait cannot fail on
// Linux, so tests ask here for the next waits to report failure. Waits that
// handle a failed result consult ConsumeEventWaitFailure before waiting.
// Thread-safe.
#pragma once

#include <cstdint>

namespace Kest::Platform {

// The next `count` consulting waits report failure.
void FailNextEventWaits(uint32_t count);

// True (and one fewer pending failure) when a failure is pending.
bool ConsumeEventWaitFailure();

// Failures not yet consumed.
uint32_t PendingEventWaitFailures();

}  // namespace Kest::Platform
