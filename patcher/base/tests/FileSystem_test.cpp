/*
 * Checks the conversion from file time to Unix ticks and the behaviour of the in-memory file
 * system. The fixture builds the same small tree under /r before each test, so a test may change
 * it without affecting the others. One test pins the listing order and its failures, one runs
 * reads, writes, moves and removals in sequence, and one injects faults, a delay and a hook.
 * Within a test the steps share the tree and build on each other: /r/a must be moved before a file
 * can be copied into /r/moved.
 */
#include "patcher/base/FileSystem.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "patcher/base/tests/MemoryFileSystem.h"

namespace Kest {
namespace {

using PatcherTesting::FaultRule;
using PatcherTesting::FsFault;
using PatcherTesting::FsOp;
using PatcherTesting::MemoryFileSystem;

TEST(PatchFileTime, ConvertsToUnixTicks) {
  // File times count 100 ns steps from the year 1601, and 116444736000000000 is the Unix epoch on
  // that scale. Earlier times clamp to 0 instead of wrapping below zero, and one second past the
  // epoch gives 10,000,000 ticks.
  const std::vector<std::pair<uint64_t, uint64_t>> table = {
      {0, 0},
      {116'444'735'999'999'999ull, 0},
      {116'444'736'000'000'000ull, 0},
      {116'444'736'010'000'000ull, 10'000'000},
      {UINT64_MAX, UINT64_MAX - 116'444'736'000'000'000ull},
  };
  for (const auto& [fileTime, ticks] : table) {
    SCOPED_TRACE(fileTime);
    EXPECT_EQ(FileTimeToUnixTicks(fileTime), ticks);
  }
}

class MemoryFileSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs_.AddFile("/r/b.txt", "bee");
    fs_.AddFile("/r/a/x", "x");
    fs_.AddFile("/r/a/deep/y", "yy");
    fs_.AddFile("/r/c/z", "");
    // The link names a directory, yet listings must report it as a plain entry and not descend
    // into it.
    ASSERT_FALSE(fs_.CreateSymlink("/r/link", "a").IsFailure());
  }
  std::vector<std::string> Paths(bool includeDirectories, bool recursive) {
    // The trailing slash is deliberate: it must be normalised away before the lookup and must not
    // shift the relative paths.
    auto listing = fs_.ListFilePaths("/r/", includeDirectories, recursive, nullptr);
    EXPECT_FALSE(listing.IsFailure());
    return listing.IsFailure() ? std::vector<std::string>{} : listing.GetValue();
  }

  MemoryFileSystem fs_;
};

TEST_F(MemoryFileSystemTest, ListsInStackOrderWithRelativePaths) {
  EXPECT_EQ(Paths(false, false), (std::vector<std::string>{"b.txt", "link"}));
  EXPECT_EQ(Paths(true, false), (std::vector<std::string>{"a", "b.txt", "c", "link"}));
  // Depth first, the most recently found directory first.
  EXPECT_EQ(Paths(true, true), (std::vector<std::string>{"a", "b.txt", "c", "link", "c/z", "a/deep",
                                                         "a/x", "a/deep/y"}));
  // Without directories only b.txt (3 bytes) and the link remain. The link carries its target and
  // size 0, not the size of what it points to.
  auto entries = fs_.ListFiles("/r", false, false, nullptr);
  ASSERT_FALSE(entries.IsFailure());
  ASSERT_EQ(entries.GetValue().size(), 2u);
  EXPECT_EQ(entries.GetValue()[0].size, 3u);
  EXPECT_EQ(entries.GetValue()[1].symlinkTarget, "a");
  EXPECT_EQ(entries.GetValue()[1].size, 0u);

  CancellationToken token;
  // The token is cancelled before the call, so the listing stops at the first child of /r.
  token.Cancel();
  auto cancelled = fs_.ListFilePaths("/r", true, true, &token);
  ASSERT_TRUE(cancelled.IsFailure());
  EXPECT_TRUE(IsCancelledFailure(cancelled.GetFailure()));

  // The parent of /nowhere is the root, which exists, so the error number is 2 and not 3.
  auto missing = fs_.ListFilePaths("/nowhere", false, true, nullptr);
  ASSERT_TRUE(missing.IsFailure());
  EXPECT_EQ(missing.GetFailure().code, FailureCode::FileNotFound);
  EXPECT_STREQ(
      missing.GetFailure().GetMessage(),
      "Error listing files in directory /nowhere: Error code 2: No such file or directory");
}

TEST_F(MemoryFileSystemTest, FollowsTheInterfaceContracts) {
  // Missing entries in an existing directory count as removed.
  EXPECT_FALSE(fs_.RemoveFile("/r/none").IsFailure());
  EXPECT_FALSE(fs_.RemoveEmptyDirectory("/r/none").IsFailure());
  // Here the parent /r/none is missing too, so the removal fails instead of counting as done.
  auto lost = fs_.RemoveFile("/r/none/x");
  ASSERT_TRUE(lost.IsFailure());
  EXPECT_EQ(lost.GetFailure().code, FailureCode::FileNotFound);
  EXPECT_TRUE(fs_.RemoveEmptyDirectory("/r/a").IsFailure());

  // Exists answers false even when the parent is missing, where the removal above failed.
  auto exists = fs_.Exists("/r/none/x");
  ASSERT_FALSE(exists.IsFailure());
  EXPECT_FALSE(exists.GetValue());

  // A relative path with a backslash must reach the same entry as /r/new, which is read back
  // below.
  auto handle = fs_.OpenForWrite("r\\new");
  ASSERT_FALSE(handle.IsFailure());
  // Writing 4 bytes at offset 4 of an empty file grows it to 8, with zeros in the gap.
  EXPECT_FALSE(fs_.WriteAt(handle.GetValue(), 4, "data", 4).IsFailure());
  // An empty write takes a null buffer and must not extend the file to 100 bytes; the short read
  // at offset 6 below proves that the size is still 8.
  EXPECT_FALSE(fs_.WriteAt(handle.GetValue(), 100, nullptr, 0).IsFailure());
  char buffer[8] = {};
  EXPECT_FALSE(fs_.ReadAt(handle.GetValue(), 0, buffer, 8).IsFailure());
  EXPECT_EQ(std::string(buffer, 8), std::string("\0\0\0\0data", 8));
  auto past = fs_.ReadAt(handle.GetValue(), 6, buffer, 4);
  ASSERT_TRUE(past.IsFailure());
  EXPECT_EQ(past.GetFailure().code, FailureCode::CorruptData);
  EXPECT_STREQ(past.GetFailure().GetMessage(), "Could only read 2 out of 4 bytes");
  EXPECT_FALSE(fs_.SetFileSize(handle.GetValue(), 2).IsFailure());
  fs_.CloseFile(handle.GetValue());
  EXPECT_EQ(fs_.ReadFile("/r/new"), std::string(2, '\0'));
  EXPECT_EQ(fs_.OpenHandleCount(), 0u);

  auto temporary = fs_.CreateTemporaryFile("");
  ASSERT_FALSE(temporary.IsFailure());
  EXPECT_EQ(temporary.GetValue().path.rfind("/tmp/", 0), 0u);
  fs_.CloseFile(temporary.GetValue().handle);

  EXPECT_FALSE(fs_.Move("/r/a", "/r/moved").IsFailure());
  EXPECT_EQ(fs_.ReadFile("/r/moved/deep/y"), "yy");
  EXPECT_FALSE(fs_.Contains("/r/a/x"));
  // The target already exists after the move, so this also checks that a copy replaces a file.
  EXPECT_FALSE(fs_.Copy("/r/b.txt", "/r/moved/x").IsFailure());
  EXPECT_EQ(fs_.ReadFile("/r/moved/x"), "bee");

  auto relative = fs_.GetDriveMediaType("r");
  ASSERT_TRUE(relative.IsFailure());
  EXPECT_STREQ(relative.GetFailure().GetMessage(), "Path must be absolute");
}

TEST_F(MemoryFileSystemTest, InjectsFaultsByOperationPathAndCount) {
  // Skip 1 and count 2 let the first write pass, fail the second and third, and let the fourth
  // pass.
  fs_.InjectFault(FaultRule{FsOp::WriteAt, "/r/b.txt", 1, 2, FsFault::DiskFull});
  fs_.InjectFault(FaultRule{FsOp::OpenForRead, "", 0, -1, FsFault::AccessDenied});
  fs_.InjectFault(FaultRule{FsOp::Any, "/r/c/z", 0, 1, FsFault::NotFound});

  auto handle = fs_.OpenForWrite("/r/b.txt");
  ASSERT_FALSE(handle.IsFailure());
  std::vector<int32_t> codes;
  for (int i = 0; i < 4; ++i) {
    auto written = fs_.WriteAt(handle.GetValue(), 0, "x", 1);
    codes.push_back(written.IsFailure() ? written.GetFailure().code : 0);
    if (i == 1) {
      EXPECT_STREQ(written.GetFailure().GetMessage(),
                   "Error writing 1 bytes at offset 0: Error code 112: No space left on device");
    }
  }
  EXPECT_EQ(codes, (std::vector<int32_t>{0, FailureCode::NotEnoughDiskSpace,
                                         FailureCode::NotEnoughDiskSpace, 0}));
  fs_.CloseFile(handle.GetValue());

  auto denied = fs_.OpenForRead("/r/b.txt");
  ASSERT_TRUE(denied.IsFailure());
  EXPECT_EQ(denied.GetFailure().code, FailureCode::AccessDenied);

  // The rule for any operation fires once on this path, so the first call fails and the second
  // passes. Both are counted.
  EXPECT_TRUE(fs_.GetFileSize("/r/c/z").IsFailure());
  EXPECT_FALSE(fs_.GetFileSize("/r/c/z").IsFailure());
  EXPECT_EQ(fs_.CallCount(FsOp::GetFileSize), 2);

  fs_.SetDelay(FsOp::Exists, std::chrono::milliseconds(20));
  std::vector<std::string> seen;
  fs_.SetCallHook([&](FsOp op, const std::string& path) {
    if (op == FsOp::Exists) seen.push_back(path);
  });
  const auto start = std::chrono::steady_clock::now();
  // The hook must receive the normalised absolute path, not the relative one passed in.
  EXPECT_TRUE(fs_.Exists("r/b.txt").GetValue());
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
  EXPECT_EQ(seen, std::vector<std::string>{"/r/b.txt"});
}

}  // namespace
}  // namespace Kest
