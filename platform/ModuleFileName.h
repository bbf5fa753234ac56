// Module file name stand-in: the path of the running executable, from the
// /proc/self/exe link. Thread-safe.
#pragma once

#include <cstdint>

namespace Kest::Platform {

// Copies the executable's path into buffer (size bytes, NUL-terminated) and
// returns its length. When the path does not fit it is cut to size - 1
// characters, the return is size and the last error 122 (insufficient
// buffer). 0 with the last error set when the path cannot be read.
uint32_t GetModuleFileName(char* buffer, uint32_t size);

}  // namespace Kest::Platform
