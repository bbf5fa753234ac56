#include "remoting/binding/ReaderLimits.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "remoting/binding/BindingResult.h"
#include "remoting/binding/JsonReader.h"
#include "remoting/binding/MsgPackReader.h"
#include "remoting/binding/YamlReader.h"

namespace Kest {
namespace {

enum class Reader { Json, MsgPack, YamlText };

BindingResult Parse(Reader reader, const std::string& text, size_t maxTreeBytes) {
  BindingResult result;
  switch (reader) {
    case Reader::Json:
      return ParseJson(text, maxTreeBytes);
    case Reader::YamlText:
      return ParseYaml(text, maxTreeBytes);
    case Reader::MsgPack:
      ParseWholeMessagePack(result, reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                            maxTreeBytes);
      return result;
  }
  return result;
}

// count items made by item, joined as the format joins them.
std::string Repeat(size_t count, const std::function<std::string(size_t)>& item, const char* open,
                   const char* separator, const char* close) {
  std::string text = open;
  for (size_t i = 0; i < count; ++i) {
    if (i != 0) text += separator;
    text += item(i);
  }
  return text + close;
}

// A MessagePack array 32 (or map 32) header of count entries.
std::string Header32(uint8_t type, size_t count) {
  std::string text(1, static_cast<char>(type));
  for (int shift = 24; shift >= 0; shift -= 8) text += static_cast<char>((count >> shift) & 0xFF);
  return text;
}

// "[item,item,...]" of count items.
std::string List(size_t count, const char* item) {
  return Repeat(
      count, [item](size_t) { return std::string(item); }, "[", ",", "]");
}

// Each reader, fed the shapes that make the most tree a byte (empty maps and
// arrays, nulls, zeros, keys, texts), stops where its tree would pass the
// bound it was given, names that bound, and reads the same input whole under
// a bound above what it builds.
TEST(ReaderTreeBound, EachReaderStopsAtTheBoundItIsGiven) {
  constexpr size_t kCount = 8000;
  const auto key = [](size_t i) { return "k" + std::to_string(i); };
  const auto mpKey = [&](size_t i) {
    const std::string k = key(i);
    return std::string(1, static_cast<char>(0xA0 | k.size())) + k + std::string(1, '\0');
  };
  const struct {
    const char* name;
    Reader reader;
    std::string text;
  } cases[] = {
      {"json empty objects", Reader::Json, List(kCount, "{}")},
      {"json empty arrays", Reader::Json, List(kCount, "[]")},
      {"json nulls", Reader::Json, List(kCount, "null")},
      {"json zeros", Reader::Json, List(kCount, "0")},
      {"json keys", Reader::Json,
       Repeat(
           kCount, [&](size_t i) { return "\"" + key(i) + "\":0"; }, "{", ",", "}")},
      {"json texts", Reader::Json,
       Repeat(
           kCount / 10,
           [](size_t i) { return "\"" + std::to_string(i) + std::string(200, 'a') + "\""; }, "[",
           ",", "]")},
      {"msgpack empty maps", Reader::MsgPack, Header32(0xDD, kCount) + std::string(kCount, '\x80')},
      {"msgpack empty arrays", Reader::MsgPack,
       Header32(0xDD, kCount) + std::string(kCount, '\x90')},
      {"msgpack nils", Reader::MsgPack, Header32(0xDD, kCount) + std::string(kCount, '\xC0')},
      {"msgpack zeros", Reader::MsgPack, Header32(0xDD, kCount) + std::string(kCount, '\0')},
      {"msgpack keys", Reader::MsgPack, Header32(0xDF, kCount) + Repeat(kCount, mpKey, "", "", "")},
      {"yaml flow of empty maps", Reader::YamlText, List(kCount, "{}")},
      {"yaml block of zeros", Reader::YamlText,
       Repeat(
           kCount, [](size_t) { return std::string("- 0"); }, "", "\n", "\n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const BindingResult whole = Parse(c.reader, c.text, kUnboundedTree);
    ASSERT_TRUE(whole.Succeeded()) << whole.GetErrorMessage();
    const size_t tree = whole.value.TreeBytes();
    ASSERT_GT(tree, c.text.size());

    const size_t half = tree / 2;
    const BindingResult cut = Parse(c.reader, c.text, half);
    ASSERT_FALSE(cut.Succeeded());
    EXPECT_NE(cut.GetErrorMessage().find(TreeBoundText(half).substr(0, 40)), std::string::npos)
        << cut.GetErrorMessage();
    EXPECT_NE(cut.GetErrorMessage().find(std::to_string(half) + " bytes"), std::string::npos)
        << cut.GetErrorMessage();
    EXPECT_TRUE(IsTreeBoundFailure(cut.GetErrorMessage()));

    // Room for the tree and the one growth of its largest block.
    const BindingResult kept = Parse(c.reader, c.text, 2 * tree);
    ASSERT_TRUE(kept.Succeeded()) << kept.GetErrorMessage();
    EXPECT_EQ(kept.value.TreeBytes(), tree);
  }
}

// A text counts as it is read: one text past the bound fails the parse.
TEST(ReaderTreeBound, ATextPastTheBoundIsRefused) {
  const std::string text(100000, 'x');
  EXPECT_FALSE(ParseJson("[\"" + text + "\"]", 50000).Succeeded());
  EXPECT_TRUE(ParseJson("[\"" + text + "\"]", 400000).Succeeded());
  const std::string packed = std::string("\x91\xDB\x00\x01\x86\xA0", 6) + text;
  BindingResult result;
  ParseWholeMessagePack(result, reinterpret_cast<const uint8_t*>(packed.data()), packed.size(),
                        50000);
  EXPECT_TRUE(IsTreeBoundFailure(result.GetErrorMessage())) << result.GetErrorMessage();
  EXPECT_TRUE(IsTreeBoundFailure(ParseYaml("- " + text + "\n", 50000).GetErrorMessage()));
}

}  // namespace
}  // namespace Kest
