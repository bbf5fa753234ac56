// The chunk patcher's file-system interface. Every file and directory
// operation of the patcher goes through one `FileSystem`, handed in by the
// caller. Files are named by UTF-8 paths (normalised by each operation,
// patcher/base/Path.h), open files by a `FileHandle`, and every read and
// write names its own offset, so several threads may share one handle.
//
// Implementations may be called from any thread at once and keep no
// per-file state. Failures carry a FailureCode (FileNotFound, AccessDenied,
// FileLocked, NotEnoughDiskSpace, CorruptData, Cancelled, ...).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/Cancellation.h"
#include "foundation/Failure.h"

namespace Kest {

// An open file's descriptor; kInvalidFileHandle when there is none. The
// caller owns it from the open until CloseFile. Descriptors are reused once
// closed, so a caller forgets a handle when it closes it.
using FileHandle = intptr_t;
inline constexpr FileHandle kInvalidFileHandle = -1;

// A new, empty file open for reading and writing; it stays on disk after the
// handle is closed until the caller removes or moves it.
struct TemporaryFile {
  FileHandle handle = kInvalidFileHandle;
  std::string path;  // normalised
};

// One entry of a listing, or of GetEntry.
struct DirectoryEntry {
  std::string path;               // listing: relative to the listed directory; GetEntry: as asked
  uint64_t size = 0;              // bytes; 0 for a symbolic link
  uint64_t modificationTime = 0;  // 100-ns units since 1601-01-01 UTC; 0 for a link
  bool isDirectory = false;
  bool isExecutable = false;
  std::string symlinkTarget;  // non-empty exactly for a symbolic link
};

// The kind of drive that holds a path.
enum class DriveMediaType : int32_t {
  Unspecified = 0,
  HDD = 1,
  SSD = 2,
};

class FileSystem {
 public:
  // Opens an existing file for reading; a missing one fails with
  // FileNotFound.
  virtual MaybeType<Failure, FileHandle> OpenForRead(const std::string& path) = 0;
  // Opens for reading and writing, creating an empty file when missing; an
  // existing file keeps its contents.
  virtual MaybeType<Failure, FileHandle> OpenForWrite(const std::string& path) = 0;
  // Creates for reading and writing, truncating an existing file.
  virtual MaybeType<Failure, FileHandle> CreateForWrite(const std::string& path) = 0;
  // A uniquely named empty file in `directory` (created first; empty means
  // the system's temporary directory).
  virtual MaybeType<Failure, TemporaryFile> CreateTemporaryFile(const std::string& directory) = 0;
  // Reads exactly `size` bytes at `offset`; the end of the file first fails
  // with CorruptData.
  virtual MaybeType<Failure, void> ReadAt(FileHandle handle, uint64_t offset, void* buffer,
                                          uint32_t size) = 0;
  // Writes exactly `size` bytes at `offset`; a write that makes no progress
  // fails with NotEnoughDiskSpace. 0 bytes succeed untouched.
  virtual MaybeType<Failure, void> WriteAt(FileHandle handle, uint64_t offset, const void* buffer,
                                           uint32_t size) = 0;
  virtual MaybeType<Failure, void> FlushFile(FileHandle handle) = 0;
  // Puts everything written to the file system that holds `path` on the
  // disk, file bytes and entries alike, so that a record made after it
  // names only what a power cut keeps. A write the disk could not take shows
  // here, with the system's reason.
  virtual MaybeType<Failure, void> SyncFileSystem(const std::string& path) = 0;
  // Never fails as far as callers are concerned.
  virtual void CloseFile(FileHandle handle) = 0;
  // 0 for a directory or a link; a FIFO, socket or device fails with
  // AccessDenied.
  virtual MaybeType<Failure, uint64_t> GetFileSize(const std::string& path) = 0;
  virtual MaybeType<Failure, void> SetFileSize(FileHandle handle, uint64_t size) = 0;
  // In the unit of DirectoryEntry::modificationTime.
  virtual MaybeType<Failure, uint64_t> GetModificationTime(const std::string& path) = 0;
  virtual MaybeType<Failure, void> SetExecutable(FileHandle handle, bool executable) = 0;
  // Deletes a file, also a read-only one; a missing file in an existing
  // directory counts as removed, a missing directory fails with FileNotFound.
  // Handles opened before still read the file's bytes until they are closed.
  virtual MaybeType<Failure, void> RemoveFile(const std::string& path) = 0;
  // Removes an empty directory; a missing one whose parent exists counts as
  // removed.
  virtual MaybeType<Failure, void> RemoveEmptyDirectory(const std::string& path) = 0;
  // False when neither the path nor a parent of it exists.
  virtual MaybeType<Failure, bool> Exists(const std::string& path) = 0;
  // Creates every missing directory of the path, parents first.
  virtual MaybeType<Failure, void> CreateDirectories(const std::string& path) = 0;
  // The directory's entries with paths relative to it: files and links
  // always, directories when `includeDirectories`, descending when
  // `recursive`. A set token ends it with {Cancelled, "Cancelled"}.
  virtual MaybeType<Failure, std::vector<DirectoryEntry>> ListFiles(const std::string& directory,
                                                                    bool includeDirectories,
                                                                    bool recursive,
                                                                    CancellationToken* token) = 0;
  // The entry of one path, with the link target read for a link.
  virtual MaybeType<Failure, DirectoryEntry> GetEntry(const std::string& path) = 0;
  // A symbolic link at `path` whose target is `target`, taken literally.
  virtual MaybeType<Failure, void> CreateSymlink(const std::string& path,
                                                 const std::string& target) = 0;
  // Unspecified when the platform cannot tell; a relative path fails with
  // "Path must be absolute".
  virtual MaybeType<Failure, DriveMediaType> GetDriveMediaType(const std::string& path) = 0;
  // Renames or moves, replacing an existing destination file.
  virtual MaybeType<Failure, void> Move(const std::string& from, const std::string& to) = 0;
  // Copies a file, overwriting the destination.
  virtual MaybeType<Failure, void> Copy(const std::string& from, const std::string& to) = 0;
  // Copies `size` bytes at `fromOffset` of `from` to `toOffset` of `to`,
  // extending it as needed; both may be one file when the ranges do not
  // overlap. Fails as ReadAt and WriteAt do (the end of `from` first with
  // CorruptData). This default goes through ReadAt and WriteAt.
  virtual MaybeType<Failure, void> CopyRange(FileHandle from, uint64_t fromOffset, FileHandle to,
                                             uint64_t toOffset, uint64_t size);
  virtual ~FileSystem() = default;

  // ListFiles' relative paths only, in listing order, or its failure.
  MaybeType<Failure, std::vector<std::string>> ListFilePaths(const std::string& directory,
                                                             bool includeDirectories,
                                                             bool recursive,
                                                             CancellationToken* token);
};

// A file time (100-ns units since 1601) as 100-ns units since 1970-01-01
// UTC; 0 for any time before that.
uint64_t FileTimeToUnixTicks(uint64_t fileTime);

}  // namespace Kest
