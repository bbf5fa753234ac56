/*
 * Logs error text as an argument, so "%" stays literal.
 */
#include "foundation/internal/ErrorLog.h"

#include "foundation/Logger.h"

namespace Kest::internal {

void LogErrorText(const char* text) { LogPrintf(kLogError, kLogDbg, "%s", text); }

}  // namespace Kest::internal
