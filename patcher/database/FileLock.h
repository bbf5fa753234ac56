// The advisory lock a patch run holds on what it owns: on its database, an
// open-file-description lock on one byte far past any data; on its
// installation, a whole-file lock (flock) on the root folder itself, which
// needs no file there and no write access. A second holder, in this process
// or another, is refused at once, and the kernel drops the lock with the
// descriptor or the process. Used on one thread at a time.
#pragma once

#include <string>
#include <utility>

#include "foundation/Failure.h"

namespace Kest {

// A descriptor holding the lock; the lock goes with the descriptor. Empty
// (-1) when nothing is locked.
class FileLock {
 public:
  FileLock() = default;
  explicit FileLock(int descriptor) : descriptor_(descriptor) {}
  FileLock(FileLock&& other) noexcept : descriptor_(std::exchange(other.descriptor_, -1)) {}
  FileLock& operator=(FileLock&& other) noexcept {
    std::swap(descriptor_, other.descriptor_);
    return *this;
  }
  ~FileLock();
  int Release() { return std::exchange(descriptor_, -1); }
  int descriptor() const { return descriptor_; }

 private:
  int descriptor_ = -1;
};

// What a lock's failures say. Each template names the locked thing as
// {path}; `inUseBy` also names the holder as {process}.
struct FileLockTexts {
  const char* inUseBy;    // held by a process found in /proc
  const char* inUse;      // held, holder not found
  const char* replaced;   // the path kept naming another file
  const char* lockError;  // context of a failed lock call
};

// Opens the file to lock: its descriptor, -1 when nothing is to be locked,
// or a failure.
using FileLockOpener = MaybeType<Failure, int> (*)(const std::string& path);

// Locks the file at `path` as opened by `open`, retrying when the path was
// given to another file between the open and the lock. A lock held
// elsewhere fails with code FileLocked, naming `shownPath` and the holder.
MaybeType<Failure, FileLock> LockFileForRun(const std::string& path, const std::string& shownPath,
                                            FileLockOpener open, const FileLockTexts& texts);

// Locks the folder at `path` itself (whole-file, exclusive), retrying when
// the path was given to another folder between the open and the lock. A
// lock held elsewhere fails with code FileLocked, naming `path` and the
// holder as /proc/locks lists it; a failed open or lock call carries
// `texts.lockError`.
MaybeType<Failure, FileLock> LockFolderForRun(const std::string& path, const FileLockTexts& texts);

// True while `lock` holds the file `path` names now.
bool LockHoldsPath(const FileLock& lock, const std::string& path);

}  // namespace Kest
