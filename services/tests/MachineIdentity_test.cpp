/*
 * Runs GetMachineId and MachineSettingsFile on temporary folders, then compares the returned id or
 * failure word, the bytes left on disk and the captured log. The MachineId fixture redirects both
 * settings folders through process-wide state, so each test depends on its SetUp and TearDown
 * pair. Failures come either from real paths that cannot work or from file system objects that
 * take effect while they are alive. The MachineSettingsFile tests do without the fixture and call
 * Set, Save, Load and Find directly.
 */
#include "services/MachineIdentity.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Logger.h"
#include "foundation/tests/CapturedLog.h"
#include "foundation/tests/FilesTestSupport.h"
#include "platform/SpecialFolder.h"
#include "platform/Win32Error.h"
#include "services/MachineSettingsFile.h"

namespace Kest {
namespace {

// Binary mode keeps CR and NUL bytes as stored. A file that cannot be opened reads as an empty
// string, the same as an empty file.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// In Base64, 16 bytes give 22 characters and two "=" of padding, 24 in all. The size is tested
// first because substr(22) throws on a string shorter than 22.
bool LooksLikeNewId(const std::string& id) {
  return id.size() == 24 && id.substr(22) == "==" && IsValidMachineId(id);
}

// The machine-wide folder and the user's folder both point into a
// temporary folder.
class MachineId : public ::testing::Test {
 protected:
  // Only paths are set here; neither folder is created, so a test starts without a settings file
  // until it calls WriteConfig.
  void SetUp() override {
    SetMinimumLogLevel(kLogOkay);
    common = temp / "common";
    user = temp / "user";
    Platform::SetCommonAppDataFolder(common);
    // The value is copied before setenv, which may invalidate the pointer getenv returned. hadXdg
    // keeps an unset variable apart from one set to nothing, so TearDown can restore either state.
    const char* old = std::getenv("XDG_CONFIG_HOME");
    if (old != nullptr) savedXdg = old;
    hadXdg = old != nullptr;
    ::setenv("XDG_CONFIG_HOME", user.c_str(), 1);
    file = common + "/Kest Works/machine.cfg";
  }
  void TearDown() override {
    Platform::SetCommonAppDataFolder("");
    if (hadXdg) {
      ::setenv("XDG_CONFIG_HOME", savedXdg.c_str(), 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
    SetMinimumLogLevel(kLogWarn);
  }

  // The relative path has to spell the same place as the file member, or the tests would write one
  // file and read another.
  void WriteConfig(const std::string& content) { temp.Write("common/Kest Works/machine.cfg", content); }

  // Messages keep the order they were logged in, so tests can index them as a sequence of
  // failures.
  std::vector<std::string> ErrorLines() const {
    std::vector<std::string> errors;
    for (const auto& line : log.Lines()) {
      if (line.level == kLogError) errors.push_back(line.message);
    }
    return errors;
  }

  CapturedLog log;
  TestSupport::TempDir temp;
  std::string common, user, file, savedXdg;
  bool hadXdg = false;
};

TEST_F(MachineId, FirstRunCreatesTheFolderAndStoresANewId) {
  const std::string id = GetMachineId();
  EXPECT_TRUE(LooksLikeNewId(id)) << id;
  EXPECT_EQ(ReadAll(file), "machine_id = " + id + "\n");
  CapturedLog::Line line;
  ASSERT_TRUE(log.Find("Generating new machine id", &line));
  EXPECT_EQ(line.level, kLogAlways);
  EXPECT_TRUE(ErrorLines().empty());
  // A second call must find the stored id; generating again would give a different one.
  EXPECT_EQ(GetMachineId(), id);
}

TEST_F(MachineId, StoredIdInAnyCaseIsReadAndNotRewritten) {
  WriteConfig("Machine_ID=abc");
  // The stored line has no spaces around "=" and no newline. A save writes "key = value" and a
  // newline, so the text shows a rewrite even if the clock is too coarse to.
  const auto before = std::filesystem::last_write_time(file);
  EXPECT_EQ(GetMachineId(), "abc");
  EXPECT_EQ(ReadAll(file), "Machine_ID=abc");
  EXPECT_EQ(std::filesystem::last_write_time(file), before);
}

TEST_F(MachineId, UnusableStoredIdIsReplacedAndOtherKeysKept) {
  struct Case {
    const char* name;
    std::string stored;
  } cases[] = {
      {"a failure word", "machine_id = FILE_SAVE_FAILED"},
      {"an empty value", "machine_id ="},
      {"no key at all", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The input also checks the rewrite's format: keys come out sorted, "Alpha=2" gains its
    // spaces, and the CR before the newline is dropped.
    WriteConfig("zeta = 1\n" + c.stored + "\nAlpha=2\r\n");
    const std::string id = GetMachineId();
    EXPECT_TRUE(LooksLikeNewId(id)) << id;
    EXPECT_EQ(ReadAll(file), "Alpha = 2\nmachine_id = " + id + "\nzeta = 1\n");
  }
}

TEST_F(MachineId, CommentsAreSkippedAndLinesWithoutEqualsLogged) {
  WriteConfig("# machine_id = hash\n; machine_id = semi\n  words without equals \n"
              "machine_id = kept = too\n");
  // The line splits at its first "=", so later ones belong to the value: "machine_id = kept = too"
  // gives "kept = too".
  EXPECT_EQ(GetMachineId(), "kept = too");
  const auto errors = ErrorLines();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "Skipping invalid line in launcher config file: words without equals");
}

TEST_F(MachineId, UserFolderTakesOverWhenTheMachineFolderCannotBeMade) {
  // A regular file stands where a folder is needed, so creating anything below it fails even for
  // root, which permission bits would not stop.
  temp.Write("plain", "x");
  Platform::SetCommonAppDataFolder(temp / "plain/below");  // ENOTDIR
  const std::string id = GetMachineId();
  EXPECT_TRUE(LooksLikeNewId(id)) << id;
  EXPECT_EQ(ReadAll(user + "/Kest Works/machine.cfg"), "machine_id = " + id + "\n");
  CapturedLog::Line line;
  EXPECT_TRUE(log.Find("Failed to get folder path for id, '35'", &line));
}

TEST_F(MachineId, NoUsableFolderGivesTheSecondFailureWord) {
  temp.Write("plain", "x");
  Platform::SetCommonAppDataFolder(temp / "plain/below");
  ::setenv("XDG_CONFIG_HOME", (temp / "plain/user").c_str(), 1);
  // Both folders now lie below a regular file, so no folder path can be had at all. /proc does
  // exist, so the next call gets one step further and fails at making the subfolder.
  EXPECT_EQ(GetMachineId(), "GET_FOLDER_PATH_FAILED");
  ::setenv("XDG_CONFIG_HOME", "/proc", 1);  // no folder can be made there
  EXPECT_EQ(GetMachineId(), "FOLDER_CREATION_FAILED");
  CapturedLog::Line line;
  EXPECT_TRUE(log.Find("Failed to create machine settings folder, '", &line));
}

TEST_F(MachineId, FolderLeavingNoRoomForTheFileNameIsTooLong) {
  // folder + "/Kest Works" takes 255 bytes: the buffer holds it, but not
  // "/machine.cfg" on top.
  std::string folder = temp.path() + "/";
  // With a temporary path of 20 bytes, folder holds 21 and "/Kest Works" takes 11, leaving room =
  // 223. The file name's 12 bytes would then bring 255 to 267. The subtraction is unsigned, so the
  // temporary path must not exceed 243 bytes.
  const size_t room = 255 - folder.size() - std::string("/Kest Works").size();
  folder += std::string(room, 'd');
  Platform::SetCommonAppDataFolder(folder);
  EXPECT_EQ(GetMachineId(), "PATH_TOO_LONG");
  const auto errors = ErrorLines();
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[0].rfind("Machine Settings path too long, '", 0), 0u);
  EXPECT_EQ(errors[1], "Could not load or create settings file.");
  EXPECT_EQ(errors[2], "Machine id \"PATH_TOO_LONG\" is not valid.");

  // When even the maker's folder does not fit, the user's folder is used.
  Platform::SetCommonAppDataFolder(temp.path() + "/" + std::string(250, 'e'));
  // 250 letters plus the temporary path, a slash and the 11 bytes of "/Kest Works" pass 255 before
  // the file name is added. That failure comes early enough for the fallback, unlike the one
  // above, which returned its failure word.
  EXPECT_TRUE(LooksLikeNewId(GetMachineId()));
  CapturedLog::Line line;
  EXPECT_TRUE(log.Find("Failed to create path name (too long), '", &line));
}

TEST_F(MachineId, WriteErrorIsASaveFailure) {
  TestSupport::FailingFileSystem fs;
  fs.failWritesWithErrno = ENOSPC;
  EXPECT_EQ(GetMachineId(), "FILE_SAVE_FAILED");
  const auto errors = ErrorLines();
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[0], "Error saving machine settings file, '" + file + "'");
  EXPECT_EQ(errors[2], "Machine id \"FILE_SAVE_FAILED\" is not valid.");
}

// Refuses to open one exact path and passes other opens to the base FileSystem. The last error is
// set along with the -1 because the caller's log message reports it.
class FailingOpen : public TestSupport::FailingFileSystem {
 public:
  std::string failOpen;
  int Open(const char* path, int flags, mode_t mode) override {
    if (failOpen == path) {
      Platform::SetLastErrorFromErrno(EACCES);
      return -1;
    }
    return FileSystem::Open(path, flags, mode);
  }
};

TEST_F(MachineId, UnreadableFileIsALoadFailure) {
  WriteConfig("machine_id = abc\n");
  // Created after WriteConfig, so the file exists and is readable, and the failure can come only
  // from this layer. The 5 in the expected message is the error code EACCES is turned into.
  FailingOpen fs;
  fs.failOpen = file;
  EXPECT_EQ(GetMachineId(), "FILE_LOAD_FAILED");
  const auto errors = ErrorLines();
  ASSERT_GE(errors.size(), 2u);
  EXPECT_EQ(errors[0], "Failed to open settings file \"" + file + "\" for input because 5.");
  EXPECT_EQ(errors[1], "Failed loading '" + file + "', machine id will be 'FILE_LOAD_FAILED'");
}

TEST_F(MachineId, OddFilesGiveTheirPlainResults) {
  std::string many;
  // The id follows all of these lines, so finding "last" proves that the whole file was read.
  for (int i = 0; i < 100000; ++i) many += "key" + std::to_string(i) + " = " + std::to_string(i) + "\n";
  struct Case {
    const char* name;
    std::string content;
    std::string id;    // empty: a new one
    std::string kept;  // what the rewritten file holds
  } cases[] = {
      {"NUL bytes stay in the value", std::string("machine_id = a\0b\n", 17), std::string("a\0b", 3), ""},
      {"CR-only lines are one line", "other=1\rmachine_id=xyz\r", "",
       "other = 1\rmachine_id=xyz\n"},
      {"100,000 lines", many + "MACHINE_ID = last\n", "last", ""},
  };
  // In the CR case only LF ends a line, so the text splits once, at the first "=". The key is
  // "other", its value runs on through "machine_id=xyz", and the final CR is trimmed. No id is
  // found, so a new one is made.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteConfig(c.content);
    const std::string id = GetMachineId();
    if (c.id.empty()) {
      EXPECT_TRUE(LooksLikeNewId(id)) << id;
    } else {
      EXPECT_EQ(id, c.id);
    }
    EXPECT_NE(ReadAll(file).find(c.kept), std::string::npos);
  }
}

TEST(MachineSettingsFile, SaveWithoutPathAndLoadOfMissingFileFail) {
  CapturedLog log;
  MachineSettingsFile nowhere("");
  EXPECT_FALSE(nowhere.Save());
  MachineSettingsFile missing("/nonexistent/kest/machine.cfg");
  EXPECT_FALSE(missing.Load());
  CapturedLog::Line line;
  EXPECT_TRUE(log.Find("Trying to save a file without a path.", &line));
  EXPECT_TRUE(log.Find("Settings file \"/nonexistent/kest/machine.cfg\" does not exist, and was not opened.", &line));
}

// The files of a folder, sorted.
std::vector<std::string> Entries(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  // directory_iterator gives no fixed order, so lists can be compared only once sorted.
  std::sort(names.begin(), names.end());
  return names;
}

// A save puts the new text on the disk before it replaces the file, and
// syncs the folder after. Whatever step fails, or is the first of a kill
// (it and every later step failing), the file is the old one until the
// rename and the new one after it, never empty or cut; a failed save
// removes its temporary file and keeps the step's reason.
TEST(MachineSettingsFile, AFailureOrAKillAtEachStepOfASaveLeavesAWholeFile) {
  TestSupport::TempDir temp;
  const std::string file = temp / "machine.cfg";
  const std::string pid = "." + std::to_string(::getpid()) + ".";
  // Makes step names the same in every run: the folder becomes "folder", and with process id 1234
  // "machine.cfg.1234.tmp" becomes "machine.cfg.tmp".
  const auto name = [&](const std::string& path) {
    if (path == temp.path()) return std::string("folder");
    std::string last = std::filesystem::path(path).filename().string();
    if (const size_t at = last.find(pid); at != std::string::npos) last.replace(at, pid.size(), ".");
    return last;
  };
  // One object serves every save below. Save writes just the entries held in memory and merges
  // nothing from disk, so "zeta = 1" is gone after a successful save.
  MachineSettingsFile settings(file);
  settings.Set("machine_id", "ZmlsbGVkIGJ5IGEgc2F2ZQ==");
  const std::string saved = "machine_id = ZmlsbGVkIGJ5IGEgc2F2ZQ==\n";
  const std::vector<std::string> order = {
      "open machine.cfg.tmp", "write machine.cfg.tmp", "sync machine.cfg.tmp",
      "close machine.cfg.tmp", "rename machine.cfg.tmp machine.cfg",
      "open folder", "sync folder", "close folder",
  };
  struct Start {
    const char* name;
    std::optional<std::string> text;  // none: no file
  } starts[] = {
      {"the first start: no file", std::nullopt},
      {"a file without an id", "zeta = 1\n"},
  };
  for (const Start& start : starts) {
    SCOPED_TRACE(start.name);
    // Clears the whole folder, since a kill run may leave its temporary file behind for the next
    // pass.
    const auto reset = [&] {
      for (const std::string& entry : Entries(temp.path())) std::filesystem::remove(temp / entry);
      if (start.text) temp.Write("machine.cfg", *start.text);
    };
    // A missing file must differ from an empty one here, and ReadAll alone returns the same for
    // both.
    const auto content = [&]() -> std::optional<std::string> {
      if (!std::filesystem::exists(file)) return std::nullopt;
      return ReadAll(file);
    };
    reset();
    std::vector<std::string> steps;
    {
      // This run names no step to fail; it records the sequence that the loop below then breaks
      // one step at a time.
      TestSupport::StepFileSystem layer(name);
      ASSERT_TRUE(settings.Save());
      steps = layer.Steps();
    }
    EXPECT_EQ(steps, order);
    EXPECT_EQ(content(), saved);
    // Every step the save took fails in turn, whatever the order it took them in.
    const auto rename = std::find(steps.begin(), steps.end(), "rename machine.cfg.tmp machine.cfg");
    for (auto step = steps.begin(); step != steps.end(); ++step) {
      for (const bool kill : {false, true}) {
        SCOPED_TRACE((kill ? "killed at " : "failed at ") + *step);
        reset();
        bool done = true;
        {
          TestSupport::StepFileSystem layer(name, *step, ENOSPC, kill);
          done = settings.Save();
          // Proves the chosen step was reached, so a pass cannot come from a save that never hit
          // the failure.
          EXPECT_TRUE(layer.Failed());
        }
        // Strictly after: a failure at the rename itself leaves the old file, while one at "open
        // folder", the next step, already finds the new text in place.
        const bool renamed = rename != steps.end() && step > rename;
        EXPECT_EQ(content(), renamed ? std::optional<std::string>(saved) : start.text);
        // A killed process returns nothing and cleans up nothing, so the result, last error and
        // leftovers are checked for plain failures only.
        if (kill) continue;
        // The folder's close comes after its sync: nothing is lost there.
        EXPECT_EQ(done, *step == "close folder");
        // ENOSPC must still be the last error after the temporary file's removal, which could
        // otherwise overwrite it.
        if (!done) EXPECT_EQ(Platform::GetLastError(), Platform::kErrorDiskFull);
        // Starting with no file, a failure at the write leaves the folder empty, but one at "sync
        // folder" leaves machine.cfg, as the rename is not undone.
        EXPECT_EQ(Entries(temp.path()),
                  start.text || renamed ? std::vector<std::string>{"machine.cfg"}
                                        : std::vector<std::string>{});
      }
    }
  }
}

TEST(MachineSettingsFile, SetKeepsTheFirstLetterCase) {
  MachineSettingsFile settings("x");
  // Keys match without regard to case, so the second Set replaces the value but not the stored
  // spelling. The empty key is an entry of its own and sorts first, which makes two entries.
  settings.Set("Machine_ID", "1");
  settings.Set("machine_id", "2");
  settings.Set("", "empty key");
  ASSERT_EQ(settings.Entries().size(), 2u);
  EXPECT_EQ(settings.Entries().count("MACHINE_ID"), 1u);
  EXPECT_EQ(settings.Entries().begin()->first, "");
  EXPECT_EQ(*settings.Find("mAcHiNe_Id"), "2");
  EXPECT_EQ(std::next(settings.Entries().begin())->first, "Machine_ID");
}

}  // namespace
}  // namespace Kest
