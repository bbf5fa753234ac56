// Outside programs run by integration tests (curl, socat, python scripts):
// started from an argument vector, their output collected, every run bounded.
#pragma once

#include <cstdint>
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

// Runs tests/scripts/<name> with Debian's python3 against the host at port
// with token; every failed case is one line of its output.
ProcessRun RunTestScript(const std::string& name, uint16_t port, const std::string& token,
                         int timeoutMs);

// The whole file at path; empty when it cannot be read.
std::string ReadWholeFile(const std::string& path);

// JSON text without its layout whitespace (for texts that hold no blanks).
std::string CompactJson(const std::string& text);

}  // namespace Kest::Testing
