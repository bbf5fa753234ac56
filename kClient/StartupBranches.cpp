#include "kClient/StartupBranches.h"

namespace Kest::Client {

Failure RunClientMigration() { return Failure(kNotAvailable); }

bool RunLegacyRepair() { return false; }

}  // namespace Kest::Client
