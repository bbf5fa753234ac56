/*
 * Builds throwaway installations on disk and checks which release gets started, with which
 * arguments, which tags are left behind and which error code comes back. The fixture's release
 * "executable" is a shell script, so a test lays out releases and tags, calls a launch function
 * and then reads what the script recorded. The script may still be running when the launch call
 * returns, so the reading side polls for its file, while tests that expect no start look just
 * once. The last two tests need no installation: one runs the error report in death tests, the
 * other checks folder rules from tables of paths.
 */
#include "kClient/update/VersionLauncher.h"

#include "kClient/RunResultAction.h"
#include "kClient/process/ShellError.h"
#include "platform/FileSystem.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/tests/CapturedLog.h"
#include "foundation/tests/FilesTestSupport.h"
#include "platform/UiRecorder.h"

namespace Kest::Client {
namespace {

namespace fs = std::filesystem;

constexpr const char* kProjectReleases = "KUPS/projects/vantor/releases/";

// A legacy project "vantor" whose release executables record their
// arguments and working directory, one a line, in "started.txt" at the root.
class LauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    identity_.solutionName = "vantor";
    identity_.projectName = "vantor";
    identity_.executableName = "VantorClient.exe";
    identity_.installRoot = dir_.path();
    identity_.launcherMode = true;
    // The launch messages that tests look up in log_ must pass the threshold, so it is set before
    // the test body runs. TearDown sets it to kLogWarn afterwards.
    SetMinimumLogLevel(kLogOkay);
  }
  void TearDown() override { SetMinimumLogLevel(kLogWarn); }
  // printf repeats its format for each argument, which gives one line per argument and the working
  // directory last. The output goes to "started.tmp" and is then renamed within the same folder,
  // so Started() can never see "started.txt" half written. The paths stand in single quotes, so
  // the temporary folder's path must not contain one.
  std::string Script() const {
    return "#!/bin/sh\nprintf '%s\\n' \"$@\" \"$(pwd)\" > '" + (dir_ / "started.tmp") +
           "'\nmv '" + (dir_ / "started.tmp") + "' '" + (dir_ / "started.txt") + "'\n";
  }
  // A release with "S_OK" (when ok) and an executable in its deploy folder.
  void Release(const std::string& version, bool ok = true, bool executable = true) {
    const std::string base = std::string(kProjectReleases) + version;
    dir_.MakeDir(base + "/deploy");
    if (ok) dir_.Write(base + "/S_OK", "");
    if (executable) {
      // fs::permissions replaces the whole mode by default, so the script ends up readable,
      // writable and executable for its owner alone.
      fs::permissions(dir_.Write(base + "/deploy/VantorClient.exe", Script()),
                      fs::perms::owner_all);
    }
  }
  // A tag is an empty file beside the deploy folder, not inside it. Its presence is all that
  // Tagged looks at.
  void Tag(const std::string& version, const char* tag) {
    dir_.Write(std::string(kProjectReleases) + version + "/" + tag, "");
  }
  bool Tagged(const std::string& version, const char* tag) const {
    return fs::exists(dir_ / (std::string(kProjectReleases) + version + "/" + tag));
  }
  // The started executable's lines (arguments, then its working directory);
  // empty when nothing started within 10 s.
  std::vector<std::string> Started(bool wait = true) const {
    const std::string file = dir_ / "started.txt";
    // At most 1000 rounds of 10 ms make up the 10 s. With wait false the loop ends before its
    // first round and the file is read as it is, so a test that expects no start loses no time. If
    // the file does not exist, the stream fails to open, getline stops at once and the result is
    // empty.
    for (int i = 0; wait && i < 1000 && !fs::exists(file); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::vector<std::string> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::string Deploy(const std::string& version) const {
    return dir_ / (std::string(kProjectReleases) + version + "/deploy");
  }

  // Each test gets a fixture object of its own, so folder, captured log and identity are not
  // shared between tests.
  TestSupport::TempDir dir_;
  CapturedLog log_;
  ProductIdentity identity_;
};

TEST_F(LauncherTest, StartsTheRequestedRelease) {
  Release("0.0.0.1");
  Release("0.0.0.2");
  const std::vector<std::string> arguments = {"--headless", "--release-that-triggered-restore=x"};
  EXPECT_EQ(Launch(identity_, arguments, InstalledRelease{UINT32_MAX, true}), nullptr);
  // The old restore argument is dropped, the caller's other argument keeps its place and the
  // chosen release is appended. The last line proves that the process runs in the release's deploy
  // folder.
  EXPECT_EQ(Started(), (std::vector<std::string>{"--headless", "--release=0.0.0.2",
                                                 Deploy("0.0.0.2")}));
  CapturedLog::Line line;
  EXPECT_TRUE(log_.Find("Launching release '0.0.0.2'.", &line));
}

TEST_F(LauncherTest, RestoreBackupRunsTheBackupRelease) {
  Release("0.0.0.1");
  Release("0.0.0.2");
  Tag("0.0.0.2", kRestoreBackupTag);
  Tag("0.0.0.1", kPerformedUpdateTag);
  const std::vector<std::string> arguments = {"--release=0.0.0.2",
                                              "--release-that-triggered-restore=x", "--foo"};
  EXPECT_EQ(Launch(identity_, arguments, InstalledRelease{2, true}), nullptr);
  EXPECT_EQ(Started(), (std::vector<std::string>{"--foo", "--release-that-triggered-restore=0.0.0.2",
                                                 "--release=0.0.0.1", Deploy("0.0.0.1")}));
  CapturedLog::Line line;
  EXPECT_TRUE(log_.Find(
      "RestoreBackup tag detected for release \"0.0.0.2\", attempting to run backup release.",
      &line));
}

TEST_F(LauncherTest, BackupWithoutPerformedUpdateIsTheNewestRelease) {
  Release("0.0.0.1");
  Release("0.0.0.2");
  Tag("0.0.0.2", kRestoreBackupTag);
  // With no performed-update tag anywhere, the search settles on the newest release even though
  // that one carries the restore tag. Both arguments below therefore name 0.0.0.2.
  EXPECT_EQ(FindBackupRelease(identity_)->ToString(), "0.0.0.2");
  EXPECT_EQ(Launch(identity_, {}, InstalledRelease{2, true}), nullptr);
  EXPECT_EQ(Started(), (std::vector<std::string>{"--release-that-triggered-restore=0.0.0.2",
                                                 "--release=0.0.0.2", Deploy("0.0.0.2")}));
}

TEST_F(LauncherTest, DamagedReleasesTriggerRecovery) {
  struct Case {
    const char* name;
    bool ok;
    const char* tag;
    bool executable;
  };
  // Each row spoils one condition and leaves the other two in order, so a failing row points to
  // the check that broke.
  const Case cases[] = {
      {"soft repair tag", true, kSoftRepairTag, true},
      {"no S_OK", false, nullptr, true},
      {"no executable", true, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Recovery leaves tags in the release folder. Without a fresh start, the soft repair tag from
    // the first row would trigger recovery in the later rows whatever their own damage.
    fs::remove_all(dir_ / "KUPS");
    Release("0.0.0.3", c.ok, c.executable);
    if (c.tag) Tag("0.0.0.3", c.tag);
    const std::unique_ptr<CodedError> error = Launch(identity_, {}, InstalledRelease{3, true});
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code, kLaunchRecovery);
    EXPECT_TRUE(Tagged("0.0.0.3", kSoftRepairTag));
    EXPECT_TRUE(Tagged("0.0.0.3", kRestoreBackupTag));
    // "started.txt" lies at the root, outside the KUPS folder removed above, so a start in an
    // earlier row would show here as well.
    EXPECT_TRUE(Started(false).empty());
  }
}

TEST_F(LauncherTest, InstallerWithoutExecutableShowsTheMessageBox) {
  // Cleared first, so that the single item counted below can only come from this launch.
  Platform::ClearRecordedUiItems();
  // No release is passed and none exists on disk. The result is still null: the message box is the
  // whole outcome, and no folder is created on the way.
  EXPECT_EQ(Launch(identity_, {}, std::nullopt), nullptr);
  const std::vector<Platform::UiItem> items = Platform::RecordedUiItems();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].kind, "message-box");
  EXPECT_EQ(items[0].Get("caption"), "Vantor Client Error");
  EXPECT_EQ(items[0].Get("text"),
            "Vantor Saga has encountered a problem. Please re-install Vantor Saga to try again.");
  EXPECT_FALSE(fs::exists(dir_ / "KUPS"));
}

TEST_F(LauncherTest, AnExecutableThatCannotStartIsAFatalCode) {
  Release("0.0.0.1");
  // A folder in the executable's place: no execute bit the launcher sets
  // makes it start.
  const std::string executable = Deploy("0.0.0.1") + "/VantorClient.exe";
  // The script has to go first, because create_directory cannot put a folder where a file of that
  // name exists.
  fs::remove(executable);
  fs::create_directory(executable);
  const std::unique_ptr<CodedError> error = Launch(identity_, {}, InstalledRelease{1, true});
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, kLaunchReleaseFailed);
  const std::string chain = ErrorChainText(*error);
  // The chain must hold both the outer and the inner context. The second fragment stops at the
  // opening quote because the temporary path after it differs from run to run.
  EXPECT_NE(chain.find("Failed to run the release."), std::string::npos) << chain;
  EXPECT_NE(chain.find("Failed to run latest release (path=\""), std::string::npos) << chain;
  // Unlike an executable that is absent, one that exists but does not start is not treated as
  // damage, so no repair is requested.
  EXPECT_FALSE(Tagged("0.0.0.1", kSoftRepairTag));
}

TEST_F(LauncherTest, LaunchSoftRepairMarksTheSwitchAndStartsTheRoot) {
  Release("0.0.0.1");
  fs::permissions(dir_.Write("VantorClient.exe", Script()), fs::perms::owner_all);
  const std::vector<std::string> arguments = {"--release=0.0.0.1",
                                              "--release-that-triggered-restore=0.0.0.2", "--x"};
  // "deploy/.." resolves to the release folder itself, which is where both tags are expected
  // below.
  EXPECT_EQ(LaunchSoftRepair(identity_, arguments, Deploy("0.0.0.1") + "/.."), nullptr);
  // The root executable gets neither release argument, old or new, and runs in the root folder.
  EXPECT_EQ(Started(), (std::vector<std::string>{"--x", dir_.path()}));
  EXPECT_TRUE(Tagged("0.0.0.1", kSoftRepairTag));
  EXPECT_TRUE(Tagged("0.0.0.1", kRestoreBackupTag));

  fs::remove(dir_ / "VantorClient.exe");
  // With the root executable gone, the start itself fails. No folder to mark is passed this time.
  std::unique_ptr<CodedError> error = LaunchSoftRepair(identity_, arguments, std::nullopt);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, kLaunchRootFailed);
  ReportLaunchFailure("not fatal", std::move(error));  // code 2 only releases the error
}

TEST_F(LauncherTest, LegacyRestartRelaunchesTheRelease) {
  Release("0.0.0.1");
  Release("0.0.0.2");
  const std::vector<std::string> initial = {"--release=0.0.0.2", "--x"};
  const DeadMansSwitch none;
  const BindingProperty system;
  const RunResultContext context{identity_, initial, true, none, system, "0.0.0.1"};
  EXPECT_EQ(ActOnRunResult(RunResult{kRunRestart, ""}, context), 0);
  EXPECT_EQ(Started(), (std::vector<std::string>{"--x", "--post-restart", "--release=0.0.0.1",
                                                 Deploy("0.0.0.1")}));
}

// The first stat of `file` finds a regular file that is not there.
class VanishingFile : public Platform::FileSystem {
 public:
  // Puts itself in place of the current file system and keeps the previous one for the destructor,
  // so nested instances must be destroyed in reverse order.
  explicit VanishingFile(std::string file) : file_(std::move(file)) {
    previous_ = Platform::SetFileSystem(this);
  }
  ~VanishingFile() override { Platform::SetFileSystem(previous_); }
  bool Status(const char* path, Platform::FileStatus* out) override {
    // The comparison is on the exact text, so the path must be spelled as the launcher builds it.
    // Later queries, and those for other paths, get the real answer.
    if (!seen_ && file_ == path) {
      seen_ = true;
      *out = Platform::FileStatus{};
      return true;
    }
    return FileSystem::Status(path, out);
  }

 private:
  std::string file_;
  bool seen_ = false;
  Platform::FileSystem* previous_ = nullptr;
};

TEST_F(LauncherTest, AFileGoneBetweenCheckAndStartIsMissingNotUnstartable) {
  // The folder is real but holds no executable: the faked first check succeeds, and whatever looks
  // again finds nothing.
  const std::string deploy = dir_.MakeDir("deploy");
  VanishingFile vanishing(deploy + "/VantorClient.exe");
  const std::unique_ptr<CodedError> error = RunRelease(identity_, deploy, {});
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, kLaunchFileMissing);
  EXPECT_NE(error->Message().find("existed before attempt to run but no longer exists"),
            std::string::npos)
      << error->Message();
}

// Past the longest command line the spawn is refused although the file is
// there: code 3 below, a failed release (code 1) above.
TEST_F(LauncherTest, OverlongArgumentsAreRefusedWithoutStarting) {
  Release("0.0.0.1");
  // This one argument is past the limit by itself, whatever the length of the executable's path.
  const std::vector<std::string> arguments = {std::string(32768, 'a')};
  std::unique_ptr<CodedError> error = RunRelease(identity_, Deploy("0.0.0.1"), arguments);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, kLaunchStartFailed);
  error = Launch(identity_, arguments, InstalledRelease{1, true});
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, kLaunchReleaseFailed);
  // A refused command line says nothing about the state of the release, so it must not be marked
  // for repair.
  EXPECT_FALSE(Tagged("0.0.0.1", kSoftRepairTag));
  EXPECT_TRUE(Started(false).empty());
}

// A release folder that links to a folder outside the installation: the
// recovery it triggers writes nothing there.
TEST_F(LauncherTest, RecoveryWritesNothingThroughALinkedReleaseFolder) {
  TestSupport::TempDir outside;
  outside.Write("keep", "keep");
  dir_.MakeDir(kProjectReleases);
  // The linked folder has no S_OK file and no deploy folder, so it counts as damaged, and recovery
  // would normally write its tags into it.
  fs::create_directory_symlink(outside.path(), dir_ / (std::string(kProjectReleases) + "0.0.0.3"));
  const std::unique_ptr<CodedError> error = Launch(identity_, {}, InstalledRelease{3, true});
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, kLaunchRecovery);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(outside.path())) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"keep"});
}

TEST(VersionLauncherReport, OnlyCodesZeroOneAndFourAreFatal) {
  // The threadsafe style runs the test binary again for each death test instead of continuing in a
  // plain fork, which matters when other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    int32_t code;
    const char* identifier;  // null: not fatal
  };
  const Case cases[] = {{0, "ALE-1111000B"}, {1, "ALE-1111000C"}, {2, nullptr}, {3, nullptr},
                        {4, "ALE-1111000A"}, {5, nullptr},        {6, nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // Reporting takes ownership of the error, so each call needs a new one.
    auto error = [&] {
      return MakeShellError("kClient\\VersionLauncher", 1, "F", "inner cause", c.code);
    };
    if (c.identifier == nullptr) {
      // Returning at all is the check here: a fatal report would end the test process.
      ReportLaunchFailure("Failed to switch.", error());
      continue;
    }
    EXPECT_DEATH(ReportLaunchFailure("Failed to switch.", error()),
                 std::string("Expression: ") + c.identifier +
                     "\n+Description: Failed to switch\\. Error Chain:\n.*inner cause");
  }
}

TEST(VersionLauncherQueries, ReleaseFolderChecks) {
  struct Case {
    const char* directory;
    bool versioned;
  };
  // The name of the parent folder decides, and only exactly "installer" gives false. A trailing
  // slash or backslashes make no difference, while "installers" is another name.
  const Case cases[] = {
      {"/r/KUPS/projects/p/releases/0.0.0.1/deploy", true},
      {"/r/KUPS/projects/p/releases/installer/deploy", false},
      {"/r/KUPS/projects/p/releases/installer/deploy/", false},
      {"/r/installers/deploy", true},
      {"C:\\r\\KUPS\\projects\\p\\releases\\installer\\deploy", false},
      {"/r/KUPS/projects/p/releases/Installer/deploy", true},  // names are exact
      {"/installer", true},  // the parent is the root
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsVersionedReleaseDirectory(c.directory), c.versioned) << c.directory;
  }
  struct RootCase {
    uint32_t kind;
    std::optional<InstalledRelease> release;
    std::string root;
  };
  // The release number holds one part per byte, highest first: 0x00000102 becomes 0.0.1.2. Kind 1
  // leads to "solutions" and kind 0 to "projects", both with the solution name. Without a release
  // the working directory is used.
  const RootCase roots[] = {
      {1, InstalledRelease{0x01020304, true}, "/r/KUPS/solutions/sln/releases/1.2.3.4/deploy/"},
      {0, InstalledRelease{0x00000102, true}, "/r/KUPS/projects/sln/releases/0.0.1.2/deploy/"},
      {1, std::nullopt, fs::current_path().string()},
      {1, InstalledRelease{}, fs::current_path().string()},  // the installer
  };
  for (const RootCase& c : roots) {
    ProductIdentity identity;
    identity.solutionName = "sln";
    identity.kind = c.kind;
    identity.installRoot = "/r";
    EXPECT_EQ(GetFileProviderRoot(identity, c.release), c.root);
  }
}

}  // namespace
}  // namespace Kest::Client
