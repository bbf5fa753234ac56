/*
 * Checks the Base64 encoders and decoders and the URL escaper. Tables pin the edge cases, a round
 * trip covers short lengths, and larger random data is compared with the coreutils programs, which
 * must be installed for that case. The random bytes come from fixed seeds, so a failure repeats
 * with the same data.
 */
#include "foundation/Base64.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace Kest {
namespace {

// Taking ints lets a case write 0xFB, which a braced list of signed char would reject as
// narrowing.
std::string Bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xFF);
  return s;
}

TEST(Base64, EncodesInGroupsOfThreeWithPadding) {
  // The byte of "a", 0x61, splits into 011000 and 010000, letters Y and Q, and two "=" complete
  // the group. FB FF splits into 62, 63 and 60, which shows both letters that differ in the
  // URL-safe alphabet.
  struct Case {
    const char* name;
    std::string bytes;
    const char* standard;
    const char* unpadded;
  } cases[] = {
      {"empty", "", "", ""},
      {"one byte", "a", "YQ==", "YQ"},
      {"two bytes", "ab", "YWI=", "YWI"},
      {"three bytes", "abc", "YWJj", "YWJj"},
      {"seven bytes", "abcdefg", "YWJjZGVmZw==", "YWJjZGVmZw"},
      {"url-safe letters", Bytes({0xFB, 0xFF}), "+/8=", "-_8"},
      {"all high bits", Bytes({0xFF, 0xFF, 0xFF, 0xFB, 0xEF, 0xBE}), "////++++", "____----"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Base64Encode(c.bytes), c.standard);
    EXPECT_EQ(Base64Encode(c.bytes.data(), c.bytes.size()), c.standard);
    EXPECT_EQ(Base64Encode(std::vector<uint8_t>(c.bytes.begin(), c.bytes.end())), c.standard);
    EXPECT_EQ(Base64EncodeUnpadded(c.bytes.data(), c.bytes.size()), c.unpadded);
  }
  EXPECT_EQ(Base64Encode(nullptr, 5), "");
  EXPECT_EQ(Base64EncodeUnpadded(RandomBytes(16, 1).data(), 16).size(), 22u);
}

TEST(Base64, DecodingStopsAtPaddingOrAForeignCharacter) {
  // In "YW Jj" the two characters before the blank hold 12 bits: eight make "a" and the other four
  // are dropped. A lone fifth character holds six bits, too few for a byte. The explicit length 9
  // keeps the text behind the NUL in the case.
  struct Case {
    const char* name;
    std::string text;
    std::string bytes;
  } cases[] = {
      {"empty", "", ""},
      {"full group", "YWJj", "abc"},
      {"padded", "YQ==", "a"},
      {"unpadded", "YWI", "ab"},
      {"lone character carries nothing", "YWJjY", "abc"},
      {"line break ends it", "YWJj\nmore text", "abc"},
      {"blank ends it", "YW Jj", "a"},
      {"padding inside ends it", "YQ==YWJj", "a"},
      {"url-safe characters are foreign", "-_8", ""},
      {"high byte is foreign", "YWJj\xC3\xA9YWJj", "abc"},
      {"nul is foreign", std::string("YWJj\0YWJj", 9), "abc"},
      {"high bits", "////++++", Bytes({0xFF, 0xFF, 0xFF, 0xFB, 0xEF, 0xBE})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Base64Decode(c.text), c.bytes);
    const std::vector<uint8_t> expected(c.bytes.begin(), c.bytes.end());
    EXPECT_EQ(Base64DecodeToBytes(c.text), expected);
    EXPECT_EQ(Base64DecodeBytes(std::vector<uint8_t>(c.text.begin(), c.text.end())), expected);
  }
}

TEST(Base64, RoundTripsEveryLengthAndOffset) {
  const std::string data = RandomBytes(200, 7);
  for (size_t offset = 0; offset < 8; ++offset) {
    for (size_t n = 0; n + offset <= 80; ++n) {
      const std::string piece = data.substr(offset, n);
      ASSERT_EQ(Base64Decode(Base64Encode(piece)), piece) << "offset " << offset << " length " << n;
    }
  }
}

// Runs a command that writes to standard output; returns what it wrote.
std::string RunCommand(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[65536];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  // pclose returns the wait status, so a missing or failing program fails the case.
  EXPECT_EQ(pclose(pipe), 0) << command;
  return out;
}

TEST(Base64, AgreesWithCoreutilsOnRandomData) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("kest_base64_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // The first three sizes cover each padding form. Size 65537 encodes to 87384 characters, more
  // than one buffer in RunCommand holds.
  for (size_t size : {1u, 2u, 3u, 1000u, 65537u, 300001u}) {
    SCOPED_TRACE(size);
    const std::string data = RandomBytes(size, static_cast<unsigned>(size));
    const auto file = dir / "data.bin";
    // The temporary stream closes the file at the end of this statement, before the commands read
    // it.
    std::ofstream(file, std::ios::binary).write(data.data(), static_cast<std::streamsize>(size));
    const std::string standard = RunCommand("base64 -w0 " + file.string());
    EXPECT_EQ(Base64Encode(data), standard);
    // basenc pads its output, so the padding is stripped before comparing with the unpadded
    // encoder.
    std::string url = RunCommand("basenc --base64url -w0 " + file.string());
    while (!url.empty() && url.back() == '=') url.pop_back();
    EXPECT_EQ(Base64EncodeUnpadded(data.data(), data.size()), url);
    EXPECT_EQ(Base64Decode(standard), data);
  }
  std::filesystem::remove_all(dir);
}

TEST(UrlEncode, KeepsUnreservedCharactersAndEscapesTheRest) {
  // Escaping works on bytes, so the two UTF-8 bytes of one letter give two escapes.
  struct Case {
    const char* name;
    std::string text;
    bool encodeSlash;
    const char* encoded;
  } cases[] = {
      {"slash kept", "a b/c", false, "a%20b/c"},
      {"slash encoded", "a b/c", true, "a%20b%2Fc"},
      {"unreserved", "AZaz09-._~", true, "AZaz09-._~"},
      {"reserved", "?&=+%#", false, "%3F%26%3D%2B%25%23"},
      {"utf-8 and controls", std::string("\xC3\xA9\n\0", 4), false, "%C3%A9%0A%00"},
      {"empty", "", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(UrlEncode(c.text, c.encodeSlash), c.encoded);
  }
}

}  // namespace
}  // namespace Kest
