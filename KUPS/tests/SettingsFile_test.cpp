/*
 * Checks how a settings file is found, parsed and looked up, and how the thread's last error is
 * logged. Each settings test has its own temporary root: it writes bytes there, calls Create with
 * the root and a file name, then compares the values and the captured log lines. A null result
 * from Create is the failure signal, and the reason is read from the log. The last-error tests set
 * the error sources they depend on, since a value left by earlier code would change the result.
 */
#include "KUPS/Common/SettingsFile.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "KUPS/Common/LogError.h"
#include "foundation/tests/CapturedLog.h"
#include "platform/Win32Error.h"

namespace Kest::KUPS::Common {
namespace {

namespace fs = std::filesystem;

class SettingsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kups-settings-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    fs::create_directories(root_ / "system");
  }
  void TearDown() override { fs::remove_all(root_); }

  // The unnamed stream closes at the end of its statement, so the bytes are in the file before a
  // test calls Create; a std::string is written by length, which lets NUL bytes through.
  void Write(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }
  void WriteSystem(const std::string& name, const std::string& bytes) {
    Write(root_ / "system" / name, bytes);
  }
  std::unique_ptr<SettingsFile> Create(const std::string& name) {
    return SettingsFile::Create(root_.string(), name);
  }

  fs::path root_;
  CapturedLog log_;
};

TEST_F(SettingsFileTest, ReadsEveryKindOfLine) {
  // Four comment prefixes and the blank line give no entry. A line splits at its first '=', so
  // a=b=c gives key a and value b=c, and =v gives an empty key; x has no '=' and is skipped with a
  // logged error.
  WriteSystem("a.cfg",
              "# x=1\r\n"
              "; x=1\r\n"
              ":x=1\r\n"
              "//x=1\r\n"
              "\r\n"
              "  Key = Value  \r\n"
              "a=b=c\r\n"
              "=v\r\n"
              "Case=1\r\n"
              "x\r\n"
              "CASE=2\r\n");
  auto file = Create("a.cfg");
  ASSERT_NE(file, nullptr);
  const SettingsFile::Values expected = {{"Key", "Value"}, {"a", "b=c"}, {"", "v"}, {"Case", "2"}};
  EXPECT_EQ(file->Entries(), expected);
  // The first spelling of a key stays; look-ups ignore case.
  EXPECT_EQ(file->Entries().begin()->first, "");
  EXPECT_EQ(file->Get("case"), "2");
  EXPECT_EQ(file->Get("KEY"), "Value");
  EXPECT_EQ(file->Get("x"), "");
  CapturedLog::Line line;
  ASSERT_TRUE(log_.Find("Skipping invalid line in launcher config file: x", &line));
  EXPECT_EQ(line.message,
            "Kest::KUPS::Common::SettingsFile::SettingsFile::Load: Skipping invalid line in "
            "launcher config file: x");
  EXPECT_EQ(line.level, kLogError);
  EXPECT_EQ(line.categories, Log::KuxCategory() | kLogDbg);
}

TEST_F(SettingsFileTest, NameWithoutCfgWarnsAndLoads) {
  WriteSystem("settings.txt", "k=v\n");
  auto file = Create("settings.txt");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->Get("k"), "v");
  CapturedLog::Line line;
  ASSERT_TRUE(log_.Find("Did not find \".cfg\" in settings filename \"settings.txt\". Suspicious, "
                        "but attempting to continue with load.",
                        &line));
  EXPECT_EQ(line.level, kLogWarn);
}

TEST_F(SettingsFileTest, FileUnderTheCurrentFolderWins) {
  WriteSystem("system.cfg", "Region=BASE\n");
  Write(root_ / "cwd" / "kups" / "system" / "system.cfg", "Region=LOCAL\n");
  const fs::path before = fs::current_path();
  fs::current_path(root_ / "cwd");
  auto file = Create("system.cfg");
  // The current folder belongs to the whole process, so it is restored before an ASSERT can leave
  // the test.
  fs::current_path(before);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->Get("region"), "LOCAL");
  EXPECT_EQ(file->ResolvedPath(), "kups/system/system.cfg");
}

TEST_F(SettingsFileTest, MissingFileFailsCreate) {
  EXPECT_EQ(Create("none.cfg"), nullptr);
  const std::string path = (root_ / "system" / "none.cfg").string();
  CapturedLog::Line line;
  EXPECT_TRUE(log_.Find("Settings file \"" + path + "\" does not exist, and was not opened.",
                        &line));
}

// The folder exists, so the failure comes from opening it, not from the missing-file check;
// 0x80070005 is Win32 error 5, access denied, as an HRESULT.
TEST_F(SettingsFileTest, FolderIsRefusedAsAccessDenied) {
  fs::create_directories(root_ / "system" / "user.cfg");
  EXPECT_EQ(Create("user.cfg"), nullptr);
  const std::string path = (root_ / "system" / "user.cfg").string();
  CapturedLog::Line line;
  ASSERT_TRUE(log_.Find("Error 0x80070005: ", &line));
  EXPECT_EQ(line.level, kLogError);
  EXPECT_TRUE(log_.Find("Failed to open settings file \"" + path + "\" for input.", &line));
}

TEST_F(SettingsFileTest, OddBytesGiveTheSyntaxAnswers) {
  const std::string longValue(1 << 20, 'v');
  const std::string longJunk(1 << 20, 'j');
  // The length 8 keeps the NUL that would otherwise end the literal. The long junk line has no '='
  // and must not stop the parse, and last=3 has no line feed after it.
  WriteSystem("odd.cfg", std::string("nul=a\0b\n", 8) + "long=" + longValue + "\n" + longJunk +
                             "\n" + "cr=1\rnext=2\r" + "\n" + "last=3");
  auto file = Create("odd.cfg");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->Get("nul"), std::string("a\0b", 3));
  EXPECT_EQ(file->Get("long"), longValue);
  // Only line feeds end lines: a lone CR stays inside the value.
  EXPECT_EQ(file->Get("cr"), "1\rnext=2");
  EXPECT_EQ(file->Get("next"), "");
  EXPECT_EQ(file->Get("last"), "3");
}

// Success is logged at kLogOkay, so the minimum level is set to that for the test and put back
// afterwards; the last error is cleared so it cannot reach a later test.
class LastErrorLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    level_ = GetMinimumLogLevel();
    SetMinimumLogLevel(kLogOkay);
  }
  void TearDown() override {
    SetMinimumLogLevel(level_);
    Platform::SetLastError(0);
  }
  int32_t level_ = kLogWarn;
  CapturedLog log_;
};

TEST_F(LastErrorLogTest, ReportsTheThreadsLastError) {
  Platform::SetLastError(Platform::kErrorFileNotFound);
  EXPECT_EQ(Log::Internal::LogGetLastError("F::G"), static_cast<HRESULT>(0x80070002u));
  CapturedLog::Line line;
  ASSERT_TRUE(log_.Find("F::G: Error 0x80070002: No such file or directory", &line));
  EXPECT_EQ(line.level, kLogError);
  EXPECT_EQ(line.categories, Log::KuxCategory() | kLogDbg);
}

// A last error of 0 gives way to errno, which supplies only the text: the result is the general
// failure 0x80004005. With both at 0 the result is kSOk, and the line says Code, not Error.
TEST_F(LastErrorLogTest, FallsBackToErrnoThenToNothing) {
  Platform::SetLastError(0);
  errno = ENOENT;
  EXPECT_EQ(Log::Internal::LogGetLastError("F::G"), kEFail);
  CapturedLog::Line line;
  EXPECT_TRUE(log_.Find("F::G: Error 0x80004005: No such file or directory", &line));

  errno = 0;
  EXPECT_EQ(Log::Internal::LogGetLastError("F::H"), kSOk);
  ASSERT_TRUE(log_.Find("F::H: Code 0x00000000: ", &line));
  EXPECT_EQ(line.message, "F::H: Code 0x00000000: ");
  EXPECT_EQ(line.level, kLogOkay);
  EXPECT_EQ(line.categories, Log::KuxCategory() | kLogGen);
}

}  // namespace
}  // namespace Kest::KUPS::Common
