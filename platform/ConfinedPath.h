// Paths that must not leave a root through a symbolic link. Beneath a
// confined root every folder of a path is opened from the root's descriptor
// with O_NOFOLLOW|O_DIRECTORY, so a link in the tree never redirects an
// operation; the caller then works on the last component with the *at calls
// without following it. Links above and at the root are followed; a path
// outside every root is left to the system as it is.
//
// Two rules name the roots:
// - LocatePath: a list of roots (the chunk patcher's install root). A NUL
//   anywhere, or a ".." component beneath a root, fails with 123.
// - LocateRepositoryPath: the legacy patcher's repository. While a
//   RepositoryRootScope is alive, a path below its root is confined to that
//   root (the shortest of those it lies below); any other path to its last
//   component named exactly "KUPS" with more below it. '\' reads as '/';
//   ".." is resolved below the root, and one that climbs above it fails
//   with 5.
// Empty and "." components beneath a root are skipped; a path whose
// components beneath the root cancel out names the root itself (unconfined).
// A failed walk sets the last error: 3 for a missing folder, 1921 (ELOOP) for
// a link used as a folder, else the code of the errno.
//
// A ConfinedWalkCache lets one thread's repository walks keep the folders
// they opened, for a pass that looks at many files in few folders.
//
// Thread-safe: locations own (or share) their descriptors; a walk cache
// belongs to the thread that made it.
#pragma once

#include <fcntl.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace Kest::Platform {

class FileSystem;

// The name of the folder below which a repository follows no link.
inline constexpr const char* kConfinedRootName = "KUPS";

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
  // True beneath a root: the last component must not be followed.
  bool IsConfined() const { return directory_ != AT_FDCWD; }

 private:
  friend bool LocatePath(const std::vector<std::string>&, const std::string&, bool,
                         ConfinedLocation*);
  friend bool LocateRepositoryPath(FileSystem&, const char*, ConfinedLocation*);
  friend class ConfinedWalkCache;
  int directory_ = AT_FDCWD;
  // Set when directory_ is a walk cache's folder: the last holder closes it.
  std::shared_ptr<const void> kept_;
  std::string name_;
};

// Names the repository root an operation works in, for its life: paths
// below it are confined to it, so a "KUPS" component further down cannot
// move the root. Roots are compared as texts ('\' as '/', final '/'
// dropped); the same root may be named by several scopes at once.
class RepositoryRootScope {
 public:
  explicit RepositoryRootScope(std::string root);
  ~RepositoryRootScope();
  RepositoryRootScope(const RepositoryRootScope&) = delete;
  RepositoryRootScope& operator=(const RepositoryRootScope&) = delete;

 private:
  std::string root_;
};

// While alive, LocateRepositoryPath on this thread keeps the folders its
// walks open, up to `capacity` descriptors (the least recently used is
// closed first), and a path in a folder it keeps needs no walk: one call on
// the kept descriptor. A kept folder was opened as an uncached walk opens it
// (no link followed below the root), and its descriptor stays that folder,
// so a link planted in its place later is never followed. Every rename and
// folder removal through the FileSystem layer, on any thread, drops all kept
// folders at the next look-up (see NoteFolderChange). A scope made while
// another is alive on the thread does nothing; the outer one serves.
class ConfinedWalkCache {
 public:
  static constexpr size_t kDefaultCapacity = 16;
  explicit ConfinedWalkCache(size_t capacity = kDefaultCapacity);
  ~ConfinedWalkCache();
  ConfinedWalkCache(const ConfinedWalkCache&) = delete;
  ConfinedWalkCache& operator=(const ConfinedWalkCache&) = delete;

 private:
  struct Folder;
  friend bool LocateRepositoryPath(FileSystem&, const char*, ConfinedLocation*);
  // The folder `folders` (joined by '/') below `root`, from the cache or
  // walked without following links and kept; false, with the last error
  // set as an uncached walk sets it, when it cannot be walked.
  bool Find(FileSystem& fs, const std::string& root, const std::string_view* folders,
            size_t count, ConfinedLocation* out);
  std::shared_ptr<Folder> Lookup(const std::string& key);
  void Keep(std::string key, std::shared_ptr<Folder> folder);
  void DropAllWhenChanged();

  size_t capacity_;
  bool active_;  // false for a nested scope
  uint64_t generation_ = 0;  // of the folder changes when the kept were opened
  uint64_t clock_ = 0;       // the use counter behind lastUse
  struct Entry {
    std::string key;  // root, NUL, folders joined by '/'
    std::shared_ptr<Folder> folder;
    uint64_t lastUse;
  };
  std::vector<Entry> entries_;  // at most capacity_
  std::string scratch_;         // the key being looked up
};

// Tells every walk cache that folders may have moved or gone: called by the
// FileSystem layer after each rename and folder removal.
void NoteFolderChange();

// The root of `path` among `roots` (normalised texts without a final '/'),
// or null when the path is not beneath any.
const std::string* FindConfiningRoot(const std::vector<std::string>& roots,
                                     const std::string& path);

// Resolves `path` (normalised, '/' separators) against `roots`, walking
// through GetFileSystem(). With `createDirectories`, missing directories
// beneath a root are made on the way. False with the last error set.
bool LocatePath(const std::vector<std::string>& roots, const std::string& path,
                bool createDirectories, ConfinedLocation* out);

// Resolves `path` by the repository rule, walking through `fs`. False with
// the last error set.
bool LocateRepositoryPath(FileSystem& fs, const char* path, ConfinedLocation* out);

}  // namespace Kest::Platform
