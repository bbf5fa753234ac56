// WebSocket frames: the input is read by the codec in both roles, from a
// ring and from memory (which must agree), and fed to a connection after a
// handshake that negotiated permessage-deflate, so messages are assembled,
// inflated, checked and dispatched: once on a server that admits everyone,
// once on one that asks for the password, with it.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/RingBuffer.h"
#include "fuzz/WebSocketFuzzHost.h"
#include "remoting/transports/WebSocketFrameCodec.h"

namespace {

constexpr char kHead[] =
    "GET / HTTP/1.1\r\nSec-WebSocket-Version: 13\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
    "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
    "Sec-WebSocket-Protocol: wamp\r\nSec-WebSocket-Extensions: permessage-deflate\r\n\r\n";
// The host's user with kFuzzPassword ("kest:fuzz"), to the host the gate
// wants.
constexpr char kPasswordHead[] =
    "GET / HTTP/1.1\r\nSec-WebSocket-Version: 13\r\nHost: 127.0.0.1:1\r\nUpgrade: websocket\r\n"
    "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
    "Authorization: Basic a2VzdDpmdXp6\r\n"
    "Sec-WebSocket-Protocol: wamp\r\nSec-WebSocket-Extensions: permessage-deflate\r\n\r\n";

void ReadAll(const Kest::WebSocketFrameCodec& codec, const uint8_t* data, size_t size) {
  Kest::RingBuffer ring(static_cast<uint32_t>(codec.MaxPayload() + Kest::kWebSocketMaxHeaderSize));
  size_t offset = 0;
  while (offset < size) {
    const uint32_t wrote =
        ring.Write(data + offset, static_cast<uint32_t>(std::min<size_t>(size - offset, 4096)));
    offset += wrote;
    for (;;) {
      Kest::WebSocketFrame fromRing;
      Kest::WebSocketFrame fromMemory;
      uint32_t ringCode = 0;
      uint32_t memoryCode = 0;
      size_t consumed = 0;
      std::vector<uint8_t> stored(ring.GetReadableSize());
      ring.Peek(stored.data(), static_cast<uint32_t>(stored.size()));
      const bool memoryOk =
          codec.ReadFrame(stored.data(), stored.size(), fromMemory, memoryCode, consumed);
      const uint32_t before = ring.GetReadableSize();
      const bool ringOk = codec.ReadFrame(ring, fromRing, ringCode);
      if (ringOk != memoryOk || ringCode != memoryCode) std::abort();
      if (!ringOk) {
        if (ring.GetReadableSize() != before) std::abort();
        if (ringCode != 0) return;
        break;
      }
      if (before - ring.GetReadableSize() != consumed || fromRing.payload != fromMemory.payload ||
          fromRing.payload.size() > codec.MaxPayload()) {
        std::abort();
      }
    }
    if (wrote == 0) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (bool serverRole : {true, false}) {
    Kest::WebSocketFrameCodec codec;
    codec.Configure(1024, size > 0 && (data[0] & 1) != 0, serverRole);
    ReadAll(codec, data, size);
  }
  const std::string_view frames(reinterpret_cast<const char*>(data), size);
  Kest::Fuzz::RunWebSocketConnection(Kest::Fuzz::OpenWebSocketServer(),
                                     std::string(kHead) + std::string(frames), 0);
  Kest::Fuzz::RunWebSocketConnection(Kest::Fuzz::PasswordWebSocketServer(),
                                     std::string(kPasswordHead) + std::string(frames), 0);
  return 0;
}
