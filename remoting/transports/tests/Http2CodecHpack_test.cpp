/*
 * Checks the HPACK side of Http2Codec: decoding header blocks, encoding them, and the dynamic
 * tables that both directions keep. One codec holds a decoder table and an encoder table, and each
 * block changes the table that later blocks refer to, so sequences must run in order and a new
 * sequence needs a new codec. The fixture turns hex into octets, passes them to its codec and
 * gives back fields, an error text or the table's entries. Known example sequences fix the wire
 * format, smaller tests cover size updates, limits and malformed input, and a random round trip
 * sets one codec's encoder against another's decoder.
 */
#include <gtest/gtest.h>

#include <random>

#include "foundation/StringUtil.h"
#include "remoting/transports/Http2Codec.h"
#include "remoting/transports/tests/HpackTestBytes.h"

namespace Kest {
namespace {

using HpackTesting::Bytes;
using HpackTesting::Hex;

// The largest 32-bit value, so that the header list limit doesn't interfere in tests about
// something else.
constexpr uint32_t kNoListLimit = 0xFFFFFFFFu;

class HpackBlockTest : public ::testing::Test {
 protected:
  // Reports a failure with ADD_FAILURE and returns an empty list, because ASSERT macros can't be
  // used in a function that returns a value. The table changes stay in codec_ for the next call.
  HpackHeaderList Decode(const char* hex, uint32_t advertised = 4096) {
    std::vector<uint8_t> block = Bytes(hex);
    auto result = codec_.DecodeHeaderBlock(block, advertised, kNoListLimit);
    if (result.IsFailure()) {
      ADD_FAILURE() << result.GetFailure().GetMessage();
      return {};
    }
    return result.GetValue();
  }
  std::string DecodeError(const char* hex, uint32_t advertised = 4096) {
    std::vector<uint8_t> block = Bytes(hex);
    auto result = codec_.DecodeHeaderBlock(block, advertised, kNoListLimit);
    // A text that matches no expected error, so a block that decodes by mistake shows up in the
    // caller's comparison.
    if (!result.IsFailure()) return "(decoded)";
    // Block failures carry code 0 and only a text, unlike the frame parsers' failures, which bring
    // an HTTP/2 error code.
    EXPECT_EQ(result.GetFailure().code, 0);
    return result.GetFailure().GetMessage();
  }
  // Index 0 is the newest entry, the one a block names as 62, right after the 61 entries of the
  // static table.
  HpackHeaderList DecoderEntries() const {
    HpackHeaderList entries;
    for (size_t i = 0; i < codec_.DecoderTable().DynamicCount(); ++i) {
      entries.push_back(codec_.DecoderTable().DynamicEntry(i));
    }
    return entries;
  }
  std::string Encode(const HpackHeaderList& headers, uint32_t peer = 4096) {
    return Hex(codec_.EncodeHeaderBlock(headers, peer));
  }

  // Googletest builds a new fixture for each test, so both tables start empty there.
  Http2Codec codec_;
};

// The first octet selects the form: 40 is a literal that is stored, 04 a literal with name index 4
// that is not stored, 10 a literal marked never to be indexed, and 82 entry 2 of the static table.
// Only the first leaves a table entry.
TEST_F(HpackBlockTest, DecodesTheSingleFieldExamples) {
  const struct {
    const char* block;
    HpackHeader field;
    size_t tableEntries;
  } cases[] = {
      {"400a 6375 7374 6f6d 2d6b 6579 0d63 7573 746f 6d2d 6865 6164 6572",
       {"custom-key", "custom-header"},
       1},
      {"040c 2f73 616d 706c 652f 7061 7468", {":path", "/sample/path"}, 0},
      {"1008 7061 7373 776f 7264 0673 6563 7265 74", {"password", "secret"}, 0},
      {"82", {":method", "GET"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.block);
    Http2Codec fresh;
    std::vector<uint8_t> block = Bytes(c.block);
    auto result = fresh.DecodeHeaderBlock(block, 4096, kNoListLimit);
    ASSERT_FALSE(result.IsFailure()) << result.GetFailure().GetMessage();
    EXPECT_EQ(result.GetValue(), HpackHeaderList{c.field});
    EXPECT_EQ(fresh.DecoderTable().DynamicCount(), c.tableEntries);
  }
}

const HpackHeaderList kRequest1 = {
    {":method", "GET"}, {":scheme", "http"}, {":path", "/"}, {":authority", "www.example.com"}};
const HpackHeaderList kRequest2 = {{":method", "GET"},
                                   {":scheme", "http"},
                                   {":path", "/"},
                                   {":authority", "www.example.com"},
                                   {"cache-control", "no-cache"}};
const HpackHeaderList kRequest3 = {{":method", "GET"},
                                   {":scheme", "https"},
                                   {":path", "/index.html"},
                                   {":authority", "www.example.com"},
                                   {"custom-key", "custom-value"}};
// The decoder table after the third request, newest entry first. Fields found in the static table,
// such as the method, add nothing.
const HpackHeaderList kRequestTable = {{"custom-key", "custom-value"},
                                       {"cache-control", "no-cache"},
                                       {":authority", "www.example.com"}};

// The second block names the authority as be, index 62. By the third block cache-control has been
// stored on top of it, so the same field is bf, index 63.
const char* const kPlainRequests[] = {
    "8286 8441 0f77 7777 2e65 7861 6d70 6c65 2e63 6f6d", "8286 84be 5808 6e6f 2d63 6163 6865",
    "8287 85bf 400a 6375 7374 6f6d 2d6b 6579 0c63 7573 746f 6d2d 7661 6c75 65"};
// The same three requests with Huffman-coded strings. The top bit of a length octet marks the
// coding: the authority's length is 0f for 15 plain octets above and 8c for 12 coded ones here.
const char* const kHuffmanRequests[] = {
    "8286 8441 8cf1 e3c2 e5f2 3a6b a0ab 90f4 ff", "8286 84be 5886 a8eb 1064 9cbf",
    "8287 85bf 4088 25a8 49e9 5ba9 7d7f 8925 a849 e95b b8e8 b4bf"};

TEST_F(HpackBlockTest, DecodesRequestSequences) {
  for (const char* const* blocks : {kPlainRequests, kHuffmanRequests}) {
    // The second set of blocks must start with an empty table, or its indexes would point at
    // entries from the first.
    codec_ = Http2Codec();
    EXPECT_EQ(Decode(blocks[0]), kRequest1);
    EXPECT_EQ(DecoderEntries(), (HpackHeaderList{{":authority", "www.example.com"}}));
    EXPECT_EQ(Decode(blocks[1]), kRequest2);
    // An entry counts as name + value + 32: 10 + 15 + 32 = 57 for the authority and 13 + 8 + 32 =
    // 53 for cache-control. The third request adds 10 + 12 + 32 = 54, giving 164.
    EXPECT_EQ(codec_.DecoderTable().Size(), 110u);
    EXPECT_EQ(Decode(blocks[2]), kRequest3);
    EXPECT_EQ(DecoderEntries(), kRequestTable);
    EXPECT_EQ(codec_.DecoderTable().Size(), 164u);
  }
}

// Runs with an advertised size of 256, small enough that entries fall out while the blocks are
// read. The plain and the Huffman form must leave the same table, since entry sizes count decoded
// octets.
TEST_F(HpackBlockTest, DecodesResponseSequencesWithEvictionAt256) {
  const char* const plain[] = {
      "4803 3330 3258 0770 7269 7661 7465 611d 4d6f 6e2c 2032 3120 4f63 7420 3230 3133 2032 "
      "303a 3133 3a32 3120 474d 546e 1768 7474 7073 3a2f 2f77 7777 2e65 7861 6d70 6c65 2e63 6f6d",
      "4803 3330 37c1 c0bf",
      "88c1 611d 4d6f 6e2c 2032 3120 4f63 7420 3230 3133 2032 303a 3133 3a32 3220 474d 54c0 5a04 "
      "677a 6970 7738 666f 6f3d 4153 444a 4b48 514b 425a 584f 5157 454f 5049 5541 5851 5745 4f49 "
      "553b 206d 6178 2d61 6765 3d33 3630 303b 2076 6572 7369 6f6e 3d31"};
  const char* const huffman[] = {
      "4882 6402 5885 aec3 771a 4b61 96d0 7abe 9410 54d4 44a8 2005 9504 0b81 66e0 82a6 2d1b ff6e "
      "919d 29ad 1718 63c7 8f0b 97c8 e9ae 82ae 43d3",
      "4883 640e ffc1 c0bf",
      "88c1 6196 d07a be94 1054 d444 a820 0595 040b 8166 e084 a62d 1bff c05a 839b d9ab 77ad 94e7 "
      "821d d7f2 e6c7 b335 dfdf cd5b 3960 d5af 2708 7f36 72c1 ab27 0fb5 291f 9587 3160 65c0 03ed "
      "4ee5 b106 3d50 07"};
  const std::string date1 = "Mon, 21 Oct 2013 20:13:21 GMT";
  const std::string date2 = "Mon, 21 Oct 2013 20:13:22 GMT";
  const std::string url = "https://www.example.com";
  const std::string cookie = "foo=ASDJKHQKBZXOQWEOPIUAXQWEOIU; max-age=3600; version=1";
  for (const char* const* blocks : {plain, huffman}) {
    codec_ = Http2Codec();
    EXPECT_EQ(
        Decode(blocks[0], 256),
        (HpackHeaderList{
            {":status", "302"}, {"cache-control", "private"}, {"date", date1}, {"location", url}}));
    EXPECT_EQ(
        DecoderEntries(),
        (HpackHeaderList{
            {"location", url}, {"date", date1}, {"cache-control", "private"}, {":status", "302"}}));
    // The four entries take 42 + 52 + 65 + 63 octets. The next block stores another status of 42,
    // which would make 264, so the oldest entry, status 302, is evicted and the size is 222 again.
    EXPECT_EQ(codec_.DecoderTable().Size(), 222u);
    EXPECT_EQ(
        Decode(blocks[1], 256),
        (HpackHeaderList{
            {":status", "307"}, {"cache-control", "private"}, {"date", date1}, {"location", url}}));
    EXPECT_EQ(
        DecoderEntries(),
        (HpackHeaderList{
            {":status", "307"}, {"location", url}, {"date", date1}, {"cache-control", "private"}}));
    EXPECT_EQ(Decode(blocks[2], 256), (HpackHeaderList{{":status", "200"},
                                                       {"cache-control", "private"},
                                                       {"date", date2},
                                                       {"location", url},
                                                       {"content-encoding", "gzip"},
                                                       {"set-cookie", cookie}}));
    // Storing the new date evicts cache-control, and content-encoding evicts the old date, which
    // leaves 222. The cookie's 98 make 320; dropping location gives 257, still one too many, so
    // status 307 goes as well and 215 remain.
    EXPECT_EQ(
        DecoderEntries(),
        (HpackHeaderList{{"set-cookie", cookie}, {"content-encoding", "gzip"}, {"date", date2}}));
    EXPECT_EQ(codec_.DecoderTable().Size(), 215u);
  }
}

TEST_F(HpackBlockTest, SizeUpdatesOnlyLeadABlockAndStayWithinTheAdvertisedSize) {
  // An update has a five-bit prefix: 3f e1 1f is 31 + 97 + 31 * 128 = 4096, and 20 is 0. Several
  // updates may stand in a row before the first field, and the last one decides.
  EXPECT_EQ(Decode("3fe11f 20 82"), (HpackHeaderList{{":method", "GET"}}));
  EXPECT_EQ(codec_.DecoderTable().MaxSize(), 0u);
  EXPECT_EQ(DecodeError("82 20"), "Invalid dynamic table size update position");
  // 3f e1 3f is 31 + 97 + 63 * 128 = 8192, above the advertised 4096.
  EXPECT_EQ(DecodeError("3fe13f"), "Can't grow dynamic header table over max of 4096 to 8192");
  // After lowering to 64 the message names the lowered maximum.
  EXPECT_EQ(DecodeError("3f21 3fe11f 3fe13f"),
            "Can't grow dynamic header table over max of 4096 to 8192");
  // 3f 21 is 31 + 33 = 64. The block above could still return from 64 to 4096, so the advertised
  // size is the bound and the current maximum only appears in the message.
  EXPECT_EQ(DecodeError("3f21 3fe13f"), "Can't grow dynamic header table over max of 64 to 8192");
}

TEST_F(HpackBlockTest, EveryBlockStartsAtTheAdvertisedSize) {
  // A block that shrinks the table to 0 stores nothing...
  EXPECT_EQ(Decode("20 4003 616263 0178"), (HpackHeaderList{{"abc", "x"}}));
  EXPECT_EQ(codec_.DecoderTable().DynamicCount(), 0u);
  // ...and the next one stores again.
  EXPECT_EQ(Decode("4003 616263 0178 be"), (HpackHeaderList{{"abc", "x"}, {"abc", "x"}}));
  EXPECT_EQ(codec_.DecoderTable().MaxSize(), 4096u);
  EXPECT_EQ(codec_.DecoderTable().DynamicCount(), 1u);
}

TEST_F(HpackBlockTest, RefusesBadRepresentations) {
  // Integers fill their prefix first and then continue in groups of seven bits: 7f 00 is 63 + 0,
  // 1f 30 is 15 + 48, and ff ff ff ff 7f is 127 + 2^28 - 1 = 268435582. In the row with a code cut
  // short, octet 00 holds the five-bit code of '0' and three zero bits, which can't be padding
  // because padding is made of ones.
  const struct {
    const char* name;
    const char* block;
    const char* error;
  } cases[] = {
      {"index 0", "80", "Invalid header index 0"},
      {"one past the static table", "be", "Invalid header index 62"},
      {"name index past the table", "7f00 0178", "Invalid header index 63"},
      {"never-indexed name index past the table", "1f30 0178", "Invalid header index 63"},
      {"huge index", "ff ff ff ff 7f", "Invalid header index 268435582"},
      {"index cut", "ff", "Truncated stream while decoding integer"},
      {"index with five continuation octets", "ff ff ff ff ff 01", "Encoded integer was too large"},
      {"value length beyond the block", "4003 616263 05 78",
       "Truncated stream while decoding string"},
      {"value missing", "4003 616263", "Truncated stream while decoding string"},
      {"name missing", "40", "Truncated stream while decoding string"},
      {"end-of-string code in a name", "4084 ffffffff 0178",
       "Invalid Huffman-encoded string padding"},
      {"eight padding bits", "0f2d 82 1fff", "Invalid Huffman-encoded string padding"},
      {"value cut inside a code", "0f2d 81 00",
       "Truncated stream while decoding Huffman-encoded string"},
      {"size update cut", "3f", "Truncated stream while decoding integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh codec per row keeps the dynamic table empty, which is what puts indexes 62 and 63
    // out of range.
    Http2Codec fresh;
    std::vector<uint8_t> block = Bytes(c.block);
    auto result = fresh.DecodeHeaderBlock(block, 4096, kNoListLimit);
    ASSERT_TRUE(result.IsFailure());
    EXPECT_STREQ(result.GetFailure().GetMessage(), c.error);
    EXPECT_EQ(result.GetFailure().code, 0);
  }
}

// A failed block is not rolled back: the literal stored before the bad index 80 is still in the
// table afterwards.
TEST_F(HpackBlockTest, EntriesAddedBeforeAFailureStay) {
  EXPECT_EQ(DecodeError("4003 616263 0178 80"), "Invalid header index 0");
  EXPECT_EQ(DecoderEntries(), (HpackHeaderList{{"abc", "x"}}));
}

TEST_F(HpackBlockTest, RefusesAListThatExpandsPastTheLimit) {
  // One 4,000-octet entry, then a 2,000-octet block naming it each time:
  // 8,000,000 decoded octets from 2,000 received ones.
  std::vector<uint8_t> first = {0x40, 0x01, 'n', 0x7F};
  // Puts the length into the low seven bits of the last octet, already 7F, and appends the rest.
  // The entry then counts 1 + 3,967 + 32 = 4,000 and just fits into the table.
  HpackWriteInteger(first, 3967, 7);
  first.insert(first.end(), 3967, 'v');
  ASSERT_FALSE(codec_.DecodeHeaderBlock(first, 4096, 65536).IsFailure());
  ASSERT_EQ(codec_.DecoderTable().Size(), 4000u);
  std::vector<uint8_t> bomb(2000, 0xBE);
  // Sixteen references come to 64,000, within the limit of 65,536, and the seventeenth goes past
  // it.
  auto result = codec_.DecodeHeaderBlock(bomb, 4096, 65536);
  ASSERT_TRUE(result.IsFailure());
  EXPECT_STREQ(result.GetFailure().GetMessage(), "Header list too large");
  EXPECT_EQ(result.GetFailure().code, 0);
  // The limit counts name + value + 32 per field, inclusive.
  std::vector<uint8_t> two(2, 0xBE);
  // The failure above left the large entry in place, so be still finds it. Two fields count 8,000,
  // which passes at that limit and fails one below it.
  EXPECT_FALSE(codec_.DecodeHeaderBlock(two, 4096, 8000).IsFailure());
  EXPECT_TRUE(codec_.DecodeHeaderBlock(two, 4096, 7999).IsFailure());
  std::vector<uint8_t> literal = Bytes("0003 616263 0178");  // 3 + 1 + 32
  EXPECT_FALSE(codec_.DecodeHeaderBlock(literal, 4096, 36).IsFailure());
  EXPECT_TRUE(codec_.DecodeHeaderBlock(literal, 4096, 35).IsFailure());
}

TEST_F(HpackBlockTest, EncodesWithTheFixedPolicy) {
  EXPECT_EQ(Encode({{":status", "200"}}), "88");
  // 0f 0d is name index 15 + 13 = 28 without indexing. The value goes out plain, as Huffman coding
  // would not make a single octet shorter.
  EXPECT_EQ(Encode({{"content-length", "5"}}), "0f0d0135");
  std::string accept = Encode({{"Accept", "application/json"}});
  // 53 is 40 with name index 19, the static entry for accept, so the name must have been
  // lowercased before the lookup. The field is stored too, and the repeat is just index 62.
  EXPECT_EQ(accept.substr(0, 2), "53");
  EXPECT_EQ(Encode({{"Accept", "application/json"}}), "be");
  // Never-added names: literals without indexing, nothing stored.
  size_t entries = codec_.EncoderTable().DynamicCount();
  EXPECT_EQ(Encode({{":path", "/a"},
                    {"x-New", "1"},
                    {"etag", "\"1\""},
                    {"set-cookie", "a=b"},
                    {"location", "/"}})
                .substr(0, 2),
            "04");
  // Of these five fields only x-new is stored, and under its lowercased name.
  EXPECT_EQ(codec_.EncoderTable().DynamicCount(), entries + 1);
  EXPECT_EQ(codec_.EncoderTable().DynamicEntry(0), HpackHeader("x-new", "1"));
  // A name new to both tables is written as a literal.
  EXPECT_EQ(Encode({{"x-y", "z"}}),
            "40"
            "03782d79"
            "017a");
  EXPECT_EQ(Encode({{"x-y", "z"}}), "be");
  // The first name match wins: a dynamic entry of the same name is not used.
  EXPECT_EQ(Encode({{"x-y", "w"}}).substr(0, 2), "7e");
}

// The blocks depend on each other through the encoder table, so the order matters. Passing the
// expected text through Bytes and Hex removes its spaces.
TEST_F(HpackBlockTest, EncodesTheRequestExamples) {
  EXPECT_EQ(Encode(kRequest1), Hex(Bytes(kHuffmanRequests[0])));
  EXPECT_EQ(Encode(kRequest2), Hex(Bytes(kHuffmanRequests[1])));
  EXPECT_EQ(Encode(kRequest3), Hex(Bytes(kHuffmanRequests[2])));
}

TEST_F(HpackBlockTest, SignalsThePeersTableSize) {
  // The default peer size changes nothing on the wire.
  EXPECT_EQ(Encode({{":status", "200"}}, 4096), "88");
  // A larger peer size isn't taken up: the encoder stays at 4096 and has nothing to announce.
  EXPECT_EQ(Encode({{":status", "200"}}, 65536), "88");
  // A peer that advertised 0: one update, then blocks as usual.
  EXPECT_EQ(Encode({{"x-y", "z"}}, 0),
            "20"
            "40"
            "03782d79"
            "017a");
  EXPECT_EQ(codec_.EncoderTable().DynamicCount(), 0u);
  // The size is unchanged, so no second update is sent. The field is a full literal again because
  // a table of size 0 kept nothing.
  EXPECT_EQ(Encode({{"x-y", "z"}}, 0),
            "40"
            "03782d79"
            "017a");
  // Back to 4096, then down and up between two blocks: smallest first.
  EXPECT_EQ(Encode({{"x-y", "z"}}, 4096),
            "3fe11f"
            "40"
            "03782d79"
            "017a");
  // The encoder must announce the lowest size seen since the last block, as the peer has evicted
  // down to it. 2a is 20 with 10; the stored entry of 3 + 1 + 32 = 36 octets doesn't fit and is
  // gone even though the size returns to 4096.
  codec_.NotePeerTableSize(10);
  EXPECT_EQ(Encode({{":status", "200"}}, 4096),
            "2a"
            "3fe11f"
            "88");
  EXPECT_EQ(codec_.EncoderTable().DynamicCount(), 0u);
  // 3f a9 01 is 31 + 41 + 128 = 200.
  EXPECT_EQ(Encode({{":status", "200"}}, 200),
            "3fa901"
            "88");
}

TEST_F(HpackBlockTest, RoundTripsRandomListsThroughOwnDecoder) {
  // A fixed seed makes a failing block reproducible.
  std::mt19937 random(20261212);
  const char* const names[] = {":method",  ":path",        "accept",   "cookie", "user-agent",
                               "x-custom", "Content-Type", "x-binary", "etag",   ""};
  Http2Codec peer;
  for (int block = 0; block < 300; ++block) {
    HpackHeaderList headers;
    int count = static_cast<int>(random() % 20);
    for (int i = 0; i < count; ++i) {
      std::string name = names[random() % std::size(names)];
      std::string value;
      int length = static_cast<int>(random() % 40);
      for (int j = 0; j < length; ++j) {
        value.push_back(
            static_cast<char>(name == "x-binary" ? random() % 256 : 'a' + random() % 26));
      }
      headers.emplace_back(name, value);
    }
    // The first ten blocks of each fifty use a random size below 300 and the others 4096, so
    // shrinking, eviction and growing back all occur while both tables must stay in step.
    uint32_t peerSize = block % 50 < 10 ? static_cast<uint32_t>(random() % 300) : 4096;
    std::vector<uint8_t> encoded = codec_.EncodeHeaderBlock(headers, peerSize);
    auto decoded = peer.DecodeHeaderBlock(encoded, 4096, kNoListLimit);
    ASSERT_FALSE(decoded.IsFailure()) << decoded.GetFailure().GetMessage();
    // The encoder sends names in lower case, so the input is brought to that form before
    // comparing.
    for (HpackHeader& field : headers) ToLowerInPlace(field.first);
    ASSERT_EQ(decoded.GetValue(), headers) << "block " << block;
  }
}

}  // namespace
}  // namespace Kest
