/*
 * Lists the names of this process's threads by walking /proc/self/task, and counts exact matches
 * in a list read anew for each call.
 */
#include "patcher/pipeline/tests/ThreadNames.h"

#include <dirent.h>

#include <algorithm>
#include <fstream>

namespace Kest::PipelineTesting {

std::vector<std::string> ThreadNames() {
  std::vector<std::string> names;
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return names;
  while (const dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    // A thread that has ended since readdir leaves `name` empty, and the empty string is still
    // listed.
    std::getline(comm, name);
    names.push_back(name);
  }
  ::closedir(tasks);
  return names;
}

size_t CountThreadsNamed(const std::string& name) {
  const auto names = ThreadNames();
  return static_cast<size_t>(std::count(names.begin(), names.end(), name));
}

}  // namespace Kest::PipelineTesting
