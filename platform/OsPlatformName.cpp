/*
 * Scans the os-release file for two keys and joins the name it finds to the architecture from
 * uname. The file is opened again on each call, so a path replaced by a test applies from the next
 * call on.
 */
#include "platform/OsPlatformName.h"

#include <sys/utsname.h>

#include <cstring>
#include <fstream>

#include "platform/TextSetting.h"
#include "platform/Win32Error.h"

namespace Kest::Platform {
namespace {

TextSetting& OsReleasePath() {
  static TextSetting path("/etc/os-release");
  return path;
}

// The value of a KEY=value line, without the quotes around it.
std::string Unquote(std::string value) {
  while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.pop_back();
  // The size check keeps a lone quote from serving as both opening and closing quote.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    // A backslash is dropped and the next character kept as it is, so \$ gives $; a backslash at
    // the very end stays.
    if (value[i] == '\\' && i + 1 < value.size()) ++i;
    out.push_back(value[i]);
  }
  return out;
}

}  // namespace

const char* ArchitectureName(const char* machine) {
  return std::strcmp(machine, "x86_64") == 0 ? "x64" : "unknown";
}

bool GetOsPlatformName(std::string* platform, std::string* version, std::string* servicePack,
                       std::string* edition) {
  *platform = "Linux";
  version->clear();
  servicePack->clear();
  edition->clear();
  std::ifstream file(OsReleasePath().Get());
  if (!file) {
    SetLastError(kErrorFileNotFound);
    return false;
  }
  std::string name;
  std::string line;
  while (std::getline(file, line)) {
    if (line.rfind("VERSION_ID=", 0) == 0) *version = Unquote(line.substr(11));
    // Matching at position 0 keeps PRETTY_NAME= from passing as NAME=. If a key repeats, the last
    // line wins.
    if (line.rfind("NAME=", 0) == 0) name = Unquote(line.substr(5));
  }
  struct utsname uts;
  const char* arch = ::uname(&uts) == 0 ? ArchitectureName(uts.machine) : "unknown";
  *edition = name + ", " + arch;
  return true;
}

void SetOsReleasePathForTesting(std::string path) { OsReleasePath().Set(std::move(path)); }

}  // namespace Kest::Platform
