/*
 * Pins down the edge cases of splitting, joining, replacing, trimming, case folding and prefix and
 * suffix tests on strings. The splitting functions differ in whether they keep empty pieces, and
 * the checks on the output parameters show that old content is replaced.
 */
#include "foundation/StringUtil.h"

#include <gtest/gtest.h>

namespace Kest {
namespace {

using Strings = std::vector<std::string>;

// SplitString matches the separator as a whole and keeps empty pieces, so "a,,b" gives three.
// SplitByAny treats each character of its second argument as a separator and drops empty pieces,
// so "a; b;;c" also gives three.
TEST(StringUtil, Splits) {
  struct Case {
    const char* name;
    // A std::string with an explicit length can hold a NUL inside the text. In the last row six
    // characters are passed, and splitting stops at the NUL after "a,b".
    std::string text;
    std::string separator;
    Strings pieces;
  } cases[] = {
      {"empty middle piece", "a,,b", ",", {"a", "", "b"}},
      {"separator at the end", "a,", ",", {"a", ""}},
      {"separator at the start", ",a", ",", {"", "a"}},
      {"empty text", "", ",", {""}},
      {"no separator", "abc", ",", {"abc"}},
      {"empty separator", "a,b", "", {"a,b"}},
      {"long separator", "a::b::", "::", {"a", "b", ""}},
      {"ends at a NUL", std::string("a,b\0,c", 6), ",", {"a", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SplitString(c.text, c.separator), c.pieces);
  }
  EXPECT_EQ(SplitByAny(",,a,,b,", ","), (Strings{"a", "b"}));
  EXPECT_EQ(SplitByAny("a; b;;c", "; "), (Strings{"a", "b", "c"}));
  EXPECT_TRUE(SplitByAny(",,,", ",").empty());
  EXPECT_TRUE(SplitByAny("", ",").empty());

  // The vector starts with an old entry to show that it is cleared first. The result tells whether
  // any token was found.
  Strings tokens{"old"};
  EXPECT_TRUE(SplitTokens(" x  y ", " ", tokens));
  EXPECT_EQ(tokens, (Strings{"x", "y"}));
  EXPECT_FALSE(SplitTokens("   ", " ", tokens));
  EXPECT_TRUE(tokens.empty());
}

TEST(StringUtil, Joins) {
  Strings five{"a", "b", "c", "d", "e"};
  // The last two arguments are a start index and a count: from index 3 only two elements remain,
  // so a count of 10 is cut to 2. A start of 5, one past the last element, gives an empty string.
  EXPECT_EQ(JoinStrings(five, ", ", 3, 10), "d, e");
  EXPECT_EQ(JoinStrings(five, "", 0, 5), "abcde");
  EXPECT_EQ(JoinStrings(five, "-", 1, 2), "b-c");
  EXPECT_EQ(JoinStrings(five, "-", 5, 1), "");
  EXPECT_EQ(JoinStrings(five, "-", 0, 0), "");
  EXPECT_EQ(JoinQuoted({"x", "y"}, ",", "\""), "\"x\",\"y\"");
  EXPECT_EQ(JoinQuoted({}, ",", "'"), "");
}

TEST(StringUtil, Replaces) {
  struct Case {
    const char* name;
    std::string text, search, replacement, expected;
  } cases[] = {
      {"non-overlapping from the left", "aaa", "aa", "b", "ba"},
      {"grows", "a.b.c", ".", "::", "a::b::c"},
      {"replacement contains search", "ab", "a", "aa", "aab"},
      {"absent", "abc", "x", "y", "abc"},
      {"empty search", "abc", "", "y", "abc"},
      {"same replacement", "abc", "b", "b", "abc"},
      {"empty text", "", "a", "b", ""},
      {"removes", "a-b-", "-", "", "ab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The search goes on after each replacement and never looks inside it; otherwise replacing "a"
    // by "aa" would not end. In "aaa" the match at 0 takes two characters and leaves one, which
    // gives "ba".
    EXPECT_EQ(ReplaceAll(c.text, c.search, c.replacement), c.expected);
  }
}

TEST(StringUtil, TrimsAndFoldsCase) {
  std::string out = "stale";
  TrimString(" \t core line \r\n", out, " \t\r\n");
  EXPECT_EQ(out, "core line");
  TrimString("   ", out, " ");
  EXPECT_EQ(out, "");
  std::string same = "xxaxx";
  // Input and output are the same string here, so the output must not be cleared before the input
  // has been read.
  TrimString(same, same, "x");
  EXPECT_EQ(same, "a");
  EXPECT_EQ(TrimCharacter("\"quoted\"", '"'), "quoted");
  EXPECT_EQ(TrimCharacter("////", '/'), "");
  EXPECT_EQ(TrimCharacter("a/b", '/'), "a/b");

  // Only ASCII letters change case; the two bytes above that range must come through unaltered.
  EXPECT_EQ(ToLowerCopy("MiXeD \xC3\x89"), "mixed \xC3\x89");
  EXPECT_EQ(ToUpperCopy("MiXeD"), "MIXED");
  std::string text = "ABC";
  ToLowerInPlace(text);
  EXPECT_EQ(text, "abc");

  EXPECT_TRUE(StartsWith("prefix-rest", "prefix"));
  EXPECT_TRUE(StartsWith("any", ""));
  EXPECT_FALSE(StartsWith("pre", "prefix"));
  EXPECT_FALSE(StartsWith(nullptr, "x"));
  EXPECT_TRUE(StringEndsWith("file.log", ".log"));
  EXPECT_FALSE(StringEndsWith("log", ".log"));
  EXPECT_TRUE(StringEndsWith("", ""));
}

}  // namespace
}  // namespace Kest
