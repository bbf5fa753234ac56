#include "patcher/database/FileLock.h"

#include <cstdint>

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

bool LockHoldsPath(const FileLock& lock, const std::string& path) {
  return lock.descriptor() >= 0 && Platform::DescriptorMatchesPath(lock.descriptor(), path);
}

}  // namespace Kest
