#include "platform/PathSync.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdint>

#include "platform/Win32Error.h"

namespace Kest::Platform {
namespace {

// Opens `path`, runs `step` on the descriptor and closes it; a failed step's
// reason stays the last error and errno through the close.
template <typename Step>
bool WithOpened(FileSystem& layer, const char* path, int flags, Step step) {
  const int fd = layer.Open(path, flags, 0);
  if (fd < 0) return false;
  if (step(fd)) {
    layer.Close(fd);
    return true;
  }
  const int error = errno;
  const uint32_t code = GetLastError();
  const int codeErrno = GetLastErrno();
  layer.Close(fd);
  SetLastError(code, codeErrno);
  errno = error;
  return false;
}

}  // namespace

bool SyncFolder(FileSystem& layer, const char* folder) {
  return WithOpened(layer, folder, O_RDONLY | O_DIRECTORY, [&](int fd) { return layer.Sync(fd); });
}

bool SyncFileSystemOf(FileSystem& layer, const char* path) {
  return WithOpened(layer, path, O_RDONLY, [&](int fd) { return layer.SyncFileSystem(fd); });
}

}  // namespace Kest::Platform
