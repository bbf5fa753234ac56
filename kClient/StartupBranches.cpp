#include "kClient/StartupBranches.h"

#include "foundation/Logger.h"

namespace Kest::Client {

Failure RunGameRepair() { return Failure(kNotAvailable); }

Failure RunClientPatcher(bool, const std::string&) { return Failure(kNotAvailable); }

Failure RunClientMigration() { return Failure(kNotAvailable); }

bool RunLegacyRepair() { return false; }

void ReportCorruptData(const char* eventName) {
  LogPrintf(kLogWarn, kLogDbg, "Corrupt data report \"%s\": %s", eventName, kNotAvailable);
}

Failure ValidateUxFiles() { return Failure(kNotAvailable); }

}  // namespace Kest::Client
