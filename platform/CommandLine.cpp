/*
 * Splits /proc/self/cmdline, where a NUL byte ends each argument.
 */
#include "platform/CommandLine.h"

#include "platform/Win32Error.h"

#include <cstdio>
#include <memory>

namespace Kest::Platform {

bool ReadProcessArguments(std::vector<std::string>* out) {
  out->clear();
  std::unique_ptr<FILE, decltype(&std::fclose)> file(std::fopen("/proc/self/cmdline", "rbe"),
                                                     &std::fclose);
  if (!file) {
    SetLastErrorFromErrno();
    return false;
  }
  std::string current;
  // Tells an unterminated last argument from the end of the data; empty arguments are kept, so
  // "a", NUL, NUL, "b" gives three.
  bool pending = false;
  for (int c; (c = std::fgetc(file.get())) != EOF;) {
    if (c == '\0') {
      out->push_back(std::move(current));
      // A moved-from string has unspecified contents.
      current.clear();
      pending = false;
    } else {
      current.push_back(static_cast<char>(c));
      pending = true;
    }
  }
  if (pending) out->push_back(std::move(current));
  return true;
}

}  // namespace Kest::Platform
