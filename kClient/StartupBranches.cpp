#include "kClient/StartupBranches.h"

namespace Kest::Client {

Failure RunGameRepair() { return Failure(kNotAvailable); }

Failure RunClientPatcher(bool, const std::string&) { return Failure(kNotAvailable); }

bool RunLegacyRepair() { return false; }

}  // namespace Kest::Client
