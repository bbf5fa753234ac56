#include "platform/ConfinedPath.h"

#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>

#include "platform/FileSystem.h"
#include "platform/Win32Error.h"

namespace Kest::Platform {
namespace {

constexpr int kWalkFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW;

// After a failed open of `name` in `directory`: a link reads as ELOOP.
void SetWalkError(int directory, const char* name, int err) {
  FileStatus status;
  if ((err == ENOTDIR || err == ELOOP) &&
      GetFileSystem().StatusAt(directory, name, &status, false) && status.isSymlink) {
    SetLastError(kErrorCantResolveFilename, ELOOP);
  } else if (err == ENOENT) {
    SetLastError(kErrorPathNotFound, ENOENT);
  } else {
    SetLastErrorFromErrno(err);
  }
}

}  // namespace

ConfinedLocation::ConfinedLocation(ConfinedLocation&& other) noexcept
    : directory_(std::exchange(other.directory_, AT_FDCWD)), name_(std::move(other.name_)) {}

ConfinedLocation& ConfinedLocation::operator=(ConfinedLocation&& other) noexcept {
  if (this != &other) {
    if (directory_ != AT_FDCWD) ::close(directory_);
    directory_ = std::exchange(other.directory_, AT_FDCWD);
    name_ = std::move(other.name_);
  }
  return *this;
}

ConfinedLocation::~ConfinedLocation() {
  if (directory_ != AT_FDCWD) ::close(directory_);
}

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
  FileSystem& fs = GetFileSystem();
  const std::string rootPath = rootLength == 0 ? std::string("/") : root->substr(0, rootLength);
  int directory = fs.OpenAt(AT_FDCWD, rootPath.c_str(), O_PATH | O_DIRECTORY, 0);
  if (directory < 0) return false;
  const std::string_view rest = std::string_view(path).substr(rootLength + 1);
  size_t start = 0;
  while (true) {
    const size_t slash = rest.find('/', start);
    const std::string component(rest.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (component == "..") {
      ::close(directory);
      SetLastError(kErrorInvalidName, EINVAL);
      return false;
    }
    if (slash == std::string_view::npos) {
      out->directory_ = directory;
      out->name_ = component.empty() ? std::string(".") : component;
      return true;
    }
    start = slash + 1;
    if (component.empty() || component == ".") continue;
    int next = fs.OpenAt(directory, component.c_str(), kWalkFlags, 0);
    if (next < 0 && GetLastErrno() == ENOENT && createDirectories) {
      if (fs.MakeDirectoryAt(directory, component.c_str()) || GetLastErrno() == EEXIST) {
        next = fs.OpenAt(directory, component.c_str(), kWalkFlags, 0);
      }
    }
    if (next < 0) {
      SetWalkError(directory, component.c_str(), GetLastErrno());
      ::close(directory);
      return false;
    }
    ::close(directory);
    directory = next;
  }
}

}  // namespace Kest::Platform
