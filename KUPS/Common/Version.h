// Release versions of the legacy patcher: a.b.c.d packed as
// a<<24 | b<<16 | c<<8 | d, 0xFFFFFFFF meaning none. Plain functions over the
// foundation's dotted versions; any thread.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/Version.h"

namespace Kest::KUPS {

// No version (before a load, or "any" in look-ups).
inline constexpr uint32_t kNoVersion = 0xFFFFFFFFu;

// Parses "a.b.c.d": false with *version 0 for null, a text holding a blank,
// fewer than four numbers or a part outside 0-255; text after the fourth
// number (a line feed too) is ignored.
inline bool StringToVersion(const char* text, uint32_t* version) {
  return ParseDottedVersion(text, *version);
}

// The dotted text of a packed version.
inline std::string VersionToString(uint32_t version) { return Kest::VersionToString(version); }
inline void FormatVersion(uint32_t version, std::string* text) {
  FormatDottedVersion(version, *text);
}

}  // namespace Kest::KUPS
