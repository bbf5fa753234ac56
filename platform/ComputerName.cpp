/*
 * Copies the host name out of a fixed buffer.
 */
#include "platform/ComputerName.h"

#include <unistd.h>

#include <cstring>

#include "platform/Win32Error.h"

namespace Kest::Platform {

bool GetComputerName(std::string* out) {
  out->clear();
  char name[256] = {};
  // The last byte stays zero, ending a truncated name.
  if (::gethostname(name, sizeof name - 1) != 0) {
    SetLastErrorFromErrno();
    return false;
  }
  out->assign(name, ::strnlen(name, sizeof name - 1));
  return true;
}

}  // namespace Kest::Platform
