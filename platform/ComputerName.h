// The computer's name.
//
// Stands in for the system's NetBIOS computer name: on Linux the host name.
// Thread-safe.
#pragma once

#include <string>

namespace Kest::Platform {

// The host name (at most 255 bytes). False, with the last error set and out
// emptied, when the system cannot tell it.
bool GetComputerName(std::string* out);

}  // namespace Kest::Platform
