// The test host's WebSocket transport as an outside peer sees it over wss:
// python3-websockets for conversations, an ssl socket for hand-built heads
// and frames (tests/scripts/websocket_peer.py), and a plain connection to a
// secure-only host.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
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

constexpr const char* kToken = "websocket-end-to-end-token";

// Gives an empty string when the file cannot be opened, so a log that does not exist yet reads as
// one without entries.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// SetUp prepares only the credentials and the log; each test calls StartHost itself, because the
// options differ.
class WebSocketEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    char folder[] = "/tmp/kest-ws-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    folder_ = folder;
    // Must come before StartHost and Peer, which pass the paths of these files on.
    ASSERT_TRUE(GenerateLocalTlsCredentials(folder_));
    errorLog_ = folder_ + "/host-stderr.txt";
    host_.SetErrorOutput(errorLog_);
  }

  void TearDown() override {
    // Stop is called only for a host that did start. Its log is printed on failure, before the
    // folder that holds it is removed.
    if (started_) {
      EXPECT_EQ(host_.Stop(), 0) << ReadFile(errorLog_);
    }
    std::error_code error;
    // The error_code overload does not throw, so a failed cleanup does not fail the test.
    std::filesystem::remove_all(folder_, error);
  }

  void StartHost(std::vector<std::string> options = {}) {
    options.push_back(std::string("--token=").append(kToken));
    options.push_back("--tls-cert=" + folder_ + "/" + kTlsCertificateFileName);
    options.push_back("--tls-key=" + folder_ + "/" + kTlsKeyFileName);
    ASSERT_TRUE(host_.Start(options));
    // Reached only when Start succeeded, as ASSERT_TRUE returns from the function otherwise.
    started_ = true;
  }

  ProcessRun Peer(const std::string& name) {
    // The peer gets the authority file to check the host's certificate against. -B keeps Python
    // from writing bytecode files into the source tree.
    return RunProcess({"/usr/bin/python3", "-B",
                       std::string(KEST_SOURCE_DIR) + "/tests/scripts/websocket_peer.py",
                       std::to_string(host_.Port()), folder_ + "/" + kTlsAuthorityFileName,
                       kToken, name},
                      60000);
  }

  // The host is another process and may write its log after the peer has exited, so the file is
  // read again every 20 ms for up to 5 s. Text logged at any time since the host started counts.
  bool HostLogged(const std::string& text) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (ReadFile(errorLog_).find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  TestHost host_;
  std::string folder_;
  std::string errorLog_;
  bool started_ = false;
};

TEST_F(WebSocketEndToEnd, PeerCases) {
  StartHost();
  // One host serves all the cases in turn, so its log gathers their messages for the checks below.
  // EXPECT lets the remaining cases run after one fails.
  for (const char* name : {"welcome", "events", "formats", "format-events", "fire-to-caller",
                           "deflate", "refusals", "frames"}) {
    const ProcessRun run = Peer(name);
    EXPECT_EQ(run.status, 0) << name << "\n" << run.output;
  }
  // The invalid UTF-8 text of the frames case reached the failure observer.
  EXPECT_TRUE(HostLogged("RemotingServerWebSocketTransport: Invalid Message: Receive - Text - "
                         "ValidateUtf8"));
  EXPECT_TRUE(HostLogged("RemotingServerWebSocketTransport: Invalid Message: Base64 encoded "
                         "chunks follow."));
  EXPECT_TRUE(HostLogged("RemotingServerWebSocketTransport: Closing: Private Reason 1 (4001) - "
                         "\"bye\""));
}

// Answers of 60 KB (a request takes at most 64 KiB) that are not UTF-8 go
// out repaired; the log shows the first bytes of each, not the whole answer
// in base64 (80 KB a time).
TEST_F(WebSocketEndToEnd, AnswersThatAreNotUtf8AreLoggedByTheirFirstBytes) {
  StartHost();
  const ProcessRun run = Peer("repaired-answers");
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(HostLogged("RemotingServerWebSocketTransport: Invalid Message: Send - Text - "
                         "ValidateUtf8"));
  // The text stops inside the total on purpose: "of 600" matches any size that starts with these
  // digits, such as 60012.
  EXPECT_TRUE(HostLogged("RemotingServerWebSocketTransport: Invalid Message: Base64 encoded "
                         "chunks follow: the first 384 of 600"));
  const std::string log = ReadFile(errorLog_);
  // 60,000 bytes make 80,000 characters of base64, more than the 65,536 allowed here, so even one
  // answer logged whole would fail. The first 384 bytes take only 512.
  EXPECT_LT(log.size(), 64u * 1024) << log.substr(0, 2000);
}

TEST_F(WebSocketEndToEnd, SecureOnlyClosesPlainUpgradesUnanswered) {
  StartHost({"--secure-only"});
  // A bare socket is used so that the upgrade arrives without TLS.
  const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(host_.Port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // A complete upgrade request, so that the lack of TLS is the only reason to refuse it.
  const std::string head =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  // With MSG_NOSIGNAL, a connection the host has already closed gives an error here instead of a
  // SIGPIPE that would kill the test process.
  ASSERT_EQ(::send(sock, head.data(), head.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(head.size()));
  std::string answer;
  pollfd waiting{sock, POLLIN, 0};
  // Collects whatever arrives until the host closes (0), the read fails (-1) or 10 s pass without
  // data.
  while (::poll(&waiting, 1, 10000) == 1) {
    char buffer[512];
    const ssize_t got = ::recv(sock, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    answer.append(buffer, static_cast<size_t>(got));
  }
  ::close(sock);
  // Not even an HTTP error is sent; the reason appears only in the host's log.
  EXPECT_EQ(answer, "");
  EXPECT_TRUE(HostLogged("RemotingServer: Refusing WebSocket connection because only secured "
                         "WebSocket connections are allowed."));
}

}  // namespace
}  // namespace Kest
