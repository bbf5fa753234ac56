// Paths that must not leave a root through a symbolic link. Beneath a
// confined root every directory of a path is opened from the root's
// descriptor with O_NOFOLLOW|O_DIRECTORY, so a link in the tree never
// redirects an operation; the caller then works on the last component with
// the *at calls (and O_NOFOLLOW). A path outside every root is left to the
// system as it is. Failures set the last error: 3 for a missing directory,
// 1921 (ELOOP) for a link used as a directory, 123 for a NUL or a ".."
// component beneath a root.
//
// Thread-safe: nothing is shared; each location owns its descriptor.
#pragma once

#include <fcntl.h>

#include <string>
#include <vector>

namespace Kest::Platform {

// Where an operation happens: a directory and a name in it.
class ConfinedLocation {
 public:
  ConfinedLocation() = default;
  ConfinedLocation(const ConfinedLocation&) = delete;
  ConfinedLocation& operator=(const ConfinedLocation&) = delete;
  ConfinedLocation(ConfinedLocation&& other) noexcept;
  ConfinedLocation& operator=(ConfinedLocation&& other) noexcept;
  ~ConfinedLocation();

  // AT_FDCWD for a path outside every root, else the walked parent.
  int Directory() const { return directory_; }
  // The whole path, or the last component beneath a root.
  const char* Name() const { return name_.c_str(); }
  // True beneath a root: the last component is opened with O_NOFOLLOW.
  bool IsConfined() const { return directory_ != AT_FDCWD; }

 private:
  friend bool LocatePath(const std::vector<std::string>&, const std::string&, bool,
                         ConfinedLocation*);
  int directory_ = AT_FDCWD;
  std::string name_;
};

// The root of `path` among `roots` (normalised texts without a final '/'),
// or null when the path is not beneath any.
const std::string* FindConfiningRoot(const std::vector<std::string>& roots,
                                     const std::string& path);

// Resolves `path` (normalised, '/' separators). With `createDirectories`,
// missing directories beneath a root are made on the way. False with the
// last error set.
bool LocatePath(const std::vector<std::string>& roots, const std::string& path,
                bool createDirectories, ConfinedLocation* out);

}  // namespace Kest::Platform
