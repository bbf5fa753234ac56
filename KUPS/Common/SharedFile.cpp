/*
 * Opens files as C streams and measures them, reporting failures through errno, the thread's last
 * error or both. kups_fopen_s takes the caller's mode and logs, while OpenRegularFileForReading
 * checks the open handle and stays silent. GetFileSize32 works from the path and opens no stream.
 */
#include "KUPS/Common/SharedFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "KUPS/Common/LogError.h"
#include "foundation/Path.h"
#include "platform/FileSystem.h"
#include "platform/Win32Error.h"

namespace Kest::KUPS {
namespace Reader {

int kups_fopen_s(FILE** file, const char* path, const char* mode) {
  constexpr const char* kName = "Kest::KUPS::Reader::kups_fopen_s";
  std::string modeText = mode ? mode : "";
  std::erase(modeText, 't');
  errno = 0;
  *file = path ? OpenStdioFile(path, modeText.c_str()) : nullptr;
  if (*file != nullptr) return 0;
  // Copied before the logging calls, which may change errno; it was cleared above so that a stale
  // value is not taken for this failure.
  const int err = path ? errno : EINVAL;
  if (err == 0) return 0;
  Log::Internal::LogLastError(kName);
  char buffer[4096];
  LogPrintf(kLogError, Log::FailureCategories(), "%s: (\"%s\", \"%s\") failed: %s", kName,
            path ? path : "", mode ? mode : "", strerror_r(err, buffer, sizeof buffer));
  return err;
}

FILE* OpenRegularFileForReading(const char* path) {
  Platform::FileSystem& fileSystem = Platform::GetFileSystem();
  const int fd = path ? fileSystem.Open(path, O_RDONLY | O_NONBLOCK, 0) : -1;
  if (fd < 0) {
    if (path == nullptr) errno = EINVAL;
    return nullptr;
  }
  Platform::FileStatus status;
  // The check uses the open handle, so the file tested is the file read even if the path is
  // replaced meanwhile.
  if (!fileSystem.StatHandle(fd, &status) || !status.isRegular) {
    fileSystem.Close(fd);
    errno = EACCES;
    Platform::SetLastErrorFromErrno();
    return nullptr;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  FILE* file = ::fdopen(fd, "rb");
  if (file == nullptr) {
    // The stream owns fd only when fdopen succeeds; here it is still ours to close, after errno is
    // saved.
    Platform::SetLastErrorFromErrno();
    fileSystem.Close(fd);
  }
  return file;
}

}  // namespace Reader

namespace Common {

bool GetFileSize32(const char* path, uint32_t* size) {
  Platform::FileStatus status;
  if (path == nullptr || !Platform::GetFileSystem().Status(path, &status)) return false;
  if (!status.isRegular) {
    Platform::SetLastError(status.isDirectory ? Platform::kErrorAccessDenied
                                              : Platform::kErrorFileNotFound);
    return false;
  }
  // Without this bound a size of 0x100000000 would be cut to 0 by the cast below.
  if (status.size < 0 || status.size > 0xFFFFFFFFll) {
    Platform::SetLastError(Platform::kErrorFileTooLarge);
    return false;
  }
  *size = static_cast<uint32_t>(status.size);
  return true;
}

}  // namespace Common
}  // namespace Kest::KUPS
