/*
 * Header lines, header values and URL text are parsed and the exact results compared, odd input
 * included. Field names end up in lower case, so lookups use lower-case keys. The map and the
 * lists are output parameters that are replaced on each call, which lets a test reuse one variable
 * for several inputs.
 */
#include "net/HttpFields.h"

#include <gtest/gtest.h>

namespace Kest {
namespace {

TEST(HttpFieldsTest, HeaderLinesFoldContinuationsAndJoinRepeatedNames) {
  std::vector<std::string_view> lines = {"GET / HTTP/1.1", "Host:  example", "X-Long: first",
                                         " \tsecond",      "Accept: a",      "ACCEPT:\tb ",
                                         "Empty:"};
  HttpFieldMap fields;
  // Starting at index 1 skips the request line. The blanks before "second" shrink to one space,
  // and the repeated name is joined with a comma; leading blanks of a value go, but the one after
  // "b" stays.
  ASSERT_TRUE(ParseHeaderLines(fields, lines, 1));
  EXPECT_EQ(fields.size(), 4u);
  EXPECT_EQ(fields["host"], "example");
  EXPECT_EQ(fields["x-long"], "first second");
  EXPECT_EQ(fields["accept"], "a, b ");
  EXPECT_EQ(fields["empty"], "");
}

TEST(HttpFieldsTest, HeaderLineWithoutColonFailsAndKeepsWhatWasRead) {
  std::vector<std::string_view> lines = {"A: 1", "broken line", "B: 2"};
  HttpFieldMap fields{{"stale", "x"}};
  EXPECT_FALSE(ParseHeaderLines(fields, lines, 0));
  // The stale entry is gone, so the map is emptied first. Reading ends at the broken line, which
  // is why "b" is missing.
  ASSERT_EQ(fields.size(), 1u);
  EXPECT_EQ(fields["a"], "1");
}

TEST(HttpFieldsTest, HeaderValueListKeepsParameterCase) {
  std::vector<HeaderValueItem> items;
  // The value and the parameter names are lowered, but a parameter's value such as a boundary must
  // keep its case to match the body.
  ParseHeaderValueList(items, "Multipart/Form-Data; Boundary=AbC;charset");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].value, "multipart/form-data");
  EXPECT_EQ(items[0].parameters.size(), 2u);
  EXPECT_EQ(items[0].parameters["boundary"], "AbC");
  EXPECT_EQ(items[0].parameters["charset"], "");

  ParseHeaderValueList(items, "text/html;q=0.5, application/json");
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].value, "text/html");
  EXPECT_EQ(items[0].parameters["q"], "0.5");
  EXPECT_EQ(items[1].value, "application/json");
  EXPECT_TRUE(items[1].parameters.empty());

  // Quotes have no meaning: the separator inside cuts the value.
  ParseHeaderValueList(items, "form-data; name=\"a;b\"");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].parameters["name"], "\"a");

  ParseHeaderValueList(items, "");
  EXPECT_TRUE(items.empty());
  ParseHeaderValueList(items, " \t ");
  EXPECT_TRUE(items.empty());
}

TEST(HttpFieldsTest, QualityListsAreSortedMostPreferredFirst) {
  struct Case {
    const char* name;
    const char* value;
    std::vector<std::string> order;
  };
  const Case cases[] = {
      {"q orders", "text/html;q=0.5, application/json", {"application/json", "text/html"}},
      {"ranges after concrete", "*/*, text/*, text/html", {"text/html", "text/*", "*/*"}},
      {"codings at equal q", "gzip;q=0.5, *;q=0.5, deflate;q=0.5", {"deflate", "gzip", "*"}},
      {"not a number reads 0", "a;q=x, b;q=0.1", {"b", "a"}},
      {"nan reads 0", "a;q=nan, b;q=inf, c;q=0.2", {"c", "a", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<QualityItem> items;
    ParseQualityList(items, c.value);
    std::vector<std::string> order;
    for (const QualityItem& item : items) order.push_back(item.value);
    EXPECT_EQ(order, c.order);
  }
  std::vector<QualityItem> items;
  ParseQualityList(items, "a;q=0.25");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_FLOAT_EQ(items[0].q, 0.25f);
}

TEST(HttpFieldsTest, UrlDecode) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // An incomplete or invalid escape is copied unchanged. The expected text with a zero byte needs
  // its length of 3, or the string would end after "x".
  const Case cases[] = {
      {"blanks", "a%20b+c", "a b c"},
      {"mixed case hex", "%2f%2F%41", "//A"},
      {"nul byte", "x%00y", std::string("x\0y", 3)},
      {"trailing percent", "ab%", "ab%"},
      {"one digit left", "ab%4", "ab%4"},
      {"not hex", "%zz%4g", "%zz%4g"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(UrlDecode(c.in), c.out);
  }
}

}  // namespace
}  // namespace Kest
