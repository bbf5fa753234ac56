// A started local API server with the HTTP/1.1 transport that admits every
// caller, and a one-request HTTP client with bounded waits, for the tests of
// the host's REST functions.
#pragma once

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "remoting/server/Http1Transport.h"
#include "remoting/server/RemotingServer.h"
#include "remoting/server/tests/ServerFixture.h"

namespace Kest::Client::Testing {

struct HttpAnswer {
  int status = 0;
  std::string body;
};

// Use it in this order: construct, register functions through Server(), call Start, then call
// Request. Request needs the port that Start stores.
class HttpTestServer {
 public:
  HttpTestServer() : jobs_(2) {
    // Port 0 lets the system pick a free port, so tests running side by side do not collide.
    server_.Bind("127.0.0.1", 0);
    server_.SetAdmitWithoutSettings(true);
    server_.InitializeRegistry();
  }
  ~HttpTestServer() {
    // Posted jobs use server_ by reference, so they are drained before it stops.
    jobs_.Drain();
    server_.Stop(false);
  }

  RemotingServer& Server() { return server_; }

  // After the registrations: serve HTTP.
  bool Start() {
    server_.AddTransportFactory(std::make_unique<HttpTransportFactory>(HttpTransportSettings()));
    server_.SetRequestCallback([this](RemotingServer& server,
                                      std::unique_ptr<RemotingRequest> request) {
      if (request == nullptr) return;
      // The raw pointer keeps the lambda copyable. The job takes ownership back when it runs, so
      // it must run exactly once.
      RemotingRequest* raw = request.release();
      jobs_.Post([&server, raw] { server.ProcessRequest(std::unique_ptr<RemotingRequest>(raw)); });
    });
    if (!server_.Start({})) return false;
    sockaddr_in address{};
    server_.GetBoundAddress(address);
    // Kept in host byte order; Request converts it back with htons.
    port_ = ntohs(address.sin_port);
    return true;
  }

  // One request on its own connection ("Connection: close"); status 0 when
  // no whole answer arrives within 10 s.
  HttpAnswer Request(const std::string& method, const std::string& path,
                     const std::string& body = "") {
    HttpAnswer answer;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      close(fd);
      return answer;
    }
    std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                          "Connection: close\r\n";
    // POST and PUT announce a length even for an empty body, as Content-Length: 0.
    if (!body.empty() || method == "POST" || method == "PUT")
      request += "Content-Type: application/json\r\nContent-Length: " +
                 std::to_string(body.size()) + "\r\n";
    request += "\r\n" + body;
    // A partial send counts as failure and is not resumed. MSG_NOSIGNAL turns a closed peer into
    // an error instead of a SIGPIPE that would end the test process.
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
      close(fd);
      return answer;
    }
    std::string received;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      // Short waits of 100 ms let the loop look at the deadline again while nothing arrives.
      if (poll(&p, 1, 100) <= 0) continue;
      char buffer[4096];
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      // Zero means the server closed the connection, which marks the end of the answer;
      // Content-Length is not parsed.
      if (n <= 0) break;
      received.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    const size_t headEnd = received.find("\r\n\r\n");
    if (received.rfind("HTTP/1.1 ", 0) != 0 || headEnd == std::string::npos) return answer;
    // "HTTP/1.1 " is nine characters long, so "HTTP/1.1 200 OK" yields 200.
    answer.status = std::stoi(received.substr(9, 3));
    answer.body = received.substr(headEnd + 4);
    return answer;
  }

 private:
  // Declared before server_ and therefore destroyed after it, which is why the destructor drains
  // it explicitly.
  Kest::Testing::JobRunner jobs_;
  RemotingServer server_;
  uint16_t port_ = 0;
};

}  // namespace Kest::Client::Testing
