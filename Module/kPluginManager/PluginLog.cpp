/*
 * Hands the logger an explicit length, capped at INT_MAX, because a string_view need not end in a
 * null.
 */
#include "Module/kPluginManager/PluginLog.h"

#include <climits>

namespace Kest::Client {

void PluginLog(int32_t level, std::string_view text) {
  const int length = text.size() > INT_MAX ? INT_MAX : static_cast<int>(text.size());
  LogPrintf(level, kLogDbg, "            Plugin Manager| %.*s", length, text.data());
}

}  // namespace Kest::Client
