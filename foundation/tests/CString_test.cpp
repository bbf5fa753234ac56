/*
 * Pins how the C string helpers behave at their edges: null arguments, buffers that are exactly
 * full or one byte short, and the error number left behind. Table cases name themselves in the
 * failure trace. Truncating and refusing copies are checked side by side, because one cuts the
 * text while the other leaves an empty string.
 */
#include "foundation/CString.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace Kest {
namespace {

TEST(CString, MatchWildcard) {
  // In "aab" against "*ab" the star first takes nothing, the run fails at the second "a", and the
  // match succeeds only when the star takes one letter. In "*?" the star may be empty, but the
  // question mark still needs a character.
  struct Case {
    const char* name;
    const char* text;
    const char* pattern;
    bool matches;
  } cases[] = {
      {"star matches anything", "anything.at.all", "*", true},
      {"star matches the empty name", "", "*", true},
      {"question mark is one character, case folded", "ABC", "a?c", true},
      {"extension ignores case", "x.LOG", "*.log", true},
      {"literal must match at the start", "ba", "a*", false},
      {"star then question mark", "abc", "*?", true},
      {"question mark needs a character", "", "?", false},
      {"question mark at the end of the name", "ab", "ab?", false},
      {"star then question mark on the empty name", "", "*?", false},
      {"exact name", "readme", "README", true},
      {"name longer than the pattern", "readme.txt", "readme", false},
      {"pattern longer than the name", "read", "readme", false},
      {"later occurrence after a star", "a.txt.txt", "*.txt", true},
      {"run retried after a partial match", "aab", "*ab", true},
      {"two stars", "log_2019_04.txt", "log*04*", true},
      {"consecutive stars", "abc", "a**c", true},
      {"literal run missing", "abc", "*x*", false},
      {"empty pattern, empty name", "", "", true},
      {"empty pattern, some name", "a", "", false},
      {"non-ASCII bytes compare exactly", "caf\xC3\xA9", "CAF\xC3\xA9", true},
      {"star dot star needs a dot", "readme", "*.*", false},
      {"star dot star with a dot", "readme.txt", "*.*", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MatchWildcard(c.text, c.pattern), c.matches);
  }
  EXPECT_FALSE(MatchWildcard(nullptr, "*"));
  EXPECT_FALSE(MatchWildcard("a", nullptr));
}

TEST(CString, FormatToBuffer) {
  // Size 9 holds eight characters and the terminator, so the nine of "value: 42" are cut to
  // "value: 4" and the result is -1 instead of a length.
  struct Case {
    const char* name;
    size_t size;
    int value;
    int result;
    const char* text;
  } cases[] = {
      {"fits", 16, 42, 9, "value: 42"},
      {"exactly fits with the terminator", 10, 42, 9, "value: 42"},
      {"one short: truncated", 9, 42, -1, "value: 4"},
      {"tiny buffer", 1, 42, -1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    char buffer[32];
    // Filled with "x" so that the text can end only at a terminator the call wrote.
    memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(FormatToBuffer(buffer, c.size, "value: %d", c.value), c.result);
    EXPECT_STREQ(buffer, c.text);
  }
  char untouched[4] = "abc";
  // With size 0 there is no room even for a terminator, so the buffer must stay as it was.
  EXPECT_EQ(FormatToBuffer(untouched, 0, "%d", 1), -1);
  EXPECT_STREQ(untouched, "abc");
  EXPECT_EQ(FormatToBuffer(nullptr, 8, "%d", 1), -1);
}

TEST(CString, CopyStringNTruncatesOnlyWhenAsked) {
  const char* twenty = "abcdefghijklmnopqrst";
  char buffer[16];
  EXPECT_EQ(CopyStringN(buffer, sizeof buffer, twenty, kTruncate), buffer);
  EXPECT_STREQ(buffer, "abcdefghijklmno");

  EXPECT_STREQ(CopyStringN(buffer, sizeof buffer, twenty, 5), "abcde");
  errno = 0;
  // Sixteen characters and a terminator need 17 bytes; with an explicit count the helper empties
  // the buffer instead of cutting.
  EXPECT_STREQ(CopyStringN(buffer, sizeof buffer, twenty, 16), "") << "does not fit";
  EXPECT_EQ(errno, ERANGE);

  char small[4];
  EXPECT_STREQ(CopyString(small, sizeof small, "abc"), "abc");
  EXPECT_STREQ(CopyString(small, sizeof small, "abcd"), "");
  EXPECT_STREQ(CopyStringN(small, sizeof small, nullptr, kTruncate), "");

  char big[16] = "ab";
  EXPECT_STREQ(AppendString(big, "cd"), "abcd");
  EXPECT_STREQ(CopyStringUnbounded(big, "xyz"), "xyz");
  EXPECT_EQ(GetStringLength(big), 3u);
  EXPECT_EQ(GetStringLength(nullptr), 0u);
}

TEST(CString, ComparisonsAreUnsignedAndThreeValued) {
  // As a signed char 0xE9 would be -23 and sort before "z", which is 122; read unsigned it is 233.
  EXPECT_EQ(CompareStrings("\xE9", "z"), 1) << "0xE9 sorts after z";
  EXPECT_EQ(CompareStrings("abc", "abd"), -1);
  EXPECT_EQ(CompareStrings("abc", "abc"), 0);
  EXPECT_EQ(CompareStrings("abcd", "abc"), 1);
  EXPECT_EQ(CompareStrings(nullptr, "a"), -1);
  const unsigned char left[] = {1, 0x80}, right[] = {1, 0x7F};
  EXPECT_EQ(CompareBytes(left, right, 2), 1);
  EXPECT_EQ(CompareBytes(right, left, 2), -1);
  EXPECT_EQ(CompareBytes(left, right, 1), 0);
}

TEST(CString, Searches) {
  const char* text = "one.two.ONE.two";
  EXPECT_EQ(FindChar(text, '.'), text + 3);
  EXPECT_EQ(FindLastChar(text, '.'), text + 11);
  EXPECT_EQ(FindChar(text, 'x'), nullptr);
  EXPECT_EQ(FindSubstring(text, "two"), text + 4);
  EXPECT_EQ(FindLastSubstring(text, "two"), text + 12);
  // The "ONE" at offset 8 does not count, as this search respects case; the FindSubstringNoCase
  // calls further down ignore it.
  EXPECT_EQ(FindLastSubstring(text, "one"), text);
  EXPECT_EQ(FindLastSubstring("ab", "abc"), nullptr);
  EXPECT_EQ(FindLastSubstring(nullptr, "a"), nullptr);
  EXPECT_EQ(FindSubstringNoCase(text, "one.T"), text);
  EXPECT_EQ(FindSubstringNoCase(text, "one.two.one"), text);
  EXPECT_EQ(FindSubstringNoCase(text, "two.one.x"), nullptr);
  EXPECT_EQ(FindSubstringNoCase(text, ""), text);
  EXPECT_EQ(FindSubstringNoCase(nullptr, ""), nullptr);

  const char16_t wide[] = u"path\\to";
  EXPECT_EQ(FindWideChar(wide, u'\\'), wide + 4);
  EXPECT_EQ(FindWideChar(wide, u'x'), nullptr);
  EXPECT_EQ(GetWideStringLength(wide), 7u);
  char16_t copy[8];
  EXPECT_EQ(std::u16string(CopyWideString(copy, wide)), wide);
}

TEST(CString, ReplaceScanAndErrnoText) {
  char path[] = "a\\b\\c";
  EXPECT_STREQ(ReplaceChar(path, '\\', '/'), "a/b/c");
  int a = 0, b = 0;
  // The width in "%7s" leaves the eighth byte for the terminator.
  char word[8];
  EXPECT_EQ(ScanText("12 34 go", "%d %d %7s", &a, &b, word), 3);
  EXPECT_EQ(a + b, 46);
  EXPECT_STREQ(word, "go");
  EXPECT_EQ(ScanText("", "%d", &a), EOF);
  char text[64];
  EXPECT_STREQ(GetErrnoText(ENOENT, text, sizeof text), strerror(ENOENT));
  char cut[8];
  // A short buffer gets the text cut to seven characters, not an empty string.
  EXPECT_EQ(strlen(GetErrnoText(ENOENT, cut, sizeof cut)), 7u);
}

TEST(CString, CopyMemoryChecked) {
  char destination[4] = {'x', 'x', 'x', 'x'};
  const char source[] = "abcdef";
  EXPECT_EQ(CopyMemoryChecked(destination, 4, source, 0), nullptr);
  EXPECT_EQ(destination[0], 'x') << "count 0 copies nothing";
  EXPECT_EQ(CopyMemoryChecked(destination, 4, source, 4), destination);
  EXPECT_EQ(memcmp(destination, "abcd", 4), 0);

  // Reset before each failing call in this case, so that a value left by an earlier one cannot
  // satisfy the check.
  errno = 0;
  EXPECT_EQ(CopyMemoryChecked(destination, 4, source, 5), nullptr);
  EXPECT_EQ(errno, 34);
  EXPECT_EQ(memcmp(destination, "\0\0\0\0", 4), 0) << "cleared";

  // Refilled because the last call left zeros, and the check after the null source must see a new
  // clearing.
  memcpy(destination, "wxyz", 4);
  errno = 0;
  EXPECT_EQ(CopyMemoryChecked(destination, 4, nullptr, 2), nullptr);
  EXPECT_EQ(errno, 22);
  EXPECT_EQ(destination[0], '\0');
  errno = 0;
  EXPECT_EQ(CopyMemoryChecked(nullptr, 4, source, 2), nullptr);
  EXPECT_EQ(errno, 22);
}

TEST(CString, Fills) {
  unsigned char bytes[6] = {};
  // Only the low byte of 0x1AB is stored, and the zero at index 3 shows that the count is kept.
  FillMemoryBytes(bytes, 0x1AB, 3);
  EXPECT_EQ(bytes[2], 0xAB);
  EXPECT_EQ(bytes[3], 0);
  EXPECT_EQ(FillBytes(bytes, 7, 6), 6u);
  EXPECT_EQ(bytes[5], 7);
  // The array holds sevens here, so the loop passes only if the clearing wrote all six.
  ClearMemory(bytes, 6);
  for (unsigned char b : bytes) EXPECT_EQ(b, 0);
}

}  // namespace
}  // namespace Kest
