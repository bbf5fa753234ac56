// Byte-range locks on open files, standing in for Win32 LockFileEx.
//
// Locks are open-file-description locks (F_OFD_SETLK): they belong to the
// descriptor, not the process, so a second descriptor of the same process is
// refused too, and the kernel drops them when the descriptor is closed or the
// process dies. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Kest::Platform {

// Which rule OpenOwnRegularFile refused a path by.
enum class FileRefusal {
  kNone,          // not refused for the file itself (missing, a lock held elsewhere)
  kSymbolicLink,  // a link, never followed
  kNotRegular,    // a directory, FIFO, socket or device
  kOtherOwner,    // a file of another user
  kSecondName,    // a file with another name (a hard link)
  kNoAccess,      // a file of this user that its rights keep this user from opening
};

// What the opener refused: the rule, and the entry the rule was found on
// (the link itself for a link), so that only that entry's name is removed.
struct RefusedFile {
  FileRefusal rule = FileRefusal::kNone;
  uint64_t device = 0;  // st_dev and st_ino of the entry; 0 with kNone
  uint64_t inode = 0;
};

// Opens path with flags (creating it with mode when they hold O_CREAT), not
// through a symbolic link (ELOOP), and keeps the descriptor only when it
// names a regular file of this user, or of root when rootMayOwn (else
// EACCES), that has no other name (else EMLINK): a hard link would have the
// caller write into a file someone else named. A FIFO or a device does not
// hold up the open. -1 with the last error set on failure, and in *refused
// (when given) the rule and the entry it was found on: from the opened file
// itself, or, when the open failed, from the entry at the path (a link, a
// directory, a file this user may not open). A missing path is no refusal.
int OpenOwnRegularFile(const std::string& path, int flags, unsigned mode, bool rootMayOwn,
                       RefusedFile* refused);

// Removes the name path only while it still names the entry refused (same
// device and inode): a file that took the name since is left alone. False
// with the last error set when the name is gone or names another entry
// (ENOENT, ESTALE), or the unlink fails.
bool UnlinkRefusedFile(const std::string& path, const RefusedFile& refused);

// Opens the file for reading and writing, creating it when it is missing, and
// makes it mode 0600. A symbolic link at the path is not followed; a path
// that names no regular file, a file of another user, or one with a second
// name (a hard link) is refused before anything changes it. Returns the
// descriptor, or -1 with the last error set and the refusal in *refused
// (when given) as OpenOwnRegularFile reports it.
int OpenFileForLocking(const std::string& path, RefusedFile* refused = nullptr);

// Makes size bytes of data the whole content of the file open at fd, written
// in place and synced. False with the last error set on failure.
bool ReplaceDescriptorContents(int fd, const void* data, size_t size);

// Up to maxBytes of the regular file at path, never through a symbolic link,
// nor of a file OpenFileForLocking refuses; empty when there is none or it
// cannot be read.
std::string ReadRegularFileNoFollow(const std::string& path, size_t maxBytes);

// Locks `length` bytes at `offset` exclusively. Without wait a lock held
// elsewhere fails at once (last error 33); with wait the call blocks.
bool LockFileRange(int fd, uint64_t offset, uint64_t length, bool wait);

bool UnlockFileRange(int fd, uint64_t offset, uint64_t length);

// The id of a process holding an open-file-description lock that starts at
// `offset` on the file open at `fd`, found through /proc; 0 when none is
// found (the lock is gone, or /proc cannot be read). The kernel names no
// process for such a lock (F_OFD_GETLK and /proc/locks give pid -1: it
// belongs to an open file, which several processes may share), so the
// holder is looked up as a process whose /proc/<pid>/fdinfo lists the lock
// on a descriptor of that file.
long FindRangeLockHolder(int fd, uint64_t offset);

void CloseDescriptor(int fd);

}  // namespace Kest::Platform
