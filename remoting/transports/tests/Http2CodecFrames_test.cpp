/*
 * Checks the frame layer of Http2Codec in both directions against literal wire octets. For
 * parsing, a table of good and bad frames goes through ParseOne, which builds the wire form, reads
 * the header back and picks the parser by frame type, so that failure code and text can be
 * compared; another test looks at the fields of the parsed records. For writing, short output is
 * compared as hex, while long header blocks and bodies are cut back into frame headers by Frames.
 * The tests keep no shared state: each has its own output vector and empties it before expecting
 * new output.
 */
#include <gtest/gtest.h>

#include "remoting/transports/Http2Codec.h"
#include "remoting/transports/tests/HpackTestBytes.h"

namespace Kest {
namespace {

using HpackTesting::Bytes;
using HpackTesting::Hex;

// Parses one frame given as header fields and payload octets; returns the
// failure code and text, or 0 and "" on success.
std::pair<uint32_t, std::string> ParseOne(uint8_t type, uint8_t flags, uint32_t stream,
                                          const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> wire;
  // The length field comes from the payload itself, so a row can't describe a frame whose header
  // and body disagree; wrong sizes are tested by giving a payload of the wrong size.
  Http2Codec::WriteFrameHeader(wire, static_cast<uint32_t>(payload.size()), type, flags, stream);
  wire.insert(wire.end(), payload.begin(), payload.end());
  Http2FrameHeader header = Http2Codec::ParseFrameHeader(wire.data());
  std::span<const uint8_t> body(wire.data() + kHttp2FrameHeaderSize, header.length);
  // Generic because each parser returns its own result type. The code is cast to unsigned so that
  // it compares directly with the table's values, which may carry the kHttp2ConnectionError bit.
  auto outcome = [](const auto& result) -> std::pair<uint32_t, std::string> {
    if (!result.IsFailure()) return {0, ""};
    return {static_cast<uint32_t>(result.GetFailure().code), result.GetFailure().GetMessage()};
  };
  switch (type) {
    case kHttp2Data:
      return outcome(Http2Codec::ParseData(header, body));
    case kHttp2Headers:
      return outcome(Http2Codec::ParseHeaders(header, body));
    case kHttp2Priority:
      return outcome(Http2Codec::ParsePriority(header, body));
    case kHttp2RstStream:
      return outcome(Http2Codec::ParseRstStream(header, body));
    case kHttp2Settings:
      return outcome(Http2Codec::ParseSettings(header, body));
    case kHttp2Ping:
      return outcome(Http2Codec::ParsePing(header, body));
    case kHttp2GoAway:
      return outcome(Http2Codec::ParseGoAway(header, body));
    case kHttp2WindowUpdate:
      return outcome(Http2Codec::ParseWindowUpdate(header, body));
    case kHttp2Continuation:
      return outcome(Http2Codec::ParseContinuation(header, body));
  }
  // Reached for a type that has no case above, such as 5. The value differs from 0, so a mistyped
  // row can't pass as a successful parse.
  return {0xFFFFFFFF, "unparsed type"};
}

TEST(Http2FrameParseTest, ChecksEveryFrameKind) {
  // OR-ed onto an HTTP/2 error code for failures that end the whole connection. Rows without it
  // fail with the bare code: 1 is PROTOCOL_ERROR and 6 is FRAME_SIZE_ERROR. So a zero window
  // increment gives conn | 1 on stream 0 but plain 1 on stream 3.
  constexpr uint32_t conn = kHttp2ConnectionError;
  // Flags are raw bits: 4 ends the headers, 8 is padded, 0x20 carries priority. A padded payload
  // starts with the pad length, which may use up what follows but not more: "02 aa bb" is valid
  // with no data, while "01" alone is not. With flags 0x28, "02 00000000 10 82" loses one octet to
  // the pad length and five to the priority, so a single octet is left for two of padding and the
  // frame counts as truncated.
  const struct {
    const char* name;
    uint8_t type;
    uint8_t flags;
    uint32_t stream;
    const char* payload;
    uint32_t code;
    const char* message;
  } cases[] = {
      {"data on stream 0", 0, 0, 0, "00", conn | 1, "Invalid stream for DATA frame"},
      {"data pad 0 of 1", 0, 8, 1, "00", 0, ""},
      {"data pad 1 of 1", 0, 8, 1, "01", 1, "Invalid padding for DATA frame"},
      {"data pad 2 of 3", 0, 8, 1, "02 aa bb", 0, ""},
      {"data empty padded", 0, 8, 1, "", 0, ""},
      {"headers on stream 0", 1, 4, 0, "82", conn | 1, "Invalid stream for HEADERS frame"},
      {"headers pad too long", 1, 8, 1, "01", conn | 1, "Invalid padding for HEADERS frame"},
      {"headers priority truncated", 1, 0x28, 1, "00 00000000", conn | 6,
       "Truncated HEADERS frame"},
      {"headers priority on itself", 1, 0x20, 3, "00000003 10", conn | 1,
       "Invalid HEADERS frame dependency"},
      {"headers padding after priority", 1, 0x28, 1, "02 00000000 10 82", conn | 6,
       "Truncated HEADERS frame"},
      {"headers priority and padding", 1, 0x2C, 1, "01 80000000 10 82 00", 0, ""},
      {"headers empty", 1, 0x2C, 1, "", 0, ""},
      {"priority on stream 0", 2, 0, 0, "0000000110", conn | 1,
       "Invalid stream for PRIORITY frame"},
      {"priority of 4 octets", 2, 0, 1, "00000000", 6, "Invalid PRIORITY frame size"},
      {"priority on itself", 2, 0, 5, "0000000510", conn | 1, "Invalid PRIORITY frame dependency"},
      {"priority", 2, 0, 5, "8000000310", 0, ""},
      {"rst on stream 0", 3, 0, 0, "00000008", conn | 1, "Invalid stream for RST_STREAM frame"},
      {"rst of 5 octets", 3, 0, 1, "0000000800", conn | 6, "Invalid RST_STREAM frame size"},
      {"settings on a stream", 4, 0, 1, "", conn | 1, "Invalid stream for SETTINGS frame"},
      {"settings of 7 octets", 4, 0, 0, "00010000100000", conn | 6, "Invalid SETTINGS frame size"},
      {"settings ack of 6", 4, 1, 0, "000100001000", conn | 6, "Invalid SETTINGS ACK frame size"},
      {"settings ack", 4, 1, 0, "", 0, ""},
      {"ping on a stream", 6, 0, 1, "0000000000000000", conn | 1, "Invalid stream for PING frame"},
      {"ping of 7", 6, 0, 0, "00000000000000", conn | 6, "Invalid PING frame size"},
      {"goaway on a stream", 7, 0, 1, "0000000000000000", conn | 1,
       "Invalid stream for GOAWAY frame"},
      {"goaway of 7", 7, 0, 0, "00000000000000", 6, "Invalid GOAWAY frame size"},
      {"window update of 3", 8, 0, 0, "000001", conn | 6, "Invalid WINDOW_UPDATE frame size"},
      {"window update 0 on stream 0", 8, 0, 0, "00000000", conn | 1,
       "Invalid WINDOW_UPDATE size increment"},
      {"window update 0 on stream 3", 8, 0, 3, "80000000", 1,
       "Invalid WINDOW_UPDATE size increment"},
      {"continuation", 9, 4, 1, "82", 0, ""},
  };
  // The checks are EXPECT and not ASSERT, so one wrong row doesn't hide the rows after it, and the
  // trace puts the row's name into the failure text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [code, message] = ParseOne(c.type, c.flags, c.stream, Bytes(c.payload));
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(message, c.message);
  }
}

// The nine octets are a 24-bit length, the type, the flags and a 32-bit word whose top bit is
// reserved. All ones in that word must therefore read as stream 0x7FFFFFFF.
TEST(Http2FrameParseTest, ReadsTheHeaderIgnoringTheReservedBit) {
  std::vector<uint8_t> wire = Bytes("123456 07 ab ffffffff");
  Http2FrameHeader header = Http2Codec::ParseFrameHeader(wire.data());
  EXPECT_EQ(header.length, 0x123456u);
  EXPECT_EQ(header.type, 7);
  EXPECT_EQ(header.flags, 0xab);
  EXPECT_EQ(header.streamId, 0x7FFFFFFFu);
}

TEST(Http2FrameParseTest, FillsTheRecords) {
  // The initializer order is length, stream, type, flags, which differs from the argument order of
  // WriteFrameHeader.
  Http2FrameHeader header{5, 1, kHttp2Data, kHttp2FlagPadded};
  std::vector<uint8_t> data = Bytes("02 aabbcc 0000");
  auto dataFrame = Http2Codec::ParseData(header, data);
  ASSERT_FALSE(dataFrame.IsFailure());
  // The pad length octet 02 and the two zero octets at the end must both be gone from the data,
  // leaving the three in the middle.
  EXPECT_EQ(Hex({dataFrame.GetValue().data.begin(), dataFrame.GetValue().data.end()}), "aabbcc");
  EXPECT_EQ(dataFrame.GetValue().padLength, 2);

  std::vector<uint8_t> headers = Bytes("01 80000003 0f 8286 00");
  header = {9, 1, kHttp2Headers, kHttp2FlagPadded | kHttp2FlagPriority | kHttp2FlagEndHeaders};
  auto headersFrame = Http2Codec::ParseHeaders(header, headers);
  ASSERT_FALSE(headersFrame.IsFailure());
  const Http2HeadersFrame& h = headersFrame.GetValue();
  // The priority word 80000003 holds two values: the top bit is the exclusive flag and the other
  // 31 bits name stream 3.
  EXPECT_EQ(h.dependency, 3u);
  EXPECT_TRUE(h.exclusive);
  // The wire carries the weight less one, so octet 0f reads as 16 and the full range is 1 to 256.
  EXPECT_EQ(h.weight, 16);
  EXPECT_EQ(h.padLength, 1);
  EXPECT_EQ(Hex({h.fragment.begin(), h.fragment.end()}), "8286");

  std::vector<uint8_t> settings = Bytes("0001 00001000 0004 7fffffff");
  auto settingsFrame = Http2Codec::ParseSettings({12, 0, kHttp2Settings, 0}, settings);
  ASSERT_FALSE(settingsFrame.IsFailure());
  // Each setting takes six octets, a 16-bit identifier and a 32-bit value, and the pairs keep
  // their wire order.
  EXPECT_EQ(settingsFrame.GetValue().settings,
            (std::vector<std::pair<uint16_t, uint32_t>>{{1, 4096}, {4, 0x7FFFFFFF}}));

  std::vector<uint8_t> goAway = Bytes("80000007 00000009 6f6f7073");
  auto goAwayFrame = Http2Codec::ParseGoAway({12, 0, kHttp2GoAway, 0}, goAway);
  ASSERT_FALSE(goAwayFrame.IsFailure());
  // The reserved top bit of 80000007 is dropped. The error code follows in the next four octets,
  // and what remains after those eight is the debug text.
  EXPECT_EQ(goAwayFrame.GetValue().lastStreamId, 7u);
  EXPECT_EQ(goAwayFrame.GetValue().errorCode, 9u);
  EXPECT_EQ(goAwayFrame.GetValue().debugData, "oops");

  std::vector<uint8_t> window = Bytes("80010000");
  auto windowFrame = Http2Codec::ParseWindowUpdate({4, 1, kHttp2WindowUpdate, 0}, window);
  ASSERT_FALSE(windowFrame.IsFailure());
  // Here too the top bit is masked off: 80010000 gives an increment of 0x10000, or 65,536.
  EXPECT_EQ(windowFrame.GetValue().increment, 0x10000u);

  std::vector<uint8_t> ping = Bytes("0102030405060708");
  auto pingFrame = Http2Codec::ParsePing({8, 0, kHttp2Ping, 0}, ping);
  ASSERT_FALSE(pingFrame.IsFailure());
  std::vector<uint8_t> ack;
  // An ACK must return the eight octets of the ping unchanged, so the parsed record is passed
  // straight to the writer. The result has length 8, type 6, flag 1 and stream 0.
  Http2Codec::WritePingAck(ack, pingFrame.GetValue().opaque);
  EXPECT_EQ(Hex(ack),
            "000008060100000000"
            "0102030405060708");
}

TEST(Http2FrameWriteTest, WritesControlFrames) {
  std::vector<uint8_t> out;
  // Identifier 4 stands before 1 on purpose of the check: the writer has to keep the caller's
  // order and not sort.
  const std::pair<uint16_t, uint32_t> settings[] = {{4, 0x7FFFFFFF}, {1, 4096}};
  Http2Codec::WriteSettings(out, settings, false);
  EXPECT_EQ(Hex(out),
            "00000c040000000000"
            "00047fffffff"
            "000100001000");
  out.clear();
  // An acknowledgement has flag 1 and no payload, so only the nine header octets are written.
  Http2Codec::WriteSettings(out, {}, true);
  EXPECT_EQ(Hex(out), "000000040100000000");
  out.clear();
  // 2147418112 is 2^31 - 1 less 65,535, the increment that lifts a connection window from its
  // initial size to the largest one allowed.
  Http2Codec::WriteWindowUpdate(out, 0, 2147418112);
  EXPECT_EQ(Hex(out),
            "000004080000000000"
            "7fff0000");
  out.clear();
  Http2Codec::WriteRstStream(out, 3, kHttp2RefusedStream);
  EXPECT_EQ(Hex(out),
            "000004030000000003"
            "00000007");
  out.clear();
  // The length is 0x0b because two four-octet words, last stream and error code, precede the three
  // octets of text.
  Http2Codec::WriteGoAway(out, 5, kHttp2CompressionError, "bad");
  EXPECT_EQ(Hex(out),
            "00000b070000000000"
            "00000005"
            "00000009"
            "626164");
  out.clear();
  // The origin has a 16-bit length in front, while the value simply runs to the end of the frame.
  // That makes 2 + 9 + 7 = 18 octets, the 0x12 in the header.
  Http2Codec::WriteAltSvc(out, 0, "127.0.0.1", "h2=\":1\"");
  EXPECT_EQ(Hex(out),
            "0000120a0000000000"
            "0009"
            "3132372e302e302e31"
            "68323d223a3122");
  out.clear();
  // The reserved bit is cleared on writing as well, so a stream of all ones goes out as 7fffffff.
  Http2Codec::WriteFrameHeader(out, 1, kHttp2Data, 0, 0xFFFFFFFF);
  EXPECT_EQ(Hex(out), "00000100007fffffff");
}

// Splits written frames back into (header, payload size) pairs.
std::vector<Http2FrameHeader> Frames(const std::vector<uint8_t>& wire) {
  std::vector<Http2FrameHeader> frames;
  // Stops when fewer octets remain than a frame header needs and reports nothing about such a
  // rest. The test of a long block therefore also compares the total output size.
  for (size_t at = 0; at + kHttp2FrameHeaderSize <= wire.size();) {
    frames.push_back(Http2Codec::ParseFrameHeader(wire.data() + at));
    at += kHttp2FrameHeaderSize + frames.back().length;
  }
  return frames;
}

TEST(Http2FrameWriteTest, SplitsHeaderBlocksIntoContinuations) {
  std::vector<uint8_t> block(40000);
  // Octets count up modulo 256, so a piece that is lost or misplaced can be seen in the output.
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i);
  std::vector<uint8_t> out;
  // The 40,000 octets split into 16,384 + 16,384 + 7,232. END_STREAM belongs on the HEADERS frame,
  // since CONTINUATION has no such flag, and END_HEADERS only on the last piece.
  Http2Codec::WriteHeaders(out, {block.data(), block.size(), 7, 16384, true});
  std::vector<Http2FrameHeader> frames = Frames(out);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].type, kHttp2Headers);
  EXPECT_EQ(frames[0].length, 16384u);
  EXPECT_EQ(frames[0].flags, kHttp2FlagEndStream);
  EXPECT_EQ(frames[1].type, kHttp2Continuation);
  EXPECT_EQ(frames[1].length, 16384u);
  EXPECT_EQ(frames[1].flags, 0);
  EXPECT_EQ(frames[2].type, kHttp2Continuation);
  EXPECT_EQ(frames[2].length, 7232u);
  EXPECT_EQ(frames[2].flags, kHttp2FlagEndHeaders);
  for (const Http2FrameHeader& f : frames) EXPECT_EQ(f.streamId, 7u);
  EXPECT_EQ(out.size(), 40000u + 3 * kHttp2FrameHeaderSize);
  // Three headers and two full pieces precede this octet, so it is the first one of the third
  // payload and must equal octet 32,768 of the block.
  EXPECT_EQ(out[kHttp2FrameHeaderSize * 3 + 32768], static_cast<uint8_t>(32768));

  out.clear();
  // A frame size of 0 must not stop the splitting from making progress: ten octets still come out
  // as one complete HEADERS frame.
  Http2Codec::WriteHeaders(out, {block.data(), 10, 1, 0, false});
  frames = Frames(out);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].flags, kHttp2FlagEndHeaders);
}

TEST(Http2FrameWriteTest, SplitsDataAtTheFrameSize) {
  // One octet more than a full frame, the smallest body that needs two frames.
  std::vector<uint8_t> data(16385, 0x61);
  std::vector<uint8_t> out;
  Http2Codec::WriteData(out, {data.data(), data.size(), 3, 16384, true});
  std::vector<Http2FrameHeader> frames = Frames(out);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].length, 16384u);
  EXPECT_EQ(frames[0].flags, 0);
  EXPECT_EQ(frames[1].length, 1u);
  EXPECT_EQ(frames[1].flags, kHttp2FlagEndStream);

  out.clear();
  // With no data left, an end of stream still needs a frame to carry it, so an empty DATA frame is
  // written. Without the end flag there is nothing to say and nothing is written.
  Http2Codec::WriteData(out, {nullptr, 0, 3, 16384, true});
  EXPECT_EQ(Hex(out), "000000000100000003");
  out.clear();
  Http2Codec::WriteData(out, {nullptr, 0, 3, 16384, false});
  EXPECT_TRUE(out.empty());
  // A body of exactly one frame must not be followed by an empty second one.
  Http2Codec::WriteData(out, {data.data(), 16384, 3, 16384, false});
  frames = Frames(out);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].flags, 0);
}

}  // namespace
}  // namespace Kest
