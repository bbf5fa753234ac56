// The test host over HTTP/2 as outside peers see it: raw frames from
// python3-hyperframe and python3-hpack on a plain connection, and nghttp,
// h2load and curl --http2 over TLS.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "remoting/transports/SecureSocketCredentials.h"
#include "tests/PeerProcess.h"
#include "tests/TestHost.h"

namespace Kest {
namespace {

using Testing::ProcessRun;
using Testing::RunProcess;
using Testing::TestHost;

constexpr const char* kToken = "h2-end-to-end-token";
constexpr int kScriptTimeoutMs = 240000;

class Http2EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    char folder[] = "/tmp/kest-h2-e2e-XXXXXX";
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
    std::error_code error;
    std::filesystem::remove_all(folder_, error);
  }

  void StartHost(std::vector<std::string> options = {}) {
    options.push_back(std::string("--token=").append(kToken));
    ASSERT_TRUE(host_.Start(options));
    started_ = true;
  }

  // The installation's own kind of pair, made in the test's folder.
  void StartTlsHost(std::vector<std::string> options) {
    ASSERT_TRUE(GenerateLocalTlsCredentials(folder_ + "/tls"));
    options.push_back("--tls-cert=" + folder_ + "/tls/" + kTlsCertificateFileName);
    options.push_back("--tls-key=" + folder_ + "/tls/" + kTlsKeyFileName);
    StartHost(options);
  }

  void RunScript(const std::string& name, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"/usr/bin/python3", "-B",
                                     std::string(KEST_SOURCE_DIR) + "/tests/scripts/" + name,
                                     "--port", std::to_string(host_.Port()), "--token", kToken};
    args.insert(args.end(), extra.begin(), extra.end());
    const ProcessRun run = RunProcess(args, kScriptTimeoutMs);
    EXPECT_EQ(run.status, 0) << run.output << "\nhost log:\n" << HostLog();
  }

  std::string HostLog() const {
    std::ifstream in(errorLog_, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // True once the host's log holds text (a log line may come a little late).
  bool HostLogged(const std::string& text) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (HostLog().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  TestHost host_;
  bool started_ = false;
  std::string folder_;
  std::string errorLog_;
};

TEST_F(Http2EndToEnd, RawFramesByPriorKnowledge) {
  StartHost();
  RunScript("h2_frames.py");
  // The response hook saw the answers.
  EXPECT_TRUE(HostLogged("HTTP GET /test/v1/ping 200")) << HostLog();
}

TEST_F(Http2EndToEnd, PeersOverTls) {
  StartTlsHost({"--alt-svc=h2", "--compression-level=6"});
  RunScript("h2_peers.py", {"--ca", folder_ + "/tls/" + kTlsAuthorityFileName});
}

TEST_F(Http2EndToEnd, SecureOnlyRefusesThePlainPreface) {
  StartHost({"--secure-only"});
  const ProcessRun run =
      RunProcess({"/usr/bin/curl", "-sS", "--http2-prior-knowledge", "--max-time", "10", "-u",
                  std::string("kest:") + kToken,
                  "http://127.0.0.1:" + std::to_string(host_.Port()) + "/test/v1/ping"},
                 30000);
  EXPECT_NE(run.status, 0) << run.output;
  EXPECT_TRUE(HostLogged("RemotingServer: Refusing HTTP/2 connection because only secured "
                         "HTTP/2 connections are allowed."))
      << HostLog();
}

}  // namespace
}  // namespace Kest
