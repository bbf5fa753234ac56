#include "patcher/database/FileLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "foundation/LockFile.h"
#include "patcher/base/FailureCode.h"
#include "patcher/base/OsFailure.h"
#include "platform/FileDetails.h"
#include "platform/FileRangeLock.h"
#include "platform/Win32Error.h"

namespace Kest {
namespace {

// The locked byte of every run lock (far beyond any page of a database and
// SQLite's own lock bytes).
constexpr uint64_t kLockOffset = LockFile::kLockOffset;
// Opens of a file that was replaced between its open and its lock.
constexpr int kLockAttempts = 8;

Failure InUse(const std::string& shownPath, long process, const FileLockTexts& texts) {
  if (process > 0) {
    return Failure(FailureCode::FileLocked, texts.inUseBy, shownPath, static_cast<int64_t>(process));
  }
  return Failure(FailureCode::FileLocked, texts.inUse, shownPath);
}

// The process holding a whole-file lock on the file open at `fd`, as
// /proc/locks lists it ("1: FLOCK  ADVISORY  WRITE <pid> <maj>:<min>:<inode>
// 0 EOF"; a waiter's line holds "->"); 0 when none is found.
long FindWholeFileLockHolder(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return 0;
  char key[64];
  std::snprintf(key, sizeof key, " %02x:%02x:%lu ", major(status.st_dev), minor(status.st_dev),
                static_cast<unsigned long>(status.st_ino));
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    if (line.find(" FLOCK ") == std::string::npos || line.find("->") != std::string::npos ||
        line.find(key) == std::string::npos) {
      continue;
    }
    std::istringstream fields(line);
    std::string number, kind, advisory, access;
    long process = 0;
    if (fields >> number >> kind >> advisory >> access >> process && process > 0) return process;
  }
  return 0;
}

Failure LockCallFailure(const std::string& path, const FileLockTexts& texts) {
  Platform::SetLastErrorFromErrno();
  return std::move(MakeOsFailure(path).PrependContext(texts.lockError));
}

}  // namespace

FileLock::~FileLock() { Platform::CloseDescriptor(descriptor_); }

MaybeType<Failure, FileLock> LockFileForRun(const std::string& path, const std::string& shownPath,
                                            FileLockOpener open, const FileLockTexts& texts) {
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    auto opened = open(path);
    if (opened.IsFailure()) return std::move(opened.GetFailure());
    if (opened.GetValue() < 0) return FileLock();
    FileLock lock(opened.GetValue());
    if (!Platform::LockFileRange(lock.descriptor(), kLockOffset, 1, false)) {
      if (Platform::GetLastError() == Platform::kErrorLockViolation) {
        return InUse(shownPath, Platform::FindRangeLockHolder(lock.descriptor(), kLockOffset), texts);
      }
      return std::move(MakeOsFailure(path).PrependContext(texts.lockError));
    }
    // A file replaced between the open and the lock is not the one meant.
    if (LockHoldsPath(lock, path)) return lock;
  }
  return Failure(FailureCode::FileLocked, texts.replaced, shownPath);
}

MaybeType<Failure, FileLock> LockFolderForRun(const std::string& path, const FileLockTexts& texts) {
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    int descriptor;
    do {
      descriptor = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0) return LockCallFailure(path, texts);
    FileLock lock(descriptor);
    int locked;
    do {
      locked = ::flock(descriptor, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
      if (errno == EWOULDBLOCK) return InUse(path, FindWholeFileLockHolder(descriptor), texts);
      return LockCallFailure(path, texts);
    }
    // A folder renamed away between the open and the lock is not the one meant.
    if (LockHoldsPath(lock, path)) return lock;
  }
  return Failure(FailureCode::FileLocked, texts.replaced, path);
}

bool LockHoldsPath(const FileLock& lock, const std::string& path) {
  return lock.descriptor() >= 0 && Platform::DescriptorMatchesPath(lock.descriptor(), path);
}

}  // namespace Kest
