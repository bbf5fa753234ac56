/*
 * Compares the name hashes with known values and with plain reference versions kept here. The
 * references separate two choices, folding to lower case and widening a byte with or without its
 * sign, so a wrong choice in either shows as a mismatch. The incremental FnvHasher has to agree
 * with the one-call lower-casing hash on the same text.
 */
#include "foundation/NameHash.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <string>

namespace Kest {
namespace {

// Reference implementations written from the algorithms' definitions. `Char`
// decides how a byte widens: int8_t sign-extends, uint8_t does not.
template <class Char>
uint32_t Widen(char c) {
  // The byte 0xE9 becomes 0xFFFFFFE9 through int8_t and 0x000000E9 through uint8_t.
  return static_cast<uint32_t>(static_cast<int32_t>(static_cast<Char>(c)));
}

// Folds only A to Z, whatever the locale, so bytes from 0x80 up pass unchanged.
char FoldAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

uint32_t ReferenceFnv1a(const std::string& s) {
  uint32_t h = 0x811C9DC5u;
  for (char c : s) h = (h ^ Widen<uint8_t>(c)) * 0x01000193u;
  return h;
}

// FNV-1 multiplies before the xor, the reverse of FNV-1a above. A sign-extended byte therefore
// flips the upper 24 bits too.
template <class Char>
uint32_t ReferenceLowerFnv1(const std::string& s) {
  uint32_t h = 0x811C9DC5u;
  for (char c : s) h = (h * 0x01000193u) ^ Widen<Char>(FoldAscii(c));
  return h;
}

template <class Char>
uint32_t ReferenceElf(const std::string& s) {
  uint32_t h = 0;
  for (char c : s) {
    h = (h << 4) + Widen<Char>(FoldAscii(c));
    // Folds the top four bits into bits 4 to 7 and clears them, so h stays below 2^28 and the next
    // shift loses nothing. Plain letters first reach these bits at the seventh character.
    if (uint32_t g = h & 0xF0000000u) {
      h ^= g >> 24;
      h &= ~g;
    }
  }
  return h;
}

TEST(NameHash, KnownFnvVectors) {
  EXPECT_EQ(HashFnv1a32(""), 0x811C9DC5u);
  EXPECT_EQ(HashFnv1a32("a"), 0xE40C292Cu);
  EXPECT_EQ(HashFnv1a32("foobar"), 0xBF9CF968u);
  // The second argument replaces the starting value: (0 ^ 0x61) times the prime.
  EXPECT_EQ(HashFnv1a32("a", 0), 0x61u * 0x01000193u);
  EXPECT_EQ(HashFnv1a32(nullptr, 5), 5u);
  EXPECT_EQ(HashLowerFnv1("a"), 0x050C5D7Eu);
  EXPECT_EQ(HashLowerFnv1("FooBar"), 0x31F0B262u);
  EXPECT_EQ(HashElfNoCase(""), 0u);
}

TEST(NameHash, MatchesReferencesWithHighBytes) {
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"ascii", "Data/Chunks/Manifest.bin"},
      {"e acute", "Caf\xE9.txt"},
      {"utf-8 name", "r\xC3\xA9sum\xC3\xA9"},
      {"all high", "\x80\xFF\xE9\xC3"},
      {"long enough to fold the elf top bits", "A/very/long/Path/With/Many/Parts/\xE9\xE9\xE9.dat"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HashFnv1a32(c.text.c_str()), ReferenceFnv1a(c.text));
    EXPECT_EQ(HashLowerFnv1(c.text.c_str()), ReferenceLowerFnv1<int8_t>(c.text));
    EXPECT_EQ(HashElfNoCase(c.text.c_str()), ReferenceElf<int8_t>(c.text));
    FnvHasher hasher;
    hasher.AddLowerText(c.text.c_str(), c.text.size());
    EXPECT_EQ(hasher.Value(), ReferenceLowerFnv1<int8_t>(c.text));
  }
  // A byte of 0x80 or more is sign-extended in the lower-casing hashes only.
  const std::string high = "Caf\xE9";
  EXPECT_NE(HashLowerFnv1(high.c_str()), ReferenceLowerFnv1<uint8_t>(high));
  EXPECT_NE(HashElfNoCase(high.c_str()), ReferenceElf<uint8_t>(high));
  FnvHasher hasher;
  hasher.AddLowerText(high.c_str(), high.size());
  EXPECT_NE(hasher.Value(), ReferenceLowerFnv1<uint8_t>(high));
  // The lambda is FNV-1a with sign extension, which the case-keeping hash must not match.
  EXPECT_NE(HashFnv1a32(high.c_str()),
            [&] {
              uint32_t h = 0x811C9DC5u;
              for (char c : high) h = (h ^ Widen<int8_t>(c)) * 0x01000193u;
              return h;
            }());
}

TEST(NameHash, LowerCasingHashesIgnoreCase) {
  for (const char* name : {"readme.txt", "README.TXT", "ReadMe.Txt"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(HashElfNoCase(name), HashElfNoCase("readme.txt"));
    EXPECT_EQ(HashLowerFnv1(name), HashLowerFnv1("readme.txt"));
  }
  EXPECT_NE(HashFnv1a32("README.TXT"), HashFnv1a32("readme.txt"));
}

TEST(NameHash, HasherTextStopsAtLimitOrNul) {
  FnvHasher whole;
  whole.AddLowerText("ABC", 3);
  FnvHasher byChar;
  for (char c : std::string("abc")) byChar.AddLowerChar(c);
  EXPECT_EQ(whole.Value(), byChar.Value());
  EXPECT_EQ(whole.Value(), HashLowerFnv1("abc"));

  FnvHasher limited;
  limited.AddLowerText("abcdef", 2);
  EXPECT_EQ(limited.Value(), HashLowerFnv1("ab"));
  FnvHasher stopped;
  // The limit of 5 covers the bytes after the NUL, so only the NUL can end the text at "ab".
  stopped.AddLowerText("ab\0cd", 5);
  EXPECT_EQ(stopped.Value(), HashLowerFnv1("ab"));
  // Null text adds nothing, whatever the length, and leaves the seed as the value.
  FnvHasher seeded(7);
  seeded.AddLowerText(nullptr, 3);
  EXPECT_EQ(seeded.Value(), 7u);
}

}  // namespace
}  // namespace Kest
