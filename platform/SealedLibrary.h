// Shared libraries loaded from a sealed copy of their file, so the bytes a
// check reads are the bytes the loader maps: the copy is anonymous memory
// (memfd) sealed against writing, shrinking and growing, and the loader opens
// it through /proc/self/fd.
//
// A library loaded so sees "$ORIGIN" as /proc/self/fd, where none of its
// neighbours lie; the libraries it finds through "$ORIGIN" in its run path
// are loaded first from the folder of the original (by path, so their own
// "$ORIGIN" works), and the loader then takes them by their SONAME.
//
// Thread-safe: nothing is shared.
#pragma once

#include <string>
#include <vector>

namespace Kest::Platform {

// A sealed copy of the regular file open at descriptor (borrowed), shown as
// "/memfd:<name> (deleted)" in the process's maps (name cut to the system's
// limit). The new descriptor (close-on-exec) is the caller's; it must stay
// open while a library loaded from it is loaded, so no other copy takes its
// path. -1 with the last error set when the file is not regular or cannot be
// copied.
int SealedCopyOf(int descriptor, const std::string& name);

// The absolute path the loader opens the copy by: "/proc/self/fd/<copy>".
std::string SealedCopyPath(int copy);

// Loads each library that the ELF library in copy names as needed and finds
// through "$ORIGIN" in its run path, taking "$ORIGIN" as folder (absolute).
// A needed library missing there, or a copy that is no 64-bit ELF library,
// adds nothing. The handles are the caller's to close once the library of
// the copy is loaded (which then holds its own references) or failed.
std::vector<void*> LoadOriginDependencies(int copy, const std::string& folder);

}  // namespace Kest::Platform
