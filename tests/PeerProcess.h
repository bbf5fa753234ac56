// Outside programs run by integration tests (curl, socat, python scripts):
// started from an argument vector, their output collected, every run bounded.
#pragma once

#include <string>
#include <vector>

namespace Kest::Testing {

struct ProcessRun {
  // Exit status; -1 when the process could not start or was killed.
  int status = -1;
  // Standard output and standard error together.
  std::string output;
};

// Runs args (args[0] a path) with standard input from inputPath to its end,
// at most timeoutMs; then its process group is killed.
ProcessRun RunProcess(const std::vector<std::string>& args, int timeoutMs,
                      const std::string& inputPath = "/dev/null");

// The whole content of the file at path; empty when it cannot be read.
std::string ReadFileText(const std::string& path);

}  // namespace Kest::Testing
