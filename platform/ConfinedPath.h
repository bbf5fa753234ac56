// The link-safe walk below a repository root.
//
// A path whose components include one named exactly "KUPS" with more below it
// is confined: the root is the path up to its last such component (links
// above and at the root are followed), and below it no operation may pass
// through a symbolic link. ConfinedPath opens each folder below the root with
// openat(O_NOFOLLOW|O_DIRECTORY) from the root's descriptor and hands the
// folder that holds the last component to the caller, which acts on that
// component with the *at calls and without following it. A link used as a
// folder fails with ELOOP; ".." that climbs above the root fails with EACCES.
//
// One object per call, on one thread.
#pragma once

#include <string>
#include <vector>

namespace Kest::Platform {

// The name of the folder below which links are never followed.
inline constexpr const char* kConfinedRootName = "KUPS";

class ConfinedPath {
 public:
  // Splits path ('\' read as '/'); nothing is opened yet.
  explicit ConfinedPath(const char* path);
  ~ConfinedPath();
  ConfinedPath(const ConfinedPath&) = delete;
  ConfinedPath& operator=(const ConfinedPath&) = delete;

  // True when the path names something below a root.
  bool confined() const { return confined_; }
  // The text to hand to the system when not confined ('\' turned into '/';
  // the root itself when the components below it cancel out).
  const char* plain() const { return plain_.c_str(); }

  // Opens the folder holding the last component; false with errno set (ELOOP
  // for a link on the way, EACCES for a ".." above the root).
  bool OpenParent();
  // Valid after OpenParent.
  int parentFd() const { return parentFd_; }
  const char* name() const { return parts_.back().c_str(); }

  // Whether the last component is a symbolic link (needs OpenParent).
  bool NameIsLink() const;

 private:
  bool confined_ = false;
  bool escapes_ = false;           // a ".." climbed above the root
  std::string plain_;              // path as the system takes it
  std::string root_;               // up to and with the last "KUPS"
  std::vector<std::string> parts_; // components below the root, resolved
  int parentFd_ = -1;              // owned; -1 until OpenParent
};

}  // namespace Kest::Platform
