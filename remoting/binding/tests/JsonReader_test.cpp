/*
 * Parses tables of JSON texts with ParseJson and compares the tree, or the exact error message,
 * with what the row expects. Rows pass through Check, which hands the shared checker a parser
 * working on std::string. In the expected descriptions u, s and f mark unsigned, signed and double
 * values, and ~ stands for an empty value. The depth test calls ParseJson directly, because it
 * builds its texts in loops.
 */
#include "remoting/binding/JsonReader.h"

#include <gtest/gtest.h>

#include <string>

#include "remoting/binding/BindingProperty.h"
#include "remoting/binding/BindingResult.h"
#include "remoting/binding/tests/CodecCheck.h"

namespace Kest {
namespace {


using Case = test::ParseCase;

// The lambda takes a std::string, so a text with NUL bytes reaches ParseJson at its full length
// instead of being cut as a C string.
void Check(const Case& c) {
  test::CheckParse(c, [](const std::string& text) { return ParseJson(text); });
}

// The spelling of a number decides its kind: 5 reads as unsigned, -5 as signed and 5.0 as double.
// An integer outside the 64-bit ranges falls back to double, as 18446744073709551616 does, one
// above the largest unsigned. Descriptions list members by name, so the nested row shows "a" first
// though the text has "b" first.
TEST(JsonReader, ReadsValues) {
  const Case cases[] = {
      {"empty text", "", true, "~"},
      {"blanks", " \t\r\n ", true, "~"},
      {"unsigned", "5", true, "u5"},
      {"signed", "-5", true, "s-5"},
      {"minus zero", "-0", true, "u0"},
      {"largest unsigned", "18446744073709551615", true, "u18446744073709551615"},
      {"smallest signed", "-9223372036854775808", true, "s-9223372036854775808"},
      {"whole double", "5.0", true, "f5"},
      {"2^64 is a double", "18446744073709551616", true, "f1.8446744073709552e+19"},
      {"exponent", "1e3", true, "f1000"},
      {"full precision", "0.30000000000000004", true, "f0.30000000000000004"},
      {"many digits", "2.2250738585072011e-308", true, "f2.2250738585072009e-308"},
      // Numbers that round to zero or to a subnormal round correctly.
      {"underflow to zero", "[1e-324]", true, "[f0]"},
      {"below half the smallest subnormal", "-2e-324", true, "f-0"},
      {"just below the halfway point", "2.4703282292062327e-324", true, "f0"},
      {"just above the halfway point", "[2.4703282292062328e-324]", true, "[f4.9406564584124654e-324]"},
      {"smallest subnormal", "{\"a\":5e-324}", true, "{\"a\":f4.9406564584124654e-324}"},
      {"largest subnormal", "2.225073858507201e-308", true, "f2.2250738585072009e-308"},
      {"long zero", "0.000000000000000000000000000000000000e5", true, "f0"},
      {"literals", "[true,false,null]", true, "[true,false,~]"},
      {"string escapes", R"("a\"\\\u00e9\ud83d\ude00")", true, "\"a\\\"\\\\\xC3\xA9\xF0\x9F\x98\x80\""},
      // An escaped NUL is read; texts of values end at their first NUL.
      {"string stops at escaped NUL", R"(["a\u0000b"])", true, "[\"a\"]"},
      {"name stops at escaped NUL", R"({"a\u0000b":1})", true, "{\"a\":u1}"},
      {"nested", R"( {"b":[1,{"c":-1}],"a":{}} )", true, "{\"a\":{},\"b\":[u1,{\"c\":s-1}]}"},
  };
  for (const Case& c : cases) Check(c);
}

// A second value for a key is read into the member that already exists. That is why [1] followed
// by [2] gives [1,2], two objects join their members, and a null leaves the earlier value
// standing.
TEST(JsonReader, RepeatedKeysReachTheSameMember) {
  const Case cases[] = {
      {"objects merge", R"({"a":{"x":1},"a":{"y":2}})", true, "{\"a\":{\"x\":u1,\"y\":u2}}"},
      {"arrays append", R"({"a":[1],"a":[2]})", true, "{\"a\":[u1,u2]}"},
      {"later scalar replaces", R"({"a":1,"a":"z"})", true, "{\"a\":\"z\"}"},
      {"later null leaves it", R"({"a":1,"a":null})", true, "{\"a\":u1}"},
      {"object replaces a scalar", R"({"a":1,"a":{"b":true}})", true, "{\"a\":{\"b\":true}}"},
  };
  for (const Case& c : cases) Check(c);
}

// Offsets count bytes from 0. In "  [1,]" the blanks take 0 and 1, so the closing bracket that is
// no value stands at 5. A number out of range is reported where it starts, an unterminated string
// where the text ends.
TEST(JsonReader, ReportsErrorsWithTheirOffset) {
  const Case cases[] = {
      {"two values", "1 2", false,
       "Error: The document root must not be followed by other values. at offset 2."},
      {"offset counts leading blanks", "  [1,]", false, "Error: Invalid value. at offset 5."},
      {"missing colon", R"({"a" 1})", false,
       "Error: Missing a colon after a name of object member. at offset 5."},
      {"unterminated string", R"(["abc)", false,
       "Error: Missing a closing quotation mark in string. at offset 5."},
      {"NaN", "NaN", false, "Error: Invalid value. at offset 0."},
      {"comment", "[1] // x", false,
       "Error: The document root must not be followed by other values. at offset 4."},
      {"number too big for a double", "[1e400]", false,
       "Error: Number too big to be stored in double. at offset 1."},
      {"integer too big for a double", std::string(400, '9'), false,
       "Error: Number too big to be stored in double. at offset 0."},
      {"mantissa and exponent too big together", "900000000e300", false,
       "Error: Number too big to be stored in double. at offset 0."},
      {"negative and too big", "[-1.8e308]", false,
       "Error: Number too big to be stored in double. at offset 1."},
      {"unclosed array", "[1,2", false,
       "Error: Missing a comma or ']' after an array element. at offset 4."},
  };
  for (const Case& c : cases) Check(c);
}

// The lengths are passed explicitly because a std::string built from a bare literal would end at
// the first NUL. A NUL counts neither as a blank nor as the end of the text. In "[12\0003]" the
// octal escape takes three digits, so the 3 after it is a character of its own and the text has 6
// bytes.
TEST(JsonReader, ReadsTheWholeTextWhateverItsNulBytes) {
  const Case cases[] = {
      {"NUL first", std::string("\0[1]", 4), false, "Error: Invalid value. at offset 0."},
      {"NUL after blanks", std::string(" \0", 2), false, "Error: Invalid value. at offset 1."},
      {"NUL after the value", std::string("[1]\0garbage", 11), false,
       "Error: The document root must not be followed by other values. at offset 3."},
      {"NUL after a number", std::string("123\0", 4), false,
       "Error: The document root must not be followed by other values. at offset 3."},
      {"NUL after the value and blanks", std::string("{} \0", 4), false,
       "Error: The document root must not be followed by other values. at offset 3."},
      {"NUL inside a number", std::string("[12\0003]", 6), false,
       "Error: Missing a comma or ']' after an array element. at offset 3."},
      {"NUL inside a fraction", std::string("1.\0", 3), false,
       "Error: Miss fraction part in number. at offset 2."},
      {"raw NUL inside a string", std::string("[\"a\0b\"]", 7), false,
       "Error: Missing a closing quotation mark in string. at offset 3."},
      {"NUL between members", std::string("{\"a\":1\0}", 8), false,
       "Error: Missing a comma or '}' after an object member. at offset 6."},
      {"value, blanks and nothing else", "[1] \r\n", true, "[u1]"},
  };
  for (const Case& c : cases) Check(c);
  // A C string ends at its NUL.
  EXPECT_TRUE(ParseJson(std::string("[1]\0garbage", 11).c_str()).Succeeded());
}

// Level 1000 is the last one accepted, and the error points at the bracket that opens level 1001.
TEST(JsonReader, RejectsNestingBeyondTheDepthLimit) {
  // Offsets start at 0, so bracket number 1001 is at offset 1000.
  std::string deep(100000, '[');
  BindingResult r = ParseJson(deep);
  EXPECT_FALSE(r.Succeeded());
  EXPECT_EQ(r.GetErrorMessage(), "Error: Nesting is deeper than 1000 levels. at offset 1000.");

  std::string objects;
  // Each round adds 5 bytes, which puts the opening brace of object 1001 at offset 5 * 1000 =
  // 5000.
  for (int i = 0; i < 1001; ++i) objects += "{\"a\":";
  EXPECT_EQ(ParseJson(objects).GetErrorMessage(),
            "Error: Nesting is deeper than 1000 levels. at offset 5000.");

  // Exactly 1000 arrays pass; the number inside them adds no level.
  std::string limit = std::string(1000, '[') + "1" + std::string(1000, ']');
  EXPECT_TRUE(ParseJson(limit).Succeeded());
}

}  // namespace
}  // namespace Kest
