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
  kNone,          // not refused for the file itself (missing, unreadable)
  kSymbolicLink,  // a link, never followed
  kNotRegular,    // a directory, FIFO, socket or device
  kOtherOwner,    // a file of another user
  kSecondName,    // a file with another name (a hard link)
};

// Opens path with flags (creating it with mode when they hold O_CREAT), not
// through a symbolic link (ELOOP), and keeps the descriptor only when it
// names a regular file of this user, or of root when rootMayOwn (else
// EACCES), that has no other name (else EMLINK): a hard link would have the
// caller write into a file someone else named. A FIFO or a device does not
// hold up the open. -1 with the last error set on failure, and the rule in
// *refusal when given.
int OpenOwnRegularFile(const std::string& path, int flags, unsigned mode, bool rootMayOwn,
                       FileRefusal* refusal);

// Opens the file for reading and writing, creating it when it is missing, and
// makes it mode 0600. A symbolic link at the path is not followed; a path
// that names no regular file, a file of another user, or one with a second
// name (a hard link) is refused before anything changes it. Returns the
// descriptor, or -1 with the last error set.
int OpenFileForLocking(const std::string& path);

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
// found (the lock is gone, or /proc cannot be read).
long FindRangeLockHolder(int fd, uint64_t offset);

void CloseDescriptor(int fd);

}  // namespace Kest::Platform
