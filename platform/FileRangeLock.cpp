#include "platform/FileRangeLock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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

}  // namespace

int OpenFileForLocking(const std::string& path) {
  int fd;
  do {
    fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    SetLastErrorFromErrno();
    return -1;
  }
  // The holder writes a live credential into it: a file left with looser
  // rights is made private, and one that cannot be is not used.
  if (fchmod(fd, 0600) != 0) {
    SetLastErrorFromErrno();
    close(fd);
    return -1;
  }
  return fd;
}

bool LockFileRange(int fd, uint64_t offset, uint64_t length, bool wait) {
  return SetLock(fd, F_WRLCK, offset, length, wait ? F_OFD_SETLKW : F_OFD_SETLK);
}

bool UnlockFileRange(int fd, uint64_t offset, uint64_t length) {
  return SetLock(fd, F_UNLCK, offset, length, F_OFD_SETLK);
}

bool DescriptorMatchesPath(int fd, const std::string& path) {
  struct stat open {}, named {};
  if (fstat(fd, &open) != 0 || stat(path.c_str(), &named) != 0) return false;
  return open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

void CloseDescriptor(int fd) {
  if (fd >= 0) close(fd);
}

}  // namespace Kest::Platform
