// The patcher's file system on Linux: every operation of `FileSystem` over
// POSIX calls made through the platform layer (platform/FileSystem.h, which
// tests replace to inject errors). Failures are MakeOsFailure of the last
// error, with the operation's context.
//
// Paths beneath a confined root (the install root, given at construction)
// never leave it through a symbolic link: their directories are walked from
// the root without following links and the last component is opened with
// O_NOFOLLOW (platform/ConfinedPath.h). Links themselves are still listed,
// read, created and removed; a FIFO, socket or device is refused without
// being opened. Nothing locks files against other openers.
//
// Thread-safe: the object holds only its settings, fixed at construction.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "patcher/base/FileSystem.h"

namespace Kest {

class PosixFileSystem : public FileSystem {
 public:
  struct Options {
    // Roots no path beneath may escape through a link (normalised).
    std::vector<std::string> confinedRoots;
    // Where the block devices' facts are read (a test seam).
    std::string sysRoot = "/sys";
    // copy_file_range(2) as CopyRange calls it (a test seam); null: the
    // system's.
    ssize_t (*copyFileRange)(int in, off_t* inOffset, int out, off_t* outOffset, size_t size,
                             unsigned flags) = nullptr;
  };

  PosixFileSystem();
  explicit PosixFileSystem(Options options);

  MaybeType<Failure, FileHandle> OpenForRead(const std::string& path) override;
  MaybeType<Failure, FileHandle> OpenForWrite(const std::string& path) override;
  MaybeType<Failure, FileHandle> CreateForWrite(const std::string& path) override;
  MaybeType<Failure, TemporaryFile> CreateTemporaryFile(const std::string& directory) override;
  MaybeType<Failure, void> ReadAt(FileHandle handle, uint64_t offset, void* buffer,
                                  uint32_t size) override;
  MaybeType<Failure, void> WriteAt(FileHandle handle, uint64_t offset, const void* buffer,
                                   uint32_t size) override;
  MaybeType<Failure, void> FlushFile(FileHandle handle) override;
  // syncfs(2) of the file system `path` lies on.
  MaybeType<Failure, void> SyncFileSystem(const std::string& path) override;
  void CloseFile(FileHandle handle) override;
  MaybeType<Failure, uint64_t> GetFileSize(const std::string& path) override;
  // Shrinks with ftruncate and extends with fallocate, so that a full disk
  // shows here (ftruncate where fallocate is not supported).
  MaybeType<Failure, void> SetFileSize(FileHandle handle, uint64_t size) override;
  MaybeType<Failure, uint64_t> GetModificationTime(const std::string& path) override;
  // Adds x wherever r is set, or clears every x bit.
  MaybeType<Failure, void> SetExecutable(FileHandle handle, bool executable) override;
  MaybeType<Failure, void> RemoveFile(const std::string& path) override;
  MaybeType<Failure, void> RemoveEmptyDirectory(const std::string& path) override;
  // A dangling link exists.
  MaybeType<Failure, bool> Exists(const std::string& path) override;
  MaybeType<Failure, void> CreateDirectories(const std::string& path) override;
  // Each directory's entries in name order; links are non-directories with
  // their target, never descended; an entry that vanishes is skipped.
  MaybeType<Failure, std::vector<DirectoryEntry>> ListFiles(const std::string& directory,
                                                            bool includeDirectories, bool recursive,
                                                            CancellationToken* token) override;
  MaybeType<Failure, DirectoryEntry> GetEntry(const std::string& path) override;
  MaybeType<Failure, void> CreateSymlink(const std::string& path,
                                         const std::string& target) override;
  // From the disk's "queue/rotational" flag; Unspecified when there is none.
  MaybeType<Failure, DriveMediaType> GetDriveMediaType(const std::string& path) override;
  MaybeType<Failure, void> Move(const std::string& from, const std::string& to) override;
  MaybeType<Failure, void> Copy(const std::string& from, const std::string& to) override;
  // copy_file_range(2); where the kernel cannot copy between the two files
  // (EXDEV, ENOSYS, EINVAL, EOPNOTSUPP) or stops early, the rest goes
  // through ReadAt and WriteAt.
  MaybeType<Failure, void> CopyRange(FileHandle from, uint64_t fromOffset, FileHandle to,
                                     uint64_t toOffset, uint64_t size) override;

 private:
  // Opens the last component of a located path; refuses what is not a
  // regular file (and a link beneath a root) before opening.
  MaybeType<Failure, FileHandle> OpenFile(const std::string& path, int flags);
  MaybeType<Failure, void> Remove(const std::string& path, bool directory);
  // The entry of a normalised path, not following a final link.
  MaybeType<Failure, DirectoryEntry> ReadEntry(const std::string& normal);

  const Options options_;
};

// The name the rest of the program knows it by.
using WindowsFileSystem = PosixFileSystem;

}  // namespace Kest
