/*
 * Runs a host as a child process: Start spawns it with its standard output on a pipe and reads the
 * port from the first line there, and Stop or WaitForExit ends the run through Reap. The shared
 * state is pid_ and output_. A positive pid_ means a child that has not been waited for, and
 * whichever call collects it sets both back to -1. A Start that fails after the spawn leaves pid_
 * set, so a later Stop or the destructor still ends that child.
 */
#include "tests/TestHost.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

#include "remoting/server/tests/ServerFixture.h"
#include "tests/PeerProcess.h"

extern char** environ;

namespace Kest::Testing {

namespace {

constexpr int kStartTimeoutMs = 20000;
constexpr int kStopTimeoutMs = 20000;

}  // namespace

TestHost::~TestHost() {
  if (pid_ > 0) Stop();
}

bool TestHost::Start(const std::vector<std::string>& options) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copy made by dup2 loses the close-on-exec flag, so of the pipe the host inherits only its
  // standard output.
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  if (!errorPath_.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorPath_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  std::vector<std::string> args{executable_};
  args.insert(args.end(), options.begin(), options.end());
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const int spawned =
      posix_spawn(&pid_, executable_.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  output_ = pipeFds[0];
  if (spawned != 0) {
    pid_ = -1;
    return false;
  }
  std::string line;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartTimeoutMs);
  // The line may arrive in pieces, and one deadline covers them all, so slow partial output cannot
  // extend the wait.
  while (line.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd entry{output_, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[64];
    const ssize_t n = ::read(output_, chunk, sizeof chunk);
    if (n <= 0) return false;
    line.append(chunk, static_cast<size_t>(n));
  }
  // Conversion stops at the newline; text without a leading number gives 0 and is refused.
  const long port = std::strtol(line.c_str(), nullptr, 10);
  if (port <= 0 || port > 65535) return false;
  port_ = static_cast<uint16_t>(port);
  return true;
}

std::optional<int> TestHost::Reap(int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      if (output_ >= 0) ::close(output_);
      output_ = -1;
      // A death by signal maps to 128 plus its number, so SIGKILL (9) gives 137, apart from the -1
      // of a timeout.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

int TestHost::Stop() {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  if (std::optional<int> status = Reap(kStopTimeoutMs)) return *status;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
  if (output_ >= 0) ::close(output_);
  output_ = -1;
  return -1;
}

// On a timeout pid_ is kept, so Stop can still follow.
int TestHost::WaitForExit(int timeoutMs) {
  if (pid_ <= 0) return -1;
  return Reap(timeoutMs).value_or(-1);
}

HostErrorLog::~HostErrorLog() {
  if (folder_.empty()) return;
  // The file goes first because rmdir takes only an empty folder.
  std::remove(path_.c_str());
  ::rmdir(folder_.c_str());
}

bool HostErrorLog::Create(const std::string& prefix) {
  std::string folder = "/tmp/" + prefix + "-XXXXXX";
  if (::mkdtemp(folder.data()) == nullptr) return false;
  folder_ = folder;
  path_ = folder_ + "/host-stderr.txt";
  return true;
}

std::string HostErrorLog::Read() const { return ReadWholeFile(path_); }

bool OpenTestConnection(LineClient& client, uint16_t port, const std::string& token) {
  // One frame is read for two lines: TEST yields none, so the first frame answers AUTH.
  if (!client.Connect(port) || !client.Send("TEST\nAUTH kest " + token + "\n")) return false;
  std::optional<Frame> answer = client.ReadFrame();
  return answer && answer->ok;
}

}  // namespace Kest::Testing
