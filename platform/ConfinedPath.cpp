#include "platform/ConfinedPath.h"

#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string_view>
#include <utility>

#include "platform/FileSystem.h"
#include "platform/Win32Error.h"

namespace Kest::Platform {
namespace {

constexpr int kWalkFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW;

// After a failed open of `name` in `directory`: a link reads as ELOOP.
void SetWalkError(FileSystem& fs, int directory, const char* name, int err) {
  FileStatus status;
  if ((err == ENOTDIR || err == ELOOP) && fs.StatusAt(directory, name, &status, false) &&
      status.isSymlink) {
    SetLastError(kErrorCantResolveFilename, ELOOP);
  } else if (err == ENOENT) {
    SetLastError(kErrorPathNotFound, ENOENT);
  } else {
    SetLastErrorFromErrno(err);
  }
}

// Calls `each` with every component of `rest` ('/' separated) but the empty
// ones and "."; stops at the first call that returns false.
template <class Each>
bool ForEachComponent(std::string_view rest, Each each) {
  for (size_t start = 0; start <= rest.size();) {
    size_t end = rest.find('/', start);
    if (end == std::string_view::npos) end = rest.size();
    const std::string_view part = rest.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (!each(part)) return false;
  }
  return true;
}

// The folders below `directory` in one call that follows no link on the
// way (the folders hold no "." nor ".."), so it accepts exactly what the
// walk by components accepts; -1 when it fails or the kernel lacks it.
int OpenFoldersWithoutLinks(int directory, const std::string_view* folders, size_t count) {
  std::string relative;
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) relative += '/';
    relative.append(folders[i]);
  }
  open_how how{};
  how.flags = kWalkFlags | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(::syscall(SYS_openat2, directory, relative.c_str(), &how, sizeof how));
}

// Opens each of `folders` (count > 0) below the open folder `top` without
// following any link; `*directory` receives the last one, owned by the
// caller. `top` stays open.
bool WalkFrom(FileSystem& fs, int top, const std::string_view* folders, size_t count,
              bool createDirectories, int* directory) {
  // Most walks succeed: one call for all folders. A failure walks again by
  // components, for its precise error or to create the missing folders.
  const int all = OpenFoldersWithoutLinks(top, folders, count);
  if (all >= 0) {
    *directory = all;
    return true;
  }
  int current = top;
  auto release = [&current, top] {
    if (current != top) ::close(current);
  };
  std::string component;
  for (size_t i = 0; i < count; ++i) {
    component.assign(folders[i]);
    int next = fs.OpenAt(current, component.c_str(), kWalkFlags, 0);
    if (next < 0 && GetLastErrno() == ENOENT && createDirectories) {
      if (fs.MakeDirectoryAt(current, component.c_str()) || GetLastErrno() == EEXIST) {
        next = fs.OpenAt(current, component.c_str(), kWalkFlags, 0);
      }
    }
    if (next < 0) {
      SetWalkError(fs, current, component.c_str(), GetLastErrno());
      release();
      return false;
    }
    release();
    current = next;
  }
  *directory = current;
  return true;
}

int OpenRoot(FileSystem& fs, const std::string& root) {
  return fs.OpenAt(AT_FDCWD, root.c_str(), O_PATH | O_DIRECTORY, 0);
}

// Opens `root` (following links) and then each of `folders` below it without
// following any; `*directory` receives the last one, owned by the caller.
bool Walk(FileSystem& fs, const std::string& root, const std::string_view* folders, size_t count,
          bool createDirectories, int* directory) {
  const int top = OpenRoot(fs, root);
  if (top < 0) return false;
  if (count == 0) {
    *directory = top;
    return true;
  }
  const bool ok = WalkFrom(fs, top, folders, count, createDirectories, directory);
  ::close(top);
  return ok;
}

// Counts the renames and folder removals made through the FileSystem layer;
// a walk cache whose count differs drops what it keeps. Release/acquire: a
// thread that reads the new count also sees the change behind it.
std::atomic<uint64_t> g_folderChanges{0};

thread_local ConfinedWalkCache* t_walkCache = nullptr;

// The roots of the live RepositoryRootScopes.
struct KnownRoots {
  std::mutex mutex;
  std::vector<std::string> roots;  // guarded by mutex
};

KnownRoots& Known() {
  static KnownRoots* known = new KnownRoots;  // used until the process ends
  return *known;
}

std::string PlainRoot(std::string root) {
  std::replace(root.begin(), root.end(), '\\', '/');
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

// The end of the shortest known root that `plain` lies below, or npos.
size_t KnownRootEnd(const std::string& plain) {
  KnownRoots& known = Known();
  std::lock_guard hold(known.mutex);
  size_t best = std::string::npos;
  for (const std::string& root : known.roots) {
    const size_t end = root.size();
    if (end < 2 || end >= best) continue;  // "/" names no repository
    if (plain.size() > end + 1 && plain.compare(0, end, root) == 0 && plain[end] == '/')
      best = end;
  }
  return best;
}

}  // namespace

RepositoryRootScope::RepositoryRootScope(std::string root) : root_(PlainRoot(std::move(root))) {
  KnownRoots& known = Known();
  std::lock_guard hold(known.mutex);
  known.roots.push_back(root_);
}

RepositoryRootScope::~RepositoryRootScope() {
  KnownRoots& known = Known();
  std::lock_guard hold(known.mutex);
  const auto found = std::find(known.roots.begin(), known.roots.end(), root_);
  if (found != known.roots.end()) known.roots.erase(found);
}

ConfinedLocation::ConfinedLocation(ConfinedLocation&& other) noexcept
    : directory_(std::exchange(other.directory_, AT_FDCWD)),
      kept_(std::move(other.kept_)),
      name_(std::move(other.name_)) {}

ConfinedLocation& ConfinedLocation::operator=(ConfinedLocation&& other) noexcept {
  if (this != &other) {
    if (directory_ != AT_FDCWD && !kept_) ::close(directory_);
    directory_ = std::exchange(other.directory_, AT_FDCWD);
    kept_ = std::move(other.kept_);
    name_ = std::move(other.name_);
  }
  return *this;
}

ConfinedLocation::~ConfinedLocation() {
  if (directory_ != AT_FDCWD && !kept_) ::close(directory_);
}

struct ConfinedWalkCache::Folder {
  explicit Folder(int descriptor) : fd(descriptor) {}
  ~Folder() { ::close(fd); }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  const int fd;  // O_PATH, opened by a walk
};

ConfinedWalkCache::ConfinedWalkCache(size_t capacity)
    : capacity_(std::max<size_t>(capacity, 2)),  // a root and one folder
      active_(t_walkCache == nullptr),
      generation_(g_folderChanges.load(std::memory_order_acquire)) {
  if (active_) t_walkCache = this;
}

ConfinedWalkCache::~ConfinedWalkCache() {
  if (active_) t_walkCache = nullptr;
}

void ConfinedWalkCache::DropAllWhenChanged() {
  const uint64_t now = g_folderChanges.load(std::memory_order_acquire);
  if (now == generation_) return;
  entries_.clear();
  generation_ = now;
}

std::shared_ptr<ConfinedWalkCache::Folder> ConfinedWalkCache::Lookup(const std::string& key) {
  for (Entry& entry : entries_) {
    if (entry.key == key) {
      entry.lastUse = ++clock_;
      return entry.folder;
    }
  }
  return nullptr;
}

void ConfinedWalkCache::Keep(std::string key, std::shared_ptr<Folder> folder) {
  Entry entry{std::move(key), std::move(folder), ++clock_};
  if (entries_.size() < capacity_) {
    entries_.push_back(std::move(entry));
    return;
  }
  auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                 [](const Entry& a, const Entry& b) { return a.lastUse < b.lastUse; });
  *oldest = std::move(entry);  // a location still using it keeps it open
}

bool ConfinedWalkCache::Find(FileSystem& fs, const std::string& root,
                             const std::string_view* folders, size_t count,
                             ConfinedLocation* out) {
  DropAllWhenChanged();
  scratch_.assign(root);
  scratch_ += '\0';
  const size_t rootKeyLength = scratch_.size();
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) scratch_ += '/';
    scratch_.append(folders[i]);
  }
  std::shared_ptr<Folder> folder = Lookup(scratch_);
  if (folder == nullptr) {
    std::string rootKey = scratch_.substr(0, rootKeyLength);
    std::shared_ptr<Folder> top = Lookup(rootKey);
    if (top == nullptr) {
      const int fd = OpenRoot(fs, root);
      if (fd < 0) return false;
      top = std::make_shared<Folder>(fd);
      Keep(std::move(rootKey), top);
    }
    if (count == 0) {
      folder = std::move(top);
    } else {
      int fd = -1;
      if (!WalkFrom(fs, top->fd, folders, count, false, &fd)) return false;
      folder = std::make_shared<Folder>(fd);
      Keep(scratch_, folder);
    }
  }
  out->directory_ = folder->fd;
  out->kept_ = std::move(folder);
  return true;
}

void NoteFolderChange() { g_folderChanges.fetch_add(1, std::memory_order_release); }

const std::string* FindConfiningRoot(const std::vector<std::string>& roots,
                                     const std::string& path) {
  for (const std::string& root : roots) {
    if (root.empty()) continue;
    const size_t length = root.back() == '/' ? root.size() - 1 : root.size();
    if (path.size() > length + 1 && path.compare(0, length, root, 0, length) == 0 &&
        path[length] == '/') {
      return &root;
    }
  }
  return nullptr;
}

bool LocatePath(const std::vector<std::string>& roots, const std::string& path,
                bool createDirectories, ConfinedLocation* out) {
  *out = ConfinedLocation();
  if (path.find('\0') != std::string::npos) {
    SetLastError(kErrorInvalidName, EINVAL);
    return false;
  }
  const std::string* root = FindConfiningRoot(roots, path);
  if (root == nullptr) {
    out->name_ = path;
    return true;
  }
  const size_t rootLength = root->back() == '/' ? root->size() - 1 : root->size();
  const std::string rootPath = rootLength == 0 ? std::string("/") : root->substr(0, rootLength);
  std::vector<std::string_view> parts;
  const bool plain = ForEachComponent(std::string_view(path).substr(rootLength + 1),
                                      [&](std::string_view part) {
                                        parts.push_back(part);
                                        return part != "..";
                                      });
  if (!plain) {
    SetLastError(kErrorInvalidName, EINVAL);
    return false;
  }
  if (parts.empty()) {
    out->name_ = rootPath;
    return true;
  }
  int directory = -1;
  if (!Walk(GetFileSystem(), rootPath, parts.data(), parts.size() - 1, createDirectories,
            &directory)) {
    return false;
  }
  out->directory_ = directory;
  out->name_ = parts.back();
  return true;
}

bool LocateRepositoryPath(FileSystem& fs, const char* path, ConfinedLocation* out) {
  *out = ConfinedLocation();
  std::string plain = path ? path : "";
  std::replace(plain.begin(), plain.end(), '\\', '/');

  // The root an operation named, else the end of the last component named
  // exactly like the root.
  size_t rootEnd = KnownRootEnd(plain);
  if (rootEnd == std::string::npos) {
    for (size_t start = 0; start <= plain.size();) {
      size_t end = plain.find('/', start);
      if (end == std::string::npos) end = plain.size();
      if (plain.compare(start, end - start, kConfinedRootName) == 0) rootEnd = end;
      start = end + 1;
    }
  }
  if (rootEnd == std::string::npos || rootEnd == plain.size()) {
    out->name_ = std::move(plain);
    return true;
  }

  std::vector<std::string_view> parts;
  const bool inside = ForEachComponent(std::string_view(plain).substr(rootEnd + 1),
                                       [&](std::string_view part) {
                                         if (part != "..") {
                                           parts.push_back(part);
                                         } else if (parts.empty()) {
                                           return false;
                                         } else {
                                           parts.pop_back();
                                         }
                                         return true;
                                       });
  if (!inside) {
    SetLastError(kErrorAccessDenied, EACCES);
    return false;
  }
  std::string root = plain.substr(0, rootEnd);
  if (parts.empty()) {
    out->name_ = std::move(root);
    return true;
  }
  if (t_walkCache != nullptr) {
    if (!t_walkCache->Find(fs, root, parts.data(), parts.size() - 1, out)) return false;
    out->name_ = parts.back();
    return true;
  }
  int directory = -1;
  if (!Walk(fs, root, parts.data(), parts.size() - 1, false, &directory)) return false;
  out->directory_ = directory;
  out->name_ = parts.back();
  return true;
}

}  // namespace Kest::Platform
