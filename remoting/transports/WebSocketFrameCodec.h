// WebSocket frames (RFC 6455) for both ends of a connection: the server role
// expects masked frames and writes unmasked ones, the client role the
// reverse. The codec knows frames only; message assembly, close handshakes
// and ping answers belong to the transports. Also the vocabulary both ends
// share: close-code texts and the records handed to failure and close
// observers.
//
// One codec per connection, used by one thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Kest {

class RingBuffer;

enum WebSocketOpcode : uint32_t {
  kWebSocketContinuation = 0,
  kWebSocketText = 1,
  kWebSocketBinary = 2,
  kWebSocketClose = 8,
  kWebSocketPing = 9,
  kWebSocketPong = 10,
};

enum class WebSocketContextKind : int32_t { Unknown = 0, Receive = 1, Send = 2, ReceiveClose = 3 };
enum class WebSocketFailureKind : int32_t { Unknown = 0, Decompression = 1, ValidateUtf8 = 2 };
enum class WebSocketMessageKind : int32_t { Unknown = 0, Text = 1, Binary = 2 };

const char* WebSocketContextKindName(WebSocketContextKind kind);
const char* WebSocketFailureKindName(WebSocketFailureKind kind);
const char* WebSocketMessageKindName(WebSocketMessageKind kind);

// What a failure observer is told about a refused message.
struct WebSocketFailure {
  WebSocketFailureKind failure = WebSocketFailureKind::Unknown;
  WebSocketMessageKind message = WebSocketMessageKind::Unknown;
  WebSocketContextKind context = WebSocketContextKind::Unknown;
  // The offending bytes; of a message sent, the first
  // kWebSocketFailureBytes: an answer may be megabytes, and goes on repaired.
  std::string bytes;
  // The whole message's size in bytes.
  size_t size = 0;
};

// How much of a message sent a failure keeps (and the log shows).
inline constexpr size_t kWebSocketFailureBytes = 384;

// What a close observer is told about a close frame sent.
struct WebSocketCloseInfo {
  // The code is 1000 or 1001.
  bool normal = false;
  std::string codeText;
  std::string reason;
};

// "Normal Closure", "Library Reason 1 (3001)", "Undefined Reason 1005", ...
std::string WebSocketCloseCodeText(uint32_t code);

struct WebSocketFrame {
  bool complete = false;
  bool fin = false;
  bool rsv1 = false;
  bool rsv2 = false;
  bool rsv3 = false;
  uint32_t opcode = 0;
  bool masked = false;
  uint64_t payloadLength = 0;
  // In host order; the first key byte sent is the most significant.
  uint32_t maskingKey = 0;
  // Unmasked.
  std::vector<uint8_t> payload;
};

// Largest frame header: 2 bytes, an 8-byte length and a 4-byte key.
inline constexpr uint32_t kWebSocketMaxHeaderSize = 14;
inline constexpr uint32_t kWebSocketMaxControlPayload = 125;

class WebSocketFrameCodec {
 public:
  // Seeds the masking generator from the system's random device.
  WebSocketFrameCodec();

  void Configure(uint64_t maxPayload, bool compression, bool serverRole);

  // True when a complete valid frame was taken from ring. False with code 0:
  // more bytes are needed; with 1002 (bad bits, opcode or masking) or 1009
  // (payload above the maximum): the frame is refused. Nothing is consumed
  // unless it returns true. ring must hold max payload + 14 bytes.
  bool ReadFrame(RingBuffer& ring, WebSocketFrame& frame, uint32_t& closeCode) const;
  // The same over bytes in memory; consumed is the frame's size on success.
  bool ReadFrame(const uint8_t* bytes, size_t count, WebSocketFrame& frame, uint32_t& closeCode,
                 size_t& consumed) const;

  // Appends the message as frames of at most the max payload.
  void WriteFrames(std::vector<uint8_t>& output, uint32_t opcode, bool compressed,
                   const uint8_t* data, uint64_t length);
  // One frame with at most 125 payload bytes (close, ping, pong).
  std::vector<uint8_t> BuildControlFrame(const uint8_t* data, uint64_t length, uint32_t opcode);
  std::vector<uint8_t> BuildMessageFrames(const uint8_t* data, uint64_t length, uint32_t opcode);

  static bool IsAnswerablePing(const WebSocketFrame& frame) {
    return frame.fin && frame.payloadLength <= kWebSocketMaxControlPayload;
  }

  uint64_t MaxPayload() const { return maxPayload_; }
  bool Compression() const { return compression_; }
  bool ServerRole() const { return serverRole_; }
  void Seed(uint32_t seed) { state_ = seed % 2147483647u == 0 ? 1 : seed % 2147483647u; }

 private:
  // Parses the header from peeked bytes; headerSize 0 when more are needed.
  bool ParseHeader(const uint8_t* head, size_t count, WebSocketFrame& frame, uint32_t& headerSize,
                   uint32_t& closeCode) const;
  void WriteFrame(std::vector<uint8_t>& output, bool fin, bool rsv1, uint32_t opcode,
                  const uint8_t* data, uint64_t length);
  uint32_t NextDraw();
  uint32_t NextMaskingKey();

  uint64_t maxPayload_ = 65536;
  bool compression_ = false;
  bool serverRole_ = true;
  uint32_t state_ = 1;
};

}  // namespace Kest
