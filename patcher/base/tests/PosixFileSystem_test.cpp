/*
 * Exercises the file system class against real files in a temporary folder, on Linux. Errors that
 * are hard to cause for real come from FaultyLayer, which replaces the process-wide platform layer
 * while it is in scope, or from a kernel copy function passed in through the options. The confined
 * tests then check that no operation below a given root passes through a symbolic link. The final
 * tests cover how operating-system errors become failures with a code, a message and details, two
 * of them with the help of child processes. Several tests read Linux's /proc.
 */
#include "patcher/base/PosixFileSystem.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/tests/FilesTestSupport.h"
#include "patcher/base/FailureCode.h"
#include "patcher/base/OsFailure.h"
#include "patcher/base/tests/PatcherTestSupport.h"
#include "platform/Win32Error.h"

// POSIX leaves the declaration of this variable to the program. It is used below to pass the
// environment on to child processes.
extern char** environ;

namespace Kest {
namespace {

namespace fs = std::filesystem;
using PatcherTesting::DescribeField;
using TestSupport::TempDir;

// Fails chosen calls of the platform layer with an errno, as the system
// would (tests run as root, so permissions cannot make them fail).
class FaultyLayer : public Platform::FileSystem {
 public:
  // The object installs itself for the whole process and the destructor puts the former layer
  // back. It must therefore live in a scope, and nested ones must end in reverse order.
  FaultyLayer() : previous_(Platform::SetFileSystem(this)) {}
  ~FaultyLayer() override { Platform::SetFileSystem(previous_); }

  // Zero means that the call goes through to the real layer. A value can be set or changed at any
  // time and holds for later calls.
  int writeErrno = 0;
  int readErrno = 0;
  int allocateErrno = 0;
  int syncErrno = 0;
  int copyErrno = 0;
  // Counted even when the read is made to fail. Copy tests use it to tell whether data went
  // through ReadAt or stayed in the kernel.
  int reads = 0;
  std::string vanishEntry;  // listed without a status, as if removed meanwhile
  std::string failListing;  // a directory whose listing fails (by its path's end)

  ssize_t WriteAt(int fd, const void* data, size_t size, uint64_t offset) override {
    if (writeErrno != 0) return Fail<ssize_t>(writeErrno, -1);
    return Platform::FileSystem::WriteAt(fd, data, size, offset);
  }
  ssize_t ReadAt(int fd, void* data, size_t size, uint64_t offset) override {
    ++reads;
    if (readErrno != 0) return Fail<ssize_t>(readErrno, -1);
    return Platform::FileSystem::ReadAt(fd, data, size, offset);
  }
  ssize_t CopyRange(int in, int out, size_t size) override {
    if (copyErrno != 0) return Fail<ssize_t>(copyErrno, -1);
    return Platform::FileSystem::CopyRange(in, out, size);
  }
  bool Allocate(int fd, uint64_t size) override {
    if (allocateErrno != 0) return Fail<bool>(allocateErrno, false);
    return Platform::FileSystem::Allocate(fd, size);
  }
  bool ReadDirectoryHandle(int fd, std::vector<Platform::DirectoryEntry>* out) override {
    char link[64];
    char path[4096] = {};
    // Only a descriptor arrives here, so the folder's path is read back from the link that /proc
    // keeps for it. If that fails, the path is empty and matches no suffix.
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, path, sizeof path - 1);
    const std::string directory(path, n > 0 ? static_cast<size_t>(n) : 0);
    // An empty suffix would match every folder, so it is ruled out first. With "/sub" the folder
    // ".../c/sub" matches and its parent does not.
    if (!failListing.empty() && directory.size() >= failListing.size() &&
        directory.compare(directory.size() - failListing.size(), failListing.size(), failListing) ==
            0) {
      return Fail<bool>(EACCES, false);
    }
    if (!Platform::FileSystem::ReadDirectoryHandle(fd, out)) return false;
    for (Platform::DirectoryEntry& entry : *out) {
      // The entry stays in the list but loses its status, as when a file is removed between
      // reading the folder and asking about the file.
      if (entry.name == vanishEntry) entry.hasStatus = false;
    }
    return true;
  }
  bool Sync(int fd) override {
    if (syncErrno != 0) return Fail<bool>(syncErrno, false);
    return Platform::FileSystem::Sync(fd);
  }

 private:
  template <class T>
  static T Fail(int err, T value) {
    // The code above this layer reads the platform's last error, so the errno has to be translated
    // into it before returning.
    Platform::SetLastErrorFromErrno(err);
    return value;
  }
  Platform::FileSystem* previous_;
};

// A file that cannot be opened gives an empty string, which a comparison with real content then
// reports.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class PosixFileSystemTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& relative, const std::string& content) {
    return dir_.Write(relative, content);
  }
  // ASSERT macros return without a value and cannot be used in a function that returns one. The
  // failure is recorded with EXPECT and the caller gets kInvalidFileHandle.
  FileHandle Open(const std::string& path) {
    auto handle = fs_.OpenForWrite(path);
    EXPECT_FALSE(handle.IsFailure()) << handle.GetFailure().GetMessage();
    return handle.IsFailure() ? kInvalidFileHandle : handle.GetValue();
  }

  TempDir dir_;
  PosixFileSystem fs_;
};

TEST_F(PosixFileSystemTest, ReadsWritesAndResizesAtOffsets) {
  const FileHandle handle = Open(dir_ / "a.bin");
  // Writing at offset 4 of an empty file leaves a gap. The next write fills bytes 0 and 1, so
  // bytes 2 and 3 must read back as zeros.
  ASSERT_FALSE(fs_.WriteAt(handle, 4, "data", 4).IsFailure());
  ASSERT_FALSE(fs_.WriteAt(handle, 0, "ab", 2).IsFailure());
  // A write of nothing succeeds with a null pointer and must not extend the file to the offset.
  // The short read below shows that it still ends at 8.
  EXPECT_FALSE(fs_.WriteAt(handle, 1 << 20, nullptr, 0).IsFailure());
  char buffer[8];
  ASSERT_FALSE(fs_.ReadAt(handle, 0, buffer, 8).IsFailure());
  EXPECT_EQ(std::string(buffer, 8), std::string("ab\0\0data", 8));

  // The file has 8 bytes, so from offset 6 only 2 of the 4 are there. A short read is a failure,
  // not a smaller result.
  auto past = fs_.ReadAt(handle, 6, buffer, 4);
  ASSERT_TRUE(past.IsFailure());
  EXPECT_EQ(past.GetFailure().code, FailureCode::CorruptData);
  EXPECT_STREQ(past.GetFailure().GetMessage(), "Could only read 2 out of 4 bytes");

  // The size is first cut to 3 and then grown to 65536, so both directions are covered on one
  // handle.
  ASSERT_FALSE(fs_.SetFileSize(handle, 3).IsFailure());
  EXPECT_EQ(fs_.GetFileSize(dir_ / "a.bin").GetValue(), 3u);
  ASSERT_FALSE(fs_.SetFileSize(handle, 1 << 16).IsFailure());
  EXPECT_EQ(fs::file_size(dir_ / "a.bin"), 1u << 16);
  ASSERT_FALSE(fs_.FlushFile(handle).IsFailure());
  fs_.CloseFile(handle);

  // OpenForWrite keeps the contents; CreateForWrite truncates.
  const FileHandle again = Open(dir_ / "a.bin");
  fs_.CloseFile(again);
  EXPECT_EQ(fs::file_size(dir_ / "a.bin"), 1u << 16);
  auto created = fs_.CreateForWrite(dir_ / "a.bin");
  ASSERT_FALSE(created.IsFailure());
  fs_.CloseFile(created.GetValue());
  EXPECT_EQ(fs::file_size(dir_ / "a.bin"), 0u);
}

// The messages combine two sources: the number is the platform layer's code for the errno, and the
// text after it is the errno's own. ENOSPC therefore reads as 112 with "No space left on device".
TEST_F(PosixFileSystemTest, InjectedErrorsBecomeCodedFailures) {
  const FileHandle handle = Open(dir_ / "b.bin");
  FaultyLayer layer;
  layer.writeErrno = ENOSPC;
  auto written = fs_.WriteAt(handle, 7, "xyz", 3);
  ASSERT_TRUE(written.IsFailure());
  EXPECT_EQ(written.GetFailure().code, FailureCode::NotEnoughDiskSpace);
  EXPECT_STREQ(written.GetFailure().GetMessage(),
               "Error writing 3 bytes at offset 7: Error code 112: No space left on device");
  // The size and offset are kept as separate fields, so a log reader need not take them out of the
  // message.
  EXPECT_EQ(DescribeField(written.GetFailure().properties, "size"), "3:3");
  EXPECT_EQ(DescribeField(written.GetFailure().properties, "offset"), "3:7");

  // Growing a file reserves its space through Allocate, so a full disk is reported now and not at
  // a later write.
  layer.allocateErrno = ENOSPC;
  auto grown = fs_.SetFileSize(handle, 1 << 20);
  ASSERT_TRUE(grown.IsFailure());
  EXPECT_EQ(grown.GetFailure().code, FailureCode::NotEnoughDiskSpace);
  EXPECT_STREQ(grown.GetFailure().GetMessage(),
               "Error setting end of file: Error code 112: No space left on device");
  // Where fallocate is not supported, ftruncate extends.
  layer.allocateErrno = EOPNOTSUPP;
  EXPECT_FALSE(fs_.SetFileSize(handle, 100).IsFailure());
  EXPECT_EQ(fs::file_size(dir_ / "b.bin"), 100u);

  // EIO has no number of its own here: it becomes error 1 and a failure without a specific code.
  layer.readErrno = EIO;
  char buffer[4];
  auto read = fs_.ReadAt(handle, 0, buffer, 4);
  ASSERT_TRUE(read.IsFailure());
  EXPECT_EQ(read.GetFailure().code, FailureCode::Unspecified);
  EXPECT_STREQ(read.GetFailure().GetMessage(),
               "Error reading 4 bytes at offset 0: Error code 1: Input/output error");
  // Handle operations never look up access details.
  layer.syncErrno = EACCES;
  auto flushed = fs_.FlushFile(handle);
  ASSERT_TRUE(flushed.IsFailure());
  EXPECT_EQ(flushed.GetFailure().code, FailureCode::AccessDenied);
  EXPECT_EQ(DescribeField(flushed.GetFailure().properties, "userSid"), "absent");
  fs_.CloseFile(handle);
}

// A root not made yet (a repair of an empty install) holds nothing to sync.
TEST_F(PosixFileSystemTest, SyncFileSystemOfAPathNotMadeYet) {
  Write("d/f", "x");
  EXPECT_FALSE(fs_.SyncFileSystem(dir_ / "d").IsFailure());
  EXPECT_FALSE(fs_.SyncFileSystem(dir_ / "d/f").IsFailure());
  auto missing = fs_.SyncFileSystem(dir_ / "none/deeper");
  EXPECT_FALSE(missing.IsFailure()) << missing.GetFailure().GetMessage();
  // A path below a regular file can never come to exist by making folders, so unlike a missing one
  // it is a failure.
  EXPECT_TRUE(fs_.SyncFileSystem(dir_ / "d/f/x").IsFailure());
}

TEST_F(PosixFileSystemTest, MissingEntriesAndDirectories) {
  Write("d/f", "x");
  // Removing something already gone counts as success, but only when its folder exists. The loop
  // below shows the other side: with the parent missing, or a file in its place, removal fails
  // with error 3.
  EXPECT_FALSE(fs_.RemoveFile(dir_ / "d/none").IsFailure());
  EXPECT_FALSE(fs_.RemoveEmptyDirectory(dir_ / "d/none").IsFailure());
  for (const auto& [path, message] :
       {std::pair{dir_ / "none/x", "Error code 3: No such file or directory"},
        std::pair{dir_ / "d/f/x", "Error code 3: Not a directory"}}) {
    SCOPED_TRACE(path);
    auto removed = fs_.RemoveFile(path);
    ASSERT_TRUE(removed.IsFailure());
    EXPECT_EQ(removed.GetFailure().code, FailureCode::FileNotFound);
    EXPECT_STREQ(removed.GetFailure().GetMessage(), message);
    // Whether something exists is still answered with a plain false in both cases, not with a
    // failure.
    EXPECT_FALSE(fs_.Exists(path).GetValue());
  }
  auto opened = fs_.OpenForRead(dir_ / "d/none");
  ASSERT_TRUE(opened.IsFailure());
  EXPECT_EQ(opened.GetFailure().code, FailureCode::FileNotFound);
  // The folder still holds "f", so it is not empty and must stay.
  EXPECT_TRUE(fs_.RemoveEmptyDirectory(dir_ / "d").IsFailure());
  auto directoryAsFile = fs_.RemoveFile(dir_ / "d");
  ASSERT_TRUE(directoryAsFile.IsFailure());
  EXPECT_EQ(directoryAsFile.GetFailure().code, FailureCode::AccessDenied);

  // Backslashes and a trailing slash are accepted, and missing parents are made on the way.
  // Calling it again for an existing folder, as below, succeeds.
  ASSERT_FALSE(fs_.CreateDirectories(dir_ / "n1/n2\\n3/").IsFailure());
  EXPECT_TRUE(fs::is_directory(dir_ / "n1/n2/n3"));
  ASSERT_FALSE(fs_.CreateDirectories(dir_ / "n1/n2").IsFailure());
  // "d/f" is a file, so no folder can be made beneath it.
  EXPECT_TRUE(fs_.CreateDirectories(dir_ / "d/f/sub").IsFailure());

  // A dangling link exists.
  fs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
  EXPECT_TRUE(fs_.Exists(dir_ / "dangling").GetValue());
  EXPECT_FALSE(fs_.RemoveFile(dir_ / "dangling").IsFailure());
  EXPECT_FALSE(fs::is_symlink(dir_ / "dangling"));

  // Read-only files are removed too.
  Write("ro", "x");
  // On POSIX systems removal depends on the rights to the folder and not on those to the file.
  fs::permissions(dir_ / "ro", fs::perms::owner_read);
  EXPECT_FALSE(fs_.RemoveFile(dir_ / "ro").IsFailure());
}

TEST_F(PosixFileSystemTest, EntriesTimesAndPermissions) {
  const std::string file = Write("t/file", "12345");
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The expected time counts units of 100 nanoseconds from an origin 11644473600 seconds before
  // the Unix one. A file changed at 1 second and 250 nanoseconds gives 11644473601 * 10000000 + 2
  // = 116444736010000002; the division drops the remaining 50 nanoseconds.
  const uint64_t expected = (static_cast<uint64_t>(st.st_mtim.tv_sec) + 11644473600ull) * 10000000 +
                            static_cast<uint64_t>(st.st_mtim.tv_nsec) / 100;
  EXPECT_EQ(fs_.GetModificationTime(file).GetValue(), expected);
  // The conversion moves the origin back to the Unix one but keeps the unit, hence the division to
  // get seconds.
  EXPECT_EQ(FileTimeToUnixTicks(expected) / 10000000, static_cast<uint64_t>(st.st_mtim.tv_sec));
  auto entry = fs_.GetEntry(file);
  ASSERT_FALSE(entry.IsFailure());
  EXPECT_EQ(entry.GetValue().path, file);
  EXPECT_EQ(entry.GetValue().size, 5u);
  EXPECT_EQ(entry.GetValue().modificationTime, expected);
  EXPECT_FALSE(entry.GetValue().isExecutable);
  // The first flag includes folders in the result and the second descends into them. Neither is
  // needed here, where one file is expected.
  auto listed = fs_.ListFiles(dir_ / "t", false, false, nullptr);
  ASSERT_FALSE(listed.IsFailure());
  ASSERT_EQ(listed.GetValue().size(), 1u);
  EXPECT_EQ(listed.GetValue()[0].modificationTime, expected);

  const FileHandle handle = Open(file);
  ::chmod(file.c_str(), 0640);
  // Execute permission is given where read permission exists: 0640 becomes 0750, so others, who
  // cannot read, gain nothing. Clearing it below must bring back exactly 0640.
  ASSERT_FALSE(fs_.SetExecutable(handle, true).IsFailure());
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  // Asks the system's own test command as a second opinion on the mode bits.
  EXPECT_EQ(std::system(("test -x '" + file + "'").c_str()), 0);
  EXPECT_TRUE(fs_.GetEntry(file).GetValue().isExecutable);
  ASSERT_FALSE(fs_.SetExecutable(handle, false).IsFailure());
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  fs_.CloseFile(handle);

  // The entry describes the link itself: its target as written, with size and time left at 0,
  // although the target has 5 bytes.
  ASSERT_FALSE(fs_.CreateSymlink(dir_ / "t/link", "file").IsFailure());
  auto link = fs_.GetEntry(dir_ / "t/link");
  ASSERT_FALSE(link.IsFailure());
  EXPECT_EQ(link.GetValue().symlinkTarget, "file");
  EXPECT_EQ(link.GetValue().size, 0u);
  EXPECT_EQ(link.GetValue().modificationTime, 0u);
}

TEST_F(PosixFileSystemTest, TemporaryFilesArePrivateAndUnique) {
  const char* previous = std::getenv("TMPDIR");
  // A copy is needed because the pointer from getenv may no longer be valid once setenv has
  // changed the variable.
  const std::string saved = previous != nullptr ? previous : "";
  ::setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
  // An empty folder name means the one given by TMPDIR, which does not exist yet and has to be
  // made.
  auto first = fs_.CreateTemporaryFile("");
  auto second = fs_.CreateTemporaryFile("");
  // The variable belongs to the whole process, so it is restored before the first ASSERT. An early
  // return would otherwise leave later tests with a folder that is gone.
  if (previous != nullptr) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  ASSERT_FALSE(first.IsFailure());
  ASSERT_FALSE(second.IsFailure());
  EXPECT_NE(first.GetValue().path, second.GetValue().path);
  for (const TemporaryFile& file : {first.GetValue(), second.GetValue()}) {
    EXPECT_EQ(fs::path(file.path).parent_path(), fs::path(dir_ / "tmp"));
    EXPECT_EQ(fs::path(file.path).filename().string().rfind("tmp", 0), 0u);
    struct stat st;
    ASSERT_EQ(::stat(file.path.c_str(), &st), 0);
    // Only the owner may read or write the file, whichever user's temporary folder it is in.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(fs_.WriteAt(file.handle, 0, "t", 1).IsFailure());
    fs_.CloseFile(file.handle);
  }
  // A folder that is named is used in place of TMPDIR and is made with its parents when missing.
  auto inFolder = fs_.CreateTemporaryFile(dir_ / "made/here");
  ASSERT_FALSE(inFolder.IsFailure());
  EXPECT_EQ(fs::path(inFolder.GetValue().path).parent_path(), fs::path(dir_ / "made/here"));
  fs_.CloseFile(inFolder.GetValue().handle);
}

TEST_F(PosixFileSystemTest, ListsInStackOrderWithoutFollowingLinks) {
  Write("r/b", "bb");
  Write("r/a/x", "x");
  Write("r/a/deep/y", "yy");
  Write("outside/secret", "s");
  fs::create_symlink(dir_ / "outside", dir_ / "r/link");
  // A folder's entries all come in name order before those of its subfolders, so "a", "b" and
  // "link" precede "a/deep". The link counts as an entry, but nothing from the folder behind it
  // may appear.
  const std::vector<std::string> expected = {"a", "b", "link", "a/deep", "a/x", "a/deep/y"};
  // The system returns folder entries in no promised order, so repeated runs guard the sorting.
  for (int run = 0; run < 3; ++run) {
    auto listed = fs_.ListFiles(dir_ / "r", true, true, nullptr);
    ASSERT_FALSE(listed.IsFailure());
    std::vector<std::string> paths;
    for (const DirectoryEntry& entry : listed.GetValue()) {
      paths.push_back(entry.path);
      if (entry.path == "link") {
        EXPECT_EQ(entry.symlinkTarget, dir_ / "outside");
        EXPECT_FALSE(entry.isDirectory);
      }
    }
    EXPECT_EQ(paths, expected);
  }
  auto flat = fs_.ListFilePaths(dir_ / "r", false, false, nullptr);
  // Without the folder flag "a" is left out. The link to a folder stays, because it is not treated
  // as a folder.
  EXPECT_EQ(flat.GetValue(), (std::vector<std::string>{"b", "link"}));

  // A missing folder is a failure when listed, not an empty list. The number is 2 here, while a
  // missing parent in RemoveFile gives 3.
  auto missing = fs_.ListFiles(dir_ / "missing", false, true, nullptr);
  ASSERT_TRUE(missing.IsFailure());
  EXPECT_EQ(missing.GetFailure().code, FailureCode::FileNotFound);
  EXPECT_EQ(std::string(missing.GetFailure().GetMessage()),
            "Error listing files in directory " + (dir_ / "missing") +
                ": Error code 2: No such file or directory");
  CancellationToken token;
  // The token is cancelled before the call, so the listing must notice it without any help from
  // timing.
  token.Cancel();
  auto cancelled = fs_.ListFiles(dir_ / "r", true, true, &token);
  ASSERT_TRUE(cancelled.IsFailure());
  EXPECT_TRUE(IsCancelledFailure(cancelled.GetFailure()));
}

TEST_F(PosixFileSystemTest, MovesAndCopiesReplaceTheTarget) {
  Write("m/a", "first");
  Write("m/b", "second");
  // The target already exists and must be replaced without an error.
  ASSERT_FALSE(fs_.Move(dir_ / "m/a", dir_ / "m/b").IsFailure());
  EXPECT_EQ(ReadText(dir_ / "m/b"), "first");
  EXPECT_FALSE(fs::exists(dir_ / "m/a"));
  Write("m/c", "third");
  ASSERT_FALSE(fs_.Copy(dir_ / "m/c", dir_ / "m/b").IsFailure());
  EXPECT_EQ(ReadText(dir_ / "m/b"), "third");
  EXPECT_EQ(ReadText(dir_ / "m/c"), "third");
  auto lost = fs_.Move(dir_ / "m/none", dir_ / "m/x");
  ASSERT_TRUE(lost.IsFailure());
  EXPECT_EQ(lost.GetFailure().code, FailureCode::FileNotFound);
}

TEST_F(PosixFileSystemTest, CopiesInTheKernelOrThroughReads) {
  std::string bytes(3 << 20, '\0');
  // The term i * 7 repeats every 256 bytes, and i / 65536 shifts the pattern by one in each 64 KiB
  // block. Byte 0 is 0 and byte 65536 is 1, so a block copied to the wrong place is noticed.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 65536);
  Write("c/from", bytes);
  // The rows separate errors that mean the kernel cannot do this copy, after which the data goes
  // through reads and writes, from a full disk, which ends the copy at once. In the last row the
  // fallback starts and then fails on its first write.
  struct Case {
    const char* name;
    int copyErrno;
    int writeErrno;
    bool fails;
    bool reads;
  } cases[] = {
      {"in the kernel", 0, 0, false, false},
      {"across file systems", EXDEV, 0, false, true},
      {"no kernel copy", ENOSYS, 0, false, true},
      {"disk full in the kernel", ENOSPC, 0, true, false},
      {"disk full through writes", EOPNOTSUPP, ENOSPC, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts from an old target again, since the row before may have replaced it or
    // failed partway.
    Write("c/to", "an older file");
    // A new layer for each row starts the read counter at zero.
    FaultyLayer layer;
    layer.copyErrno = c.copyErrno;
    layer.writeErrno = c.writeErrno;
    auto copied = fs_.Copy(dir_ / "c/from", dir_ / "c/to");
    EXPECT_EQ(layer.reads > 0, c.reads);
    if (c.fails) {
      ASSERT_TRUE(copied.IsFailure());
      EXPECT_EQ(copied.GetFailure().code, FailureCode::NotEnoughDiskSpace);
    } else {
      ASSERT_FALSE(copied.IsFailure()) << copied.GetFailure().GetMessage();
      // EXPECT_TRUE is used because EXPECT_EQ would print both 3 MiB strings on a mismatch.
      EXPECT_TRUE(ReadText(dir_ / "c/to") == bytes);
    }
  }
}

// copy_file_range(2) that copies `stopAfter` bytes in all, then fails with
// `copyError` (0: returns 0, as at the end of the source).
struct KernelCopySeam {
  // The copy function is passed as a static function without an object, so its state is static as
  // well and each case must set all three values anew.
  static inline int calls = 0;
  static inline int copyError = 0;
  static inline size_t stopAfter = SIZE_MAX;  // bytes the kernel copies before it stops
  static ssize_t Copy(int in, off_t* inOffset, int out, off_t* outOffset, size_t size, unsigned flags) {
    ++calls;
    // With the allowance used up, the call either returns 0, which looks like the end of the
    // source, or fails with the chosen errno.
    if (stopAfter == 0) {
      if (copyError == 0) return 0;
      errno = copyError;
      return -1;
    }
    // The step is limited to what is left. With an allowance of 5000 and a request of 3144728
    // bytes, the first call asks the kernel for 5000; once that is spent, the next call stops.
    const size_t step = std::min(size, stopAfter);
    stopAfter -= step;
    return ::copy_file_range(in, inOffset, out, outOffset, step, flags);
  }
};

TEST_F(PosixFileSystemTest, CopiesRangesInTheKernelOrThroughReads) {
  std::string bytes(3 << 20, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 65536);
  const std::string from = Write("r/from", bytes);
  // A kernel copy that stops early or refuses midway must be continued through reads from where it
  // stopped, while ENOSPC is final. In the last row the range starts at 1000 and asks for the full
  // file size, so 1000 bytes are missing. The kernel's 0 is not taken as proof of the end: a read
  // confirms it, and the result is CorruptData.
  struct Case {
    const char* name;
    size_t stopAfter;
    int copyError;
    uint64_t size;  // from offset 1000 to offset 10
    bool fails;
    int32_t code;  // of the failure
    bool reads;
  } cases[] = {
      {"in the kernel", SIZE_MAX, 0, bytes.size() - 1000, false, 0, false},
      {"across file systems", 0, EXDEV, bytes.size() - 1000, false, 0, true},
      {"no kernel copy", 0, ENOSYS, 1 << 20, false, 0, true},
      {"kernel stops early", 5000, 0, bytes.size() - 1000, false, 0, true},
      {"kernel refuses midway", 5000, EINVAL, bytes.size() - 1000, false, 0, true},
      {"disk full", 5000, ENOSPC, bytes.size() - 1000, true, FailureCode::NotEnoughDiskSpace, false},
      {"past the end of the source", SIZE_MAX, 0, bytes.size(), true, FailureCode::CorruptData, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KernelCopySeam::calls = 0;
    KernelCopySeam::stopAfter = c.stopAfter;
    KernelCopySeam::copyError = c.copyError;
    PosixFileSystem::Options options;
    options.copyFileRange = &KernelCopySeam::Copy;
    PosixFileSystem fileSystem(options);
    // The first ten characters lie before the target offset and must survive. The rest is
    // overwritten.
    const std::string to = Write("r/to", "0123456789 an older file");
    auto input = fileSystem.OpenForRead(from);
    auto output = fileSystem.OpenForWrite(to);
    ASSERT_FALSE(input.IsFailure() || output.IsFailure());
    // Installed after both files are open, so the counter covers the range copy alone.
    FaultyLayer layer;
    auto copied = fileSystem.CopyRange(input.GetValue(), 1000, output.GetValue(), 10, c.size);
    // The handles are closed before the assertions, any of which could leave the function early.
    fileSystem.CloseFile(input.GetValue());
    fileSystem.CloseFile(output.GetValue());
    // The kernel is tried first in every row, including those that end up using reads.
    EXPECT_GT(KernelCopySeam::calls, 0);
    EXPECT_EQ(layer.reads > 0, c.reads);
    if (c.fails) {
      ASSERT_TRUE(copied.IsFailure());
      EXPECT_EQ(copied.GetFailure().code, c.code) << copied.GetFailure().GetMessage();
      continue;
    }
    ASSERT_FALSE(copied.IsFailure()) << copied.GetFailure().GetMessage();
    // The whole file is compared, so bytes written outside the range would be noticed too.
    EXPECT_TRUE(ReadText(to) == "0123456789" + bytes.substr(1000, c.size));
  }
}

TEST_F(PosixFileSystemTest, DriveMediaTypeComesFromTheDisk) {
  // The path must be absolute, because the device is found from the path itself. The check comes
  // before any look at the disk.
  auto relative = fs_.GetDriveMediaType("relative/path");
  ASSERT_TRUE(relative.IsFailure());
  EXPECT_STREQ(relative.GetFailure().GetMessage(), "Path must be absolute");
  EXPECT_EQ(relative.GetFailure().code, 0);

  // A fake /sys for the device holding the test folder, a partition of a
  // disk whose rotational flag the case sets.
  struct stat st;
  ASSERT_EQ(::stat(dir_.path().c_str(), &st), 0);
  const std::string sys = dir_ / "sys";
  // Linux names the links in /sys/dev/block by device numbers as "major:minor".
  const std::string key = std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
  fs::create_directories(sys + "/devices/disk/part/");
  fs::create_directories(sys + "/devices/disk/queue");
  fs::create_directories(sys + "/dev/block");
  // The "partition" file marks the folder as a part of a disk. The queue settings exist only in
  // the disk's folder, so the lookup has to go up one level.
  std::ofstream(sys + "/devices/disk/part/partition") << "1\n";
  // The relative target starts from "dev/block" and leads back to "devices/disk/part" within the
  // fake tree.
  fs::create_symlink("../../devices/disk/part", sys + "/dev/block/" + key);
  PosixFileSystem::Options options;
  options.sysRoot = sys;
  PosixFileSystem withSys(options);
  // "0" means no rotation and so an SSD, "1" means a hard disk, and any other text must give
  // Unspecified, not a guess.
  for (const auto& [flag, type] :
       {std::pair{"0\n", DriveMediaType::SSD}, std::pair{"1\n", DriveMediaType::HDD},
        std::pair{"x\n", DriveMediaType::Unspecified}}) {
    std::ofstream(sys + "/devices/disk/queue/rotational") << flag;
    // The path does not exist yet, as before a first install. The device has to come from the
    // nearest folder above it that does.
    EXPECT_EQ(withSys.GetDriveMediaType(dir_ / "not/yet/made").GetValue(), type) << flag;
  }
  // This folder normally lives in memory, with no disk to report. It is skipped where it is
  // missing.
  if (fs::is_directory("/dev/shm")) {
    EXPECT_EQ(fs_.GetDriveMediaType("/dev/shm").GetValue(), DriveMediaType::Unspecified);
  }
}

TEST_F(PosixFileSystemTest, BadPathsFailCleanly) {
  // A system call reads a path up to the first zero byte, so without a check this would create
  // "a". The assertion on "a" below would show it.
  const std::string withNul = dir_ / std::string("a\0b", 3);
  auto nul = fs_.OpenForWrite(withNul);
  ASSERT_TRUE(nul.IsFailure());
  EXPECT_STREQ(nul.GetFailure().GetMessage(), "Error code 123: Invalid argument");
  EXPECT_FALSE(fs::exists(dir_ / "a"));
  EXPECT_TRUE(fs_.CreateSymlink(dir_ / "l", std::string("x\0y", 3)).IsFailure());

  // One character more than the 255 that Linux file systems commonly allow in a name.
  const std::string longName(256, 'n');
  auto tooLong = fs_.OpenForWrite(dir_ / longName);
  ASSERT_TRUE(tooLong.IsFailure());
  EXPECT_EQ(tooLong.GetFailure().code, FailureCode::Unspecified);
  // Grows past the 4096 bytes that Linux accepts as one path.
  std::string deep = dir_.path();
  while (deep.size() < 8192) deep += "/abcdefgh";
  EXPECT_TRUE(fs_.OpenForWrite(deep + "/f").IsFailure());
  EXPECT_FALSE(fs_.Exists(deep).IsFailure() && fs_.Exists(deep).GetValue());

  // The two links point at each other, so following either never ends and the system gives up with
  // ELOOP. Exists does not follow the link, so it still reports true.
  fs::create_symlink(dir_ / "loop2", dir_ / "loop1");
  fs::create_symlink(dir_ / "loop1", dir_ / "loop2");
  auto loop = fs_.OpenForRead(dir_ / "loop1");
  ASSERT_TRUE(loop.IsFailure());
  EXPECT_EQ(std::string(loop.GetFailure().GetMessage()),
            "Error code 1921: Too many levels of symbolic links");
  EXPECT_TRUE(fs_.Exists(dir_ / "loop1").GetValue());
}

TEST_F(PosixFileSystemTest, LargeAndDeepTreesList) {
  const std::string wide = dir_.MakeDir("wide");
  // The files are made with plain system calls, which keeps the setup apart from the class under
  // test.
  for (int i = 0; i < 100000; ++i) {
    const int fd =
        ::open((wide + "/f" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  auto listed = fs_.ListFilePaths(wide, false, false, nullptr);
  ASSERT_FALSE(listed.IsFailure());
  EXPECT_EQ(listed.GetValue().size(), 100000u);
  EXPECT_TRUE(std::is_sorted(listed.GetValue().begin(), listed.GetValue().end()));

  const std::string deep = dir_.MakeDir("deep");
  std::string level = deep;
  // Each level adds two characters, so the deepest absolute path stays below the system's limit as
  // long as the temporary folder's own path is short.
  for (int i = 0; i < 1000; ++i) {
    level += "/d";
    ASSERT_EQ(::mkdir(level.c_str(), 0755), 0);
  }
  auto tree = fs_.ListFilePaths(deep, true, true, nullptr);
  ASSERT_FALSE(tree.IsFailure()) << tree.GetFailure().GetMessage();
  EXPECT_EQ(tree.GetValue().size(), 1000u);
  // The deepest relative path is "d" followed by 999 times "/d", which is 1 + 1998 = 1999
  // characters.
  EXPECT_EQ(tree.GetValue().back().size(), 1999u);
}

TEST_F(PosixFileSystemTest, ListingsSurviveChangingDirectories) {
  Write("c/sub/f", "f");
  Write("c/g", "g");
  Write("c/h", "h");
  FaultyLayer layer;
  // A file that vanishes during the listing is left out, and the listing goes on: "h" and "sub/f"
  // are still found.
  layer.vanishEntry = "g";
  auto listed = fs_.ListFilePaths(dir_ / "c", false, true, nullptr);
  ASSERT_FALSE(listed.IsFailure());
  EXPECT_EQ(listed.GetValue(), (std::vector<std::string>{"h", "sub/f"}));
  // A subfolder that cannot be read fails the whole listing, because a silently shorter result
  // would look complete. The message names the subfolder, not the folder that was asked for.
  layer.failListing = "/sub";
  auto failed = fs_.ListFilePaths(dir_ / "c", false, true, nullptr);
  ASSERT_TRUE(failed.IsFailure());
  EXPECT_EQ(
      std::string(failed.GetFailure().GetMessage()),
      "Error listing files in directory " + (dir_ / "c/sub") + ": Error code 5: Permission denied");
  EXPECT_EQ(failed.GetFailure().code, FailureCode::AccessDenied);
}

// --- Confinement ------------------------------------------------------------

class ConfinedFileSystemTest : public ::testing::Test {
 protected:
  ConfinedFileSystemTest() {
    root_ = dir_.MakeDir("R");
    outside_ = dir_.MakeDir("outside");
    dir_.Write("outside/f", "keep");
    fs::create_symlink(outside_, root_ + "/d");
    PosixFileSystem::Options options;
    options.confinedRoots = {root_};
    fs_ = std::make_unique<PosixFileSystem>(options);
  }
  // Fits operations that return no value. Those that return a handle have another result type and
  // are checked in the tests themselves. The ASSERT leaves only this helper, and the calling test
  // goes on.
  void ExpectLinkRefused(const MaybeType<Failure, void>& result) {
    ASSERT_TRUE(result.IsFailure());
    EXPECT_STREQ(result.GetFailure().GetMessage(),
                 "Error code 1921: Too many levels of symbolic links");
    EXPECT_EQ(result.GetFailure().code, FailureCode::Unspecified);
  }

  TempDir dir_;
  std::string root_;
  std::string outside_;
  std::unique_ptr<PosixFileSystem> fs_;
};

TEST_F(ConfinedFileSystemTest, LinksNeverRedirectOperations) {
  // The link stands in the middle of the path. Following it would create "x" in the outside
  // folder.
  auto written = fs_->OpenForWrite(root_ + "/d/x");
  ASSERT_TRUE(written.IsFailure());
  EXPECT_STREQ(written.GetFailure().GetMessage(),
               "Error code 1921: Too many levels of symbolic links");
  ExpectLinkRefused(fs_->CreateDirectories(root_ + "/d/e"));
  ExpectLinkRefused(fs_->RemoveFile(root_ + "/d/f"));
  EXPECT_TRUE(fs_->OpenForRead(root_ + "/d/f").IsFailure());
  EXPECT_TRUE(fs_->CreateTemporaryFile(root_ + "/d").IsFailure());
  EXPECT_TRUE(fs_->ListFiles(root_ + "/d", false, false, nullptr).IsFailure());
  EXPECT_TRUE(fs_->Move(root_ + "/d/f", root_ + "/g").IsFailure());
  // The outside folder must hold just its first file: no "x", no "e" and no temporary file, and
  // "f" was not moved away.
  EXPECT_EQ(std::vector<std::string>({"f"}), [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(outside_))
      names.push_back(e.path().filename().string());
    return names;
  }());
  EXPECT_EQ(ReadText(outside_ + "/f"), "keep");

  // A link as the last component is not followed either.
  fs::create_symlink(outside_ + "/f", root_ + "/file-link");
  auto opened = fs_->OpenForWrite(root_ + "/file-link");
  ASSERT_TRUE(opened.IsFailure());
  EXPECT_STREQ(opened.GetFailure().GetMessage(),
               "Error code 1921: Too many levels of symbolic links");

  // Links themselves are listed, read and removed.
  auto listed = fs_->ListFiles(root_, false, true, nullptr);
  ASSERT_FALSE(listed.IsFailure());
  // The listing is recursive, yet it has just the two links, as "f" behind "d" is not reached.
  ASSERT_EQ(listed.GetValue().size(), 2u);
  EXPECT_EQ(listed.GetValue()[0].path, "d");
  EXPECT_EQ(listed.GetValue()[0].symlinkTarget, outside_);
  EXPECT_EQ(fs_->GetEntry(root_ + "/d").GetValue().symlinkTarget, outside_);
  // Removing a link takes away the link and leaves what it points to.
  EXPECT_FALSE(fs_->RemoveFile(root_ + "/d").IsFailure());
  EXPECT_FALSE(fs::is_symlink(root_ + "/d"));
  EXPECT_TRUE(fs::exists(outside_ + "/f"));
  // A link that points out of the root may be created, and its target is stored as given. What is
  // refused is passing through it.
  EXPECT_FALSE(fs_->CreateSymlink(root_ + "/new-link", "../outside").IsFailure());
  EXPECT_EQ(fs::read_symlink(root_ + "/new-link"), "../outside");

  // Real directories below the root work as usual.
  ASSERT_FALSE(fs_->CreateDirectories(root_ + "/a/b/c").IsFailure());
  auto file = fs_->OpenForWrite(root_ + "/a/b/c/file");
  ASSERT_FALSE(file.IsFailure());
  EXPECT_FALSE(fs_->WriteAt(file.GetValue(), 0, "ok", 2).IsFailure());
  fs_->CloseFile(file.GetValue());
  EXPECT_EQ(ReadText(root_ + "/a/b/c/file"), "ok");
  auto temporary = fs_->CreateTemporaryFile(root_ + "/a");
  ASSERT_FALSE(temporary.IsFailure());
  EXPECT_TRUE(fs::exists(temporary.GetValue().path));
  fs_->CloseFile(temporary.GetValue().handle);
  // As text this path leads to the outside file. It is refused as an invalid argument, not
  // shortened and then followed, though "a" is a real folder.
  auto climbed = fs_->RemoveFile(root_ + "/a/../../outside/f");
  ASSERT_TRUE(climbed.IsFailure());
  EXPECT_STREQ(climbed.GetFailure().GetMessage(), "Error code 123: Invalid argument");
  EXPECT_TRUE(fs::exists(outside_ + "/f"));
}

TEST_F(ConfinedFileSystemTest, ALinkTwoFoldersAboveTheFileIsRefused) {
  // The file behind the link really exists, so the refusals below cannot come from a missing path.
  dir_.Write("outside/sub/g", "keep");
  auto written = fs_->OpenForWrite(root_ + "/d/sub/x");
  ASSERT_TRUE(written.IsFailure());
  EXPECT_STREQ(written.GetFailure().GetMessage(),
               "Error code 1921: Too many levels of symbolic links");
  // The last folder "sub" is a real one, so checking just the direct parent for a link would let
  // this through.
  ExpectLinkRefused(fs_->RemoveFile(root_ + "/d/sub/g"));
  ExpectLinkRefused(fs_->CreateDirectories(root_ + "/d/sub/e"));
  EXPECT_TRUE(fs_->OpenForRead(root_ + "/d/sub/g").IsFailure());
  EXPECT_FALSE(fs::exists(outside_ + "/sub/x"));
  EXPECT_FALSE(fs::exists(outside_ + "/sub/e"));
  EXPECT_EQ(ReadText(outside_ + "/sub/g"), "keep");
}

TEST_F(ConfinedFileSystemTest, MissingRootIsMadeWithTheFoldersBeneathIt) {
  PosixFileSystem::Options options;
  // The root does not exist when the file system is constructed, so it cannot be opened up front
  // and has to be made on first use.
  options.confinedRoots = {dir_ / "new/root"};
  PosixFileSystem fresh(options);
  ASSERT_FALSE(fresh.CreateDirectories(dir_ / "new/root/a/b").IsFailure());
  EXPECT_TRUE(fs::is_directory(dir_ / "new/root/a/b"));
  // A link beneath the made root is still refused.
  fs::create_symlink(outside_, dir_ / "new/root/l");
  auto refused = fresh.CreateDirectories(dir_ / "new/root/l/x");
  ASSERT_TRUE(refused.IsFailure());
  EXPECT_STREQ(refused.GetFailure().GetMessage(), "Error code 1921: Too many levels of symbolic links");
  EXPECT_FALSE(fs::exists(outside_ + "/x"));
}

TEST_F(ConfinedFileSystemTest, SpecialFilesAreRefusedWithoutOpening) {
  ASSERT_EQ(::mkfifo((root_ + "/fifo").c_str(), 0600), 0);
  // Opening a FIFO normally waits until the other end is opened, and nobody does that here. The
  // time limit at the end notices a wait that ends by itself.
  const auto start = std::chrono::steady_clock::now();
  for (auto result : {fs_->OpenForRead(root_ + "/fifo"), fs_->OpenForWrite(root_ + "/fifo")}) {
    ASSERT_TRUE(result.IsFailure());
    EXPECT_EQ(result.GetFailure().code, FailureCode::AccessDenied);
  }
  // Its size is refused as well: a zero would pass it for an empty file.
  auto size = fs_->GetFileSize(root_ + "/fifo");
  ASSERT_TRUE(size.IsFailure());
  EXPECT_EQ(size.GetFailure().code, FailureCode::AccessDenied);
  // A folder, unlike a FIFO, does report size 0 without a failure.
  ASSERT_EQ(fs_->GetFileSize(root_).GetValue(), 0u);
  // Special files are refused without confinement too, so the rule does not depend on the options.
  PosixFileSystem unconfined;
  EXPECT_TRUE(unconfined.OpenForRead(root_ + "/fifo").IsFailure());
  EXPECT_TRUE(unconfined.GetFileSize(root_ + "/fifo").IsFailure());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(ConfinedSystemRoot, ConfinesEveryAbsolutePath) {
  TempDir dir;
  // The link leads back to the same folder, so "self/g" would be a valid way to create "g" if
  // links were followed.
  fs::create_symlink(dir.path(), dir / "self");
  PosixFileSystem::Options options;
  // With "/" as the root every component of an absolute path is checked. The temporary folder's
  // own path must then be free of links, or the first open would fail.
  options.confinedRoots = {"/"};
  PosixFileSystem confined(options);
  auto file = confined.OpenForWrite(dir / "f");
  ASSERT_FALSE(file.IsFailure()) << file.GetFailure().GetMessage();
  confined.CloseFile(file.GetValue());
  EXPECT_TRUE(confined.OpenForWrite(dir / "self/g").IsFailure());
  EXPECT_FALSE(fs::exists(dir / "g"));
}

// --- Operating-system failures ---------------------------------------------

// Runs argv, standard output and error into `output`; the exit status.
int RunProgram(const std::vector<std::string>& argv,
               const std::vector<std::string>& extraEnvironment, const std::string& output) {
  // The extra variables go first, so a lookup that takes the first match finds them before
  // inherited ones of the same name.
  std::vector<std::string> environment = extraEnvironment;
  for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
  std::vector<char*> args;
  std::vector<char*> envp;
  // The pointers refer to strings owned by argv and environment. Both lists must be complete by
  // now, because growing one later could move its strings. The casts are needed for the signature
  // of posix_spawn, which does not change the texts.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  args.push_back(nullptr);
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The actions run in this order in the child: standard output is opened first, and then standard
  // error is made a copy of it. The other way round, errors would go to the parent's stream.
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A program ended by a signal gives 128 plus the signal number, so signal 9 gives 137 and cannot
  // be taken for success.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

constexpr char kChildFileVariable[] = "KEST_PATCHER_DENIED_FILE";

// The child half of OpenAsAnotherUserIsDenied, run under another user.
void OpenDeniedFileAsChild(const char* path) {
  PosixFileSystem fs;
  auto opened = fs.OpenForRead(path);
  ASSERT_TRUE(opened.IsFailure());
  const Failure& failure = opened.GetFailure();
  // One "name=value" line for each item, which the parent looks up by text in the output file.
  std::printf("code=%d\nmessage=%s\n", failure.code, failure.GetMessage());
  for (const char* name : {"userSid", "userElevation", "userAdmin", "sddl"}) {
    std::printf("%s=%s\n", name, DescribeField(failure.properties, name).c_str());
  }
}

// Runs itself again under another user; with the file's variable set, the
// test body is that child.
TEST(PatcherOsFailure, OpenAsAnotherUserIsDenied) {
  // This comes before the check for root, because the child no longer runs as root and would skip
  // itself.
  if (const char* path = std::getenv(kChildFileVariable)) {
    OpenDeniedFileAsChild(path);
    return;
  }
  if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) {
    GTEST_SKIP() << "needs root and setpriv";
  }
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  // The folder has been opened to all users so that the child can reach the file. The refusal must
  // come from the file's own mode, set to 0600 next.
  const std::string file = dir.Write("secret", "s");
  ::chmod(file.c_str(), 0600);
  // The file is opened for the child before setpriv changes the user, so the child can write to it
  // although it could not create it.
  const std::string output = dir / "child.txt";
  // The path is resolved here, since in the child "/proc/self/exe" would name setpriv at first.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const int status =
      RunProgram({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", self,
                  "--gtest_filter=PatcherOsFailure.OpenAsAnotherUserIsDenied"},
                 {std::string(kChildFileVariable) + "=" + file}, output);
  const std::string text = ReadText(output);
  // A failed assertion in the child also makes its status nonzero, and the captured text shows
  // which one it was.
  EXPECT_EQ(status, 0) << text;
  // The details describe both sides of the refusal: the user and group that asked, and the owner
  // and mode of the file.
  EXPECT_NE(text.find("code=3\n"), std::string::npos) << text;
  EXPECT_NE(text.find("message=Error code 5: Permission denied\n"), std::string::npos) << text;
  EXPECT_NE(text.find("userSid=5:uid=65534 gid=65534\n"), std::string::npos) << text;
  EXPECT_NE(text.find("userElevation=5:default\n"), std::string::npos) << text;
  EXPECT_NE(text.find("userAdmin=1:false\n"), std::string::npos) << text;
  EXPECT_NE(text.find("sddl=5:owner=0 group=0 mode=0600\n"), std::string::npos) << text;
}

TEST(PatcherOsFailure, RunningProgramsAndHolders) {
  TempDir dir;
  const std::string copy = dir / "sleep";
  // A private copy is used so that the attempt to open a running program for writing never touches
  // the system's own file.
  fs::copy_file("/bin/sleep", copy);
  ::chmod(copy.c_str(), 0755);
  const std::string held = dir.Write("held.txt", "h");
  // The copy runs with `held` open as its standard input.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, held.c_str(), O_RDONLY, 0);
  // The 30 seconds limit how long the child stays around if the test ends before killing it.
  std::vector<char*> args = {const_cast<char*>(copy.c_str()), const_cast<char*>("30"), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, copy.c_str(), &actions, nullptr, args.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  // Wait (bounded) until the program runs from the copy.
  const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
  std::error_code ignored;
  // At most 500 rounds of 10 milliseconds, or 5 seconds. The error overload is used because the
  // link may not be readable yet.
  for (int i = 0; i < 500 && fs::read_symlink(exe, ignored) != copy; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  PosixFileSystem fs;
  auto opened = fs.OpenForWrite(copy);
  ASSERT_TRUE(opened.IsFailure());
  // Linux refuses to open a running program for writing with ETXTBSY, which is reported here as
  // denied access with error 5.
  EXPECT_EQ(opened.GetFailure().code, FailureCode::AccessDenied);
  EXPECT_STREQ(opened.GetFailure().GetMessage(), "Error code 5: Text file busy");
  // The holder is found through the descriptor that the child has open on the file, and is named
  // by its program.
  auto holder = FindLockingProcess(held);
  ASSERT_FALSE(holder.IsFailure()) << holder.GetFailure().GetMessage();
  EXPECT_EQ(holder.GetValue(), "sleep");
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // The child was killed and also waited for, so its descriptors are closed for certain and no
  // holder may be found.
  auto nobody = FindLockingProcess(held);
  ASSERT_TRUE(nobody.IsFailure());
  EXPECT_STREQ(nobody.GetFailure().GetMessage(), "No processes found");
}

TEST(PatcherOsFailure, CodesFollowTheLastError) {
  // The number decides the failure code, and the errno supplies only the text. With errno 0 the
  // text after the colon is empty. Close numbers can differ: 32 is FileLocked while 33 stays
  // Unspecified.
  struct Case {
    uint32_t error;
    int err;
    int32_t code;
    const char* message;
  };
  const Case table[] = {
      {2, ENOENT, FailureCode::FileNotFound, "Error code 2: No such file or directory"},
      {3, ENOENT, FailureCode::FileNotFound, "Error code 3: No such file or directory"},
      {112, ENOSPC, FailureCode::NotEnoughDiskSpace, "Error code 112: No space left on device"},
      {112, EDQUOT, FailureCode::NotEnoughDiskSpace, "Error code 112: Disk quota exceeded"},
      {39, 0, FailureCode::NotEnoughDiskSpace, "Error code 39: "},
      {995, ECANCELED, FailureCode::Cancelled, "Error code 995: Operation canceled"},
      {32, 0, FailureCode::FileLocked, "Error code 32: "},
      {33, EWOULDBLOCK, FailureCode::Unspecified,
       "Error code 33: Resource temporarily unavailable"},
      {1921, ELOOP, FailureCode::Unspecified, "Error code 1921: Too many levels of symbolic links"},
  };
  for (const Case& row : table) {
    SCOPED_TRACE(row.error);
    // The last error is set directly before the failure is made, since other platform calls in
    // between could replace it.
    Platform::SetLastError(row.error, row.err);
    const Failure failure = MakeOsFailure("");
    EXPECT_EQ(failure.code, row.code);
    EXPECT_STREQ(failure.GetMessage(), row.message);
    EXPECT_EQ(DescribeField(failure.properties, "errorCode"), "2:" + std::to_string(row.error));
  }
  // A sharing violation names the holder when one is found; a bare 5 has
  // EACCES's text.
  Platform::SetLastError(Platform::kErrorSharingViolation, 0);
  EXPECT_STREQ(MakeOsFailure("/nonexistent/file").GetMessage(), "Error code 32: ");
  Platform::SetLastError(Platform::kErrorAccessDenied);
  // The path is what allows the owner and mode to be looked up. "/" exists on every system, and
  // the user's rights to it do not matter.
  const Failure denied = MakeOsFailure("/");
  EXPECT_STREQ(denied.GetMessage(), "Error code 5: Permission denied");
  // Searching backwards from position 0 can match only at the start, so this checks the beginning
  // and leaves the owner open.
  EXPECT_EQ(DescribeField(denied.properties, "sddl").rfind("5:owner=", 0), 0u);
}

}  // namespace
}  // namespace Kest
