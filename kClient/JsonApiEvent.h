// Topic names of JSON-API resource events.
// Stateless; any thread.
#pragma once

#include <string>
#include <string_view>

namespace Kest::Client {

// The general topic every resource event is also published on.
inline constexpr const char* kJsonApiEventName = "OnJsonApiEvent";

// "OnJsonApiEvent" joined by "_" with the first three non-empty segments of
// uri (five when the first is "vsg-platform-config"): /a/b/c/d gives
// OnJsonApiEvent_a_b_c, "" gives OnJsonApiEvent.
std::string MakeJsonApiEventName(std::string_view uri);

}  // namespace Kest::Client
