// Path texts of the chunk patcher: UTF-8 with '/' separators ('\' is read
// as '/'). A root is "/" alone, or a drive: any character, ':' and an
// optional '/' or '\'. The normal form has no '\', a root ends with one '/',
// and any other path has no final '/' (one is removed). A path is absolute
// when its normal form starts with '/' or has ':' as its second character.
//
// Pure functions, any thread; only GetCurrentDirectory (and MakeAbsolute of
// a relative path) read the process's current directory. None fails.
#pragma once

#include <string>
#include <string_view>

namespace Kest::Path {

std::string Normalise(const std::string& path);

// True when `path` starts with '/' or has ':' as its second character; the
// text is not normalised first.
bool IsAbsolute(std::string_view path);

// True for a root as above; the text is not normalised first ("//" is not).
bool IsRoot(const std::string& path);

// The normal forms joined by one '/'; an empty side gives the other. The
// second is appended even when it is absolute (a + /b = a//b).
std::string Join(const std::string& first, const std::string& second);

// The parent in normal form: a root is its own parent, a bare name has the
// empty parent, and the parent of "/a" is "/".
std::string GetParent(const std::string& path);

// The last component; empty for a root.
std::string GetFileName(const std::string& path);

// The process's current directory as the system gives it (not normalised).
std::string GetCurrentDirectory();

// An absolute, normal form without "." and ".." components: a relative path
// is joined to the current directory; ".." never removes the root or drive.
// Empty for an empty path.
std::string MakeAbsolute(const std::string& path);

}  // namespace Kest::Path
