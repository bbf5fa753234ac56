// Loading shared libraries in place of DLLs.
//
// Libraries are opened by absolute path with RTLD_NOW | RTLD_LOCAL, so a
// missing symbol fails the load and nothing leaks into the global namespace.
// Thread-safe.
#pragma once

#include <string>
#include <vector>

namespace Kest::Platform {

// dlopen of an absolute path; null (and a last error) when the path is not
// absolute or the library cannot be loaded.
void* OpenLibrary(const char* path);

// Why the calling thread's last OpenLibrary that failed did not load (the
// loader's text); empty before any failed.
const std::string& LastLibraryLoadError();

// A path a library was loaded by, and the name to show for it.
struct ShownLibraryName {
  std::string loaded;
  std::string shown;
};

// LastLibraryLoadError with each whole mention of a loaded path replaced by
// its shown name: the loader names a sealed copy "/proc/self/fd/<n>", which
// tells a reader nothing of the file it was copied from.
std::string LastLibraryLoadError(const std::vector<ShownLibraryName>& names);

// dlsym; null when the handle is null or the symbol is missing.
void* FindLibrarySymbol(void* handle, const char* name);

// dlclose; false when the handle is null or the close fails.
bool CloseLibrary(void* handle);

// Whether the library of handle was mapped from the file open at descriptor:
// the mapping that holds its dynamic section (/proc/self/maps) has the
// file's device and inode. False when either cannot be read.
bool LibraryMapsFile(void* handle, int descriptor);

}  // namespace Kest::Platform
