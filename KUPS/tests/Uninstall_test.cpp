/*
 * Uninstalls project and solution releases from a small tree built in a temporary folder, then
 * looks at what is left on disk and in the log. The fixture builds releases, managed files and
 * solution manifests, and passes its root folder to the uninstaller. Several tests turn on
 * sharing: a managed file or project release stays as long as another release needs it. Others
 * cover a missing or unreadable manifest, a cancelled run and a linked folder.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "KUPS/Common/AutoUpdateProgress.h"
#include "KUPS/Patching/Uninstall/UninstallProductRelease.h"
#include "KUPS/Patching/Utils/ManagedFileHelper.h"
#include "KUPS/tests/ArchiveCheck.h"
#include "KUPS/tests/KupsBuild.h"
#include "foundation/tests/AllLevelsLog.h"
#include "foundation/tests/FilesTestSupport.h"

namespace Kest::KUPS::Patching {
namespace {

using Common::ProductKind;
using TestSupport::CountLogged;
namespace fs = std::filesystem;

constexpr uint32_t V(uint32_t d) { return d; }
constexpr uint32_t kSolution1 = 0x01000000;
constexpr uint32_t kSolution2 = 0x02000000;

// Cancels the run once the named file is deleted.
class CancelOnUnlink : public Platform::FileSystem {
 public:
  CancelOnUnlink(std::string path, CancellationToken& token)
      : path_(std::move(path)), token_(token) {
    // Puts itself in front of the current file system and remembers the one it replaces. The
    // destructor puts that one back, so the object has to be destroyed before anything that
    // expects the usual file system runs.
    previous_ = Platform::SetFileSystem(this);
  }
  ~CancelOnUnlink() override { Platform::SetFileSystem(previous_); }
  bool Unlink(const char* path) override {
    // Deletes first and cancels afterwards, so the run stops with the file already gone. The paths
    // are compared as text: the path given must be spelled exactly as the uninstaller spells it.
    const bool done = FileSystem::Unlink(path);
    if (path_ == path) token_.Cancel();
    return done;
  }

 private:
  std::string path_;
  // Held by reference, so the token has to outlive this object.
  CancellationToken& token_;
  Platform::FileSystem* previous_;
};

class UninstallTest : public ::testing::Test {
 protected:
  std::string Project(const std::string& name) const { return root_ + "/projects/" + name; }
  std::string Release(const std::string& name, const char* version) const {
    return Project(name) + "/releases/" + version;
  }
  // The files argument is a comma-separated list of JSON objects without the brackets. A failed
  // assertion in here returns from this helper only; the test itself goes on.
  void Tree(const char* version, const std::string& files, const std::string& project = "app") {
    ASSERT_TRUE(TestSupport::BuildTree(root_, R"({"project": ")" + project + R"(", "version": ")" +
                                                  version + R"(", "files": [)" + files + "]}"));
  }
  // A bare complete project release (no manifest).
  void Bare(const std::string& name, const char* version) {
    // Write takes a path relative to the temporary folder, so the folder's own path and the slash
    // after it are cut off. The empty "S_OK" file is what marks a release as complete.
    dir_.Write(Release(name, version).substr(dir_.path().size() + 1) + "/S_OK", "");
  }
  // Writes a release of solution S with one configuration, cfg. The projects argument gives names
  // with versions and names gives the bare names, so the two must agree for the manifests to fit
  // together.
  void Solution(const char* version, const std::string& projects, const std::string& names) {
    const std::string folder = root_ + "/solutions/S/releases/" + version;
    dir_.Write(folder.substr(dir_.path().size() + 1) + "/S_OK", "");
    ASSERT_TRUE(TestSupport::BuildTextManifest(
        "solution", folder + "/solutionmanifest",
        std::string(R"({"name": "S", "version": ")") + version + R"(", "projects": [)" + projects +
            R"(], "configurations": [{"name": "cfg", "projects": [)" + names + "]}]}"));
    ASSERT_TRUE(TestSupport::BuildTextManifest("configuration", folder + "/configurationmanifest",
                                               R"({"name": "cfg", "projects": [)" + names + "]}"));
  }
  Common::ErrorPtr Uninstall(const std::string& name, ProductKind kind, uint32_t version,
                             AutoUpdateProgress* progress = nullptr) {
    return UninstallProductReleaseWithProgress(root_, name, kind, version, progress);
  }

  Kest::TestSupport::TempDir dir_;
  // Needs dir_ to be constructed already, so it must stay declared after it; log_ depends on all_
  // in the same way.
  std::string root_ = dir_.MakeDir("KUPS");
  AllLevelsLog all_;
  CapturedLog& log_ = all_.Captured();
};

TEST_F(UninstallTest, SharedManagedFileGoesWithTheLastRelease) {
  // The version inside the entry differs from both releases, so both refer to the one copy under
  // managedfiles/0.0.0.3.
  const char* shared = R"({"path": "a.dll", "data": "a", "kind": "managed", "version": "0.0.0.3"})";
  Tree("0.0.0.4", shared);
  Tree("0.0.0.5", shared);
  const std::string file = Project("app") + "/managedfiles/0.0.0.3/a.dll";

  EXPECT_EQ(Uninstall("app", ProductKind::Project, V(4)), nullptr);
  EXPECT_TRUE(fs::exists(file));
  EXPECT_FALSE(fs::exists(Release("app", "0.0.0.4")));
  EXPECT_EQ(CountLogged(log_, "Managed file \"a.dll\":0.0.0.3 is needed by another release and "
                              "will not be deleted."),
            1);

  EXPECT_EQ(Uninstall("app", ProductKind::Project, V(5)), nullptr);
  EXPECT_FALSE(fs::exists(file));
  // The version folder goes once its last file is gone, while the managedfiles folder above it
  // stays.
  EXPECT_FALSE(fs::exists(Project("app") + "/managedfiles/0.0.0.3"));
  EXPECT_TRUE(fs::exists(Project("app") + "/managedfiles"));
}

TEST_F(UninstallTest, EntriesListedInAnotherVersionAreDeleted) {
  Tree("0.0.0.2", R"({"path": "b.dll", "data": "2", "kind": "managed"},
                     {"path": "x.txt", "data": "x1", "kind": "none", "version": "0.0.0.1"})");
  Tree("0.0.0.1", R"({"path": "b.dll", "data": "1", "kind": "managed"},
                     {"path": "x.txt", "data": "x1", "kind": "none"},
                     {"path": "y.txt", "data": "y1", "kind": "none"})");
  EXPECT_EQ(Uninstall("app", ProductKind::Project, V(1)), nullptr);
  EXPECT_FALSE(fs::exists(Project("app") + "/managedfiles/0.0.0.1"));
  EXPECT_TRUE(fs::exists(Project("app") + "/managedfiles/0.0.0.2/b.dll"));
  std::vector<std::string> names;
  ManagedFs files(root_, "app", nullptr);
  files.GetManager(V(1))->GetContents(names);
  EXPECT_EQ(names, std::vector<std::string>{"x.txt"});
  EXPECT_EQ(CountLogged(log_, "Deleted unneeded archived file \"y.txt\"."), 1);
}

TEST_F(UninstallTest, ReleaseWithoutManifestLosesOnlyItsFolders) {
  Bare("app", "0.0.0.7");
  dir_.MakeDir("KUPS/projects/app/managedfiles/0.0.0.9/empty");
  dir_.Write("KUPS/projects/app/managedfiles/0.0.0.8/keep.dll", "k");
  EXPECT_EQ(Uninstall("app", ProductKind::Project, V(7)), nullptr);
  EXPECT_EQ(CountLogged(log_, "Release manifest doesn't exist."), 1);
  EXPECT_FALSE(fs::exists(Release("app", "0.0.0.7")));
  EXPECT_FALSE(fs::exists(Project("app") + "/managedfiles/0.0.0.9"));
  EXPECT_TRUE(fs::exists(Project("app") + "/managedfiles/0.0.0.8/keep.dll"));
}

TEST_F(UninstallTest, UnreadableSolutionManifestKeepsTheProjects) {
  Bare("P", "0.0.0.1");
  dir_.Write("KUPS/solutions/S/releases/1.0.0.0/S_OK", "");
  dir_.Write("KUPS/solutions/S/releases/1.0.0.0/solutionmanifest", "not a manifest\r\n");
  // The uninstall still succeeds. With the manifest unreadable the solution's projects are
  // unknown, so the solution release goes and the project release stays complete.
  EXPECT_EQ(Uninstall("S", ProductKind::Solution, kSolution1), nullptr);
  EXPECT_FALSE(fs::exists(root_ + "/solutions/S/releases/1.0.0.0"));
  EXPECT_TRUE(fs::exists(Release("P", "0.0.0.1") + "/S_OK"));
}

TEST_F(UninstallTest, SolutionKeepsProjectReleasesOthersConfigure) {
  // Complete project releases with manifests (one without would lose its
  // "S_OK" when the manifests are loaded).
  const char* file = R"({"path": "d.txt", "data": "d"})";
  Tree("0.0.0.1", file, "P");
  Tree("0.0.0.1", file, "Q");
  Tree("0.0.0.2", file, "Q");
  Solution("1.0.0.0", R"({"name": "P", "version": "0.0.0.1"}, {"name": "Q", "version": "0.0.0.1"})",
           R"("P", "Q")");
  Solution("2.0.0.0", R"({"name": "P", "version": "0.0.0.1"}, {"name": "Q", "version": "0.0.0.2"})",
           R"("P", "Q")");
  EXPECT_EQ(Uninstall("S", ProductKind::Solution, kSolution1), nullptr);
  EXPECT_TRUE(fs::exists(Release("P", "0.0.0.1") + "/S_OK"));
  EXPECT_FALSE(fs::exists(Release("Q", "0.0.0.1")));
  EXPECT_TRUE(fs::exists(Release("Q", "0.0.0.2") + "/S_OK"));
  EXPECT_FALSE(fs::exists(root_ + "/solutions/S/releases/1.0.0.0"));

  // The last solution release takes its projects with it.
  EXPECT_EQ(Uninstall("S", ProductKind::Solution, kSolution2), nullptr);
  EXPECT_FALSE(fs::exists(Release("P", "0.0.0.1")));
  EXPECT_FALSE(fs::exists(Release("Q", "0.0.0.2")));
}

TEST_F(UninstallTest, CancelAfterTheOkFileKeepsTheFiles) {
  Tree("0.0.0.1", R"({"path": "m.dll", "data": "m", "kind": "managed"})");
  const std::string ok = Release("app", "0.0.0.1") + "/S_OK";
  CancellationToken token;
  AutoUpdateProgress progress(nullptr, 0, &token);
  Common::ErrorPtr failure;
  {
    // The inner scope ends the replacement of the file system before the checks and the second
    // uninstall.
    CancelOnUnlink cancel(ok, token);
    failure = Uninstall("app", ProductKind::Project, V(1), &progress);
  }
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->code, ToCode(PatchResult::Cancelled));
  EXPECT_NE(failure->Message().find("Failed to uninstall product, \"app\", version, \"0.0.0.1\"."),
            std::string::npos);
  // "S_OK" is deleted before the manifest and the managed files, so a run stopped here leaves a
  // release that no longer counts as complete, with its files still in place.
  EXPECT_FALSE(fs::exists(ok));
  EXPECT_TRUE(fs::exists(Release("app", "0.0.0.1") + "/releasemanifest"));
  EXPECT_TRUE(fs::exists(Project("app") + "/managedfiles/0.0.0.1/m.dll"));

  // Cancelled before anything: even "S_OK" stays.
  Tree("0.0.0.2", R"({"path": "m.dll", "data": "m", "kind": "managed"})");
  // The token is still cancelled from the first run, so this one stops before its first deletion.
  failure = Uninstall("app", ProductKind::Project, V(2), &progress);
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->code, ToCode(PatchResult::Cancelled));
  EXPECT_TRUE(fs::exists(Release("app", "0.0.0.2") + "/S_OK"));
}

TEST_F(UninstallTest, LinkedManagedFolderIsNotFollowed) {
  Tree("0.0.0.1", R"({"path": "a.dll", "data": "a", "kind": "managed", "version": "0.0.0.3"})");
  const std::string sentinel = dir_.Write("sentinel/a.dll", "precious");
  fs::remove_all(Project("app") + "/managedfiles/0.0.0.3");
  fs::create_directory_symlink(dir_ / "sentinel", Project("app") + "/managedfiles/0.0.0.3");
  // The result is not checked: what matters is that the link's target keeps its content and that
  // the release folder is gone.
  Uninstall("app", ProductKind::Project, V(1));
  EXPECT_EQ(TestSupport::Slurp(sentinel), "precious");
  EXPECT_FALSE(fs::exists(Release("app", "0.0.0.1")));
}

}  // namespace
}  // namespace Kest::KUPS::Patching
