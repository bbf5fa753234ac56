// The start-up branches that this build does not have yet: the legacy
// repair and the migration. Each fails with "not available" (or does
// nothing where it has no failure), so the start-up takes the branch's own
// failure path. Main thread.
#pragma once

#include <string>

#include "foundation/Failure.h"

namespace Kest::Client {

// The message of every missing branch.
inline constexpr const char* kNotAvailable = "not available";

// The migration of a legacy installation: fails.
Failure RunClientMigration();

// The legacy repair: false (nothing repaired).
bool RunLegacyRepair();

}  // namespace Kest::Client
