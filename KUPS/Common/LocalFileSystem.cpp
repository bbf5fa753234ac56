/*
 * Adds logging to the platform layer's file operations and turns their failures into results or
 * error objects. Temporary files pass through three steps: CreateTempFilePath chooses the folder,
 * CreateTempFileInDirectory makes it, and GetUniqueFilePathInDirectory builds a name and creates
 * the file under one lock. The reason for a failure comes from the last error, so it has to be
 * read before another system call can replace it. DeleteDirectoryTree works from the bottom up,
 * since a folder can be removed only when it is empty.
 */
#include "KUPS/Common/LocalFileSystem.h"

#include <fcntl.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>

#include "KUPS/Common/LogError.h"
#include "foundation/EntrySource.h"
#include "foundation/FatalReport.h"
#include "foundation/Path.h"
#include "platform/FileSystem.h"
#include "platform/PathSync.h"
#include "platform/Win32Error.h"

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
  // Built on first use, so it can be locked even while other globals are still being set up.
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
  // O_EXCL makes the test and the creation one step, so another process cannot take the name in
  // between; the lock covers only this process.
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

// Fills the buffer from the left, testing the room before each piece, and spends what remains on
// the counter's digits. On success the file already exists, so the name stays taken until someone
// deletes or moves the file.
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
  // Equality is refused too, so at least one digit fits and the unsigned subtraction below cannot
  // wrap.
  if (length + kSuffixRoom >= size) {
    LogPrintf(kLogError, ErrorCategories(),
              "%s: Directory path, prefix and suffix for temporary files (\"%s\", \"%s\", "
              "\"%s\") is too long. Consider moving your installation directory.",
              kUniqueName, folder, prefix, kTempSuffix);
    return false;
  }
  // Hex digits left for the counter. With size 20, folder "/tmp" and prefix "TMP", length is 8 and
  // room is 20 - 8 - 5 = 7, so 28 of the 32 bits can appear in the name.
  const size_t room = size - length - kSuffixRoom;
  if (room < 8) {
    LogPrintf(kLogWarn, ErrorCategories(),
              "%s: Temp Directory path too short for 32 bit hex string as uniqueFileId, using "
              "only last %d bits of hex string",
              kUniqueName, static_cast<int>(room * 4));
  }

  // Held across all tries, so two threads cannot work from the same counter value.
  std::lock_guard<std::mutex> lock(NameLock());
  for (unsigned triesLeft = kNameTries; triesLeft > 0;) {
    char digits[16];
    const int count = std::snprintf(digits, sizeof digits, "%x", g_counter);
    const char* kept = digits;
    // Cuts leading digits, because the low ones change from name to name: with room 7, "12345678"
    // becomes "2345678".
    if (static_cast<size_t>(count) > room) kept += static_cast<size_t>(count) - room;
    std::snprintf(buffer + length, size - length, "%s%s", kept, kTempSuffix);
    if (CreateNewFile(buffer)) {
      // Moves on so that the next call does not begin with the name just used.
      ++g_counter;
      return true;
    }
    // A random jump leaves a whole run of taken names behind, such as files kept from an earlier
    // process that also counted up from 0. Any failed open comes here, not only a taken name, so a
    // folder that refuses new files uses up all 20 tries.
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

HRESULT CopyFileA(const char* source, const char* destination, bool failIfExists) {
  constexpr const char* kFunction = "Kest::KUPS::Common::LocalFileSystem::CopyFileA";
  LogPrintf(kLogOkay, Log::DetailCategories(), "%s: (\"%s\", \"%s\", %s)", kFunction,
            source ? source : "", destination ? destination : "", failIfExists ? "TRUE" : "FALSE");
  if (CopyFilePath(source, destination, failIfExists)) return kSOk;
  return Log::Internal::LogGetLastError(kFunction);
}

HRESULT MoveFileA(const char* source, const char* destination, unsigned flags) {
  constexpr const char* kFunction = "Kest::KUPS::Common::LocalFileSystem::MoveFileA";
  LogPrintf(kLogOkay, Log::DetailCategories(), "%s: (\"%s\", \"%s\", %u)", kFunction,
            source ? source : "", destination ? destination : "", flags);
  if (MoveFilePath(source, destination, flags)) return kSOk;
  // Tested before the error is logged, so this case counts as success and leaves no error line.
  if (Platform::GetLastError() == Platform::kErrorNoMoreFiles) return kSOk;
  // The result is fixed here, before the second log call, so that call cannot affect what is
  // returned.
  const HRESULT result = Log::Internal::LogGetLastError(kFunction);
  LogPrintf(kLogError, Log::FailureCategories(),
            "%s: Error moving file \"%s\" to \"%s\" with flags 0x%08lx - return value %d",
            kFunction, source ? source : "", destination ? destination : "",
            static_cast<unsigned long>(flags), 0);
  return result;
}

ErrorPtr MakeDir(const char* path) {
  // Filled by CreateDirectoryTree and used only to tell a full disk from other failures; the text
  // comes from the last error.
  uint32_t error = 0;
  if (CreateDirectoryTree(path, &error)) return nullptr;
  char text[256];
  GetLastErrorText(text, sizeof text);
  // System texts can end in line breaks, which would split the quoted reason in the message.
  std::string reason = text;
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) reason.pop_back();
  return MakeFailure("Kest::KUPS::Common::LocalFileSystem::MakeDir",
                     "std_mkdir_tree failed due to \"" + reason + "\" on path \"" +
                         (path ? path : "") + "\"",
                     error == Platform::kErrorDiskFull ? PatchResult::DiskFull
                                                       : PatchResult::Failed);
}

HRESULT RemoveDirectoryA(const char* path) {
  constexpr const char* kFunction = "Kest::KUPS::Common::LocalFileSystem::RemoveDirectoryA";
  LogPrintf(kLogOkay, Log::ProgressCategories(), "%s: (%s)", kFunction, path ? path : "");
  if (RemoveDirectoryPath(path)) return kSOk;
  return Log::Internal::LogGetLastError(kFunction);
}

bool Exists(const char* path) { return DirectoryExists(path) || FileExists(path); }

ErrorPtr CreateMarkerAfterSync(const char* root, const char* path) {
  constexpr const char* kFunction = "Kest::KUPS::Common::LocalFileSystem::CreateMarkerAfterSync";
  Platform::FileSystem& layer = Platform::GetFileSystem();
  // The step's failure with the system's reason; the descriptor is closed.
  const auto failed = [&](const std::string& step, const char* on, int fd) {
    // The text and the disk-full test are both taken before Close, which may replace the last
    // error.
    std::string reason;
    HRESULT code = 0;
    Log::Internal::GetLastErrorText(code, reason);
    const bool full = Platform::GetLastError() == Platform::kErrorDiskFull;
    if (fd >= 0) layer.Close(fd);
    return MakeFailure(kFunction, step + " \"" + on + "\" failed due to \"" + reason + "\"",
                       full ? PatchResult::DiskFull : PatchResult::Failed);
  };
  LogPrintf(kLogOkay, Log::ProgressCategories(), "%s: (%s, %s)", kFunction, root, path);
  // Must come before the marker is created: otherwise a crash could leave a marker on disk while
  // files it vouches for are incomplete.
  if (!Platform::SyncFileSystemOf(layer, root)) return failed("Syncing the file system of", root, -1);
  const int fd = layer.Open(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (fd < 0) return failed("Creating", path, -1);
  if (!layer.Sync(fd)) {
    // The failure is built before the deletion, which may change the last error. Building it also
    // closes the descriptor.
    ErrorPtr failure = failed("Syncing", path, fd);
    ForceDeleteFile(path);
    return failure;
  }
  if (layer.Close(fd) != 0) {
    // Passes -1 because a descriptor must not be closed twice, even after a failed close: its
    // number may already belong to another file.
    ErrorPtr failure = failed("Closing", path, -1);
    ForceDeleteFile(path);
    return failure;
  }
  const std::string folder = GetParentDirectory(path);
  // Syncing a file does not by itself make its entry in the folder durable; without this step the
  // marker could be gone after a crash.
  if (!Platform::SyncFolder(layer, folder.c_str())) {
    ErrorPtr failure = failed("Syncing the folder", folder.c_str(), -1);
    ForceDeleteFile(path);
    return failure;
  }
  return nullptr;
}

bool CreateTempFileInDirectory(std::string& path, const char* folder) {
  // Cleared first so that each early return leaves it empty; CreateTempFilePath relies on this.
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

namespace Kest::KUPS::Common {

std::string ToForwardSlashPath(const std::string& path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    // Converting before the comparison lets mixed runs collapse as well: "a\/b" becomes "a/b".
    if (c == '\\') c = '/';
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  return out;
}

namespace LocalFileSystemHelper {

std::string CreateTempFilePath(const char* base) {
  if (base == nullptr) return {};
  std::string path;
  const std::string folder = std::string(base) + "/temp";
  // The result can be ignored, since path is filled only on success and an empty path already
  // tells the caller of a failure.
  LocalFileSystem::CreateTempFileInDirectory(path, folder.c_str());
  return path;
}

HRESULT DeleteDirectoryTree(const char* path) {
  constexpr const char* kFunction =
      "Kest::KUPS::Common::LocalFileSystemHelper::DeleteDirectoryTree";
  LogPrintf(kLogOkay, Log::ProgressCategories(), "%s: (\"%s\")", kFunction, path ? path : "");
  if (path == nullptr || !LocalFileSystem::Exists(path)) return kSOk;
  // Keeps the latest failure, and a later success does not clear it. One entry that cannot be
  // deleted therefore keeps this folder and, through the returned result, each folder above it up
  // to the one first passed in.
  HRESULT failure = kSOk;
  const std::string folder = path;
  // Links are listed as files, so the walk never leaves the tree.
  for (auto find = OpenFileFind((folder + "/*").c_str(), false); find->IsValid(); find->Next()) {
    const std::string child = folder + "/" + find->GetName();
    if (find->IsDirectory()) {
      // The recursive call removes the subfolder itself too, not just its contents.
      const HRESULT result = DeleteDirectoryTree(child.c_str());
      if (result < 0) failure = result;
    } else if (ForceDeleteFile(child.c_str()) == 0) {
      failure = kEFail;
    }
  }
  // Something is still inside, so removing the folder would only fail and log a second, less
  // useful error.
  if (failure < 0) return failure;
  return LocalFileSystem::RemoveDirectoryA(path);
}

}  // namespace LocalFileSystemHelper
}  // namespace Kest::KUPS::Common
