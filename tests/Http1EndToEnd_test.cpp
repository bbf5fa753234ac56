// The test host over HTTP/1.1 as outside peers see it: curl, socat and
// python's http.client, driven by the scripts in tests/scripts (one per
// theme; each prints a line per failed case and exits non-zero on any).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/TestHost.h"

extern char** environ;

namespace Kest {
namespace {

using Testing::TestHost;

constexpr const char* kToken = "end-to-end-token";
// Longest run of one script; each of its requests has its own shorter limit.
constexpr int kScriptTimeoutMs = 180000;

struct ProcessRun {
  // Exit status; -1 when the process could not start or was killed.
  int status = -1;
  // Standard output and standard error together.
  std::string output;
};

// Runs argv to its end (at most timeoutMs, then its process group is killed).
ProcessRun RunProcess(const std::vector<std::string>& args, int timeoutMs) {
  ProcessRun run;
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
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
  bool killed = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(-pid, SIGKILL);
      killed = true;
      run.output += "\n[killed after " + std::to_string(timeoutMs) + " ms]";
      break;
    }
    pollfd entry{pipeFds[0], POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(left.count())) < 0) continue;
    char chunk[4096];
    const ssize_t n = ::read(pipeFds[0], chunk, sizeof chunk);
    if (n <= 0) break;
    run.output.append(chunk, static_cast<size_t>(n));
  }
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!killed && WIFEXITED(status)) run.status = WEXITSTATUS(status);
  return run;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class Http1EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    char folder[] = "/tmp/kest-http-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    folder_ = folder;
    errorLog_ = folder_ + "/host-stderr.txt";
    host_.SetErrorOutput(errorLog_);
  }

  void TearDown() override {
    // A clean exit: no leak, no stuck thread.
    if (started_) {
      EXPECT_EQ(host_.Stop(), 0) << HostLog();
    }
    std::remove(errorLog_.c_str());
    ::rmdir(folder_.c_str());
  }

  void StartHost(std::vector<std::string> options = {}) {
    options.push_back(std::string("--token=") + kToken);
    ASSERT_TRUE(host_.Start(options));
    started_ = true;
  }

  // Runs tests/scripts/<name> against the host; every failed case is one
  // line of its output.
  void RunScript(const std::string& name) {
    const ProcessRun run = RunProcess(
        {"/usr/bin/python3", "-B", std::string(KEST_SOURCE_DIR) + "/tests/scripts/" + name,
         "--port", std::to_string(host_.Port()), "--token", kToken},
        kScriptTimeoutMs);
    EXPECT_EQ(run.status, 0) << run.output << "\nhost log:\n" << HostLog();
  }

  std::string HostLog() const { return ReadFile(errorLog_); }

  TestHost host_;
  bool started_ = false;
  std::string folder_;
  std::string errorLog_;
};

TEST_F(Http1EndToEnd, PingCredentialsMethodsAndResponseFormats) {
  StartHost();
  RunScript("http_basics.py");
}

TEST_F(Http1EndToEnd, EchoAcrossRequestAndResponseFormats) {
  StartHost();
  RunScript("http_echo.py");
}

TEST_F(Http1EndToEnd, RawRequestFramingThroughSocat) {
  StartHost();
  RunScript("http_framing.py");
}

TEST_F(Http1EndToEnd, ArgumentsFromPathQueryHeadersFormsAndMultipart) {
  StartHost();
  RunScript("http_binding.py");
}

TEST_F(Http1EndToEnd, JsonRpcPostedToTheBasePath) {
  StartHost();
  RunScript("http_rpc.py");
}

TEST_F(Http1EndToEnd, CompressedResponses) {
  StartHost({"--compression-level=6"});
  RunScript("http_compression.py");
}

TEST_F(Http1EndToEnd, StreamedResponseAndRequestBodies) {
  StartHost();
  RunScript("http_streaming.py");
}

TEST_F(Http1EndToEnd, SecureOnlyRefusesPlainConnections) {
  StartHost({"--secure-only"});
  const std::string url = "http://127.0.0.1:" + std::to_string(host_.Port()) + "/test/v1/ping";
  const ProcessRun run = RunProcess(
      {"/usr/bin/curl", "-sS", "--max-time", "10", "-u", std::string("kest:") + kToken, url},
      20000);
  // 52: the server closed the connection without a reply.
  EXPECT_EQ(run.status, 52) << run.output;
  EXPECT_EQ(run.output.find("pong"), std::string::npos) << run.output;
  const std::string line =
      "RemotingServer: Refusing HTTP connection because only secured HTTP connections are "
      "allowed.";
  // The log line may reach the file a little after the connection closed.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (HostLog().find(line) == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(HostLog().find(line), std::string::npos) << HostLog();
}

TEST_F(Http1EndToEnd, ResponseLogNamesTheRouteNotThePath) {
  StartHost();
  const std::string base = "http://127.0.0.1:" + std::to_string(host_.Port());
  const std::string secret = "secret-path-value-4711";
  struct Case {
    const char* name;
    std::string url;
    // A text of the answer.
    std::string answer;
  };
  const Case cases[] = {
      {"answered", base + "/test/v1/bind/" + secret, secret},
      {"refused binding", base + "/test/v1/bind/" + secret + "?nope=1", "Unknown argument"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessRun run = RunProcess({"/usr/bin/curl", "-sS", "--max-time", "10", "-u",
                                       std::string("kest:") + kToken, c.url},
                                      20000);
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find(c.answer), std::string::npos) << run.output;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (HostLog().find("/test/v1/bind/{id}") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::string log = HostLog();
  EXPECT_NE(log.find("/test/v1/bind/{id}"), std::string::npos) << log;
  EXPECT_EQ(log.find(secret), std::string::npos) << log;
}

}  // namespace
}  // namespace Kest
