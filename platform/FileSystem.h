// The file-system layer under every file operation of the program.
//
// One process-wide `FileSystem` object carries out opens, reads, writes,
// directory reads and metadata changes with POSIX calls. Tests replace it with
// a subclass that fails chosen calls (disk full, a file that cannot be
// deleted, an unreadable directory), since they run as root and cannot use
// permissions for that. Every failing call sets the Win32 last error. As on
// Windows, '\' in a path is a separator.
//
// Thread-safe: the default layer has no state; replacing the layer is for
// tests, while no other thread uses it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace Kest::Platform {

// What a stat of a path reports.
struct FileStatus {
  bool isDirectory = false;
  bool isRegular = false;
  bool isSymlink = false;  // only from LinkStatus
  bool readOnly = false;   // no write bit for the owner
  int64_t size = 0;        // bytes
  int64_t writeTimeMs = 0; // last modification, ms since 1970
  uint32_t mode = 0;       // type and permission bits (st_mode)
  uint32_t ownerId = 0;    // st_uid
  uint32_t groupId = 0;    // st_gid
  uint64_t device = 0;     // st_dev
  uint64_t inode = 0;      // st_ino
  uint64_t writeTime = 0;  // last modification, 100-ns units since 1601 (0 before)
};

// One entry of a directory (never "." or "..").
struct DirectoryEntry {
  std::string name;
  bool isDirectory = false;  // a symbolic link is never a directory here
  bool readOnly = false;
  bool hasStatus = false;    // false when the entry vanished before its stat
  FileStatus status;         // of the entry itself, not of a link's target
};

// Access bits as the C runtime's access test takes them.
inline constexpr int kAccessExists = 0;
inline constexpr int kAccessWrite = 2;
inline constexpr int kAccessRead = 4;

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // open(2) with O_CLOEXEC added; -1 on failure.
  virtual int Open(const char* path, int flags, mode_t mode);
  // fopen(3) with "e" (close-on-exec) added; null on failure.
  virtual FILE* OpenStdio(const char* path, const char* mode);
  virtual int Close(int fd);
  // Reads or writes at the file position; -1 on failure.
  virtual ssize_t Read(int fd, void* data, size_t size);
  virtual ssize_t Write(int fd, const void* data, size_t size);
  // pread(2): reads at `offset` without moving the file position; -1 on
  // failure. Short only at the end of the file.
  virtual ssize_t ReadAt(int fd, void* data, size_t size, int64_t offset);
  virtual bool Sync(int fd);
  // syncfs(2): writes every dirty file and the journal of the file system
  // holding the open file, and reports a write-back failure since the file
  // was opened.
  virtual bool SyncFileSystem(int fd);
  virtual bool StatHandle(int fd, FileStatus* out);

  // stat(2) following links; false when the path does not exist.
  virtual bool Status(const char* path, FileStatus* out);
  // lstat(2): a symbolic link is reported as itself.
  virtual bool LinkStatus(const char* path, FileStatus* out);
  // access(2) with the C runtime's bits (0, 2, 4, 6).
  virtual bool Access(const char* path, int access);

  virtual bool MakeDirectory(const char* path);
  virtual bool RemoveDirectory(const char* path);
  virtual bool Unlink(const char* path);
  // Sets or clears the owner's write bit.
  virtual bool SetReadOnly(const char* path, bool readOnly);
  // Sets the owner's execute bit; a link fails as for SetReadOnly.
  virtual bool SetExecutable(const char* path);
  // Drops the extended access-control entries of a regular file (named
  // users and groups), its group bits becoming the narrower of the owning
  // group's entry and the mask, so no access is widened. Links, FIFOs,
  // sockets and devices are left alone (true), and nothing is opened for
  // reading. True where the file system keeps no access-control lists.
  virtual bool ResetAccessControl(const char* path);
  // rename(2); without replace, fails with "already exists" when the target
  // exists.
  virtual bool Rename(const char* from, const char* to, bool replace);
  // Copies the bytes of `from` into a new file `to` (mode 0666 less the
  // umask), replacing an existing one unless `failIfExists`. Inside the
  // kernel where the file systems allow (CopyRange), else through Read and
  // Write. A copy that fails midway leaves what was written.
  virtual bool CopyFile(const char* from, const char* to, bool failIfExists);
  // copy_file_range(2) of up to `size` bytes from the file position of `in`
  // to that of `out`, moving both; -1 on failure, 0 at the end of `in`.
  virtual ssize_t CopyRange(int in, int out, size_t size);

  // The entries of a directory sorted by name (byte order); false when the
  // directory cannot be read.
  virtual bool ReadDirectory(const char* path, std::vector<DirectoryEntry>* out);
  // The same entries with their names and kinds only, as the listing gives
  // them (a link is no directory); an entry is stat-ed only where the file
  // system gives no kind. Without a stat, hasStatus and readOnly are false.
  virtual bool ReadDirectoryKinds(const char* path, std::vector<DirectoryEntry>* out);

  // Reads or writes at an offset, leaving the file position alone; -1 on
  // failure. May transfer fewer bytes than asked.
  virtual ssize_t ReadAt(int fd, void* data, size_t size, uint64_t offset);
  virtual ssize_t WriteAt(int fd, const void* data, size_t size, uint64_t offset);
  // ftruncate(2); fallocate(2) of [0, size), which fails with EOPNOTSUPP
  // where the file system cannot; fchmod(2).
  virtual bool Truncate(int fd, uint64_t size);
  virtual bool Allocate(int fd, uint64_t size);
  virtual bool ChangeMode(int fd, mode_t mode);
  // mkostemp(3) with close-on-exec: `pathTemplate` ends in "XXXXXX" and
  // receives the name made; the file is new, empty and mode 0600.
  virtual int MakeTemporary(std::string* pathTemplate);

  // The *at calls, relative to a directory descriptor (AT_FDCWD for the
  // current directory). OpenAt adds O_CLOEXEC; StatusAt follows a final link
  // only when asked; UnlinkAt removes a directory when asked (AT_REMOVEDIR).
  virtual int OpenAt(int directory, const char* name, int flags, mode_t mode);
  virtual bool StatusAt(int directory, const char* name, FileStatus* out, bool followLinks);
  virtual bool UnlinkAt(int directory, const char* name, bool isDirectory);
  virtual bool MakeDirectoryAt(int directory, const char* name);
  virtual bool ReadLinkAt(int directory, const char* name, std::string* target);
  virtual bool SymlinkAt(const char* target, int directory, const char* name);
  // renameat(2), replacing an existing target file.
  virtual bool RenameAt(int fromDirectory, const char* from, int toDirectory, const char* to);
  // linkat(2) without following a final link: a second name for a file; an
  // existing target fails (EEXIST).
  virtual bool LinkAt(int fromDirectory, const char* from, int toDirectory, const char* to);
  // The entries of an open directory (sorted by name, each with its status);
  // the descriptor stays open and is not moved.
  virtual bool ReadDirectoryHandle(int fd, std::vector<DirectoryEntry>* out);

  virtual bool GetCurrentDirectory(std::string* out);
  virtual bool SetCurrentDirectory(const char* path);
  // Absolute path of the running executable.
  virtual bool GetExecutablePath(std::string* out);
};

// What CopyInKernel did.
enum class KernelCopy {
  kDone,         // `in` copied to its end
  kUnsupported,  // nothing copied: the file systems or the file cannot
  kFailed,       // the last error says why; `out` may hold part of the bytes
};

// Copies `in` from its file position to its end into `out` at its position,
// inside the kernel through `layer.CopyRange` (reflinked where the file system
// can). A file that reports no size (as those under /proc) or a pair of file
// systems that cannot copy in the kernel gives kUnsupported before any byte is
// written, and the caller copies through reads and writes.
KernelCopy CopyInKernel(FileSystem& layer, int in, int out);

// The layer in use.
FileSystem& GetFileSystem();

// Installs a layer (null restores the default) and returns the previous one.
// The caller keeps ownership of what it installs.
FileSystem* SetFileSystem(FileSystem* fileSystem);

// Tests a name against a search pattern of '*' and '?', ignoring ASCII case;
// "*.*" matches every name.
bool MatchesSearchPattern(const char* name, const char* pattern);

}  // namespace Kest::Platform
