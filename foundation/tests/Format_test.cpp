/*
 * Checks the formatter that fills templates such as "%2 %1" or "%1$08X" from typed arguments, in
 * narrow and UTF-16 form. Format returns a string cut to a fixed buffer size, FormatInto assigns
 * to an existing string, and FormatPositional writes to the caller's buffer; the latter two return
 * the length without the terminator. Tables of cases fix the positional rules, snprintf serves as
 * the reference for ordinary printf specifications, and the last tests cover cutting, termination
 * and the longest specification accepted.
 */
#include "foundation/Format.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace Kest {
namespace {

// Turns each byte into one UTF-16 unit without decoding UTF-8, so it is right only for ASCII text.
std::u16string Widen(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// A number above the argument count is not a position: the specification takes the next implicit
// argument. "%4 |" with the single argument 9 thus reads 4 as a width and gives "   9|", while in
// "%d%d%d %4" the three arguments are used up and output stops after "123 ". A position is one
// digit, so "%2.1" is argument 2 followed by the text ".1". Precision on wide text counts the
// UTF-8 bytes produced: with .3, the two bytes of the accented letter and the "t" fill it.
TEST(Format, PositionalCases) {
  // Equals 287 * 2^32 + 1912276171, so "%1$d", which keeps the low 32 bits, prints 1912276171,
  // while "%1$lld" prints the whole number.
  const int64_t big = 1234567890123LL;
  struct Case {
    const char* name;
    // The Format calls run while the table is being built, so a crash in one of them comes before
    // SCOPED_TRACE can name its case.
    std::string actual;
    std::string expected;
  } cases[] = {
      {"dispatcher name", Format("Disp-%1$02d", 7), "Disp-07"},
      {"hex with zeros", Format("%1$08X", 255u), "000000FF"},
      {"doubled percent", Format("%%1", 5), "%1"},
      {"out of order", Format("%2 %1", "a", "b"), "b a"},
      {"twice", Format("%1-%1", 3), "3-3"},
      {"unused", Format("x%2", 1, 2), "x2"},
      {"text after digit", Format("%2.1", 1, 9), "9.1"},
      {"host and port", Format("%1:%2", std::string("h"), uint16_t{443}), "h:443"},
      {"address", Format("%1.%2.%3.%4:%5", 127u, 0u, 0u, 1u, uint16_t{80}), "127.0.0.1:80"},
      {"unsigned 64", Format("%1", uint64_t{18446744073709551615ULL}), "18446744073709551615"},
      {"signed 64", Format("%1", int64_t{-5}), "-5"},
      {"double", Format("%1", 0.5), "0.5"},
      {"double spec", Format("%1$.3f MiB", 1.5), "1.500 MiB"},
      {"signed char", Format("%1", static_cast<signed char>('A')), "A"},
      {"signed char as int", Format("%1$d", static_cast<signed char>(-1)), "-1"},
      {"unsigned char", Format("%1", static_cast<unsigned char>(200)), "200"},
      {"string given d", Format("%1$5d", "ab"), "   ab"},
      {"int given s", Format("%1$s", -12), "-12"},
      {"64-bit d is 32-bit", Format("%1$d", big), "1912276171"},
      {"64-bit lld", Format("%1$lld", big), "1234567890123"},
      {"star width", Format("%1$*2$d|", 7, 5), "    7|"},
      {"star width string stops", Format("a%1$*2$d|", 7, "x"), "a"},
      {"conversion n prints nothing", Format("a%1$nb", 7), "ab"},
      {"implicit", Format("%d-%s", 4, "x"), "4-x"},
      {"beyond count stops", Format("%d%d%d %4", 1, 2, 3), "123 "},
      {"beyond count is width", Format("%4 |", 9), "   9|"},
      {"beyond count at end", Format("%1 %7", 1, 2, 3), "1 1"},
      {"int as character", Format("%1$c", 65), "A"},
      {"missing argument", Format("a %1 b"), "a "},
      {"lone percent at end", Format("50%", 1), "50"},
      {"null text", Format("[%1]", static_cast<const char*>(nullptr)), "[(null)]"},
      {"bool", Format("%1", true), "1"},
      {"string view", Format("%1$-4s|", std::string_view("ab")), "ab  |"},
      {"string view precision", Format("%1$.1s|", std::string_view("ab")), "a|"},
      {"wide into narrow", Format("%1", std::u16string(u"\u00e9t\u00e9")), "\xc3\xa9t\xc3\xa9"},
      {"wide precision keeps characters", Format("%1$.3s|", u"\u00e9t\u00e9"), "\xc3\xa9t|"},
      {"statistics row",
       Format("%1$6s %2$4lld %3$3lld", std::string("r"), int64_t{12}, int64_t{3}),
       "     r   12   3"},
      {"exception", Format("ExceptionCode: %1$08X, ExceptionAddress: %2$08X", 0xC0000005ul,
                           reinterpret_cast<const void*>(0x1234)),
       "ExceptionCode: C0000005, ExceptionAddress: 00001234"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.actual, c.expected);
  }
}

// printf specifications with one argument agree with the C library.
TEST(Format, AgreesWithCLibrary) {
  struct Case {
    const char* name;
    const char* positional;
    const char* printf;
  };
  const Case ints[] = {
      {"plain", "%1$d", "%d"},           {"width", "%1$8d", "%8d"},
      {"left", "%1$-8d|", "%-8d|"},      {"plus", "%1$+d", "%+d"},
      {"space", "%1$ d", "% d"},         {"zero", "%1$08d", "%08d"},
      {"precision", "%1$.5d", "%.5d"},   {"hex", "%1$x", "%x"},
      {"HEX alt", "%1$#X", "%#X"},       {"octal", "%1$o", "%o"},
      {"unsigned", "%1$u", "%u"},        {"short", "%1$hd", "%hd"},
      {"char", "%1$hhd", "%hhd"},
  };
  // Narrow and UTF-16 output of each case against snprintf.
  auto check = [](const auto& cases, auto value) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(value));
      // The longest result is -2.5e300 under "%10.4f": a sign, 301 digits, the point and 4
      // decimals, 307 characters in all.
      char expected[512];
      std::snprintf(expected, sizeof expected, c.printf, value);
      EXPECT_EQ(Format(c.positional, value), expected);
      EXPECT_EQ(Format(Widen(c.positional), value), Widen(expected));
    }
  };
  // 70000 does not fit the short and char cases: "%hd" keeps 70000 - 65536 = 4464 and "%hhd" keeps
  // the low byte, 112. Format must narrow in the same way.
  for (const int value : {0, 42, -42, 70000, -2147483647}) check(ints, value);
  const Case doubles[] = {
      {"g", "%1$g", "%g"},          {"e", "%1$.2e", "%.2e"}, {"f", "%1$10.4f", "%10.4f"},
      {"G", "%1$G", "%G"},          {"a", "%1$a", "%a"},     {"left", "%1$-9.1f|", "%-9.1f|"},
      {"alt", "%1$#.0f", "%#.0f"},  {"E", "%1$+E", "%+E"},
  };
  for (const double value : {0.0, 1.0 / 3, -2.5e300, 123456.789}) check(doubles, value);
  const Case strings[] = {
      {"s", "%1$s", "%s"}, {"width", "%1$6s|", "%6s|"}, {"left", "%1$-6s|", "%-6s|"},
      {"precision", "%1$.2s|", "%.2s|"}, {"both", "%1$5.1s|", "%5.1s|"},
  };
  for (const char* value : {"", "abc", "longer text"}) {
    for (const auto& c : strings) {
      SCOPED_TRACE(std::string(c.name) + " '" + value + "'");
      char expected[128];
      std::snprintf(expected, sizeof expected, c.printf, value);
      EXPECT_EQ(Format(c.positional, value), expected);
      EXPECT_EQ(Format(c.positional, std::string_view(value)), expected);
      EXPECT_EQ(Format(Widen(c.positional), value), Widen(expected));
      // With the three checks above, this covers narrow and wide templates with narrow and wide
      // arguments; text of the other width has to be converted before width and precision apply.
      EXPECT_EQ(Format(Widen(c.positional), Widen(value)), Widen(expected));
    }
  }
}

// Repeats the rules in UTF-16, where conversion matters too: the UTF-8 bytes C3 A9 must become the
// single unit U+00E9, and a character outside the basic plane must keep both its surrogates.
TEST(Format, WideTwinAgreesOnPositionalCases) {
  struct Case {
    const char* name;
    std::u16string actual;
    std::u16string expected;
  } cases[] = {
      {"dispatcher name", Format(u"Disp-%1$02d", 7), u"Disp-07"},
      {"hex", Format(u"%1$08X", 255u), u"000000FF"},
      {"doubled percent", Format(u"%%1", 5), u"%1"},
      {"out of order", Format(u"%2 %1", u"a", u"b"), u"b a"},
      {"text after digit", Format(u"%2.1", 1, 9), u"9.1"},
      {"wide string", Format(u"<%1>", std::u16string(u"\u00e9\U0001F600")), u"<\u00e9\U0001F600>"},
      {"narrow UTF-8 string", Format(u"<%1>", "\xc3\xa9"), u"<\u00e9>"},
      {"star width", Format(u"%1$*2$d|", 7, 5), u"    7|"},
      {"beyond count stops", Format(u"%d%d%d %4", 1, 2, 3), u"123 "},
      {"null wide text", Format(u"%1", static_cast<const char16_t*>(nullptr)), u"(null)"},
      {"non-ASCII template", Format(u"\u00e9%1\u00e9", 1), u"\u00e91\u00e9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.actual, c.expected);
  }
}

TEST(Format, CutsAtBufferSize) {
  const std::string longTemplate(5000, 'x');
  const std::string megabyte(1 << 20, 'y');
  struct Case {
    const char* name;
    std::string actual;
    // The one character that must fill the whole result. For the width and precision cases the
    // padding comes first, so the digit 1 at the far end is cut off and only spaces or zeros
    // remain.
    char fill;
  } cases[] = {
      {"long template", Format(longTemplate), 'x'},
      {"long argument", Format("%1", megabyte), 'y'},
      {"wide field", Format("%1$9000d", 1), ' '},
      {"huge precision", Format("%1$.999999999999d", 1), '0'},
      {"huge star width", Format("%1$*2$s", "", 2147483647), ' '},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One place of the buffer goes to the terminator. A wrong size ends the whole test here, since
    // the check of the contents would mean little.
    ASSERT_EQ(c.actual.size(), kFormatBufferSize - 1);
    EXPECT_EQ(c.actual.find_first_not_of(c.fill), std::string::npos);
  }
  const std::u16string wide = Format(u"%1", std::u16string(5000, u'z'));
  EXPECT_EQ(wide, std::u16string(kFormatBufferSize - 1, u'z'));
  const std::u16string wideNarrowArgument = Format(u"%1", megabyte);
  EXPECT_EQ(wideNarrowArgument, std::u16string(kFormatBufferSize - 1, u'y'));
}

TEST(Format, IntegersMatchTheCLibrary) {
  // Covers the step from one digit to two and the limits of both integer widths, where negating
  // the smallest value would overflow.
  const int64_t values[] = {0, 1, 9, 10, -1, INT32_MIN, INT32_MAX, INT64_MIN, INT64_MAX,
                            1234567890123LL};
  char expected[64];
  for (const int64_t v : values) {
    SCOPED_TRACE(v);
    const auto u = static_cast<uint64_t>(v);
    std::snprintf(expected, sizeof expected, "%lld", static_cast<long long>(v));
    EXPECT_EQ(Format("%1", v), expected);
    std::snprintf(expected, sizeof expected, "%d", static_cast<int>(v));
    EXPECT_EQ(Format("%1", static_cast<int32_t>(v)), expected);
    // The 64-bit argument is cut to its low 32 bits as the cast above does: INT64_MAX gives -1 and
    // INT64_MIN gives 0.
    EXPECT_EQ(Format("%1$d", v), expected);
    std::snprintf(expected, sizeof expected, "%llu", static_cast<unsigned long long>(u));
    EXPECT_EQ(Format("%1", u), expected);
    // A signed argument under an unsigned conversion prints its bit pattern, so -1 gives
    // 18446744073709551615.
    EXPECT_EQ(Format("%1$llu", v), expected);
    std::snprintf(expected, sizeof expected, "%u", static_cast<unsigned>(u));
    EXPECT_EQ(Format("%1", static_cast<uint32_t>(u)), expected);
    EXPECT_EQ(Format("%1$u", v), expected);
    std::snprintf(expected, sizeof expected, "%016llX", static_cast<unsigned long long>(u));
    EXPECT_EQ(Format("%1$016llX", u), expected);
    EXPECT_EQ(Format("%1$016llX", v), expected);
  }
  char cut[4];
  // Returns the 3 characters written, not the 6 the full text needs, which is what snprintf would
  // return.
  EXPECT_EQ(FormatPositional(cut, sizeof cut, "%1", 123456u), 3u);
  EXPECT_STREQ(cut, "123");
  // Padding is cut like any other text: the full result is 00000000000000AB, and only its first
  // three zeros fit.
  EXPECT_EQ(FormatPositional(cut, sizeof cut, "%1$016llX", uint64_t{0xAB}), 3u);
  EXPECT_STREQ(cut, "000");
}

TEST(Format, SmallBuffersStayTerminated) {
  char buffer[8];
  // The full text "100.200.300" has 11 characters; 7 fit beside the terminator.
  EXPECT_EQ(FormatPositional(buffer, sizeof buffer, "%1.%2.%3", 100u, 200u, 300u), 7u);
  EXPECT_STREQ(buffer, "100.200");
  // A size of 1 leaves room for the terminator alone, which must still be written over the earlier
  // text.
  EXPECT_EQ(FormatPositional(buffer, 1, "abc"), 0u);
  EXPECT_STREQ(buffer, "");
  EXPECT_EQ(FormatPositional(buffer, sizeof buffer, "ab%1", "cdefg"), 7u);
  EXPECT_STREQ(buffer, "abcdefg");
  char16_t wide[4];
  // The size counts UTF-16 units, not bytes. The two characters need four units and three fit, so
  // the cut falls inside the second pair and leaves its high surrogate alone.
  EXPECT_EQ(FormatPositional(wide, 4, u"%1", u"\U0001F600\U0001F600"), 3u);
  EXPECT_EQ(std::u16string(wide), std::u16string(u"\U0001F600") + u"\xD83D");
}

TEST(Format, LongSpecificationStops) {
  // "%" + flags + "3d": 59 characters are accepted, 60 stop.
  const std::string spec59 = "%1$" + std::string(56, '-') + "3d|";
  // The repeated flags act as one: 7 is set to the left in a field of 3.
  EXPECT_EQ(Format("a" + spec59, 7), "a7  |");
  const std::string spec60 = "%1$" + std::string(57, '-') + "3d|";
  // One more flag reaches 60, and output ends there: the text before the specification stays, but
  // the "|" after it is not printed.
  EXPECT_EQ(Format("a" + spec60, 7), "a");
}

TEST(Format, FormatIntoAssigns) {
  std::string target = "old";
  // The result replaces the old text instead of being added to it, and 5 is the length of "[new]".
  EXPECT_EQ(FormatInto(target, "[%1]", "new"), 5u);
  EXPECT_EQ(target, "[new]");
}

}  // namespace
}  // namespace Kest
