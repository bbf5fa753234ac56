// The frame half of Http2Codec: parsers of complete frames and writers.
#include <algorithm>

#include "remoting/transports/Http2Codec.h"

namespace Kest {

namespace {

// The caller guarantees four readable octets. Each is widened to unsigned before its shift,
// because a plain octet promotes to a signed int and 0x80 shifted by 24 would reach the sign bit.
uint32_t Load32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

void Store32(std::vector<uint8_t>& output, uint32_t value) {
  const uint8_t octets[4] = {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                             static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
  output.insert(output.end(), octets, octets + 4);
}

// Puts the connection bit on top of the HTTP/2 code: a protocol error, 1, becomes 0x80000001,
// which is negative as int32_t. Whoever reads the code has to mask the bit off to get the wire
// value back.
Failure ConnectionError(uint32_t code, const char* text) {
  return Failure(static_cast<int32_t>(code | kHttp2ConnectionError), text);
}

Failure StreamError(uint32_t code, const char* text) {
  return Failure(static_cast<int32_t>(code), text);
}

// The 31-bit stream id and the exclusive bit of a priority block.
void ReadDependency(const uint8_t* p, uint32_t& dependency, bool& exclusive) {
  // The word 0x80000003 reads as exclusive with a dependency on stream 3.
  uint32_t word = Load32(p);
  exclusive = (word & 0x80000000u) != 0;
  dependency = word & 0x7FFFFFFFu;
}

}  // namespace

// Reads nine octets without a length check, so the caller must have them all. The octets 00 40 00
// 01 04 80 00 00 05 give length 16384, type 1, flags 4 and stream 5, the top bit of the stream
// word being dropped.
Http2FrameHeader Http2Codec::ParseFrameHeader(const uint8_t* octets) {
  Http2FrameHeader header;
  header.length = (uint32_t{octets[0]} << 16) | (uint32_t{octets[1]} << 8) | octets[2];
  header.type = octets[3];
  header.flags = octets[4];
  header.streamId = Load32(octets + 5) & 0x7FFFFFFFu;
  return header;
}

MaybeType<Failure, Http2DataFrame> Http2Codec::ParseData(const Http2FrameHeader& header,
                                                         std::span<const uint8_t> payload) {
  if (header.streamId == 0) {
    return ConnectionError(kHttp2ProtocolError, "Invalid stream for DATA frame");
  }
  Http2DataFrame frame;
  frame.header = header;
  if (payload.empty()) return frame;
  if ((header.flags & kHttp2FlagPadded) != 0) {
    // A padded payload is one pad length octet, the data, then the padding. Since the length octet
    // takes one place itself, the padding can be at most size - 1. For a payload of 10 octets, pad
    // length 3 leaves 6 octets of data, 9 leaves none, and 10 is refused before the subtraction
    // below could wrap.
    frame.padLength = payload[0];
    if (frame.padLength >= payload.size()) {
      return StreamError(kHttp2ProtocolError, "Invalid padding for DATA frame");
    }
    frame.data = payload.subspan(1, payload.size() - 1 - frame.padLength);
  } else {
    frame.data = payload;
  }
  return frame;
}

MaybeType<Failure, Http2HeadersFrame> Http2Codec::ParseHeaders(const Http2FrameHeader& header,
                                                               std::span<const uint8_t> payload) {
  if (header.streamId == 0) {
    return ConnectionError(kHttp2ProtocolError, "Invalid stream for HEADERS frame");
  }
  Http2HeadersFrame frame;
  frame.header = header;
  if (payload.empty()) return frame;
  // `at` is the offset of the first octet not yet consumed. The optional parts come in a fixed
  // order, pad length and then priority, so the flags must be handled in this order.
  size_t at = 0;
  if ((header.flags & kHttp2FlagPadded) != 0) {
    frame.padLength = payload[0];
    if (frame.padLength >= payload.size()) {
      return ConnectionError(kHttp2ProtocolError, "Invalid padding for HEADERS frame");
    }
    at = 1;
  }
  if ((header.flags & kHttp2FlagPriority) != 0) {
    // `at` is 0 or 1 here and the payload isn't empty, so the subtraction can't wrap.
    if (payload.size() - at < 5) {
      return ConnectionError(kHttp2FrameSizeError, "Truncated HEADERS frame");
    }
    ReadDependency(payload.data() + at, frame.dependency, frame.exclusive);
    // A stream can't depend on itself.
    if (frame.dependency == header.streamId) {
      return ConnectionError(kHttp2ProtocolError, "Invalid HEADERS frame dependency");
    }
    // The octet 0 to 255 stands for a weight of 1 to 256, which is why the field has 16 bits.
    frame.weight = static_cast<uint16_t>(payload[at + 4] + 1);
    at += 5;
  }
  // The earlier padding test didn't count the priority block, so the padding is measured again
  // against what is left. In a payload of 10 with both flags, `at` is 6 and 4 octets remain: pad
  // length 5 passed the first test but fails here, while 3 leaves a fragment of one octet.
  if (frame.padLength > payload.size() - at) {
    return ConnectionError(kHttp2FrameSizeError, "Truncated HEADERS frame");
  }
  frame.fragment = payload.subspan(at, payload.size() - at - frame.padLength);
  return frame;
}

MaybeType<Failure, Http2PriorityFrame> Http2Codec::ParsePriority(const Http2FrameHeader& header,
                                                                 std::span<const uint8_t> payload) {
  if (header.streamId == 0) {
    return ConnectionError(kHttp2ProtocolError, "Invalid stream for PRIORITY frame");
  }
  // A wrong size is reported against the stream alone, unlike the connection errors around it. The
  // test must precede the reads below, which go up to payload[4].
  if (payload.size() != 5) return StreamError(kHttp2FrameSizeError, "Invalid PRIORITY frame size");
  Http2PriorityFrame frame;
  frame.header = header;
  ReadDependency(payload.data(), frame.dependency, frame.exclusive);
  if (frame.dependency == header.streamId) {
    return ConnectionError(kHttp2ProtocolError, "Invalid PRIORITY frame dependency");
  }
  frame.weight = static_cast<uint16_t>(payload[4] + 1);
  return frame;
}

MaybeType<Failure, Http2RstStreamFrame> Http2Codec::ParseRstStream(
    const Http2FrameHeader& header, std::span<const uint8_t> payload) {
  if (header.streamId == 0) {
    return ConnectionError(kHttp2ProtocolError, "Invalid stream for RST_STREAM frame");
  }
  // The exact size keeps Load32 within the payload. The error code itself is passed on as
  // received, including values outside Http2ErrorCode.
  if (payload.size() != 4) {
    return ConnectionError(kHttp2FrameSizeError, "Invalid RST_STREAM frame size");
  }
  Http2RstStreamFrame frame;
  frame.header = header;
  frame.errorCode = Load32(payload.data());
  return frame;
}

MaybeType<Failure, Http2SettingsFrame> Http2Codec::ParseSettings(const Http2FrameHeader& header,
                                                                 std::span<const uint8_t> payload) {
  if (header.streamId != 0) {
    return ConnectionError(kHttp2ProtocolError, "Invalid stream for SETTINGS frame");
  }
  // One setting takes 6 octets, a 16-bit identifier and a 32-bit value, so 12 octets give two
  // settings. An empty payload passes and gives an empty list.
  if (payload.size() % 6 != 0) {
    return ConnectionError(kHttp2FrameSizeError, "Invalid SETTINGS frame size");
  }
  // An acknowledgement carries no settings; even a well-formed list is refused when the ACK flag
  // is set.
  if ((header.flags & kHttp2FlagAck) != 0 && !payload.empty()) {
    return ConnectionError(kHttp2FrameSizeError, "Invalid SETTINGS ACK frame size");
  }
  Http2SettingsFrame frame;
  frame.header = header;
  frame.settings.reserve(payload.size() / 6);
  for (size_t at = 0; at < payload.size(); at += 6) {
    const uint8_t* p = payload.data() + at;
    // Identifiers aren't checked or merged: unknown and repeated ones are all kept, so applying
    // them in list order lets the last value win.
    frame.settings.emplace_back(static_cast<uint16_t>((p[0] << 8) | p[1]), Load32(p + 2));
  }
  return frame;
}

MaybeType<Failure, Http2PingFrame> Http2Codec::ParsePing(const Http2FrameHeader& header,
                                                         std::span<const uint8_t> payload) {
  if (header.streamId != 0) {
    return ConnectionError(kHttp2ProtocolError, "Invalid stream for PING frame");
  }
  if (payload.size() != 8) return ConnectionError(kHttp2FrameSizeError, "Invalid PING frame size");
  Http2PingFrame frame;
  frame.header = header;
  // WritePingAck stores these two words in the same byte order, so passing them on unchanged
  // echoes the peer's octets exactly.
  frame.opaque[0] = Load32(payload.data());
  frame.opaque[1] = Load32(payload.data() + 4);
  return frame;
}

MaybeType<Failure, Http2GoAwayFrame> Http2Codec::ParseGoAway(const Http2FrameHeader& header,
                                                             std::span<const uint8_t> payload) {
  if (header.streamId != 0) {
    return ConnectionError(kHttp2ProtocolError, "Invalid stream for GOAWAY frame");
  }
  if (payload.size() < 8) return StreamError(kHttp2FrameSizeError, "Invalid GOAWAY frame size");
  Http2GoAwayFrame frame;
  frame.header = header;
  frame.lastStreamId = Load32(payload.data()) & 0x7FFFFFFFu;
  frame.errorCode = Load32(payload.data() + 4);
  // The size test above keeps the subtraction from wrapping; a payload of exactly 8 octets gives
  // empty text. The text is copied, so unlike the span records this one stays valid after the
  // payload is gone.
  frame.debugData.assign(reinterpret_cast<const char*>(payload.data() + 8), payload.size() - 8);
  return frame;
}

MaybeType<Failure, Http2WindowUpdateFrame> Http2Codec::ParseWindowUpdate(
    const Http2FrameHeader& header, std::span<const uint8_t> payload) {
  if (payload.size() != 4) {
    return ConnectionError(kHttp2FrameSizeError, "Invalid WINDOW_UPDATE frame size");
  }
  Http2WindowUpdateFrame frame;
  frame.header = header;
  // The reserved bit is removed before the zero test, so a wire value of 0x80000000 also counts as
  // an increment of 0.
  frame.increment = Load32(payload.data()) & 0x7FFFFFFFu;
  if (frame.increment == 0) {
    // On stream 0 the increment concerns the window of the whole connection, so the error does
    // too; on another stream it is limited to that stream.
    return header.streamId == 0
               ? ConnectionError(kHttp2ProtocolError, "Invalid WINDOW_UPDATE size increment")
               : StreamError(kHttp2ProtocolError, "Invalid WINDOW_UPDATE size increment");
  }
  return frame;
}

MaybeType<Failure, Http2ContinuationFrame> Http2Codec::ParseContinuation(
    const Http2FrameHeader& header, std::span<const uint8_t> payload) {
  Http2ContinuationFrame frame;
  frame.header = header;
  // CONTINUATION has neither padding nor a priority block, so nothing needs stripping. The span
  // borrows the payload, so a caller joining several fragments must copy each one before its
  // buffer is reused.
  frame.fragment = payload;
  return frame;
}

// Writes only the nine header octets; the caller must append exactly `length` octets of payload
// next, or the reader loses the frame boundaries. `length` is cut to 24 bits, so it must be below
// 16777216.
void Http2Codec::WriteFrameHeader(std::vector<uint8_t>& output, uint32_t length, uint8_t type,
                                  uint8_t flags, uint32_t streamId) {
  const uint8_t octets[kHttp2FrameHeaderSize] = {static_cast<uint8_t>(length >> 16),
                                                 static_cast<uint8_t>(length >> 8),
                                                 static_cast<uint8_t>(length),
                                                 type,
                                                 flags,
                                                 static_cast<uint8_t>((streamId >> 24) & 0x7F),
                                                 static_cast<uint8_t>(streamId >> 16),
                                                 static_cast<uint8_t>(streamId >> 8),
                                                 static_cast<uint8_t>(streamId)};
  output.insert(output.end(), octets, octets + kHttp2FrameHeaderSize);
}

// With `ack` the list should be empty, since an ACK with a payload is refused by ParseSettings on
// the receiving side.
void Http2Codec::WriteSettings(std::vector<uint8_t>& output,
                               std::span<const std::pair<uint16_t, uint32_t>> settings, bool ack) {
  WriteFrameHeader(output, static_cast<uint32_t>(settings.size() * 6), kHttp2Settings,
                   ack ? kHttp2FlagAck : 0, 0);
  for (const auto& [identifier, value] : settings) {
    output.push_back(static_cast<uint8_t>(identifier >> 8));
    output.push_back(static_cast<uint8_t>(identifier));
    Store32(output, value);
  }
}

void Http2Codec::WriteWindowUpdate(std::vector<uint8_t>& output, uint32_t streamId,
                                   uint32_t increment) {
  WriteFrameHeader(output, 4, kHttp2WindowUpdate, 0, streamId);
  // The increment is written as given, so the caller keeps it within 1 to 0x7FFFFFFF;
  // ParseWindowUpdate shows how a receiver treats 0.
  Store32(output, increment);
}

void Http2Codec::WriteRstStream(std::vector<uint8_t>& output, uint32_t streamId,
                                uint32_t errorCode) {
  WriteFrameHeader(output, 4, kHttp2RstStream, 0, streamId);
  Store32(output, errorCode);
}

void Http2Codec::WriteGoAway(std::vector<uint8_t>& output, uint32_t lastStreamId,
                             uint32_t errorCode, std::string_view debugText) {
  // The fixed part is 8 octets, the last stream id and the error code. The debug text has no
  // length of its own: it runs to the end of the payload, so 5 characters make a frame length of
  // 13.
  WriteFrameHeader(output, static_cast<uint32_t>(8 + debugText.size()), kHttp2GoAway, 0, 0);
  Store32(output, lastStreamId);
  Store32(output, errorCode);
  output.insert(output.end(), debugText.begin(), debugText.end());
}

void Http2Codec::WritePingAck(std::vector<uint8_t>& output, const uint32_t opaque[2]) {
  WriteFrameHeader(output, 8, kHttp2Ping, kHttp2FlagAck, 0);
  Store32(output, opaque[0]);
  Store32(output, opaque[1]);
}

void Http2Codec::WriteAltSvc(std::vector<uint8_t>& output, uint32_t streamId,
                             std::string_view origin, std::string_view fieldValue) {
  // The first 2 octets hold the origin's length, which therefore must fit in 16 bits. The field
  // value needs no length because it fills the rest of the frame.
  WriteFrameHeader(output, static_cast<uint32_t>(2 + origin.size() + fieldValue.size()),
                   kHttp2AltSvc, 0, streamId);
  output.push_back(static_cast<uint8_t>(origin.size() >> 8));
  output.push_back(static_cast<uint8_t>(origin.size()));
  output.insert(output.end(), origin.begin(), origin.end());
  output.insert(output.end(), fieldValue.begin(), fieldValue.end());
}

namespace {

// Room for `more` octets; the capacity grows geometrically, so that many
// frames appended one by one copy the vector a bounded number of times.
void ReserveMore(std::vector<uint8_t>& output, size_t more) {
  const size_t needed = output.size() + more;
  // With size 90 and capacity 100, asking for 20 more needs 110 and reserves 200. Reserving just
  // the needed amount could reallocate on every call.
  if (needed > output.capacity()) output.reserve(std::max(needed, output.capacity() * 2));
}

}  // namespace

void Http2Codec::WriteData(std::vector<uint8_t>& output, const Http2DataSpec& spec) {
  // A maximum of 0 is raised to 1, since the division below and the progress of the loop both need
  // a nonzero frame size.
  const size_t maxFrame = std::max<uint32_t>(spec.maxFrameSize, 1);
  // Rounds up: 40000 octets at 16384 per frame make 3 frames of 16384, 16384 and 7232. With no
  // data and no END_STREAM there is nothing to say, and no frame is written.
  size_t frames =
      spec.length == 0 ? (spec.endStream ? 1 : 0) : (spec.length + maxFrame - 1) / maxFrame;
  ReserveMore(output, spec.length + frames * kHttp2FrameHeaderSize);
  size_t at = 0;
  for (size_t i = 0; i < frames; ++i) {
    size_t count = std::min(maxFrame, spec.length - at);
    bool last = i + 1 == frames;
    WriteFrameHeader(output, static_cast<uint32_t>(count), kHttp2Data,
                     last && spec.endStream ? kHttp2FlagEndStream : 0, spec.streamId);
    output.insert(output.end(), spec.data + at, spec.data + at + count);
    at += count;
  }
}

void Http2Codec::WriteHeaders(std::vector<uint8_t>& output, const Http2HeadersSpec& spec) {
  // A maximum of 0 means the protocol default here, whereas WriteData turns it into 1.
  const size_t maxFrame = spec.maxFrameSize == 0 ? kHttp2DefaultMaxFrameSize : spec.maxFrameSize;
  size_t count = std::min(maxFrame, spec.length);
  uint8_t flags = spec.endStream ? kHttp2FlagEndStream : 0;
  // An empty block also takes this path and gives a single empty HEADERS frame that ends the
  // block.
  if (count == spec.length) flags |= kHttp2FlagEndHeaders;
  // An upper bound on the frame count: a block of 32768 octets at 16384 per frame reserves room
  // for 3 headers and uses 2.
  ReserveMore(output, spec.length + (spec.length / maxFrame + 1) * kHttp2FrameHeaderSize);
  // END_STREAM goes on HEADERS even when CONTINUATION frames follow, because CONTINUATION has no
  // such flag.
  WriteFrameHeader(output, static_cast<uint32_t>(count), kHttp2Headers, flags, spec.streamId);
  output.insert(output.end(), spec.block, spec.block + count);
  // `count` is reassigned in the body before the loop step adds it, so `at` moves by the fragment
  // just written. The frames of a block must stay adjacent on the connection, which is why they
  // are appended in one call.
  for (size_t at = count; at < spec.length; at += count) {
    count = std::min(maxFrame, spec.length - at);
    WriteContinuation(output, spec.streamId, std::span<const uint8_t>(spec.block + at, count),
                      at + count == spec.length);
  }
}

void Http2Codec::WriteContinuation(std::vector<uint8_t>& output, uint32_t streamId,
                                   std::span<const uint8_t> fragment, bool endHeaders) {
  WriteFrameHeader(output, static_cast<uint32_t>(fragment.size()), kHttp2Continuation,
                   endHeaders ? kHttp2FlagEndHeaders : 0, streamId);
  output.insert(output.end(), fragment.begin(), fragment.end());
}

}  // namespace Kest
