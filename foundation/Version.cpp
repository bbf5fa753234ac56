/*
 * Parses, prints and orders two kinds of version. Dotted versions go through one packed 32-bit
 * value, read by a strict decimal reader and printed back byte by byte. Semantic versions are
 * scanned into fields, and their ordering compares the three numbers first and the pre-release
 * identifiers only on a tie. Scanning failures give false, while an oversized numeric identifier
 * throws during comparison.
 */
#include "foundation/Version.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#include "foundation/Format.h"
#include "foundation/TextBuffer.h"

#ifndef KEST_BUILD_NUMBER
#error "KEST_BUILD_NUMBER comes from foundation/CMakeLists.txt"
#endif

namespace Kest {
namespace {

// Reads one "%d" field: optional sign, then at least one digit. Unlike scanf
// it refuses a value that does not fit an int instead of wrapping it into
// range.
bool ReadDecimal(const char*& p, long& value) {
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;  // as "%d" does
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = *p == '-';
    ++p;
  }
  if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
  long v = 0;
  for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
    v = v * 10 + (*p - '0');
    if (v > std::numeric_limits<int>::max()) return false;
  }
  value = negative ? -v : v;
  return true;
}

bool IsNumericIdentifier(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A numeric identifier as an unsigned 32-bit number. The range check is
// explicit: std::stoul is 64 bits wide here.
uint32_t ToUint32(std::string_view digits) {
  uint64_t v = 0;
  for (char c : digits) {
    v = v * 10 + static_cast<uint64_t>(c - '0');
    // Checked after each digit, so v is at most 4294967295 before the next step and a long digit
    // run cannot wrap 64 bits.
    if (v > std::numeric_limits<uint32_t>::max()) {
      throw std::out_of_range("stoul argument out of range");
    }
  }
  return static_cast<uint32_t>(v);
}

std::vector<std::string_view> SplitIdentifiers(std::string_view text) {
  std::vector<std::string_view> ids;
  size_t start = 0;
  for (;;) {
    size_t dot = text.find('.', start);
    // Without a further dot, npos - start exceeds what is left and substr clamps it. "rc.1" gives
    // "rc" and "1"; "a." gives "a" and an empty identifier.
    ids.push_back(text.substr(start, dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return ids;
}

// -1, 0 or 1 as pre-release `a` is below, equal to or above `b`.
int ComparePreRelease(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) {
    // A version without a pre-release ranks above one with it: 1.0.0 comes after 1.0.0-rc.
    if (a.empty() == b.empty()) return 0;
    return a.empty() ? 1 : -1;
  }
  std::vector<std::string_view> left = SplitIdentifiers(a);
  std::vector<std::string_view> right = SplitIdentifiers(b);
  for (size_t i = 0; i < left.size() && i < right.size(); ++i) {
    bool leftNumeric = IsNumericIdentifier(left[i]);
    bool rightNumeric = IsNumericIdentifier(right[i]);
    if (leftNumeric && rightNumeric) {
      // Conversion happens only when the loop gets this far, so "alpha.99999999999" against
      // "beta.1" is decided at the first pair and nothing is thrown.
      uint32_t l = ToUint32(left[i]);
      uint32_t r = ToUint32(right[i]);
      if (l != r) return l < r ? -1 : 1;
    } else if (leftNumeric != rightNumeric) {
      // A number ranks below text: "1" comes before "alpha".
      return leftNumeric ? -1 : 1;
    } else if (int c = left[i].compare(right[i]); c != 0) {
      return c < 0 ? -1 : 1;
    }
  }
  if (left.size() == right.size()) return 0;
  // All shared identifiers tie, so the longer list ranks higher: "alpha" is below "alpha.1".
  return left.size() < right.size() ? -1 : 1;
}

}  // namespace

bool ParseDottedVersion(const char* text, uint32_t& packed) {
  packed = 0;
  if (text == nullptr) return false;
  // ReadDecimal would skip a blank before a number, so blanks are refused up front, wherever they
  // stand.
  if (std::strchr(text, ' ') != nullptr) return false;
  const char* p = text;
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    if (i > 0 && *p++ != '.') return false;
    long part = 0;
    if (!ReadDecimal(p, part) || part < 0 || part > 255) return false;
    value = value << 8 | static_cast<uint32_t>(part);
  }
  packed = value;
  return true;
}

void FormatDottedVersion(uint32_t packed, std::string& out) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%u.%u.%u.%u", packed >> 24,
                (packed >> 16) & 0xFF, (packed >> 8) & 0xFF, packed & 0xFF);
  out = buffer;
}

std::string VersionToString(uint32_t packed) {
  std::string text;
  FormatDottedVersion(packed, text);
  return text;
}

uint32_t GetBuildNumber() { return KEST_BUILD_NUMBER; }
const char* GetBuildDate() { return KEST_BUILD_DATE; }
const char* GetBuildTime() { return KEST_BUILD_TIME; }

void FormatAppVersion(TextBuffer& out, int major, int minor) {
  uint32_t build = GetBuildNumber();
  out.Format("%d.%d.%d.%d", major, minor, static_cast<int>(build / 10000),
             static_cast<int>(build % 10000));
}

SemanticVersion::SemanticVersion(uint32_t major, uint32_t minor, uint32_t patch,
                                 std::string preRelease, std::string build)
    : major(major),
      minor(minor),
      patch(patch),
      preRelease(std::move(preRelease)),
      build(std::move(build)) {}

bool SemanticVersion::Parse(const char* text) {
  unsigned int numbers[3] = {0, 0, 0};
  char firstSeparator = 0;
  char secondSeparator = 0;
  char first[256] = {};
  char second[256] = {};
  // The count of filled fields tells the form: "1.2.3" gives 3, "1.2.3-rc.1" gives 5 and
  // "1.2.3-rc.1+7" gives 7, since "+" is outside the set and ends the first part. "1.2.3-" gives 4
  // and is refused. The width 255 leaves room for the terminator in each array.
  int fields = text == nullptr
                   ? 0
                   : std::sscanf(text, "%u.%u.%u%c%255[-.0-9A-Za-z]%c%255[-.0-9A-Za-z]",
                                 &numbers[0], &numbers[1], &numbers[2], &firstSeparator,
                                 first, &secondSeparator, second);
  bool ok = true;
  preRelease.clear();
  build.clear();
  if (fields == 3) {
    // neither pre-release nor build
  } else if (fields == 5 && firstSeparator == '-') {
    preRelease = first;
  } else if (fields == 5 && firstSeparator == '+') {
    build = first;
  } else if (fields == 7 && firstSeparator == '-' && secondSeparator == '+') {
    preRelease = first;
    build = second;
  } else {
    ok = false;
  }
  if (!ok) {
    *this = SemanticVersion();
    return false;
  }
  major = numbers[0];
  minor = numbers[1];
  patch = numbers[2];
  return true;
}

std::string SemanticVersion::ToString() const {
  char buffer[33];
  // The call fills buffer before the string constructor reads it, and its result is the length
  // taken. Three ten-digit numbers and two dots make at most 32 characters.
  std::string text(buffer, FormatPositional(buffer, sizeof buffer, "%1.%2.%3", major, minor, patch));
  if (!preRelease.empty()) text += "-" + preRelease;
  if (!build.empty()) text += "+" + build;
  return text;
}

bool SemanticVersion::IsLessThan(const SemanticVersion& other) const {
  if (major != other.major) return major < other.major;
  if (minor != other.minor) return minor < other.minor;
  if (patch != other.patch) return patch < other.patch;
  return ComparePreRelease(preRelease, other.preRelease) < 0;
}

bool SemanticVersion::IsCompatibleWith(const SemanticVersion& required,
                                       const SemanticVersion& candidate) {
  // For a required 1.4.2, 1.5.0 passes, while 1.4.1 and 2.0.0 do not.
  if (candidate.major != required.major) return false;
  if (candidate.minor != required.minor) return candidate.minor > required.minor;
  return candidate.patch >= required.patch;
}

bool SemanticVersion::operator==(const SemanticVersion& other) const {
  return major == other.major && minor == other.minor && patch == other.patch &&
         preRelease == other.preRelease;
}

bool SemanticVersion::IsIdenticalTo(const SemanticVersion& other) const {
  return *this == other && build == other.build;
}

}  // namespace Kest
