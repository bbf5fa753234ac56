// The legacy patcher's logged local file operations (copy, move, folders)
// and uniquely named temporary files in a folder. Names come from one
// process-wide counter guarded by one lock, so any thread may create them;
// the other operations keep no state. Below a repository root nothing passes
// through a symbolic link (the platform layer refuses it with error 1921).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "KUPS/Common/Failure.h"
#include "KUPS/Common/Result.h"

namespace Kest::KUPS::Common {

// The path with every '\' turned into '/' and every run of '/' collapsed to
// one (a leading "//" too).
std::string ToForwardSlashPath(const std::string& path);

}  // namespace Kest::KUPS::Common

namespace Kest::KUPS::Common::LocalFileSystem {

// Copies a file (logged); 0, or the logged last error as a result.
HRESULT CopyFileA(const char* source, const char* destination, bool failIfExists);

// Moves a file with the system's move flags (kMoveReplaceExisting,
// kMoveCopyAllowed); 0 on success and when the system reports "no more
// files" (18); otherwise the logged last error as a result.
HRESULT MoveFileA(const char* source, const char* destination, unsigned flags);

// Makes the folder and its missing parents; an existing folder is success.
// The failure's code is DiskFull when the disk is full, else Failed.
ErrorPtr MakeDir(const char* path);

// Removes one empty folder (logged); 0, or the logged last error.
HRESULT RemoveDirectoryA(const char* path);

// True for an existing folder or file.
bool Exists(const char* path);

// Creates the empty marker file `path` once every file written so far is on
// the disk: one syncfs of the file system holding the folder `root`, then
// the marker is created and synced, and so is its folder. The failure names
// the step and the system's reason (DiskFull when the disk is full, else
// Failed); a marker that was not synced is deleted.
ErrorPtr CreateMarkerAfterSync(const char* root, const char* path);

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

namespace Kest::KUPS::Common::LocalFileSystemHelper {

// A new empty temporary file in <base>/temp (made when missing); its path,
// or "" when none could be made. The caller deletes or keeps it.
std::string CreateTempFilePath(const char* base);

// Deletes the folder and everything below it (links themselves, never what
// they name); 0 also for a missing path. Goes on after a file that cannot be
// deleted and returns E_FAIL at the end; the folders on its path stay. A
// folder that cannot be removed gives its logged last error.
HRESULT DeleteDirectoryTree(const char* path);

}  // namespace Kest::KUPS::Common::LocalFileSystemHelper
