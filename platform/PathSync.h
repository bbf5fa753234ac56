// Syncs named by path: a folder's entries, or the whole file system that
// holds a path. Each opens the path through a file-system layer, so tests
// can fail any step, and closes it again.
//
// Thread-safe as the layer is.
#pragma once

#include "platform/FileSystem.h"

namespace Kest::Platform {

// fsync of `folder` (opened O_DIRECTORY), so that a rename or a creation in
// it is on the disk. False on failure; the last error and errno say why.
bool SyncFolder(FileSystem& layer, const char* folder);

// syncfs of the file system holding `path` (opened for reading). False on
// failure; the last error and errno say why (ENOENT: `path` is missing).
bool SyncFileSystemOf(FileSystem& layer, const char* path);

}  // namespace Kest::Platform
