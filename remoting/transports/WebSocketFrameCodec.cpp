/*
 * Turns bytes into WebSocket frames and payloads into bytes for one connection, in either role.
 * Both ReadFrame overloads let ParseHeader judge the header first, and consume and unmask a
 * payload only once it has arrived in full, so a caller can retry with more bytes. On the way out,
 * WriteFrames splits a message and WriteFrame encodes each piece, masking it in the client role
 * with a key from the codec's own generator. Configure sets the payload limit, compression flag
 * and role that both directions consult, so it belongs before the first frame.
 */
#include "remoting/transports/WebSocketFrameCodec.h"

#include <algorithm>
#include <cstring>
#include <random>

#include "foundation/Format.h"
#include "foundation/RingBuffer.h"

namespace Kest {
namespace {

// 2^31 - 1, a prime. Seed in the header reduces by the same number written out, so the two must
// stay equal.
constexpr uint32_t kModulus = 2147483647u;

// XORs bytes with the key, byte i with key byte (offset + i) mod 4.
void ApplyMask(uint8_t* bytes, size_t count, uint32_t key) {
  // The key's most significant byte masks the first payload byte: with key 0x11223344, bytes 0 and
  // 4 are both XORed with 0x11. XOR undoes itself, so the same call masks and unmasks.
  const uint8_t keyBytes[4] = {static_cast<uint8_t>(key >> 24), static_cast<uint8_t>(key >> 16),
                               static_cast<uint8_t>(key >> 8), static_cast<uint8_t>(key)};
  uint64_t wide;
  uint8_t pattern[8];
  for (int i = 0; i < 8; ++i) pattern[i] = keyBytes[i % 4];
  // The pattern and the data are both loaded with memcpy, so the result is the same in either byte
  // order and bytes needs no alignment.
  std::memcpy(&wide, pattern, 8);
  size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    uint64_t chunk;
    std::memcpy(&chunk, bytes + i, 8);
    chunk ^= wide;
    std::memcpy(bytes + i, &chunk, 8);
  }
  // i is a multiple of 8 here, hence of 4, so the tail carries on at the right key byte.
  for (; i < count; ++i) bytes[i] ^= keyBytes[i % 4];
}

// Accepts 0 to 2 and 8 to 10; the reserved values 3 to 7 and 11 to 15 fail.
bool IsKnownOpcode(uint32_t opcode) {
  return opcode <= kWebSocketBinary || (opcode >= kWebSocketClose && opcode <= kWebSocketPong);
}

}  // namespace

const char* WebSocketContextKindName(WebSocketContextKind kind) {
  switch (kind) {
    case WebSocketContextKind::Unknown: return "Unknown";
    case WebSocketContextKind::Receive: return "Receive";
    case WebSocketContextKind::Send: return "Send";
    case WebSocketContextKind::ReceiveClose: return "ReceiveClose";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "*Invalid context type*";
}

const char* WebSocketFailureKindName(WebSocketFailureKind kind) {
  switch (kind) {
    case WebSocketFailureKind::Unknown: return "Unknown";
    case WebSocketFailureKind::Decompression: return "Decompression";
    case WebSocketFailureKind::ValidateUtf8: return "ValidateUtf8";
  }
  return "*Invalid failure type*";
}

const char* WebSocketMessageKindName(WebSocketMessageKind kind) {
  switch (kind) {
    case WebSocketMessageKind::Unknown: return "Unknown";
    case WebSocketMessageKind::Text: return "Text";
    case WebSocketMessageKind::Binary: return "Binary";
  }
  return "*Invalid message type*";
}

std::string WebSocketCloseCodeText(uint32_t code) {
  switch (code) {
    case 0: return "Do Not Close";
    case 1000: return "Normal Closure";
    case 1001: return "Going Away";
    case 1002: return "Protocol Error";
    case 1003: return "Unsupported Data Type";
    case 1007: return "Invalid Data";
    case 1008: return "Policy Violation";
    case 1009: return "Message Too Big";
    case 1010: return "Extension Expected";
    case 1011: return "Unexpected Condition";
    default: break;
  }
  // Both ranges include their ends: 4999 gives "Private Reason 999 (4999)", while 2999 falls
  // through to "Undefined Reason 2999".
  if (code >= 3000 && code <= 3999) return Format("Library Reason %1 (%2)", code - 3000, code);
  if (code >= 4000 && code <= 4999) return Format("Private Reason %1 (%2)", code - 4000, code);
  return Format("Undefined Reason %1", code);
}

WebSocketFrameCodec::WebSocketFrameCodec() {
  std::random_device device;
  Seed(device());
}

// maxPayload serves twice: it is the largest payload accepted when reading and the piece size when
// WriteFrames splits a message. The generator's state is left alone.
void WebSocketFrameCodec::Configure(uint64_t maxPayload, bool compression, bool serverRole) {
  maxPayload_ = maxPayload;
  compression_ = compression;
  serverRole_ = serverRole;
}

bool WebSocketFrameCodec::ParseHeader(const uint8_t* head, size_t count, WebSocketFrame& frame,
                                      uint32_t& headerSize, uint32_t& closeCode) const {
  // A false return with closeCode still 0 means "wait for more bytes"; callers tell that from a
  // refusal by the code alone.
  closeCode = 0;
  headerSize = 0;
  if (count < 2) return false;
  frame.fin = (head[0] & 0x80) != 0;
  frame.rsv1 = (head[0] & 0x40) != 0;
  frame.rsv2 = (head[0] & 0x20) != 0;
  frame.rsv3 = (head[0] & 0x10) != 0;
  frame.opcode = head[0] & 0x0F;
  frame.masked = (head[1] & 0x80) != 0;
  // Judged from the first two bytes, so a bad frame is refused without waiting for its length or
  // key. RSV1 marks compressed data and passes only with compression on. The mask bit must equal
  // the role: a server takes only masked frames, a client only unmasked ones.
  if (frame.rsv2 || frame.rsv3 || (frame.rsv1 && !compression_) || !IsKnownOpcode(frame.opcode) ||
      frame.masked != serverRole_) {
    closeCode = 1002;
    return false;
  }
  uint32_t size = 2;
  uint64_t length = head[1] & 0x7F;
  // 126 and 127 announce a 2-byte or 8-byte big-endian length. The bytes 0x81 0xFE 0x01 0x2C are a
  // final, masked text frame of 300 bytes; its header is 4 bytes, then 8 with the key.
  if (length == 126) {
    size = 4;
    if (count < size) return false;
    length = (uint64_t{head[2]} << 8) | head[3];
  } else if (length == 127) {
    size = 10;
    if (count < size) return false;
    length = 0;
    for (int i = 2; i < 10; ++i) length = (length << 8) | head[i];
  }
  if (frame.masked) {
    if (count < size + 4u) return false;
    frame.maskingKey = (uint32_t{head[size]} << 24) | (uint32_t{head[size + 1]} << 16) |
                       (uint32_t{head[size + 2]} << 8) | head[size + 3];
    size += 4;
  } else {
    frame.maskingKey = 0;
  }
  frame.payloadLength = length;
  // Checked before any payload is awaited or allocated, so an oversized length costs no memory.
  // payloadLength is already set and shows the refused size.
  if (length > maxPayload_) {
    closeCode = 1009;
    return false;
  }
  // Set only on success, so a caller never skips by a partial header.
  headerSize = size;
  return true;
}

bool WebSocketFrameCodec::ReadFrame(RingBuffer& ring, WebSocketFrame& frame,
                                    uint32_t& closeCode) const {
  uint8_t head[kWebSocketMaxHeaderSize];
  const uint32_t peeked = ring.Peek(head, sizeof head);
  uint32_t headerSize = 0;
  // Cleared first because a reused frame would otherwise still read as complete after a failed
  // attempt.
  frame.complete = false;
  if (!ParseHeader(head, peeked, frame, headerSize, closeCode)) return false;
  // The header was parsed out of peeked bytes, so the readable size is at least headerSize and the
  // subtraction cannot wrap. Until the whole payload is there nothing is skipped, and the next
  // call parses the same header again.
  if (ring.GetReadableSize() - headerSize < frame.payloadLength) return false;
  ring.Skip(headerSize);
  const auto length = static_cast<size_t>(frame.payloadLength);
  frame.payload.resize(length);
  ring.Read(frame.payload.data(), static_cast<uint32_t>(length));
  if (frame.masked) ApplyMask(frame.payload.data(), length, frame.maskingKey);
  frame.complete = true;
  return true;
}

bool WebSocketFrameCodec::ReadFrame(const uint8_t* bytes, size_t count, WebSocketFrame& frame,
                                    uint32_t& closeCode, size_t& consumed) const {
  uint32_t headerSize = 0;
  consumed = 0;
  frame.complete = false;
  // No header exceeds 14 bytes, so capping count hides nothing that ParseHeader needs.
  if (!ParseHeader(bytes, std::min<size_t>(count, kWebSocketMaxHeaderSize), frame, headerSize,
                   closeCode)) {
    return false;
  }
  if (count - headerSize < frame.payloadLength) return false;
  const auto length = static_cast<size_t>(frame.payloadLength);
  frame.payload.assign(bytes + headerSize, bytes + headerSize + length);
  if (frame.masked) ApplyMask(frame.payload.data(), length, frame.maskingKey);
  frame.complete = true;
  // The caller advances by this much to reach the next frame; on every false return it stays 0.
  consumed = headerSize + length;
  return true;
}

uint32_t WebSocketFrameCodec::NextDraw() {
  // The product needs 64 bits: a state below 2^31 times 48271 can reach nearly 2^47. With a prime
  // modulus and a nonzero state, which Seed ensures, the result is never 0 and lies in [1, 2^31 -
  // 2].
  state_ = static_cast<uint32_t>((uint64_t{state_} * 48271u) % kModulus);
  return state_;
}

uint32_t WebSocketFrameCodec::NextMaskingKey() {
  for (;;) {
    uint32_t parts[2];
    for (uint32_t& part : parts) {
      // A draw minus 1 lies in [0, 2^31 - 3]; keeping draws below 2^30 leaves
      // 30 uniform bits.
      do {
        part = NextDraw() - 1;
      } while (part > (1u << 30) - 1);
    }
    // The first part fills bits 2 to 31 and the second bits 0 to 29, so together they cover all 32
    // bits. A zero key would leave the payload unchanged, so it is drawn again.
    const uint32_t key = (parts[0] << 2) ^ parts[1];
    if (key != 0) return key;
  }
}

// Appends one frame to output. data must not point into output, because the vector may reallocate
// while inserting.
void WebSocketFrameCodec::WriteFrame(std::vector<uint8_t>& output, bool fin, bool rsv1,
                                     uint32_t opcode, const uint8_t* data, uint64_t length) {
  const bool mask = !serverRole_;
  uint8_t head[kWebSocketMaxHeaderSize];
  size_t size = 0;
  head[size++] = static_cast<uint8_t>((fin ? 0x80 : 0) | (rsv1 ? 0x40 : 0) | (opcode & 0x0F));
  const uint8_t maskBit = mask ? 0x80 : 0;
  // The shortest length form is chosen: 125 fits the second byte, 300 becomes 126 then 0x01 0x2C,
  // and 65536 takes 127 and eight bytes.
  if (length <= 125) {
    head[size++] = static_cast<uint8_t>(maskBit | length);
  } else if (length <= 0xFFFF) {
    head[size++] = maskBit | 126;
    head[size++] = static_cast<uint8_t>(length >> 8);
    head[size++] = static_cast<uint8_t>(length);
  } else {
    head[size++] = maskBit | 127;
    for (int shift = 56; shift >= 0; shift -= 8) head[size++] = static_cast<uint8_t>(length >> shift);
  }
  uint32_t key = 0;
  if (mask) {
    key = NextMaskingKey();
    for (int shift = 24; shift >= 0; shift -= 8) head[size++] = static_cast<uint8_t>(key >> shift);
  }
  output.insert(output.end(), head, head + size);
  // Masking happens on the copy in output, starting after the header, so the caller's data stays
  // as it was.
  const size_t offset = output.size();
  if (length > 0) output.insert(output.end(), data, data + length);
  if (mask) ApplyMask(output.data() + offset, static_cast<size_t>(length), key);
}

void WebSocketFrameCodec::WriteFrames(std::vector<uint8_t>& output, uint32_t opcode,
                                      bool compressed, const uint8_t* data, uint64_t length) {
  // A maximum of 0 means no splitting here; without this case the loop would never advance.
  const uint64_t piece = maxPayload_ == 0 ? length : maxPayload_;
  uint64_t offset = 0;
  bool first = true;
  // The body runs at least once, so an empty message still yields one final frame. With a maximum
  // of 4, 10 bytes go out as 4, 4 and 2: the first frame carries the opcode and the compression
  // bit, the others are continuations, and only the last has fin set.
  do {
    const uint64_t size = std::min(piece, length - offset);
    const bool last = offset + size == length;
    WriteFrame(output, last, first && compressed, first ? opcode : kWebSocketContinuation,
               data + offset, size);
    offset += size;
    first = false;
  } while (offset < length);
}

std::vector<uint8_t> WebSocketFrameCodec::BuildControlFrame(const uint8_t* data, uint64_t length,
                                                            uint32_t opcode) {
  // A longer payload is cut, not refused, since control frames may not exceed 125 bytes or be
  // fragmented.
  if (length > kWebSocketMaxControlPayload) length = kWebSocketMaxControlPayload;
  std::vector<uint8_t> frame;
  frame.reserve(kWebSocketMaxHeaderSize + length);
  WriteFrame(frame, true, false, opcode, data, length);
  return frame;
}

// Sends the data as uncompressed: RSV1 stays clear even when compression is configured.
std::vector<uint8_t> WebSocketFrameCodec::BuildMessageFrames(const uint8_t* data, uint64_t length,
                                                             uint32_t opcode) {
  std::vector<uint8_t> frames;
  WriteFrames(frames, opcode, false, data, length);
  return frames;
}

}  // namespace Kest
