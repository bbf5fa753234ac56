#include "platform/FileRangeLock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

#include "platform/FileDetails.h"
#include "platform/FileSystem.h"
#include "platform/Win32Error.h"

namespace Kest::Platform {
namespace {

bool SetLock(int fd, short type, uint64_t offset, uint64_t length, int command) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = static_cast<off_t>(offset);
  lock.l_len = static_cast<off_t>(length);
  lock.l_pid = 0;  // required for OFD locks
  int rc;
  do {
    rc = fcntl(fd, command, &lock);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    // A conflicting lock reads EAGAIN or EACCES; both mean "held elsewhere".
    SetLastErrorFromErrno(errno == EACCES ? EWOULDBLOCK : errno);
    return false;
  }
  return true;
}

// Whether the fdinfo file lists an OFD lock of `key` ("maj:min:inode start").
bool ListsLock(const std::string& fdinfo, const std::string& key) {
  std::ifstream file(fdinfo);
  std::string line;
  while (std::getline(file, line)) {
    if (line.rfind("lock:", 0) == 0 && line.find(" OFDLCK ") != std::string::npos &&
        line.find(key) != std::string::npos) {
      return true;
    }
  }
  return false;
}

}  // namespace

namespace {

// The rule a regular file, a link or another entry with status `entry`
// breaks, as far as its status tells.
FileRefusal RuleOf(const struct stat& entry, bool rootMayOwn) {
  if (S_ISLNK(entry.st_mode)) return FileRefusal::kSymbolicLink;
  if (!S_ISREG(entry.st_mode)) return FileRefusal::kNotRegular;
  if (entry.st_uid != geteuid() && !(rootMayOwn && entry.st_uid == 0)) {
    return FileRefusal::kOtherOwner;
  }
  if (entry.st_nlink != 1) return FileRefusal::kSecondName;
  return FileRefusal::kNone;
}

void Refuse(RefusedFile* refused, FileRefusal rule, const struct stat& entry) {
  if (refused == nullptr) return;
  refused->rule = rule;
  refused->device = entry.st_dev;
  refused->inode = entry.st_ino;
}

// Why the open of path failed with error, from the entry now at the path:
// the open named no file to fstat. Only an error that the entry itself
// explains counts; a missing entry, or one that no longer explains it, is
// no refusal.
void RefuseFailedOpen(const std::string& path, int error, bool rootMayOwn, RefusedFile* refused) {
  if (refused == nullptr) return;
  struct stat entry {};
  if (lstat(path.c_str(), &entry) != 0) return;
  FileRefusal rule = RuleOf(entry, rootMayOwn);
  switch (error) {
    case ELOOP:  // O_NOFOLLOW met a link at the last component
      if (rule != FileRefusal::kSymbolicLink) return;
      break;
    case EISDIR:  // a directory opened for writing
    case ENXIO:   // a socket, or a device without its driver
    case ENODEV:
      if (rule != FileRefusal::kNotRegular) return;
      break;
    case EACCES:
    case EPERM:
      if (rule == FileRefusal::kSymbolicLink) return;
      // A file of this user that its rights (or an immutable flag) close.
      if (rule == FileRefusal::kNone) rule = FileRefusal::kNoAccess;
      break;
    default:
      return;
  }
  Refuse(refused, rule, entry);
}

}  // namespace

int OpenOwnRegularFile(const std::string& path, int flags, unsigned mode, bool rootMayOwn,
                       RefusedFile* refused) {
  if (refused != nullptr) *refused = RefusedFile{};
  int fd;
  do {
    fd = open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int error = errno;
    RefuseFailedOpen(path, error, rootMayOwn, refused);
    SetLastErrorFromErrno(error);
    return -1;
  }
  struct stat status {};
  if (fstat(fd, &status) != 0) {
    SetLastErrorFromErrno();
    close(fd);
    return -1;
  }
  const FileRefusal rule = RuleOf(status, rootMayOwn);
  if (rule != FileRefusal::kNone) {
    Refuse(refused, rule, status);
    SetLastErrorFromErrno(rule == FileRefusal::kSecondName ? EMLINK : EACCES);
    close(fd);
    return -1;
  }
  return fd;
}

bool UnlinkRefusedFile(const std::string& path, const RefusedFile& refused) {
  // There is no unlink of an inode: the look and the unlink leave a moment
  // between them, which the callers' guard lock keeps other hosts out of.
  FileStatus entry;
  if (!GetFileSystem().LinkStatus(path.c_str(), &entry)) return false;
  if (refused.rule == FileRefusal::kNone || entry.device != refused.device ||
      entry.inode != refused.inode) {
    SetLastErrorFromErrno(ESTALE);
    return false;
  }
  return GetFileSystem().Unlink(path.c_str());
}

long FindRangeLockHolder(int fd, uint64_t offset) {
  struct stat status {};
  if (fstat(fd, &status) != 0) return 0;
  // The lock lines name the file as /proc/locks does.
  char key[96];
  std::snprintf(key, sizeof key, " %02x:%02x:%lu %llu ", major(status.st_dev), minor(status.st_dev),
                static_cast<unsigned long>(status.st_ino), static_cast<unsigned long long>(offset));
  FileStatus locked;
  locked.device = status.st_dev;
  locked.inode = status.st_ino;
  return FindProcessWithFileOpen(locked, false, [&](long process, long descriptor) {
    return ListsLock("/proc/" + std::to_string(process) + "/fdinfo/" + std::to_string(descriptor), key);
  });
}

int OpenFileForLocking(const std::string& path, RefusedFile* refused) {
  const int fd = OpenOwnRegularFile(path, O_RDWR | O_CREAT, 0600, false, refused);
  if (fd < 0) return -1;
  // The holder writes a live credential into it: a file left with looser
  // rights is made private, and one that cannot be is not used.
  if (fchmod(fd, 0600) != 0) {
    SetLastErrorFromErrno();
    close(fd);
    return -1;
  }
  return fd;
}

bool ReplaceDescriptorContents(int fd, const void* data, size_t size) {
  // Written first and cut after, so a reader never finds the file empty.
  const auto* bytes = static_cast<const uint8_t*>(data);
  size_t done = 0;
  while (done < size) {
    const ssize_t written = pwrite(fd, bytes + done, size - done, static_cast<off_t>(done));
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      SetLastErrorFromErrno(written < 0 ? errno : EIO);
      return false;
    }
    done += static_cast<size_t>(written);
  }
  if (ftruncate(fd, static_cast<off_t>(size)) != 0 || fsync(fd) != 0) {
    SetLastErrorFromErrno();
    return false;
  }
  return true;
}

std::string ReadRegularFileNoFollow(const std::string& path, size_t maxBytes) {
  std::string text;
  const int fd = OpenOwnRegularFile(path, O_RDONLY, 0, false, nullptr);
  if (fd < 0) return text;
  text.resize(maxBytes);
  size_t done = 0;
  while (done < maxBytes) {
    const ssize_t got = pread(fd, text.data() + done, maxBytes - done, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<size_t>(got);
  }
  close(fd);
  text.resize(done);
  return text;
}

bool LockFileRange(int fd, uint64_t offset, uint64_t length, bool wait) {
  return SetLock(fd, F_WRLCK, offset, length, wait ? F_OFD_SETLKW : F_OFD_SETLK);
}

bool UnlockFileRange(int fd, uint64_t offset, uint64_t length) {
  return SetLock(fd, F_UNLCK, offset, length, F_OFD_SETLK);
}

void CloseDescriptor(int fd) {
  if (fd >= 0) close(fd);
}

}  // namespace Kest::Platform
