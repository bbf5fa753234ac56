// Shared libraries loaded from a sealed copy of their file, so the bytes a
// check reads are the bytes the loader maps: the copy is anonymous memory
// (memfd) sealed against writing, shrinking and growing, and the loader opens
// it through /proc/self/fd.
//
// A library loaded so sees "$ORIGIN" as /proc/self/fd, where none of its
// neighbours lie: OriginDependencies names the libraries it finds through
// "$ORIGIN" in the folder of the original, so the caller can load them first
// (from sealed copies of their own); the loader then takes them by their
// SONAME.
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

// The libraries that the ELF library in copy names as needed and finds
// through "$ORIGIN" in its run path, taking "$ORIGIN" as folder (absolute):
// for each needed name, in the library's order, the path of the first such
// folder that holds it. Nothing is opened or loaded. A needed library
// missing there, or a copy that is no 64-bit ELF library, adds nothing.
// soname, when given, receives the library's own name (DT_SONAME), by which
// the loader binds it to a needed name; empty when it has none.
std::vector<std::string> OriginDependencies(int copy, const std::string& folder,
                                            std::string* soname = nullptr);

}  // namespace Kest::Platform
