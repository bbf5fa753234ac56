// HTTP/2 frame layout (RFC 7540 section 4 and 6, ALTSVC of RFC 7838): the
// frame header, types, flags, error codes and the records the frame parsers of
// Http2Codec produce. Plain values; any thread.
//
// Wire layout of a frame header, 9 octets, big-endian:
//   0  3  payload length
//   3  1  type
//   4  1  flags
//   5  4  reserved bit (ignored when read, written as 0), 31-bit stream id
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace Kest {

constexpr size_t kHttp2FrameHeaderSize = 9;
// The frame size every peer must accept (SETTINGS_MAX_FRAME_SIZE default).
constexpr uint32_t kHttp2DefaultMaxFrameSize = 16384;
// Frame errors that end the connection carry this bit in their code.
constexpr uint32_t kHttp2ConnectionError = 0x80000000u;

enum Http2FrameType : uint8_t {
  kHttp2Data = 0,
  kHttp2Headers = 1,
  kHttp2Priority = 2,
  kHttp2RstStream = 3,
  kHttp2Settings = 4,
  kHttp2PushPromise = 5,
  kHttp2Ping = 6,
  kHttp2GoAway = 7,
  kHttp2WindowUpdate = 8,
  kHttp2Continuation = 9,
  kHttp2AltSvc = 10,
};

enum Http2FrameFlag : uint8_t {
  kHttp2FlagEndStream = 0x1,
  kHttp2FlagAck = 0x1,
  kHttp2FlagEndHeaders = 0x4,
  kHttp2FlagPadded = 0x8,
  kHttp2FlagPriority = 0x20,
};

enum Http2ErrorCode : uint32_t {
  kHttp2NoError = 0,
  kHttp2ProtocolError = 1,
  kHttp2InternalError = 2,
  kHttp2FlowControlError = 3,
  kHttp2SettingsTimeout = 4,
  kHttp2StreamClosed = 5,
  kHttp2FrameSizeError = 6,
  kHttp2RefusedStream = 7,
  kHttp2Cancel = 8,
  kHttp2CompressionError = 9,
};

struct Http2FrameHeader {
  uint32_t length = 0;    // payload octets (24 bits on the wire)
  uint32_t streamId = 0;  // reserved bit removed
  uint8_t type = 0;
  uint8_t flags = 0;
};

// Parsed records. Octet spans borrow the payload that was parsed: they are
// valid as long as it is.
struct Http2DataFrame {
  Http2FrameHeader header;
  std::span<const uint8_t> data;  // padding removed
  uint8_t padLength = 0;
};

struct Http2HeadersFrame {
  Http2FrameHeader header;
  uint32_t dependency = 0;
  uint16_t weight = 0;                // wire octet + 1; 0 without PRIORITY
  std::span<const uint8_t> fragment;  // padding and priority removed
  uint8_t padLength = 0;
  bool exclusive = false;
};

struct Http2PriorityFrame {
  Http2FrameHeader header;
  uint32_t dependency = 0;
  uint16_t weight = 0;
  bool exclusive = false;
};

struct Http2RstStreamFrame {
  Http2FrameHeader header;
  uint32_t errorCode = 0;
};

struct Http2SettingsFrame {
  Http2FrameHeader header;
  std::vector<std::pair<uint16_t, uint32_t>> settings;  // wire order
};

struct Http2PingFrame {
  Http2FrameHeader header;
  uint32_t opaque[2] = {0, 0};  // the 8 octets as two big-endian words
};

struct Http2GoAwayFrame {
  Http2FrameHeader header;
  uint32_t lastStreamId = 0;
  uint32_t errorCode = 0;
  std::string debugData;
};

struct Http2WindowUpdateFrame {
  Http2FrameHeader header;
  uint32_t increment = 0;  // reserved bit removed
};

struct Http2ContinuationFrame {
  Http2FrameHeader header;
  std::span<const uint8_t> fragment;  // the whole payload
};

// What WriteData sends: `length` octets at `data` on `streamId`, cut into
// frames of at most `maxFrameSize` octets.
struct Http2DataSpec {
  const uint8_t* data = nullptr;
  size_t length = 0;
  uint32_t streamId = 0;
  uint32_t maxFrameSize = kHttp2DefaultMaxFrameSize;
  bool endStream = false;
};

// What WriteHeaders sends: a whole header block as HEADERS and CONTINUATION.
struct Http2HeadersSpec {
  const uint8_t* block = nullptr;
  size_t length = 0;
  uint32_t streamId = 0;
  uint32_t maxFrameSize = kHttp2DefaultMaxFrameSize;
  bool endStream = false;
};

}  // namespace Kest
