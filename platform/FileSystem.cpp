#include "platform/FileSystem.h"

#include "platform/ConfinedPath.h"
#include "platform/Win32Error.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>

namespace Kest::Platform {
namespace {

FileSystem g_defaultFileSystem;
FileSystem* g_fileSystem = &g_defaultFileSystem;

bool Fail() {
  SetLastErrorFromErrno();
  return false;
}

void FillStatus(const struct stat& st, FileStatus* out) {
  out->isDirectory = S_ISDIR(st.st_mode);
  out->isRegular = S_ISREG(st.st_mode);
  out->isSymlink = S_ISLNK(st.st_mode);
  out->readOnly = (st.st_mode & S_IWUSR) == 0;
  out->size = st.st_size;
  out->writeTimeMs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

// Windows reads '\\' as a separator; so does every path handed to the system
// here.
class NativePath {
 public:
  explicit NativePath(const char* path) : path_(path ? path : "") {
    if (std::strchr(path_, '\\')) {
      copy_ = path_;
      std::replace(copy_.begin(), copy_.end(), '\\', '/');
      path_ = copy_.c_str();
    }
  }
  operator const char*() const { return path_; }

 private:
  const char* path_;
  std::string copy_;
};

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

// Below a repository root: the last component is never followed; a link
// there fails with ELOOP, a FIFO, socket or device with EACCES, unopened.
// Opens non-blocking first so a FIFO swapped in after the check cannot block.
int OpenBelowRoot(ConfinedPath& path, int flags, mode_t mode) {
  if (!path.OpenParent()) return -1;
  struct stat st;
  if (::fstatat(path.parentFd(), path.name(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) {
      errno = ELOOP;
      return -1;
    }
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
      errno = EACCES;
      return -1;
    }
  }
  const int fd = ::openat(path.parentFd(), path.name(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode);
  if (fd < 0) return -1;
  if (::fstat(fd, &st) != 0 || (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))) {
    ::close(fd);
    errno = EACCES;
    return -1;
  }
  if ((flags & O_NONBLOCK) == 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// The open flags of an fopen mode ("r", "w", "a", "+", "x"; others ignored).
int StdioFlags(const char* mode) {
  int access = O_RDONLY;
  int extra = 0;
  for (const char* m = mode; *m; ++m) {
    switch (*m) {
      case 'r': access = O_RDONLY; break;
      case 'w': access = O_WRONLY; extra |= O_CREAT | O_TRUNC; break;
      case 'a': access = O_WRONLY; extra |= O_CREAT | O_APPEND; break;
      case 'x': extra |= O_EXCL; break;
      default: break;
    }
  }
  if (std::strchr(mode, '+')) access = O_RDWR;
  return access | extra;
}

// lstat of the last component below a root; ELOOP for a link on the way.
bool StatBelowRoot(ConfinedPath& path, struct stat* st) {
  return path.OpenParent() && ::fstatat(path.parentFd(), path.name(), st, AT_SYMLINK_NOFOLLOW) == 0;
}

// The folder and name a rename acts on: below a root the opened parent,
// elsewhere the path as it is.
bool RenameSide(ConfinedPath& path, int* dir, const char** name) {
  if (!path.confined()) {
    *dir = AT_FDCWD;
    *name = path.plain();
    return true;
  }
  if (!path.OpenParent()) return false;
  *dir = path.parentFd();
  *name = path.name();
  return true;
}

}  // namespace

int FileSystem::Open(const char* path, int flags, mode_t mode) {
  ConfinedPath confined(path);
  int fd = confined.confined() ? OpenBelowRoot(confined, flags, mode)
                               : ::open(confined.plain(), flags | O_CLOEXEC, mode);
  if (fd < 0) SetLastErrorFromErrno();
  return fd;
}

FILE* FileSystem::OpenStdio(const char* path, const char* mode) {
  std::string m = mode ? mode : "";
  ConfinedPath confined(path);
  if (confined.confined()) {
    const int fd = OpenBelowRoot(confined, StdioFlags(m.c_str()), 0666);
    if (fd < 0) {
      SetLastErrorFromErrno();
      return nullptr;
    }
    m.erase(std::remove(m.begin(), m.end(), 'x'), m.end());
    FILE* f = ::fdopen(fd, m.c_str());
    if (!f) {
      SetLastErrorFromErrno();
      ::close(fd);
    }
    return f;
  }
  m += 'e';
  FILE* f = ::fopen(confined.plain(), m.c_str());
  if (!f) SetLastErrorFromErrno();
  return f;
}

int FileSystem::Close(int fd) {
  int rc = ::close(fd);
  if (rc != 0) SetLastErrorFromErrno();
  return rc;
}

ssize_t FileSystem::Read(int fd, void* data, size_t size) {
  ssize_t n;
  do {
    n = ::read(fd, data, size);
  } while (n < 0 && errno == EINTR);
  if (n < 0) SetLastErrorFromErrno();
  return n;
}

ssize_t FileSystem::ReadAt(int fd, void* data, size_t size, int64_t offset) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, static_cast<char*>(data) + done, size - done,
                              static_cast<off_t>(offset + static_cast<int64_t>(done)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      SetLastErrorFromErrno();
      return -1;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

ssize_t FileSystem::Write(int fd, const void* data, size_t size) {
  ssize_t n;
  do {
    n = ::write(fd, data, size);
  } while (n < 0 && errno == EINTR);
  if (n < 0) SetLastErrorFromErrno();
  return n;
}

bool FileSystem::Sync(int fd) { return ::fsync(fd) == 0 || Fail(); }

bool FileSystem::StatHandle(int fd, FileStatus* out) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return Fail();
  FillStatus(st, out);
  return true;
}

bool FileSystem::Status(const char* path, FileStatus* out) {
  struct stat st;
  ConfinedPath confined(path);
  if (confined.confined() ? !StatBelowRoot(confined, &st) : ::stat(confined.plain(), &st) != 0)
    return Fail();
  FillStatus(st, out);
  return true;
}

bool FileSystem::LinkStatus(const char* path, FileStatus* out) {
  struct stat st;
  ConfinedPath confined(path);
  if (confined.confined() ? !StatBelowRoot(confined, &st) : ::lstat(confined.plain(), &st) != 0)
    return Fail();
  FillStatus(st, out);
  return true;
}

bool FileSystem::Access(const char* path, int access) {
  int mode = F_OK;
  if (access & kAccessWrite) mode |= W_OK;
  if (access & kAccessRead) mode |= R_OK;
  ConfinedPath confined(path);
  if (!confined.confined()) return ::access(confined.plain(), mode) == 0 || Fail();
  struct stat st;
  if (!StatBelowRoot(confined, &st)) return Fail();
  if (mode == F_OK) return true;
  if (S_ISLNK(st.st_mode)) {
    errno = ELOOP;
    return Fail();
  }
  return ::faccessat(confined.parentFd(), confined.name(), mode, 0) == 0 || Fail();
}

bool FileSystem::MakeDirectory(const char* path) {
  ConfinedPath confined(path);
  if (!confined.confined()) return ::mkdir(confined.plain(), 0777) == 0 || Fail();
  return (confined.OpenParent() && ::mkdirat(confined.parentFd(), confined.name(), 0777) == 0) ||
         Fail();
}

bool FileSystem::RemoveDirectory(const char* path) {
  ConfinedPath confined(path);
  if (!confined.confined()) return ::rmdir(confined.plain()) == 0 || Fail();
  return (confined.OpenParent() &&
          ::unlinkat(confined.parentFd(), confined.name(), AT_REMOVEDIR) == 0) ||
         Fail();
}

bool FileSystem::Unlink(const char* path) {
  ConfinedPath confined(path);
  if (!confined.confined()) return ::unlink(confined.plain()) == 0 || Fail();
  return (confined.OpenParent() && ::unlinkat(confined.parentFd(), confined.name(), 0) == 0) ||
         Fail();
}

bool FileSystem::SetReadOnly(const char* path, bool readOnly) {
  struct stat st;
  ConfinedPath confined(path);
  if (confined.confined() ? !StatBelowRoot(confined, &st) : ::stat(confined.plain(), &st) != 0)
    return Fail();
  if (S_ISLNK(st.st_mode)) {
    errno = ELOOP;
    return Fail();
  }
  mode_t mode = st.st_mode & 07777;
  mode = readOnly ? (mode & ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH)) : (mode | S_IWUSR);
  if (confined.confined()) return ::fchmodat(confined.parentFd(), confined.name(), mode, 0) == 0 || Fail();
  return ::chmod(confined.plain(), mode) == 0 || Fail();
}

bool FileSystem::Rename(const char* from, const char* to, bool replace) {
  unsigned flags = replace ? 0 : RENAME_NOREPLACE;
  ConfinedPath source(from);
  ConfinedPath target(to);
  int fromDir, toDir;
  const char* fromName;
  const char* toName;
  if (!RenameSide(source, &fromDir, &fromName) || !RenameSide(target, &toDir, &toName)) return Fail();
  return ::renameat2(fromDir, fromName, toDir, toName, flags) == 0 || Fail();
}

bool FileSystem::CopyFile(const char* from, const char* to, bool failIfExists) {
  int in = Open(from, O_RDONLY, 0);
  if (in < 0) return false;
  int out = Open(to, O_WRONLY | O_CREAT | (failIfExists ? O_EXCL : O_TRUNC), 0666);
  if (out < 0) {
    ::close(in);
    return false;
  }
  char buffer[65536];
  bool ok = true;
  for (;;) {
    ssize_t n = Read(in, buffer, sizeof buffer);
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    for (ssize_t done = 0; done < n;) {
      ssize_t w = Write(out, buffer + done, static_cast<size_t>(n - done));
      if (w <= 0) {
        ok = false;
        break;
      }
      done += w;
    }
    if (!ok) break;
  }
  ::close(in);
  if (::close(out) != 0 && ok) ok = Fail();
  return ok;
}

bool FileSystem::ReadDirectory(const char* path, std::vector<DirectoryEntry>* out) {
  out->clear();
  ConfinedPath confined(path);
  std::unique_ptr<DIR, DirCloser> dir;
  if (!confined.confined()) {
    dir.reset(::opendir(confined.plain()));
  } else if (confined.OpenParent()) {
    const int fd = ::openat(confined.parentFd(), confined.name(),
                            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && (errno == ENOTDIR || errno == ELOOP) && confined.NameIsLink()) errno = ELOOP;
    if (fd >= 0) {
      dir.reset(::fdopendir(fd));
      if (!dir) ::close(fd);
    }
  }
  if (!dir) return Fail();
  int dirFd = ::dirfd(dir.get());
  errno = 0;
  while (struct dirent* d = ::readdir(dir.get())) {
    if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) continue;
    DirectoryEntry entry;
    entry.name = d->d_name;
    struct stat st;
    if (::fstatat(dirFd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      entry.isDirectory = S_ISDIR(st.st_mode);
      entry.readOnly = (st.st_mode & S_IWUSR) == 0;
    } else {
      entry.isDirectory = d->d_type == DT_DIR;
    }
    out->push_back(std::move(entry));
    errno = 0;
  }
  if (errno != 0) return Fail();
  std::sort(out->begin(), out->end(),
            [](const DirectoryEntry& a, const DirectoryEntry& b) { return a.name < b.name; });
  return true;
}

bool FileSystem::GetCurrentDirectory(std::string* out) {
  std::unique_ptr<char, decltype(&::free)> cwd(::getcwd(nullptr, 0), &::free);
  if (!cwd) return Fail();
  *out = cwd.get();
  return true;
}

bool FileSystem::SetCurrentDirectory(const char* path) { return ::chdir(NativePath(path)) == 0 || Fail(); }

bool FileSystem::GetExecutablePath(std::string* out) {
  char buffer[4096];
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n < 0) return Fail();
  out->assign(buffer, static_cast<size_t>(n));
  return true;
}

FileSystem& GetFileSystem() { return *g_fileSystem; }

FileSystem* SetFileSystem(FileSystem* fileSystem) {
  FileSystem* previous = g_fileSystem;
  g_fileSystem = fileSystem ? fileSystem : &g_defaultFileSystem;
  return previous == &g_defaultFileSystem ? nullptr : previous;
}

bool MatchesSearchPattern(const char* name, const char* pattern) {
  if (!name || !pattern) return false;
  if (std::strcmp(pattern, "*.*") == 0) return true;
  auto fold = [](char c) { return std::tolower(static_cast<unsigned char>(c)); };
  // Iterative glob with one backtrack point for the last '*'.
  const char* starPattern = nullptr;
  const char* starName = nullptr;
  while (*name) {
    if (*pattern == '*') {
      starPattern = ++pattern;
      starName = name;
    } else if (*pattern == '?' || (*pattern && fold(*pattern) == fold(*name))) {
      ++pattern;
      ++name;
    } else if (starPattern) {
      pattern = starPattern;
      name = ++starName;
    } else {
      return false;
    }
  }
  while (*pattern == '*') ++pattern;
  return *pattern == '\0';
}

}  // namespace Kest::Platform
