// The start-up branches that this build does not have yet: the legacy
// repair, repair and self-update. Each fails with "not
// available" (or does nothing where it has no failure), so the start-up
// takes the branch's own failure path. Main thread.
#pragma once

#include <string>

#include "foundation/Failure.h"

namespace Kest::Client {

// The message of every missing branch.
inline constexpr const char* kNotAvailable = "not available";

// Chunk-patcher game repair, client self-repair or self-update: each fails.
Failure RunGameRepair();
Failure RunClientPatcher(bool repair, const std::string& url);

// The legacy repair: false (nothing repaired).
bool RunLegacyRepair();

}  // namespace Kest::Client
