/*
 * Builds values through BindingProperty, writes them with WriteJson and compares the text byte for
 * byte, in compact and in indented form. A further test reads written text back with ParseJson and
 * compares the trees, which ties the writer to the reader. JsonObjectBuilder is checked on its
 * own, including its text before the object is closed.
 */
#include "remoting/binding/JsonWriter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "remoting/binding/BindingProperty.h"
#include "remoting/binding/BindingResult.h"
#include "remoting/binding/JsonReader.h"
#include "remoting/binding/tests/ValueCheck.h"

namespace Kest {
namespace {

// The setter fills a fresh value. It is a std::function because some of the lambdas capture the
// NaN and infinity held by the test.
struct Case {
  const char* name;
  std::function<void(BindingProperty&)> set;
  std::string compact;
};

// A whole double keeps its ".0", so 1.0 does not turn into an integer. An empty value gives no
// text at the root but null as an element.
TEST(JsonWriter, WritesCompactJson) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {"empty value", [](auto&) {}, ""},
      {"empty structure", [](auto& v) { v.MakeStructure(); }, "{}"},
      {"empty collection", [](auto& v) { v.MakeCollection(); }, "[]"},
      {"null element", [](auto& v) { v.Append(); }, "[null]"},
      {"numbers", [](auto& v) {
         v.Append() = int64_t{-5};
         v.Append() = uint64_t{18446744073709551615u};
         v.Append() = 0.0;
         v.Append() = 0.1;
         v.Append() = 1e300;
       }, "[-5,18446744073709551615,0.0,0.1,1e300]"},
      {"non-finite doubles become null", [&](auto& v) {
         v.Append() = 1.0;
         v.Append() = nan;
         v.Append() = -inf;
       }, "[1.0,null,null]"},
      {"non-finite member", [&](auto& v) { v["x"] = inf; }, "{\"x\":null}"},
      {"blob as base64", [](auto& v) { v.SetBlob(std::vector<uint8_t>{'a', 'b', 'c'}); }, "\"YWJj\""},
      {"string escaping", [](auto& v) { v = "q\"\\\n\x01\xC3\xA9"; }, "\"q\\\"\\\\\\n\\u0001\xC3\xA9\""},
      {"members in order", [](auto& v) {
         v["b"] = true;
         v["a"]["c"] = false;
       }, "{\"a\":{\"c\":false},\"b\":true}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Setters append to what they are given, so each case needs a new value.
    BindingProperty value;
    c.set(value);
    EXPECT_EQ(WriteJson(value, nullptr, nullptr), c.compact);
    // An empty line break means the same as a null one: compact output.
    EXPECT_EQ(WriteJson(value, nullptr, ""), c.compact);
    if (!c.compact.empty()) {
      EXPECT_TRUE(ParseJson(WriteJson(value, nullptr, "\n")).Succeeded());
    }
  }
}

// The line break is copied as given and the indent grows by four spaces a level, so "true" inside
// "b" stands eight spaces in. Empty containers stay on one line.
TEST(JsonWriter, PrettyPrintsWithFourSpacesAndTheGivenLineBreak) {
  BindingProperty value;
  value["a"] = uint64_t{1};
  value["b"].Append() = true;
  value["b"].Append();
  EXPECT_EQ(WriteJson(value, nullptr, "\r\n"),
            "{\r\n    \"a\": 1,\r\n    \"b\": [\r\n        true,\r\n        null\r\n    ]\r\n}");
  EXPECT_EQ(WriteJson(value, nullptr, "\n"),
            "{\n    \"a\": 1,\n    \"b\": [\n        true,\n        null\n    ]\n}");

  // An empty root stays without text here too, and turning it into a structure gives "{}" with no
  // line break inside.
  BindingProperty empty;
  EXPECT_EQ(WriteJson(empty, nullptr, "\r\n"), "");
  empty.MakeStructure();
  EXPECT_EQ(WriteJson(empty, nullptr, "\r\n"), "{}");

  BindingProperty list;
  list.Append() = std::nan("");
  list.Append() = 2.5;
  EXPECT_EQ(WriteJson(list, nullptr, "\n"), "[\n    null,\n    2.5\n]");
}

// Covers values that lose something when written carelessly: doubles needing 17 digits, the
// smallest subnormal, whole doubles and both ends of the 64-bit integers.
TEST(JsonWriter, ReadsBackWhatItWrites) {
  BindingProperty value;
  value["doubles"].Append() = 0.1;
  value["doubles"].Append() = 1.0 / 3.0;
  value["doubles"].Append() = 5e-324;
  value["doubles"].Append() = -1.7976931348623157e308;
  value["text"] = "line\nbreak \xE2\x82\xAC";
  // Reaches the same "doubles" member again. Without its ".0" this 1.0 would read back as an
  // unsigned integer.
  value["doubles"].Append() = 1.0;
  value["doubles"].Append() = -0.0;
  value["doubles"].Append() = 1e20;
  value["doubles"].Append() = 0.30000000000000004;
  // Written as a subtraction because 9223372036854775808 does not fit a signed 64-bit literal.
  value["neg"] = int64_t{-9223372036854775807 - 1};
  value["big"] = uint64_t{18446744073709551615u};
  const std::string written = WriteJson(value, nullptr, nullptr);
  BindingResult back = ParseJson(written);
  ASSERT_TRUE(back.Succeeded());
  EXPECT_TRUE(test::DeepEqual(back.value, value)) << written;
}

// The builder's text can be taken at any stage: before EndObject it lacks just the closing brace.
// The memory value is 2^34, which would not fit the 32-bit range.
TEST(JsonObjectBuilder, WritesOneFlatObject) {
  JsonObjectBuilder builder(nullptr);
  builder.StartObject();
  builder.AddString("messageType", "hardware_information");
  builder.AddBool("wine", false);
  builder.AddUnsigned("cores", 8);
  builder.AddUnsigned64("memory", 17179869184u);
  EXPECT_EQ(builder.GetText(),
            "{\"messageType\":\"hardware_information\",\"wine\":false,\"cores\":8,\"memory\":17179869184");
  builder.EndObject();
  EXPECT_EQ(builder.GetText(),
            "{\"messageType\":\"hardware_information\",\"wine\":false,\"cores\":8,\"memory\":17179869184}");
}

}  // namespace
}  // namespace Kest
