/*
 * Tests a name with plain text comparisons first and reaches the regular expression only when they
 * have not settled the answer.
 */
#include "foundation/NamePattern.h"

namespace Kest {

bool NamePattern::Matches(const TextBuffer& name) const {
  if (kind == kExact) return name.Equals(prefix, ignoreCase);
  // An empty prefix is skipped even for kPrefix, which then goes on to the suffix and expression.
  if (!prefix.IsEmpty()) {
    if (!name.StartsWith(prefix, ignoreCase)) return false;
    if (kind == kPrefix) return true;
  }
  if (!suffix.IsEmpty()) {
    if (!name.EndsWith(suffix, ignoreCase)) return false;
    if (kind == kSuffix) return true;
  }
  if (!regex) return false;
  return std::regex_match(name.Data(), name.Data() + name.Length(), *regex);
}

}  // namespace Kest
