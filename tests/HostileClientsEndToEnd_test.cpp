// The test host against local clients that try to exhaust it, through
// tests/scripts/hostile_clients.py: connections that never finish their
// handshake or first request, peers that never read, floods of requests and
// HTTP/2 PINGs, and streamed answers to slow, fast and many readers. The
// host serves HTTPS and plain HTTP on one port; the script reads its memory
// and its server thread's CPU time from /proc.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "services/tests/TelemetrySink.h"
#include "tests/PeerProcess.h"
#include "tests/TestHost.h"

namespace Kest {
namespace {

using Testing::ProcessRun;
using Testing::RunProcess;
using Testing::TestHost;

constexpr const char* kToken = "hostile-clients-token";
constexpr int kScriptTimeoutMs = 120000;

class HostileClientsEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Memory figures of a sanitizer build would count freed blocks held in
    // its quarantine; the hosts of this suite get a small one.
    const char* inherited = std::getenv("ASAN_OPTIONS");
    hadOptions_ = inherited != nullptr;
    savedOptions_ = hadOptions_ ? inherited : "";
    const std::string options = hadOptions_ ? savedOptions_ + ":" : std::string();
    ::setenv("ASAN_OPTIONS", (options + "quarantine_size_mb=1").c_str(), 1);
  }

  static void TearDownTestSuite() {
    if (hadOptions_) {
      ::setenv("ASAN_OPTIONS", savedOptions_.c_str(), 1);
    } else {
      ::unsetenv("ASAN_OPTIONS");
    }
  }

  void SetUp() override { ASSERT_TRUE(TelemetryTesting::SharedTestPki().ok); }

  void TearDown() override {
    if (started_) {
      EXPECT_EQ(host_.Stop(), 0) << log_.Read();
    }
  }

  void StartHost(std::vector<std::string> options = {}) {
    ASSERT_TRUE(log_.Create("kest-hostile-e2e"));
    host_.SetErrorOutput(log_.Path());
    const TelemetryTesting::TestPki& pki = TelemetryTesting::SharedTestPki();
    options.push_back(std::string("--token=").append(kToken));
    options.push_back(std::string("--tls-cert=").append(pki.serverCertificate));
    options.push_back("--tls-key=" + pki.serverKey);
    ASSERT_TRUE(host_.Start(options));
    started_ = true;
  }

  // Runs the script's cases whose name holds only; prints its figures.
  void RunCases(const std::string& only, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {
        "/usr/bin/python3",
        "-B",
        std::string(KEST_SOURCE_DIR) + "/tests/scripts/hostile_clients.py",
        "--port",
        std::to_string(host_.Port()),
        "--token",
        kToken,
        "--ca",
        TelemetryTesting::SharedTestPki().caCertificate,
        "--pid",
        std::to_string(host_.Pid()),
        "--only",
        only};
    args.insert(args.end(), extra.begin(), extra.end());
    const ProcessRun run = RunProcess(args, kScriptTimeoutMs);
    EXPECT_EQ(run.status, 0) << run.output;
    std::printf("%s", run.output.c_str());
  }

  static inline bool hadOptions_ = false;
  static inline std::string savedOptions_;
  // Declared first: removed after the host stopped.
  Testing::HostErrorLog log_;
  TestHost host_;
  bool started_ = false;
};

// 62 unfinished TLS handshakes take every slot, and 62 silent connections
// wait in the kernel for the deadline, then come too: the oldest that never
// sent a request head make room, the others go at the deadline, and a
// served keep-alive connection stays.
TEST_F(HostileClientsEndToEnd, StalledConnectionsLockNobodyOut) {
  StartHost({"--handshake-timeout-ms=3000"});
  RunCases("slots", {"--deadline-ms", "3000"});
}

// Peers that send without reading: the host stops reading them once their
// unsent answers pass the bound, so its memory stays flat; what they held
// goes back to the system once they close, and a large answer held unread
// costs about one copy of it, the second as the first.
TEST_F(HostileClientsEndToEnd, PeersThatNeverReadKeepMemoryBounded) {
  StartHost();
  RunCases("pipelined TLS");
  RunCases("unauthenticated");
  RunCases("websocket pings");
  RunCases("closed never-readers");
}

// Every PING answered and none read: past the bound of queued control
// answers the connection ends with GOAWAY ENHANCE_YOUR_CALM.
TEST_F(HostileClientsEndToEnd, Http2PingFloodEndsTheConnection) {
  StartHost();
  RunCases("h2 pings");
}

// Streamed answers: a source with nothing ready costs no CPU yet leaves
// soon after each piece; a slow reader holds little memory; a source that
// always has data goes out at the socket's pace; eight streams arrive whole
// while a ninth connection is answered promptly.
TEST_F(HostileClientsEndToEnd, StreamedAnswers) {
  StartHost();
  RunCases("slow source");
  RunCases("slow reader");
  RunCases("stream rate");
  RunCases("parallel streams");
}

}  // namespace
}  // namespace Kest
