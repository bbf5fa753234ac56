// The start-up's entry to the migration of a legacy installation, kept
// apart from the class so that callers need not see the patcher's file
// system.
#pragma once

#include <string>

#include "foundation/Failure.h"
#include "kClient/update/ClientPatcher.h"

namespace Kest::Client {

// Migrates from `sourceDeployDirectory` into the install root, reports, then
// runs the client's self-update to the newest release (RunClientPatcher).
Failure RunClientMigration(const ClientPatcherContext& context,
                           const std::string& sourceDeployDirectory);

}  // namespace Kest::Client
