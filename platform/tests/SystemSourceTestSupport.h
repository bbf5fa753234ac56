// Helpers for tests of the system source and its users: a guard that points
// the source at a recorded or made-up tree, and the output of a command.
#pragma once

#include <cstdio>
#include <set>
#include <sstream>
#include <string>

#include "platform/SystemSource.h"

namespace Kest::TestSupport {

// The recorded trees of platform/tests/data/.
inline std::string SystemTreeData(const std::string& name) {
  return std::string(KEST_SOURCE_DIR) + "/platform/tests/data/" + name;
}

// Reads the system below `root` (and, when given, with these uname values)
// until destroyed; then the real system again.
class ScopedSystemRoot {
 public:
  explicit ScopedSystemRoot(const std::string& root) { Platform::SystemSource::SetRootForTesting(root); }
  ScopedSystemRoot(const std::string& root, const Platform::UnameValues& uname) : ScopedSystemRoot(root) {
    Platform::SystemSource::SetUnameForTesting(uname);
  }
  ~ScopedSystemRoot() {
    Platform::SystemSource::SetRootForTesting("");
    Platform::SystemSource::UseRealUnameForTesting();
  }
  ScopedSystemRoot(const ScopedSystemRoot&) = delete;
  ScopedSystemRoot& operator=(const ScopedSystemRoot&) = delete;
};

// The standard output of a shell command (a test's own fixed text); empty
// when it cannot run.
inline std::string CommandOutput(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char chunk[4096];
  size_t n = 0;
  while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, n);
  ::pclose(pipe);
  return out;
}

// The number of distinct (core, socket) pairs that lscpu reports.
inline size_t LscpuCorePairs() {
  std::istringstream lines(CommandOutput("lscpu -p=CORE,SOCKET 2>/dev/null"));
  std::set<std::string> pairs;
  for (std::string line; std::getline(lines, line);)
    if (!line.empty() && line[0] != '#') pairs.insert(line);
  return pairs.size();
}

}  // namespace Kest::TestSupport
