// A DNS responder for tests: answers queries on 127.0.0.1 (UDP, port chosen
// by the kernel) from a function of the first label of the asked name. Point
// TXT queries at it with Platform::SetDnsServerPortForTesting(port()).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace Kest::Testing {

class DnsResponder {
 public:
  // What to answer: a response code and the answer records (wire form, see
  // TxtRecord).
  struct Answer {
    unsigned rcode = 0;
    std::vector<std::string> records;
  };
  using Responder = std::function<Answer(const std::string& label)>;

  explicit DnsResponder(Responder responder) : responder_(std::move(responder)) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t length = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~DnsResponder() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  DnsResponder(const DnsResponder&) = delete;
  DnsResponder& operator=(const DnsResponder&) = delete;

  uint16_t port() const { return port_; }

  static void Put16(std::string& out, unsigned v) {
    out += static_cast<char>(v >> 8);
    out += static_cast<char>(v & 0xFF);
  }
  // A TXT record for the asked name; extraLength overstates each string's
  // length byte.
  static std::string TxtRecord(const std::vector<std::string>& strings, int extraLength = 0) {
    std::string rdata;
    for (const auto& s : strings) rdata += static_cast<char>(s.size() + extraLength) + s;
    std::string rr = "\xC0\x0C";  // the asked name
    Put16(rr, 16);                // TXT
    Put16(rr, 1);                 // IN
    rr += std::string("\0\0\0\x3C", 4);
    Put16(rr, static_cast<unsigned>(rdata.size()));
    return rr + rdata;
  }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char query[512];
      sockaddr_in from{};
      socklen_t fromLength = sizeof from;
      ssize_t n = recvfrom(fd_, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&from),
                           &fromLength);
      if (n < 17) continue;
      size_t end = 12;
      while (end < static_cast<size_t>(n) && query[end] != 0) end += 1 + query[end];
      end += 5;  // root label, type, class
      if (end > static_cast<size_t>(n)) continue;
      std::string question(query + 12, end - 12);
      std::string label(query + 13, static_cast<size_t>(query[12]));
      const Answer answer = responder_(label);
      std::string reply(query, 2);
      Put16(reply, 0x8180 | answer.rcode);
      Put16(reply, 1);
      Put16(reply, static_cast<unsigned>(answer.records.size()));
      Put16(reply, 0);
      Put16(reply, 0);
      reply += question;
      for (const auto& a : answer.records) reply += a;
      sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLength);
    }
  }

  Responder responder_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace Kest::Testing
