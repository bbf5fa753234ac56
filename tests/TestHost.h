// A running remoting-testhost (or another host that prints its port the same
// way) for one test: started with its options, its port read from the first
// line of its output, stopped with SIGTERM at the end. Every wait is bounded.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Kest::Testing {

class LineClient;

class TestHost {
 public:
  TestHost() = default;
  // A host started from executable (a path) in place of remoting-testhost.
  explicit TestHost(std::string executable) : executable_(std::move(executable)) {}
  TestHost(const TestHost&) = delete;
  TestHost& operator=(const TestHost&) = delete;
  // Stop, when still running.
  ~TestHost();

  // Starts the host with options; false when it does not print its port
  // within 20 s.
  bool Start(const std::vector<std::string>& options = {});
  // Standard error of hosts started afterwards goes to the file at path
  // (created or emptied); empty: inherited.
  void SetErrorOutput(std::string path) { errorPath_ = std::move(path); }
  // SIGTERM, then the exit status (a wait of at most 20 s, then SIGKILL):
  // 0 for a clean exit, -1 when it had to be killed.
  int Stop();
  // Waits (at most timeoutMs) for the host to end on its own: its exit
  // status as Stop gives it, or -1 when it is still running.
  int WaitForExit(int timeoutMs);
  uint16_t Port() const { return port_; }
  pid_t Pid() const { return pid_; }

 private:
  // Waits (at most timeoutMs) for the exit and reads its status.
  std::optional<int> Reap(int timeoutMs);

  std::string executable_ = KEST_TESTHOST;
  pid_t pid_ = -1;
  int output_ = -1;
  uint16_t port_ = 0;
  std::string errorPath_;
};

// A file for a host's standard error in a temporary folder of its own; both
// are removed with it.
class HostErrorLog {
 public:
  HostErrorLog() = default;
  HostErrorLog(const HostErrorLog&) = delete;
  HostErrorLog& operator=(const HostErrorLog&) = delete;
  ~HostErrorLog();

  // Creates the folder; false when it cannot.
  bool Create(const std::string& prefix);
  const std::string& Path() const { return path_; }
  // What the host wrote so far.
  std::string Read() const;

 private:
  std::string folder_;
  std::string path_;
};

// Connects client to the host's test transport at port and authenticates it
// with token; false when either fails.
bool OpenTestConnection(LineClient& client, uint16_t port, const std::string& token);

}  // namespace Kest::Testing
