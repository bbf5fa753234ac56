#include "KUPS/Common/LocalFileSystem.h"

#include <fcntl.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>

#include "KUPS/Common/LogError.h"
#include "foundation/Path.h"
#include "platform/FileSystem.h"

namespace Kest::KUPS::Common::LocalFileSystem {
namespace {

constexpr const char* kUniqueName =
    "Kest::KUPS::Common::LocalFileSystem::`anonymous-namespace'::GetUniqueFilePathInDirectory";
constexpr const char* kCreateTemp =
    "Kest::KUPS::Common::LocalFileSystem::CreateTempFileInDirectory";
constexpr const char* kTempPrefix = "TMP";
constexpr const char* kTempSuffix = ".tmp";
constexpr size_t kSuffixRoom = 5;  // ".tmp" and the terminating NUL
constexpr int kNameTries = 20;

// Guards the counter and the exclusive creation of a name.
std::mutex& NameLock() {
  static std::mutex lock;
  return lock;
}
uint32_t g_counter = 0;  // guarded by NameLock()

LogCategory ErrorCategories() { return Log::KuxCategory() | kLogDbg; }

void LogTooLong(const char* folder, const char* prefix) {
  LogPrintf(kLogError, ErrorCategories(),
            "%s: Directory path and prefix for temporary files (\"%s\", \"%s\") is too long. "
            "Consider moving your installation directory.",
            kUniqueName, folder, prefix);
}

// Creates the file only when it does not exist yet, and closes it.
bool CreateNewFile(const char* path) {
  Platform::FileSystem& files = Platform::GetFileSystem();
  const int fd = files.Open(path, O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (fd < 0) return false;
  files.Close(fd);
  return true;
}

}  // namespace

namespace Internal {

void SetUniqueNameCounter(uint32_t value) {
  std::lock_guard<std::mutex> lock(NameLock());
  g_counter = value;
}

bool GetUniqueFilePathInDirectory(const char* folder, const char* prefix, size_t size,
                                  char* buffer) {
  const size_t folderLength = std::strlen(folder);
  if (folderLength >= size) {
    LogPrintf(kLogError, ErrorCategories(),
              "%s: Directory path for temporary files (\"%s\") is too long. Consider moving "
              "your installation directory.",
              kUniqueName, folder);
    return false;
  }
  std::memcpy(buffer, folder, folderLength + 1);
  size_t length = folderLength;
  if (length == 0 || (buffer[length - 1] != '\\' && buffer[length - 1] != '/')) {
    if (length + 1 >= size) {
      LogTooLong(folder, prefix);
      return false;
    }
    buffer[length++] = '/';
    buffer[length] = '\0';
  }
  const size_t prefixLength = std::strlen(prefix);
  if (length + prefixLength >= size) {
    LogTooLong(folder, prefix);
    return false;
  }
  std::memcpy(buffer + length, prefix, prefixLength + 1);
  length += prefixLength;
  if (length + kSuffixRoom >= size) {
    LogPrintf(kLogError, ErrorCategories(),
              "%s: Directory path, prefix and suffix for temporary files (\"%s\", \"%s\", "
              "\"%s\") is too long. Consider moving your installation directory.",
              kUniqueName, folder, prefix, kTempSuffix);
    return false;
  }
  const size_t room = size - length - kSuffixRoom;
  if (room < 8) {
    LogPrintf(kLogWarn, ErrorCategories(),
              "%s: Temp Directory path too short for 32 bit hex string as uniqueFileId, using "
              "only last %d bits of hex string",
              kUniqueName, static_cast<int>(room * 4));
  }

  std::lock_guard<std::mutex> lock(NameLock());
  for (unsigned triesLeft = kNameTries; triesLeft > 0;) {
    char digits[16];
    const int count = std::snprintf(digits, sizeof digits, "%x", g_counter);
    const char* kept = digits;
    if (static_cast<size_t>(count) > room) kept += static_cast<size_t>(count) - room;
    std::snprintf(buffer + length, size - length, "%s%s", kept, kTempSuffix);
    if (CreateNewFile(buffer)) {
      ++g_counter;
      return true;
    }
    g_counter = std::random_device{}();
    --triesLeft;
    LogPrintf(kLogWarn, ErrorCategories(),
              "%s: Could not make file with unique path: \"%s\", remainingRetries = %u",
              kUniqueName, buffer, triesLeft);
  }
  LogPrintf(kLogError, ErrorCategories(), "%s: Could not find a unique file name.", kUniqueName);
  return false;
}

}  // namespace Internal

bool CreateTempFileInDirectory(std::string& path, const char* folder) {
  path.clear();
  if (folder == nullptr || !CreateDirectoryTree(folder)) return false;
  char buffer[kMaxPath];
  if (!Internal::GetUniqueFilePathInDirectory(folder, kTempPrefix, sizeof buffer, buffer)) {
    LogPrintf(kLogError, ErrorCategories(),
              "%s: Failed to get temp file name: directory = \"%s\", prefix = \"%s\"",
              kCreateTemp, folder, kTempPrefix);
    return false;
  }
  path = buffer;
  return true;
}

}  // namespace Kest::KUPS::Common::LocalFileSystem
