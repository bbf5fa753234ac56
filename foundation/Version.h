// Dotted four-part versions, semantic versions and the build stamps.
//
// Dotted versions (the distribution system's and the application's) pack four
// byte-sized parts into one 32-bit value, a << 24 | b << 16 | c << 8 | d.
// Semantic versions (plugins and their host interface) follow semantic
// versioning's ordering; the build part never takes part in it.
// Everything here is a plain value or function: safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace Kest {

class TextBuffer;

// Parses "a.b.c.d" (each part 0-255) into `packed`. Characters after the
// fourth number are ignored (a line feed too); as with "%d", white space
// other than a blank may stand before a number. Fails for a null text, a text
// holding a blank (' '), fewer than four numbers, or a part that is negative
// or above 255; `packed` is 0 after a failure.
bool ParseDottedVersion(const char* text, uint32_t& packed);

// The four bytes of `packed`, highest first, in decimal joined by ".".
void FormatDottedVersion(uint32_t packed, std::string& out);
std::string VersionToString(uint32_t packed);

// The build stamps, fixed when the program is built: the build number, the
// date as "Apr 07 2019" and the time as "13:45:07".
uint32_t GetBuildNumber();
const char* GetBuildDate();
const char* GetBuildTime();

// "major.minor.B.R" into `out`, with B the build number / 10000 and R the
// build number modulo 10000.
void FormatAppVersion(TextBuffer& out, int major, int minor);

// A semantic version: major.minor.patch[-pre-release][+build].
class SemanticVersion {
 public:
  SemanticVersion() = default;
  SemanticVersion(uint32_t major, uint32_t minor, uint32_t patch,
                  std::string preRelease = {}, std::string build = {});

  // Parses `text`; identifiers are at most 255 characters of letters, digits,
  // "-" and ".". On failure every field is reset and the result is false.
  bool Parse(const char* text);

  // "major.minor.patch", then "-" pre-release and "+" build when present.
  std::string ToString() const;

  // Semantic-versioning precedence. Throws std::out_of_range with the text
  // "stoul argument out of range" when two numeric pre-release identifiers
  // are compared and one does not fit in 32 bits.
  bool IsLessThan(const SemanticVersion& other) const;

  // True when `candidate` has the major version of `required` and a greater
  // minor version, or the same minor version and a patch at least the
  // required one. Pre-release and build are ignored.
  static bool IsCompatibleWith(const SemanticVersion& required,
                               const SemanticVersion& candidate);

  // Equal in major, minor, patch and pre-release (the build is ignored).
  bool operator==(const SemanticVersion& other) const;
  // Equal in every field, the build included.
  bool IsIdenticalTo(const SemanticVersion& other) const;

  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t patch = 0;
  std::string preRelease;  // empty when absent
  std::string build;       // empty when absent
};

// A semantic version prints through Format's "%1" as its ToString text.
inline std::string FormatText(const SemanticVersion& version) { return version.ToString(); }

}  // namespace Kest
