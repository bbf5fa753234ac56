/*
 * Tests the HPACK building blocks from the bottom up: prefixed integers, Huffman coding, string
 * literals and the header table. The readers take a cursor by reference and move it past what they
 * consumed, so successive reads walk through one buffer; the writers add to a vector. A string
 * literal is a length integer followed by raw or Huffman octets, so failures of those lower layers
 * surface unchanged from the string reader. Failure texts are compared exactly, and rewording one
 * breaks these tests.
 */
#include "remoting/transports/HpackPrimitives.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "remoting/transports/HpackTable.h"
#include "remoting/transports/tests/HpackTestBytes.h"

namespace Kest {
namespace {

using HpackTesting::Bytes;
using HpackTesting::Hex;

// For a failing case only the error is compared; value and consumed are then ignored.
struct IntegerCase {
  const char* name;
  unsigned prefix;
  const char* input;
  uint32_t value;     // when error is null
  const char* error;  // expected failure text
  size_t consumed;    // octets read on success
};

TEST(HpackIntegerTest, ReadsAndRefuses) {
  // A prefix with its bits all set continues in 7-bit groups, lowest first: 1f 9a 0a is 31 + 26 +
  // 10 * 128 = 1337. In "ef 00 ff" only the low four bits count, giving 15 + 0, and the ff stays
  // unread. At most four continuation octets are accepted. A fifth one is too large, but input
  // that ends where the fifth would be is reported as truncated.
  const IntegerCase cases[] = {
      {"ten in five bits", 5, "0a", 10, nullptr, 1},
      {"1337 in five bits", 5, "1f 9a 0a", 1337, nullptr, 3},
      {"prefix maximum then zero", 5, "1f 00", 31, nullptr, 2},
      {"pattern bits are ignored", 4, "ef 00 ff", 15, nullptr, 2},
      {"four continuation octets", 7, "7f ff ff ff 7f", 127 + 0x0FFFFFFF, nullptr, 5},
      {"empty input", 6, "", 0, "Truncated stream while decoding integer", 0},
      {"continuation missing", 5, "1f", 0, "Truncated stream while decoding integer", 0},
      {"continuation cut", 5, "1f 9a", 0, "Truncated stream while decoding integer", 0},
      {"fifth continuation octet", 5, "1f ff ff ff ff 01", 0, "Encoded integer was too large", 0},
      {"four open continuations, then end", 5, "1f ff ff ff ff", 0,
       "Truncated stream while decoding integer", 0},
  };
  for (const IntegerCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> input = Bytes(c.input);
    const uint8_t* cursor = input.data();
    auto result = HpackReadInteger(cursor, input.data() + input.size(), c.prefix);
    if (c.error != nullptr) {
      ASSERT_TRUE(result.IsFailure());
      EXPECT_STREQ(result.GetFailure().GetMessage(), c.error);
      EXPECT_EQ(result.GetFailure().code, 0);
    } else {
      ASSERT_FALSE(result.IsFailure()) << result.GetFailure().GetMessage();
      EXPECT_EQ(result.GetValue(), c.value);
      // The cursor must stop right behind the integer, because the caller's next read starts
      // there.
      EXPECT_EQ(static_cast<size_t>(cursor - input.data()), c.consumed);
    }
  }
}

// The writer merges the value into the last octet already in the vector, so the caller must push
// the pattern octet first. For 1337 in five bits, 0x20 becomes 0x3f and the remaining 1306 is
// written as 9a 0a.
TEST(HpackIntegerTest, WritesKeepingThePatternBits) {
  std::vector<uint8_t> out = {0x20};
  HpackWriteInteger(out, 1337, 5);
  EXPECT_EQ(Hex(out), "3f9a0a");
  out = {0x80};
  HpackWriteInteger(out, 10, 7);
  EXPECT_EQ(Hex(out), "8a");
  out = {0x40};
  // 63 fills the six bits, which announces a continuation, so a zero octet has to follow.
  HpackWriteInteger(out, 63, 6);
  EXPECT_EQ(Hex(out), "7f00");
}

TEST(HpackIntegerTest, RoundTripsEveryPrefix) {
  // Includes both sides of the 4-bit and 7-bit prefix maxima, 15 and 127, where the encoding grows
  // by an octet. The largest value still fits four continuation octets with each prefix.
  const uint32_t values[] = {0,   1,   14,   15,    16,    126,      127,
                             128, 255, 4096, 16383, 65535, 1u << 20, (1u << 28) - 1};
  for (unsigned prefix = 4; prefix <= 7; ++prefix) {
    for (uint32_t value : values) {
      // Formatted in place: GCC 12 at -O3 warns falsely about the string
      // concatenation.
      char trace[32];
      std::snprintf(trace, sizeof trace, "%u %u", prefix, static_cast<unsigned>(value));
      SCOPED_TRACE(trace);
      // The writer needs an octet to merge into, here one without pattern bits.
      std::vector<uint8_t> out = {0x00};
      HpackWriteInteger(out, value, prefix);
      const uint8_t* cursor = out.data();
      auto read = HpackReadInteger(cursor, out.data() + out.size(), prefix);
      ASSERT_FALSE(read.IsFailure());
      EXPECT_EQ(read.GetValue(), value);
      EXPECT_EQ(cursor, out.data() + out.size());
    }
  }
}

// Huffman strings of the request and response examples of RFC 7541.
struct HuffmanCase {
  const char* text;
  const char* coded;
};
// The coded column holds bare Huffman octets, without flag or length. "302" takes 6 + 5 + 5 bits
// and fills two octets exactly; "307" takes 17, so its third octet ends in seven one-bits of
// padding.
const HuffmanCase kHuffmanExamples[] = {
    {"www.example.com", "f1e3c2e5f23a6ba0ab90f4ff"},
    {"no-cache", "a8eb10649cbf"},
    {"custom-key", "25a849e95ba97d7f"},
    {"custom-value", "25a849e95bb8e8b4bf"},
    {"302", "6402"},
    {"307", "640eff"},
    {"private", "aec3771a4b"},
    {"Mon, 21 Oct 2013 20:13:21 GMT", "d07abe941054d444a8200595040b8166e082a62d1bff"},
    {"Mon, 21 Oct 2013 20:13:22 GMT", "d07abe941054d444a8200595040b8166e084a62d1bff"},
    {"https://www.example.com", "9d29ad171863c78f0b97c8e9ae82ae43d3"},
    {"gzip", "9bd9ab"},
    {"foo=ASDJKHQKBZXOQWEOPIUAXQWEOIU; max-age=3600; version=1",
     "94e7821dd7f2e6c7b335dfdfcd5b3960d5af27087f3672c1ab270fb5291f9587316065c003ed4ee5b1063d5007"},
};

TEST(HpackHuffmanTest, DecodesAndEncodesTheExamples) {
  for (const HuffmanCase& c : kHuffmanExamples) {
    SCOPED_TRACE(c.text);
    std::vector<uint8_t> coded = Bytes(c.coded);
    auto decoded = HpackHuffmanDecode(coded.data(), coded.size());
    ASSERT_FALSE(decoded.IsFailure()) << decoded.GetFailure().GetMessage();
    EXPECT_EQ(decoded.GetValue(), c.text);
    std::vector<uint8_t> out;
    HpackHuffmanEncode(out, c.text);
    // The encoder writes a whole literal while the decoder takes only the coded octets, so the
    // expected output needs the Huffman flag 0x80 and the length in front. One octet is enough
    // because the examples stay below 127 coded octets.
    std::vector<uint8_t> literal = {static_cast<uint8_t>(0x80 | coded.size())};
    literal.insert(literal.end(), coded.begin(), coded.end());
    EXPECT_EQ(Hex(out), Hex(literal));
  }
}

TEST(HpackHuffmanTest, RoundTripsEveryOctet) {
  std::string all;
  // Covers the octets from 255 down to 0, including zero. With codes of at least 5 bits the result
  // exceeds 127 octets, so the length needs continuation octets too.
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(255 - i));
  std::vector<uint8_t> out;
  HpackHuffmanEncode(out, all);
  const uint8_t* cursor = out.data();
  // Read back as a string literal, since the encoder's output starts with flag and length.
  auto back = HpackReadString(cursor, out.data() + out.size());
  ASSERT_FALSE(back.IsFailure()) << back.GetFailure().GetMessage();
  EXPECT_EQ(back.GetValue(), all);
  EXPECT_EQ(HpackHuffmanCodes[0xE9].bits, 22);
  EXPECT_EQ(HpackHuffmanCodes[0xFF].bits, 26);
}

// Padding may be at most seven bits, all ones. 1f is "a" (00011) plus three ones; 0000007f is five
// times "0" (00000) plus seven. In 1fff eleven ones follow the "a", which is too many. In 00 three
// zero bits are left after a "0", which are the start of another code and count as truncation.
TEST(HpackHuffmanTest, RefusesBadEndings) {
  const struct {
    const char* name;
    const char* coded;
    const char* error;  // null: accepted
    const char* text;
  } cases[] = {
      {"three padding bits", "1f", nullptr, "a"},
      {"seven padding bits", "0000007f", nullptr, "00000"},
      {"eight one-bits", "ff", "Invalid Huffman-encoded string padding", ""},
      {"end-of-string code", "ffffffff", "Invalid Huffman-encoded string padding", ""},
      {"symbol then a full padding octet", "1fff", "Invalid Huffman-encoded string padding", ""},
      {"cut after a 0-bit", "00", "Truncated stream while decoding Huffman-encoded string", ""},
      {"empty", "", nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> coded = Bytes(c.coded);
    auto decoded = HpackHuffmanDecode(coded.data(), coded.size());
    if (c.error != nullptr) {
      ASSERT_TRUE(decoded.IsFailure()) << decoded.GetValue();
      EXPECT_STREQ(decoded.GetFailure().GetMessage(), c.error);
    } else {
      ASSERT_FALSE(decoded.IsFailure()) << decoded.GetFailure().GetMessage();
      EXPECT_EQ(decoded.GetValue(), c.text);
    }
  }
}

// Three literals back to back: 0a is a raw length of 10, 88 is the Huffman flag with 8 coded
// octets, and 00 is an empty string. Each read must leave the cursor at the next length octet.
TEST(HpackStringTest, ReadsRawAndHuffmanLiterals) {
  std::vector<uint8_t> input = Bytes("0a 637573746f6d2d6b6579 88 25a849e95ba97d7f 00");
  const uint8_t* cursor = input.data();
  const uint8_t* end = input.data() + input.size();
  for (const char* expected : {"custom-key", "custom-key", ""}) {
    auto read = HpackReadString(cursor, end);
    ASSERT_FALSE(read.IsFailure()) << read.GetFailure().GetMessage();
    EXPECT_EQ(read.GetValue(), expected);
  }
  EXPECT_EQ(cursor, end);
}

TEST(HpackStringTest, RefusesCutAndBadLiterals) {
  const struct {
    const char* name;
    const char* input;
    const char* error;
  } cases[] = {
      {"nothing", "", "Truncated stream while decoding string"},
      {"length beyond the input", "0a 6375", "Truncated stream while decoding string"},
      {"huge length, few octets", "7f ff ff ff 7f 41", "Truncated stream while decoding string"},
      {"length integer cut", "7f", "Truncated stream while decoding integer"},
      {"length integer too long", "7f ff ff ff ff 01", "Encoded integer was too large"},
      {"huffman end-of-string inside", "84 ffffffff", "Invalid Huffman-encoded string padding"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> input = Bytes(c.input);
    const uint8_t* cursor = input.data();
    auto read = HpackReadString(cursor, input.data() + input.size());
    ASSERT_TRUE(read.IsFailure());
    EXPECT_STREQ(read.GetFailure().GetMessage(), c.error);
  }
}

// Huffman is used only when it saves at least one whole octet; a tie stays raw. "aaa" takes 15
// bits, so two octets instead of three, and is written as 82 18 c7.
TEST(HpackStringTest, WritesTheShorterForm) {
  const struct {
    const char* text;
    const char* literal;
  } cases[] = {
      {"", "00"},
      {"5", "0135"},  // one octet: raw even though 5 bits would do
      {"a", "0161"},
      {"no-cache", "86a8eb10649cbf"},
      {"\xff\xfe", "02fffe"},  // long codes: raw is shorter
      {"ab", "026162"},        // 11 bits: two octets either way
      {"aaa", "8218c7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.literal);
    std::vector<uint8_t> out;
    HpackWriteString(out, c.text);
    EXPECT_EQ(Hex(out), c.literal);
  }
}

// Dynamic entries follow the 61 static ones, so the newest is 62 and the oldest of three is 64.
// Adding an entry moves the older ones up by one. Index 0 and anything past the oldest are
// refused.
TEST(HpackTableTest, IndexesNewestFirstAndRefusesOutsideIndexes) {
  HpackTable table;
  table.SetMaxSize(4096);
  table.Add("a", "1");
  table.Add("b", "2");
  table.Add("c", "3");
  auto newest = table.Get(62);
  ASSERT_FALSE(newest.IsFailure());
  EXPECT_EQ(newest.GetValue(), HpackHeader("c", "3"));
  EXPECT_EQ(table.Get(64).GetValue(), HpackHeader("a", "1"));
  EXPECT_EQ(table.Get(2).GetValue(), HpackHeader(":method", "GET"));
  EXPECT_EQ(table.Get(61).GetValue(), HpackHeader("www-authenticate", ""));
  for (uint32_t index : {0u, 65u, 0xFFFFFFFFu}) {
    auto missing = table.Get(index);
    ASSERT_TRUE(missing.IsFailure());
    EXPECT_EQ(std::string(missing.GetFailure().GetMessage()),
              "Invalid header index " + std::to_string(index));
  }
  // An entry counts as name plus value plus 32 octets of overhead, here 1 + 1 + 32 = 34.
  EXPECT_EQ(table.Size(), 3u * 34u);
}

TEST(HpackTableTest, EvictsOldestToMakeRoom) {
  HpackTable table;
  table.SetMaxSize(100);  // room for two 34-octet entries and a bit
  table.Add("a", "1");
  table.Add("b", "2");
  // A third entry would bring the size to 102, above 100, so "a" goes first.
  table.Add("c", "3");
  ASSERT_EQ(table.DynamicCount(), 2u);
  // DynamicEntry counts from 0 at the newest, without the static offset that Get uses.
  EXPECT_EQ(table.DynamicEntry(0).first, "c");
  EXPECT_EQ(table.DynamicEntry(1).first, "b");
  EXPECT_EQ(table.Size(), 68u);
  // Lowering the limit evicts at once, without waiting for the next Add: 68 octets exceed 40, so
  // "b" goes and 34 remain.
  table.SetMaxSize(40);
  ASSERT_EQ(table.DynamicCount(), 1u);
  EXPECT_EQ(table.DynamicEntry(0).first, "c");
  EXPECT_EQ(table.MaxSize(), 40u);

  // An entry that fits exactly evicts nothing.
  HpackTable exact;
  exact.SetMaxSize(102);
  for (const char* name : {"a", "b", "c"}) exact.Add(name, "1");
  EXPECT_EQ(exact.DynamicCount(), 3u);
  EXPECT_EQ(exact.Size(), 102u);
}

// An entry larger than the whole table is no error: it pushes out what was there and is not stored
// itself.
TEST(HpackTableTest, OversizedEntryEmptiesTheTable) {
  HpackTable table;
  table.SetMaxSize(64);
  table.Add("a", "1");
  table.Add(std::string(40, 'n'), "v");  // 73 octets
  EXPECT_EQ(table.DynamicCount(), 0u);
  EXPECT_EQ(table.Size(), 0u);
  // With a limit of 0 even an empty name and value cannot be stored, as the overhead alone is 32
  // octets.
  table.SetMaxSize(0);
  table.Add("", "");
  EXPECT_EQ(table.DynamicCount(), 0u);
}

}  // namespace
}  // namespace Kest
