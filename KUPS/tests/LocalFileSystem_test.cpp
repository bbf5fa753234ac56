/*
 * Checks the creation of uniquely named temporary files in a folder. CreateTempFileInDirectory
 * takes its names from a counter that the whole process shares and tries another name when a file
 * cannot be made. Some tests call the internal path builder directly with a fixed buffer to reach
 * its length limits. CapturedLog shows which step failed, and some failures must log nothing.
 */
#include "KUPS/Common/LocalFileSystem.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/Path.h"
#include "foundation/tests/CapturedLog.h"
#include "foundation/tests/FilesTestSupport.h"

namespace Kest::KUPS::Common::LocalFileSystem {
namespace {

namespace fs = std::filesystem;

class TempFileTest : public ::testing::Test {
 protected:
  // The counter keeps its value between tests, so names such as TMP0.tmp can be expected only
  // after this reset.
  void SetUp() override { Internal::SetUniqueNameCounter(0); }

  TestSupport::TempDir dir_;
  CapturedLog log_;
};

TEST_F(TempFileTest, NamesCountUpFromZeroInHex) {
  std::string path;
  for (int i = 0; i < 11; ++i) ASSERT_TRUE(CreateTempFileInDirectory(path, dir_.path().c_str()));
  // Eleven files use the counter values 0 to 10, and 10 is written as the hexadecimal digit a.
  EXPECT_EQ(path, dir_ / "TMPa.tmp");
  EXPECT_TRUE(fs::exists(dir_ / "TMP0.tmp"));
  EXPECT_TRUE(fs::exists(dir_ / "TMP1.tmp"));
  EXPECT_EQ(fs::file_size(path), 0u);
}

TEST_F(TempFileTest, MakesTheMissingFolderAndKeepsAFinalSlash) {
  std::string path;
  const std::string folder = dir_ / "a/b/";
  ASSERT_TRUE(CreateTempFileInDirectory(path, folder.c_str()));
  EXPECT_EQ(path, folder + "TMP0.tmp");
}

TEST_F(TempFileTest, TakenNameRetriesWithARandomCounter) {
  dir_.Write("TMP0.tmp", "keep");
  std::string path;
  // TMP0.tmp is taken, so the first of twenty tries fails and the log reports 19 left. The next
  // name comes from a random counter, which is why the test checks only that it differs.
  ASSERT_TRUE(CreateTempFileInDirectory(path, dir_.path().c_str()));
  EXPECT_NE(path, dir_ / "TMP0.tmp");
  EXPECT_EQ(fs::file_size(dir_ / "TMP0.tmp"), 4u);  // the existing file is untouched
  CapturedLog::Line line;
  ASSERT_TRUE(log_.Find("Could not make file with unique path", &line));
  EXPECT_EQ(line.level, kLogWarn);
  EXPECT_NE(line.message.find("TMP0.tmp\", remainingRetries = 19"), std::string::npos);
}

TEST_F(TempFileTest, FailsAfterTwentyTries) {
  // A folder that exists but takes no file: every try fails.
  struct NoCreate : TestSupport::FailingFileSystem {
    int Open(const char* path, int flags, mode_t mode) override {
      Platform::SetLastErrorFromErrno(EACCES);
      return -1;
    }
  } noCreate;
  std::string path = "stale";
  EXPECT_FALSE(CreateTempFileInDirectory(path, dir_.path().c_str()));
  // A failed call clears the caller's path, so the old value cannot pass for a new file.
  EXPECT_EQ(path, "");
  CapturedLog::Line line;
  EXPECT_TRUE(log_.Find("remainingRetries = 0", &line));
  EXPECT_TRUE(log_.Find("Could not find a unique file name.", &line));
  ASSERT_TRUE(log_.Find("Failed to get temp file name", &line));
  EXPECT_EQ(line.message, "Kest::KUPS::Common::LocalFileSystem::CreateTempFileInDirectory: "
                          "Failed to get temp file name: directory = \"" + dir_.path() +
                              "\", prefix = \"TMP\"");
}

TEST_F(TempFileTest, NullOrUnmakeableFolderFailsSilently) {
  std::string path;
  EXPECT_FALSE(CreateTempFileInDirectory(path, nullptr));
  // A regular file stands where the parent folder should be, so "sub" cannot be created below it.
  const std::string file = dir_.Write("file", "x");
  EXPECT_FALSE(CreateTempFileInDirectory(path, (file + "/sub").c_str()));
  CapturedLog::Line line;
  EXPECT_FALSE(log_.Find("Failed to get temp file name", &line));
}

TEST_F(TempFileTest, ShortRoomKeepsTheLastDigits) {
  // 250 characters of folder leave one hexadecimal digit.
  std::string folder = dir_.path();
  // The buffer holds 260 characters. The folder takes 250, the slash 1, "TMP" 3, ".tmp" 4 and the
  // closing NUL 1, which leaves one digit. The counter 0x1f therefore shrinks to its last 4 bits,
  // f.
  folder += "/" + std::string(250 - folder.size() - 1, 'd');
  ASSERT_EQ(folder.size(), 250u);
  ASSERT_TRUE(CreateDirectoryTree(folder));
  Internal::SetUniqueNameCounter(0x1f);
  char buffer[260];
  ASSERT_TRUE(Internal::GetUniqueFilePathInDirectory(folder.c_str(), "TMP", sizeof buffer, buffer));
  EXPECT_EQ(std::string(buffer), folder + "/TMPf.tmp");
  CapturedLog::Line line;
  ASSERT_TRUE(log_.Find("using only last 4 bits of hex string", &line));
  EXPECT_EQ(line.level, kLogWarn);
}

TEST_F(TempFileTest, TooLongTextsFailWithTheirMessage) {
  struct Case {
    const char* name;
    size_t folderLength;
    const char* message;
  };
  // Each length overflows the 260-character buffer at a later step. A folder of 260 leaves no
  // place for the NUL, and 259 fits but has no room for the slash. With 256, the slash and "TMP"
  // fill all 260 and leave out the NUL. With 254 the prefix still fits, but ".tmp" does not.
  const Case cases[] = {
      {"folder", 260, "Directory path for temporary files"},
      {"slash", 259, "Directory path and prefix for temporary files"},
      {"prefix", 256, "Directory path and prefix for temporary files"},
      {"suffix", 254, "Directory path, prefix and suffix for temporary files"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedLog log;
    const std::string folder(c.folderLength, 'x');
    char buffer[260];
    EXPECT_FALSE(Internal::GetUniqueFilePathInDirectory(folder.c_str(), "TMP", sizeof buffer, buffer));
    CapturedLog::Line line;
    ASSERT_TRUE(log.Find(c.message, &line));
    EXPECT_EQ(line.level, kLogError);
  }
}

TEST_F(TempFileTest, ThreadsNeverShareAName) {
  // Each thread appends to its own list, so the lists need no lock, and they are merged after the
  // joins. Four threads with 50 files each must give 200 different names. A failed creation adds
  // nothing and would lower the count just as a duplicate would.
  std::vector<std::vector<std::string>> made(4);
  std::vector<std::thread> threads;
  for (auto& list : made) {
    threads.emplace_back([&list, this] {
      for (int i = 0; i < 50; ++i) {
        std::string path;
        if (CreateTempFileInDirectory(path, dir_.path().c_str())) list.push_back(path);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::string> unique;
  for (const auto& list : made) unique.insert(list.begin(), list.end());
  EXPECT_EQ(unique.size(), 200u);
}

}  // namespace
}  // namespace Kest::KUPS::Common::LocalFileSystem
