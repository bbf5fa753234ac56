// The process's own command line.
//
// Thread-safe.
#pragma once

#include <string>
#include <vector>

namespace Kest::Platform {

// The arguments the process was started with (program name first), read from
// /proc/self/cmdline; false when it cannot be read.
bool ReadProcessArguments(std::vector<std::string>* out);

}  // namespace Kest::Platform
