/*
 * Opens shared libraries through the dynamic loader, keeps the reason for a failed load, and tells
 * which file a library was mapped from. OpenLibrary stores the failure text per thread, so either
 * LastLibraryLoadError must be called on the thread whose load failed. A successful load leaves
 * older text in place, so the text means something only after a null handle.
 */
#include "platform/DynamicLibrary.h"

#include "platform/Win32Error.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

namespace Kest::Platform {

namespace {
// The loader's text of the thread's last failed OpenLibrary.
thread_local std::string lastLoadError;
}  // namespace

void* OpenLibrary(const char* path) {
  // dlopen searches the library directories for a name without a slash; insisting on an absolute
  // path keeps that search out of play.
  if (!path || path[0] != '/') {
    lastLoadError = "not an absolute path";
    SetLastError(kErrorInvalidParameter);
    return nullptr;
  }
  void* handle = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    // dlerror clears its message once read, so it is called a single time and the text copied.
    const char* reason = ::dlerror();
    lastLoadError = reason != nullptr ? reason : "";
    SetLastError(kErrorFileNotFound);
  }
  return handle;
}

const std::string& LastLibraryLoadError() { return lastLoadError; }

namespace {
// Whether c may continue a path, so that a mention ending before it is not
// the whole path ("/proc/self/fd/1" in "/proc/self/fd/14").
bool ContinuesPath(char c) {
  // The cast matters because isalnum is undefined for negative char values, such as the bytes of
  // UTF-8 text.
  return std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '.' || c == '-' ||
         c == '_';
}
}  // namespace

std::string LastLibraryLoadError(const std::vector<ShownLibraryName>& names) {
  std::string text = lastLoadError;
  for (const ShownLibraryName& name : names) {
    // An empty string would be found at every position.
    if (name.loaded.empty()) continue;
    for (size_t at = text.find(name.loaded); at != std::string::npos;
         at = text.find(name.loaded, at)) {
      const size_t end = at + name.loaded.size();
      const bool whole =
          (at == 0 || !ContinuesPath(text[at - 1])) && (end == text.size() || !ContinuesPath(text[end]));
      if (!whole) {
        ++at;
        continue;
      }
      text.replace(at, name.loaded.size(), name.shown);
      // The search resumes after the inserted name, so a shown name that contains the loaded path
      // is not replaced again.
      at += name.shown.size();
    }
  }
  return text;
}

void* FindLibrarySymbol(void* handle, const char* name) {
  if (!handle || !name) return nullptr;
  return ::dlsym(handle, name);
}

bool CloseLibrary(void* handle) { return handle && ::dlclose(handle) == 0; }

bool LibraryMapsFile(void* handle, int descriptor) {
  if (!handle || descriptor < 0) return false;
  struct stat file {};
  if (::fstat(descriptor, &file) != 0) return false;
  link_map* map = nullptr;
  if (::dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || !map || !map->l_ld) return false;
  // The dynamic section lies inside the library's own mappings, so its address picks out one line
  // of the maps file.
  const auto address = reinterpret_cast<uintptr_t>(map->l_ld);
  FILE* maps = std::fopen("/proc/self/maps", "re");
  if (!maps) return false;
  bool same = false;
  char line[4096 + 256];
  while (std::fgets(line, sizeof line, maps)) {
    uintmax_t start = 0, end = 0, offset = 0, inode = 0;
    unsigned devMajor = 0, devMinor = 0;
    char perms[8] = {};
    if (std::sscanf(line, "%jx-%jx %7s %jx %x:%x %ju", &start, &end, perms, &offset, &devMajor,
                    &devMinor, &inode) != 7) {
      // A line longer than the buffer: skip its rest.
      while (!std::strchr(line, '\n') && std::fgets(line, sizeof line, maps)) {
      }
      continue;
    }
    // The end address is exclusive: in 1000-3000, 2fff is inside and 3000 is not.
    if (address >= start && address < end) {
      same = devMajor == major(file.st_dev) && devMinor == minor(file.st_dev) &&
             inode == static_cast<uintmax_t>(file.st_ino);
      break;
    }
    // The unread tail of an overlong line is dropped here, or the next fgets would return it as if
    // it were a new mapping.
    if (!std::strchr(line, '\n')) {
      while (std::fgets(line, sizeof line, maps) && !std::strchr(line, '\n')) {
      }
    }
  }
  std::fclose(maps);
  return same;
}

}  // namespace Kest::Platform
