// WAMP CALL round trips over plain WebSocket, driven through the frame
// codec's client role: each connection sends one CALL, waits for one
// message back, and repeats until the time is up. Prints the round trips
// per second of all connections together. Used by bench/ws_bench.sh.
//
// usage: ws_client_bench PORT CONNECTIONS SECONDS [USER:PASSWORD]
// With credentials the server is the test host, which greets each connection
// with a WAMP WELCOME first; without, an echo server that greets nobody.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Base64.h"
#include "remoting/transports/WebSocketFrameCodec.h"

namespace {

using Clock = std::chrono::steady_clock;

int Connect(uint16_t port) {
  const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(sock);
    return -1;
  }
  const int one = 1;
  ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return sock;
}

bool SendAll(int sock, const uint8_t* bytes, size_t count) {
  while (count > 0) {
    const ssize_t sent = ::send(sock, bytes, count, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes += sent;
    count -= static_cast<size_t>(sent);
  }
  return true;
}

// Reads more bytes into buffer; false on end, error or a 10 s silence.
bool ReadMore(int sock, std::vector<uint8_t>& buffer) {
  pollfd waiting{sock, POLLIN, 0};
  if (::poll(&waiting, 1, 10000) != 1) return false;
  uint8_t chunk[65536];
  const ssize_t got = ::recv(sock, chunk, sizeof chunk, 0);
  if (got <= 0) return false;
  buffer.insert(buffer.end(), chunk, chunk + got);
  return true;
}

class Connection {
 public:
  bool Open(uint16_t port, const std::string& credentials) {
    sock_ = Connect(port);
    if (sock_ < 0) return false;
    codec_.Configure(1u << 20, false, false);
    std::string head =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
        "Sec-WebSocket-Protocol: wamp\r\n";
    if (!credentials.empty()) head += "Authorization: Basic " + Kest::Base64Encode(credentials) + "\r\n";
    head += "\r\n";
    if (!SendAll(sock_, reinterpret_cast<const uint8_t*>(head.data()), head.size())) return false;
    for (;;) {
      const std::string text(buffer_.begin(), buffer_.end());
      const size_t end = text.find("\r\n\r\n");
      if (end != std::string::npos) {
        if (!text.starts_with("HTTP/1.1 101 ")) return false;
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<long>(end + 4));
        break;
      }
      if (!ReadMore(sock_, buffer_)) return false;
    }
    // The WELCOME of a WAMP server; an echo server sends nothing first.
    return true;
  }

  // Reads one whole message (control frames are skipped).
  bool ReadMessage() {
    for (;;) {
      Kest::WebSocketFrame frame;
      uint32_t code = 0;
      size_t consumed = 0;
      if (codec_.ReadFrame(buffer_.data(), buffer_.size(), frame, code, consumed)) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<long>(consumed));
        if (frame.opcode < Kest::kWebSocketClose && frame.fin) return true;
        if (frame.opcode == Kest::kWebSocketClose) return false;
        continue;
      }
      if (code != 0 || !ReadMore(sock_, buffer_)) return false;
    }
  }

  bool Call(const std::string& message) {
    out_.clear();
    codec_.WriteFrames(out_, Kest::kWebSocketText, false,
                       reinterpret_cast<const uint8_t*>(message.data()), message.size());
    return SendAll(sock_, out_.data(), out_.size()) && ReadMessage();
  }

  bool SkipWelcome() { return ReadMessage(); }

  // Sends a close frame (1000) and closes the socket.
  ~Connection() {
    if (sock_ < 0) return;
    const uint8_t code[2] = {0x03, 0xE8};
    out_ = codec_.BuildControlFrame(code, sizeof code, Kest::kWebSocketClose);
    SendAll(sock_, out_.data(), out_.size());
    ::close(sock_);
  }

 private:
  int sock_ = -1;
  Kest::WebSocketFrameCodec codec_;
  std::vector<uint8_t> buffer_;
  std::vector<uint8_t> out_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: ws_client_bench PORT CONNECTIONS SECONDS [USER:PASSWORD]\n");
    return 2;
  }
  const auto port = static_cast<uint16_t>(std::atoi(argv[1]));
  const int connections = std::atoi(argv[2]);
  const double seconds = std::atof(argv[3]);
  const std::string credentials = argc > 4 ? argv[4] : "";
  std::atomic<uint64_t> total{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  const Clock::time_point end =
      Clock::now() + std::chrono::microseconds(static_cast<int64_t>(seconds * 1e6));
  for (int i = 0; i < connections; ++i) {
    threads.emplace_back([&, i] {
      Connection connection;
      if (!connection.Open(port, credentials) ||
          (!credentials.empty() && !connection.SkipWelcome())) {
        failed = true;
        return;
      }
      uint64_t count = 0;
      std::string message;
      while (Clock::now() < end) {
        message = "[2,\"#" + std::to_string(i) + "-" + std::to_string(count) +
                  "\",\"GET /test/v1/ping\"]";
        if (!connection.Call(message)) {
          failed = true;
          break;
        }
        ++count;
      }
      total += count;
    });
  }
  for (std::thread& thread : threads) thread.join();
  if (failed) {
    std::fprintf(stderr, "ws_client_bench: a connection failed\n");
    return 1;
  }
  std::printf("%.0f\n", static_cast<double>(total) / seconds);
  return 0;
}
