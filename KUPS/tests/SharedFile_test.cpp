/*
 * Checks opening a file for shared use and reading a file's size into 32 bits, on files in a
 * temporary folder. Both report failure through the return value, and the tests also look at the
 * output argument afterwards: an open that fails sets it to null, while a size that does not fit
 * leaves it unchanged.
 */
#include "KUPS/Common/SharedFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "foundation/tests/CapturedLog.h"
#include "foundation/tests/FilesTestSupport.h"
#include "platform/Win32Error.h"

namespace Kest::KUPS {
namespace {

TEST(KupsFopenTest, OpensSharedAndDropsTextMode) {
  TestSupport::TempDir dir;
  const std::string path = dir.Write("m.txt", "line\r\n");
  FILE* file = nullptr;
  ASSERT_EQ(Reader::kups_fopen_s(&file, path.c_str(), "rt"), 0);
  ASSERT_NE(file, nullptr);
  char buffer[16] = {};
  // fgets stops after the line feed, so the CR before it shows that the bytes came through.
  ASSERT_NE(std::fgets(buffer, sizeof buffer, file), nullptr);
  EXPECT_STREQ(buffer, "line\r\n");  // no text-mode translation
  // A second opener for writing is not refused.
  FILE* writer = nullptr;
  EXPECT_EQ(Reader::kups_fopen_s(&writer, path.c_str(), "ab"), 0);
  ASSERT_NE(writer, nullptr);
  std::fclose(writer);
  std::fclose(file);
}

TEST(KupsFopenTest, MissingFileReturnsErrnoAndLogsTwoLines) {
  TestSupport::TempDir dir;
  CapturedLog log;
  // Starts non-null, so the check below proves that a failed open overwrites the pointer.
  FILE* file = reinterpret_cast<FILE*>(1);
  const std::string path = dir / "missing";
  EXPECT_EQ(Reader::kups_fopen_s(&file, path.c_str(), "rb"), ENOENT);
  EXPECT_EQ(file, nullptr);
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, kLogError);
  EXPECT_EQ(lines[0].message, "Kest::KUPS::Reader::kups_fopen_s: No such file or directory");
  EXPECT_EQ(lines[1].message, "Kest::KUPS::Reader::kups_fopen_s: (\"" + path +
                                  "\", \"rb\") failed: No such file or directory");
}

TEST(KupsFileSizeTest, SizesUpTo32Bits) {
  TestSupport::TempDir dir;
  const std::string small = dir.Write("small", "12345");
  uint32_t size = 0;
  ASSERT_TRUE(Common::GetFileSize32(small.c_str(), &size));
  EXPECT_EQ(size, 5u);

  // Sparse files: no bytes are written.
  auto sparse = [&](const char* name, off_t length) {
    const std::string path = dir / name;
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, length), 0);
    ::close(fd);
    return path;
  };
  // 0xFFFFFFFF bytes is the last size that fits; one byte more, 0x100000000, would become 0 if cut
  // to 32 bits.
  const std::string largest = sparse("largest", 0xFFFFFFFFll);
  ASSERT_TRUE(Common::GetFileSize32(largest.c_str(), &size));
  EXPECT_EQ(size, 0xFFFFFFFFu);
  const std::string big = sparse("big", 0x100000000ll);
  // 7 marks the variable so that a write on the failing path would show.
  size = 7;
  EXPECT_FALSE(Common::GetFileSize32(big.c_str(), &size));
  EXPECT_EQ(Platform::GetLastError(), Platform::kErrorFileTooLarge);
  EXPECT_EQ(size, 7u);  // never a cut value

  EXPECT_FALSE(Common::GetFileSize32((dir / "none").c_str(), &size));
  EXPECT_EQ(Platform::GetLastError(), Platform::kErrorFileNotFound);
  // A folder and a null path are refused as well, checked here by return value alone.
  EXPECT_FALSE(Common::GetFileSize32(dir.path().c_str(), &size));
  EXPECT_FALSE(Common::GetFileSize32(nullptr, &size));
}

}  // namespace
}  // namespace Kest::KUPS
