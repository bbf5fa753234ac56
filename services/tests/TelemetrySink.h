// Peers for the telemetry tests: a test CA with a server certificate for
// 127.0.0.1 (made with the openssl command), and an HTTPS sink run by
// /usr/bin/python3 that records every POST it receives.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "remoting/binding/BindingProperty.h"

namespace Kest::TelemetryTesting {

struct TestPki {
  std::string folder;
  std::string caCertificate;      // PEM
  std::vector<uint8_t> caDer;     // the CA certificate, DER
  std::string serverCertificate;  // PEM, signed by the CA, for IP 127.0.0.1
  std::string serverKey;          // PEM
  bool ok = false;
};

// Made once per test program, removed at its end.
const TestPki& SharedTestPki();

// Runs args (args[0] a path) with output to /dev/null; the exit status, or -1.
int RunQuietly(const std::vector<std::string>& args);

class HttpsSink {
 public:
  // status: the HTTP status of every answer, or "hang" to never answer.
  explicit HttpsSink(const std::string& status = "200");
  ~HttpsSink();
  HttpsSink(const HttpsSink&) = delete;
  HttpsSink& operator=(const HttpsSink&) = delete;

  bool Running() const { return port_ != 0; }
  std::string Url() const;
  // Each POST so far: path, connection, contentType, body, parsed, events.
  std::vector<BindingProperty> Records() const;
  // Waits (at most timeoutMs) until at least count POSTs arrived.
  std::vector<BindingProperty> WaitForRecords(size_t count, int timeoutMs) const;

 private:
  std::string records_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// A collector that takes connections and never reads them: a loopback
// listener with a small receive buffer whose connections wait in its
// backlog, never accepted.
class StalledCollector {
 public:
  StalledCollector() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) return;
    const int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/collect";
  }
  ~StalledCollector() {
    if (fd_ >= 0) ::close(fd_);
  }
  StalledCollector(const StalledCollector&) = delete;
  StalledCollector& operator=(const StalledCollector&) = delete;

  // Empty when the listener could not be made.
  const std::string& Url() const { return url_; }

 private:
  int fd_ = -1;
  std::string url_;
};

}  // namespace Kest::TelemetryTesting
