// The test host over HTTP/1.1 as outside peers see it: curl, socat and
// python's http.client, driven by the scripts in tests/scripts (one per
// theme; each prints a line per failed case and exits non-zero on any).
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

#include "tests/PeerProcess.h"
#include "tests/TestHost.h"

namespace Kest {
namespace {

using Testing::ProcessRun;
using Testing::ReadFileText;
using Testing::RunProcess;
using Testing::TestHost;

constexpr const char* kToken = "end-to-end-token";
// Longest run of one script; each of its requests has its own shorter limit.
constexpr int kScriptTimeoutMs = 180000;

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

  std::string HostLog() const { return ReadFileText(errorLog_); }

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
