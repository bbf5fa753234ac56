/*
 * Handles path text in caller-sized buffers and runs file operations through the platform's file
 * system object. The text functions accept both slashes and a two-character drive prefix, and
 * those that take a buffer size report a result that does not fit instead of writing past the end.
 * The file functions reject a null path before asking the file system. Some of them then read the
 * platform's last error to tell a harmless outcome from a real failure, so no other file call may
 * come between the two. Whole trees are created parents first and removed contents first.
 */
#include "foundation/Path.h"

#include "foundation/DirectoryListing.h"
#include "platform/FileSystem.h"
#include "platform/Win32Error.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace Kest {
namespace {

using Platform::FileStatus;
using Platform::GetFileSystem;

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// Copies text into an output of the given size; false when it does not fit.
bool CopyPart(const char* begin, size_t length, char* out, size_t size) {
  // A null output of size 0 means that the caller does not want this part; null with any other
  // size is a failure.
  if (!out) return size == 0;
  if (length >= size) return false;
  std::memcpy(out, begin, length);
  out[length] = '\0';
  return true;
}

// The directory buffer of the system's split.
constexpr size_t kSplitDirectorySize = 256;

}  // namespace

// The write position never passes the read position, so source and destination may be the same
// buffer.
size_t NormalizePathSeparators(const char* source, char* destination, bool dropFinal) {
  if (!source || !destination) return 0;
  size_t out = 0;
  for (size_t in = 0; source[in] != '\0'; ++in) {
    char c = source[in];
    if (IsSeparator(c)) {
      // Runs of separators shrink to one, except that two at the very start are kept: "a//b" gives
      // "a/b", while "///srv//x" gives "//srv/x".
      if (out >= 2 && destination[out - 1] == '/') continue;
      c = '/';
    }
    destination[out++] = c;
  }
  // A path that is only "/" becomes empty here.
  if (dropFinal && out > 0 && destination[out - 1] == '/') --out;
  destination[out] = '\0';
  return out;
}

void NormalizePath(std::string& text) {
  if (text.empty()) return;
  // Rewrites the string in its own storage; the result is never longer, so the resize only cuts
  // off the rest.
  size_t length = NormalizePathSeparators(text.c_str(), text.data(), false);
  text.resize(length);
}

bool JoinPaths(char* buffer, size_t size, size_t count, const char* const* parts) {
  if (!buffer || size == 0) return false;
  size_t at = 0;
  for (size_t i = 0; i < count; ++i) {
    const char* part = parts[i];
    if (!part || part[0] == '\0') continue;
    // A rooted or drive part discards what was joined so far: "data" and "/tmp" give "/tmp".
    // Reading part[1] is valid because part[0] is not the NUL.
    if (IsSeparator(part[0]) || part[1] == ':') at = 0;
    // Adds the slash only if it leaves room for the terminator.
    if (at > 0 && !IsSeparator(buffer[at - 1]) && size - at > 1) buffer[at++] = '/';
    size_t length = std::strlen(part);
    // Equal length fails too, as the NUL needs a byte. With size 8, "data" and "file" stop here
    // with "data/" in the buffer, since 4 >= 8 - 5.
    if (length >= size - at) {
      buffer[at] = '\0';
      return false;
    }
    if (part == buffer && at == 0) {
      // The buffer itself as the first part stays in place.
    } else if (part == buffer) {
      // Earlier parts have already overwritten the start of the buffer, so its old text can no
      // longer be appended.
      buffer[at] = '\0';
      return false;
    } else {
      std::memmove(buffer + at, part, length);
    }
    for (size_t k = 0; k < length; ++k) {
      if (buffer[at + k] == '\\') buffer[at + k] = '/';
    }
    at += length;
  }
  buffer[at] = '\0';
  return true;
}

bool JoinPathParts(char* buffer, size_t size, const char* p0, const char* p1, const char* p2,
                   const char* p3, const char* p4, const char* p5, const char* p6,
                   const char* p7) {
  const char* parts[] = {p0, p1, p2, p3, p4, p5, p6, p7};
  // Null entries are skipped, so places that are not needed can be null.
  return JoinPaths(buffer, size, 8, parts);
}

std::string JoinPath(std::initializer_list<const char*> parts) {
  char buffer[kMaxPath] = {};
  const char* list[8] = {};
  size_t count = 0;
  for (const char* part : parts) {
    // Parts after the eighth are ignored.
    if (count == 8) break;
    list[count++] = part;
  }
  // If a part does not fit, the returned string holds what was joined before it, and the caller
  // gets no other sign.
  JoinPaths(buffer, sizeof buffer, count, list);
  return buffer;
}

// Cuts at the last separator and at the last dot after it: "c:/a.b/file.tar.gz" gives "c:",
// "/a.b/", "file.tar" and ".gz". The directory keeps its final separator and the extension its
// dot.
bool SplitPath(const char* path, char* drive, size_t driveSize, char* directory,
               size_t directorySize, char* name, size_t nameSize, char* extension,
               size_t extensionSize) {
  // On failure all outputs are emptied, so a caller never sees some parts filled and others not.
  auto clear = [&] {
    if (drive && driveSize) drive[0] = '\0';
    if (directory && directorySize) directory[0] = '\0';
    if (name && nameSize) name[0] = '\0';
    if (extension && extensionSize) extension[0] = '\0';
  };
  if (!path) {
    clear();
    return false;
  }
  const char* rest = path;
  size_t driveLength = 0;
  if (path[0] != '\0' && path[1] == ':') {
    driveLength = 2;
    rest = path + 2;
  }
  const char* lastSeparator = nullptr;
  const char* lastDot = nullptr;
  for (const char* p = rest; *p; ++p) {
    if (IsSeparator(*p)) {
      lastSeparator = p;
      // Forgets dots in directory names, so "/a.b/file" has no extension.
      lastDot = nullptr;
    } else if (*p == '.') {
      lastDot = p;
    }
  }
  const char* fileStart = lastSeparator ? lastSeparator + 1 : rest;
  const char* end = fileStart + std::strlen(fileStart);
  const char* extStart = lastDot ? lastDot : end;
  bool ok = CopyPart(path, driveLength, drive, driveSize) &&
            CopyPart(rest, static_cast<size_t>(fileStart - rest), directory, directorySize) &&
            CopyPart(fileStart, static_cast<size_t>(extStart - fileStart), name, nameSize) &&
            CopyPart(extStart, static_cast<size_t>(end - extStart), extension, extensionSize);
  if (!ok) {
    clear();
    Platform::SetLastError(Platform::kErrorInsufficientBuffer);
  }
  return ok;
}

bool GetParentDirectory(const char* path, char* result, size_t size) {
  if (!result || size == 0) return false;
  result[0] = '\0';
  if (!path) return false;
  if (path[0] == '\0') return true;
  // Two characters of drive and the NUL.
  char drive[3];
  char directory[kSplitDirectorySize];
  char name[kSplitDirectorySize];
  char extension[kSplitDirectorySize];
  if (!SplitPath(path, drive, sizeof drive, directory, sizeof directory, name, sizeof name,
                 extension, sizeof extension)) {
    return false;
  }
  // A path ending in a separator names a directory, so its last component has to go as well:
  // "/a/b/" is cut to "/a/b" and then to "/a/", the same result as for "/a/b".
  if (name[0] == '\0' && extension[0] == '\0') {
    size_t dirLength = std::strlen(directory);
    if (dirLength > 0 && IsSeparator(directory[dirLength - 1])) directory[--dirLength] = '\0';
    char* cut = std::strrchr(directory, '/');
    if (!cut) cut = std::strrchr(directory, '\\');
    if (cut) cut[1] = '\0';
  }
  size_t driveLength = std::strlen(drive);
  size_t dirLength = std::strlen(directory);
  // The sum must stay below size, because the second copy takes the NUL along.
  if (driveLength + dirLength >= size) return false;
  std::memcpy(result, drive, driveLength);
  std::memcpy(result + driveLength, directory, dirLength + 1);
  return true;
}

std::string GetParentDirectory(const char* path) {
  char buffer[kMaxPath] = {};
  // Failure and a path without a directory part both give an empty string.
  if (!GetParentDirectory(path, buffer, sizeof buffer)) return std::string();
  return buffer;
}

const char* GetFileNamePart(const char* path) {
  if (!path) return nullptr;
  const char* name = path;
  for (const char* p = path; *p; ++p) {
    // The colon counts too, so "c:file" gives "file"; a path ending in a separator gives an empty
    // name. The result points into the caller's text.
    if (*p == '/' || *p == '\\' || *p == ':') name = p + 1;
  }
  return name;
}

void SplitPathComponents(const char* path, std::vector<std::string>& out) {
  out.clear();
  if (!path) return;
  const char* start = path;
  for (const char* p = path;; ++p) {
    // The NUL is handled like a separator so that the last component is stored too. Empty
    // components are skipped: "/a//b/" gives "a" and "b".
    if (*p == '\0' || IsSeparator(*p)) {
      if (p > start) out.emplace_back(start, static_cast<size_t>(p - start));
      if (*p == '\0') break;
      start = p + 1;
    }
  }
}

bool HasEmbeddedNul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

bool PathExists(const char* path) {
  FileStatus st;
  return path && GetFileSystem().Status(path, &st);
}

bool FileExists(const char* path) {
  FileStatus st;
  return path && GetFileSystem().Status(path, &st) && !st.isDirectory;
}

bool DirectoryExists(const char* path) {
  FileStatus st;
  return path && GetFileSystem().Status(path, &st) && st.isDirectory;
}

bool CheckPathAccess(const char* path, int access) {
  return path && GetFileSystem().Access(path, access);
}

int32_t GetRegularFileSize(const char* path) {
  FileStatus st;
  if (!path || !GetFileSystem().Status(path, &st) || !st.isRegular) return -1;
  // Sizes above 2147483647 do not fit the return type and are reported as -1, like a missing or
  // non-regular file.
  if (st.size > INT32_MAX) return -1;
  return static_cast<int32_t>(st.size);
}

bool GetFileWriteTime(const char* path, int64_t& milliseconds) {
  FileStatus st;
  if (!path || !GetFileSystem().Status(path, &st)) return false;
  milliseconds = st.writeTimeMs;
  return true;
}

bool ClearReadOnly(const char* path) {
  FileStatus st;
  if (!path || !GetFileSystem().Status(path, &st)) return false;
  // A file that is already writable succeeds without being changed.
  return !st.readOnly || GetFileSystem().SetReadOnly(path, false);
}

bool CreateDirectoryIfMissing(const char* path) {
  if (!path) return false;
  // An existing entry counts as success; missing parents are not created here.
  return GetFileSystem().MakeDirectory(path) ||
         Platform::GetLastError() == Platform::kErrorAlreadyExists;
}

namespace {

// Creates text[0, end) after its parents; the Win32 error on failure.
uint32_t CreateTreeUpTo(const std::string& text, size_t end) {
  if (end == 0) return 0;
  std::string part = text.substr(0, end);
  // Ends the recursion at the deepest directory that already exists, so only the missing levels
  // are created.
  if (DirectoryExists(part.c_str())) return 0;
  size_t cut = part.find_last_of("/\\");
  // A cut at 0 means that the parent is the root, which needs no creating.
  if (cut != std::string::npos && cut > 0) {
    if (uint32_t error = CreateTreeUpTo(text, cut)) return error;
  }
  if (!GetFileSystem().MakeDirectory(part.c_str())) {
    uint32_t error = Platform::GetLastError();
    // Something else may have created the directory since the check above, so that error is
    // accepted.
    if (error != Platform::kErrorAlreadyExists) return error;
  }
  return 0;
}

}  // namespace

bool CreateDirectoryTree(const char* path, uint32_t* error) {
  if (!path) {
    if (error) *error = Platform::kErrorInvalidParameter;
    return false;
  }
  std::string text(path);
  // Trailing separators are dropped, but one character always stays, so "/" is still the root.
  size_t end = text.size();
  while (end > 1 && IsSeparator(text[end - 1])) --end;
  uint32_t code = CreateTreeUpTo(text, end);
  if (error) *error = code;
  // Sets the last error again so that it agrees with the code handed out through error.
  if (code != 0) Platform::SetLastError(code);
  return code == 0;
}

bool CreateDirectoryTree(const std::string& path, uint32_t* error) {
  // c_str() would end at the first NUL, and a shorter path than the one given would be created.
  if (HasEmbeddedNul(path)) {
    if (error) *error = Platform::kErrorInvalidName;
    Platform::SetLastError(Platform::kErrorInvalidName);
    return false;
  }
  return CreateDirectoryTree(path.c_str(), error);
}

// Returns 1 when the file was deleted, kPathMissing when there was nothing to delete, and 0 on
// failure.
int ForceDeleteFile(const char* path) {
  FileStatus st;
  if (!path) return kPathMissing;
  if (!GetFileSystem().LinkStatus(path, &st)) {
    // Only a path that names nothing counts as deleted; a path that cannot be
    // reached (a link on the way, no access) is a failure.
    const uint32_t error = Platform::GetLastError();
    return error == Platform::kErrorFileNotFound || error == Platform::kErrorPathNotFound
               ? kPathMissing
               : 0;
  }
  // The read-only flag is cleared first for files only; a symbolic link is unlinked without
  // touching the flag of its target.
  if (!st.isSymlink && st.readOnly && !GetFileSystem().SetReadOnly(path, false)) return 0;
  return GetFileSystem().Unlink(path) ? 1 : 0;
}

bool DeleteFileIfExists(const char* path) { return ForceDeleteFile(path) != 0; }

bool RemoveDirectoryPath(const char* path) {
  return path && GetFileSystem().RemoveDirectory(path);
}

bool RemoveDirectoryTree(const char* path) {
  FileStatus st;
  // A null path, one whose status cannot be read and one that is not a directory all return true
  // with nothing removed.
  if (!path || !GetFileSystem().LinkStatus(path, &st) || !st.isDirectory) return true;
  std::vector<std::string> directories{path};
  bool ok = true;
  auto listing = ListDirectoryMatching(path, "*", kListLegacyArchivesOff, -1);
  for (; listing->IsValid(); listing->Next()) {
    if (listing->IsDirectory()) {
      // Directories are only collected here, since they cannot be removed while they have
      // contents. The list must name a parent before its children for the reverse pass below.
      directories.emplace_back(listing->GetFullPath());
    } else if (ForceDeleteFile(listing->GetFullPath()) == 0) {
      // The walk goes on after a failed file, so the other files are still deleted, but then no
      // directory is removed.
      ok = false;
    }
  }
  if (!ok) return false;
  // Takes the last found directory first and the given path, stored at the front, last.
  while (!directories.empty()) {
    if (!GetFileSystem().RemoveDirectory(directories.back().c_str())) return false;
    directories.pop_back();
  }
  return true;
}

bool MoveFilePath(const char* from, const char* to, uint32_t flags) {
  if (!from || !to) return false;
  bool replace = (flags & kMoveReplaceExisting) != 0;
  if (GetFileSystem().Rename(from, to, replace)) return true;
  // Only a move between devices falls back to copying, and only if the caller allowed it; other
  // errors are final.
  if (Platform::GetLastError() != Platform::kErrorNotSameDevice || !(flags & kMoveCopyAllowed)) {
    return false;
  }
  // The source is unlinked only after the copy has succeeded. If the unlink fails, both files
  // exist and the result is false.
  return GetFileSystem().CopyFile(from, to, !replace) && GetFileSystem().Unlink(from);
}

bool CopyFilePath(const char* from, const char* to, bool failIfExists) {
  return from && to && GetFileSystem().CopyFile(from, to, failIfExists);
}

FILE* OpenStdioFile(const char* path, const char* mode) {
  if (!path || !mode) return nullptr;
  return GetFileSystem().OpenStdio(path, mode);
}

bool SetWorkingDirectory(const char* path) {
  return path && GetFileSystem().SetCurrentDirectory(path);
}

bool GetWorkingDirectory(size_t size, char* buffer) {
  std::string cwd;
  if (!buffer || size == 0 || !GetFileSystem().GetCurrentDirectory(&cwd)) return false;
  // A directory that does not fit gives false and leaves the buffer untouched.
  return CopyPart(cwd.data(), cwd.size(), buffer, size);
}

bool GetExecutableDirectory(size_t size, char* buffer) {
  std::string exe;
  if (!buffer || size == 0 || !GetFileSystem().GetExecutablePath(&exe)) return false;
  // The limit holds whatever size the caller's buffer has.
  if (exe.size() >= kMaxPath) return false;
  return GetParentDirectory(exe.c_str(), buffer, size);
}

bool GetExecutableFileName(size_t size, char* buffer) {
  std::string exe;
  if (!buffer || size == 0 || !GetFileSystem().GetExecutablePath(&exe)) return false;
  const char* name = GetFileNamePart(exe.c_str());
  return CopyPart(name, std::strlen(name), buffer, size);
}

std::string GetTempDirectoryUtf8() {
  const char* tmp = std::getenv("TMPDIR");
  // An unset, empty or relative TMPDIR falls back to "/tmp", so dir is never empty and back()
  // below is valid.
  std::string dir = (tmp && tmp[0] == '/') ? tmp : "/tmp";
  if (dir.back() != '/') dir += '/';
  return dir;
}

}  // namespace Kest
