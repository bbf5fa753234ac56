/*
 * Checks JSON escaping in two ways: by exact bytes for chosen inputs, and by a rapidjson parse
 * that must accept the output whatever bytes went in. Escaped runs the bare escaper, while Decode
 * parses the quoted form and gives back the text. Valid UTF-8 must survive that trip unchanged;
 * broken bytes come out as replacement characters.
 */
#include "foundation/JsonEscape.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include <rapidjson/document.h>

namespace Kest {
namespace {

std::string Escaped(std::string_view text) {
  std::string out;
  AppendJsonEscaped(out, text);
  return out;
}

// Parses a quoted escaped text as JSON with encoding checks; the decoded
// text, or nullopt when the JSON is invalid.
std::optional<std::string> Decode(std::string_view text) {
  std::string json;
  AppendJsonString(json, text);
  rapidjson::Document document;
  document.Parse<rapidjson::kParseValidateEncodingFlag>(json.data(), json.size());
  if (document.HasParseError() || !document.IsString()) return std::nullopt;
  // The length is passed along because decoded text may hold a NUL byte, where a plain C string
  // would end.
  return std::string(document.GetString(), document.GetStringLength());
}

TEST(JsonEscapeTest, EscapesWhatJsonRequires) {
  // EF BF BD is the replacement character U+FFFD in UTF-8, and one stands for each rejected byte:
  // E2 82 gives two, ED A0 80 gives three. A rejected lead does not swallow what follows, so the
  // quote after a lone E2 is still escaped.
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  } cases[] = {
      {"plain", "Init phase", "Init phase"},
      {"empty", "", ""},
      {"quote", "say \"hi\"", "say \\\"hi\\\""},
      {"backslash", "C:\\dir\\", "C:\\\\dir\\\\"},
      {"short escapes", "\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
      {"other controls", std::string("\x01\x1f\0x", 4), "\\u0001\\u001f\\u0000x"},
      {"delete stays", "\x7f", "\x7f"},
      {"valid two to four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"lone continuation", "a\x80z", "a\xEF\xBF\xBDz"},
      {"invalid lead", "\xFF", "\xEF\xBF\xBD"},
      {"cut sequence at end", "x\xE2\x82", "x\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"cut sequence before quote", "\xE2\"", "\xEF\xBF\xBD\\\""},
      {"overlong", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Escaped(c.input), c.expected);
    EXPECT_TRUE(Decode(c.input).has_value());
  }
}

TEST(JsonEscapeTest, ValidTextRoundTrips) {
  const std::string text = "na\"me\\ with\ttab, \xC3\xA9t\xC3\xA9 and \x01 control";
  EXPECT_EQ(Decode(text), text);
  // The joined text has 20,001 characters with a single quote in the middle, so long plain runs on
  // both sides of an escape must be copied whole.
  const std::string longText(10'000, 'q');
  EXPECT_EQ(Decode(longText + "\"" + longText), longText + "\"" + longText);
}

TEST(JsonEscapeTest, AppendsAfterExistingText) {
  std::string out = "{\"na\":";
  AppendJsonString(out, "a\"b");
  EXPECT_EQ(out, "{\"na\":\"a\\\"b\"");
}

TEST(JsonEscapeTest, RandomBytesAlwaysGiveValidJson) {
  // The fixed seed lets a failing round be repeated with the same standard library.
  std::mt19937 random(20261212);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> length(0, 64);
  for (int round = 0; round < 2000; ++round) {
    std::string text(static_cast<size_t>(length(random)), '\0');
    for (char& c : text) c = static_cast<char>(byte(random));
    ASSERT_TRUE(Decode(text).has_value()) << "round " << round;
  }
}

}  // namespace
}  // namespace Kest
