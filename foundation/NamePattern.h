// Name patterns that filter file names: exact, prefix, suffix or a regular
// expression. Immutable once built; safe to share between threads.
#pragma once

#include <memory>
#include <regex>

#include "foundation/TextBuffer.h"

namespace Kest {

struct NamePattern {
  enum Kind : int { kExact = 0, kPrefix = 1, kSuffix = 2, kRegex = 3 };

  Kind kind = kExact;
  bool ignoreCase = false;
  TextBuffer prefix;  // the whole name for kExact
  TextBuffer suffix;
  std::shared_ptr<const std::regex> regex;  // none when absent

  // kExact: the name equals the prefix. Otherwise a non-empty prefix must
  // start the name (a kPrefix pattern then matches), a non-empty suffix must
  // end it (a kSuffix pattern then matches), and the whole name must match
  // the regular expression; without one the result is false. Case is
  // ignored per ASCII letter with ignoreCase.
  bool Matches(const TextBuffer& name) const;
};

}  // namespace Kest
