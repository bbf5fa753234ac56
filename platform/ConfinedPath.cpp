#include "platform/ConfinedPath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace Kest::Platform {
namespace {

constexpr int kWalkFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool IsLinkAt(int dir, const char* name) {
  struct stat st;
  return ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

ConfinedPath::ConfinedPath(const char* path) {
  plain_ = path ? path : "";
  std::replace(plain_.begin(), plain_.end(), '\\', '/');

  // The end of the last component named exactly like the root.
  size_t rootEnd = std::string::npos;
  for (size_t start = 0; start <= plain_.size();) {
    size_t end = plain_.find('/', start);
    if (end == std::string::npos) end = plain_.size();
    if (plain_.compare(start, end - start, kConfinedRootName) == 0) rootEnd = end;
    start = end + 1;
  }
  if (rootEnd == std::string::npos || rootEnd == plain_.size()) return;

  for (size_t start = rootEnd + 1; start <= plain_.size();) {
    size_t end = plain_.find('/', start);
    if (end == std::string::npos) end = plain_.size();
    const std::string part = plain_.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts_.empty()) escapes_ = true;
      else parts_.pop_back();
      continue;
    }
    if (escapes_) continue;
    parts_.push_back(part);
  }
  root_ = plain_.substr(0, rootEnd);
  if (escapes_) {
    confined_ = true;
  } else if (parts_.empty()) {
    plain_ = root_;
  } else {
    confined_ = true;
  }
}

ConfinedPath::~ConfinedPath() {
  if (parentFd_ >= 0) ::close(parentFd_);
}

bool ConfinedPath::OpenParent() {
  if (escapes_) {
    errno = EACCES;
    return false;
  }
  int fd = ::open(root_.empty() ? "/" : root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  for (size_t i = 0; i + 1 < parts_.size(); ++i) {
    const int next = ::openat(fd, parts_[i].c_str(), kWalkFlags);
    if (next < 0) {
      const int err = errno;
      errno = (err == ENOTDIR || err == ELOOP) && IsLinkAt(fd, parts_[i].c_str()) ? ELOOP : err;
      const int saved = errno;
      ::close(fd);
      errno = saved;
      return false;
    }
    ::close(fd);
    fd = next;
  }
  parentFd_ = fd;
  return true;
}

bool ConfinedPath::NameIsLink() const { return IsLinkAt(parentFd_, name()); }

}  // namespace Kest::Platform
