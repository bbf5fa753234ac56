// The id of a path relative to an install root, as the patch database keys
// files and chunk rows by it. Pure, any thread.
#pragma once

#include <cstdint>
#include <string>

namespace Kest {

// XXH64 (seed 0) of a relative install path.
uint64_t PathId(const std::string& path);

}  // namespace Kest
