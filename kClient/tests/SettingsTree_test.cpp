/*
 * Tests the functions around the settings tree: fixing the case of a locale, looking up a value by
 * path, saving the tree as YAML and clearing away leftover save files. The save tests work on real
 * files in a scratch folder and compare bytes, modes and directory entries. The rule behind them
 * is that a failed or interrupted save leaves the previous file as it was. To prove it, one test
 * runs this same binary again as a child with a file size limit. RemoveDeadSaveFiles covers the
 * other half, the temporary files of processes that have ended.
 */
#include "kClient/settings/SettingsTree.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include <gtest/gtest.h>

#include "foundation/tests/CapturedLog.h"
#include "kClient/tests/SettingsTestSupport.h"

namespace Kest::Client {
namespace {

using namespace SettingsTesting;

// Length decides: with exactly five characters the first two become lower case, the last two upper
// case, and the middle one is kept whatever it is, so "EN-us" gives "en-US". Other lengths come
// back unchanged with one error line.
TEST(NormaliseLocale, FixesTheCaseOfFiveCharactersAndLogsOtherLengths) {
  struct Case {
    const char* name;
    const char* input;
    const char* expected;
    bool logged;
  } cases[] = {
      {"lower", "en_us", "en_US", false},
      {"upper", "EN-us", "en-US", false},
      {"separator kept", "de.de", "de.DE", false},
      {"four", "enus", "enus", true},
      {"six", "en_USx", "en_USx", true},
      {"empty", "", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case, so the line count below belongs to that case alone.
    CapturedLog log;
    EXPECT_EQ(NormaliseLocale(c.input), c.expected);
    const auto lines = log.Lines();
    if (c.logged) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].level, kLogError);
      EXPECT_EQ(lines[0].message, std::string("Invalid locale specified, '") + c.input + "'");
    } else {
      EXPECT_TRUE(lines.empty());
    }
  }
}

TEST(GetValueAtPath, WalksMembersAndGivesEmptyForAnythingMissing) {
  const BindingProperty tree = Yaml("install:\n  globals:\n    region: NA\n  list: [1, 2]\n");
  EXPECT_EQ(GetValueAtPath(tree, "install/globals/region").AsString(), "NA");
  EXPECT_TRUE(GetValueAtPath(tree, "install/globals").IsStructure());
  EXPECT_TRUE(GetValueAtPath(tree, "missing").IsEmpty());
  EXPECT_TRUE(GetValueAtPath(tree, "missing/globals/region").IsEmpty());
  // A number in the path is not taken as a list index, so a list cannot be entered this way.
  EXPECT_TRUE(GetValueAtPath(tree, "install/list/0").IsEmpty());
  // Going below a scalar gives the empty value as well, so callers need not check each level
  // first.
  EXPECT_TRUE(GetValueAtPath(tree, "install/globals/region/deeper").IsEmpty());
}

TEST(WriteSettingsFile, WritesCrLfYamlWithFourSpacesAndNoDocumentStart) {
  ScratchFolder folder;
  // Neither "a" nor "b" exists yet; the save has to create both.
  const std::string path = folder / "a/b/settings.yaml";
  ASSERT_TRUE(WriteSettingsFile(Yaml("install:\n  globals:\n    region: NA\n"), path));
  // The string was read without quotes and is written with them, while the number in the next test
  // stays bare.
  EXPECT_EQ(ReadBytes(path), "install:\r\n    globals:\r\n        region: \"NA\"\r\n");
}

TEST(WriteSettingsFile, KeepsTheModeOfTheFileItReplacesAndLeavesNoTemporary) {
  ScratchFolder folder;
  const std::string path = folder / "settings.yaml";
  WriteBytes(path, "old\r\n");
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  ASSERT_TRUE(WriteSettingsFile(Yaml("a: 1\n"), path));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits. 0640 is not what a new file gets under the common umask of
  // 022, so the match shows that the old mode was carried over.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(ReadBytes(path), "a: 1\r\n");
  // One entry means just settings.yaml; a temporary file left behind would make it two.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder.Path()), fs::directory_iterator()), 1);
}

TEST(WriteSettingsFile, FailureNamesTheSettingsPath) {
  ScratchFolder folder;
  CapturedLog log;
  struct Case {
    const char* name;
    std::string path;
    BindingProperty tree;
    std::string reason;
  };
  const std::string folderPath = folder / "taken";
  fs::create_directories(folderPath);
  const std::string underFile = folder / "file/settings.yaml";
  WriteBytes(folder / "file", "x");
  // The cases fail at different stages. An empty tree fails before any file exists, a folder in
  // the way fails in the write, and a file used as a parent fails in the open. Each message must
  // give the settings path and not that of a temporary file.
  Case cases[] = {
      {"nothing to write", folder / "empty.yaml", BindingProperty(),
       "Failed to serialize BindingProperty."},
      {"a folder is in the way", folderPath, Yaml("a: 1\n"),
       "Couldn't write file: " + folderPath + ": Is a directory"},
      {"parent is a file", underFile, Yaml("a: 1\n"),
       "Couldn't open file: " + underFile + ": Not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(WriteSettingsFile(c.tree, c.path));
    CapturedLog::Line line;
    EXPECT_TRUE(log.Find("Failed to save settings file: \"" + c.path + "\" - " + c.reason + ".",
                         &line));
  }
  EXPECT_FALSE(fs::exists(folder / "empty.yaml"));
  // The two entries are the folder "taken" and the file "file", both made by the test, so no
  // failed save left anything.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder.Path()), fs::directory_iterator()), 2);
}

// Far beyond the 4 KiB file-size limit of the child.
BindingProperty BigTree() {
  // 2000 values of 64 characters are 128000 bytes before keys and line ends are counted, against a
  // limit of 4096.
  BindingProperty tree;
  BindingProperty& install = tree["install"];
  for (int i = 0; i < 2000; ++i) {
    install["key" + std::to_string(i)] = std::string(64, 'x');
  }
  return tree;
}

// Also run by itself as its own child under "prlimit --fsize" (the
// variables name the file and whether SIGXFSZ is ignored).
TEST(WriteSettingsFile, FullDiskLeavesTheOldFileWhole) {
  // The variable is set for the child alone. Returning from this branch keeps the child from
  // starting children of its own.
  if (const char* childPath = std::getenv("KEST_SETTINGS_CHILD_PATH")) {
    // By default SIGXFSZ ends the process; when it is ignored, the write returns an error instead.
    // If the save then reported success, the expectation below would fail and the child would exit
    // with a nonzero status, which the parent checks.
    if (std::getenv("KEST_SETTINGS_CHILD_IGNORE_XFSZ") != nullptr) ::signal(SIGXFSZ, SIG_IGN);
    EXPECT_FALSE(WriteSettingsFile(BigTree(), childPath));
    return;
  }
  ScratchFolder folder;
  const std::string path = folder / "settings.yaml";
  ASSERT_TRUE(WriteSettingsFile(
      Yaml("install:\n  patcher:\n    client_migrated: true\n  telemetry:\n    installation_id: "
           "abc\n"),
      path));
  const std::string before = ReadBytes(path);
  // readlink adds no terminator, so the zeroed buffer and the size less one provide it.
  char self[PATH_MAX] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  // prlimit replaces itself with the test binary, so the wait status is that of the test itself.
  // The filter limits the child to this one test.
  const std::vector<std::string> argv = {
      "/usr/bin/prlimit", "--fsize=4096", "--", self,
      "--gtest_filter=WriteSettingsFile.FullDiskLeavesTheOldFileWhole"};
  // A process that takes the signal dies in the middle of the write; one
  // that ignores it sees the write fail. The child's own output goes where
  // the size limit does not apply (an output file already past it would end
  // the child at its first line).
  const int killed = RunChild(argv, {"KEST_SETTINGS_CHILD_PATH=" + path}, "/dev/null");
  EXPECT_TRUE(WIFSIGNALED(killed) && WTERMSIG(killed) == SIGXFSZ) << killed;
  EXPECT_EQ(ReadBytes(path), before);

  const int failed = RunChild(argv, {"KEST_SETTINGS_CHILD_PATH=" + path,
                                     "KEST_SETTINGS_CHILD_IGNORE_XFSZ=1"}, "/dev/null");
  EXPECT_TRUE(WIFEXITED(failed) && WEXITSTATUS(failed) == 0) << failed;
  EXPECT_EQ(ReadBytes(path), before);
}

// Only "<name>.<pid>.<n>.tmp" of a process that no longer runs goes; the
// files of running processes, other names and other settings files stay.
TEST(RemoveDeadSaveFiles, RemovesTheSaveFilesOfEndedProcessesOnly) {
  ScratchFolder folder;
  const std::string path = folder / "settings.yaml";
  WriteBytes(path, "a: 1\r\n");
  // The child exits at once and is then waited for. Until it is reaped it would still hold its
  // process id as a zombie and could pass for running. _exit keeps it from running the exit
  // handlers and flushing the buffers copied from the parent.
  const pid_t child = fork();
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  waitpid(child, nullptr, 0);
  const std::string ended = std::to_string(child);
  // The parent of the test serves as a process that is running and is not the caller.
  const std::string running = std::to_string(getppid());
  struct Case {
    const char* name;
    std::string file;
    bool removed;
  } cases[] = {
      {"an ended process's save", "settings.yaml." + ended + ".0.tmp", true},
      {"a later save of it", "settings.yaml." + ended + ".17.tmp", true},
      {"a running process's save", "settings.yaml." + running + ".0.tmp", false},
      {"no save number", "settings.yaml." + ended + ".tmp", false},
      {"a letter in it", "settings.yaml." + ended + ".x.tmp", false},
      {"another settings file", "other.yaml." + ended + ".0.tmp", false},
      {"a longer name", "settings.yaml.bak." + ended + ".0.tmp", false},
      {"not a temporary file", "settings.yaml." + ended + ".0", false},
      {"the file moved aside", "settings.yaml.unreadable", false},
  };
  for (const Case& c : cases) WriteBytes(folder / c.file, "x");
  RemoveDeadSaveFiles(path);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fs::exists(folder / c.file), !c.removed);
  }
  // The settings file itself shares the prefix of the names being removed and must come through
  // unchanged.
  EXPECT_EQ(ReadBytes(path), "a: 1\r\n");
}

}  // namespace
}  // namespace Kest::Client
