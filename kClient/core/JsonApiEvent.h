// Topic names of JSON-API resource events.
// Stateless; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace Kest::Client {

// The general topic every resource event is also published on.
inline constexpr const char* kJsonApiEventName = "OnJsonApiEvent";

// "OnJsonApiEvent" joined by "_" with the first three non-empty segments of
// uri (five when the first is "vsg-platform-config"): /a/b/c/d gives
// OnJsonApiEvent_a_b_c, "" gives OnJsonApiEvent.
std::string MakeJsonApiEventName(std::string_view uri);

// "Create", "Update", "Delete" for 0, 1, 2; "Unknown" for any other value.
const char* ResourceEventTypeName(int32_t type);

// Whether uri matches a resource pattern: characters match themselves; a "*"
// takes the characters up to the next "/" of uri (which the pattern's next
// character must then match), and at the end of uri at least one. So /a/*
// matches /a/b and /a/bcd but not /a/ or /a/b/c, and /a/*/c matches /a/b/c.
bool MatchResourcePattern(std::string_view pattern, std::string_view uri);

}  // namespace Kest::Client
