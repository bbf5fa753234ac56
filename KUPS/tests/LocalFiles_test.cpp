// Logged file operations, deploy-folder cleaning, empty-folder removal and
// temporary-file areas.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "KUPS/Common/CreateDirectoryAndIntermediatePaths.h"
#include "KUPS/Common/DeleteLocalNonReleaseFiles.h"
#include "KUPS/Common/LocalFileSystem.h"
#include "KUPS/Common/StringHelper.h"
#include "KUPS/Common/TmpFs.h"
#include "foundation/Path.h"
#include "foundation/tests/AllLevelsLog.h"
#include "foundation/tests/FilesTestSupport.h"
#include "platform/Win32Error.h"

namespace Kest::KUPS::Common {
namespace {

namespace fs = std::filesystem;
using TestSupport::FailingFileSystem;
using TestSupport::TempDir;

// An unopened stream yields no characters, so a missing file reads as an empty string, the same as
// an empty file. Where that difference matters, check fs::exists as well.
std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Shared base of the tests here: a scratch folder plus a log capture. Members are built in the
// order dir_, everything_, log_ and destroyed in reverse, so the capture ends before the folder
// goes away.
class LocalFilesTest : public ::testing::Test {
 protected:
  // The default level of -1 accepts a line of whatever level. The level is compared just on the
  // line that Find hands back, so when the same text is logged at two levels, pass a text that
  // fits one of them alone.
  bool Logged(const std::string& text, int32_t level = -1) const {
    CapturedLog::Line line;
    return log_.Find(text, &line) && (level < 0 || line.level == level);
  }
  // Whether a line ends with `text`.
  bool LoggedEnding(const std::string& text) const {
    // Find also accepts a text in the middle of a line, so it cannot tell "p/x" from "p/x/y" in a
    // message that ends with the path. Comparing line ends can. The size check comes first because
    // the unsigned subtraction would wrap for a line shorter than the text.
    for (const auto& line : log_.Lines()) {
      if (line.message.size() >= text.size() &&
          line.message.compare(line.message.size() - text.size(), text.size(), text) == 0) {
        return true;
      }
    }
    return false;
  }

  TempDir dir_;
  LogEverything everything_;
  CapturedLog log_;
};

TEST_F(LocalFilesTest, MoveFileOutcomes) {
  const std::string a = dir_.Write("a", "A");
  const std::string b = dir_.Write("b", "B");
  {
    FailingFileSystem failing;
    // A rename that fails with "no more files" counts as success and logs nothing, while access
    // denied, set below for the same source, comes back as its HRESULT with an error line. The
    // file stays at its old path both times, which the later moves of a rely on.
    failing.failRename[a] = Platform::kErrorNoMoreFiles;
    EXPECT_EQ(LocalFileSystem::MoveFileA(a.c_str(), (dir_ / "c").c_str(), 3), kSOk);
    EXPECT_FALSE(Logged("Error moving file"));
    failing.failRename[a] = Platform::kErrorAccessDenied;
    EXPECT_EQ(LocalFileSystem::MoveFileA(a.c_str(), (dir_ / "c").c_str(), 3),
              HResultFromWin32(Platform::kErrorAccessDenied));
    EXPECT_TRUE(Logged("Error moving file", kLogError));
  }
  // Without replacing, an existing target stays.
  EXPECT_EQ(LocalFileSystem::MoveFileA(a.c_str(), b.c_str(), 2),
            HResultFromWin32(Platform::kErrorAlreadyExists));
  // The flags are logged as eight hex digits. Flags 2 and 3 differ in the lowest bit, the Win32
  // replace-existing flag: with 2 the file b keeps its "B", and with 3 the same call puts "A"
  // there.
  EXPECT_TRUE(Logged("Kest::KUPS::Common::LocalFileSystem::MoveFileA: Error moving file \"" + a +
                     "\" to \"" + b + "\" with flags 0x00000002 - return value 0"));
  EXPECT_EQ(Read(b), "B");
  EXPECT_EQ(LocalFileSystem::MoveFileA(a.c_str(), b.c_str(), 3), kSOk);
  EXPECT_EQ(Read(b), "A");
  EXPECT_FALSE(fs::exists(a));
}

TEST_F(LocalFilesTest, MoveBetweenFileSystemsCopies) {
  struct stat shm {}, here {};
  // The case needs two devices, because a rename cannot cross from one to another and the move has
  // to fall back on copying and deleting. Equal st_dev values would let a plain rename pass the
  // test, so it is skipped then.
  if (::stat("/dev/shm", &shm) != 0 || ::stat(dir_.path().c_str(), &here) != 0 ||
      shm.st_dev == here.st_dev) {
    GTEST_SKIP() << "/dev/shm and " << dir_.path() << " share a device";
  }
  // The process id keeps test runs that share /dev/shm from using the same file.
  const std::string source = std::string("/dev/shm/kest-move-") + std::to_string(::getpid());
  // The unnamed stream is closed at the end of this statement, so the bytes are written out before
  // the move reads them.
  std::ofstream(source) << "across";
  const std::string target = dir_ / "moved";
  EXPECT_EQ(LocalFileSystem::MoveFileA(source.c_str(), target.c_str(), 2), kSOk);
  EXPECT_EQ(Read(target), "across");
  EXPECT_FALSE(fs::exists(source));
  // This matters if the move failed: the source lies outside dir_ and nothing else would clear it.
  // After a successful move there is nothing to remove, which fs::remove reports as false without
  // throwing.
  fs::remove(source);
}

TEST_F(LocalFilesTest, CopyRemoveAndExist) {
  const std::string a = dir_.Write("a", "A");
  EXPECT_EQ(LocalFileSystem::CopyFileA(a.c_str(), (dir_ / "b").c_str(), false), kSOk);
  EXPECT_TRUE(Logged("CopyFileA: (\"" + a + "\", \"" + (dir_ / "b") + "\", FALSE)"));
  EXPECT_EQ(Read(dir_ / "b"), "A");
  // The last argument means "fail if the target exists". The copy above passed false and went
  // through; the same copy with true is refused because b is now there.
  EXPECT_EQ(LocalFileSystem::CopyFileA(a.c_str(), (dir_ / "b").c_str(), true),
            HResultFromWin32(Platform::kErrorAlreadyExists));
  EXPECT_EQ(LocalFileSystem::CopyFileA((dir_ / "none").c_str(), (dir_ / "c").c_str(), false),
            HResultFromWin32(Platform::kErrorFileNotFound));
  EXPECT_TRUE(LocalFileSystem::Exists(a.c_str()));
  EXPECT_TRUE(LocalFileSystem::Exists(dir_.path().c_str()));
  EXPECT_FALSE(LocalFileSystem::Exists((dir_ / "none").c_str()));
  dir_.MakeDir("e");
  EXPECT_EQ(LocalFileSystem::RemoveDirectoryA((dir_ / "e").c_str()), kSOk);
  // The second removal meets a missing folder. The check asks for a negative HRESULT, not for a
  // certain code, so the exact error may change without breaking this.
  EXPECT_LT(LocalFileSystem::RemoveDirectoryA((dir_ / "e").c_str()), 0);
}

TEST_F(LocalFilesTest, MakeDirReportsDiskFull) {
  EXPECT_EQ(LocalFileSystem::MakeDir((dir_ / "x/y/z").c_str()), nullptr);
  EXPECT_TRUE(fs::is_directory(dir_ / "x/y/z"));
  EXPECT_EQ(LocalFileSystem::MakeDir((dir_ / "x/y/z").c_str()), nullptr);
  // MakeDir returns null on success, also for a folder that already exists. This file system fails
  // with ENOSPC as the last error, and MakeDir has to turn that cause into DiskFull instead of the
  // general Failed.
  struct Full : FailingFileSystem {
    bool MakeDirectory(const char*) override {
      Platform::SetLastErrorFromErrno(ENOSPC);
      return false;
    }
  };
  {
    Full full;
    auto error = LocalFileSystem::MakeDir((dir_ / "n").c_str());
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code, ToCode(PatchResult::DiskFull));
    EXPECT_NE(error->Message().find("std_mkdir_tree failed due to \"No space left on device\" on "
                                    "path \"" + (dir_ / "n") + "\""),
              std::string::npos);
  }
  dir_.Write("file", "");
  // The path runs through a plain file, so the folder cannot be made although there is room on the
  // disk. Such a failure must keep the code Failed.
  auto error = LocalFileSystem::MakeDir((dir_ / "file/sub").c_str());
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, ToCode(PatchResult::Failed));
}

TEST_F(LocalFilesTest, DoFullPathMakesEachFolderOnce) {
  CreateDirectoryAndIntermediatePaths paths;
  // A backslash makes the path invalid here. It is refused, not converted, so callers have to pass
  // forward slashes.
  auto error = paths.DoFullPath("a\\b");
  ASSERT_NE(error, nullptr);
  EXPECT_NE(error->Message().find("Invalid path \"a\\b\"."), std::string::npos);
  EXPECT_EQ(error->code, ToCode(PatchResult::Failed));

  struct Counting : FailingFileSystem {
    int makes = 0;
    // The call is counted and then passed on to the real file system, so the folders do get made
    // and the count shows how often the disk was asked.
    bool MakeDirectory(const char* path) override {
      ++makes;
      return FileSystem::MakeDirectory(path);
    }
  } counting;
  // The last part of the path is taken as a file name: for "dir/file" the folder "dir" is made and
  // "file" is not.
  EXPECT_EQ(paths.DoFullPath(dir_ / "dir/file"), nullptr);
  EXPECT_TRUE(fs::is_directory(dir_ / "dir"));
  // The number of calls for the first path is left open, apart from being at least one. What
  // counts is that "dir/other" adds none, since the object remembers that "dir" is done. A second
  // object would not share that memory.
  const int made = counting.makes;
  EXPECT_GE(made, 1);
  EXPECT_EQ(paths.DoFullPath(dir_ / "dir/other"), nullptr);
  EXPECT_EQ(counting.makes, made);
  // A failure keeps MakeDir's code.
  dir_.Write("plain", "");
  error = paths.DoFullPath(dir_ / "plain/x/f");
  ASSERT_NE(error, nullptr);
  EXPECT_NE(error->Message().find("Failed to make dir"), std::string::npos);
  ASSERT_NE(error->Cause(), nullptr);
}

TEST_F(LocalFilesTest, ToForwardSlashPath) {
  // A run of separators of either kind becomes one slash, also at the start: the two backslashes
  // before "server" shrink to a single "/", so a network path does not keep its double prefix.
  EXPECT_EQ(ToForwardSlashPath("a\\\\b//c\\/d"), "a/b/c/d");
  EXPECT_EQ(ToForwardSlashPath("\\\\server\\x"), "/server/x");
  EXPECT_EQ(ToForwardSlashPath(""), "");
}

TEST_F(LocalFilesTest, ConvertToWideSubstitutesInvalidSequences) {
  // Bad input does not make the conversion fail; each broken piece becomes one U+FFFD. In
  // "a\xE2\x82z" the two bytes are the start of one valid sequence, so they give one mark and the
  // z survives. In "\xFF\xFE" neither byte can start a sequence, so there are two marks. The last
  // row passes its lengths, since a literal alone would end at the nul.
  struct Case {
    const char* name;
    std::string in;
    std::u16string out;
  } cases[] = {
      {"empty", "", u""},
      {"ascii", "abc", u"abc"},
      {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", u"\u00E9\u20AC\U0001F600"},
      {"stray continuation", "a\x80z", u"a\uFFFDz"},
      {"cut sequence", "a\xE2\x82z", u"a\uFFFDz"},
      {"cut at the end", "a\xF0\x9F\x98", u"a\uFFFD"},
      {"overlong", "\xC0\xAF!", u"\uFFFD!"},
      {"surrogate", "\xED\xA0\x80", u"\uFFFD"},
      {"invalid lead", "\xFF\xFE", u"\uFFFD\uFFFD"},
      {"embedded nul", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The old content shows that the output is replaced and not appended to, which the empty input
    // would otherwise leave untested.
    std::u16string wide = u"stale";
    EXPECT_TRUE(StringHelper::ConvertToWide(c.in, wide));
    EXPECT_EQ(wide, c.out);
  }
}

// ---- DeleteDirectoryTree, DeleteEmptySubdirectories ----

TEST_F(LocalFilesTest, DeleteDirectoryTree) {
  EXPECT_EQ(LocalFileSystemHelper::DeleteDirectoryTree((dir_ / "missing").c_str()), kSOk);
  dir_.Write("t/a", "");
  dir_.Write("t/s/locked", "");
  dir_.Write("t/s/other", "");
  dir_.Write("t/u/v/w", "");
  ::chmod((dir_ / "t/a").c_str(), 0444);  // read-only files go too
  {
    // One file that cannot be removed must not stop the walk. The result is kEFail, yet its
    // sibling "other", the file "a" and the whole of "u" are gone; "t/s/locked" and the folders
    // above it remain. The second call, without the injected failure, finishes the job.
    FailingFileSystem failing;
    failing.failUnlink.insert(dir_ / "t/s/locked");
    EXPECT_EQ(LocalFileSystemHelper::DeleteDirectoryTree((dir_ / "t").c_str()), kEFail);
  }
  EXPECT_TRUE(fs::exists(dir_ / "t/s/locked"));
  EXPECT_FALSE(fs::exists(dir_ / "t/s/other"));
  EXPECT_FALSE(fs::exists(dir_ / "t/a"));
  EXPECT_FALSE(fs::exists(dir_ / "t/u"));
  EXPECT_EQ(LocalFileSystemHelper::DeleteDirectoryTree((dir_ / "t").c_str()), kSOk);
  EXPECT_FALSE(fs::exists(dir_ / "t"));
  EXPECT_TRUE(Logged("DeleteDirectoryTree: (\"" + (dir_ / "t") + "\")"));
}

TEST_F(LocalFilesTest, DeleteEmptySubdirectories) {
  dir_.MakeDir("r/a/b");
  dir_.Write("r/a/c/f.txt", "");
  dir_.MakeDir("r/d/e/f");
  // Folders are removed from the bottom up: "f" goes first, which empties "e" and then "d". The
  // last argument allows the base folder to go as well, but "r" stays here because "a/c/f.txt"
  // still lies below it.
  EXPECT_TRUE(DeleteEmptySubdirectories((dir_ / "r").c_str(), true));
  EXPECT_FALSE(fs::exists(dir_ / "r/a/b"));
  EXPECT_FALSE(fs::exists(dir_ / "r/d"));
  EXPECT_TRUE(fs::exists(dir_ / "r/a/c/f.txt"));
  EXPECT_TRUE(Logged("Deleted empty subdirectory: " + (dir_ / "r/a/b"), kLogAlways));
  EXPECT_FALSE(Logged("Failed to remove the empty directory"));

  dir_.MakeDir("q/x/y");
  dir_.MakeDir("q/z");
  // With false the base folder survives even when nothing is left in it. The next call passes true
  // on the now empty "q" and removes it.
  EXPECT_TRUE(DeleteEmptySubdirectories((dir_ / "q").c_str(), false));
  EXPECT_TRUE(fs::is_directory(dir_ / "q"));
  EXPECT_TRUE(fs::is_empty(dir_ / "q"));
  EXPECT_TRUE(DeleteEmptySubdirectories((dir_ / "q").c_str(), true));
  EXPECT_FALSE(fs::exists(dir_ / "q"));

  struct NoRemove : FailingFileSystem {
    // Refuses each folder removal and sets a last error, as a real failure would. The deepest
    // folder then stays, so its parents are not empty either and the whole call returns false.
    bool RemoveDirectory(const char*) override {
      Platform::SetLastErrorFromErrno(EACCES);
      return false;
    }
  };
  dir_.MakeDir("p/x/y");
  {
    NoRemove noRemove;
    EXPECT_FALSE(DeleteEmptySubdirectories((dir_ / "p").c_str(), true));
  }
  EXPECT_TRUE(Logged("Failed to remove the empty directory: " + (dir_ / "p/x/y"), kLogError));
  // Its parent is counted as holding something: no try on it.
  EXPECT_FALSE(LoggedEnding("Failed to remove the empty directory: " + (dir_ / "p/x")));
}

// ---- DeleteLocalNonReleaseFiles ----

class DeployTest : public LocalFilesTest {
 protected:
  void SetUp() override {
    root_ = dir_.MakeDir("KUPS");
    deploy_ = dir_.MakeDir("KUPS/projects/p/releases/0.0.0.1/deploy");
  }
  void Add(const char* path, uint32_t flags = 0) {
    ReleaseManifestEntry entry;
    entry.path = path;
    entry.flags = flags;
    manifest_.mEntries.push_back(entry);
  }
  ErrorPtr Run() { return DeleteLocalNonReleaseFiles("p", 0x00000001u, manifest_, root_); }

  std::string root_;
  std::string deploy_;
  ReleaseManifest manifest_;
};

// An entry on disk is removed when the release has the other kind at that path: a folder where it
// has a file, or a file where it has a folder. A file that is just not listed, such as
// data/extra.txt, stays. Paths are compared without regard to case, so the file DATA/sub collides
// with the folder in "Data/Sub/B.txt".
TEST_F(DeployTest, RemovesOnlyEntriesOfTheOtherKind) {
  Add("data/a.txt");
  Add("bin/x.dll");
  Add("Data/Sub/B.txt");
  // Managed and archived entries do not live in the deploy folder, so they take no part in the
  // comparison. The file "m" and the folder "k/archived" therefore stay, although the same paths
  // without these flags would collide.
  Add("m/managed.txt", ReleaseManifestFlags::Managed);
  Add("k/archived", ReleaseManifestFlags::Archived);
  dir_.Write("KUPS/projects/p/releases/0.0.0.1/deploy/data/extra.txt", "keep");
  dir_.Write("KUPS/projects/p/releases/0.0.0.1/deploy/data/A.TXT", "keep");  // case ignored
  dir_.Write("KUPS/projects/p/releases/0.0.0.1/deploy/bin/x.dll/inner", "folder");
  dir_.Write("KUPS/projects/p/releases/0.0.0.1/deploy/DATA/sub", "file where a folder is");
  dir_.Write("KUPS/projects/p/releases/0.0.0.1/deploy/m", "managed only: no collision");
  dir_.Write("KUPS/projects/p/releases/0.0.0.1/deploy/k/archived/x", "");
  dir_.MakeDir("KUPS/projects/p/releases/0.0.0.1/deploy/empty/inner");
  EXPECT_EQ(Run(), nullptr);
  EXPECT_EQ(Read(deploy_ + "/data/extra.txt"), "keep");
  EXPECT_EQ(Read(deploy_ + "/data/A.TXT"), "keep");
  EXPECT_FALSE(fs::exists(deploy_ + "/bin/x.dll"));
  EXPECT_FALSE(fs::exists(deploy_ + "/DATA/sub"));
  EXPECT_TRUE(fs::exists(deploy_ + "/m"));
  EXPECT_TRUE(fs::exists(deploy_ + "/k/archived/x"));
  EXPECT_FALSE(fs::exists(deploy_ + "/empty"));
  EXPECT_FALSE(fs::exists(deploy_ + "/bin"));  // emptied, then removed
  EXPECT_TRUE(fs::is_directory(deploy_));
  EXPECT_TRUE(Logged("Removing directory not part of the release: " + deploy_ + "/bin/x.dll",
                     kLogAlways));
  EXPECT_TRUE(Logged("Removing file not part of the release: " + deploy_ + "/DATA/sub",
                     kLogAlways));
}

TEST_F(DeployTest, EmptyFoldersGoAlsoWhenNothingCollides) {
  Add("data/a.txt");
  dir_.Write("KUPS/projects/p/releases/0.0.0.1/deploy/data/a.txt", "");
  dir_.Write("KUPS/projects/p/releases/0.0.0.1/deploy/x/y/kept", "");
  dir_.MakeDir("KUPS/projects/p/releases/0.0.0.1/deploy/x/y/z/w");
  dir_.MakeDir("KUPS/projects/p/releases/0.0.0.1/deploy/e/f");
  dir_.MakeDir("KUPS/projects/p/releases/0.0.0.1/deploy/locked/inner");
  struct NoRemove : FailingFileSystem {
    std::string refused;
    bool RemoveDirectory(const char* path) override {
      if (refused == path) {
        Platform::SetLastErrorFromErrno(EACCES);
        return false;
      }
      return FileSystem::RemoveDirectory(path);
    }
  } noRemove;
  // One removal is refused and the others go on. The run still clears x/y/z and e, then returns an
  // error that names the base folder. Since "inner" stays, "locked" is not tried, and the next run
  // removes both once the refusal is lifted.
  noRemove.refused = deploy_ + "/locked/inner";
  auto error = Run();
  ASSERT_NE(error, nullptr);
  EXPECT_NE(error->Message().find("Failed to delete empty subdirectories with base path: " + deploy_),
            std::string::npos);
  EXPECT_TRUE(fs::exists(deploy_ + "/data/a.txt"));
  EXPECT_TRUE(fs::exists(deploy_ + "/x/y/kept"));
  EXPECT_FALSE(fs::exists(deploy_ + "/x/y/z"));
  EXPECT_FALSE(fs::exists(deploy_ + "/e"));
  EXPECT_TRUE(fs::exists(deploy_ + "/locked/inner"));
  EXPECT_TRUE(Logged("Deleted empty subdirectory: " + deploy_ + "/x/y/z/w", kLogAlways));
  EXPECT_FALSE(LoggedEnding("Failed to remove the empty directory: " + deploy_ + "/locked"));
  noRemove.refused.clear();
  EXPECT_EQ(Run(), nullptr);
  EXPECT_FALSE(fs::exists(deploy_ + "/locked"));
  EXPECT_TRUE(fs::is_directory(deploy_));
}

// The listed file implies the folder "data", so a plain file of that name collides. Cleaning just
// removes it: afterwards neither the file nor the folder exists, and making the folder is left to
// whoever places the files.
TEST_F(DeployTest, FileWhereTheReleaseHasAFolder) {
  Add("data/a.txt");
  dir_.Write("KUPS/projects/p/releases/0.0.0.1/deploy/data", "file");
  EXPECT_EQ(Run(), nullptr);
  EXPECT_FALSE(fs::exists(deploy_ + "/data"));
  EXPECT_TRUE(Logged("Removing file not part of the release: " + deploy_ + "/data"));
}

TEST_F(DeployTest, Failures) {
  Add("data/a.txt");
  // Nothing to clean: a missing deploy folder is success.
  EXPECT_EQ(DeleteLocalNonReleaseFiles("p", 2u, manifest_, root_), nullptr);

  dir_.Write("KUPS/projects/p/releases/0.0.0.1/deploy/data", "file");
  {
    FailingFileSystem failing;
    failing.failUnlink.insert(deploy_ + "/data");
    auto error = Run();
    ASSERT_NE(error, nullptr);
    EXPECT_NE(error->Message().find("Failed to delete files no longer part of the release from: " +
                                    deploy_),
              std::string::npos);
  }
  EXPECT_TRUE(Logged("Failed to remove " + deploy_ + "/data from the release.", kLogError));

  // An empty set of manifests is refused with an error. Taken as a release without files, it would
  // hide a caller's mistake behind a success.
  SolutionReleaseManifests none;
  auto error = DeleteLocalNonReleaseFiles("s", 1u, none, root_);
  ASSERT_NE(error, nullptr);
  EXPECT_NE(error->Message().find("Missing basePath, releaseManifestCount or manifest."),
            std::string::npos);

  // A name has to be a single path part. With ".." or "a/b" the path would lead to another folder
  // than the project's own, and with "" a part would be missing, so no deploy path is built.
  for (const char* name : {"..", "a/b", ""}) {
    SCOPED_TRACE(name);
    error = DeleteLocalNonReleaseFiles(name, 1u, manifest_, root_);
    ASSERT_NE(error, nullptr);
    EXPECT_NE(error->Message().find("Failed to construct the deploy path."), std::string::npos);
  }
}

TEST_F(DeployTest, SolutionFormUsesEveryProject) {
  const std::string deploy = dir_.MakeDir("KUPS/solutions/s/releases/1.2.3.4/deploy");
  dir_.Write("KUPS/solutions/s/releases/1.2.3.4/deploy/a", "file where p1 has a folder");
  dir_.Write("KUPS/solutions/s/releases/1.2.3.4/deploy/b/c", "folder where p2 has a file");
  ReleaseManifest p1, p2;
  p1.mEntries.push_back({.path = "a/x"});
  p2.mEntries.push_back({.path = "b"});
  // The projects of a solution share one deploy folder, so their entries are judged together: "a"
  // collides through p1 and "b" through p2. The null manifest between them must be skipped without
  // ending the loop, or b would remain.
  SolutionReleaseManifests projects{{"p1", &p1}, {"null", nullptr}, {"p2", &p2}};
  EXPECT_EQ(DeleteLocalNonReleaseFiles("s", 0x01020304u, projects, root_), nullptr);
  EXPECT_FALSE(fs::exists(deploy + "/a"));
  EXPECT_FALSE(fs::exists(deploy + "/b"));
}

TEST_F(DeployTest, DeployPathsAtTheBufferLimit) {
  // <root>/projects/p/releases/0.0.0.1/deploy is root + 33 characters.
  const size_t fixed = std::string("/projects/p/releases/0.0.0.1/deploy").size();
  for (size_t total : {258u, 259u, 260u, 261u}) {
    SCOPED_TRACE(total);
    const std::string base = dir_.path() + "/";
    // The filler brings the full deploy path to exactly total characters; the 5 is the length of
    // "/KUPS". The temporary folder's path has to be short enough for this, as the subtraction is
    // unsigned.
    std::string root = base + std::string(total - fixed - base.size() - 5, 'r') + "/KUPS";
    ASSERT_EQ(root.size() + fixed, total);
    auto error = DeleteLocalNonReleaseFiles("p", 1u, manifest_, root);
    // The path must be shorter than kMaxPath, which leaves room for the ending nul. The root is
    // not created on disk, so the short lengths succeed as a missing deploy folder does.
    if (total < kMaxPath) {
      EXPECT_EQ(error, nullptr);
    } else {
      ASSERT_NE(error, nullptr);
      EXPECT_NE(error->Message().find("Failed to construct the deploy path."), std::string::npos);
    }
  }
}

// ---- temporary-file areas ----

TEST_F(LocalFilesTest, TmpFsEmptiesItsAreaAndOwnsItsFiles) {
  dir_.Write("temp/patching/old.tmp", "left");
  dir_.Write("temp/patching/sub/older.tmp", "left");
  CancellationToken token;
  std::string kept, dropped, cancelled;
  {
    // The constructor clears files left in the area by an earlier run, including those in
    // subfolders, before it hands out new ones.
    TmpFs area(dir_.path(), "patching", &token);
    EXPECT_EQ(area.GetFolder(), dir_ / "temp/patching");
    EXPECT_FALSE(fs::exists(dir_ / "temp/patching/old.tmp"));
    EXPECT_FALSE(fs::exists(dir_ / "temp/patching/sub/older.tmp"));
    EXPECT_TRUE(fs::is_directory(dir_ / "temp/patching/sub"));  // folders stay
    auto a = area.CreateTempFile();
    auto b = area.CreateTempFile();
    ASSERT_TRUE(a && b);
    kept = a->GetPath();
    dropped = b->GetPath();
    a->SetKeep(true);
    // The created file is moved away and another takes its name. Keeping must therefore hold for
    // the path: when the kept object ends, it may not delete what lies there now. File b, without
    // SetKeep, is deleted with its object.
    fs::rename(kept, dir_ / "placed");
    std::ofstream(kept) << "kept";  // a new file under the kept name
    a.reset();
    EXPECT_TRUE(fs::exists(kept));
    b.reset();
    EXPECT_FALSE(fs::exists(dropped));
    auto c = area.CreateTempFile();
    cancelled = c->GetPath();
    // After cancelling, neither the file object nor the area deletes anything, so the file
    // outlives both.
    token.Cancel();
    c.reset();
    EXPECT_TRUE(fs::exists(cancelled));
  }
  // The cancelled area's end removed nothing; the next area does.
  EXPECT_TRUE(fs::exists(cancelled));
  // This area has no token to cancel it. Its constructor removes the kept file too, so SetKeep
  // protects a file from its own object and not from the next area of that name.
  TmpFs next(dir_.path(), "patching", nullptr);
  EXPECT_FALSE(fs::exists(cancelled));
  EXPECT_FALSE(fs::exists(kept));
}

TEST_F(LocalFilesTest, TmpFsFailures) {
  dir_.Write("temp/a/locked", "");
  {
    FailingFileSystem failing;
    failing.failUnlink.insert(dir_ / "temp/a/locked");
    // A leftover that cannot be deleted is logged and does not make the area unusable: the next
    // call still creates a file.
    TmpFs area(dir_.path(), "a", nullptr);
    EXPECT_TRUE(Logged("Kest::KUPS::Common::TmpFs::DeleteAll: Failed to delete temporary file '" +
                       (dir_ / "temp/a/locked") + "'.", kLogError));
    auto file = area.CreateTempFile();
    ASSERT_NE(file, nullptr);
    failing.failUnlink.insert(file->GetPath());
    // The path is copied first because the object that holds it is gone after the reset, and the
    // message is checked after that.
    const std::string path = file->GetPath();
    file.reset();
    EXPECT_TRUE(Logged("TmpFile::~TmpFile: Failed to delete temporary file '" + path + "'."));
  }
  // No file can be made: null, never a missing file.
  dir_.Write("temp/b", "a file where the area should be");
  TmpFs blocked(dir_.path(), "b", nullptr);
  EXPECT_EQ(blocked.CreateTempFile(), nullptr);
  // Failure is reported as an empty string here, where CreateTempFile gives null. On success the
  // file is already made, in a "temp" folder below the given one, with a name that starts with
  // TMP.
  EXPECT_EQ(LocalFileSystemHelper::CreateTempFilePath((dir_ / "temp/b").c_str()), "");
  const std::string made = LocalFileSystemHelper::CreateTempFilePath(dir_.path().c_str());
  EXPECT_EQ(made.rfind(dir_ / "temp/TMP", 0), 0u);
  EXPECT_TRUE(fs::exists(made));
}

TEST_F(LocalFilesTest, TmpFsAreaPathsAtTheBufferLimit) {
  // <base>/temp/patching is base + 14 characters; a cut path would name the
  // shared <base>/temp, whose files must stay.
  for (size_t total : {258u, 259u, 260u, 261u}) {
    SCOPED_TRACE(total);
    // The name is sized so that base plus the 14 characters of "/temp/patching" gives total; the 1
    // stands for the slash between dir_ and the name.
    const std::string base = dir_.MakeDir(std::string(total - 14 - dir_.path().size() - 1, 'b'));
    ASSERT_EQ(base.size() + 14, total);
    const std::string shared = dir_.Write(base.substr(dir_.path().size() + 1) + "/temp/other", "x");
    TmpFs area(base, "patching", nullptr);
    EXPECT_TRUE(fs::exists(shared));
    // A path that does not fit leaves the folder name empty, and the area then has nothing it
    // could clear.
    EXPECT_EQ(area.GetFolder(), total < kMaxPath ? base + "/temp/patching" : "");
    EXPECT_EQ(area.CreateTempFile(), nullptr);  // no room for a name in either case
    fs::remove_all(base);
  }
}

// ---- links below the repository root ----

class DeployLinksTest : public DeployTest {
 protected:
  // The base SetUp has to run first, since the tests put their links below its deploy_ and root_.
  // The snapshot comes last so that it holds both sentinel files.
  void SetUp() override {
    DeployTest::SetUp();
    outside_ = dir_.MakeDir("outside");
    dir_.Write("outside/x", "sentinel x");
    dir_.Write("outside/sub/y", "sentinel y");
    before_ = Snapshot();
  }
  // Runs after each test of this fixture, so a test that deletes or writes through a link fails
  // here even if its own checks pass.
  void TearDown() override { EXPECT_EQ(Snapshot(), before_) << "the outside folder changed"; }

  // Maps each path below the outside folder to its content, or to "/" if it is not a regular file.
  // Comparing two maps thus shows added, removed and changed entries alike.
  std::map<std::string, std::string> Snapshot() const {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(outside_)) {
      files[entry.path()] = entry.is_regular_file() ? Read(entry.path()) : "/";
    }
    return files;
  }

  std::string outside_;
  std::map<std::string, std::string> before_;
};

TEST_F(DeployLinksTest, LinksAreRemovedNeverFollowed) {
  // The release has a file "d" and a folder "f": both links collide.
  Add("d");
  Add("f/inner");
  fs::create_directory_symlink(outside_, deploy_ + "/d");
  fs::create_directory_symlink(outside_, deploy_ + "/f");
  fs::create_directory_symlink(outside_, deploy_ + "/unlisted");
  EXPECT_EQ(Run(), nullptr);
  EXPECT_TRUE(fs::is_symlink(deploy_ + "/d"));  // a link is a file: no collision
  // Plain fs::exists follows a link and would answer for its target. symlink_status looks at the
  // link itself, which is what must be gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(deploy_ + "/f")));
  EXPECT_TRUE(fs::is_symlink(deploy_ + "/unlisted"));

  const std::string source = dir_.Write("source", "new");
  // Writing is refused both through a linked folder and onto a link itself, with the same last
  // error, and so is making a folder below one. The link "d" is left as it was.
  EXPECT_LT(LocalFileSystem::CopyFileA(source.c_str(), (deploy_ + "/d/x").c_str(), false), 0);
  EXPECT_EQ(Platform::GetLastError(), Platform::kErrorCantResolveFilename);
  EXPECT_LT(LocalFileSystem::CopyFileA(source.c_str(), (deploy_ + "/d").c_str(), false), 0);
  EXPECT_EQ(Platform::GetLastError(), Platform::kErrorCantResolveFilename);
  EXPECT_TRUE(fs::is_symlink(deploy_ + "/d"));
  auto error = LocalFileSystem::MakeDir((deploy_ + "/d/new").c_str());
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(Platform::GetLastError(), Platform::kErrorCantResolveFilename);

  // The links "d" and "unlisted" are still in the folder at this point. The tree goes with them,
  // while TearDown checks that what they point to was left alone.
  EXPECT_EQ(LocalFileSystemHelper::DeleteDirectoryTree(deploy_.c_str()), kSOk);
  EXPECT_FALSE(fs::exists(deploy_));
}

TEST_F(DeployLinksTest, TmpFsDeletesLinksThemselves) {
  const std::string area = dir_.MakeDir("KUPS/temp/patching");
  fs::create_directory_symlink(outside_, area + "/dir-link");
  fs::create_symlink(outside_ + "/x", area + "/file-link");
  TmpFs tmp(root_, "patching", nullptr);
  // A link to a folder is deleted like a file, although real subfolders of the area stay.
  EXPECT_FALSE(fs::exists(fs::symlink_status(area + "/dir-link")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(area + "/file-link")));
}

}  // namespace
}  // namespace Kest::KUPS::Common
