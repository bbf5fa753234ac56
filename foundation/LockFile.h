// An exclusive claim on a named file, across threads and processes: one
// holder at a time. The claim is a lock on one byte far beyond the content,
// held by the open file, so the content stays readable and writable through
// other handles, and the claim ends when the holder is destroyed or its
// process dies; a file left behind by a dead holder does not block the next.
//
// Any thread may acquire and release. The lock belongs to the open file, not
// the process: a second acquisition in the same process fails too (and
// Acquire would wait for itself forever).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/FileRangeLock.h"

namespace Kest {

class LockFile {
 public:
  // The locked byte: the Windows offset 0xFFFFFFFF00000000 moved into the
  // positive range that Linux locks accept.
  static constexpr uint64_t kLockOffset = 0x7FFFFFFF00000000ull;

  // Opens the file (created with mode 0600 when missing; it may hold a live
  // credential) and locks the byte. Without wait a lock held elsewhere fails
  // at once; with wait the call blocks until granted. Null when the file
  // cannot be opened or locked, and when the path is a symbolic link, names
  // no regular file, a file of another user or one with a second name; then
  // *refused (when given) says which rule and which entry (a lock held
  // elsewhere, or a missing folder, is no refusal of the file).
  static std::unique_ptr<LockFile> TryAcquire(const std::string& path, bool wait,
                                              Platform::RefusedFile* refused = nullptr);
  static std::unique_ptr<LockFile> TryAcquire(const std::string& path);

  // Tries without wait every 10 ms until it succeeds or timeoutMs have
  // passed; at least one attempt, also with timeout 0.
  static std::unique_ptr<LockFile> AcquireWithTimeout(const std::string& path, uint32_t timeoutMs);

  // Tries with wait, sleeping 10 ms after each failure, until it succeeds;
  // never returns without the lock.
  static std::unique_ptr<LockFile> Acquire(const std::string& path);

  // Deletes the file by its path, unlocks the byte and closes the file.
  virtual ~LockFile();
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;

  const std::string& GetPath() const { return path_; }

  // Makes text the file's whole content, through the locked file itself
  // (never by opening the path again). False on failure.
  bool WriteContents(std::string_view text);

  // At most kMaxContentsBytes of a lock file's content, read without
  // following a symbolic link; empty when the path names no regular file or
  // it cannot be read.
  static std::string ReadContents(const std::string& path);
  static constexpr size_t kMaxContentsBytes = 4096;

 private:
  LockFile(std::string path, int handle) : path_(std::move(path)), handle_(handle) {}

  const std::string path_;
  const int handle_;  // the open file holding the lock
};

}  // namespace Kest
