#include "platform/FileDetails.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace Kest::Platform {
namespace {

bool SameFile(const std::string& path, dev_t device, ino_t inode) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && st.st_dev == device && st.st_ino == inode;
}

// The process ids under /proc, lowest first.
std::vector<long> ProcessIds() {
  std::vector<DirectoryEntry> entries;
  std::vector<long> ids;
  if (!GetFileSystem().ReadDirectory("/proc", &entries)) return ids;
  for (const DirectoryEntry& entry : entries) {
    char* end = nullptr;
    const long id = std::strtol(entry.name.c_str(), &end, 10);
    if (!entry.name.empty() && end != nullptr && *end == '\0' && id > 0) ids.push_back(id);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

bool HoldsFile(long id, dev_t device, ino_t inode) {
  const std::string base = "/proc/" + std::to_string(id);
  if (SameFile(base + "/exe", device, inode)) return true;
  std::vector<DirectoryEntry> descriptors;
  if (!GetFileSystem().ReadDirectory((base + "/fd").c_str(), &descriptors)) return false;
  for (const DirectoryEntry& descriptor : descriptors) {
    if (SameFile(base + "/fd/" + descriptor.name, device, inode)) return true;
  }
  return false;
}

std::string ProcessName(long id) {
  const std::string base = "/proc/" + std::to_string(id);
  char target[4096];
  const ssize_t n = ::readlink((base + "/exe").c_str(), target, sizeof target - 1);
  if (n > 0) {
    std::string path(target, static_cast<size_t>(n));
    const std::string deleted = " (deleted)";
    if (path.size() > deleted.size() &&
        path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0) {
      path.resize(path.size() - deleted.size());
    }
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
  }
  std::ifstream comm(base + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

int ReadFlag(const std::string& path) {
  std::ifstream file(path);
  int value = -1;
  if (!(file >> value) || (value != 0 && value != 1)) return -1;
  return value;
}

}  // namespace

HolderLookup FindProcessHoldingFile(const std::string& path, std::string* name) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return HolderLookup::kNoProcess;
  bool found = false;
  for (const long id : ProcessIds()) {
    if (!HoldsFile(id, st.st_dev, st.st_ino)) continue;
    found = true;
    *name = ProcessName(id);
    if (!name->empty()) return HolderLookup::kFound;
  }
  return found ? HolderLookup::kNoName : HolderLookup::kNoProcess;
}

uint32_t GetEffectiveUserId() { return static_cast<uint32_t>(::geteuid()); }
uint32_t GetEffectiveGroupId() { return static_cast<uint32_t>(::getegid()); }

bool GetNearestExistingStatus(const std::string& path, FileStatus* out) {
  std::string current = path.empty() ? std::string(".") : path;
  while (true) {
    if (GetFileSystem().LinkStatus(current.c_str(), out)) return true;
    while (current.size() > 1 && current.back() == '/') current.pop_back();
    const size_t slash = current.rfind('/');
    if (slash == std::string::npos) return GetFileSystem().LinkStatus(".", out);
    if (slash == 0) return GetFileSystem().LinkStatus("/", out);
    current.resize(slash);
  }
}

int GetRotationalFlag(uint64_t device, const std::string& sysRoot) {
  const std::string block = sysRoot + "/dev/block/" +
                            std::to_string(major(static_cast<dev_t>(device))) + ":" +
                            std::to_string(minor(static_cast<dev_t>(device)));
  // A partition has no queue of its own: its disk is the parent directory.
  struct stat st;
  const bool partition = ::stat((block + "/partition").c_str(), &st) == 0;
  return ReadFlag(block + (partition ? "/../queue/rotational" : "/queue/rotational"));
}

}  // namespace Kest::Platform
