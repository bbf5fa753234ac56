/*
 * Carries out the patcher's file operations on POSIX descriptors through the platform layer. A
 * path is normalised, then LocatePath resolves it against the confined roots to a directory
 * descriptor and a last name, and the operation acts on that pair. Operations on open files take a
 * handle, which is the descriptor itself and belongs to the caller until CloseFile. Errors travel
 * through the platform's last error, which MakeOsFailure turns into a failure, so it has to be
 * built before another call can overwrite that state.
 */
#include "patcher/base/PosixFileSystem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "foundation/Path.h"
#include "patcher/base/FailureCode.h"
#include "patcher/base/OsFailure.h"
#include "patcher/base/Path.h"
#include "platform/ConfinedPath.h"
#include "platform/FileDetails.h"
#include "platform/FileSystem.h"
#include "platform/PathSync.h"
#include "platform/Win32Error.h"

namespace Kest {
namespace {

using Platform::ConfinedLocation;
using Platform::FileStatus;

Platform::FileSystem& Layer() { return Platform::GetFileSystem(); }

int Descriptor(FileHandle handle) { return static_cast<int>(handle); }

bool IsAbsolute(const std::string& normal) {
  return (!normal.empty() && normal[0] == '/') || (normal.size() >= 2 && normal[1] == ':');
}

// A located entry's status without following a final link.
bool LinkStatusAt(const ConfinedLocation& location, FileStatus* status) {
  return Layer().StatusAt(location.Directory(), location.Name(), status, false);
}

// 0 for a link, whose size and time the listing does not report.
DirectoryEntry EntryFromStatus(std::string path, const FileStatus& status) {
  DirectoryEntry entry;
  entry.path = std::move(path);
  // Leaves the directory flag unset even when the link points to a directory, so ListFiles does
  // not descend through it.
  if (status.isSymlink) return entry;
  entry.size = status.isRegular ? static_cast<uint64_t>(status.size) : 0;
  entry.modificationTime = status.writeTime;
  entry.isDirectory = status.isDirectory;
  // Only the owner's execute bit counts; one set for group or others alone does not.
  entry.isExecutable = (status.mode & S_IXUSR) != 0;
  return entry;
}

// Opens a located entry; beneath a root the last component is not followed,
// and a link there reads as ELOOP (O_DIRECTORY says ENOTDIR for it).
int OpenLocated(const ConfinedLocation& location, int flags, bool followLink) {
  if (location.IsConfined() || !followLink) flags |= O_NOFOLLOW;
  // The mode matters only when O_CREAT makes the file, and the process's umask reduces it: 0666
  // under umask 022 gives 0644.
  const int fd = Layer().OpenAt(location.Directory(), location.Name(), flags, 0666);
  // Kept because the status call below may overwrite the last error.
  const uint32_t error = Platform::GetLastError();
  const int err = Platform::GetLastErrno();
  // ELOOP and ENOTDIR leave it open whether a link stood in the way: ENOTDIR also comes from
  // O_DIRECTORY on a regular file. Only these two need the look at the entry.
  if (fd >= 0 || (flags & O_NOFOLLOW) == 0 || (err != ELOOP && err != ENOTDIR)) return fd;
  FileStatus status;
  const bool link =
      Layer().StatusAt(location.Directory(), location.Name(), &status, false) && status.isSymlink;
  if (link) {
    Platform::SetLastError(Platform::kErrorCantResolveFilename, ELOOP);
  } else {
    // Not a link, so the error of the open itself is put back for the caller's failure.
    Platform::SetLastError(error, err);
  }
  return fd;
}

}  // namespace

PosixFileSystem::PosixFileSystem() : PosixFileSystem(Options{}) {}

PosixFileSystem::PosixFileSystem(Options options)
    : options_([&] {
        // Brought to the same form as the paths that are later matched against them.
        for (std::string& root : options.confinedRoots) root = Path::Normalise(root);
        return std::move(options);
      }()) {}

// Expects a normalised path; the three public open calls differ only in their flags. The entry is
// examined before it is opened, because opening a FIFO can block and opening a device can have
// effects. A missing entry is no error at this point: the open then creates it or reports that it
// is missing.
MaybeType<Failure, FileHandle> PosixFileSystem::OpenFile(const std::string& path, int flags) {
  ConfinedLocation location;
  if (!Platform::LocatePath(options_.confinedRoots, path, false, &location)) {
    return MakeOsFailure(path);
  }
  FileStatus status;
  // Outside the roots a final link is followed, so the status is that of its target; beneath a
  // root the link itself is seen and refused below.
  const bool exists =
      Layer().StatusAt(location.Directory(), location.Name(), &status, !location.IsConfined());
  if (exists && status.isSymlink) {
    Platform::SetLastError(Platform::kErrorCantResolveFilename, ELOOP);
    return MakeOsFailure(path);
  }
  if (exists && !status.isRegular) {
    // The status call succeeded and left no error to report, so one is set by hand.
    Platform::SetLastError(Platform::kErrorAccessDenied, status.isDirectory ? EISDIR : EACCES);
    return MakeOsFailure(path);
  }
  const int fd = OpenLocated(location, flags, true);
  if (fd < 0) return MakeOsFailure(path);
  return static_cast<FileHandle>(fd);
}

MaybeType<Failure, FileHandle> PosixFileSystem::OpenForRead(const std::string& path) {
  return OpenFile(Path::Normalise(path), O_RDONLY);
}

MaybeType<Failure, FileHandle> PosixFileSystem::OpenForWrite(const std::string& path) {
  // Existing content stays, unlike in CreateForWrite. O_RDWR lets the same handle be read back.
  return OpenFile(Path::Normalise(path), O_RDWR | O_CREAT);
}

MaybeType<Failure, FileHandle> PosixFileSystem::CreateForWrite(const std::string& path) {
  return OpenFile(Path::Normalise(path), O_RDWR | O_CREAT | O_TRUNC);
}

MaybeType<Failure, TemporaryFile> PosixFileSystem::CreateTemporaryFile(
    const std::string& directory) {
  std::string folder = Path::Normalise(directory);
  // An empty directory selects the system's temporary folder.
  if (folder.empty()) folder = Path::Normalise(GetTempDirectoryUtf8());
  auto created = CreateDirectories(folder);
  if (created.IsFailure()) {
    return std::move(
        created.GetFailure().PrependContext("Error creating directory for temporary file"));
  }
  // Beneath a confined root the name is made in the walked directory itself.
  ConfinedLocation location;
  // "x" only stands in for a last component: LocatePath stops at the directory that holds the
  // name, which is then `folder` itself. No file "x" is made.
  if (!Platform::LocatePath(options_.confinedRoots, Path::Join(folder, "x"), false, &location)) {
    return MakeOsFailure(folder);
  }
  // The temporary-file call takes a path, not a descriptor, so the located directory is named
  // through its /proc entry. `location` must therefore live until the file is made.
  std::string pattern = location.IsConfined()
                            ? "/proc/self/fd/" + std::to_string(location.Directory()) + "/tmpXXXXXX"
                            : Path::Join(folder, "tmpXXXXXX");
  const int fd = Layer().MakeTemporary(&pattern);
  if (fd < 0) return MakeOsFailure(folder);
  // The descriptor path means nothing to the caller, so only the generated name is taken from it:
  // "/proc/self/fd/7/tmpAb12Cd" in folder "/a" is returned as "/a/tmpAb12Cd". The caller owns the
  // open handle.
  return TemporaryFile{fd, Path::Join(folder, Path::GetFileName(pattern))};
}

// Reads exactly `size` bytes or fails, leaving part of the buffer filled in that case. One system
// read may return less than asked, so the loop goes on from `done`. A size of 0 succeeds without
// touching the handle.
MaybeType<Failure, void> PosixFileSystem::ReadAt(FileHandle handle, uint64_t offset, void* buffer,
                                                 uint32_t size) {
  uint64_t done = 0;
  while (done < size) {
    const ssize_t n = Layer().ReadAt(Descriptor(handle), static_cast<char*>(buffer) + done,
                                     size - done, offset + done);
    if (n < 0) {
      // Size and offset describe the part still missing, not the original request.
      return std::move(MakeOsFailure("").AddContext("Error reading {size} bytes at offset {offset}",
                                                    uint64_t{size - done}, offset + done));
    }
    if (n == 0) {
      // Zero bytes means the end of the file. With 60 bytes left and 100 asked, the first pass
      // sets `done` to 60 and the second ends here with "60 out of 100".
      return Failure(FailureCode::CorruptData, "Could only read {actual} out of {expected} bytes",
                     done, uint64_t{size});
    }
    done += static_cast<uint64_t>(n);
  }
  return kSuccess;
}

// Mirrors ReadAt: short writes are continued, and a failure can leave the first `done` bytes in
// the file.
MaybeType<Failure, void> PosixFileSystem::WriteAt(FileHandle handle, uint64_t offset,
                                                  const void* buffer, uint32_t size) {
  uint64_t done = 0;
  while (done < size) {
    const ssize_t n = Layer().WriteAt(Descriptor(handle), static_cast<const char*>(buffer) + done,
                                      size - done, offset + done);
    if (n < 0) {
      return std::move(MakeOsFailure("").AddContext("Error writing {size} bytes at offset {offset}",
                                                    uint64_t{size - done}, offset + done));
    }
    // A write that makes no progress would repeat forever, so it ends the loop and is reported as
    // a full disk.
    if (n == 0) {
      return Failure(FailureCode::NotEnoughDiskSpace,
                     "Could only write {actual} out of {expected} bytes", done, uint64_t{size});
    }
    done += static_cast<uint64_t>(n);
  }
  return kSuccess;
}

MaybeType<Failure, void> PosixFileSystem::FlushFile(FileHandle handle) {
  if (!Layer().Sync(Descriptor(handle))) return MakeOsFailure("");
  return kSuccess;
}

MaybeType<Failure, void> PosixFileSystem::SyncFileSystem(const std::string& path) {
  const std::string normal = Path::Normalise(path);
  if (Platform::SyncFileSystemOf(Layer(), normal.c_str())) return kSuccess;
  // A path not made yet holds nothing a run wrote.
  if (Platform::GetLastErrno() == ENOENT) return kSuccess;
  return MakeOsFailure(normal);
}

// The invalid handle is accepted and ignored. An error on closing is not reported; a caller that
// must know its data reached the disk calls FlushFile first.
void PosixFileSystem::CloseFile(FileHandle handle) {
  if (handle != kInvalidFileHandle) Layer().Close(Descriptor(handle));
}

// Looks at the entry itself without following a final link. Directories and links give 0, and a
// missing entry is a failure, not 0.
MaybeType<Failure, uint64_t> PosixFileSystem::GetFileSize(const std::string& path) {
  const std::string normal = Path::Normalise(path);
  ConfinedLocation location;
  FileStatus status;
  if (!Platform::LocatePath(options_.confinedRoots, normal, false, &location) ||
      !LinkStatusAt(location, &status)) {
    return MakeOsFailure(normal);
  }
  // A FIFO, socket or device has no size of its own and is never read.
  if (!status.isRegular && !status.isDirectory && !status.isSymlink) {
    Platform::SetLastError(Platform::kErrorAccessDenied, EACCES);
    return MakeOsFailure(normal);
  }
  return status.isRegular ? static_cast<uint64_t>(status.size) : 0;
}

// Growing tries Allocate first, so that a lack of space can show up here and not in a later write.
// Shrinking, or keeping the size, goes straight to Truncate.
MaybeType<Failure, void> PosixFileSystem::SetFileSize(FileHandle handle, uint64_t size) {
  FileStatus status;
  if (!Layer().StatHandle(Descriptor(handle), &status)) {
    return std::move(MakeOsFailure("").PrependContext("Error setting file pointer"));
  }
  bool done = false;
  if (size > static_cast<uint64_t>(status.size)) {
    done = Layer().Allocate(Descriptor(handle), size);
    // EOPNOTSUPP means the file system cannot preallocate; Truncate below then sets the length
    // alone. Other errors, such as a full disk, end the call.
    if (!done && Platform::GetLastErrno() != EOPNOTSUPP) {
      return std::move(MakeOsFailure("").PrependContext("Error setting end of file"));
    }
  }
  if (!done && !Layer().Truncate(Descriptor(handle), size)) {
    return std::move(MakeOsFailure("").PrependContext("Error setting end of file"));
  }
  return kSuccess;
}

// Inherits ReadEntry's view of links: a link gives its own entry, with time 0, not its target's
// time.
MaybeType<Failure, uint64_t> PosixFileSystem::GetModificationTime(const std::string& path) {
  auto entry = ReadEntry(Path::Normalise(path));
  if (entry.IsFailure()) return std::move(entry.GetFailure());
  return entry.GetValue().modificationTime;
}

MaybeType<Failure, void> PosixFileSystem::SetExecutable(FileHandle handle, bool executable) {
  FileStatus status;
  if (!Layer().StatHandle(Descriptor(handle), &status)) return MakeOsFailure("");
  // Drops the file type bits, which a status carries but a mode change does not take.
  mode_t mode = status.mode & 07777;
  if (executable) {
    // Gives execute permission to whoever may read, by shifting each read bit onto its execute
    // bit: 0644 becomes 0755, and 0640 becomes 0750 with others still shut out.
    mode |= (mode & 0444) >> 2;
  } else {
    mode &= ~static_cast<mode_t>(0111);
  }
  if (!Layer().ChangeMode(Descriptor(handle), mode)) return MakeOsFailure("");
  return kSuccess;
}

// `directory` chooses between removing an empty directory and removing any other entry; `path`
// must be normalised. Removing "/a/b/c" when it is already gone succeeds if "/a/b" is a directory
// and fails if "/a/b" is missing.
MaybeType<Failure, void> PosixFileSystem::Remove(const std::string& path, bool directory) {
  ConfinedLocation location;
  if (!Platform::LocatePath(options_.confinedRoots, path, false, &location)) {
    return MakeOsFailure(path);
  }
  if (Layer().UnlinkAt(location.Directory(), location.Name(), directory)) return kSuccess;
  if (Platform::GetLastErrno() != ENOENT) {
    // unlink of a directory says EISDIR: access denied, as on Windows.
    return MakeOsFailure(path);
  }
  // A missing entry counts as removed while its directory exists.
  const std::string parent = Path::GetParent(path);
  FileStatus status;
  // Beneath a root LocatePath has already reached the parent, and a bare name lies in the current
  // directory, so neither needs the check.
  if (location.IsConfined() || parent.empty() ||
      (Layer().Status(parent.c_str(), &status) && status.isDirectory)) {
    return kSuccess;
  }
  // The parent's status call may have changed the last error; this sets "path not found", as
  // distinct from a missing file.
  Platform::SetLastError(Platform::kErrorPathNotFound, ENOENT);
  return MakeOsFailure(path);
}

MaybeType<Failure, void> PosixFileSystem::RemoveFile(const std::string& path) {
  return Remove(Path::Normalise(path), false);
}

MaybeType<Failure, void> PosixFileSystem::RemoveEmptyDirectory(const std::string& path) {
  return Remove(Path::Normalise(path), true);
}

// A final link is not followed, so a dangling link exists. Only the two "not found" errors answer
// false; others, such as a denied directory, are failures because they leave the question open.
MaybeType<Failure, bool> PosixFileSystem::Exists(const std::string& path) {
  const std::string normal = Path::Normalise(path);
  ConfinedLocation location;
  FileStatus status;
  if (Platform::LocatePath(options_.confinedRoots, normal, false, &location) &&
      LinkStatusAt(location, &status)) {
    return true;
  }
  const uint32_t error = Platform::GetLastError();
  if (error == Platform::kErrorFileNotFound || error == Platform::kErrorPathNotFound) return false;
  return MakeOsFailure(normal);
}

MaybeType<Failure, void> PosixFileSystem::CreateDirectories(const std::string& path) {
  std::string normal = Path::Normalise(path);
  // The system calls take C strings and would stop at the NUL, making a directory with a shorter
  // name than asked for.
  if (HasEmbeddedNul(normal)) {
    Platform::SetLastError(Platform::kErrorInvalidName, EINVAL);
    return MakeOsFailure(normal);
  }
  if (const std::string* root = Platform::FindConfiningRoot(options_.confinedRoots, normal)) {
    // The walk makes each missing directory; the last one is made here. A
    // root that does not exist yet (a fresh install) is made first, as a
    // folder outside the roots is, and the walk tried again.
    ConfinedLocation location;
    if (!Platform::LocatePath(options_.confinedRoots, normal, true, &location) &&
        (CreateDirectories(*root).IsFailure() ||
         !Platform::LocatePath(options_.confinedRoots, normal, true, &location))) {
      return MakeOsFailure(normal);
    }
    if (!Layer().MakeDirectoryAt(location.Directory(), location.Name()) &&
        Platform::GetLastErrno() != EEXIST) {
      return MakeOsFailure(normal);
    }
    return kSuccess;
  }
  // The closing slash lets the loop below find the last component like the others.
  if (normal.empty() || normal.back() != '/') normal.push_back('/');
  // Starts behind the root so that it is not created: "/a/b/" starts at 1 and makes "/a", then
  // "/a/b"; "C:/a/" starts at 3 and makes "C:/a". An empty path has become "/" and makes nothing.
  size_t pos = IsAbsolute(normal) ? normal.find('/') + 1 : 1;
  while ((pos = normal.find('/', pos)) != std::string::npos) {
    const std::string prefix = normal.substr(0, pos);
    ++pos;
    // A prefix that is already there is passed over, so repeating the call, or another thread
    // making the same folder first, does no harm.
    if (!Layer().MakeDirectory(prefix.c_str()) &&
        Platform::GetLastError() != Platform::kErrorAlreadyExists) {
      return MakeOsFailure(prefix);
    }
  }
  return kSuccess;
}

// Walks the tree with an explicit stack, so depth costs no call stack and the order of results is
// not sorted. Paths in the result are relative to `directory`. An unreadable directory or a
// cancellation discards everything gathered so far. `token` may be null; it is checked before each
// child, so an empty directory does not check it.
MaybeType<Failure, std::vector<DirectoryEntry>> PosixFileSystem::ListFiles(
    const std::string& directory, bool includeDirectories, bool recursive,
    CancellationToken* token) {
  const std::string root = Path::Normalise(directory);
  std::vector<DirectoryEntry> result;
  std::vector<std::string> stack{root};
  std::vector<Platform::DirectoryEntry> children;
  while (!stack.empty()) {
    const std::string current = std::move(stack.back());
    stack.pop_back();
    ConfinedLocation location;
    int fd = -1;
    if (Platform::LocatePath(options_.confinedRoots, current, false, &location)) {
      // Only the listed directory itself may be reached through a link.
      fd = OpenLocated(location, O_RDONLY | O_DIRECTORY, current == root);
    }
    if (fd < 0 || !Layer().ReadDirectoryHandle(fd, &children)) {
      // Built before Close, which could replace the last error.
      Failure failure = MakeOsFailure(current);
      if (fd >= 0) Layer().Close(fd);
      return std::move(failure.AddContext("Error listing files in directory {directory}", current));
    }
    for (const Platform::DirectoryEntry& child : children) {
      if (token != nullptr && token->IsCancelled()) {
        Layer().Close(fd);
        return MakeCancelledFailure();
      }
      if (!child.hasStatus) continue;  // vanished before its stat
      std::string full = Path::Join(current, child.name);
      // Cuts the root and its separator off: root "/a" cuts 3, turning "/a/b/c" into "b/c"; root
      // "/" already ends in the separator and cuts 1, turning "/x" into "x".
      const size_t cut =
          std::min(full.size(), root.size() + (!root.empty() && root.back() == '/' ? 0 : 1));
      DirectoryEntry entry = EntryFromStatus(full.substr(cut), child.status);
      if (child.status.isSymlink) {
        Layer().ReadLinkAt(fd, child.name.c_str(), &entry.symlinkTarget);
        // An unreadable target does not stop the listing; the placeholder keeps the field
        // non-empty, so the entry can still be told from a plain file. ReadEntry fails in the same
        // case.
        if (entry.symlinkTarget.empty()) entry.symlinkTarget.push_back('?');
      }
      if (!entry.isDirectory) {
        result.push_back(std::move(entry));
        continue;
      }
      // Subdirectories are walked even when they are not reported. `full` may be moved here
      // because the entry already holds its own copy of the relative part.
      if (recursive) stack.push_back(std::move(full));
      if (includeDirectories) result.push_back(std::move(entry));
    }
    // Closed only after the loop, since ReadLinkAt resolves child names against this descriptor.
    Layer().Close(fd);
  }
  return result;
}

MaybeType<Failure, DirectoryEntry> PosixFileSystem::GetEntry(const std::string& path) {
  return ReadEntry(Path::Normalise(path));
}

// Takes a normalised path and returns it whole in the entry, where ListFiles gives relative ones.
// A final link is described, not followed.
MaybeType<Failure, DirectoryEntry> PosixFileSystem::ReadEntry(const std::string& normal) {
  ConfinedLocation location;
  FileStatus status;
  if (!Platform::LocatePath(options_.confinedRoots, normal, false, &location) ||
      !LinkStatusAt(location, &status)) {
    return MakeOsFailure(normal);
  }
  DirectoryEntry entry = EntryFromStatus(normal, status);
  if (status.isSymlink &&
      !Layer().ReadLinkAt(location.Directory(), location.Name(), &entry.symlinkTarget)) {
    return std::move(MakeOsFailure(normal).PrependContext("Error getting symlink target"));
  }
  return entry;
}

MaybeType<Failure, void> PosixFileSystem::CreateSymlink(const std::string& path,
                                                        const std::string& target) {
  const std::string normal = Path::Normalise(path);
  ConfinedLocation location;
  // The target is handed over as a C string and would be cut at the NUL. Otherwise it is stored as
  // given, neither normalised nor required to exist.
  if (target.find('\0') != std::string::npos) {
    Platform::SetLastError(Platform::kErrorInvalidName, EINVAL);
    return MakeOsFailure(normal);
  }
  if (!Platform::LocatePath(options_.confinedRoots, normal, false, &location) ||
      !Layer().SymlinkAt(target.c_str(), location.Directory(), location.Name())) {
    return MakeOsFailure(normal);
  }
  return kSuccess;
}

MaybeType<Failure, DriveMediaType> PosixFileSystem::GetDriveMediaType(const std::string& path) {
  const std::string normal = Path::Normalise(path);
  if (!IsAbsolute(normal)) return Failure("Path must be absolute");
  FileStatus status;
  // The path need not exist yet: the nearest existing ancestor tells the device, so an install
  // folder can be asked about before it is made. Finding none is an answer, not a failure.
  if (!Platform::GetNearestExistingStatus(normal, &status)) return DriveMediaType::Unspecified;
  switch (Platform::GetRotationalFlag(status.device, options_.sysRoot)) {
    case 1:
      return DriveMediaType::HDD;
    case 0:
      return DriveMediaType::SSD;
    default:
      return DriveMediaType::Unspecified;
  }
}

// A single rename, with no fallback to Copy, so moving between file systems fails. An existing
// target file is replaced. The failure names the target even when the source is at fault.
MaybeType<Failure, void> PosixFileSystem::Move(const std::string& from, const std::string& to) {
  const std::string source = Path::Normalise(from);
  const std::string target = Path::Normalise(to);
  ConfinedLocation sourceLocation;
  ConfinedLocation targetLocation;
  if (!Platform::LocatePath(options_.confinedRoots, source, false, &sourceLocation) ||
      !Platform::LocatePath(options_.confinedRoots, target, false, &targetLocation) ||
      !Layer().RenameAt(sourceLocation.Directory(), sourceLocation.Name(),
                        targetLocation.Directory(), targetLocation.Name())) {
    return MakeOsFailure(target);
  }
  return kSuccess;
}

MaybeType<Failure, void> PosixFileSystem::Copy(const std::string& from, const std::string& to) {
  const std::string target = Path::Normalise(to);
  // The source is opened first, so a missing one fails before CreateForWrite truncates the target.
  auto input = OpenForRead(from);
  if (input.IsFailure()) return std::move(input.GetFailure());
  auto output = CreateForWrite(target);
  if (output.IsFailure()) {
    CloseFile(input.GetValue());
    return std::move(output.GetFailure());
  }
  MaybeType<Failure, void> result = kSuccess;
  const Platform::KernelCopy kernel =
      Platform::CopyInKernel(Layer(), Descriptor(input.GetValue()), Descriptor(output.GetValue()));
  if (kernel == Platform::KernelCopy::kFailed) result = MakeOsFailure(target);
  // The 1 MiB buffer is allocated only when the kernel cannot copy; otherwise it stays empty and
  // the loop below does not run.
  std::vector<char> buffer(kernel == Platform::KernelCopy::kUnsupported ? 1 << 20 : 0);
  for (uint64_t offset = 0; kernel == Platform::KernelCopy::kUnsupported;) {
    const ssize_t n =
        Layer().ReadAt(Descriptor(input.GetValue()), buffer.data(), buffer.size(), offset);
    // Zero is the normal end of the source and leaves `result` a success. After an error the
    // target stays behind, partly written.
    if (n <= 0) {
      if (n < 0) result = MakeOsFailure(target);
      break;
    }
    result = WriteAt(output.GetValue(), offset, buffer.data(), static_cast<uint32_t>(n));
    if (result.IsFailure()) break;
    offset += static_cast<uint64_t>(n);
  }
  CloseFile(input.GetValue());
  CloseFile(output.GetValue());
  return result;
}

// Copies inside the kernel as far as that works and leaves the rest to the base class, starting at
// the first byte not yet copied. Nothing is copied twice, whichever pass stops the loop.
MaybeType<Failure, void> PosixFileSystem::CopyRange(FileHandle from, uint64_t fromOffset,
                                                    FileHandle to, uint64_t toOffset,
                                                    uint64_t size) {
  // The most one call moves (the kernel's own cap is just under 2 GiB).
  constexpr uint64_t kStep = uint64_t{1} << 30;
  const auto copy = options_.copyFileRange != nullptr ? options_.copyFileRange : &::copy_file_range;
  uint64_t done = 0;
  while (done < size) {
    // Fresh copies for each pass, because the call moves the offsets it is given; `done` alone
    // keeps the progress. Passing them also leaves the file positions of both handles alone.
    off_t in = static_cast<off_t>(fromOffset + done);
    off_t out = static_cast<off_t>(toOffset + done);
    // A range of 2.5 GiB takes at least three calls; a short count just leads to another pass.
    const ssize_t n = copy(Descriptor(from), &in, Descriptor(to), &out,
                           static_cast<size_t>(std::min(size - done, kStep)), 0);
    if (n > 0) {
      done += static_cast<uint64_t>(n);
      continue;
    }
    if (n == 0) break;  // the end of `from`, which ReadAt reports
    const int error = errno;
    if (error == EINTR) continue;
    // These say the kernel cannot do this copy, for instance between two file systems, not that
    // the data is bad, so ordinary reads and writes take over.
    if (error == EXDEV || error == ENOSYS || error == EINVAL || error == EOPNOTSUPP) break;
    // This call bypasses the platform layer, so its errno has to be stored where MakeOsFailure
    // looks for it.
    Platform::SetLastErrorFromErrno(error);
    return std::move(MakeOsFailure("").AddContext("Error copying {size} bytes at offset {offset}",
                                                  size - done, fromOffset + done));
  }
  // After a complete kernel copy this is asked for 0 bytes.
  return FileSystem::CopyRange(from, fromOffset + done, to, toOffset + done, size - done);
}

}  // namespace Kest
