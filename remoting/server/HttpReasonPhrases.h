// The reason phrases written in HTTP status lines: one table of 47 codes,
// shared by every HTTP transport. Immutable; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string_view>

namespace Kest {

// Status code -> reason phrase, built once.
const std::map<int32_t, std::string_view>& HttpReasonPhrases();

// The phrase of the exact code, else of the code's hundred (299 "OK",
// 418 "Bad Request"), else of 500.
std::string_view ReasonPhrase(int32_t status);

}  // namespace Kest
