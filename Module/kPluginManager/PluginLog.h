// The one log line format of the plugin host: every message goes through
// PluginLog, at level WARN, ERROR or ALWAYS, category DBG, after the prefix
// "            Plugin Manager| ". Any thread may log.
#pragma once

#include <cstdint>
#include <string_view>

#include "foundation/Format.h"
#include "foundation/Logger.h"

namespace Kest::Client {

// Logs text as it is (a '%' in it is not a conversion).
void PluginLog(int32_t level, std::string_view text);

// Logs Format(pattern, args...): "%1".."%3" with the arguments' text forms.
template <typename First, typename... Rest>
void PluginLog(int32_t level, std::string_view pattern, const First& first, const Rest&... rest) {
  PluginLog(level, Format(pattern, first, rest...));
}

}  // namespace Kest::Client
