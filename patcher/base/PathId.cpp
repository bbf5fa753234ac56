/*
 * Hashes the path's bytes as given, so callers must normalise first.
 */
#include "patcher/base/PathId.h"

#include <xxhash.h>

namespace Kest {

uint64_t PathId(const std::string& path) { return XXH64(path.data(), path.size(), 0); }

}  // namespace Kest
