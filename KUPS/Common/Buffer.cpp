/*
 * Looks a name up by linear search and appends it when absent, which leaves the indexes of earlier
 * names unchanged.
 */
#include "KUPS/Common/Buffer.h"

#include <algorithm>

namespace Kest::KUPS::Common {

int FindOrAppendName(std::vector<std::string>& names, const std::string& name) {
  const auto found = std::find(names.begin(), names.end(), name);
  if (found != names.end()) return static_cast<int>(found - names.begin());
  names.push_back(name);
  return static_cast<int>(names.size() - 1);
}

}  // namespace Kest::KUPS::Common
