// The start-up branch that this build does not have yet: the legacy repair.
// It does nothing, so the start-up takes the branch's own failure path.
// Main thread.
#pragma once

#include <string>

#include "foundation/Failure.h"

namespace Kest::Client {

// The message of every missing branch.
inline constexpr const char* kNotAvailable = "not available";

// The legacy repair: false (nothing repaired).
bool RunLegacyRepair();

}  // namespace Kest::Client
