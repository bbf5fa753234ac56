// Semantic and dotted version texts from plugin descriptions: two texts
// separated by a newline are parsed, compared and printed.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "foundation/Version.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  size_t newline = input.find('\n');
  std::string first = input.substr(0, newline);
  std::string second = newline == std::string::npos ? std::string() : input.substr(newline + 1);

  uint32_t packed = 0;
  if (Kest::ParseDottedVersion(first.c_str(), packed)) {
    uint32_t again = 0;
    if (!Kest::ParseDottedVersion(Kest::VersionToString(packed).c_str(), again) || again != packed) {
      std::abort();
    }
  }

  Kest::SemanticVersion a;
  Kest::SemanticVersion b;
  bool okA = a.Parse(first.c_str());
  b.Parse(second.c_str());
  if (okA) {
    // A parsed version prints to a text that parses back to the same version.
    Kest::SemanticVersion again;
    if (!again.Parse(a.ToString().c_str()) || !again.IsIdenticalTo(a)) std::abort();
  }
  try {
    if (a.IsLessThan(b) && b.IsLessThan(a)) std::abort();
  } catch (const std::out_of_range&) {
  }
  (void)Kest::SemanticVersion::IsCompatibleWith(a, b);
  return 0;
}
