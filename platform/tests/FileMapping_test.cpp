/*
 * Maps scratch files with ReadOnlyFileMapping and checks what a caller sees on success and on
 * failure. Open takes a path and Map takes a descriptor that is already open; both lead to the
 * same size, data and failedStep results. The error checks depend on order, because the last error
 * must be read before another call can replace it.
 */
#include "platform/FileMapping.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/Win32Error.h"

namespace Kest::Platform {
namespace {

using Step = ReadOnlyFileMapping::Step;

// A fresh folder under /tmp, removed with its files.
class ScratchDir {
 public:
  ScratchDir() {
    // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable array.
    char pattern[] = "/tmp/kest-mapping-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) std::abort();
    path_ = pattern;
  }
  ~ScratchDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  std::string Write(const std::string& name, const std::string& content) const {
    // The temporary stream closes at the end of this statement, so the bytes are in the file
    // before the path is handed out.
    std::ofstream(*this / name, std::ios::binary) << content;
    return *this / name;
  }

 private:
  std::string path_;
};

TEST(ReadOnlyFileMappingTest, MapsWholeFilesAndReadsThroughTheDescriptor) {
  ScratchDir dir;
  const std::string path = dir.Write("f", "0123456789");
  ReadOnlyFileMapping mapping;
  ASSERT_TRUE(mapping.Open(path.c_str()));
  ASSERT_EQ(mapping.size(), 10u);
  EXPECT_EQ(std::memcmp(mapping.data(), "0123456789", 10), 0);
  char buffer[4] = {};
  EXPECT_TRUE(mapping.ReadAt(6, buffer, 4));
  EXPECT_EQ(std::string(buffer, 4), "6789");
  // Cleared first so that the end-of-file code below can only come from the failing read. Offset 8
  // plus 4 bytes is 12, past the size of 10.
  SetLastError(0);
  EXPECT_FALSE(mapping.ReadAt(8, buffer, 4));  // runs past the end
  EXPECT_EQ(GetLastError(), kErrorHandleEof);
  // Reading nothing exactly at the end is allowed, since 10 + 0 does not pass 10.
  EXPECT_TRUE(mapping.ReadAt(10, buffer, 0));

  // An empty file is a success with a null data pointer, so callers must check size before they
  // touch data.
  ReadOnlyFileMapping empty;
  ASSERT_TRUE(empty.Open(dir.Write("empty", "").c_str()));
  EXPECT_EQ(empty.size(), 0u);
  EXPECT_EQ(empty.data(), nullptr);
}

TEST(ReadOnlyFileMappingTest, FailuresNameTheirStepAndLastError) {
  ScratchDir dir;
  ReadOnlyFileMapping mapping;
  EXPECT_FALSE(mapping.Open((dir / "missing").c_str()));
  EXPECT_EQ(mapping.failedStep(), Step::kOpen);
  EXPECT_EQ(GetLastError(), kErrorFileNotFound);
  EXPECT_EQ(mapping.descriptor(), -1);

  // Linux lets a folder be opened read-only, so the failure comes at a later step than for the
  // missing file, and the descriptor must be given up again.
  EXPECT_FALSE(mapping.Open(dir.path().c_str()));  // a folder has no bytes to map
  EXPECT_EQ(mapping.failedStep(), Step::kMap);
  EXPECT_EQ(mapping.descriptor(), -1);

  EXPECT_FALSE(mapping.Map(-1));
  EXPECT_EQ(mapping.failedStep(), Step::kSize);
  EXPECT_EQ(GetLastError(), kErrorInvalidHandle);
}

TEST(ReadOnlyFileMappingTest, ABorrowedDescriptorStaysOpen) {
  ScratchDir dir;
  const int descriptor = ::open(dir.Write("f", "abc").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(descriptor, 0);
  {
    // The inner scope destroys the mapping before the pread below, which then shows that the
    // destructor left the caller's descriptor open.
    ReadOnlyFileMapping mapping;
    ASSERT_TRUE(mapping.Map(descriptor));
    EXPECT_EQ(mapping.descriptor(), descriptor);
    EXPECT_EQ(mapping.size(), 3u);
  }
  char byte = 0;
  EXPECT_EQ(::pread(descriptor, &byte, 1, 0), 1);
  EXPECT_EQ(byte, 'a');
  ::close(descriptor);
}

}  // namespace
}  // namespace Kest::Platform
