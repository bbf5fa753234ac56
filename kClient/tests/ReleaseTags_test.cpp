/*
 * Exercises the tag files that mark the state of a release directory, the choice of a release, and
 * the dead man's switch built on both, all against real temporary directories. The fixture lays
 * out a fresh install root for each test, the tests call the launcher functions on it, and then
 * look at the disk as well as at the returned values. ArmDeadMansSwitch joins the two halves: it
 * picks a release directory and leaves or takes away the RestoreBackup tag there. The last test
 * starts its own binary again as a child, because the options it covers end the process.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/tests/CapturedLog.h"
#include "foundation/tests/FilesTestSupport.h"
#include "kClient/update/VersionLauncher.h"
#include "kClient/tests/SettingsTestSupport.h"

namespace Kest::Client {
namespace {

namespace fs = std::filesystem;
using KUPS::Common::ProductKind;
using SettingsTesting::RunChild;

// Relative to the install root. The trailing slash matters, since versions are appended to it
// directly.
constexpr const char* kReleases = "KUPS/projects/vantor/releases/";

// An install root holding the project "vantor" with the releases given.
class ReleaseTagsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    identity_.solutionName = "vantor";
    identity_.projectName = "vantor";
    identity_.installRoot = dir_.path();
  }
  // The empty S_OK file is what makes a release complete. With complete = false only the directory
  // exists, and the release queries must pass over it.
  std::string Release(const std::string& version, bool complete = true) {
    const std::string directory = dir_.MakeDir(kReleases + version);
    if (complete) dir_.Write(std::string(kReleases) + version + "/S_OK", "");
    return directory;
  }
  // Looks at the disk itself instead of calling HasReleaseTag, so a fault in that function can't
  // hide one in the code that writes tags.
  bool Tagged(const std::string& version, const char* tag = kRestoreBackupTag) const {
    return fs::exists(dir_ / (std::string(kReleases) + version + "/" + tag));
  }

  TestSupport::TempDir dir_;
  CapturedLog log_;
  ProductIdentity identity_;
};

TEST_F(ReleaseTagsTest, CreateCheckAndRemove) {
  const std::string release = Release("0.0.0.1");
  EXPECT_FALSE(HasReleaseTag(kRestoreBackupTag, release));
  EXPECT_EQ(CreateReleaseTag(kRestoreBackupTag, release), nullptr);
  EXPECT_TRUE(HasReleaseTag(kRestoreBackupTag, release));
  EXPECT_EQ(CreateReleaseTag(kRestoreBackupTag, release), nullptr);  // replaced
  EXPECT_EQ(RemoveReleaseTag(kRestoreBackupTag, release), nullptr);
  EXPECT_FALSE(HasReleaseTag(kRestoreBackupTag, release));
  EXPECT_EQ(RemoveReleaseTag(kRestoreBackupTag, release), nullptr);  // missing counts as removed

  // A tag that is a directory is no tag.
  dir_.MakeDir(std::string(kReleases) + "0.0.0.1/SOFT_REPAIR");
  EXPECT_FALSE(HasReleaseTag(kSoftRepairTag, release));

  // The parent directory does not exist, so the file can't be created. The failure comes back as
  // an error object, and its message must name the full path of the tag.
  const std::unique_ptr<CodedError> error = CreateReleaseTag(kOkTag, dir_ / "missing");
  ASSERT_NE(error, nullptr);
  EXPECT_NE(
      error->Message().find("Failed to create release tag file, \"" + (dir_ / "missing/S_OK") +
                            "\" (this can fail harmlessly when migrating vantor_client "
                            "from project to solution)."),
      std::string::npos)
      << error->Message();
}

// The link points at an existing regular file, so code that followed it would report the tag as
// present, empty the target, or delete the link. Creating and removing must fail instead, with
// link and target left as they were.
TEST_F(ReleaseTagsTest, NoTagIsReadWrittenOrRemovedThroughALink) {
  TestSupport::TempDir outside;
  const std::string target = outside.Write("target", "keep");
  const std::string release = Release("0.0.0.1");
  fs::create_symlink(target, release + "/RestoreBackup");

  EXPECT_FALSE(HasReleaseTag(kRestoreBackupTag, release));
  EXPECT_NE(CreateReleaseTag(kRestoreBackupTag, release), nullptr);
  EXPECT_NE(RemoveReleaseTag(kRestoreBackupTag, release), nullptr);
  // Nothing is returned here, so the checks on the target's content and on the link itself have to
  // show that it kept its hands off.
  MarkReleaseForRecovery(release);
  std::ifstream in(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");
  EXPECT_TRUE(fs::is_symlink(release + "/RestoreBackup"));
}

TEST_F(ReleaseTagsTest, RemoveTagFromReleasesStopsAtTheFirstFailure) {
  for (const char* version : {"0.0.0.1", "0.0.0.2", "0.0.0.3"}) {
    // No S_OK is written: removal goes by the version numbers it is given and does not ask whether
    // a release is complete.
    dir_.Write(std::string(kReleases) + version + "/RestoreBackup", "");
  }
  const std::string root = dir_ / "KUPS";
  const std::vector<uint32_t> versions = {1, 2, 3};
  TestSupport::FailingFileSystem failing;
  failing.failUnlink.insert(dir_ / (std::string(kReleases) + "0.0.0.2/RestoreBackup"));

  const std::unique_ptr<CodedError> error =
      RemoveTagFromReleases(root, "vantor", ProductKind::Project, versions, kRestoreBackupTag);
  ASSERT_NE(error, nullptr);
  EXPECT_NE(error->Message().find("Failed to remove tag, \"RestoreBackup\", at \"" +
                                  (dir_ / kReleases) + "0.0.0.2/\"."),
            std::string::npos)
      << error->Message();
  // The list is worked through in order: the first tag is gone, the second could not be unlinked,
  // and the third was not tried.
  EXPECT_FALSE(Tagged("0.0.0.1"));
  EXPECT_TRUE(Tagged("0.0.0.2"));
  EXPECT_TRUE(Tagged("0.0.0.3"));

  // With the failure lifted, the same full list can be passed again, so a caller need not remember
  // how far the earlier attempt got.
  failing.failUnlink.clear();
  EXPECT_EQ(
      RemoveTagFromReleases(root, "vantor", ProductKind::Project, versions, kRestoreBackupTag),
      nullptr);  // the missing first tag counts as removed
  EXPECT_FALSE(Tagged("0.0.0.3"));
  EXPECT_EQ(RemoveTagFromReleases(root, "vantor", ProductKind::Project, {}, kRestoreBackupTag),
            nullptr);
}

TEST_F(ReleaseTagsTest, MarkReleaseForRecoveryWritesBothTags) {
  const std::string release = Release("0.0.0.4");
  MarkReleaseForRecovery(release);
  EXPECT_TRUE(Tagged("0.0.0.4", kSoftRepairTag));
  EXPECT_TRUE(Tagged("0.0.0.4", kRestoreBackupTag));
}

TEST_F(ReleaseTagsTest, ReleaseQueries) {
  EXPECT_EQ(FindLatestRelease(identity_), std::nullopt);
  EXPECT_EQ(SelectRequestedRelease(true, {}, identity_), std::nullopt);
  // A default-constructed release stands for the installer, which has a folder name in place of a
  // version.
  EXPECT_EQ(ReleaseDirectory(identity_, InstalledRelease{}),
            dir_ / (std::string(kReleases) + "installer"));

  Release("0.0.0.1");
  Release("0.0.0.2");
  Release("0.0.0.3", false);
  ASSERT_TRUE(FindLatestRelease(identity_).has_value());
  EXPECT_EQ(FindLatestRelease(identity_)->ToString(), "0.0.0.2");
  EXPECT_EQ(ReleaseDirectory(identity_, *FindLatestRelease(identity_)),
            dir_ / (std::string(kReleases) + "0.0.0.2"));

  struct Case {
    bool legacy;
    std::vector<std::string> arguments;
    const char* expected;  // null for none
  };
  // Without the legacy flag the argument is ignored and nothing is selected. With it, a
  // well-formed request for a complete release wins, and everything else in the table falls back
  // to the newest complete one: no argument, an incomplete release, three parts, a word, 256 as a
  // part, or a relative path.
  const Case cases[] = {
      {false, {"--release=0.0.0.1"}, nullptr},
      {true, {"--release=0.0.0.1"}, "0.0.0.1"},
      {true, {}, "0.0.0.2"},
      {true, {"--release=0.0.0.3"}, "0.0.0.2"},  // incomplete
      {true, {"--release=1.2.3"}, "0.0.0.2"},
      {true, {"--release=installer"}, "0.0.0.2"},
      {true, {"--release=256.0.0.1"}, "0.0.0.2"},
      {true, {"--release=../x"}, "0.0.0.2"},
  };
  for (const Case& c : cases) {
    const std::optional<InstalledRelease> selected =
        SelectRequestedRelease(c.legacy, c.arguments, identity_);
    if (c.expected == nullptr) {
      EXPECT_EQ(selected, std::nullopt);
    } else {
      ASSERT_TRUE(selected.has_value()) << c.expected;
      EXPECT_EQ(selected->ToString(), c.expected);
    }
  }
}

TEST_F(ReleaseTagsTest, ArmDeadMansSwitch) {
  struct Case {
    const char* name;
    bool launcher;
    std::optional<InstalledRelease> requested;
    std::vector<std::string> arguments;
    // Sets RestoreBackup in both releases beforehand, whichever of them the case will choose.
    bool tagBefore;
    const char* directory;  // under kReleases, null for none
    // Separate from tagAfter: armed tells that this run set the tag, tagAfter whether it is still
    // on disk at the end. An exempt run gives true and false, because its tag is set first and
    // then taken away. If the tag was there before, even an exempt run leaves it and reports
    // false.
    bool armed;
    bool tagAfter;
  };
  const InstalledRelease first{1, true};
  const Case cases[] = {
      {"launcher mode", true, std::nullopt, {}, false, nullptr, false, false},
      {"newest release", false, std::nullopt, {}, false, "0.0.0.2", true, true},
      {"requested release", false, first, {}, false, "0.0.0.1", true, true},
      {"tag already set", false, std::nullopt, {}, true, "0.0.0.2", false, true},
      {"tag already set, exempt",
       false,
       std::nullopt,
       {"--disable-patching"},
       true,
       "0.0.0.2",
       false,
       true},
      {"exempt", false, std::nullopt, {"--allow-multiple-clients"}, false, "0.0.0.2", true, false},
      {"exempt, self-update",
       false,
       first,
       {"--disable-self-update"},
       false,
       "0.0.0.1",
       true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new root for each case, so that a tag left by one can't count as "already set" in the
    // next.
    TestSupport::TempDir root;
    identity_.installRoot = root.path();
    identity_.launcherMode = c.launcher;
    for (const char* version : {"0.0.0.1", "0.0.0.2"}) {
      root.Write(std::string(kReleases) + version + "/S_OK", "");
      if (c.tagBefore) root.Write(std::string(kReleases) + version + "/RestoreBackup", "");
    }
    const DeadMansSwitch result = ArmDeadMansSwitch(c.requested, c.arguments, identity_);
    EXPECT_EQ(result.armed, c.armed);
    // Launcher mode yields no directory. The loop must move on here, because the null name can't
    // be appended to a string below.
    if (c.directory == nullptr) {
      EXPECT_EQ(result.tagDirectory, std::nullopt);
      EXPECT_FALSE(fs::exists(root / (std::string(kReleases) + "0.0.0.2/RestoreBackup")));
      continue;
    }
    const std::string directory = root / (std::string(kReleases) + c.directory);
    EXPECT_EQ(result.tagDirectory, directory);
    EXPECT_EQ(fs::exists(directory + "/RestoreBackup"), c.tagAfter);
  }
}

TEST_F(ReleaseTagsTest, ArmDeadMansSwitchWithoutReleaseUsesTheInstaller) {
  const DeadMansSwitch result = ArmDeadMansSwitch(std::nullopt, {}, identity_);
  // No release exists under this root, so the switch falls back to the installer folder and
  // creates it to hold the tag.
  EXPECT_TRUE(result.armed);
  EXPECT_EQ(result.tagDirectory, dir_ / (std::string(kReleases) + "installer"));
  EXPECT_TRUE(Tagged("installer"));

  // An exempt run creates no installer folder; the tag it tried to set is gone.
  TestSupport::TempDir other;
  identity_.installRoot = other.path();
  const std::vector<std::string> exempt = {"--disable-patching"};
  // Still reported as armed, as in the exempt rows of the table above, although not even the
  // releases folder is left behind.
  EXPECT_TRUE(ArmDeadMansSwitch(std::nullopt, exempt, identity_).armed);
  EXPECT_FALSE(fs::exists(other / kReleases));
}

// The test exits end the process at once with code 1 in a child.
TEST_F(ReleaseTagsTest, TestOptionsEndTheProcess) {
  // Taken in the child alone: the parent starts this same test with the variable set. Both
  // variables have to be set together, since a null option can't become a string.
  if (const char* root = std::getenv("KEST_DMS_CHILD_ROOT")) {
    identity_.installRoot = root;
    const std::vector<std::string> arguments = {std::getenv("KEST_DMS_CHILD_OPTION"),
                                                "--disable-patching"};
    ArmDeadMansSwitch(std::nullopt, arguments, identity_);
    // Code 0 differs from the 1 that the parent expects, so an option that fails to end the
    // process is noticed.
    std::_Exit(0);  // not reached
  }
  char self[PATH_MAX] = {};
  // readlink writes no terminating null. The zeroed buffer and the size less one keep the path
  // terminated.
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  const std::vector<std::string> argv = {self,
                                         "--gtest_filter=ReleaseTagsTest.TestOptionsEndTheProcess"};
  Release("0.0.0.1");

  // This option ends the process after the tag is set but before the exemption takes it away, so
  // the tag stays in spite of --disable-patching.
  int status = RunChild(argv, {"KEST_DMS_CHILD_ROOT=" + dir_.path(),
                               "KEST_DMS_CHILD_OPTION=--exit-after-setting-restore-backup-dead-"
                               "mans-switch"});
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_TRUE(Tagged("0.0.0.1"));

  // The second run has to begin untagged. A tag left here would count as already set and would
  // survive the exemption.
  ASSERT_TRUE(fs::remove(dir_ / (std::string(kReleases) + "0.0.0.1/RestoreBackup")));
  // This exit comes after the exemption was handled, so the tag is already gone when the process
  // ends.
  status = RunChild(argv, {"KEST_DMS_CHILD_ROOT=" + dir_.path(),
                           "KEST_DMS_CHILD_OPTION=--exit-after-dead-mans-switch-special-cases"});
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_FALSE(Tagged("0.0.0.1"));
}

}  // namespace
}  // namespace Kest::Client
