// The HTTP/2 frame parsers: the input is a sequence of frames (9-octet header
// and payload, the payload cut at the end of the input); every payload goes
// through every parser, whatever its type. Parsed spans must lie inside the
// payload. Each payload is also written back as a header block and as data,
// and the frames written must carry it unchanged.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "remoting/transports/Http2Codec.h"

namespace {

bool Inside(std::span<const uint8_t> part, std::span<const uint8_t> whole) {
  return part.empty() ||
         (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

void ParseAll(Kest::Http2FrameHeader header, std::span<const uint8_t> payload) {
  using Kest::Http2Codec;
  auto data = Http2Codec::ParseData(header, payload);
  if (!data.IsFailure() && !Inside(data.GetValue().data, payload)) std::abort();
  auto headers = Http2Codec::ParseHeaders(header, payload);
  if (!headers.IsFailure() && !Inside(headers.GetValue().fragment, payload)) std::abort();
  (void)Http2Codec::ParsePriority(header, payload);
  (void)Http2Codec::ParseRstStream(header, payload);
  auto settings = Http2Codec::ParseSettings(header, payload);
  if (!settings.IsFailure() && settings.GetValue().settings.size() * 6 != payload.size()) {
    std::abort();
  }
  auto ping = Http2Codec::ParsePing(header, payload);
  if (!ping.IsFailure()) {
    std::vector<uint8_t> ack;
    Http2Codec::WritePingAck(ack, ping.GetValue().opaque);
    if (!std::equal(payload.begin(), payload.end(), ack.begin() + 9)) std::abort();
  }
  (void)Http2Codec::ParseGoAway(header, payload);
  (void)Http2Codec::ParseWindowUpdate(header, payload);
  (void)Http2Codec::ParseContinuation(header, payload);
}

// Writes `payload` with `write` at a frame size from the input and collects
// the payloads of the frames written.
template <class Write>
void CheckSplit(std::span<const uint8_t> payload, uint32_t maxFrame, Write write) {
  std::vector<uint8_t> wire;
  write(wire, maxFrame);
  std::vector<uint8_t> joined;
  for (size_t at = 0; at < wire.size();) {
    if (wire.size() - at < Kest::kHttp2FrameHeaderSize) std::abort();
    Kest::Http2FrameHeader header = Kest::Http2Codec::ParseFrameHeader(wire.data() + at);
    if (header.length > maxFrame) std::abort();
    at += Kest::kHttp2FrameHeaderSize;
    if (wire.size() - at < header.length) std::abort();
    joined.insert(joined.end(), wire.data() + at, wire.data() + at + header.length);
    at += header.length;
  }
  if (joined.size() != payload.size() ||
      !std::equal(joined.begin(), joined.end(), payload.begin())) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (size_t at = 0; at + Kest::kHttp2FrameHeaderSize <= size;) {
    Kest::Http2FrameHeader header = Kest::Http2Codec::ParseFrameHeader(data + at);
    at += Kest::kHttp2FrameHeaderSize;
    size_t length = std::min<size_t>(header.length, size - at);
    header.length = static_cast<uint32_t>(length);
    std::span<const uint8_t> payload(data + at, length);
    at += length;
    ParseAll(header, payload);
    const uint32_t maxFrame = 1 + header.flags % 64;
    CheckSplit(payload, maxFrame, [&](std::vector<uint8_t>& wire, uint32_t frame) {
      Kest::Http2Codec::WriteHeaders(
          wire, {payload.data(), payload.size(), header.streamId, frame, (header.flags & 1) != 0});
    });
    CheckSplit(payload, maxFrame, [&](std::vector<uint8_t>& wire, uint32_t frame) {
      Kest::Http2Codec::WriteData(
          wire, {payload.data(), payload.size(), header.streamId, frame, (header.flags & 1) != 0});
    });
  }
  return 0;
}
