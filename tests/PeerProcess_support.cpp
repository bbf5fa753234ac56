/*
 * Runs an outside program in a process group of its own, with both output streams on one pipe, and
 * bounds the whole run by a single deadline. The parent first reads until the pipe ends, then
 * waits for the exit. Running out of time in either phase kills the group and appends a note to
 * the output. The remaining functions build on this runner or tidy text for comparisons.
 */
#include "tests/PeerProcess.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <sstream>

extern char** environ;

namespace Kest::Testing {

ProcessRun RunProcess(const std::vector<std::string>& args, int timeoutMs,
                      const std::string& inputPath) {
  ProcessRun run;
  int pipeFds[2];
  // Close-on-exec keeps the pipe's own descriptors out of the child; the dup2 copies below lack
  // the flag and survive. A stray write end in the child would delay the end of output.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, inputPath.c_str(), O_RDONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the child leader of a new group numbered by its pid, so the kill of -pid also
  // reaches what it started.
  posix_spawnattr_setpgroup(&attributes, 0);
  std::vector<std::string> copies = args;
  std::vector<char*> argv;
  for (std::string& arg : copies) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned =
      posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(pipeFds[1]);
  if (spawned != 0) {
    ::close(pipeFds[0]);
    run.output = "cannot start " + args[0];
    return run;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               deadline - std::chrono::steady_clock::now())
        .count();
  };
  bool killed = false;
  auto killAtLimit = [&] {
    ::kill(-pid, SIGKILL);
    killed = true;
    run.output += "\n[killed after " + std::to_string(timeoutMs) + " ms]";
  };
  // Output until its end; a poll that times out is the deadline.
  for (;;) {
    // Recomputed each round, so a peer that keeps printing cannot extend its limit.
    const int64_t wait = left();
    if (wait <= 0) {
      killAtLimit();
      break;
    }
    pollfd entry{pipeFds[0], POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(wait));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      killAtLimit();
      break;
    }
    if (ready < 0) break;
    char chunk[4096];
    const ssize_t n = ::read(pipeFds[0], chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    run.output.append(chunk, static_cast<size_t>(n));
  }
  ::close(pipeFds[0]);
  // A peer that closed its output may still hang: its exit is bounded too.
  int status = 0;
  while (!killed && ::waitpid(pid, &status, WNOHANG) == 0) {
    if (left() <= 0) {
      killAtLimit();
      break;
    }
    ::usleep(2000);
  }
  // A killed child is still reaped, or it would stay a zombie; status keeps its -1.
  if (killed) ::waitpid(pid, &status, 0);
  if (!killed && WIFEXITED(status)) run.status = WEXITSTATUS(status);
  return run;
}

ProcessRun RunTestScript(const std::string& name, uint16_t port, const std::string& token,
                         int timeoutMs) {
  return RunProcess({"/usr/bin/python3", "-B", std::string(KEST_SOURCE_DIR) + "/tests/scripts/" + name,
                     "--port", std::to_string(port), "--token", token},
                    timeoutMs);
}

std::string CompactJson(const std::string& text) {
  std::string compact;
  for (char c : text) {
    // Blanks inside strings go too: "a b" becomes "ab".
    if (c != ' ' && c != '\r' && c != '\n') compact += c;
  }
  return compact;
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace Kest::Testing
