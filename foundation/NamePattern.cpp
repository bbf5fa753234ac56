#include "foundation/NamePattern.h"

#include <cctype>

namespace Kest {
namespace {

bool EqualText(std::string_view a, std::string_view b, bool ignoreCase) {
  if (a.size() != b.size()) return false;
  if (!ignoreCase) return a == b;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool NamePattern::Matches(std::string_view name) const {
  if (kind == kExact) return EqualText(name, prefix, ignoreCase);
  if (!prefix.empty()) {
    if (prefix.size() > name.size() || !EqualText(name.substr(0, prefix.size()), prefix, ignoreCase)) {
      return false;
    }
    if (kind == kPrefix) return true;
  }
  if (!suffix.empty()) {
    if (suffix.size() > name.size() ||
        !EqualText(name.substr(name.size() - suffix.size()), suffix, ignoreCase)) {
      return false;
    }
    if (kind == kSuffix) return true;
  }
  if (!regex) return false;
  return std::regex_match(name.begin(), name.end(), *regex);
}

}  // namespace Kest
