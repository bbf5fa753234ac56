/*
 * Writes frames with the codec in one role and reads them back in the other, from a ring buffer or
 * straight from memory. Small helpers build masked client frames and run a single read on a new
 * ring, so a check sees the result, the close code and the bytes left behind together. A codec
 * gets its payload limit, compression flag and role from Configure before it reads or writes, and
 * the expected header bytes follow from these three.
 */
#include "remoting/transports/WebSocketFrameCodec.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/RingBuffer.h"

namespace Kest {
namespace {

// Takes ints so that values above 0x7F and character literals can share one list; each is cut to
// its low eight bits.
std::vector<uint8_t> Bytes(std::initializer_list<int> values) {
  std::vector<uint8_t> bytes;
  for (int value : values) bytes.push_back(static_cast<uint8_t>(value));
  return bytes;
}

// A masked frame as a client writes it.
std::vector<uint8_t> ClientFrame(uint32_t opcode, const std::string& payload, bool fin = true) {
  // The limit of 1 MiB is far above the payloads used here, so a message stays in one frame and
  // frames[0] is its first header byte.
  WebSocketFrameCodec client;
  client.Configure(1u << 20, true, false);
  std::vector<uint8_t> frames;
  client.WriteFrames(frames, opcode, false, reinterpret_cast<const uint8_t*>(payload.data()),
                     payload.size());
  // FIN is the top bit of the first byte. It can be cleared after writing because the mask covers
  // the payload, not the header.
  if (!fin) frames[0] &= 0x7F;
  return frames;
}

// The outcome of one read. With ok false, a code of 0 means that more bytes are needed, and
// another value is the close code for a refused header.
struct Read {
  bool ok;
  uint32_t code;
  WebSocketFrame frame;
  uint32_t left;
};

Read ReadFrom(const WebSocketFrameCodec& codec, const std::vector<uint8_t>& bytes) {
  // Holds one frame of the largest payload with the longest header, so the whole input lies in the
  // ring before the read starts.
  RingBuffer ring(static_cast<uint32_t>(codec.MaxPayload() + kWebSocketMaxHeaderSize));
  ring.Write(bytes.data(), static_cast<uint32_t>(bytes.size()));
  Read read{};
  read.ok = codec.ReadFrame(ring, read.frame, read.code);
  read.left = ring.GetReadableSize();
  return read;
}

// The last argument of Configure picks the role: a server reads masked frames and writes unmasked
// ones.
WebSocketFrameCodec Server(uint64_t maxPayload = 65536, bool compression = false) {
  WebSocketFrameCodec codec;
  codec.Configure(maxPayload, compression, true);
  return codec;
}

// The first nine cases are refused with a close code, the last four only lack bytes and give code
// 0.
TEST(WebSocketFrameCodecTest, RefusesBadHeadersWithoutConsuming) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool serverRole;
    bool compression;
    uint32_t code;
  } cases[] = {
      {"unmasked to server", Bytes({0x81, 0x00}), true, false, 1002},
      {"masked to client", Bytes({0x81, 0x80, 1, 2, 3, 4}), false, false, 1002},
      {"opcode 3", Bytes({0x83, 0x80, 1, 2, 3, 4}), true, false, 1002},
      {"opcode 11", Bytes({0x8B, 0x80, 1, 2, 3, 4}), true, false, 1002},
      {"rsv1 without compression", Bytes({0xC1, 0x80, 1, 2, 3, 4}), true, false, 1002},
      {"rsv2 with compression", Bytes({0xA1, 0x80, 1, 2, 3, 4}), true, true, 1002},
      {"rsv3", Bytes({0x91, 0x80, 1, 2, 3, 4}), true, true, 1002},
      // 65537 announced, nothing of the payload there yet.
      {"too large", Bytes({0x82, 0xFF, 0, 0, 0, 0, 0, 1, 0, 1, 1, 2, 3, 4}), true, false, 1009},
      {"64-bit length above 2^63", Bytes({0x82, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}),
       true, false, 1009},
      {"one byte", Bytes({0x81}), true, false, 0},
      {"length cut short", Bytes({0x82, 0xFE, 0x01}), true, false, 0},
      {"key cut short", Bytes({0x82, 0x85, 1, 2}), true, false, 0},
      {"payload cut short", Bytes({0x82, 0x85, 1, 2, 3, 4, 0}), true, false, 0},
  };
  for (const Case& c : cases) {
    WebSocketFrameCodec codec;
    codec.Configure(65536, c.compression, c.serverRole);
    const Read read = ReadFrom(codec, c.bytes);
    EXPECT_FALSE(read.ok) << c.name;
    EXPECT_EQ(read.code, c.code) << c.name;
    // Neither outcome may consume anything: an unfinished frame is read again from its first byte
    // once more data has come.
    EXPECT_EQ(read.left, c.bytes.size()) << c.name;
  }
}

TEST(WebSocketFrameCodecTest, RoundTripsLengthFormsAndMasking) {
  // The lengths lie on both sides of the points where the length field grows: up to 125 it fits
  // the second byte, up to 65535 it takes two more bytes, above that eight more.
  for (size_t length : {0, 1, 125, 126, 65535, 65536}) {
    std::string payload(length, '\0');
    // Neighbouring bytes differ, so a mask key applied at the wrong offset would change the
    // content.
    for (size_t i = 0; i < length; ++i) payload[i] = static_cast<char>(i * 7);
    const std::vector<uint8_t> bytes = ClientFrame(kWebSocketBinary, payload);
    const size_t header = length <= 125 ? 2 : length <= 65535 ? 4 : 10;
    // The 4 is the mask key. A payload of 126 bytes gives 4 + 4 + 126 = 134 bytes.
    ASSERT_EQ(bytes.size(), header + 4 + length) << length;
    const Read read = ReadFrom(Server(), bytes);
    ASSERT_TRUE(read.ok) << length;
    EXPECT_TRUE(read.frame.complete);
    EXPECT_TRUE(read.frame.masked);
    EXPECT_TRUE(read.frame.fin);
    EXPECT_EQ(read.frame.opcode, kWebSocketBinary);
    EXPECT_EQ(std::string(read.frame.payload.begin(), read.frame.payload.end()), payload);
    EXPECT_EQ(read.left, 0u);
  }
}

TEST(WebSocketFrameCodecTest, ReadsOneFrameOfSeveral) {
  std::vector<uint8_t> bytes = ClientFrame(kWebSocketText, "one");
  const std::vector<uint8_t> second = ClientFrame(kWebSocketText, "two");
  bytes.insert(bytes.end(), second.begin(), second.end());
  const Read read = ReadFrom(Server(), bytes);
  ASSERT_TRUE(read.ok);
  EXPECT_EQ(std::string(read.frame.payload.begin(), read.frame.payload.end()), "one");
  // The read stops at the end of the first frame and leaves the second one whole.
  EXPECT_EQ(read.left, second.size());
}

TEST(WebSocketFrameCodecTest, SplitsMessagesIntoFrames) {
  // With a limit of 100, the 250 bytes go out as 100, 100 and 50. Each header is two bytes, since
  // a server writes no key and the lengths stay below 126. The frames therefore start at 0, 102
  // and 204.
  WebSocketFrameCodec codec = Server(100);
  const std::string message(250, 'x');
  std::vector<uint8_t> out;
  codec.WriteFrames(out, kWebSocketText, true,
                    reinterpret_cast<const uint8_t*>(message.data()), message.size());
  ASSERT_EQ(out.size(), 2u + 100 + 2 + 100 + 2 + 50);
  EXPECT_EQ(out[0], 0x41);  // RSV1, text, no FIN
  EXPECT_EQ(out[1], 100);
  EXPECT_EQ(out[102], 0x00);  // continuation, no FIN
  EXPECT_EQ(out[204], 0x80);  // continuation with FIN
  EXPECT_EQ(out[205], 50);

  std::vector<uint8_t> empty;
  // An empty message still makes one frame, a bare header, and the null pointer is never read
  // because the size is 0.
  codec.WriteFrames(empty, kWebSocketText, false, nullptr, 0);
  EXPECT_EQ(empty, Bytes({0x81, 0x00}));

  const std::string big(200, 'p');
  const std::vector<uint8_t> ping =
      codec.BuildControlFrame(reinterpret_cast<const uint8_t*>(big.data()), big.size(),
                              kWebSocketPing);
  // A control frame carries at most 125 bytes, so the 200 are cut: 2 + 125 = 127.
  ASSERT_EQ(ping.size(), 127u);
  EXPECT_EQ(ping[0], 0x89);
  EXPECT_EQ(ping[1], 125);
  // The low 32 bits of this size are all zero, so narrowing it before the cut would give length 0.
  // Only 200 bytes lie behind the pointer, so the cut must also come before the copy.
  const std::vector<uint8_t> huge =
      codec.BuildControlFrame(reinterpret_cast<const uint8_t*>(big.data()), uint64_t{1} << 33,
                              kWebSocketPong);
  EXPECT_EQ(huge[1], 125);
}

TEST(WebSocketFrameCodecTest, ClientKeysVaryAndAreNeverZero) {
  WebSocketFrameCodec client;
  client.Configure(65536, false, false);
  // A zero seed is the hard case: the keys drawn from it must still be nonzero.
  client.Seed(0);
  std::vector<uint32_t> keys;
  for (int i = 0; i < 64; ++i) {
    std::vector<uint8_t> out;
    client.WriteFrames(out, kWebSocketBinary, false, nullptr, 0);
    // Two header bytes and the key; the empty payload adds nothing.
    ASSERT_EQ(out.size(), 6u);
    EXPECT_EQ(out[1], 0x80);
    const uint32_t key = (uint32_t{out[2]} << 24) | (uint32_t{out[3]} << 16) |
                         (uint32_t{out[4]} << 8) | out[5];
    EXPECT_NE(key, 0u);
    keys.push_back(key);
  }
  // std::unique compares neighbours only, so equal keys must be brought together first.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(std::unique(keys.begin(), keys.end()), keys.end());
}

TEST(WebSocketFrameCodecTest, ReadsFromMemoryLikeFromTheRing) {
  WebSocketFrameCodec client;
  client.Configure(65536, false, false);
  // A finished frame of 2 + 3 bytes followed by the first byte of another, which on its own is
  // unfinished and not an error.
  const std::vector<uint8_t> bytes = Bytes({0x82, 0x03, 'a', 'b', 'c', 0x81});
  WebSocketFrame frame;
  uint32_t code = 0;
  size_t consumed = 0;
  ASSERT_TRUE(client.ReadFrame(bytes.data(), bytes.size(), frame, code, consumed));
  EXPECT_EQ(consumed, 5u);
  EXPECT_EQ(std::string(frame.payload.begin(), frame.payload.end()), "abc");
  EXPECT_FALSE(client.ReadFrame(bytes.data() + 5, 1, frame, code, consumed));
  EXPECT_EQ(code, 0u);
}

TEST(WebSocketFrameCodecTest, NamesCloseCodesAndKinds) {
  EXPECT_EQ(WebSocketCloseCodeText(1000), "Normal Closure");
  EXPECT_EQ(WebSocketCloseCodeText(1009), "Message Too Big");
  // Codes in the 3000 and 4000 ranges are numbered from the start of their range: 4100 gives 100.
  EXPECT_EQ(WebSocketCloseCodeText(3001), "Library Reason 1 (3001)");
  EXPECT_EQ(WebSocketCloseCodeText(4100), "Private Reason 100 (4100)");
  EXPECT_EQ(WebSocketCloseCodeText(1005), "Undefined Reason 1005");
  // Values outside the enum must give a fixed text instead of indexing past a table.
  EXPECT_STREQ(WebSocketContextKindName(static_cast<WebSocketContextKind>(9)),
               "*Invalid context type*");
  EXPECT_STREQ(WebSocketFailureKindName(WebSocketFailureKind::Decompression), "Decompression");
  EXPECT_STREQ(WebSocketMessageKindName(static_cast<WebSocketMessageKind>(-1)),
               "*Invalid message type*");
}

}  // namespace
}  // namespace Kest
