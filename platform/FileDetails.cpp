/*
 * Answers questions about files from stat, /proc and /sys: who holds one open, whether a path
 * still names it, and what kind of disk it is on. Files are compared by device and inode, so
 * different paths or links to one file count as the same. FindProcessHoldingFile takes the
 * identity once and lets FindProcessWithFileOpen walk the processes, with a callback deciding
 * which match to accept. Processes may exit during the walk; their entries then fail to stat and
 * simply do not match.
 */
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

// The numeric names in a /proc folder, lowest first.
std::vector<long> NumericEntries(const std::string& folder) {
  std::vector<DirectoryEntry> entries;
  std::vector<long> numbers;
  if (!GetFileSystem().ReadDirectoryKinds(folder.c_str(), &entries)) return numbers;
  for (const DirectoryEntry& entry : entries) {
    char* end = nullptr;
    const long number = std::strtol(entry.name.c_str(), &end, 10);
    // The whole name must be a number: "123" is kept, while "self" and "12a" stop strtol early and
    // are dropped.
    if (!entry.name.empty() && *end == '\0' && number >= 0) numbers.push_back(number);
  }
  // Sorting numerically puts 9 before 10 and gives callers the lowest process id first.
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

std::string ProcessName(long id) {
  const std::string base = "/proc/" + std::to_string(id);
  char target[4096];
  // readlink does not terminate its result, so the string below is built from the returned length.
  const ssize_t n = ::readlink((base + "/exe").c_str(), target, sizeof target - 1);
  if (n > 0) {
    std::string path(target, static_cast<size_t>(n));
    const std::string deleted = " (deleted)";
    // The kernel adds this suffix when the running executable has been unlinked: "/opt/tool
    // (deleted)" becomes "tool".
    if (path.size() > deleted.size() &&
        path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0) {
      path.resize(path.size() - deleted.size());
    }
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
  }
  // The exe link may be unreadable, for instance for a kernel thread or another user's process. If
  // comm cannot be read either, the name stays empty.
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

// Plain stat calls: they leave the thread's last error alone, so a caller
// may test identity between a failed call and its report.
bool PathNamesFile(const std::string& path, const FileStatus& file) {
  struct stat named {};
  return ::stat(path.c_str(), &named) == 0 && named.st_dev == file.device && named.st_ino == file.inode;
}

bool DescriptorMatchesPath(int fd, const std::string& path) {
  struct stat open {};
  if (::fstat(fd, &open) != 0) return false;
  FileStatus file;
  file.device = open.st_dev;
  file.inode = open.st_ino;
  return PathNamesFile(path, file);
}

long FindProcessWithFileOpen(const FileStatus& file, bool executables,
                             const std::function<bool(long process, long descriptor)>& matches) {
  for (const long process : NumericEntries("/proc")) {
    // 0 is the return value for no process found, so it must not be a candidate.
    if (process == 0) continue;
    const std::string base = "/proc/" + std::to_string(process);
    if (executables && PathNamesFile(base + "/exe", file) && matches(process, kExecutableDescriptor)) {
      return process;
    }
    // If a process's fd folder cannot be read, the list is empty and the walk moves on to the next
    // process.
    for (const long descriptor : NumericEntries(base + "/fd")) {
      if (PathNamesFile(base + "/fd/" + std::to_string(descriptor), file) && matches(process, descriptor)) {
        return process;
      }
    }
  }
  return 0;
}

HolderLookup FindProcessHoldingFile(const std::string& path, std::string* name) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return HolderLookup::kNoProcess;
  FileStatus file;
  file.device = st.st_dev;
  file.inode = st.st_ino;
  long named = 0;  // the last process whose name was read
  const long holder = FindProcessWithFileOpen(file, true, [&](long process, long) {
    // A process may hold the file through several descriptors; its name is read once, and an empty
    // one is not tried again. Returning false lets the walk continue to a process whose name can
    // be read.
    if (process == named) return false;
    named = process;
    *name = ProcessName(process);
    return !name->empty();
  });
  if (holder != 0) return HolderLookup::kFound;
  // A nonzero value here means that holders were seen but all their names came back empty.
  return named != 0 ? HolderLookup::kNoName : HolderLookup::kNoProcess;
}

uint32_t GetEffectiveUserId() { return static_cast<uint32_t>(::geteuid()); }
uint32_t GetEffectiveGroupId() { return static_cast<uint32_t>(::getegid()); }

bool GetNearestExistingStatus(const std::string& path, FileStatus* out) {
  // Each round drops the last component: "/a/b/c" is tried, then "/a/b", "/a" and finally "/". A
  // relative path such as "x/y" ends at "." instead, and an empty one starts there.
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
  // For major 8 and minor 1 under "/sys" this is "/sys/dev/block/8:1".
  const std::string block = sysRoot + "/dev/block/" +
                            std::to_string(major(static_cast<dev_t>(device))) + ":" +
                            std::to_string(minor(static_cast<dev_t>(device)));
  // A partition has no queue of its own: its disk is the parent directory.
  struct stat st;
  const bool partition = ::stat((block + "/partition").c_str(), &st) == 0;
  // The block entry is a link, and ".." is resolved from the folder it points to, so it reaches
  // the partition's disk rather than "/dev/block".
  return ReadFlag(block + (partition ? "/../queue/rotational" : "/queue/rotational"));
}

}  // namespace Kest::Platform
