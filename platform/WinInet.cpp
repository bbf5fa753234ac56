/*
 * Answers each query with an empty text, clearing whichever outputs the caller passed.
 */
#include "platform/WinInet.h"

#include "platform/Win32Error.h"

namespace Kest::Platform {

bool InternetGetLastResponseInfo(uint32_t* error, char* buffer, uint32_t* length) {
  if (error) *error = 0;
  // Must come before length is zeroed, since it still holds the buffer's capacity here.
  if (buffer && length && *length > 0) buffer[0] = '\0';
  if (length) *length = 0;
  SetLastError(kErrorSuccess);
  return false;
}

}  // namespace Kest::Platform
