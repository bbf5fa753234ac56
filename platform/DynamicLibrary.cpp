#include "platform/DynamicLibrary.h"

#include "platform/Win32Error.h"

#include <dlfcn.h>

namespace Kest::Platform {

void* OpenLibrary(const char* path) {
  if (!path || path[0] != '/') {
    SetLastError(kErrorInvalidParameter);
    return nullptr;
  }
  void* handle = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!handle) SetLastError(kErrorFileNotFound);
  return handle;
}

void* FindLibrarySymbol(void* handle, const char* name) {
  if (!handle || !name) return nullptr;
  return ::dlsym(handle, name);
}

bool CloseLibrary(void* handle) { return handle && ::dlclose(handle) == 0; }

}  // namespace Kest::Platform
