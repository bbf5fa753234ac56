#include "kClient/StartupBranches.h"

namespace Kest::Client {

bool RunLegacyRepair() { return false; }

}  // namespace Kest::Client
