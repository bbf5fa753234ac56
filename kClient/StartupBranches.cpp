#include "kClient/StartupBranches.h"

#include "foundation/Logger.h"

namespace Kest::Client {

bool ObtainRegionalLogin(bool, std::vector<std::string>&) { return false; }

Failure RunGameRepair() { return Failure(kNotAvailable); }

Failure RunClientPatcher(bool, const std::string&) { return Failure(kNotAvailable); }

Failure RunClientMigration() { return Failure(kNotAvailable); }

Failure LaunchRelease() { return Failure(kNotAvailable); }

bool RunLegacyRepair() { return false; }

void ReportCorruptData(const char* eventName) {
  LogPrintf(kLogWarn, kLogDbg, "Corrupt data report \"%s\": %s", eventName, kNotAvailable);
}

Failure ValidateUxFiles() { return Failure(kNotAvailable); }

}  // namespace Kest::Client
