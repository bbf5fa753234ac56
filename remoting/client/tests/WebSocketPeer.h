// A WebSocket server on 127.0.0.1 for client tests: upgrades the one
// connection it accepts, sends chosen frames and keeps the close code the
// client sends back. Frames of the server role (unmasked) are built here.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include "remoting/transports/WebSocketHandshake.h"

namespace Kest::Testing {

// A WebSocket frame of the server role (unmasked).
inline void AppendFrame(std::string& out, uint8_t first, std::string_view payload) {
  out += static_cast<char>(first);
  if (payload.size() < 126) {
    out += static_cast<char>(payload.size());
  } else {
    out += '\x7E';
    out += static_cast<char>(payload.size() >> 8);
    out += static_cast<char>(payload.size() & 0xFF);
  }
  out.append(payload);
}

// message in frames of 65,000 bytes, the first of opcode.
inline std::string Frames(const std::string& message, uint8_t opcode) {
  constexpr size_t kPiece = 65000;
  std::string out;
  out.reserve(message.size() + message.size() / kPiece * 4 + 8);
  for (size_t at = 0; at < message.size(); at += kPiece) {
    const bool last = at + kPiece >= message.size();
    AppendFrame(out, static_cast<uint8_t>((last ? 0x80 : 0) | (at == 0 ? opcode : 0)),
                std::string_view(message).substr(at, kPiece));
  }
  return out;
}

// A listening socket on 127.0.0.1 at a free port, which address gets.
inline int ListenOnLoopback(sockaddr_in& address, int backlog) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  listen(listener, backlog);
  socklen_t length = sizeof(address);
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  return listener;
}

// A request's head from connection, each read waiting 10 s at most.
inline std::string ReadHead(int connection) {
  timeval wait{10, 0};
  setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
  std::string head;
  char buffer[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = recv(connection, buffer, sizeof(buffer), 0);
    if (n <= 0) break;
    head.append(buffer, static_cast<size_t>(n));
  }
  return head;
}

// Sends all of data, or what the peer takes before it goes.
inline void SendAll(int connection, std::string_view data) {
  for (size_t sent = 0; sent < data.size();) {
    const ssize_t n = send(connection, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
}

// Upgrades the one connection, sends frames (borrowed: they must outlive
// the peer) and keeps the first close code the client sends back (0: none).
// Each wait is bounded by 10 s.
class WebSocketPeer {
 public:
  explicit WebSocketPeer(const std::string& frames) : frames_(frames) {
    listener_ = ListenOnLoopback(address_, 1);
    thread_ = std::thread([this] { Serve(); });
  }
  ~WebSocketPeer() {
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    close(listener_);
  }
  const sockaddr_in& Address() const { return address_; }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(ntohs(address_.sin_port)); }
  int CloseCode() {
    thread_.join();
    thread_ = std::thread([] {});
    return closeCode_;
  }

 private:
  void Serve() {
    pollfd p{listener_, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) return;
    const int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) return;
    const std::string head = ReadHead(connection);
    const size_t at = head.find("Sec-WebSocket-Key: ");
    const std::string key =
        at == std::string::npos ? "" : head.substr(at + 19, head.find("\r\n", at) - at - 19);
    const std::string answer =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        WebSocketAcceptKey(key) + "\r\n\r\n";
    send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
    SendAll(connection, frames_);
    // The client's close frame: masked, its code in the first two bytes.
    std::string back;
    char buffer[4096];
    for (;;) {
      const ssize_t n = recv(connection, buffer, sizeof(buffer), 0);
      if (n <= 0) break;
      back.append(buffer, static_cast<size_t>(n));
      if (back.size() >= 8 && (static_cast<uint8_t>(back[0]) & 0x0F) == 8) {
        const auto* mask = reinterpret_cast<const uint8_t*>(back.data() + 2);
        const auto* code = reinterpret_cast<const uint8_t*>(back.data() + 6);
        closeCode_ = ((code[0] ^ mask[0]) << 8) | (code[1] ^ mask[1]);
        break;
      }
    }
    close(connection);
  }

  const std::string& frames_;
  int listener_ = -1;
  sockaddr_in address_{};
  std::thread thread_;
  int closeCode_ = 0;
};

}  // namespace Kest::Testing
