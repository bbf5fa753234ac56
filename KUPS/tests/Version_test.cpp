#include "KUPS/Common/Version.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KUPS/Common/Buffer.h"
#include "KUPS/Common/LessNoCase.h"

namespace Kest::KUPS {
namespace {

TEST(KupsVersionTest, ParsesDottedTexts) {
  struct Case {
    const char* name;
    const char* text;
    bool ok;
    uint32_t version;
  };
  const Case cases[] = {
      {"four parts", "1.2.3.4", true, 0x01020304u},
      {"zero", "0.0.0.0", true, 0},
      {"all ones", "255.255.255.255", true, 0xFFFFFFFFu},
      {"line feed after", "1.2.3.4\n", true, 0x01020304u},
      {"letters after", "1.2.3.4abc", true, 0x01020304u},
      {"leading zeros", "01.02.03.04", true, 0x01020304u},
      {"three parts", "1.2.3", false, 0},
      {"part above a byte", "1.2.3.256", false, 0},
      {"negative part", "-1.2.3.4", false, 0},
      {"blank inside", "1.2. 3.4", false, 0},
      {"blank after", "1.2.3.4 ", false, 0},
      {"empty", "", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A non-zero start value shows that a refused text also sets the output to 0.
    uint32_t version = 0xDEADBEEF;
    EXPECT_EQ(StringToVersion(c.text, &version), c.ok);
    EXPECT_EQ(version, c.version);
  }
  uint32_t version = 7;
  EXPECT_FALSE(StringToVersion(nullptr, &version));
  EXPECT_EQ(version, 0u);
}

TEST(KupsVersionTest, FormatsDottedTexts) {
  EXPECT_EQ(VersionToString(0x0A000001u), "10.0.0.1");
  EXPECT_EQ(VersionToString(0xFFFFFFFFu), "255.255.255.255");
  std::string text = "old";
  FormatVersion(0x01020304u, &text);
  EXPECT_EQ(text, "1.2.3.4");
}

TEST(KupsLessNoCaseTest, OrdersAsStricmp) {
  const LessNoCase less;
  // False in both orders is how a strict ordering says that two names are the same key.
  EXPECT_FALSE(less("Data/File.TXT", "data/file.txt"));
  EXPECT_FALSE(less("data/file.txt", "Data/File.TXT"));
  EXPECT_TRUE(less("a_b", "aa"));  // '_' (0x5F) is below 'a' (0x61)
  // Folding goes to lower case: in upper case 'A' (0x41) would sort below '_' (0x5F) and the
  // result would flip.
  EXPECT_TRUE(less("A_b", "aa"));
  EXPECT_TRUE(less("alpha", "Zeta"));
  EXPECT_TRUE(less("ab", "abc"));
  EXPECT_TRUE(less("a", "\xC3\xA9"));  // bytes compare unsigned
}

TEST(KupsNameListTest, FindsOrAppendsExactNames) {
  std::vector<std::string> names{"a", "b"};
  EXPECT_EQ(Common::FindOrAppendName(names, "b"), 1);
  EXPECT_EQ(names.size(), 2u);
  // Names match by exact case, so "B" is appended and its index 2 returned.
  EXPECT_EQ(Common::FindOrAppendName(names, "B"), 2);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "B"}));
}

TEST(KupsBufferTest, OwnsItsBlock) {
  Common::Buffer made(16);
  EXPECT_EQ(made.Size(), 16u);
  ASSERT_NE(made.Data(), nullptr);
  made.Data()[15] = 7;
  // Not deleted here: the buffer takes over this very pointer.
  auto* block = new uint8_t[3]{1, 2, 3};
  const Common::Buffer taken(3, block);
  EXPECT_EQ(taken.Data(), block);
  EXPECT_EQ(taken.Data()[2], 3);
}

}  // namespace
}  // namespace Kest::KUPS
