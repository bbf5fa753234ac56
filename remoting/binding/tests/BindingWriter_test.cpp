#include "remoting/binding/BindingWriter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>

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
  constexpr size_t kLimit = 4096;
  constexpr uint32_t kCount = 100000;
  BindingProperty elements;
  elements.MakeCollection();
  for (uint32_t i = 0; i < kCount; ++i) elements.Append()["name"] = "some text";
  BindingProperty members;
  for (uint32_t i = 0; i < kCount; ++i) members["m" + std::to_string(i)] = "some text";
  // One value the walk cannot stop inside.
  BindingProperty text;
  text = std::string(kLimit + 100, 't');
  // Structures whose last member is cut: the writers must not close them.
  BindingProperty nested;
  BindingProperty& inner = nested["a"]["b"];
  inner.MakeCollection();
  for (uint32_t i = 0; i < kLimit / 8; ++i) inner.Append() = "some text";
  const struct {
    const char* name;
    std::function<size_t(const BindingWalk&, size_t)> size;
    // How far past the limit it may go: the libyaml emitter hands its output
    // out in pieces of its buffer, the others stop within a value.
    size_t past;
  } writers[] = {
      {"pretty JSON",
       [](auto& walk, size_t limit) { return WriteJsonWalk(walk, nullptr, "\r\n", limit).size(); },
       kLimit / 4},
      {"compact JSON",
       [](auto& walk, size_t limit) { return WriteJsonWalk(walk, nullptr, nullptr, limit).size(); },
       kLimit / 4},
      {"YAML",
       [](auto& walk, size_t limit) {
         return WriteYamlWalk(walk, nullptr, "\n", false, false, limit).GetValue().size();
       },
       size_t{32} << 10},
      {"MessagePack",
       [](auto& walk, size_t limit) {
         return WriteMessagePackWalk(walk, nullptr, true, limit).size();
       },
       kLimit / 4},
      {"console",
       [](auto& walk, size_t limit) {
         return WriteConsoleWalk(walk, false, nullptr, "\n", limit).size();
       },
       kLimit / 4},
      {"text",
       [](auto& walk, size_t limit) {
         TextWriter writer(nullptr, limit);
         walk(writer);
         return writer.Bytes().size();
       },
       kLimit / 4},
  };
  // count texts, asking Full() before each; steps counts those written.
  auto texts = [](uint32_t count, uint32_t& steps) {
    return [count, &steps](BindingWriter& writer) {
      writer.BeginCollection(count);
      for (steps = 0; steps < count; ++steps) {
        if (writer.Full()) return;
        writer.BeginElement(steps);
        writer.WriteString("some text");
        writer.EndElement(steps);
      }
      writer.EndCollection();
    };
  };
  for (const auto& writer : writers) {
    SCOPED_TRACE(writer.name);
    for (const auto& [name, value] : {std::pair{"elements", &elements}, {"members", &members},
                                      {"text", &text}, {"nested", &nested}}) {
      SCOPED_TRACE(name);
      const size_t size =
          writer.size([value](BindingWriter& out) { value->Write(out); }, kLimit);
      EXPECT_GT(size, kLimit);
      EXPECT_LT(size, kLimit + writer.past);
    }
    // Full() turns true once the text passed the limit: the whole text of
    // the texts written then is longer than the limit, that of one fewer not
    // much longer.
    uint32_t steps = 0;
    uint32_t unused = 0;
    writer.size(texts(kCount, steps), kLimit);
    EXPECT_GT(writer.size(texts(steps, unused), kNoWriteLimit), kLimit);
    EXPECT_LT(writer.size(texts(std::max(steps, 1u) - 1, unused), kNoWriteLimit),
              kLimit + writer.past);
  }
}

}  // namespace
}  // namespace Kest
