/*
 * Decodes MessagePack given as hex and checks the resulting tree, the error message and the number
 * of bytes consumed. ParseMessagePack reads one item and accepts input that ends on an item
 * boundary, while ParseWholeMessagePack insists on one complete item with nothing after it. Two
 * tests take encodings made by WriteMessagePack and cut them at each length, so the reader meets
 * truncation at every point of a real tree. A last table covers the check by which
 * LooksLikeMessagePack recognises a body.
 */
#include "remoting/binding/MsgPackReader.h"

#include <gtest/gtest.h>

#include <string>

#include "remoting/binding/BindingProperty.h"
#include "remoting/binding/BindingResult.h"
#include "remoting/binding/MsgPackWriter.h"
#include "remoting/binding/tests/CodecCheck.h"

namespace Kest {
namespace {

using test::Describe;
using test::Hex;

// Flattens a result so that success and failure can be compared in the same way.
struct Parsed {
  bool ok;
  std::string text;  // Describe of the value, or the error message
  uint32_t consumed;
};

// Runs ParseMessagePack on the whole buffer and keeps the consumed count on failure too, since the
// tables check it there as well.
Parsed Parse(const std::vector<uint8_t>& bytes) {
  BindingResult result;
  // Starts at a value no table expects, so a parser that left it untouched would be noticed.
  uint32_t consumed = 12345;
  ParseMessagePack(result, consumed, bytes.data(), static_cast<uint32_t>(bytes.size()));
  if (!result.Succeeded()) return {false, result.GetErrorMessage(), consumed};
  return {true, Describe(result.value), consumed};
}

// The expected text is a description when ok is true and the complete error message otherwise.
struct ReadCase {
  const char* name;
  const char* hex;
  bool ok;
  const char* expected;
  uint32_t consumed;
};

// The format byte decides the kind: fixints and the int forms read as signed, the uint forms as
// unsigned, so 01 gives s1 but CC FF gives u255. E0 is 224 as a byte and 224 - 256 = -32 as a
// fixint. Input ending between items is accepted: "93 01 02" promises three elements and yields
// two. A key whose value is absent adds no member, while an explicit nil does.
TEST(MsgPackReader, ReadsEveryKind) {
  const ReadCase cases[] = {
      {"empty buffer", "", true, "~", 0},
      {"array of fixint, fixstr and true", "93 01 A1 61 C3", true, "[s1,\"a\",true]", 5},
      {"uint 8", "CC FF", true, "u255", 2},
      {"uint 16", "CD 01 00", true, "u256", 3},
      {"uint 32", "CE 00 01 00 00", true, "u65536", 5},
      {"uint 64", "CF FF FF FF FF FF FF FF FF", true, "u18446744073709551615", 9},
      {"int 8", "D0 FF", true, "s-1", 2},
      {"int 16", "D1 80 00", true, "s-32768", 3},
      {"int 32", "D2 80 00 00 00", true, "s-2147483648", 5},
      {"int 64", "D3 80 00 00 00 00 00 00 00", true, "s-9223372036854775808", 9},
      {"negative fixint", "E0", true, "s-32", 1},
      {"float 32", "CA 3F 00 00 00", true, "f0.5", 5},
      {"float 64", "CB 3F B9 99 99 99 99 99 9A", true, "f0.10000000000000001", 9},
      {"false", "C2", true, "false", 1},
      {"nil", "C0", true, "~", 1},
      {"empty fixstr", "A0", true, "\"\"", 1},
      {"str 8", "D9 02 68 69", true, "\"hi\"", 4},
      {"str 16", "DA 00 01 7A", true, "\"z\"", 4},
      {"str 32", "DB 00 00 00 01 7A", true, "\"z\"", 6},
      {"bin 8", "C4 03 61 62 63", true, "b'616263'", 5},
      {"empty bin", "C4 00", true, "b''", 2},
      {"bin 16", "C5 00 01 FF", true, "b'ff'", 4},
      {"bin 32", "C6 00 00 00 01 FF", true, "b'ff'", 6},
      {"array 16", "DC 00 02 01 02", true, "[s1,s2]", 5},
      {"array 32", "DD 00 00 00 01 C0", true, "[~]", 6},
      {"map 16", "DE 00 01 A1 6B 05", true, "{\"k\":s5}", 6},
      {"map 32", "DF 00 00 00 01 A1 6B C2", true, "{\"k\":false}", 8},
      {"nil member", "81 A1 6B C0", true, "{\"k\":~}", 4},
      {"nested", "82 A1 61 91 80 A1 62 90", true, "{\"a\":[{}],\"b\":[]}", 8},
      {"only the first item", "01 02", true, "s1", 1},
      {"array cut on an item boundary", "93 01 02", true, "[s1,s2]", 3},
      {"array cut after its header", "92", true, "[]", 1},
      {"map cut after a key", "81 A1 6B", true, "{}", 3},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed p = Parse(Hex(c.hex));
    EXPECT_EQ(p.ok, c.ok);
    EXPECT_EQ(p.text, c.expected);
    EXPECT_EQ(p.consumed, c.consumed);
  }
}

// Positions count the bytes read so far, including the format byte, and consumed stops at the same
// place. "CD 01" fails at 1, because the two-byte number cannot be read after its format byte. "DB
// FF FF FF FF 61" fails at 5, after one format byte and four length bytes. In "81 01 02" the key
// byte has already been read, hence position 2.
TEST(MsgPackReader, ReportsBadAndTruncatedItems) {
  const ReadCase cases[] = {
      {"integer map key", "81 01 02", false,
       "Invalid MessagePack data at position 2. Map keys must be strings.", 2},
      {"fixext", "D4 01 02", false, "Invalid MessagePack data at position 1.", 1},
      {"ext 8", "92 01 C7 01 01 00", false, "Invalid MessagePack data at position 3.", 3},
      {"never used byte", "C1", false, "Invalid MessagePack data at position 1.", 1},
      {"uint 16 with one byte", "CD 01", false,
       "Invalid MessagePack data. 16-bit integer value at position 1 is truncated.", 1},
      {"uint 16 alone", "CD", false,
       "Invalid MessagePack data. 16-bit integer value at position 1 is truncated.", 1},
      {"int 64 cut", "D3 00 00", false,
       "Invalid MessagePack data. 64-bit integer value at position 1 is truncated.", 1},
      {"float 32 cut", "CA 00", false,
       "Invalid MessagePack data. 32-bit integer value at position 1 is truncated.", 1},
      {"str 8 without length", "D9", false,
       "Invalid MessagePack data. 8-bit integer value at position 1 is truncated.", 1},
      {"fixstr cut", "A5 61 62 63", false,
       "Invalid MessagePack data. String of size 5 at position 1 is truncated.", 1},
      {"key cut", "81 A3 61", false,
       "Invalid MessagePack data. String of size 3 at position 2 is truncated.", 2},
      {"bin cut", "C4 04 01", false,
       "Invalid MessagePack data. Raw bytes of size 4 at position 2 are truncated.", 2},
      // Declared lengths far beyond the input fail before anything is allocated.
      {"str 32 of 4 GiB", "DB FF FF FF FF 61", false,
       "Invalid MessagePack data. String of size 4294967295 at position 5 is truncated.", 5},
      {"bin 32 of 4 GiB", "C6 FF FF FF FF", false,
       "Invalid MessagePack data. Raw bytes of size 4294967295 at position 5 are truncated.", 5},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed p = Parse(Hex(c.hex));
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.text, c.expected);
    EXPECT_EQ(p.consumed, c.consumed);
  }
}

// The headers announce 4294967295 entries. Memory or time spent by the announced count would make
// this test fail or hang; the result holds just what the input contains.
TEST(MsgPackReader, HugeDeclaredCountsCostOnlyTheBytesPresent) {
  Parsed array = Parse(Hex("DD FF FF FF FF 01 02"));
  EXPECT_TRUE(array.ok);
  EXPECT_EQ(array.text, "[s1,s2]");
  Parsed map = Parse(Hex("DF FF FF FF FF A1 61 01"));
  EXPECT_TRUE(map.ok);
  EXPECT_EQ(map.text, "{\"a\":s1}");
}

// 0x91 opens an array of one element, so each byte adds one level.
TEST(MsgPackReader, RejectsNestingBeyondTheDepthLimit) {
  std::vector<uint8_t> deep(100000, 0x91);
  deep.push_back(0x01);
  // The header of level 1001 has been read when the limit is noticed, hence position 1001.
  Parsed p = Parse(deep);
  EXPECT_FALSE(p.ok);
  EXPECT_EQ(p.text, "Invalid MessagePack data at position 1001. Nesting is deeper than 1000 levels.");

  // 1000 headers and the number inside them make 1001 bytes, all consumed.
  std::vector<uint8_t> limit(1000, 0x91);
  limit.push_back(0x01);
  Parsed ok = Parse(limit);
  EXPECT_TRUE(ok.ok) << ok.text;
  EXPECT_EQ(ok.consumed, 1001u);
}

// A repeated array is read over the old one index by index: [1,2] followed by [3] gives [3,2]. The
// JSON reader appends in this case, so the two must not be made to share an expectation. Maps
// merge and a nil changes nothing.
TEST(MsgPackReader, RepeatedKeysAddressTheSameMember) {
  const ReadCase cases[] = {
      {"later scalar replaces", "82 A1 6B 01 A1 6B 02", true, "{\"k\":s2}", 7},
      {"later nil leaves it", "82 A1 6B 01 A1 6B C0", true, "{\"k\":s1}", 7},
      {"later array is read into it", "82 A1 6B 92 01 02 A1 6B 91 03", true, "{\"k\":[s3,s2]}", 10},
      {"later map is merged", "82 A1 6B 81 A1 61 01 A1 6B 81 A1 62 02", true,
       "{\"k\":{\"a\":s1,\"b\":s2}}", 13},
      {"scalar replaces an array", "82 A1 6B 91 01 A1 6B 05", true, "{\"k\":s5}", 8},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed p = Parse(Hex(c.hex));
    EXPECT_TRUE(p.ok) << p.text;
    EXPECT_EQ(p.text, c.expected);
    EXPECT_EQ(p.consumed, c.consumed);
  }
}

// Every prefix of a valid encoding either ends on an item boundary (and
// reads the items present) or is reported as truncated; nothing else.
TEST(MsgPackReader, EveryPrefixIsReadOrReportedAsTruncated) {
  // The values are chosen to need longer forms: 40 characters exceed the 31 of a fixstr, 300 blob
  // bytes need a 16-bit length, 2^40 needs 64 bits and -70000 needs 32.
  BindingProperty tree;
  tree["name"] = std::string(40, 'n');
  tree["big"] = uint64_t{1} << 40;
  tree["neg"] = int64_t{-70000};
  tree["ratio"] = 0.1;
  tree["blob"].SetBlob(std::vector<uint8_t>(300, 9));
  tree["list"].Append() = true;
  tree["list"].Append()["x"] = "y";
  std::vector<uint8_t> bytes = WriteMessagePack(tree, nullptr, false);
  // Runs from the empty prefix up to and including the full encoding.
  for (size_t n = 0; n <= bytes.size(); ++n) {
    SCOPED_TRACE(n);
    std::vector<uint8_t> prefix(bytes.begin(), bytes.begin() + n);
    Parsed p = Parse(prefix);
    // A prefix that is accepted must have been read to its end; bytes left over would mean the
    // reader stopped early without saying so.
    if (p.ok) {
      EXPECT_EQ(p.consumed, n);
    } else {
      EXPECT_NE(p.text.find("truncated"), std::string::npos) << p.text;
    }
  }
  EXPECT_EQ(Parse(bytes).text, Describe(tree));
}

// A whole body is one complete item and nothing after it; every proper
// prefix, and every padding, fails.
TEST(MsgPackReader, WholeBodiesAreOneCompleteItem) {
  struct Case {
    const char* name;
    const char* hex;
    bool ok;
    const char* message;  // start of the error, or the value's description
  };
  // The first row is a map header, the key "value" in 1 + 5 bytes, an array header for three and
  // one element: 9 bytes, ending inside the array. ParseMessagePack would accept that end as an
  // item boundary.
  const Case cases[] = {
      {"map cut inside an array", "81A576616C75659301", false,
       "Invalid MessagePack data. The data ends at position 9 inside an item."},
      {"map cut after a key", "81A576616C7565", false,
       "Invalid MessagePack data. The data ends at position 7 inside an item."},
      {"empty", "", false, "Invalid MessagePack data. The data ends at position 0 inside an item."},
      {"bytes after a number", "054A554E", false,
       "Invalid MessagePack data at position 1. Bytes follow the item."},
      {"bytes after an array", "9101C0", false,
       "Invalid MessagePack data at position 2. Bytes follow the item."},
      {"a second item", "A3616263A5", false, "Invalid MessagePack data at position 4."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = Hex(c.hex);
    BindingResult result;
    ParseWholeMessagePack(result, bytes.data(), bytes.size());
    EXPECT_EQ(result.Succeeded(), c.ok);
    // rfind with position 0 matches at the start only, so a row may give just the beginning of a
    // message.
    EXPECT_EQ(result.GetErrorMessage().rfind(c.message, 0), 0u) << result.GetErrorMessage();
  }

  BindingProperty tree;
  tree["list"].Append() = true;
  tree["list"].Append()["x"] = std::string(40, 'y');
  tree["empty"].MakeCollection();
  const std::vector<uint8_t> bytes = WriteMessagePack(tree, nullptr, false);
  // Stops one short of the full size, since the complete encoding has to succeed. The buffer stays
  // the same and only the length passed shrinks.
  for (size_t n = 0; n < bytes.size(); ++n) {
    SCOPED_TRACE(n);
    BindingResult prefix;
    ParseWholeMessagePack(prefix, bytes.data(), n);
    EXPECT_FALSE(prefix.Succeeded());
  }
  BindingResult whole;
  ParseWholeMessagePack(whole, bytes.data(), bytes.size());
  ASSERT_TRUE(whole.Succeeded()) << whole.GetErrorMessage();
  EXPECT_EQ(Describe(whole.value), Describe(tree));
}

// The accepted rows are map and array headers: 80, 9F and DC to DF. A0 and E0 lie just outside
// those ranges, 7B is the opening brace of a JSON text, and an empty buffer is refused.
TEST(MsgPackReader, RecognisesBodies) {
  struct Case {
    const char* hex;
    bool expected;
  };
  const Case cases[] = {{"80", true},  {"9F", true},  {"DC", true}, {"DD", true}, {"DE", true},
                        {"DF", true},  {"A0", false}, {"C0", false}, {"00", false}, {"", false},
                        {"7B", false}, {"E0", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    std::vector<uint8_t> bytes = Hex(c.hex);
    EXPECT_EQ(LooksLikeMessagePack(bytes.data(), bytes.size()), c.expected);
  }
}

}  // namespace
}  // namespace Kest
