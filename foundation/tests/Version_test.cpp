/*
 * Checks two version notations and the stamps put in by the build. Dotted versions pack four bytes
 * into one integer and are parsed and printed back; semantic versions are parsed, ordered,
 * compared for equality and compatibility, and printed. Most tests walk a table of rows, with a
 * trace naming the failing one. Outputs often start with stale content, so that a call which
 * leaves them untouched fails. The last test compares the compiled-in build number with the build
 * tree's CMake cache.
 */
#include "foundation/Version.h"

#include "foundation/Format.h"
#include "foundation/TextBuffer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <stdexcept>
#include <string>

namespace Kest {
namespace {

TEST(DottedVersion, ParsesAndRejects) {
  struct Case {
    const char* name;
    const char* text;
    bool ok;
    uint32_t packed;
  } cases[] = {
      {"four parts", "1.2.3.4", true, 1u << 24 | 2u << 16 | 3u << 8 | 4u},
      {"extremes", "255.0.255.0", true, 0xFF00FF00u},
      {"trailing text ignored", "1.2.3.4.5-beta", true, 0x01020304u},
      {"three parts", "1.2.3", false, 0},
      {"part above a byte", "256.0.0.1", false, 0},
      {"negative part", "-1.0.0.0", false, 0},
      {"blank inside", "1.2. 3.4", false, 0},
      {"leading blank", " 1.2.3.4", false, 0},
      {"line feed after", "1.2.3.4\n", true, 0x01020304u},
      {"tab before a part", "1.2.\t3.4", true, 0x01020304u},
      {"empty", "", false, 0},
      {"letters", "a.b.c.d", false, 0},
      // scanf would wrap 2^32 + 1 into 1.
      {"int overflow", "4294967297.0.0.1", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A nonzero start value makes the refused rows, which expect 0, prove that a failed parse
    // clears the output.
    uint32_t packed = 0xDEADBEEF;
    EXPECT_EQ(ParseDottedVersion(c.text, packed), c.ok);
    EXPECT_EQ(packed, c.packed);
  }
  uint32_t packed = 7;
  EXPECT_FALSE(ParseDottedVersion(nullptr, packed));
  EXPECT_EQ(packed, 0u);
}

TEST(DottedVersion, FormatsHighestByteFirst) {
  EXPECT_EQ(VersionToString(0x01020304u), "1.2.3.4");
  std::string text = "old";
  // The result replaces "old" rather than being appended to it. Bytes above 127 print unsigned:
  // 0x80 gives 128.
  FormatDottedVersion(0xFF00FF80u, text);
  EXPECT_EQ(text, "255.0.255.128");
}

TEST(SemanticVersion, Parses) {
  struct Case {
    const char* name;
    const char* text;
    bool ok;
    SemanticVersion expected;
  } cases[] = {
      {"plain", "1.2.3", true, {1, 2, 3}},
      {"pre-release and build", "1.2.3-beta.1+exp.sha", true, {1, 2, 3, "beta.1", "exp.sha"}},
      {"build only", "1.2.3+build", true, {1, 2, 3, "", "build"}},
      {"pre-release with dashes", "10.20.30-rc-1.x", true, {10, 20, 30, "rc-1.x"}},
      {"wrong separator", "1.2.3_x", false, {}},
      {"build before pre-release", "1.2.3+b-x+y", false, {}},
      {"dangling separator", "1.2.3-", false, {}},
      {"two numbers", "1.2", false, {}},
      {"empty", "", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each field starts stale, so a good parse must empty the parts its text lacks, and a refused
    // one must leave a default version. IsIdenticalTo is used because == would overlook a leftover
    // build.
    SemanticVersion v(9, 9, 9, "stale", "stale");
    EXPECT_EQ(v.Parse(c.text), c.ok);
    EXPECT_TRUE(v.IsIdenticalTo(c.expected)) << v.ToString();
  }
}

TEST(SemanticVersion, ParseLimitsIdentifierLength) {
  SemanticVersion v;
  std::string longest = "1.0.0-" + std::string(255, 'a');
  ASSERT_TRUE(v.Parse(longest.c_str()));
  EXPECT_EQ(v.preRelease.size(), 255u);
  // On the first pass v still holds the 255-letter version, so the refusal at 256, the first
  // length past the limit, must also clear it.
  for (size_t length : {256u, 300u}) {
    SCOPED_TRACE(length);
    std::string tooLong = "1.0.0-" + std::string(length, 'a');
    EXPECT_FALSE(v.Parse(tooLong.c_str()));
    EXPECT_TRUE(v.IsIdenticalTo(SemanticVersion()));
  }
}

// Numeric identifiers compare by value, so beta.2 is below beta.11 although text order would
// reverse them. Numbers rank below words, a prefix below its longer form, and any pre-release
// below its plain release.
TEST(SemanticVersion, Orders) {
  struct Case {
    const char* lower;
    const char* higher;
  } cases[] = {
      {"1.0.0", "2.0.0"},
      {"2.0.0", "2.1.0"},
      {"2.1.0", "2.1.1"},
      {"1.0.0-alpha", "1.0.0-alpha.1"},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta"},
      {"1.0.0-alpha.beta", "1.0.0-beta"},
      {"1.0.0-beta", "1.0.0-beta.2"},
      {"1.0.0-beta.2", "1.0.0-beta.11"},
      {"1.0.0-beta.11", "1.0.0-rc.1"},
      {"1.0.0-rc.1", "1.0.0"},
      {"1.0.0-9", "1.0.0-10"},
      {"1.0.0-4294967295", "1.0.0-a"},
      {"1.0.0-Z", "1.0.0-a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.lower) + " < " + c.higher);
    SemanticVersion lower;
    SemanticVersion higher;
    // A refused parse leaves a default version, which would make the comparisons below
    // meaningless, so the test stops here.
    ASSERT_TRUE(lower.Parse(c.lower));
    ASSERT_TRUE(higher.Parse(c.higher));
    EXPECT_TRUE(lower.IsLessThan(higher));
    EXPECT_FALSE(higher.IsLessThan(lower));
    EXPECT_FALSE(lower.IsLessThan(lower));
  }
}

TEST(SemanticVersion, BuildTakesNoPartInOrderOrEquality) {
  SemanticVersion a(1, 0, 0, "rc.1", "a");
  SemanticVersion b(1, 0, 0, "rc.1", "b");
  EXPECT_FALSE(a.IsLessThan(b));
  EXPECT_FALSE(b.IsLessThan(a));
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a.IsIdenticalTo(b));
  EXPECT_FALSE(a == SemanticVersion(1, 0, 0, "rc.2", "a"));
}

// Construction accepts any digits; the limit shows only when identifiers are compared. 4294967295
// is the largest 32-bit value, and one more raises.
TEST(SemanticVersion, NumericIdentifierBeyond32BitsRaises) {
  SemanticVersion small(1, 0, 0, "4294967295");
  SemanticVersion large(1, 0, 0, "4294967296");
  try {
    (void)small.IsLessThan(large);
    FAIL() << "no exception";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "stoul argument out of range");
  }
  // Thirty digits exceed 64 bits as well, and here the oversized number is on the left side of the
  // comparison.
  SemanticVersion huge(1, 0, 0, "123456789012345678901234567890");
  EXPECT_THROW((void)huge.IsLessThan(small), std::out_of_range);
}

TEST(SemanticVersion, Compatibility) {
  // A candidate fits when its major number equals the required one and it is not lower: 1.4.9-rc.1
  // passes because 9 is above 2, while 2.0.0 fails on the major number.
  const SemanticVersion required(1, 4, 2);
  struct Case {
    SemanticVersion candidate;
    bool ok;
  } cases[] = {
      {{1, 4, 2}, true}, {{1, 5, 0}, true},  {{1, 4, 9, "rc.1"}, true},
      {{1, 4, 1}, false}, {{2, 0, 0}, false}, {{0, 9, 9}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.candidate.ToString());
    EXPECT_EQ(SemanticVersion::IsCompatibleWith(required, c.candidate), c.ok);
  }
}

TEST(SemanticVersion, ToString) {
  EXPECT_EQ(SemanticVersion(3, 1, 0, "rc.2", "7").ToString(), "3.1.0-rc.2+7");
  EXPECT_EQ(SemanticVersion(3, 1, 0, "", "7").ToString(), "3.1.0+7");
  EXPECT_EQ(SemanticVersion(4294967295u, 4294967295u, 4294967295u).ToString(),
            "4294967295.4294967295.4294967295");
  // The width applies to the whole version text: "2.0.0" has five characters, so three blanks
  // follow before the bar.
  EXPECT_EQ(Format("plugin %1 needs %2$-8s|", SemanticVersion(1, 2, 3, "rc.1"),
                   SemanticVersion(2, 0, 0)),
            "plugin 1.2.3-rc.1 needs 2.0.0   |");
}

// The stamps are set by CMake: the build number is the cached setting.
TEST(BuildStamps, ComeFromTheBuild) {
  std::ifstream cache(std::string(KEST_BINARY_DIR) + "/CMakeCache.txt");
  ASSERT_TRUE(cache.is_open());
  std::string line;
  std::string number;
  while (std::getline(cache, line)) {
    // Cache entries read NAME:TYPE=VALUE. The colon keeps longer names with this prefix from
    // matching, and without an entry number stays empty, which no printed integer equals.
    if (line.rfind("KEST_BUILD_NUMBER:", 0) == 0) number = line.substr(line.find('=') + 1);
  }
  EXPECT_EQ(std::to_string(GetBuildNumber()), number);
  // The day needs two digits: "05" matches, but a blank-padded " 5", as __DATE__ writes it, does
  // not.
  EXPECT_TRUE(std::regex_match(GetBuildDate(),
                               std::regex("(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                                          "[0-3][0-9] [0-9]{4}")))
      << GetBuildDate();
  EXPECT_TRUE(std::regex_match(GetBuildTime(), std::regex("[0-2][0-9]:[0-5][0-9]:[0-6][0-9]")))
      << GetBuildTime();

  uint32_t build = GetBuildNumber();
  TextBuffer version("stale");
  FormatAppVersion(version, 3, 14);
  EXPECT_STREQ(version.Data(), ("3.14." + std::to_string(build / 10000) + "." +
                                std::to_string(build % 10000))
                                   .c_str());
}

}  // namespace
}  // namespace Kest
