/*
 * Checks two ways of turning a BindingProperty tree into text. TextWriter joins the bare content
 * without names, quotes or separators, while WriteConsoleValue produces indented, coloured,
 * JSON-like output for a BindingResult. Both parts use the same Case table: set builds the value,
 * a helper renders it, and the result is compared byte for byte, colour codes included.
 */
#include "remoting/binding/TextWriter.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "remoting/binding/BindingProperty.h"
#include "remoting/binding/BindingResult.h"

namespace Kest {
namespace {

struct Case {
  const char* name;
  std::function<void(BindingProperty&)> set;
  std::string expected;
};

// Builds the string from the byte range rather than a C string, so a zero byte inside a blob, as
// in "r\0w", is kept.
std::string Text(const BindingProperty& value) {
  TextWriter writer(nullptr);
  value.Write(writer);
  return std::string(writer.Bytes().begin(), writer.Bytes().end());
}

TEST(TextWriter, ConcatenatesTheBareContent) {
  const Case cases[] = {
      {"structure", [](auto& v) {
         v["a"] = int64_t{1};
         v["b"] = "x";
       }, "a1bx"},
      {"collection", [](auto& v) {
         v.Append() = uint64_t{1};
         v.Append() = uint64_t{2};
       }, "12"},
      {"blob bytes", [](auto& v) { v.SetBlob(std::vector<uint8_t>{'r', 0, 'w'}); }, std::string("r\0w", 3)},
      {"double", [](auto& v) { v = 0.5; }, "0.5"},
      {"large double", [](auto& v) { v = 1e20; }, "1e+20"},
      {"empty and bools", [](auto& v) {
         // This first element stays empty and adds nothing to the text; the console writer shows
         // such an element as null.
         v.Append();
         v.Append() = true;
         v.Append() = false;
       }, "truefalse"},
      {"signed", [](auto& v) { v = int64_t{-9}; }, "-9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BindingProperty value;
    c.set(value);
    EXPECT_EQ(Text(value), c.expected);
  }
}

// Each coloured value goes back to this colour instead of resetting the terminal, so it ends the
// expected text of Number and Quoted.
constexpr const char* kGrey = "\033[38;5;245m";

std::string Number(const std::string& text) { return "\033[38;5;158m" + text + kGrey; }
std::string Quoted(const std::string& text) { return "\033[38;5;223m\"" + text + "\"" + kGrey; }

std::string Console(const BindingProperty& value, const char* lineBreak = "\n") {
  BindingResult result;
  result.value = value;
  return WriteConsoleValue(result, nullptr, lineBreak);
}

// Integers from 2^53 up are quoted because a reader that stores numbers as doubles can't tell 2^53
// from 2^53 + 1. The bounds are not symmetric: 2^53 is quoted, but -2^53 is still a plain number
// and quoting starts at -2^53 - 1.
TEST(ConsoleWriter, QuotesIntegersBeyondDoublePrecision) {
  const int64_t two53 = int64_t{1} << 53;
  const Case cases[] = {
      {"signed 2^53", [&](auto& v) { v = two53; }, Quoted("9007199254740992")},
      {"signed 2^53 - 1", [&](auto& v) { v = two53 - 1; }, Number("9007199254740991")},
      {"signed -2^53", [&](auto& v) { v = -two53; }, Number("-9007199254740992")},
      {"signed -2^53 - 1", [&](auto& v) { v = -two53 - 1; }, Quoted("-9007199254740993")},
      {"unsigned 2^53", [&](auto& v) { v = static_cast<uint64_t>(two53); }, Quoted("9007199254740992")},
      {"unsigned 2^53 - 1", [&](auto& v) { v = static_cast<uint64_t>(two53 - 1); },
       Number("9007199254740991")},
      {"double with 20 digits", [](auto& v) { v = 0.1; }, Number("0.10000000000000000555")},
      {"whole double", [](auto& v) { v = 2.0; }, Number("2")},
      {"null", [](auto& v) { v.MakeCollection(); v.Append(); }, "[\n    \033[38;5;31mnull" + std::string(kGrey) + "\n]"},
      {"blob", [](auto& v) { v.SetBlob(std::vector<uint8_t>{'a', 'b', 'c'}); },
       "\033[38;5;183m\"YWJj\"" + std::string(kGrey)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BindingProperty value;
    c.set(value);
    EXPECT_EQ(Console(value), c.expected + "\n");
  }
}

TEST(ConsoleWriter, EscapesStrings) {
  BindingProperty value;
  value = "tab\there \x01 \"q\" back\\slash \b\f\r\n \xC3\xA9";
  EXPECT_EQ(Console(value, ""),
            Quoted("tab\\there \\u0001 \\\"q\\\" back\\\\slash \\b\\f\\r\\n \xC3\xA9"));
}

TEST(ConsoleWriter, IndentsCollectionsAndStructures) {
  BindingProperty list;
  list.Append() = uint64_t{1};
  list.Append() = uint64_t{2};
  EXPECT_EQ(Console(list), "[\n    " + Number("1") + ",\n    " + Number("2") + "\n]\n");

  BindingProperty tree;
  // Empty containers stay on one line as [] and {}, with no line break between the brackets.
  tree["a"].MakeCollection();
  tree["b"].MakeStructure();
  // Appends an element and makes it a structure by giving it a member, which puts "d" three levels
  // deep: twelve spaces at four per level.
  tree["c"].Append()["d"] = true;
  auto key = [&](const char* n) { return std::string(kGrey) + "\"" + n + "\"" + kGrey + " : "; };
  EXPECT_EQ(Console(tree, "\r\n"),
            "{\r\n" +
            ("    " + key("a") + "[],\r\n") +
            ("    " + key("b") + "{},\r\n") +
            ("    " + key("c") + "[\r\n") +
            ("        {\r\n") +
            ("            " + key("d") + "\033[38;5;31mtrue" + kGrey + "\r\n") +
            "        }\r\n" +
            "    ]\r\n" +
            "}\r\n");
}

TEST(ConsoleWriter, WritesResults) {
  // A successful result with an empty value writes nothing, not even the line break.
  EXPECT_EQ(Console(BindingProperty()), "");
  BindingResult failed = MakeBindingError("bad");
  // A failure is wrapped in a single colour that ends with a full reset, and no line break follows
  // the reset.
  EXPECT_EQ(WriteConsoleValue(failed, nullptr, "\n"),
            "\033[38;5;124m{\n    \"error\": \"bad\"\n}\033[0m");
  // An empty line break also drops the indentation and the spaces around the colon.
  EXPECT_EQ(WriteConsoleValue(failed, nullptr, ""), "\033[38;5;124m{\"error\":\"bad\"}\033[0m");
}

}  // namespace
}  // namespace Kest
