/*
 * Checks the lookup of error texts by code and the choice of the language table behind it. The
 * chosen table is shared by the whole process: SetKupsErrorLocale changes it and GetKupsErrorText
 * reads from it, so the order of calls matters within a test. The table contents are dumped to a
 * file and judged by a separate Python script.
 */
#include "KUPS/Common/KupsErrors.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace Kest::KUPS {
namespace {

constexpr int Code(uint32_t value) { return static_cast<int>(value); }

class KupsErrorsTest : public ::testing::Test {
 protected:
  // Since an unknown locale keeps the last table, a selection left behind by one test would
  // otherwise carry over into the next.
  void TearDown() override { SetKupsErrorLocale("en_US"); }

  // Drops the 11 characters of "KupsErrors_", so "KupsErrors_de_DE" becomes "de_DE".
  static std::string Current() { return std::string(GetCurrentKupsErrorTable().name).substr(11); }
};

TEST_F(KupsErrorsTest, AcceptsExactlyTheThirtyCodes) {
  EXPECT_STREQ(GetKupsErrorText(Code(0x80004005u)),
               "Unspecified error occurred. Please check the logs for more information.");
  EXPECT_STREQ(GetKupsErrorText(Code(0xE1E90003u)), GetKupsErrorText(Code(0x80004005u)));
  EXPECT_STREQ(GetKupsErrorText(Code(0xE1E90002u)), "Already Running");
  EXPECT_STREQ(GetKupsErrorText(Code(0x21E90016u)), "KUPS Error");
  EXPECT_STREQ(GetKupsErrorText(Code(0x21E9001Bu)), "Repairing");
  // An accepted code may have an empty text. That differs from a refused code, which gives a null
  // pointer.
  const char* empty = GetKupsErrorText(Code(0x21E9001Cu));
  ASSERT_NE(empty, nullptr);
  EXPECT_STREQ(empty, "");
  // The high half counts as well as the low one: 0x21E90016 is accepted above, while 0xE1E90016 is
  // refused.
  for (uint32_t refused : {0xE1E90016u, 0x21E90001u, 0xE1E9001Fu, 0x21E9001Fu, 0xE1E90000u, 0u,
                           0x80004004u, 0x01E90001u, 0x61E90001u}) {
    SCOPED_TRACE(refused);
    EXPECT_EQ(GetKupsErrorText(Code(refused)), nullptr);
  }
}

TEST_F(KupsErrorsTest, SelectsTablesBySuffix) {
  struct Case {
    const char* name;
    const char* locale;
    const char* table;
  };
  // The rows depend on their order, because a locale without a match keeps the table chosen by the
  // row before. A locale matches a table whose name ends with it, ignoring case, so "MY" finds
  // ms_MY and the empty text matches the first table. "xKupsErrors_ko_KR" is one character longer
  // than the full name and leaves en_GB in place.
  const Case cases[] = {
      {"exact", "de_DE", "de_DE"},
      {"unknown keeps the last", "xx_XX", "de_DE"},
      {"mixed case", "EN_us", "en_US"},
      {"region with underscore", "_US", "en_US"},
      {"region alone", "US", "en_US"},
      {"first match in order", "MY", "ms_MY"},
      {"empty picks the first table", "", "cs_CZ"},
      {"whole name", "KupsErrors_en_GB", "en_GB"},
      {"seventeen characters change nothing", "xKupsErrors_ko_KR", "en_GB"},
      {"traditional chinese", "zh_tw", "zh_TW"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetKupsErrorLocale(c.locale);
    EXPECT_EQ(Current(), c.table);
  }
  SetKupsErrorLocale(nullptr);
  EXPECT_EQ(Current(), "zh_TW");
}

TEST_F(KupsErrorsTest, TextsFollowTheSelection) {
  SetKupsErrorLocale("de_DE");
  EXPECT_STREQ(GetKupsErrorText(Code(0x21E90016u)), "KUPS-Fehler");
  SetKupsErrorLocale("ko_KR");
  EXPECT_STRNE(GetKupsErrorText(Code(0x21E90017u)), GetKupsErrorTables()[0].rows[22]);
  SetKupsErrorLocale("th_TH");
  // This text is English although the Thai table is selected, so an English result alone does not
  // show that a selection failed.
  EXPECT_STREQ(GetKupsErrorText(Code(0xE1E90006u)), "Vantor Client Error");
}

// Every table is dumped (name, then its 30 texts, each ended by NUL) and
// checked by a script written from the table rules, not from this code.
TEST_F(KupsErrorsTest, TablesPassTheirRules) {
  char path[] = "/tmp/kups-errors-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  FILE* out = ::fdopen(fd, "wb");
  ASSERT_NE(out, nullptr);
  for (size_t i = 0; i < kKupsErrorTableCount; ++i) {
    const KupsErrorTable& table = GetKupsErrorTables()[i];
    std::fwrite(table.name, 1, std::char_traits<char>::length(table.name) + 1, out);
    for (const char* row : table.rows) std::fwrite(row, 1, std::char_traits<char>::length(row) + 1, out);
  }
  // Closing flushes the buffered texts and also closes fd, so the script sees the complete file.
  std::fclose(out);
  const std::string command = std::string("/usr/bin/python3 -B '") + KEST_SOURCE_DIR +
                              "/KUPS/tests/check_kups_errors.py' '" + path + "'";
  EXPECT_EQ(std::system(command.c_str()), 0);
  ::unlink(path);
}

}  // namespace
}  // namespace Kest::KUPS
