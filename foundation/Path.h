// Path texts and the file-system operations on them.
//
// Paths are narrow texts, mostly in fixed buffers of kMaxPath characters,
// with '/' as the preferred separator; '\' is read as '/' and "X:" is treated
// as an absolute start. Every operation goes through the replaceable
// file-system layer (platform/FileSystem.h); failures set the Win32 last
// error. Thread-safe, except the working-directory change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace Kest {

// The Windows path limit, kept for every fixed path buffer.
inline constexpr size_t kMaxPath = 260;

// Copies source into destination (they may be the same buffer), turning '\'
// and '/' into '/' and dropping a separator that would follow a '/' already
// written, except at the first two positions (a leading "//" survives). With
// dropFinal, one final '/' is removed. Returns the length written; a null
// source or destination writes nothing and returns 0. The destination must
// hold strlen(source) + 1 characters.
size_t NormalizePathSeparators(const char* source, char* destination, bool dropFinal);

// NormalizePathSeparators in place on an owned text (a final '/' stays).
void NormalizePath(std::string& text);

// Builds a path from parts joined with '/': empty or null parts are skipped,
// a part starting with '/' or '\' or with ':' as second character restarts
// the path, '\' becomes '/'. False when buffer is null, size is 0 or a part
// does not fit (what was written before stays). The buffer may be the first
// part.
bool JoinPaths(char* buffer, size_t size, size_t count, const char* const* parts);

// JoinPaths with exactly eight parts, any of which may be null or empty.
bool JoinPathParts(char* buffer, size_t size, const char* p0, const char* p1, const char* p2,
                   const char* p3, const char* p4, const char* p5, const char* p6,
                   const char* p7);

// JoinPaths of up to eight parts into a kMaxPath buffer; the buffer's text
// (what was written before a failure remains).
std::string JoinPath(std::initializer_list<const char*> parts);

// The system's split of a path into drive ("X:"), directory (up to and with
// the last separator), name and extension (from the last '.'). Each output
// may be null with size 0. False for a null path or when a part does not fit
// its buffer (every output is then emptied).
bool SplitPath(const char* path, char* drive, size_t driveSize, char* directory,
               size_t directorySize, char* name, size_t nameSize, char* extension,
               size_t extensionSize);

// Drive and directory of a path naming a file; for a path ending in a
// separator, the path without its last directory. False when the path cannot
// be split (a directory part over 255 characters) or the result does not fit.
bool GetParentDirectory(const char* path, char* result, size_t size);
// The same into a kMaxPath buffer; empty on failure.
std::string GetParentDirectory(const char* path);

// Pointer into path after the last '/', '\' or ':' (path itself when it has
// none; null for null).
const char* GetFileNamePart(const char* path);

// The components of a path between '\' and '/' separators, empty ones
// dropped.
void SplitPathComponents(const char* path, std::vector<std::string>& out);

// True when the text holds a NUL byte, which no path may contain.
bool HasEmbeddedNul(std::string_view path);

// Existence tests (false for null paths).
bool PathExists(const char* path);
bool FileExists(const char* path);
bool DirectoryExists(const char* path);
// The C runtime's access test: 0 existence, 2 write, 4 read, 6 both.
bool CheckPathAccess(const char* path, int access);
// Size of a regular file; -1 when missing, not a regular file, or 2 GiB and
// over.
int32_t GetRegularFileSize(const char* path);
// Last-write time in milliseconds since 1970.
bool GetFileWriteTime(const char* path, int64_t& milliseconds);
// False for a null or missing path; true when the file was not read-only or
// could be made writable.
bool ClearReadOnly(const char* path);
// The legacy patcher's name for ClearReadOnly.
inline bool ClearReadOnlyAttribute(const char* path) { return ClearReadOnly(path); }

// True when the directory was created or already exists (error 183).
bool CreateDirectoryIfMissing(const char* path);
// Creates a directory and every missing parent. On failure the Win32 error
// is stored in *error (when given) and false returned; 0 on success.
bool CreateDirectoryTree(const char* path, uint32_t* error = nullptr);
bool CreateDirectoryTree(const std::string& path, uint32_t* error = nullptr);

// Deletes a file, clearing its read-only attribute first: 1 deleted, 0
// failed, kPathMissing when the path does not exist (callers testing for
// truth count that as success).
inline constexpr int kPathMissing = -255;
int ForceDeleteFile(const char* path);
// True when the path does not exist or was deleted.
bool DeleteFileIfExists(const char* path);
// Removes one empty directory.
bool RemoveDirectoryPath(const char* path);
// Deletes a directory with everything below it; symbolic links are removed,
// never followed. When any file cannot be deleted every directory stays.
// True at once when the path is not a directory.
bool RemoveDirectoryTree(const char* path);

// Move flags of the system's move.
inline constexpr uint32_t kMoveReplaceExisting = 0x1;
inline constexpr uint32_t kMoveCopyAllowed = 0x2;
inline constexpr uint32_t kMoveWriteThrough = 0x8;
bool MoveFilePath(const char* from, const char* to, uint32_t flags);
bool CopyFilePath(const char* from, const char* to, bool failIfExists);
// fopen with close-on-exec; null on failure.
FILE* OpenStdioFile(const char* path, const char* mode);

bool SetWorkingDirectory(const char* path);
// True when the directory was read and is shorter than the buffer.
bool GetWorkingDirectory(size_t size, char* buffer);
// The directory of the running executable, with its final '/'.
bool GetExecutableDirectory(size_t size, char* buffer);
// The executable's file name; false for size 0, a null buffer or a failure.
bool GetExecutableFileName(size_t size, char* buffer);
// The temporary directory ($TMPDIR or /tmp) with a final '/'.
std::string GetTempDirectoryUtf8();

}  // namespace Kest
