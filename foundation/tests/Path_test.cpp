/*
 * Covers path handling from pure text work, such as normalizing, splitting and joining, to calls
 * that touch the disk. Disk tests work inside a TempDir, and failures are forced by an object that
 * replaces the file system calls for as long as it is in scope. CopyRangeLayer extends that idea
 * to count and break kernel copies, which lets the copy tests tell which route was taken. Several
 * tests also read the last-error value, so it has to be checked right after the call that set it.
 */
#include "foundation/Path.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "foundation/tests/FilesTestSupport.h"
#include "platform/Win32Error.h"

namespace Kest {
namespace {

using TestSupport::FailingFileSystem;
using TestSupport::TempDir;

// Backslashes become slashes and runs shrink to one, except that two leading separators stay as a
// network prefix: "///x" gives "//x". The returned length leaves out the terminator.
TEST(Path, NormalizesSeparators) {
  struct Case {
    const char* name;
    const char* input;
    bool dropFinal;
    const char* expected;
  } cases[] = {
      {"unc prefix survives", "\\\\server\\\\share\\x", false, "//server/share/x"},
      {"runs collapse, final dropped", "a//b///c/", true, "a/b/c"},
      {"final kept", "a\\b\\", false, "a/b/"},
      {"third leading slash goes", "///x", false, "//x"},
      {"empty", "", true, ""},
      {"only separator dropped", "/", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    char out[kMaxPath];
    size_t length = NormalizePathSeparators(c.input, out, c.dropFinal);
    EXPECT_STREQ(out, c.expected);
    EXPECT_EQ(length, std::strlen(c.expected));
  }
  char same[] = "a\\\\b";
  // Input and output may be the same buffer, as the result is never longer than the input.
  NormalizePathSeparators(same, same, false);
  EXPECT_STREQ(same, "a/b");
  EXPECT_EQ(NormalizePathSeparators(nullptr, same, false), 0u);
  std::string owned = "x\\y\\";
  NormalizePath(owned);
  EXPECT_EQ(owned, "x/y/");
}

// A path ending in a separator names a directory, so the parent of "C:/a/b/" is "C:/a/" and its
// file name is empty. The four pieces from SplitPath, put end to end, give the path back in every
// row. Only the last dot of the final component starts an extension: "x.tar.gz" splits into
// "x.tar" and ".gz".
TEST(Path, SplitsIntoParentNameAndExtension) {
  struct Case {
    const char* name;
    const char* path;
    const char* parent;
    const char* fileName;
    const char* drive;
    const char* directory;
    const char* stem;
    const char* extension;
  } cases[] = {
      {"file", "C:/a/b/c.txt", "C:/a/b/", "c.txt", "C:", "/a/b/", "c", ".txt"},
      {"directory", "C:/a/b/", "C:/a/", "", "C:", "/a/b/", "", ""},
      {"backslashes", "C:\\a\\b\\", "C:\\a\\", "", "C:", "\\a\\b\\", "", ""},
      {"relative file", "logs/x.tar.gz", "logs/", "x.tar.gz", "", "logs/", "x.tar", ".gz"},
      {"bare name", "name", "", "name", "", "", "name", ""},
      {"one directory", "abc/", "abc", "", "", "abc/", "", ""},
      {"dot in directory", "a.d/b", "a.d/", "b", "", "a.d/", "b", ""},
      {"empty", "", "", "", "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(GetParentDirectory(c.path), c.parent);
    EXPECT_STREQ(GetFileNamePart(c.path), c.fileName);
    // Three bytes hold the drive letter, the colon and the terminator.
    char drive[3], directory[256], stem[256], extension[256];
    ASSERT_TRUE(SplitPath(c.path, drive, sizeof drive, directory, sizeof directory, stem,
                          sizeof stem, extension, sizeof extension));
    EXPECT_STREQ(drive, c.drive);
    EXPECT_STREQ(directory, c.directory);
    EXPECT_STREQ(stem, c.stem);
    EXPECT_STREQ(extension, c.extension);
  }
  // The colon ends the drive part, so it separates the name just as a slash would.
  EXPECT_STREQ(GetFileNamePart("C:x"), "x");
  EXPECT_EQ(GetFileNamePart(nullptr), nullptr);
}

TEST(Path, JoinsParts) {
  struct Case {
    const char* name;
    std::vector<const char*> parts;
    // The buffer size passed to the call, terminator included. "ab/cd" needs 6 bytes; with 5 the
    // join fails and leaves the part that was finished, "ab/".
    size_t size;
    bool ok;
    const char* expected;
  } cases[] = {
      {"drive path", {"C:\\data", "logs", "a.txt"}, kMaxPath, true, "C:/data/logs/a.txt"},
      {"absolute restarts", {"base", "/abs", "x"}, kMaxPath, true, "/abs/x"},
      {"drive restarts", {"base", "D:x"}, kMaxPath, true, "D:x"},
      {"skips empty and null", {"", "a", nullptr, "b"}, kMaxPath, true, "a/b"},
      {"no doubled separator", {"a/", "b"}, kMaxPath, true, "a/b"},
      {"fits exactly", {"ab", "cd"}, 6, true, "ab/cd"},
      {"does not fit", {"ab", "cd"}, 5, false, "ab/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    char buffer[kMaxPath];
    EXPECT_EQ(JoinPaths(buffer, c.size, c.parts.size(), c.parts.data()), c.ok);
    EXPECT_STREQ(buffer, c.expected);
  }
  char buffer[kMaxPath] = "root";
  // The buffer may be its own first part because that text is already in place. As a later part it
  // is refused, since writing "y" first would overwrite it.
  const char* selfFirst[] = {buffer, "x"};
  EXPECT_TRUE(JoinPaths(buffer, sizeof buffer, 2, selfFirst));
  EXPECT_STREQ(buffer, "root/x");
  const char* selfLater[] = {"y", buffer};
  EXPECT_FALSE(JoinPaths(buffer, sizeof buffer, 2, selfLater));
  EXPECT_FALSE(JoinPaths(nullptr, 10, 2, selfLater));
  EXPECT_FALSE(JoinPaths(buffer, 0, 2, selfLater));
  EXPECT_EQ(JoinPath({"a", "b\\c"}), "a/b/c");
  EXPECT_TRUE(JoinPathParts(buffer, sizeof buffer, "1", "", "2", nullptr, "", "", "", "3"));
  EXPECT_STREQ(buffer, "1/2/3");
}

TEST(Path, SplitsComponents) {
  std::vector<std::string> parts;
  // Leading, doubled and trailing separators yield no empty components.
  SplitPathComponents("\\a//b\\c/", parts);
  EXPECT_EQ(parts, (std::vector<std::string>{"a", "b", "c"}));
  // The vector still holds three parts here, so this also shows that a call clears it first.
  SplitPathComponents("", parts);
  EXPECT_TRUE(parts.empty());
}

TEST(Path, RejectsOverlongAndBrokenInput) {
  std::string longPath(4000, 'a');
  // Keeps each component at 100 bytes or fewer, under the usual 255-byte limit for a name, so that
  // it is the total length that gets refused.
  for (size_t i = 100; i < longPath.size(); i += 100) longPath[i] = '/';
  char small[kMaxPath];
  EXPECT_FALSE(GetParentDirectory(longPath.c_str(), small, sizeof small));
  EXPECT_EQ(GetParentDirectory(longPath.c_str()), "");
  EXPECT_FALSE(PathExists(longPath.c_str()));
  EXPECT_EQ(GetRegularFileSize(longPath.c_str()), -1);
  // The explicit length keeps the bytes after the NUL. A C call would stop at "/tmp/x" and create
  // a different directory from the one named, hence the invalid-name error.
  std::string withNul("/tmp/x\0y", 8);
  EXPECT_TRUE(HasEmbeddedNul(withNul));
  uint32_t error = 0;
  EXPECT_FALSE(CreateDirectoryTree(withNul, &error));
  EXPECT_EQ(error, Platform::kErrorInvalidName);
  EXPECT_FALSE(PathExists(nullptr));
  EXPECT_FALSE(CreateDirectoryTree(static_cast<const char*>(nullptr)));
  // The parent "/abc/def/" needs 10 bytes with its terminator.
  char tooSmall[4];
  EXPECT_FALSE(GetParentDirectory("/abc/def/x", tooSmall, sizeof tooSmall));
}

TEST(Path, TestsExistenceAndAttributes) {
  TempDir dir;
  std::string file = dir.Write("f.bin", "12345");
  EXPECT_TRUE(PathExists(file.c_str()));
  EXPECT_TRUE(FileExists(file.c_str()));
  EXPECT_FALSE(DirectoryExists(file.c_str()));
  EXPECT_TRUE(DirectoryExists(dir.path().c_str()));
  EXPECT_FALSE(FileExists(dir.path().c_str()));
  EXPECT_EQ(GetRegularFileSize(file.c_str()), 5);
  EXPECT_EQ(GetRegularFileSize(dir.path().c_str()), -1);
  EXPECT_TRUE(CheckPathAccess(file.c_str(), 6));
  EXPECT_FALSE(CheckPathAccess((dir / "missing").c_str(), 0));
  int64_t ms = 0;
  ASSERT_TRUE(GetFileWriteTime(file.c_str(), ms));
  // The write time is in milliseconds since the epoch, while time() counts whole seconds; the
  // tolerance is one minute.
  EXPECT_NEAR(static_cast<double>(ms), static_cast<double>(time(nullptr)) * 1000, 60000);
  chmod(file.c_str(), 0444);
  EXPECT_TRUE(ClearReadOnly(file.c_str()));
  struct stat st;
  stat(file.c_str(), &st);
  EXPECT_TRUE(st.st_mode & S_IWUSR);
  EXPECT_FALSE(ClearReadOnly((dir / "missing").c_str()));
}

TEST(Path, CreatesDirectoryTrees) {
  TempDir dir;
  // Starts at a value that success has to overwrite with 0, which shows that the error is also
  // written when nothing fails.
  uint32_t error = 99;
  std::string deep = dir / "a/b\\c/";
  EXPECT_TRUE(CreateDirectoryTree(deep, &error));
  EXPECT_EQ(error, 0u);
  EXPECT_TRUE(DirectoryExists((dir / "a/b/c").c_str()));
  error = 99;
  EXPECT_TRUE(CreateDirectoryTree(deep, &error));
  EXPECT_EQ(error, 0u);

  std::string file = dir.Write("file", "x");
  // A regular file stands where a directory is needed, so nothing can be created below it.
  EXPECT_FALSE(CreateDirectoryTree(file + "/sub/x", &error));
  EXPECT_EQ(error, Platform::kErrorPathNotFound);
  // A file in the way of the last component counts as "already exists".
  EXPECT_TRUE(CreateDirectoryTree(file, &error));
  EXPECT_TRUE(CreateDirectoryIfMissing(dir.path().c_str()));
}

TEST(Path, DeletesFiles) {
  TempDir dir;
  std::string file = dir.Write("ro", "x");
  chmod(file.c_str(), 0444);
  // There are three outcomes: 1 for deleted, kPathMissing when nothing was there, and 0 for a
  // failure. DeleteFileIfExists merges the first two into success.
  EXPECT_EQ(ForceDeleteFile(file.c_str()), 1);
  EXPECT_FALSE(PathExists(file.c_str()));
  EXPECT_EQ(ForceDeleteFile(file.c_str()), kPathMissing);
  EXPECT_TRUE(DeleteFileIfExists(file.c_str()));

  // Declared after dir and so destroyed before it, which means the directory's clean-up no longer
  // meets the forced failure.
  FailingFileSystem failing;
  std::string stuck = dir.Write("stuck", "x");
  failing.failUnlink.insert(stuck);
  EXPECT_EQ(ForceDeleteFile(stuck.c_str()), 0);
  EXPECT_FALSE(DeleteFileIfExists(stuck.c_str()));
}

TEST(Path, RemovesTreesOnlyWhenEveryFileGoes) {
  TempDir dir;
  std::string root = dir.MakeDir("tree");
  dir.Write("tree/a", "1");
  dir.Write("tree/s/b", "2");
  std::string stuck = dir.Write("tree/s/t/c", "3");
  {
    FailingFileSystem failing;
    failing.failUnlink.insert(stuck);
    EXPECT_FALSE(RemoveDirectoryTree(root.c_str()));
  }
  // One stuck file makes the call return false but does not stop the walk: tree/a is gone, while
  // the directories leading to the stuck file remain.
  EXPECT_TRUE(DirectoryExists((dir / "tree/s/t").c_str()));
  EXPECT_TRUE(FileExists(stuck.c_str()));
  EXPECT_FALSE(FileExists((dir / "tree/a").c_str()));

  EXPECT_TRUE(RemoveDirectoryTree(root.c_str()));
  EXPECT_FALSE(PathExists(root.c_str()));
  // A tree that is already missing counts as removed.
  EXPECT_TRUE(RemoveDirectoryTree(root.c_str()));
}

TEST(Path, RemovesTreesWithoutFollowingLinks) {
  TempDir dir;
  std::string outside = dir.Write("outside/keep", "x");
  std::string root = dir.MakeDir("tree");
  // One link leads to a directory and one to a file. Removal must take away the links themselves,
  // so the file outside has to survive.
  ASSERT_EQ(symlink((dir / "outside").c_str(), (dir / "tree/link").c_str()), 0);
  ASSERT_EQ(symlink(outside.c_str(), (dir / "tree/filelink").c_str()), 0);
  EXPECT_TRUE(RemoveDirectoryTree(root.c_str()));
  EXPECT_FALSE(PathExists(root.c_str()));
  EXPECT_TRUE(FileExists(outside.c_str()));
}

TEST(Path, MovesAndCopiesFiles) {
  TempDir dir;
  std::string a = dir.Write("a", "alpha");
  std::string b = dir / "b";
  EXPECT_TRUE(CopyFilePath(a.c_str(), b.c_str(), true));
  // The last argument set to true forbids replacing an existing target, so repeating the same copy
  // fails.
  EXPECT_FALSE(CopyFilePath(a.c_str(), b.c_str(), true));
  EXPECT_EQ(GetRegularFileSize(b.c_str()), 5);
  EXPECT_FALSE(MoveFilePath(a.c_str(), b.c_str(), 0));
  EXPECT_EQ(Platform::GetLastError(), Platform::kErrorAlreadyExists);
  EXPECT_TRUE(MoveFilePath(a.c_str(), b.c_str(), kMoveReplaceExisting));
  EXPECT_FALSE(PathExists(a.c_str()));
  FILE* f = OpenStdioFile(b.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  // Close-on-exec keeps the descriptor from leaking into programs this process starts.
  EXPECT_TRUE(fcntl(fileno(f), F_GETFD) & FD_CLOEXEC);
  fclose(f);
}

// Counts the copy calls and can fail CopyRange with an errno, after a number
// of calls that succeed, each moving at most `step` bytes.
class CopyRangeLayer : public FailingFileSystem {
 public:
  // Zero means that no failure is injected.
  int copyErrno = 0;
  int callsBeforeFailure = 0;
  size_t step = 0;  // 0: as asked
  int copyCalls = 0;
  int reads = 0;

  ssize_t CopyRange(int in, int out, size_t size) override {
    // The count goes up here only when an error is set, because && stops early otherwise; the line
    // after this block covers the other case, so each call counts once. With callsBeforeFailure at
    // 1, the first call compares 0 with 1 and goes through, and the second fails.
    if (copyErrno != 0 && copyCalls++ >= callsBeforeFailure) {
      Platform::SetLastErrorFromErrno(copyErrno);
      return -1;
    }
    if (copyErrno == 0) ++copyCalls;
    return FailingFileSystem::CopyRange(in, out, step != 0 ? std::min(step, size) : size);
  }
  ssize_t Read(int fd, void* data, size_t size) override {
    // Any read during a copy shows that the fallback was used.
    ++reads;
    return FailingFileSystem::Read(fd, data, size);
  }
};

// A file that cannot be opened gives an empty string.
std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return std::move(bytes).str();
}

// Bytes that differ from one 4 KiB block to the next.
std::string Pattern(size_t size) {
  std::string bytes(size, '\0');
  // i * 131 alone repeats every 256 bytes, which would make all blocks equal. Adding the block
  // number makes byte 0 a 0 and byte 4096 a 1, so a block copied to the wrong place shows.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 4096) & 0xFF);
  return bytes;
}

TEST(PathCopy, CopiesInTheKernelWithoutReading) {
  TempDir dir;
  // Mostly hole: 8 MiB with data only at both ends.
  const std::string sparse = dir / "sparse";
  {
    std::ofstream out(sparse, std::ios::binary);
    out << Pattern(5000);
    // Seeking past the end before writing leaves the hole and makes the file exactly 8 MiB long.
    out.seekp((8 << 20) - 3000);
    out << Pattern(3000);
  }
  const std::string small = dir.Write("small", Pattern(70000));
  const std::string empty = dir.Write("empty", "");
  for (const std::string& from : {sparse, small, empty}) {
    SCOPED_TRACE(from);
    CopyRangeLayer layer;
    const std::string to = from + ".copy";
    ASSERT_TRUE(CopyFilePath(from.c_str(), to.c_str(), true));
    EXPECT_EQ(ReadWhole(to), ReadWhole(from));
    EXPECT_GE(layer.copyCalls, 1);
    // A size of 0 may also come from a file that reports no size, so reads are allowed for the
    // empty one.
    if (from != empty) {
      EXPECT_EQ(layer.reads, 0);
    }
  }
}

TEST(PathCopy, FallsBackToReadsWhereTheKernelCannotCopy) {
  TempDir dir;
  const std::string from = dir.Write("from", Pattern(300000));
  // These errors arrive on the first call, before any byte has moved, so starting over with reads
  // is still possible.
  for (int error : {EXDEV, ENOSYS, EINVAL, EOPNOTSUPP}) {
    SCOPED_TRACE(error);
    CopyRangeLayer layer;
    layer.copyErrno = error;
    const std::string to = dir / ("to" + std::to_string(error));
    dir.Write("to" + std::to_string(error), "an older, longer file to be replaced entirely....");
    ASSERT_TRUE(CopyFilePath(from.c_str(), to.c_str(), false));
    EXPECT_EQ(ReadWhole(to), ReadWhole(from));
    EXPECT_GT(layer.reads, 1);
  }
  // Files that report no size copy whole through reads.
  const std::string status = dir / "status";
  ASSERT_TRUE(CopyFilePath("/proc/self/status", status.c_str(), true));
  EXPECT_EQ(ReadWhole(status).rfind("Name:", 0), 0u);
}

TEST(PathCopy, ReportsAFailureMidwayAndKeepsWhatWasWritten) {
  TempDir dir;
  // Three blocks, copied 4096 bytes per call below, so the number of successful calls fixes what
  // is kept: 2 calls leave 8192 bytes.
  const std::string from = dir.Write("from", Pattern(3 * 4096));
  struct Case {
    const char* name;
    int error;
    int callsBeforeFailure;
    uint32_t lastError;
    size_t kept;
  } cases[] = {
      {"disk full at once", ENOSPC, 0, Platform::kErrorDiskFull, 0},
      {"disk full later", ENOSPC, 1, Platform::kErrorDiskFull, 4096},
      {"no fallback once bytes moved", EXDEV, 2, Platform::kErrorNotSameDevice, 8192},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CopyRangeLayer layer;
    layer.copyErrno = c.error;
    layer.callsBeforeFailure = c.callsBeforeFailure;
    layer.step = 4096;
    const std::string to = dir / c.name;
    // Clears any earlier value, so the error checked below must come from this copy.
    Platform::SetLastError(0);
    EXPECT_FALSE(CopyFilePath(from.c_str(), to.c_str(), true));
    EXPECT_EQ(Platform::GetLastError(), c.lastError);
    EXPECT_EQ(layer.reads, 0);
    EXPECT_EQ(ReadWhole(to), ReadWhole(from).substr(0, c.kept));
  }
}

TEST(PathCopy, CopiesAcrossFileSystems) {
  struct stat shm;
  struct stat tmp;
  // Needs two different devices, since otherwise the copy would never cross a file system
  // boundary.
  if (stat("/dev/shm", &shm) != 0 || stat("/tmp", &tmp) != 0 || shm.st_dev == tmp.st_dev)
    GTEST_SKIP() << "/dev/shm is not a file system of its own here";
  char pattern[] = "/dev/shm/kest-copy-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string shmDir = pattern;
  // Removes the shared-memory directory even when a failed ASSERT leaves the test early.
  struct Remover {
    std::string path;
    ~Remover() { std::filesystem::remove_all(path); }
  } remover{shmDir};
  TempDir dir;
  const std::string bytes = Pattern(1 << 20);
  const std::string there = shmDir + "/f";
  // The temporary stream closes at the end of this statement, so the bytes are written out before
  // the copy starts.
  std::ofstream(there, std::ios::binary) << bytes;
  const std::string here = dir / "f";
  ASSERT_TRUE(CopyFilePath(there.c_str(), here.c_str(), true));
  EXPECT_EQ(ReadWhole(here), bytes);
  const std::string back = shmDir + "/g";
  ASSERT_TRUE(CopyFilePath(here.c_str(), back.c_str(), true));
  EXPECT_EQ(ReadWhole(back), bytes);
}

TEST(Path, ReadsProcessDirectories) {
  char buffer[kMaxPath];
  ASSERT_TRUE(GetExecutableFileName(sizeof buffer, buffer));
  // Ties the test to the name of its own executable; renaming the target means changing this too.
  EXPECT_STREQ(buffer, "foundation_tests");
  ASSERT_TRUE(GetExecutableDirectory(sizeof buffer, buffer));
  EXPECT_EQ(buffer[std::strlen(buffer) - 1], '/');
  EXPECT_FALSE(GetExecutableFileName(0, buffer));
  // Two bytes hold one character and the terminator, too little for any working directory but the
  // root.
  EXPECT_FALSE(GetWorkingDirectory(2, buffer));
  std::string temp = GetTempDirectoryUtf8();
  EXPECT_EQ(temp.back(), '/');

  TempDir dir;
  char before[kMaxPath];
  ASSERT_TRUE(GetWorkingDirectory(sizeof before, before));
  ASSERT_TRUE(SetWorkingDirectory(dir.path().c_str()));
  ASSERT_TRUE(GetWorkingDirectory(sizeof buffer, buffer));
  // The system reports the working directory with links resolved, so the expected path is made
  // canonical first.
  EXPECT_EQ(std::string(buffer), std::filesystem::canonical(dir.path()).string());
  // The working directory belongs to the whole process, so it is restored before dir is destroyed
  // and other tests run.
  SetWorkingDirectory(before);
}

}  // namespace
}  // namespace Kest
