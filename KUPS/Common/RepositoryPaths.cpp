#include "KUPS/Common/RepositoryPaths.h"

#include <algorithm>
#include <cstring>

#include "foundation/Path.h"

namespace Kest::KUPS::Common {

std::string GetRootPath(const char* path) {
  if (path == nullptr) return {};
  std::string text(path, std::min(std::strlen(path), kMaxPath - 1));
  std::replace(text.begin(), text.end(), '\\', '/');
  const size_t found = text.rfind("KUPS/");
  if (found != std::string::npos) text.resize(found + 4);
  return text;
}

}  // namespace Kest::KUPS::Common
