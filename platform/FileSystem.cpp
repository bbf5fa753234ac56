/*
 * Carries out file and directory operations through Linux system calls and records failures as the
 * last error. Methods that take a file path first resolve it with LocateRepositoryPath, then act
 * on the directory descriptor and final name it yields; a confined location gets stricter
 * treatment of links and special files. Methods given an open directory skip that lookup and work
 * on the name as it stands. Callers reach one process-wide object through GetFileSystem, which
 * SetFileSystem can swap for another.
 */
#include "platform/FileSystem.h"

#include "platform/ConfinedPath.h"
#include "platform/Win32Error.h"

#include <acl/libacl.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/acl.h>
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
// Never null: SetFileSystem puts the default object back when given null, so GetFileSystem can
// dereference it unchecked.
FileSystem* g_fileSystem = &g_defaultFileSystem;

// Returns false in every case, so `call == 0 || Fail()` yields true on success and otherwise
// records the error. It must run before another call can change errno.
bool Fail() {
  SetLastErrorFromErrno();
  return false;
}

// Seconds from 1601-01-01 to 1970-01-01.
constexpr int64_t kSecondsFrom1601To1970 = 11644473600;

void FillStatus(const struct stat& st, FileStatus* out) {
  out->isDirectory = S_ISDIR(st.st_mode);
  out->isRegular = S_ISREG(st.st_mode);
  out->isSymlink = S_ISLNK(st.st_mode);
  // Only the owner's write bit counts: mode 0466 reads as read-only although group and others may
  // write.
  out->readOnly = (st.st_mode & S_IWUSR) == 0;
  out->size = st.st_size;
  out->writeTimeMs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  out->mode = st.st_mode;
  out->ownerId = st.st_uid;
  out->groupId = st.st_gid;
  out->device = st.st_dev;
  out->inode = st.st_ino;
  // Counts 100 ns units from 1601. A file time of 1970-01-01 gives 11644473600 * 10000000 =
  // 116444736000000000. Times before 1601 would be negative and wrap in the unsigned type, so they
  // become 0.
  const int64_t seconds = static_cast<int64_t>(st.st_mtim.tv_sec) + kSecondsFrom1601To1970;
  out->writeTime = seconds < 0 ? 0
                               : static_cast<uint64_t>(seconds) * 10000000u +
                                     static_cast<uint64_t>(st.st_mtim.tv_nsec) / 100u;
}

// Reads the entries of an open directory stream, sorted by name; with
// `kindsOnly`, an entry is stat-ed only when the listing gives no kind.
bool ReadEntries(DIR* dir, std::vector<DirectoryEntry>* out, bool kindsOnly = false) {
  const int dirFd = ::dirfd(dir);
  // readdir returns null both at the end and on failure, and only errno tells them apart, so it is
  // cleared before each call.
  errno = 0;
  while (struct dirent* d = ::readdir(dir)) {
    if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) continue;
    DirectoryEntry entry;
    entry.name = d->d_name;
    struct stat st;
    if (kindsOnly && d->d_type != DT_UNKNOWN) {
      entry.isDirectory = d->d_type == DT_DIR;
    } else if (::fstatat(dirFd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      FillStatus(st, &entry.status);
      entry.hasStatus = true;
      entry.isDirectory = S_ISDIR(st.st_mode);
      entry.readOnly = (st.st_mode & S_IWUSR) == 0;
    } else {
      // The entry could not be stat-ed, for instance because it was removed since the listing. It
      // is still reported, with the kind the listing gave and without a status.
      entry.isDirectory = d->d_type == DT_DIR;
    }
    out->push_back(std::move(entry));
    errno = 0;
  }
  // On failure the entries read so far stay in `out`, unsorted.
  if (errno != 0) return Fail();
  // Compares bytes, not letters of a language: "B" sorts before "a".
  std::sort(out->begin(), out->end(),
            [](const DirectoryEntry& a, const DirectoryEntry& b) { return a.name < b.name; });
  return true;
}

// Windows reads '\\' as a separator; so does every path handed to the system
// here.
class NativePath {
 public:
  // Null becomes an empty path. A copy is made only when there is a backslash to turn round, so
  // "a/b" is used in place and the caller's string must outlive this object.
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

// closedir also closes the descriptor that fdopendir took over, so code that has handed one to a
// DIR must not close it again.
struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

// Below a repository root: the last component is never followed; a link
// there fails with ELOOP, a FIFO, socket or device with EACCES, unopened.
// Opens non-blocking first so a FIFO swapped in after the check cannot block.
int OpenBelowRoot(const ConfinedLocation& at, int flags, mode_t mode) {
  struct stat st;
  // A failed stat is not an error yet: the name may be missing and about to be created through
  // O_CREAT. For other causes openat reports its own error.
  if (::fstatat(at.Directory(), at.Name(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) {
      errno = ELOOP;
      return -1;
    }
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
      errno = EACCES;
      return -1;
    }
  }
  const int fd =
      ::openat(at.Directory(), at.Name(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode);
  if (fd < 0) return -1;
  // Checks the opened file itself, since the name may have come to mean something else after the
  // first look.
  if (::fstat(fd, &st) != 0 || (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))) {
    ::close(fd);
    errno = EACCES;
    return -1;
  }
  // O_NONBLOCK was added only for the open. It is taken off again unless the caller asked for it,
  // so later reads and writes behave as requested.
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
  // Looked up after the loop because '+' may stand anywhere after the first letter and overrides
  // the access chosen there: "wb+" gives O_RDWR | O_CREAT | O_TRUNC.
  if (std::strchr(mode, '+')) access = O_RDWR;
  return access | extra;
}

// stat of a located path; below a root never through a final link, elsewhere
// through one when `follow`.
bool StatLocated(const ConfinedLocation& at, struct stat* st, bool follow) {
  const int flags = follow && !at.IsConfined() ? 0 : AT_SYMLINK_NOFOLLOW;
  return ::fstatat(at.Directory(), at.Name(), st, flags) == 0;
}

}  // namespace

// Confined paths take the checked route of OpenBelowRoot, others a plain open that follows links.
// Both add O_CLOEXEC, so the descriptor does not leak into programs started later.
int FileSystem::Open(const char* path, int flags, mode_t mode) {
  ConfinedLocation at;
  if (!LocateRepositoryPath(*this, path, &at)) return -1;
  const int fd = at.IsConfined() ? OpenBelowRoot(at, flags, mode)
                                 : ::open(at.Name(), flags | O_CLOEXEC, mode);
  if (fd < 0) SetLastErrorFromErrno();
  return fd;
}

FILE* FileSystem::OpenStdio(const char* path, const char* mode) {
  std::string m = mode ? mode : "";
  ConfinedLocation at;
  if (!LocateRepositoryPath(*this, path, &at)) return nullptr;
  if (at.IsConfined()) {
    // fopen cannot start from a directory descriptor, so the mode string is translated to open
    // flags and the stream is built on the descriptor. 0666 is the mode fopen itself creates files
    // with, before the umask.
    const int fd = OpenBelowRoot(at, StdioFlags(m.c_str()), 0666);
    if (fd < 0) {
      SetLastErrorFromErrno();
      return nullptr;
    }
    // 'x' has done its work as O_EXCL in the open above and means nothing for a file that is
    // already open.
    m.erase(std::remove(m.begin(), m.end(), 'x'), m.end());
    FILE* f = ::fdopen(fd, m.c_str());
    if (!f) {
      // Recorded before the close below, which may change errno.
      SetLastErrorFromErrno();
      ::close(fd);
    }
    return f;
  }
  // The glibc mode letter for O_CLOEXEC, matching what OpenBelowRoot does for confined paths.
  m += 'e';
  FILE* f = ::fopen(at.Name(), m.c_str());
  if (!f) SetLastErrorFromErrno();
  return f;
}

// Not retried on EINTR: Linux has released the descriptor by then, and a second close could hit a
// file another thread has just opened under the same number.
int FileSystem::Close(int fd) {
  int rc = ::close(fd);
  if (rc != 0) SetLastErrorFromErrno();
  return rc;
}

// A single read that may return fewer bytes than asked; 0 means end of file. Only interruptions by
// a signal are retried.
ssize_t FileSystem::Read(int fd, void* data, size_t size) {
  ssize_t n;
  do {
    n = ::read(fd, data, size);
  } while (n < 0 && errno == EINTR);
  if (n < 0) SetLastErrorFromErrno();
  return n;
}

// Reads until `size` bytes are in or the file ends, so a short count means end of file. An error
// returns -1 even when some bytes had already arrived. The overload with an unsigned offset makes
// one pread instead, so the offset's type decides which behaviour a caller gets.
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

// May write less than `size`; callers loop over the rest, as CopyFile does.
ssize_t FileSystem::Write(int fd, const void* data, size_t size) {
  ssize_t n;
  do {
    n = ::write(fd, data, size);
  } while (n < 0 && errno == EINTR);
  if (n < 0) SetLastErrorFromErrno();
  return n;
}

bool FileSystem::Sync(int fd) { return ::fsync(fd) == 0 || Fail(); }

// Flushes the whole file system that holds `fd`, not just that file.
bool FileSystem::SyncFileSystem(int fd) { return ::syncfs(fd) == 0 || Fail(); }

bool FileSystem::StatHandle(int fd, FileStatus* out) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return Fail();
  FillStatus(st, out);
  return true;
}

// Follows a final link only outside a repository root. Below one, the link itself is described,
// with isSymlink set.
bool FileSystem::Status(const char* path, FileStatus* out) {
  struct stat st;
  ConfinedLocation at;
  if (!LocateRepositoryPath(*this, path, &at)) return false;
  if (!StatLocated(at, &st, true)) return Fail();
  FillStatus(st, out);
  return true;
}

bool FileSystem::LinkStatus(const char* path, FileStatus* out) {
  struct stat st;
  ConfinedLocation at;
  if (!LocateRepositoryPath(*this, path, &at)) return false;
  if (!StatLocated(at, &st, false)) return Fail();
  FillStatus(st, out);
  return true;
}

bool FileSystem::Access(const char* path, int access) {
  // F_OK is 0, so the wanted rights can be added to it, and with neither bit given only existence
  // is tested.
  int mode = F_OK;
  if (access & kAccessWrite) mode |= W_OK;
  if (access & kAccessRead) mode |= R_OK;
  ConfinedLocation at;
  if (!LocateRepositoryPath(*this, path, &at)) return false;
  if (!at.IsConfined()) return ::access(at.Name(), mode) == 0 || Fail();
  struct stat st;
  if (!StatLocated(at, &st, false)) return Fail();
  // Below a root a link counts as existing even when its target is gone, because the stat did not
  // follow it.
  if (mode == F_OK) return true;
  // faccessat with flags 0 would follow the link and answer for its target, so a link is refused
  // first.
  if (S_ISLNK(st.st_mode)) {
    errno = ELOOP;
    return Fail();
  }
  return ::faccessat(at.Directory(), at.Name(), mode, 0) == 0 || Fail();
}

bool FileSystem::MakeDirectory(const char* path) {
  ConfinedLocation at;
  return LocateRepositoryPath(*this, path, &at) &&
         (::mkdirat(at.Directory(), at.Name(), 0777) == 0 || Fail());
}

bool FileSystem::RemoveDirectory(const char* path) {
  ConfinedLocation at;
  if (!LocateRepositoryPath(*this, path, &at)) return false;
  if (::unlinkat(at.Directory(), at.Name(), AT_REMOVEDIR) != 0) return Fail();
  // Reported only once the directory is really gone. UnlinkAt does the same for directories, and
  // both renames do it whatever they moved, since they do not look at the kind.
  NoteFolderChange();
  return true;
}

// Removes the name itself, so a link goes and its target stays. With flags 0 a directory is
// refused; RemoveDirectory is for those.
bool FileSystem::Unlink(const char* path) {
  ConfinedLocation at;
  return LocateRepositoryPath(*this, path, &at) &&
         (::unlinkat(at.Directory(), at.Name(), 0) == 0 || Fail());
}

namespace {

// Changes the permission bits of a file (not a link) below the root.
template <class Change>
bool ChangePermissionBits(FileSystem& fileSystem, const char* path, Change change) {
  struct stat st;
  ConfinedLocation at;
  if (!LocateRepositoryPath(fileSystem, path, &at)) return false;
  if (!StatLocated(at, &st, true)) return Fail();
  // Reached only below a root, where StatLocated does not follow links. Elsewhere both the stat
  // and fchmodat follow, so the bits read and the bits written belong to the same file.
  if (S_ISLNK(st.st_mode)) {
    errno = ELOOP;
    return Fail();
  }
  // The mask drops the file type and keeps the setuid, setgid and sticky bits, which would
  // otherwise be lost in the change.
  const mode_t mode = change(static_cast<mode_t>(st.st_mode & 07777));
  return ::fchmodat(at.Directory(), at.Name(), mode, 0) == 0 || Fail();
}

}  // namespace

// The two directions are not inverses: setting clears all three write bits, clearing gives back
// only the owner's. Mode 0664 becomes 0444 and then 0644.
bool FileSystem::SetReadOnly(const char* path, bool readOnly) {
  return ChangePermissionBits(*this, path, [readOnly](mode_t mode) {
    return readOnly ? static_cast<mode_t>(mode & ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH))
                    : static_cast<mode_t>(mode | S_IWUSR);
  });
}

// Adds execution for the owner alone: 0644 becomes 0744.
bool FileSystem::SetExecutable(const char* path) {
  return ChangePermissionBits(*this, path, [](mode_t mode) { return static_cast<mode_t>(mode | S_IXUSR); });
}

namespace {

// The rwx bits of one entry of an access-control list; 0 when it has none.
mode_t EntryBits(acl_t acl, acl_tag_t wanted) {
  // The first entry with the wanted tag decides. That suits the owner, group, mask and other tags,
  // which a valid list holds at most once, but not the named user and group tags, which may
  // repeat.
  acl_entry_t entry;
  for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl, which, &entry) == 1;
       which = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    acl_permset_t permissions;
    if (acl_get_tag_type(entry, &tag) != 0 || tag != wanted) continue;
    if (acl_get_permset(entry, &permissions) != 0) return 0;
    return (acl_get_perm(permissions, ACL_READ) == 1 ? 4 : 0) |
           (acl_get_perm(permissions, ACL_WRITE) == 1 ? 2 : 0) |
           (acl_get_perm(permissions, ACL_EXECUTE) == 1 ? 1 : 0);
  }
  return 0;
}

// ResetAccessControl treats this as success: a file system without access-control lists has no
// extra entries to remove.
bool IsNoAclSupport(int error) { return error == ENOTSUP || error == EOPNOTSUPP; }

}  // namespace

// Reduces a regular file's access-control list to plain permission bits, dropping entries for
// named users and groups. Anything else that can be opened here, a link or a directory included,
// is left as it is and reported as success.
bool FileSystem::ResetAccessControl(const char* path) {
  ConfinedLocation at;
  if (!LocateRepositoryPath(*this, path, &at)) return false;
  // O_PATH opens nothing for reading; the descriptor only pins the file.
  const int fd = ::openat(at.Directory(), at.Name(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail();
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) return Fail();
  if (!S_ISREG(st.st_mode)) return true;
  // The descriptor's own name reaches exactly the pinned file.
  const std::string pinned = "/proc/self/fd/" + std::to_string(fd);
  // Goes by name because the descriptor calls for extended attributes fail with EBADF on an O_PATH
  // descriptor.
  acl_t acl = acl_get_file(pinned.c_str(), ACL_TYPE_ACCESS);
  if (acl == nullptr) return IsNoAclSupport(errno) || Fail();
  mode_t mode = 0;
  // Returns 0 when mode bits express the whole list, so nothing needs changing, 1 when there are
  // further entries, and -1 on failure.
  const int extended = acl_equiv_mode(acl, &mode);
  if (extended != 1) {
    acl_free(acl);
    return extended == 0 || Fail();
  }
  const mode_t owner = EntryBits(acl, ACL_USER_OBJ);
  // The mask caps what the group entry really grants, and it must be applied here because the
  // minimal list has none. With owner 6, group 5, mask 6 and other 4, the group keeps 5 & 6 = 4
  // and the file ends up as 0644.
  const mode_t group = EntryBits(acl, ACL_GROUP_OBJ) & EntryBits(acl, ACL_MASK);
  const mode_t other = EntryBits(acl, ACL_OTHER);
  acl_free(acl);
  acl_t minimal = acl_from_mode(owner << 6 | group << 3 | other);
  if (minimal == nullptr) return Fail();
  const int set = acl_set_file(pinned.c_str(), ACL_TYPE_ACCESS, minimal);
  // Kept because acl_free may change errno before it is examined.
  const int error = errno;
  acl_free(minimal);
  if (set == 0) return true;
  errno = error;
  return IsNoAclSupport(error) || Fail();
}

bool FileSystem::Rename(const char* from, const char* to, bool replace) {
  // With RENAME_NOREPLACE the kernel refuses an existing target with EEXIST in the same step as
  // the rename, leaving no gap as a separate existence check would.
  unsigned flags = replace ? 0 : RENAME_NOREPLACE;
  ConfinedLocation source;
  ConfinedLocation target;
  if (!LocateRepositoryPath(*this, from, &source) || !LocateRepositoryPath(*this, to, &target))
    return false;
  if (::renameat2(source.Directory(), source.Name(), target.Directory(), target.Name(), flags) !=
      0) {
    return Fail();
  }
  NoteFolderChange();
  return true;
}

// The null offsets make the kernel use and advance both file positions, so repeated calls carry on
// where the last one stopped.
ssize_t FileSystem::CopyRange(int in, int out, size_t size) {
  ssize_t n;
  do {
    n = ::copy_file_range(in, nullptr, out, nullptr, size, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) SetLastErrorFromErrno();
  return n;
}

// Calls CopyRange until it reports the end. kUnsupported is returned only while nothing has been
// moved, so the caller can start its own copy from unchanged file positions.
KernelCopy CopyInKernel(FileSystem& layer, int in, int out) {
  // The most one call moves (the kernel's own cap is just under 2 GiB).
  constexpr size_t kStep = size_t{1} << 30;
  for (bool first = true;; first = false) {
    const ssize_t n = layer.CopyRange(in, out, kStep);
    if (n > 0) continue;
    // Zero on the first call means an empty file or one, as under /proc, whose size reads as 0
    // although it has content. An ordinary read loop handles both.
    if (n == 0) return first ? KernelCopy::kUnsupported : KernelCopy::kDone;
    const int error = GetLastErrno();
    // These errors say that this pair of files cannot be copied in the kernel. After a first
    // successful step the same errors count as a real failure.
    if (first && (error == EXDEV || error == ENOSYS || error == EINVAL || error == EOPNOTSUPP))
      return KernelCopy::kUnsupported;
    return KernelCopy::kFailed;
  }
}

// Copies content only: a new target gets 0666 less the umask, not the source's mode. After a
// failure, whatever was written so far remains at `to`.
bool FileSystem::CopyFile(const char* from, const char* to, bool failIfExists) {
  int in = Open(from, O_RDONLY, 0);
  if (in < 0) return false;
  int out = Open(to, O_WRONLY | O_CREAT | (failIfExists ? O_EXCL : O_TRUNC), 0666);
  if (out < 0) {
    ::close(in);
    return false;
  }
  const KernelCopy kernel = CopyInKernel(*this, in, out);
  bool ok = kernel != KernelCopy::kFailed;
  char buffer[65536];
  while (kernel == KernelCopy::kUnsupported) {
    ssize_t n = Read(in, buffer, sizeof buffer);
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    // Write may take only part of the buffer, so the remainder is offered again from `done`.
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
  // Some file systems report a failed write only at close, so its result counts too. An earlier
  // failure keeps its own error.
  if (::close(out) != 0 && ok) ok = Fail();
  return ok;
}

namespace {

// Opens a directory for listing; below a root never through a link.
std::unique_ptr<DIR, DirCloser> OpenListing(FileSystem& fileSystem, const char* path) {
  ConfinedLocation at;
  if (!LocateRepositoryPath(fileSystem, path, &at)) return nullptr;
  std::unique_ptr<DIR, DirCloser> dir;
  if (!at.IsConfined()) {
    dir.reset(::opendir(at.Name()));
  } else {
    const int fd =
        ::openat(at.Directory(), at.Name(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int err = errno;
    struct stat st;
    if (fd < 0) {
      // For a link, O_DIRECTORY with O_NOFOLLOW can fail with ENOTDIR. The name is looked at again
      // so that a link gives ELOOP, as it does in OpenBelowRoot. The errno saved above survives
      // that extra stat.
      const bool link = (err == ENOTDIR || err == ELOOP) && StatLocated(at, &st, false) &&
                        S_ISLNK(st.st_mode);
      errno = link ? ELOOP : err;
    }
    if (fd >= 0) {
      // On success the stream owns the descriptor; on failure it does not, and it is closed here.
      dir.reset(::fdopendir(fd));
      if (!dir) ::close(fd);
    }
  }
  if (!dir) Fail();
  return dir;
}

}  // namespace

bool FileSystem::ReadDirectory(const char* path, std::vector<DirectoryEntry>* out) {
  out->clear();
  auto dir = OpenListing(*this, path);
  return dir != nullptr && ReadEntries(dir.get(), out);
}

bool FileSystem::ReadDirectoryKinds(const char* path, std::vector<DirectoryEntry>* out) {
  out->clear();
  auto dir = OpenListing(*this, path);
  return dir != nullptr && ReadEntries(dir.get(), out, true);
}

ssize_t FileSystem::ReadAt(int fd, void* data, size_t size, uint64_t offset) {
  ssize_t n;
  do {
    n = ::pread(fd, data, size, static_cast<off_t>(offset));
  } while (n < 0 && errno == EINTR);
  if (n < 0) SetLastErrorFromErrno();
  return n;
}

// One pwrite, which may be short. On a file opened with O_APPEND, Linux appends and disregards the
// offset.
ssize_t FileSystem::WriteAt(int fd, const void* data, size_t size, uint64_t offset) {
  ssize_t n;
  do {
    n = ::pwrite(fd, data, size, static_cast<off_t>(offset));
  } while (n < 0 && errno == EINTR);
  if (n < 0) SetLastErrorFromErrno();
  return n;
}

// Also lengthens a shorter file, and the added part reads as zeros.
bool FileSystem::Truncate(int fd, uint64_t size) {
  return ::ftruncate(fd, static_cast<off_t>(size)) == 0 || Fail();
}

// Reserves disk blocks from the start up to `size` and lengthens a shorter file to it; a longer
// one is not cut. A size of 0 fails with EINVAL.
bool FileSystem::Allocate(int fd, uint64_t size) {
  return ::fallocate(fd, 0, 0, static_cast<off_t>(size)) == 0 || Fail();
}

bool FileSystem::ChangeMode(int fd, mode_t mode) { return ::fchmod(fd, mode) == 0 || Fail(); }

// The template must end in "XXXXXX". mkostemp overwrites those letters in the caller's string,
// which then holds the name of the created file.
int FileSystem::MakeTemporary(std::string* pathTemplate) {
  const int fd = ::mkostemp(pathTemplate->data(), O_CLOEXEC);
  if (fd < 0) SetLastErrorFromErrno();
  return fd;
}

// Adds no link check, unlike Open below a root: a caller that must not follow a final link passes
// O_NOFOLLOW itself.
int FileSystem::OpenAt(int directory, const char* name, int flags, mode_t mode) {
  const int fd = ::openat(directory, name, flags | O_CLOEXEC, mode);
  if (fd < 0) SetLastErrorFromErrno();
  return fd;
}

bool FileSystem::StatusAt(int directory, const char* name, FileStatus* out, bool followLinks) {
  struct stat st;
  if (::fstatat(directory, name, &st, followLinks ? 0 : AT_SYMLINK_NOFOLLOW) != 0) return Fail();
  FillStatus(st, out);
  return true;
}

bool FileSystem::UnlinkAt(int directory, const char* name, bool isDirectory) {
  if (::unlinkat(directory, name, isDirectory ? AT_REMOVEDIR : 0) != 0) return Fail();
  if (isDirectory) NoteFolderChange();
  return true;
}

bool FileSystem::MakeDirectoryAt(int directory, const char* name) {
  return ::mkdirat(directory, name, 0777) == 0 || Fail();
}

bool FileSystem::ReadLinkAt(int directory, const char* name, std::string* target) {
  std::string buffer(256, '\0');
  while (true) {
    const ssize_t n = ::readlinkat(directory, name, buffer.data(), buffer.size());
    if (n < 0) return Fail();
    // readlinkat cuts a long target without saying so, so a completely filled buffer counts as
    // cut. A target of 255 bytes fits at once, one of 256 is read again with 512.
    if (static_cast<size_t>(n) < buffer.size()) {
      target->assign(buffer.data(), static_cast<size_t>(n));
      return true;
    }
    buffer.resize(buffer.size() * 2);
  }
}

// The target is stored as text and need not exist.
bool FileSystem::SymlinkAt(const char* target, int directory, const char* name) {
  return ::symlinkat(target, directory, name) == 0 || Fail();
}

// Replaces an existing target where the system allows it; only Rename offers a way to refuse.
bool FileSystem::RenameAt(int fromDirectory, const char* from, int toDirectory, const char* to) {
  if (::renameat(fromDirectory, from, toDirectory, to) != 0) return Fail();
  NoteFolderChange();
  return true;
}

// Flags of 0 mean that when `from` is a symbolic link, the link itself gets the second name, not
// its target.
bool FileSystem::LinkAt(int fromDirectory, const char* from, int toDirectory, const char* to) {
  return ::linkat(fromDirectory, from, toDirectory, to, 0) == 0 || Fail();
}

bool FileSystem::ReadDirectoryHandle(int fd, std::vector<DirectoryEntry>* out) {
  out->clear();
  // closedir will close the descriptor it was given, so the stream gets a duplicate and the caller
  // keeps `fd` open.
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return Fail();
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(copy));
  if (!dir) {
    const int err = errno;
    ::close(copy);
    SetLastErrorFromErrno(err);
    return false;
  }
  return ReadEntries(dir.get(), out);
}

bool FileSystem::GetCurrentDirectory(std::string* out) {
  // With a null buffer glibc allocates one of the needed size, which has to be released with free.
  std::unique_ptr<char, decltype(&::free)> cwd(::getcwd(nullptr, 0), &::free);
  if (!cwd) return Fail();
  *out = cwd.get();
  return true;
}

// Changes the directory for the whole process, so relative paths in other threads are affected
// too. The path is not resolved through LocateRepositoryPath; only its separators are converted.
bool FileSystem::SetCurrentDirectory(const char* path) { return ::chdir(NativePath(path)) == 0 || Fail(); }

bool FileSystem::GetExecutablePath(std::string* out) {
  char buffer[4096];
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n < 0) return Fail();
  out->assign(buffer, static_cast<size_t>(n));
  return true;
}

FileSystem& GetFileSystem() { return *g_fileSystem; }

// Null restores the default object, and null is returned when the default was in use, so the
// result can be passed back later to undo the swap. Only the pointer is kept: the object must
// outlive its use, and no other thread may be calling GetFileSystem during the swap.
FileSystem* SetFileSystem(FileSystem* fileSystem) {
  FileSystem* previous = g_fileSystem;
  g_fileSystem = fileSystem ? fileSystem : &g_defaultFileSystem;
  return previous == &g_defaultFileSystem ? nullptr : previous;
}

bool MatchesSearchPattern(const char* name, const char* pattern) {
  if (!name || !pattern) return false;
  // Matches every name, as on Windows, even one without a dot such as "README".
  if (std::strcmp(pattern, "*.*") == 0) return true;
  // tolower is undefined for negative values, which a plain char above 127 may be, hence the cast.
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
      // Lets the last '*' take one more character and tries again from there. For "*.txt" and
      // "a.b.txt" the retry point moves from 0 to 3, where ".txt" matches to the end. Earlier
      // stars need no retry, as the last one can absorb whatever they would.
      pattern = starPattern;
      name = ++starName;
    } else {
      return false;
    }
  }
  while (*pattern == '*') ++pattern;
  // The name is used up, so the pattern must be too, apart from the stars just skipped: "abc*"
  // matches "abc", "abc?" does not.
  return *pattern == '\0';
}

}  // namespace Kest::Platform
