/*
 * Picks a base path from the folder number, strips its final slashes and creates it on request
 * before handing it out. The output is cleared first and set last, so a failure leaves it empty.
 * The machine-wide path sits in one shared setting, which the setter and getter go through.
 */
#include "platform/SpecialFolder.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "platform/TextSetting.h"
#include "platform/Win32Error.h"

namespace Kest::Platform {
namespace {

TextSetting& CommonAppData() {
  static TextSetting path("/var/lib");
  return path;
}

// mkdir of every missing component; errno is left from the failing call.
bool MakeDirectories(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    errno = ENOTDIR;
    return false;
  }
  // Starts at 1 to pass the leading slash: "/a/b" makes "/a", then the whole path when no slash is
  // left.
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string part = path.substr(0, slash);
    // EEXIST may come from an existing parent or another process creating it at the same time; the
    // stat below decides whether the result is a folder.
    if (!part.empty() && ::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
    if (slash == std::string::npos) break;
  }
  if (::stat(path.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return false;
  }
  return true;
}

void DropFinalSlashes(std::string& path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
}

}  // namespace

bool GetSpecialFolderPath(int folder, std::string* out) {
  out->clear();
  const bool create = (folder & kFolderFlagCreate) != 0;
  std::string path;
  switch (folder & ~kFolderFlagCreate) {
    case kFolderCommonAppData:
      path = GetCommonAppDataFolder();
      break;
    case kFolderAppData: {
      const char* config = std::getenv("XDG_CONFIG_HOME");
      // A relative value is ignored and HOME is used.
      if (config != nullptr && config[0] == '/') {
        path = config;
      } else {
        const char* home = std::getenv("HOME");
        if (home == nullptr || home[0] != '/') {
          SetLastError(kErrorPathNotFound);
          return false;
        }
        path = std::string(home) + "/.config";
      }
      break;
    }
    default:
      SetLastError(kErrorInvalidParameter);
      return false;
  }
  DropFinalSlashes(path);
  if (create && !MakeDirectories(path)) {
    SetLastErrorFromErrno();
    return false;
  }
  *out = std::move(path);
  return true;
}

void SetCommonAppDataFolder(std::string path) { CommonAppData().Set(std::move(path)); }

std::string GetCommonAppDataFolder() { return CommonAppData().Get(); }

}  // namespace Kest::Platform
