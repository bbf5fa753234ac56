// The legacy patcher's local file operations used at start-up: uniquely named
// temporary files in a folder. Names come from one process-wide counter
// guarded by one lock, so any thread may create them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Kest::KUPS::Common::LocalFileSystem {

// Creates the folder (and its parents) when missing, then a new, empty,
// closed file "TMP<hex counter>.tmp" in it; true with its path in `path`.
// False, with `path` cleared, for a null folder, a folder that cannot be made,
// or when no name could be created (logged).
bool CreateTempFileInDirectory(std::string& path, const char* folder);

namespace Internal {

// Builds folder + "/" + prefix + <counter in hex> + ".tmp" in a buffer of
// `size` bytes and creates that file exclusively; retries up to 20 times with
// a random counter when the name is taken. False (logged) when the texts do
// not fit or no name could be made; `buffer` then holds no valid path.
bool GetUniqueFilePathInDirectory(const char* folder, const char* prefix, size_t size,
                                  char* buffer);

// The counter behind the names, for tests that need a known start.
void SetUniqueNameCounter(uint32_t value);

}  // namespace Internal
}  // namespace Kest::KUPS::Common::LocalFileSystem
