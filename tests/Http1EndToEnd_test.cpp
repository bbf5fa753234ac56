// The test host over HTTP/1.1 as outside peers see it: curl, socat and
// python's http.client, driven by the scripts in tests/scripts (one per
// theme; each prints a line per failed case and exits non-zero on any).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Base64.h"
#include "tests/PeerProcess.h"
#include "tests/TestHost.h"

namespace Kest {
namespace {

using Testing::ProcessRun;
using Testing::RunProcess;
using Testing::RunTestScript;
using Testing::TestHost;

constexpr const char* kToken = "end-to-end-token";
// Longest run of one script; each of its requests has its own shorter limit.
constexpr int kScriptTimeoutMs = 180000;

class Http1EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(log_.Create("kest-http-e2e"));
    host_.SetErrorOutput(log_.Path());
  }

  void TearDown() override {
    // A clean exit: no leak, no stuck thread.
    if (started_) {
      EXPECT_EQ(host_.Stop(), 0) << HostLog();
    }
  }

  void StartHost(std::vector<std::string> options = {}) {
    options.push_back(std::string("--token=") + kToken);
    ASSERT_TRUE(host_.Start(options));
    started_ = true;
  }

  // Runs tests/scripts/<name> against the host; every failed case is one
  // line of its output.
  void RunScript(const std::string& name) {
    const ProcessRun run = RunTestScript(name, host_.Port(), kToken, kScriptTimeoutMs);
    EXPECT_EQ(run.status, 0) << run.output << "\nhost log:\n" << HostLog();
  }

  std::string HostLog() const { return log_.Read(); }

  // Declared first: removed after the host stopped.
  Testing::HostErrorLog log_;
  TestHost host_;
  bool started_ = false;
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
  // A head sent a byte at a time, each waited for until the host read it,
  // can take more than the default 10 s a stranger has to pass the access
  // decision on a loaded machine; the host then closes the connection, as
  // it should. The deadline is not what these cases look at.
  StartHost({"--handshake-timeout-ms=120000"});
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

// One connection of the pipelining test: every request written at once,
// the answers read as they come.
struct PipelinedConnection {
  int socket = -1;
  std::string output;
  size_t written = 0;
  std::string input;
  // Answers checked so far, in order.
  int answered = 0;
  int requests = 0;
};

// Takes the complete answers at the front of connection.input; each must
// be a 200 whose body names the connection's next id. False on the first
// answer that does not.
bool TakeAnswers(PipelinedConnection& connection, int index, std::string& failure) {
  for (;;) {
    const size_t headEnd = connection.input.find("\r\n\r\n");
    if (headEnd == std::string::npos) return true;
    const std::string head = connection.input.substr(0, headEnd);
    const size_t lengthAt = head.find("content-length: ");
    if (lengthAt == std::string::npos) {
      failure = "answer without content-length: " + head;
      return false;
    }
    const size_t length = std::stoul(head.substr(lengthAt + 16));
    if (connection.input.size() < headEnd + 4 + length) return true;
    const std::string body = connection.input.substr(headEnd + 4, length);
    connection.input.erase(0, headEnd + 4 + length);
    const std::string id =
        "\"c" + std::to_string(index) + "-r" + std::to_string(connection.answered) + "\"";
    if (head.rfind("HTTP/1.1 200 ", 0) != 0 || body.find(id) == std::string::npos) {
      failure = "connection " + std::to_string(index) + " answer " +
                std::to_string(connection.answered) + ": " + head + "\n" + body;
      return false;
    }
    ++connection.answered;
  }
}

TEST_F(Http1EndToEnd, PipelinedRequestsAllAnsweredInOrder) {
  StartHost();
  constexpr int kConnections = 32;
  constexpr int kRequests = 10000;
  const std::string credentials = std::string("kest:") + kToken;
  const std::string authorization =
      "Authorization: Basic " +
      Base64Encode(reinterpret_cast<const uint8_t*>(credentials.data()), credentials.size());
  std::vector<PipelinedConnection> connections(kConnections);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(host_.Port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int c = 0; c < kConnections; ++c) {
    PipelinedConnection& connection = connections[c];
    connection.socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(connection.socket, 0);
    ASSERT_EQ(::connect(connection.socket, reinterpret_cast<const sockaddr*>(&address),
                        sizeof address),
              0);
    connection.requests = kRequests / kConnections + (c < kRequests % kConnections ? 1 : 0);
    for (int r = 0; r < connection.requests; ++r) {
      connection.output += "GET /test/v1/bind/c" + std::to_string(c) + "-r" + std::to_string(r) +
                           " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + authorization + "\r\n\r\n";
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  std::string failure;
  int answered = 0;
  std::vector<pollfd> fds(kConnections);
  while (answered < kRequests && failure.empty() &&
         std::chrono::steady_clock::now() < deadline) {
    for (int c = 0; c < kConnections; ++c) {
      const PipelinedConnection& connection = connections[c];
      const bool writing = connection.written < connection.output.size();
      fds[c] = {connection.socket, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
    }
    if (::poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR) break;
    for (int c = 0; c < kConnections && failure.empty(); ++c) {
      PipelinedConnection& connection = connections[c];
      if (fds[c].revents & POLLOUT) {
        const ssize_t sent =
            ::send(connection.socket, connection.output.data() + connection.written,
                   connection.output.size() - connection.written, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) connection.written += static_cast<size_t>(sent);
      }
      if (fds[c].revents & (POLLIN | POLLHUP | POLLERR)) {
        char buffer[65536];
        const ssize_t received = ::recv(connection.socket, buffer, sizeof buffer, MSG_DONTWAIT);
        if (received == 0) {
          failure = "connection " + std::to_string(c) + " closed after " +
                    std::to_string(connection.answered) + " answers";
        } else if (received > 0) {
          connection.input.append(buffer, static_cast<size_t>(received));
          const int before = connection.answered;
          if (TakeAnswers(connection, c, failure)) answered += connection.answered - before;
        }
      }
    }
  }
  for (int c = 0; c < kConnections; ++c) {
    const PipelinedConnection& connection = connections[c];
    EXPECT_EQ(connection.answered, connection.requests) << "connection " << c;
    EXPECT_TRUE(connection.input.empty()) << "connection " << c << ": " << connection.input;
    ::close(connection.socket);
  }
  EXPECT_EQ(answered, kRequests);
  EXPECT_TRUE(failure.empty()) << failure;
}

}  // namespace
}  // namespace Kest
