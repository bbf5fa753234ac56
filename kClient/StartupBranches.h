// The start-up branch that this build does not have yet: the migration. It
// fails with "not available", so the start-up takes the branch's own
// failure path. Main thread.
#pragma once

#include <string>

#include "foundation/Failure.h"

namespace Kest::Client {

// The message of a missing branch.
inline constexpr const char* kNotAvailable = "not available";

// The migration of a legacy installation: fails.
Failure RunClientMigration();

}  // namespace Kest::Client
