/*
 * Encodes values with WriteMessagePack and compares the bytes with hex written by hand. Small
 * items are compared whole; for long strings, blobs and collections the comparison covers the
 * header, where the length form shows. The rest checks that members come out in member order and
 * that an empty root gives no bytes at all.
 */
#include "remoting/binding/MsgPackWriter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "remoting/binding/BindingProperty.h"
#include "remoting/binding/tests/CodecCheck.h"

namespace Kest {
namespace {

using test::Hex;
using test::ToHex;

// The setter receives a new, empty value, and the hex may contain blanks for reading.
struct EncodingCase {
  const char* name;
  std::function<void(BindingProperty&)> set;
  std::string expected;  // hex of the whole encoding
};

// Signed and unsigned values use separate families of forms: signed 200 does not fit int 8 and
// becomes D1 00 C8, unsigned 200 still fits uint 8 as CC C8. Up to 127 both give the same single
// byte. 0.5 is exact as a 32-bit float and takes CA, 0.1 is not and takes CB.
TEST(MsgPackWriter, WritesTheShortestFormOfEachItem) {
  const EncodingCase cases[] = {
      {"signed -32", [](auto& v) { v = int64_t{-32}; }, "E0"},
      {"signed -33", [](auto& v) { v = int64_t{-33}; }, "D0 DF"},
      {"signed 127", [](auto& v) { v = int64_t{127}; }, "7F"},
      {"signed 128", [](auto& v) { v = int64_t{128}; }, "D1 00 80"},
      {"signed 200", [](auto& v) { v = int64_t{200}; }, "D1 00 C8"},
      {"signed -32769", [](auto& v) { v = int64_t{-32769}; }, "D2 FF FF 7F FF"},
      {"signed 2^31", [](auto& v) { v = int64_t{2147483648}; }, "D3 00 00 00 00 80 00 00 00"},
      {"signed min", [](auto& v) { v = INT64_MIN; }, "D3 80 00 00 00 00 00 00 00"},
      {"unsigned 127", [](auto& v) { v = uint64_t{127}; }, "7F"},
      {"unsigned 128", [](auto& v) { v = uint64_t{128}; }, "CC 80"},
      {"unsigned 200", [](auto& v) { v = uint64_t{200}; }, "CC C8"},
      {"unsigned 65535", [](auto& v) { v = uint64_t{65535}; }, "CD FF FF"},
      {"unsigned 65536", [](auto& v) { v = uint64_t{65536}; }, "CE 00 01 00 00"},
      {"unsigned 2^32", [](auto& v) { v = uint64_t{4294967296}; }, "CF 00 00 00 01 00 00 00 00"},
      {"double 0.5", [](auto& v) { v = 0.5; }, "CA 3F 00 00 00"},
      {"double 0.1", [](auto& v) { v = 0.1; }, "CB 3F B9 99 99 99 99 99 9A"},
      {"double NaN", [](auto& v) { v = std::nan(""); }, "CB 7F F8 00 00 00 00 00 00"},
      {"false", [](auto& v) { v = false; }, "C2"},
      {"true", [](auto& v) { v = true; }, "C3"},
      {"empty string", [](auto& v) { v = ""; }, "A0"},
      {"empty blob", [](auto& v) { v.SetBlob(std::vector<uint8_t>{}); }, "C4 00"},
      {"blob abc", [](auto& v) { v.SetBlob(std::vector<uint8_t>{'a', 'b', 'c'}); }, "C4 03 61 62 63"},
      {"empty collection", [](auto& v) { v.MakeCollection(); }, "90"},
      {"empty structure", [](auto& v) { v.MakeStructure(); }, "80"},
      {"collection of an empty value", [](auto& v) { v.Append(); }, "91 C0"},
      {"structure", [](auto& v) { v["a"] = uint64_t{1}; }, "81 A1 61 01"},
  };
  for (const EncodingCase& c : cases) {
    SCOPED_TRACE(c.name);
    BindingProperty value;
    c.set(value);
    // Passing the expected hex through Hex and ToHex brings both sides to the same spelling.
    EXPECT_EQ(ToHex(WriteMessagePack(value, nullptr, true)), ToHex(Hex(c.expected)));
  }
}

// Lengths are taken on both sides of a bound. 31 still fits the format byte, 0xA0 + 31 = 0xBF,
// while 32 needs a length byte of its own, D9 20.
TEST(MsgPackWriter, ChoosesLengthFormsAtTheirBounds) {
  struct Case {
    const char* name;
    size_t length;
    std::string head;  // hex of the bytes before the payload
  };
  const Case strings[] = {
      {"31 bytes", 31, "BF"},          {"32 bytes", 32, "D9 20"},
      {"255 bytes", 255, "D9 FF"},     {"256 bytes", 256, "DA 01 00"},
      {"65535 bytes", 65535, "DA FF FF"}, {"65536 bytes", 65536, "DB 00 01 00 00"},
  };
  for (const Case& c : strings) {
    SCOPED_TRACE(c.name);
    BindingProperty value;
    value = std::string(c.length, 'x');
    std::vector<uint8_t> bytes = WriteMessagePack(value, nullptr, false);
    std::vector<uint8_t> head = Hex(c.head);
    // Has to hold before the slice below is taken, which would otherwise run past the end of a
    // short encoding. It also accounts for the payload, whose content is not compared.
    ASSERT_EQ(bytes.size(), head.size() + c.length);
    EXPECT_EQ(ToHex({bytes.begin(), bytes.begin() + head.size()}), ToHex(head));
  }
  // Blobs have no form with the length in the format byte, so one length byte is the shortest and
  // the first bound is 255.
  const Case blobs[] = {
      {"255 bytes", 255, "C4 FF"}, {"256 bytes", 256, "C5 01 00"}, {"65536 bytes", 65536, "C6 00 01 00 00"}};
  for (const Case& c : blobs) {
    SCOPED_TRACE(c.name);
    BindingProperty value;
    value.SetBlob(std::vector<uint8_t>(c.length, 7));
    std::vector<uint8_t> bytes = WriteMessagePack(value, nullptr, false);
    std::vector<uint8_t> head = Hex(c.head);
    ASSERT_EQ(bytes.size(), head.size() + c.length);
    EXPECT_EQ(ToHex({bytes.begin(), bytes.begin() + head.size()}), ToHex(head));
  }
  const Case containers[] = {{"15 elements", 15, "9F"}, {"16 elements", 16, "DC 00 10"},
                             {"65536 elements", 65536, "DD 00 01 00 00"}};
  for (const Case& c : containers) {
    SCOPED_TRACE(c.name);
    BindingProperty value;
    // Setting the last index makes the collection that long: index 14 gives 15 elements, header
    // 0x90 + 15 = 9F.
    value[c.length - 1] = true;
    std::vector<uint8_t> bytes = WriteMessagePack(value, nullptr, false);
    std::vector<uint8_t> head = Hex(c.head);
    EXPECT_EQ(ToHex({bytes.begin(), bytes.begin() + head.size()}), ToHex(head));
  }
}

// Sixteen members are one more than the short map header can count, hence DE 00 10.
TEST(MsgPackWriter, WritesStructureHeadersAndMembersInMemberOrder) {
  BindingProperty value;
  // Adds the names from "p" down to "a", so "a" comes last with the value 15. The encoding
  // nevertheless begins with A1 61 0F, which shows that the order follows the names and not the
  // insertion.
  for (int i = 0; i < 16; ++i) value[std::string(1, static_cast<char>('p' - i))] = i;
  std::vector<uint8_t> bytes = WriteMessagePack(value, nullptr, false);
  ASSERT_GE(bytes.size(), 6u);
  EXPECT_EQ(ToHex({bytes.begin(), bytes.begin() + 6}), "DE 00 10 A1 61 0F");
}

// Just the root behaves this way; an empty value inside a collection is written as nil, C0.
TEST(MsgPackWriter, EmptyValueGivesNoBytes) {
  EXPECT_TRUE(WriteMessagePack(BindingProperty(), nullptr, true).empty());
}

}  // namespace
}  // namespace Kest
