/*
 * Claims a path by locking a byte of the file opened there, then checking that the path still
 * names that file. The check is needed because a holder deletes the file on release. The timed and
 * blocking forms repeat TryAcquire with a pause between attempts.
 */
#include "foundation/LockFile.h"

#include "foundation/Clock.h"
#include "foundation/Path.h"
#include "platform/FileDetails.h"
#include "platform/FileRangeLock.h"
#include "platform/NativeThread.h"

namespace Kest {
namespace {

constexpr uint32_t kRetryPauseMs = 10;
// Attempts when the path keeps naming another file than the one locked (a
// holder deleted it between our open and our lock).
constexpr int kReplacedFileAttempts = 16;

}  // namespace

std::unique_ptr<LockFile> LockFile::TryAcquire(const std::string& path, bool wait,
                                               Platform::RefusedFile* refused) {
  for (int attempt = 0; attempt < kReplacedFileAttempts; ++attempt) {
    int fd = Platform::OpenFileForLocking(path, refused);
    if (fd < 0) return nullptr;
    if (!Platform::LockFileRange(fd, kLockOffset, 1, wait)) {
      Platform::CloseDescriptor(fd);
      return nullptr;
    }
    // The previous holder may have deleted the file while we waited; a lock on it would not
    // exclude anyone who opens the path anew.
    if (Platform::DescriptorMatchesPath(fd, path))
      return std::unique_ptr<LockFile>(new LockFile(path, fd));
    // We locked a file that is no longer at the path: start again.
    Platform::CloseDescriptor(fd);
  }
  return nullptr;
}

std::unique_ptr<LockFile> LockFile::TryAcquire(const std::string& path) {
  return TryAcquire(path, false);
}

std::unique_ptr<LockFile> LockFile::AcquireWithTimeout(const std::string& path,
                                                       uint32_t timeoutMs) {
  Stopwatch stopwatch;
  stopwatch.Start();
  for (;;) {
    if (auto lock = TryAcquire(path, false)) return lock;
    // Checked after the attempt: with timeoutMs 25 and instant attempts, tries fall near 0, 10, 20
    // and 30 ms before null is returned.
    if (stopwatch.ElapsedMilliseconds() >= timeoutMs) return nullptr;
    Platform::SleepMilliseconds(kRetryPauseMs);
  }
}

std::unique_ptr<LockFile> LockFile::Acquire(const std::string& path) {
  for (;;) {
    if (auto lock = TryAcquire(path, true)) return lock;
    Platform::SleepMilliseconds(kRetryPauseMs);
  }
}

bool LockFile::WriteContents(std::string_view text) {
  return Platform::ReplaceDescriptorContents(handle_, text.data(), text.size());
}

std::string LockFile::ReadContents(const std::string& path) {
  return Platform::ReadRegularFileNoFollow(path, kMaxContentsBytes);
}

LockFile::~LockFile() {
  // Deletion comes first, while the lock is still held. After an early unlock another holder could
  // claim this same file and lose it to our delete, and a third could then claim a new one.
  DeleteFileIfExists(path_.c_str());
  Platform::UnlockFileRange(handle_, kLockOffset, 1);
  Platform::CloseDescriptor(handle_);
}

}  // namespace Kest
