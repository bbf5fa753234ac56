/*
 * Checks how installed releases are found, judged, chosen and loaded from a folder tree built
 * afresh for each test. A release is a version-named folder under projects/ or solutions/, and an
 * "S_OK" file marks it complete; a solution release also depends on the completeness of the
 * projects it configures. The fixture writes folders and manifests, the tests call the
 * enumeration, selection and loading functions on that tree, then compare returned versions and
 * counted log lines. Log counts add up over a test, so the order of calls and checks matters.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "KUPS/Common/AutoUpdateProgress.h"
#include "KUPS/Patching/Enumerate/InstalledSolutionInfo.h"
#include "KUPS/Patching/Install/ProductTarget.h"
#include "KUPS/tests/ArchiveCheck.h"
#include "KUPS/tests/KupsBuild.h"
#include "foundation/tests/AllLevelsLog.h"
#include "foundation/tests/FilesTestSupport.h"

namespace Kest::KUPS::Patching {
namespace {

using Common::ProductKind;
using TestSupport::CountLogged;
using Versions = std::vector<uint32_t>;

constexpr uint32_t V(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  return a << 24 | b << 16 | c << 8 | d;
}

// One entry of a solution manifest's project list. A lower priority number wins when the
// executable folder is chosen.
struct Project {
  std::string name;
  std::string version;
  uint32_t priority = 0;
};

// Builds releases below a temporary root and captures the log from before the first call, so a
// test can count lines from its start.
class InstalledReleasesTest : public ::testing::Test {
 protected:
  // A release folder of the product, complete with "S_OK" when asked.
  std::string Release(const std::string& name, ProductKind kind, const std::string& folder,
                      bool ok) {
    const std::string path = root_ + (kind == ProductKind::Project ? "/projects/" : "/solutions/") +
                             name + "/releases/" + folder;
    std::filesystem::create_directories(path);
    // Write takes a path relative to the temporary folder, so the prefix and its slash are cut
    // off. The marker is empty: its presence is what counts.
    if (ok) dir_.Write(path.substr(dir_.path().size() + 1) + "/S_OK", "");
    return path;
  }

  // A solution release whose configuration "cfg" names `configured`.
  void Solution(const std::string& name, const std::string& version,
                const std::vector<Project>& projects, const std::vector<std::string>& configured,
                bool ok = true) {
    // The folder must exist before the manifests are written into it. With `ok` false the
    // manifests are still written and just the marker is left out, which gives a partial
    // installation.
    const std::string folder = Release(name, ProductKind::Solution, version, ok);
    std::string list;
    std::string names;
    // Names and versions go into the JSON unescaped, so they must hold no quotes or backslashes.
    for (const Project& p : projects) {
      list += std::string(list.empty() ? "" : ",") + "{\"name\": \"" + p.name +
              "\", \"version\": \"" + p.version + "\", \"priority\": " +
              std::to_string(p.priority) + "}";
    }
    // The configured names are kept apart from the project list so that a solution can list a
    // project which its configuration doesn't use.
    for (const std::string& n : configured) {
      names += std::string(names.empty() ? "" : ",") + "\"" + n + "\"";
    }
    // A failed ASSERT here leaves just this helper; the calling test is marked as failed but runs
    // on.
    ASSERT_TRUE(TestSupport::BuildTextManifest(
        "solution", folder + "/solutionmanifest",
        "{\"name\": \"" + name + "\", \"version\": \"" + version + "\", \"projects\": [" + list +
            "], \"configurations\": [{\"name\": \"cfg\", \"projects\": [" + names + "]}]}"));
    ASSERT_TRUE(TestSupport::BuildTextManifest(
        "configuration", folder + "/configurationmanifest",
        "{\"name\": \"cfg\", \"projects\": [" + names + "]}"));
  }

  // Starts from an empty list and expects kSOk even where nothing is found, so a missing folder
  // counts as an empty result and not as an error.
  Versions Enumerate(const std::string& name, ProductKind kind, bool includeInvalid) {
    Versions versions;
    EXPECT_EQ(EnumerateInstalledReleases(root_, name, kind, versions, includeInvalid), kSOk);
    return versions;
  }

  Kest::TestSupport::TempDir dir_;
  // Members are initialised in the order they are declared: root_ needs dir_ before it, and log_
  // needs all_.
  std::string root_ = dir_.MakeDir("KUPS");
  AllLevelsLog all_;
  CapturedLog& log_ = all_.Captured();
};

TEST_F(InstalledReleasesTest, ListsCompleteNumberedFoldersInOrder) {
  for (const char* folder : {"0.0.0.10", "0.0.0.9", "installer", "0.0.0.256", "1.2.3",
                             "1.2.3.4 x"}) {
    Release("app", ProductKind::Project, folder, true);
  }
  Release("app", ProductKind::Project, "tmp", false);
  Release("app", ProductKind::Project, "0.0.0.12", false);
  // A plain file is passed over without a log line, even though its name is a good version.
  dir_.Write("KUPS/projects/app/releases/0.0.0.11", "a file");

  EXPECT_EQ(Enumerate("app", ProductKind::Project, false), (Versions{V(0, 0, 0, 9), V(0, 0, 0, 10)}));
  EXPECT_EQ(CountLogged(log_, "Found invalid release \"tmp\"."), 1);
  for (const char* bad : {"0.0.0.256", "1.2.3", "1.2.3.4 x"}) {
    EXPECT_EQ(CountLogged(log_, std::string("Found invalid release \"") + bad + "\"."), 1) << bad;
  }
  // The "installer" folder isn't a version, yet it is skipped without being reported as invalid.
  EXPECT_EQ(CountLogged(log_, "\"installer\""), 0);
  EXPECT_EQ(CountLogged(log_, "0.0.0.11"), 0);

  // With the invalid ones, appended to what the list held, sorted as a whole.
  Versions versions{V(9, 0, 0, 0)};
  EnumerateInstalledReleases(root_, "app", ProductKind::Project, versions, true);
  EXPECT_EQ(versions, (Versions{V(0, 0, 0, 9), V(0, 0, 0, 10), V(0, 0, 0, 12), V(9, 0, 0, 0)}));
}

TEST_F(InstalledReleasesTest, MissingOrLinkedReleasesFolderListsNothing) {
  EXPECT_TRUE(Enumerate("none", ProductKind::Project, true).empty());
  EXPECT_EQ(CountLogged(log_, "No directory found at"), 1);

  // The real releases live outside; the product's folder links to them.
  const std::string outside = dir_.MakeDir("elsewhere/releases/0.0.0.1");
  // The linked release is complete, so the link alone is the reason it isn't listed.
  dir_.Write("elsewhere/releases/0.0.0.1/S_OK", "");
  std::filesystem::create_directories(root_ + "/projects/linked");
  std::filesystem::create_directory_symlink(dir_ / "elsewhere/releases",
                                            root_ + "/projects/linked/releases");
  EXPECT_TRUE(Enumerate("linked", ProductKind::Project, true).empty());
  // The count includes the line from the first half of the test: 1 + 1 = 2.
  EXPECT_EQ(CountLogged(log_, "No directory found at"), 2);
}

TEST_F(InstalledReleasesTest, SolutionNeedsEveryConfiguredProjectComplete) {
  Release("P", ProductKind::Project, "0.0.0.1", true);
  Release("Q", ProductKind::Project, "0.0.0.2", false);
  Solution("S", "1.0.0.0", {{"P", "0.0.0.1"}, {"Q", "0.0.0.2"}, {"R", "0.0.0.3"}}, {"P"});
  Solution("S", "2.0.0.0", {{"P", "0.0.0.1"}, {"Q", "0.0.0.2"}}, {"P", "Q"});
  EXPECT_EQ(Enumerate("S", ProductKind::Solution, false), (Versions{V(1, 0, 0, 0)}));
  EXPECT_EQ(CountLogged(log_, "Failed to find OK-file for project Q version 2, candidate is not valid"),
            1);
  EXPECT_EQ(Enumerate("S", ProductKind::Solution, true), (Versions{V(1, 0, 0, 0), V(2, 0, 0, 0)}));
}

TEST_F(InstalledReleasesTest, SolutionWithUnsafeProjectNamesIsInvalid) {
  Release("P", ProductKind::Project, "0.0.0.1", true);
  // A project name becomes a folder name below projects/. ".." would lead out of that folder and
  // "a/b" would add a level, so neither may count as a valid project.
  for (const char* bad : {"..", "a/b"}) {
    SCOPED_TRACE(bad);
    // Both passes use the same solution and version, so the release of the pass before has to go
    // first.
    std::filesystem::remove_all(root_ + "/solutions");
    Solution("S", "1.0.0.0", {{bad, "0.0.0.1"}}, {bad});
    EXPECT_TRUE(Enumerate("S", ProductKind::Solution, false).empty());
    // Starts as true so that the check below proves the call itself set it to false.
    bool valid = true;
    EXPECT_NE(IsSolutionReleaseValid("S", root_, V(1, 0, 0, 0), valid), nullptr);
    EXPECT_FALSE(valid);
  }
  // 16777216 is V(1, 0, 0, 0). Each of the two passes enumerates once, hence at least two lines.
  EXPECT_GE(CountLogged(log_, "Failed to determine validity of S version 16777216, assuming invalid."),
            2);
}

TEST_F(InstalledReleasesTest, SelectsTheReleaseToRun) {
  Release("app", ProductKind::Project, "1.0.0.1", true);
  Release("app", ProductKind::Project, "1.0.0.2", true);
  Release("app", ProductKind::Project, "1.0.0.3", false);
  Release("app", ProductKind::Project, "1.2.3.4", false);
  struct Case {
    const char* name;
    std::optional<std::string> option;
    uint32_t expected;
    int badOptionLines;
  } cases[] = {
      {"absent", std::nullopt, V(1, 0, 0, 2), 0},
      {"complete release", "1.0.0.1", V(1, 0, 0, 1), 0},
      {"incomplete release", "1.2.3.4", V(1, 0, 0, 2), 0},
      {"installer", "installer", V(1, 0, 0, 2), 0},
      {"climbing", "../x", V(1, 0, 0, 2), 1},
      {"empty", "", V(1, 0, 0, 2), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh log for each case keeps the counts from adding up across the loop.
    AllLevelsLog all;
    CapturedLog& log = all.Captured();
    const InstalledRelease chosen = SelectInstalledRelease(c.option, root_, "app", ProductKind::Project);
    EXPECT_TRUE(chosen.hasVersion);
    EXPECT_EQ(chosen.version, c.expected);
    EXPECT_EQ(CountLogged(log, "Bad --release option"), c.badOptionLines);
    EXPECT_EQ(CountLogged(log, "to be repaired"), 0);
  }
}

TEST_F(InstalledReleasesTest, SelectsAnInvalidReleaseOrTheInstaller) {
  // With nothing installed the result has no version, and its text form is "installer".
  const InstalledRelease none = SelectInstalledRelease(std::nullopt, root_, "app", ProductKind::Project);
  EXPECT_FALSE(none.hasVersion);
  EXPECT_EQ(none.ToString(), "installer");
  EXPECT_EQ(CountLogged(log_, "No installed releases found for product deploy path."), 1);

  Release("app", ProductKind::Project, "0.0.0.5", false);
  Release("app", ProductKind::Project, "0.0.0.7", false);
  const InstalledRelease chosen = SelectInstalledRelease("1.0.0.0", root_, "app", ProductKind::Project);
  EXPECT_TRUE(chosen.hasVersion);
  EXPECT_EQ(chosen.ToString(), "0.0.0.7");
  EXPECT_EQ(CountLogged(log_,
                        "No valid releases found, returning an invalid release, 0.0.0.7, to be repaired"),
            1);
}

TEST_F(InstalledReleasesTest, ParsesPatcherAuxData) {
  std::map<std::string, std::string> data;
  ParsePatcherAuxData(std::nullopt, data);
  EXPECT_TRUE(data.empty());
  // The later "a:3" replaces "a:1". "c" has no colon and "d:e:f" has two, so both are dropped
  // while the other pairs are kept.
  ParsePatcherAuxData("a:1,b:2,a:3,c,d:e:f", data);
  EXPECT_EQ(data, (std::map<std::string, std::string>{{"a", "3"}, {"b", "2"}}));
}

TEST_F(InstalledReleasesTest, ExecutableFolderOfTheHighestPriorityProject) {
  // No release was created here: for a project the path is put together from name and version
  // without needing the folder on disk.
  EXPECT_EQ(GetReleaseExecutableDirectory(root_, "app", ProductKind::Project, V(0, 0, 0, 1)).GetValue(),
            root_ + "/projects/app/releases/0.0.0.1/deploy/");

  // C and D share the lowest number, 3, and beat B with 7; C wins the tie because it is listed
  // first. The configuration names A alone, so the choice is made from the project list and not
  // from the configured names.
  Solution("S", "1.0.0.0",
           {{"A", "0.0.0.1", 0xFFFFFFFFu}, {"B", "0.0.0.2", 7}, {"C", "0.0.0.3", 3},
            {"D", "0.0.0.4", 3}},
           {"A"});
  auto chosen = GetReleaseExecutableDirectory(root_, "S", ProductKind::Solution, V(1, 0, 0, 0));
  ASSERT_FALSE(chosen.IsFailure());
  EXPECT_EQ(chosen.GetValue(), root_ + "/projects/C/releases/0.0.0.3/deploy/");

  // A project with priority 0xFFFFFFFF is not a candidate, so a solution that has no other project
  // yields a failure.
  Solution("S", "2.0.0.0", {{"A", "0.0.0.1", 0xFFFFFFFFu}}, {"A"});
  auto none = GetReleaseExecutableDirectory(root_, "S", ProductKind::Solution, V(2, 0, 0, 0));
  ASSERT_TRUE(none.IsFailure());
  EXPECT_NE(std::string(none.GetFailure().GetMessage()).find("Unable to find highest priority project."),
            std::string::npos);

  // The manifests are there and B could be chosen, but without "S_OK" the call fails before giving
  // a path.
  Solution("S", "3.0.0.0", {{"B", "0.0.0.2", 1}}, {"B"}, false);
  auto partial = GetReleaseExecutableDirectory(root_, "S", ProductKind::Solution, V(3, 0, 0, 0));
  ASSERT_TRUE(partial.IsFailure());
  EXPECT_NE(std::string(partial.GetFailure().GetMessage()).find(
                "Cannot get executable directory of a partial installation."),
            std::string::npos);
}

TEST_F(InstalledReleasesTest, CacheKeepsAFailedLoad) {
  Release("S", ProductKind::Solution, "1.0.0.0", true);  // no manifests
  Release("P", ProductKind::Project, "0.0.0.1", true);
  Solution("S", "2.0.0.0", {{"P", "0.0.0.1"}}, {"P"});
  InstalledSolutionInfoCache cache;
  EXPECT_EQ(cache.Get(root_, "S", V(1, 0, 0, 0)), nullptr);
  // The failed load is remembered: the second call returns null again without another attempt, so
  // the failure is logged once.
  EXPECT_EQ(cache.Get(root_, "S", V(1, 0, 0, 0)), nullptr);
  EXPECT_EQ(CountLogged(log_, "InstalledSolutionInfoCache::Get: Failed to load solution information"),
            1);
  auto info = cache.Get(root_, "S", V(2, 0, 0, 0));
  ASSERT_NE(info, nullptr);
  ASSERT_EQ(info->projects.size(), 1u);
  EXPECT_EQ(info->projects[0].name, "P");
  // A repeated request returns the same object, not a second load of it.
  EXPECT_EQ(cache.Get(root_, "S", V(2, 0, 0, 0)), info);
}

TEST_F(InstalledReleasesTest, LoadsManifestsOfInstalledReleases) {
  ASSERT_TRUE(TestSupport::BuildTree(root_, R"({"project": "app", "version": "0.0.0.1",
      "files": [{"path": "a.txt", "data": "one"}]})"));
  ASSERT_TRUE(TestSupport::BuildTree(root_, R"({"project": "app", "version": "0.0.0.2",
      "files": [{"path": "a.txt", "data": "two"}]})"));
  // Marked complete, so it is enumerated, but its manifest can't be loaded.
  Release("app", ProductKind::Project, "0.0.0.3", true);  // no manifest
  std::vector<std::unique_ptr<Common::ReleaseManifest>> manifests;
  // One failed load doesn't fail the call: it is left out and the others come back in version
  // order.
  EXPECT_EQ(LoadManifestsForInstalledReleases(root_, "app", ProductKind::Project, nullptr,
                                              manifests, true),
            kSOk);
  ASSERT_EQ(manifests.size(), 2u);
  EXPECT_EQ(manifests[0]->mVersion, V(0, 0, 0, 1));
  EXPECT_EQ(manifests[1]->mVersion, V(0, 0, 0, 2));

  // Without invalid releases: 0.0.0.3 lost its "S_OK" with the failed load.
  manifests.clear();
  EXPECT_EQ(LoadManifestsForInstalledReleases(root_, "app", ProductKind::Project, nullptr,
                                              manifests, false),
            kSOk);
  EXPECT_EQ(manifests.size(), 2u);

  CancellationToken token;
  // Cancelled before the call starts, so loading stops with kEAbort and the list stays empty.
  token.Cancel();
  AutoUpdateProgress progress(nullptr, 0, &token);
  manifests.clear();
  EXPECT_EQ(LoadManifestsForInstalledReleases(root_, "app", ProductKind::Project, &progress,
                                              manifests, true),
            kEAbort);
  EXPECT_TRUE(manifests.empty());
}

TEST_F(InstalledReleasesTest, CacheFormSkipsManifestsThatDoNotLoad) {
  ASSERT_TRUE(TestSupport::BuildTree(root_, R"({"project": "app", "version": "0.0.0.1",
      "files": [{"path": "a.txt", "data": "one"}]})"));
  Release("app", ProductKind::Project, "0.0.0.2", true);  // no manifest
  ProductTarget target;
  target.kups_root = root_;
  target.id = "app";
  Common::ReleaseManifestCache cache(root_);
  EXPECT_EQ(LoadManifestsForInstalledReleases(target, nullptr, cache, true), kSOk);
  EXPECT_EQ(CountLogged(log_, "Failure to load manifest \"app\" 2"), 1);
  EXPECT_NE(cache.FindEntry("a.txt", V(0, 0, 0, 1), 0, 0), nullptr);
}

TEST_F(InstalledReleasesTest, LoadsEveryValidSolutionReleaseOrNone) {
  // Both solution releases configure P, so it must be complete for either to be valid.
  Release("P", ProductKind::Project, "0.0.0.1", true);
  Solution("S", "1.0.0.0", {{"P", "0.0.0.1"}}, {"P"});
  Solution("S", "2.0.0.0", {{"P", "0.0.0.1"}}, {"P"});
  OperationContext context;
  context.kups_root = root_;
  context.id = "S";
  context.type = 1;
  std::vector<std::unique_ptr<InstalledSolutionInfo>> infos;
  EXPECT_EQ(LoadInstalledSolutionInfo(context, infos), kSOk);
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(infos[1]->solutionManifest->mVersion, V(2, 0, 0, 0));

  std::vector<std::unique_ptr<Common::SolutionManifest>> others;
  EXPECT_EQ(LoadSolutionManifestsExcept(root_, "S", V(1, 0, 0, 0), others), nullptr);
  ASSERT_EQ(others.size(), 1u);
  EXPECT_EQ(others[0]->mVersion, V(2, 0, 0, 0));
}

}  // namespace
}  // namespace Kest::KUPS::Patching
