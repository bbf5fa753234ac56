/*
 * Checks how a directory tree is turned into an install layout: files and folders around the
 * working directory decide a kind, and the kind and path decide the base directory. The scoring
 * test builds a temporary tree for each case, changes into it, lets DetectInstallLayout fill a
 * layout and compares path, kind and base. The working directory belongs to the whole process, so
 * the fixture saves it first and puts it back at the end.
 */
#include "foundation/InstallLayout.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include "foundation/tests/ChildCase.h"
#include "foundation/tests/FilesTestSupport.h"
#include "platform/DebugOutput.h"

namespace Kest {
namespace {

using TestSupport::FailingFileSystem;
using TestSupport::TempDir;

// Runs the body with the working directory set to a folder of the tree.
class InstallLayoutTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(getcwd(saved_, sizeof saved_), nullptr); }
  // Runs before tree_ is destroyed, so the process is no longer inside the temporary tree when
  // that member goes away.
  void TearDown() override { ASSERT_EQ(chdir(saved_), 0); }

  // The working directory stays changed on return, and the log directory test relies on that when
  // it asks for the process-wide layout afterwards. The check is an EXPECT because a fatal ASSERT
  // cannot be used in a function that returns a value.
  InstallLayout DetectIn(const std::string& relative) {
    EXPECT_EQ(chdir(tree_.MakeDir(relative).c_str()), 0);
    InstallLayout layout;
    DetectInstallLayout(layout);
    return layout;
  }

  TempDir tree_;
  char saved_[4096];
};

TEST_F(InstallLayoutTest, ScoresTheTreeAroundTheWorkingDirectory) {
  // Equal top scores leave the kind undecided, and the base is then the working directory itself.
  // A released client's base is the sibling folder, so inst/bin gives inst/Game. For the legacy
  // kind src/KUPS gives src, while x/KUPSy, where the name runs on, stays whole.
  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::vector<std::string> dirs;
    std::string cwd;
    int kind;
    std::string base;  // relative to the tree
  } cases[] = {
      {"client database decides", {"w/VantorClient.db", "configurationmanifest"}, {"w/DATA"}, "w",
       InstallLayout::kUndecided, "w"},
      {"legacy solution", {"src/configurationmanifest"}, {"src/KUPS/DATA"}, "src/KUPS",
       InstallLayout::kLegacySolution, "src"},
      {"legacy name not followed by a separator", {}, {"x/KUPSy/DATA"}, "x/KUPSy",
       InstallLayout::kLegacySolution, "x/KUPSy"},
      {"released client", {"inst/vsg.launcher_lumarin.exe", "inst/bin/Vista03.zip"},
       {"inst/Game", "inst/bin"}, "inst/bin", InstallLayout::kReleasedClient, "inst/Game"},
      {"development tree", {"DevRoot/luac5.1.exe"}, {"DevRoot/DATA", "DevRoot/debug"}, "DevRoot",
       InstallLayout::kDevelopmentTree, "DevRoot"},
      {"equal top scores", {"tie/vsg.launcher_lumarin.exe"}, {"tie/kups"}, "tie/kups",
       InstallLayout::kUndecided, "tie/kups"},
      {"nothing known", {}, {"plain"}, "plain", InstallLayout::kUndecided, "plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new tree for each case keeps the files of an earlier one out of the score.
    TempDir tree;
    for (const auto& f : c.files) tree.Write(f, "");
    for (const auto& d : c.dirs) tree.MakeDir(d);
    ASSERT_EQ(chdir((tree / c.cwd).c_str()), 0);
    InstallLayout layout;
    DetectInstallLayout(layout);
    EXPECT_EQ(std::string(layout.path), tree / c.cwd);
    EXPECT_EQ(layout.kind, c.kind);
    EXPECT_EQ(InstallBaseDirectoryOf(layout), tree / c.base);
    ASSERT_EQ(chdir(saved_), 0);
  }
}

TEST_F(InstallLayoutTest, DerivesTheReleasedGameDirectory) {
  InstallLayout layout;
  // The last component is replaced by Game. A trailing slash does not count as a component, a path
  // of one component gives just the new name, and backslashes come out as slashes.
  struct Case {
    const char* path;
    const char* game;
  } cases[] = {{"/a/b/bin", "/a/b/Game"}, {"/a/b/bin/", "/a/b/Game"}, {"bin", "Game"},
               {"C:\\x\\bin", "C:/x/Game"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::strcpy(layout.path, c.path);
    EXPECT_EQ(ReleasedGameDirectoryOf(layout), c.game);
  }
}

// The process-wide layout is computed once, so one test covers the log
// directories, in a child process where nothing has asked for it yet.
TEST_F(InstallLayoutTest, CreatesLogDirectoriesBelowTheBase) {
  // The parent only launches the child and judges its result; the child skips this block and runs
  // the rest.
  if (!TestSupport::InChildCase("KEST_INSTALL_LAYOUT_CHILD")) {
    TestSupport::ExpectChildCasePasses("KEST_INSTALL_LAYOUT_CHILD");
    return;
  }
  InstallLayout layout = DetectIn("run");
  ASSERT_EQ(layout.kind, InstallLayout::kUndecided);
  EXPECT_EQ(GetInstallBaseDirectory(), tree_ / "run");
  EXPECT_EQ(GetLogsBaseDirectory(), tree_ / "run/Logs/");
  EXPECT_EQ(GetLogDirectory("Crash"), tree_ / "run/Logs/Crash/");
  EXPECT_TRUE(DirectoryExists((tree_ / "run/Logs/Crash").c_str()));
  // Empties the debug output, so the comparison below sees just the messages for the empty and the
  // null type.
  Platform::TakeDebugOutput();
  EXPECT_EQ(GetLogDirectory(""), tree_ / "run/Logs/");
  EXPECT_EQ(GetLogDirectory(nullptr), tree_ / "run/Logs/");
  EXPECT_EQ(Platform::TakeDebugOutput(), "Error: Invalid log type!\nError: Invalid log type!\n");
  FailingFileSystem failing;
  // The path is entered with its trailing slash, the form in which GetLogDirectory returns
  // directories. A directory that fails the access check gives an empty string instead of a path.
  failing.failAccess.insert(tree_ / "run/Logs/Locked/");
  EXPECT_EQ(GetLogDirectory("Locked"), "");
}

}  // namespace
}  // namespace Kest
