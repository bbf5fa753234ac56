// A WebSocket connection in the client role: the byte stream (socket,
// optional TLS, receive ring and write buffer, statistics) and the protocol
// on it (opening handshake, frames, message assembly, pings and closes).
// RemotingClientWebSocketTransport turns its messages into values.
//
// No lock: the owning client serialises all use.
#pragma once

#include <netinet/in.h>
#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/RingBuffer.h"
#include "remoting/client/RemotingClientTransport.h"
#include "remoting/transports/WebSocketFrameCodec.h"

namespace Kest {

// Checks the head of an answer to an upgrade request (the bytes before
// "\r\n\r\n"): the exact 101 status line, at least four lines, upgrade and
// connection values (in lower case), the accept value and, when one was
// requested, the subprotocol.
bool CheckWebSocketUpgradeAnswer(std::string_view head, std::string_view expectedAccept,
                                 std::string_view subprotocol);

class ClientWebSocketTransport {
 public:
  // Results of WaitForSocket.
  static constexpr int kWaitFailed = 1;
  static constexpr int kWaitTimedOut = 2;
  static constexpr int kWaitWritable = 4;
  static constexpr int kWaitReadable = 8;
  static constexpr int kWaitError = 16;

  // Results of HandleSslError.
  static constexpr int kSslNoError = 0;
  static constexpr int kSslRetry = 1;
  static constexpr int kSslTimedOut = 2;
  static constexpr int kSslFailed = 3;

  ClientWebSocketTransport();
  ClientWebSocketTransport(const ClientWebSocketTransport&) = delete;
  ClientWebSocketTransport& operator=(const ClientWebSocketTransport&) = delete;
  virtual ~ClientWebSocketTransport();
  // Frees the TLS objects, closes the socket, frees the receive buffer and
  // the message being gathered; safe to repeat.
  virtual void Close();

  // Copies the options, marks the socket closed, drops a message left
  // unfinished and allocates the receive buffer.
  void Prepare(const RemotingClientOptions& options);

  // Socket, TLS when the scheme is https or wss, handshake.
  bool Connect(const sockaddr_in& address, const std::string& url, const std::string& origin);
  bool SetupTls(const std::string& host, uint32_t timeoutMs);
  bool PerformHandshake(const std::string& url, const std::string& origin);

  // One wait on the socket; timeoutMs -1: no limit. kWaitTimedOut, or the
  // ready bits; kWaitFailed (socket closed) when the wait itself failed.
  int WaitForSocket(int32_t timeoutMs, bool read, bool write, bool error);
  // One receive into the ring; one send from the front of the write buffer.
  bool Read(bool& timedOut, int32_t timeoutMs);
  bool Flush(bool& timedOut, int32_t timeoutMs);
  int HandleSslError(int ret, int32_t timeoutMs);
  // Closes the socket and logs the statistics; nothing when already closed.
  void CloseSocket();

  // Takes whole frames from the receive buffer until a message completes.
  // A message that would grow past maxAssembledSize is dropped and the
  // connection closed with 1009 (false).
  bool ProcessIncoming(bool& messageComplete);
  // Frames one message into the write buffer.
  void SendMessage(const uint8_t* data, size_t size, bool isText);
  // Queues a close frame, flushes once without waiting, closes the socket.
  void CloseWithCode(uint32_t code);

  // The assembled message; the assembly starts empty again.
  std::string TakeMessage();

  bool IsOpen() const { return socket_ != -1; }
  bool IsSecure() const { return secure_; }
  bool HasPendingOutput() const { return writeBuffer_.size() > writeStart_; }
  size_t PendingOutputSize() const { return writeBuffer_.size() - writeStart_; }
  RingBuffer* ReceiveBuffer() { return ring_.get(); }
  WebSocketFrameCodec& Codec() { return codec_; }
  std::vector<uint8_t>& WriteBuffer() { return writeBuffer_; }
  // Takes over a connected socket (tests and the fuzz target).
  void AdoptSocket(int socket) { socket_ = socket; }

 private:
  // Sets the thread's last error from errno (the socket call's).
  static void SetSocketError();
  void LogOpenSslError();
  // Logs, closes the socket, returns false.
  bool CloseAfterError();
  // One SSL_read or SSL_write (call), retried as HandleSslError says; one
  // recv or send, retried when interrupted. The count moved, 0 when the
  // wait timed out (timedOut set), -1 on failure (logged).
  template <typename Call>
  int MoveSecure(Call call, const char* zeroText, int32_t timeoutMs, bool& timedOut);
  template <typename Call>
  int MovePlain(Call call, const char* failureText, bool& timedOut);
  void CountInterrupted() { ++interrupted_; }
  // Appends a data frame's payload to the message; past the bound drops
  // the message, closes with 1009 and returns false.
  bool AppendFramePayload(const WebSocketFrame& frame);
  // Empties the message and gives its memory back.
  void DropMessage();

  int socket_ = -1;
  RemotingClientOptions options_;
  bool secure_ = false;
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
  std::unique_ptr<RingBuffer> ring_;
  std::vector<uint8_t> writeBuffer_;
  size_t writeStart_ = 0;  // bytes at the front of writeBuffer_ already sent
  uint64_t reads_ = 0;
  uint64_t bytesRead_ = 0;
  uint64_t writes_ = 0;
  uint64_t bytesWritten_ = 0;
  uint64_t interrupted_ = 0;

  WebSocketFrameCodec codec_;
  // The message being gathered: at most options_.maxAssembledSize bytes.
  std::string message_;
};

// The client transport that the remoting client owns: values in the
// connection's body format over one WebSocket connection.
class RemotingClientWebSocketTransport final : public RemotingClientTransport {
 public:
  RemotingClientWebSocketTransport() = default;
  ~RemotingClientWebSocketTransport() override;

  bool Send(const BindingProperty& message) override;
  void Receive(RemotingClientResult& result, int32_t timeoutMs) override;
  void Disconnect() override;

  // url ends in '/' by convention: the format's name is appended to it.
  bool Open(const RemotingClientOptions& options, const sockaddr_in& address,
            const std::string& url, const std::string& origin, BindingRegistry* registry);

  ClientWebSocketTransport& Socket() { return socket_; }
  // Parses the assembled message by format (tests and the fuzz target).
  void DecodeMessage(RemotingClientResult& result);

 private:
  ClientWebSocketTransport socket_;
};

}  // namespace Kest
