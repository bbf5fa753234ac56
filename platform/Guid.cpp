#include "platform/Guid.h"

#include "platform/Win32Error.h"

#include <sys/random.h>

#include <cerrno>

namespace Kest::Platform {

bool CreateRandomGuid(uint8_t bytes[16]) {
  size_t done = 0;
  while (done < 16) {
    ssize_t n = ::getrandom(bytes + done, 16 - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      SetLastErrorFromErrno();
      return false;
    }
    done += static_cast<size_t>(n);
  }
  // Version 4 in the high nibble of the third field (stored little-endian),
  // variant 10 in byte 8.
  bytes[7] = static_cast<uint8_t>((bytes[7] & 0x0F) | 0x40);
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
  return true;
}

}  // namespace Kest::Platform
