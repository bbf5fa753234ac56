// Paths of the legacy repository: the folder tree under "KUPS" in which every
// installed legacy release lives. Plain functions, safe from any thread.
#pragma once

#include <string>

namespace Kest::KUPS::Common {

// The repository root inside a path: the text up to and with its last
// "KUPS/" less the slash, '\' read as '/', the path cut to 259 characters
// first. A path without "KUPS/" (case counts) comes back whole. Null gives "".
std::string GetRootPath(const char* path);

}  // namespace Kest::KUPS::Common
