#include "remoting/binding/BindingWriter.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "remoting/binding/BindingProperty.h"
#include "remoting/binding/BindingResult.h"
#include "remoting/binding/JsonWriter.h"
#include "remoting/binding/MsgPackWriter.h"
#include "remoting/binding/Registry.h"
#include "remoting/binding/TextWriter.h"
#include "remoting/binding/YamlWriter.h"
#include "remoting/binding/tests/CodecCheck.h"

namespace Kest {
namespace {
enum class Colour : int32_t { kRed = 1, kBlue = 2 };
}  // namespace

template <>
struct StaticTypeId<Colour> {
  static constexpr uint32_t kId = 0x7E57C0D1;
};

namespace {

using test::Hex;
using test::ToHex;

// Every writer prints an enumerator by name when the registry knows the
// value, and as a signed number otherwise.
class EnumWritingTest : public ::testing::Test {
protected:
  EnumWritingTest() {
    registry_.AddType(sizeof(Colour), "Colour", StaticType::Get<Colour>(), true)
        .AddEnumValue("Red", 1, "")
        .AddEnumValue("Blue", 2, "");
  }

  BindingProperty Value(int32_t v) {
    BindingProperty value;
    value["c"].SetEnum(v, StaticType::Get<Colour>());
    return value;
  }

  BindingRegistry registry_;
};

TEST_F(EnumWritingTest, WritesNamesOnlyWhenTheRegistryKnowsTheValue) {
  struct Case {
    const char* name;
    std::function<std::string(const BindingProperty&, const BindingRegistry*)> write;
    std::string named;   // value 2 with the registry
    std::string number;  // value 2 without a registry, or value 7 with it
  };
  const Case cases[] = {
      {"compact JSON", [](auto& v, auto* r) { return WriteJson(v, r, nullptr); },
       "{\"c\":\"Blue\"}", "{\"c\":2}"},
      {"YAML", [](auto& v, auto* r) { return WriteYaml(v, r, "\n", false); },
       "c: \"Blue\"\n", "c: 2\n"},
      {"MessagePack with names", [](auto& v, auto* r) { return ToHex(WriteMessagePack(v, r, true)); },
       ToHex(Hex("81 A1 63 A4 42 6C 75 65")), ToHex(Hex("81 A1 63 02"))},
      {"text", [](auto& v, auto* r) {
         TextWriter writer(r);
         v.Write(writer);
         return std::string(writer.Bytes().begin(), writer.Bytes().end());
       }, "cBlue", "c2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.write(Value(2), &registry_), c.named);
    EXPECT_EQ(c.write(Value(2), nullptr), c.number);
    std::string seven = c.write(Value(7), &registry_);
    EXPECT_EQ(seven, c.write(Value(7), nullptr));
    EXPECT_NE(seven, c.named);
  }
}

TEST_F(EnumWritingTest, MessagePackWritesNumbersUnlessAskedForNames) {
  EXPECT_EQ(ToHex(WriteMessagePack(Value(1), &registry_, false)), ToHex(Hex("81 A1 63 01")));
  EXPECT_EQ(ToHex(WriteMessagePack(Value(-200), &registry_, true)), ToHex(Hex("81 A1 63 D1 FF 38")));
}

TEST_F(EnumWritingTest, ConsoleWritesNamesAsStrings) {
  BindingResult result;
  result.value = Value(1);
  EXPECT_NE(WriteConsoleValue(result, &registry_, "").find("\033[38;5;223m\"Red\""), std::string::npos);
  result.value = Value(9);
  EXPECT_NE(WriteConsoleValue(result, &registry_, "").find("\033[38;5;158m9"), std::string::npos);
}

}  // namespace
}  // namespace Kest

namespace Kest {
namespace {

// Each writer given a limit stops the walk once its output passed it: what
// it made is a little more than the limit, not the whole text.
TEST(WriterLimitTest, EveryWriterStopsSoonAfterItsLimit) {
  BindingProperty value;
  value.MakeCollection();
  for (int i = 0; i < 100000; ++i) value.Append()["name"] = "some text";
  constexpr size_t kLimit = 4096;
  // The libyaml emitter hands its output out in pieces of its buffer.
  constexpr size_t kPast = size_t{32} << 10;
  auto walk = [&value](BindingWriter& writer) { value.Write(writer); };
  const struct {
    const char* name;
    std::function<size_t()> size;
  } cases[] = {
      {"JSON", [&] { return WriteJsonWalk(walk, nullptr, "\r\n", kLimit).size(); }},
      {"YAML",
       [&] { return WriteYamlWalk(walk, nullptr, "\n", false, false, kLimit).GetValue().size(); }},
      {"MessagePack", [&] { return WriteMessagePackWalk(walk, nullptr, true, kLimit).size(); }},
      {"console", [&] { return WriteConsoleWalk(walk, false, nullptr, "\n", kLimit).size(); }},
      {"text",
       [&] {
         TextWriter writer(nullptr, kLimit);
         walk(writer);
         return writer.Bytes().size();
       }},
  };
  for (const auto& c : cases) {
    const size_t size = c.size();
    EXPECT_GT(size, kLimit) << c.name;
    EXPECT_LT(size, kLimit + kPast) << c.name;
  }
}

}  // namespace
}  // namespace Kest
