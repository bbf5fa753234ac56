/*
 * Checks conversions between UTF-8, UTF-16 and the ANSI code page, and the helpers that validate,
 * quote, repair or cut UTF-8. The validating calls, which are the codec's members and the free
 * Utf8ToWide and WideToUtf8, answer malformed text with an empty string, while the loose Convert
 * calls and Utf8ToWideString turn it into some output. Table tests put the row's name in a trace,
 * so a failure tells which row broke. The loose calls are used in two passes, one to measure and
 * one to fill, which LooseWide and LooseUtf8 wrap.
 */
#include "foundation/TextCodec.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/Win32Error.h"

namespace Kest {
namespace {

std::u16string Units(std::initializer_list<char16_t> units) { return std::u16string(units); }

// Non-validating conversion of exactly `bytes`, through a heap block that ends
// where the input ends, so AddressSanitizer sees any read past it.
std::u16string LooseWide(const std::string& bytes) {
  // The block carries no terminator, so the converter must rely on the length alone. For empty
  // input the pointer is still non-null, because new of zero elements returns one.
  auto block = std::make_unique<char[]>(bytes.size());
  std::copy(bytes.begin(), bytes.end(), block.get());
  const int n = static_cast<int>(bytes.size());
  // Null output with capacity 0 asks only for the count of units. No terminator is counted, since
  // the length is given explicitly.
  const int needed = ConvertUtf8ToUtf16(block.get(), n, nullptr, 0);
  std::u16string out(static_cast<size_t>(needed), u'\0');
  // Equal counts alone don't prove that the two passes agree, because a buffer that is too small
  // also returns its full capacity. The callers' comparison of the content covers that case.
  const int written = ConvertUtf8ToUtf16(block.get(), n, out.data(), needed);
  EXPECT_EQ(written, needed);
  return out;
}

std::string LooseUtf8(const std::u16string& units) {
  // Sizes here are in char16_t units, not bytes, so the block again ends exactly where the input
  // does.
  auto block = std::make_unique<char16_t[]>(units.size());
  std::copy(units.begin(), units.end(), block.get());
  const int n = static_cast<int>(units.size());
  const int needed = ConvertUtf16ToUtf8(block.get(), n, nullptr, 0);
  std::string out(static_cast<size_t>(needed), '\0');
  const int written = ConvertUtf16ToUtf8(block.get(), n, out.data(), needed);
  EXPECT_EQ(written, needed);
  return out;
}

TEST(TextCodec, ValidTextRoundTripsThroughEveryValidatingForm) {
  // The embedded NUL row gives its lengths explicitly; built from the bare literal, both strings
  // would stop after "a" and the row would test nothing new.
  struct Case {
    const char* name;
    std::string utf8;
    std::u16string wide;
  } cases[] = {
      {"empty", "", u""},
      {"ascii", "plain text", u"plain text"},
      {"two bytes", "caf\xC3\xA9", Units({u'c', u'a', u'f', 0x00E9})},
      {"three bytes", "\xE2\x82\xAC", Units({0x20AC})},
      {"surrogate pair", "\xF0\x9F\x98\x80!", Units({0xD83D, 0xDE00, u'!'})},
      {"highest code point", "\xF4\x8F\xBF\xBF", Units({0xDBFF, 0xDFFF})},
      {"embedded nul", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
  };
  TextCodec codec;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(codec.Utf8ToWide(c.utf8), c.wide);
    EXPECT_EQ(Utf8ToWide(c.utf8), c.wide);
    EXPECT_EQ(codec.WideToUtf8(c.wide), c.utf8);
    EXPECT_EQ(WideToUtf8(c.wide), c.utf8);
  }
}

// Each narrow row breaks a different rule. In C3 28 the second byte is not in 80-BF, C0 80 spends
// two bytes on zero, ED A0 80 would be U+D800, and F4 90 80 80 works out to 0x100000 + 0x10000 =
// 0x110000, one past the last code point. In the truncated row the good prefix "ok" is lost as
// well: the result is all or nothing.
TEST(TextCodec, InvalidInputGivesEmptyText) {
  struct Case {
    const char* name;
    std::string utf8;
  } narrow[] = {
      {"bad continuation", "\xC3\x28"},
      {"overlong nul", "\xC0\x80"},
      {"encoded surrogate", "\xED\xA0\x80"},
      {"above U+10FFFF", "\xF4\x90\x80\x80"},
      {"truncated", "ok\xE2\x82"},
      {"stray continuation", "\x80"},
      {"invalid lead", "\xFF"},
  };
  TextCodec codec;
  for (const auto& c : narrow) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(codec.Utf8ToWide(c.utf8), u"");
    EXPECT_EQ(Utf8ToWide(c.utf8), u"");
  }
  // UTF-16 is malformed when a surrogate has no partner. Here too the valid letter beside it
  // doesn't survive.
  struct WideCase {
    const char* name;
    std::u16string wide;
  } wide[] = {
      {"high surrogate at end", Units({u'a', 0xD800})},
      {"lone low surrogate", Units({0xDC00, u'a'})},
      {"high surrogate before a letter", Units({0xD800, u'a'})},
  };
  for (const auto& c : wide) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(codec.WideToUtf8(c.wide), "");
    EXPECT_EQ(WideToUtf8(c.wide), "");
  }
  // A null pointer counts as empty text rather than as a precondition failure. The cast gives the
  // null a char16_t pointer type for the free function.
  EXPECT_EQ(codec.WideToUtf8(nullptr), "");
  EXPECT_EQ(WideToUtf8(static_cast<const char16_t*>(nullptr)), "");
}

// Converting a marker constant gives the same empty result as malformed text, in both directions
// and in both forms. A caller can't tell such a text from a failed conversion by the result alone.
TEST(TextCodec, TextEqualToTheErrorMarkerComesBackEmpty) {
  TextCodec codec;
  EXPECT_EQ(codec.Utf8ToWide(kTextConversionErrorMarker), u"");
  EXPECT_EQ(Utf8ToWide(kTextConversionErrorMarker), u"");
  EXPECT_EQ(codec.WideToUtf8(kWideTextConversionErrorMarker), "");
  EXPECT_EQ(WideToUtf8(kWideTextConversionErrorMarker), "");
}

TEST(TextCodec, HugeTextConvertsWhole) {
  std::string text;
  // Each round adds 1 + 2 + 3 + 4 = 10 bytes, which become 1 + 1 + 1 + 2 = 5 units. The 2^18
  // rounds therefore make 2,621,440 bytes and 1,310,720 units.
  for (int i = 0; i < (1 << 18); ++i) text += "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  const std::u16string wide = Utf8ToWide(text);
  EXPECT_EQ(wide.size(), size_t{5} << 18);
  EXPECT_EQ(Utf8ToWideString(text), wide);
  EXPECT_EQ(WideToUtf8(wide), text);
}

TEST(TextCodec, OneCodecServesManyThreads) {
  TextCodec codec;
  const std::string text = "\xF0\x9F\x98\x80 \xE2\x82\xAC caf\xC3\xA9";
  std::vector<std::thread> threads;
  // Each thread writes only its own element, so plain ints need no lock.
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    // The index is captured by value, because the loop changes t while the threads are already
    // running; everything else is shared by reference and outlives the joins.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        if (codec.WideToUtf8(codec.Utf8ToWide(text)) != text) ++failures[t];
      }
    });
  }
  // The counts may be read only after the joins, which make the threads' writes visible here.
  for (auto& th : threads) th.join();
  for (int f : failures) EXPECT_EQ(f, 0);
}

// Loose decoding picks a length from the lead byte and takes the payload bits of what follows
// without checking it. For C3 28 that is (C3 & 1F) << 6 = C0, plus 28 & 3F = 28, giving 00E8. No
// input is refused, so a caller that needs valid text must use the validating calls.
TEST(TextCodec, LooseUtf8DecodingTakesEveryByteAsSomething) {
  struct Case {
    const char* name;
    std::string utf8;
    std::u16string wide;
  } cases[] = {
      {"valid mix", "a\xC3\xA9\xE2\x82\xAC", Units({u'a', 0x00E9, 0x20AC})},
      {"surrogate pair", "\xF0\x9F\x98\x80", Units({0xD83D, 0xDE00})},
      {"payload taken unchecked", "\xC3\x28", Units({0x00E8})},
      {"stray continuation stands for itself", "\x80z", Units({0x0080, u'z'})},
      {"byte F8-FF stands for itself", "\xFF\xF8", Units({0x00FF, 0x00F8})},
      // A lead byte whose sequence would run past the end is emitted as
      // itself; the bytes after it follow one by one.
      {"two-byte lead at end", "ab\xC3", Units({u'a', u'b', 0x00C3})},
      {"three-byte lead one short", "\xE2\x82", Units({0x00E2, 0x0082})},
      {"four-byte lead two short", "\xF0\x9F\x98", Units({0x00F0, 0x009F, 0x0098})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The measured helper, the string form and the pointer-and-length form must agree on every
    // row.
    EXPECT_EQ(LooseWide(c.utf8), c.wide);
    EXPECT_EQ(Utf8ToWideString(c.utf8), c.wide);
    EXPECT_EQ(Utf8ToWideString(c.utf8.data(), c.utf8.size()), c.wide);
  }
}

// A length of -1 means NUL-terminated input, and the terminator is then converted and counted like
// any other byte: C3 28 00 gives 00E8 and 0, so 2.
TEST(TextCodec, LooseUtf8WithNulTerminatorConvertsTheNulToo) {
  // The codec rejects C3 28; the non-validating form counts the NUL along.
  EXPECT_EQ(ConvertUtf8ToUtf16("\xC3\x28", -1, nullptr, 0), 2);
  // The first units start as 'x', so a NUL found in out[1] must have been written by the call and
  // is not left over from zeroed storage.
  char16_t out[8] = {u'x', u'x', u'x'};
  EXPECT_EQ(ConvertUtf8ToUtf16("\xC3\x28", -1, out, 8), 2);
  EXPECT_EQ(out[0], 0x00E8);
  EXPECT_EQ(out[1], u'\0');
  // A lead byte right before the NUL does not swallow it.
  EXPECT_EQ(ConvertUtf8ToUtf16("a\xC3", -1, out, 8), 3);
  EXPECT_EQ(std::u16string(out, 3), std::u16string(u"a\u00C3\0", 3));
  // The string-returning forms leave the terminator out: the same input gives two units here and
  // three with -1 above.
  EXPECT_EQ(Utf8ToWideString("a\xC3"), Units({u'a', 0x00C3}));
  EXPECT_EQ(Utf8ToUtf16("caf\xC3\xA9"), Units({u'c', u'a', u'f', 0x00E9}));
  EXPECT_EQ(Utf8ToWideString(static_cast<const char*>(nullptr)), u"");
}

// When the output is full, each further unit replaces the last one. "abcde" into three units
// writes a, b, then c, d and e into the same slot, leaving "abe". The return value is the
// capacity, not the 5 units needed, so truncation can't be seen from it; measure first, as the
// helpers do.
TEST(TextCodec, BoundedOutputKeepsOverwritingItsLastUnit) {
  char16_t out[3] = {};
  EXPECT_EQ(ConvertUtf8ToUtf16("abcde", 5, out, 3), 3);
  EXPECT_EQ(std::u16string(out, 3), u"abe");
  char bytes[2] = {};
  EXPECT_EQ(ConvertUtf16ToUtf8(u"xyz", 3, bytes, 2), 2);
  EXPECT_EQ(std::string(bytes, 2), "xz");
  // Null input gives 0 whatever length is claimed, and is not read.
  EXPECT_EQ(ConvertUtf8ToUtf16(nullptr, 3, out, 3), 0);
}

TEST(TextCodec, WideStringFormReportsWhetherAnythingWasWritten) {
  // The old content shows that a call which writes nothing still clears the output instead of
  // leaving stale text behind.
  std::u16string out = u"old";
  EXPECT_FALSE(Utf8ToWideString("", 0, out));
  EXPECT_EQ(out, u"");
  EXPECT_FALSE(Utf8ToWideString(nullptr, 4, out));
  EXPECT_TRUE(Utf8ToWideString("\xE2\x82\xAC", 3, out));
  EXPECT_EQ(out, Units({0x20AC}));
}

// A high surrogate takes the low ten bits of the next unit, whatever that unit is. D800 followed
// by 'A' (0041) becomes 10000 + 41 = U+10041, which is F0 90 81 81. A surrogate with nothing to
// combine with is encoded alone in three bytes, which is not valid UTF-8.
TEST(TextCodec, LooseUtf16EncodingCombinesPairsUnchecked) {
  struct Case {
    const char* name;
    std::u16string wide;
    std::string utf8;
  } cases[] = {
      {"ascii", u"ab", "ab"},
      {"two and three bytes", Units({0x00E9, 0x20AC}), "\xC3\xA9\xE2\x82\xAC"},
      {"surrogate pair", Units({0xD83D, 0xDE00}), "\xF0\x9F\x98\x80"},
      {"high surrogate at end is itself", Units({u'a', 0xD83D}), "a\xED\xA0\xBD"},
      {"lone low surrogate is itself", Units({0xDC00}), "\xED\xB0\x80"},
      // The unit after a high surrogate is taken as its low half unchecked.
      {"high surrogate takes any next unit", Units({0xD800, u'A'}), "\xF0\x90\x81\x81"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LooseUtf8(c.wide), c.utf8);
  }
  // Count mode of one surrogate pair.
  const char16_t pair[] = {0xD83D, 0xDE00};
  // The pair is counted as one four-byte character; two surrogates encoded separately would need
  // six bytes.
  EXPECT_EQ(ConvertUtf16ToUtf8(pair, 2, nullptr, 0), 4);
  // The expected size is 2 bytes for 00E9, 3 for the lone surrogate and 1 for the NUL, so 6.
  const char16_t withNul[] = {0x00E9, 0xD800, 0};
  char out[8] = {};
  // A high surrogate right before the NUL is itself; the NUL is kept.
  EXPECT_EQ(ConvertUtf16ToUtf8(withNul, -1, out, 8), 6);
  EXPECT_EQ(std::string(out, 6), std::string("\xC3\xA9\xED\xA0\x80\0", 6));
}

TEST(TextCodec, AnsiCodePageIsWindows1252) {
  // Every byte has a unit, and the unit converts back to the same byte.
  for (int b = 1; b < 256; ++b) {
    const char byte = static_cast<char>(b);
    char16_t unit = 0;
    ASSERT_EQ(AnsiToWide(&byte, 1, &unit, 1), 1);
    char back = 0;
    // Starts as true so that the call has to clear it; the check below would otherwise pass
    // without any write.
    bool defaulted = true;
    ASSERT_EQ(WideToAnsi(&unit, 1, &back, 1, '?', &defaulted), 1);
    EXPECT_EQ(back, byte) << "byte " << b;
    EXPECT_FALSE(defaulted);
  }
  // The code page differs from Latin-1 in 80-9F, where 80 is the euro sign. Bytes from A0 up equal
  // their unit, and an unassigned byte such as 81 maps to the unit of the same value, which is
  // what keeps the round trip above complete.
  struct Case {
    const char* name;
    unsigned char byte;
    char16_t unit;
  } cases[] = {
      {"euro", 0x80, 0x20AC}, {"unassigned", 0x81, 0x0081}, {"dagger", 0x86, 0x2020},
      {"Y diaeresis", 0x9F, 0x0178}, {"e acute", 0xE9, 0x00E9}, {"nbsp", 0xA0, 0x00A0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const char byte = static_cast<char>(c.byte);
    char16_t unit = 0;
    AnsiToWide(&byte, 1, &unit, 1);
    EXPECT_EQ(unit, c.unit);
  }
}

TEST(TextCodec, AnsiConversionReportsDefaultsAndSmallBuffers) {
  // Three of these units have no byte: 0100 lies outside the page, 0080 is not the meaning of byte
  // 80, and D83D is half a pair. Each becomes one default character, so the result is "a###" and a
  // NUL, 5 bytes.
  const char16_t text[] = {u'a', 0x0100, 0x0080, 0xD83D, 0};
  char out[8] = {};
  bool defaulted = false;
  EXPECT_EQ(WideToAnsi(text, -1, nullptr, 0, '?', &defaulted), 5);
  EXPECT_EQ(WideToAnsi(text, -1, out, 8, '#', &defaulted), 5);
  EXPECT_STREQ(out, "a###");
  EXPECT_TRUE(defaulted);

  // The error is cleared first, so the code read afterwards must come from this call.
  Platform::SetLastError(0);
  // Unlike the loose UTF conversions, a buffer that is too small makes the ANSI calls fail with 0
  // and set an error.
  EXPECT_EQ(WideToAnsi(text, -1, out, 2), 0);
  EXPECT_EQ(Platform::GetLastError(), Platform::kErrorInsufficientBuffer);
  char16_t wide[4] = {};
  EXPECT_EQ(AnsiToWide("\x80xy", -1, nullptr, 0), 4);
  EXPECT_EQ(AnsiToWide("\x80xy", -1, wide, 4), 4);
  EXPECT_EQ(std::u16string(wide, 4), std::u16string(u"\u20ACxy\0", 4));
  Platform::SetLastError(0);
  EXPECT_EQ(AnsiToWide("\x80xy", -1, wide, 3), 0);
  EXPECT_EQ(Platform::GetLastError(), Platform::kErrorInsufficientBuffer);
  EXPECT_EQ(AnsiToWide(nullptr, 3, wide, 4), 0);
  EXPECT_EQ(Platform::GetLastError(), Platform::kErrorInvalidParameter);
}

// A lead byte that could start a sequence still fails for several distinct reasons. E0 9F BF is
// 07FF and fits in two bytes, F0 8F BF BF is FFFF and fits in three, so both are overlong. Empty
// input and a sequence cut by the end share one code.
TEST(TextCodec, ValidateUtf8SequenceCodes) {
  struct Case {
    const char* name;
    std::string bytes;
    int result;
    uint32_t codePoint;
  } cases[] = {
      {"ascii", "A", kUtf8Valid, 0x41},
      {"two bytes", "\xC3\xA9", kUtf8Valid, 0xE9},
      {"three bytes", "\xE2\x82\xAC", kUtf8Valid, 0x20AC},
      {"four bytes", "\xF0\x9F\x98\x80", kUtf8Valid, 0x1F600},
      {"empty", "", kUtf8NotEnoughInput, 0},
      {"ends inside", "\xE2\x82", kUtf8NotEnoughInput, 0},
      {"continuation as lead", "\x80", kUtf8InvalidLeadByte, 0},
      {"F8 lead", "\xF8\x88\x80\x80\x80", kUtf8InvalidLeadByte, 0},
      {"bad continuation", "\xC3\x28", kUtf8IncompleteSequence, 0},
      {"overlong two", "\xC0\x80", kUtf8Overlong, 0},
      {"overlong three", "\xE0\x9F\xBF", kUtf8Overlong, 0},
      {"overlong four", "\xF0\x8F\xBF\xBF", kUtf8Overlong, 0},
      {"surrogate", "\xED\xA0\x80", kUtf8InvalidCodePoint, 0},
      {"above U+10FFFF", "\xF4\x90\x80\x80", kUtf8InvalidCodePoint, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const char* pos = c.bytes.data();
    uint32_t cp = 0;
    // The position is moved past the sequence only on success and stays put on failure, so the
    // caller decides how far to skip. The code point column is compared for valid rows only.
    EXPECT_EQ(ValidateUtf8Sequence(pos, c.bytes.data() + c.bytes.size(), &cp), c.result);
    if (c.result == kUtf8Valid) {
      EXPECT_EQ(pos, c.bytes.data() + c.bytes.size());
      EXPECT_EQ(cp, c.codePoint);
    } else {
      EXPECT_EQ(pos, c.bytes.data());
    }
    // Empty text is valid as a whole although there is no sequence to read in it, hence the extra
    // condition.
    EXPECT_EQ(IsValidUtf8(c.bytes.data(), c.bytes.size()), c.result == kUtf8Valid || c.bytes.empty());
  }
}

TEST(TextCodec, IsValidUtf8ChecksTheWholeText) {
  EXPECT_TRUE(IsValidUtf8(""));
  EXPECT_TRUE(IsValidUtf8(nullptr));
  EXPECT_TRUE(IsValidUtf8("plain \xC3\xA9 \xF0\x9F\x98\x80"));
  EXPECT_FALSE(IsValidUtf8("\xC0\x80"));
  EXPECT_FALSE(IsValidUtf8("\xED\xA0\x80"));
  EXPECT_FALSE(IsValidUtf8("good then \xFF"));
  // The length form reads no further than the length.
  EXPECT_TRUE(IsValidUtf8("ab\xFF", 2));
  // Four bytes cut the euro sign after E2 82, and an incomplete tail makes the text invalid.
  EXPECT_FALSE(IsValidUtf8("ab\xE2\x82\xAC", 4));
  const std::string huge(1 << 22, 'x');
  EXPECT_TRUE(IsValidUtf8(huge.c_str()));
}

// Valid characters are kept, each invalid byte becomes a three-character escape such as %FF, and
// "..." follows when something was cut. The cut splits neither a character nor an escape: with two
// bytes left an escape is dropped whole, with three it fits exactly. A percent sign in the input
// stays bare, so the quoted text can't be decoded back without ambiguity.
TEST(TextCodec, QuoteInputTextIsShortValidUtf8) {
  const size_t bound = kMaxQuotedInputBytes;
  const std::string fits(bound, 'a');
  const std::string euro = "\xE2\x82\xAC";
  const std::string smile = "\xF0\x9F\x98\x80";
  struct Case {
    const char* name;
    std::string bytes;
    std::string quoted;
  } cases[] = {
      {"empty", "", ""},
      {"ascii as it is", "GET /kestclient/app-port", "GET /kestclient/app-port"},
      {"a percent stays", "100%", "100%"},
      {"valid multi-byte as it is", "\xC3\xA9" + euro + smile, "\xC3\xA9" + euro + smile},
      {"NUL and controls as they are", std::string("a\0\n", 3), std::string("a\0\n", 3)},
      {"lone FF", "\xFF", "%FF"},
      {"continuation as lead", "x\x80y", "x%80y"},
      {"cut sequence", "\xE2\x82", "%E2%82"},
      {"overlong", "\xC0\x80", "%C0%80"},
      {"surrogate", "\xED\xA0\x80", "%ED%A0%80"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "%F4%90%80%80"},
      {"exactly the bound", fits, fits},
      {"one past the bound", fits + "b", fits + "..."},
      {"two-byte character across the cut", std::string(bound - 1, 'a') + "\xC3\xA9",
       std::string(bound - 1, 'a') + "..."},
      {"two-byte character that ends at the bound", std::string(bound - 2, 'a') + "\xC3\xA9",
       std::string(bound - 2, 'a') + "\xC3\xA9"},
      {"three-byte character across the cut", std::string(bound - 2, 'a') + euro + "z",
       std::string(bound - 2, 'a') + "..."},
      {"four-byte character across the cut", std::string(bound - 3, 'a') + smile,
       std::string(bound - 3, 'a') + "..."},
      {"escape across the cut", std::string(bound - 2, 'a') + "\xFF",
       std::string(bound - 2, 'a') + "..."},
      {"escape that ends at the bound", std::string(bound - 3, 'a') + "\xFF",
       std::string(bound - 3, 'a') + "%FF"},
      {"60,000 characters", std::string(60000, 'M'), std::string(bound, 'M') + "..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string quoted = QuoteInputText(c.bytes);
    EXPECT_EQ(quoted, c.quoted);
    EXPECT_TRUE(IsValidUtf8(quoted.data(), quoted.size()));
    // The three extra bytes are the "...", which is added beyond the bound.
    EXPECT_LE(quoted.size(), bound + 3);
  }
  // Multi-byte characters all the way after one byte: the cut falls between
  // two of them.
  std::string accents = "x";
  for (int i = 0; i < 30000; ++i) accents += "\xC3\xA9";
  // After the single x every character ends at an odd offset, so the last one that fits ends at
  // bound - 1. This holds only while kMaxQuotedInputBytes is even; an odd bound would be filled
  // exactly.
  std::string expected = accents.substr(0, bound - 1);
  expected += "...";
  EXPECT_EQ(QuoteInputText(accents), expected);
}

// Each bad byte gets its own U+FFFD (EF BF BD), not one per broken sequence. The output can
// therefore grow to three times the input: ED B3 BF turns from 3 bytes into 9.
TEST(TextCodec, ReplaceInvalidUtf8KeepsValidBytes) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string replaced;
  } cases[] = {
      {"empty", "", ""},
      {"valid as it is", "[3,\"\xC3\xA9\"]", "[3,\"\xC3\xA9\"]"},
      {"lone FF", "a\xFF", "a\xEF\xBF\xBD"},
      {"each byte of a surrogate", "\xED\xB3\xBFz", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz"},
      {"cut sequence at the end", "ab\xE2\x82", "ab\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReplaceInvalidUtf8(c.bytes), c.replaced);
  }
}

// The limit is moved back to the start of a character that would be split: in "ab" C3 A9 a limit
// of 3 falls before A9, so the length is 2. Where no character start can be found, as in a run of
// continuation bytes, the limit itself is returned instead of 0.
TEST(TextCodec, Utf8CutLengthKeepsCharactersWhole) {
  struct Case {
    const char* name;
    std::string text;
    size_t limit;
    size_t length;
  };
  // One literal is split before "b" because b is a hex digit and would otherwise extend the \xAC
  // escape.
  const Case cases[] = {
      {"fits", "abc", 3, 3},
      {"empty", "", 0, 0},
      {"ascii cut", "abcdef", 4, 4},
      {"two-byte character across", "ab\xC3\xA9", 3, 2},
      {"three-byte character across", "a\xE2\x82\xAC", 3, 1},
      {"three-byte character ends at the limit", "a\xE2\x82\xAC" "b", 4, 4},
      {"four-byte character across", "\xF0\x9F\x98\x80x", 3, 0},
      {"not UTF-8: continuation bytes only", std::string(8, '\x80'), 5, 5},
      {"limit zero", "abc", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Utf8CutLength(c.text, c.limit), c.length);
  }
}

}  // namespace
}  // namespace Kest
