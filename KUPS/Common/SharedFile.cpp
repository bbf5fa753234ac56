#include "KUPS/Common/SharedFile.h"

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
  const int err = path ? errno : EINVAL;
  if (err == 0) return 0;
  Log::Internal::LogLastError(kName);
  char buffer[4096];
  LogPrintf(kLogError, Log::FailureCategories(), "%s: (\"%s\", \"%s\") failed: %s", kName,
            path ? path : "", mode ? mode : "", strerror_r(err, buffer, sizeof buffer));
  return err;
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
  if (status.size < 0 || status.size > 0xFFFFFFFFll) {
    Platform::SetLastError(Platform::kErrorFileTooLarge);
    return false;
  }
  *size = static_cast<uint32_t>(status.size);
  return true;
}

}  // namespace Common
}  // namespace Kest::KUPS
