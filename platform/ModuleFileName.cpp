/*
 * Reads the executable's path from the kernel and copies it out with Win32-style truncation and
 * error reporting.
 */
#include "platform/ModuleFileName.h"

#include <unistd.h>

#include <algorithm>
#include <climits>

#include "platform/Win32Error.h"

namespace Kest::Platform {

uint32_t GetModuleFileName(char* buffer, uint32_t size) {
  if (!buffer || size == 0) {
    SetLastError(kErrorInsufficientBuffer);
    return 0;
  }
  char path[PATH_MAX + 1];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n < 0) {
    SetLastErrorFromErrno();
    buffer[0] = '\0';
    return 0;
  }
  size_t length = size_t(n);
  // Equality is too long as well, since the terminator needs a byte: a 10-character path with size
  // 10 yields 9 characters.
  if (length >= size) {
    std::copy(path, path + size - 1, buffer);
    buffer[size - 1] = '\0';
    SetLastError(kErrorInsufficientBuffer);
    return size;
  }
  std::copy(path, path + length, buffer);
  buffer[length] = '\0';
  return uint32_t(length);
}

}  // namespace Kest::Platform
