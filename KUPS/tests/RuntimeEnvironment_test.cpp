/*
 * Checks how a working directory is turned into a runtime environment. GetReleaseLocation splits
 * the path into root, kind, name and version, and RuntimeEnvironment::Create then opens one
 * listing per project of that release. For a solution, the manifests in the release folder decide
 * which projects take part and in which order. The later tests first build a real tree on disk,
 * because Create reads the files there.
 */
#include <string>

#include <gtest/gtest.h>

#include "KUPS/reader/RuntimeEnvironment.h"
#include "KUPS/tests/KupsBuild.h"
#include "foundation/tests/AllLevelsLog.h"
#include "foundation/tests/FilesTestSupport.h"

namespace Kest::KUPS::Reader {
namespace {

// The levels_ member comes before log_, so it is constructed first and destroyed last, and it
// covers the whole time in which lines are captured.
class RuntimeEnvironmentTest : public ::testing::Test {
 protected:
  bool Logged(const std::string& text) const {
    CapturedLog::Line line;
    return log_.Find(text, &line);
  }

  Kest::TestSupport::TempDir dir_;
  LogEverything levels_;
  CapturedLog log_;
};

TEST_F(RuntimeEnvironmentTest, WorkingDirectoriesNameTheirRelease) {
  struct Case {
    std::string directory;
    bool ok;
    const char* root;
    bool solution;
    const char* name;
    uint32_t version;
    const char* message;
  } const cases[] = {
      {"C:\\Game\\KUPS\\projects\\game_client\\releases\\0.0.1.93\\deploy\\", true, "C:/Game/KUPS",
       false, "game_client", 349, nullptr},
      {"D:/x/KUPS/solutions/sol/releases/1.2.3.4/deploy", true, "D:/x/KUPS", true, "sol",
       0x01020304, nullptr},
      {"D:/KUPS/a/KUPS/projects/p/releases/0.0.0.1/deploy", true, "D:/KUPS/a/KUPS", false, "p", 1,
       nullptr},
      {"D:/x/KUPS/projects/p", false, "", false, "", 0,
       "Failed to determine name and version from the path D:/x/KUPS/projects/p"},
      {"D:/x/KUPS/projects/p/releases/", false, "", false, "", 0,
       "Failed to determine name and version from the path"},
      {"D:/x/KUPS/projects/p/releases/1.2.3/deploy", false, "", false, "", 0,
       "Invalid release format \"1.2.3\"."},
      {"D:/x/KUPS/projects/p/releases/1.2.3.256", false, "", false, "", 0,
       "Invalid release format \"1.2.3.256\"."},
      {"D:/x/KUPS/projects/", false, "", false, "", 0, "Incomplete path: D:/x/KUPS/projects/"},
      {"D:/x/elsewhere", false, "", false, "", 0,
       "Did not find keywords \"projects\" or \"solutions\" in path D:/x/elsewhere"},
      {"/KUPS/projects/p/releases/0.0.0.1/" + std::string(300, 'd'), false, "", false, "", 0,
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.directory);
    ReleaseLocation location;
    EXPECT_EQ(GetReleaseLocation(c.directory.c_str(), location), c.ok);
    // The location's fields are compared only on success; after a failure the test makes no demand
    // on them.
    if (c.ok) {
      EXPECT_EQ(location.root, c.root);
      EXPECT_EQ(location.isSolution, c.solution);
      EXPECT_EQ(location.name, c.name);
      EXPECT_EQ(location.version, c.version);
    }
    if (c.message != nullptr) {
      EXPECT_TRUE(Logged(c.message));
    }
  }
  EXPECT_EQ(RuntimeEnvironment::Create(nullptr, nullptr), nullptr);
  EXPECT_TRUE(Logged("unable to get the project information."));
}

TEST_F(RuntimeEnvironmentTest, ProjectReleaseHasOneListing) {
  const std::string root = dir_.MakeDir("KUPS");
  ASSERT_TRUE(TestSupport::BuildTree(
      root, R"({"project":"game","version":"0.0.1.93","files":[{"path":"a","data":"x"}]})"));
  // The path is passed with a trailing slash, but mDeployFolder is expected without one.
  auto environment = RuntimeEnvironment::Create(
      (root + "/projects/game/releases/0.0.1.93/deploy/").c_str(), nullptr);
  ASSERT_NE(environment, nullptr);
  EXPECT_EQ(environment->mRoot, root);
  EXPECT_EQ(environment->mDeployFolder, root + "/projects/game/releases/0.0.1.93/deploy");
  EXPECT_EQ(environment->mVersion, 349u);
  ASSERT_EQ(environment->mListings.size(), 1u);
  // The path is well formed and gives a location, so this failure comes from the later step that
  // collects the projects.
  EXPECT_EQ(RuntimeEnvironment::Create((root + "/projects/none/releases/0.0.0.1").c_str(), nullptr),
            nullptr);
  EXPECT_TRUE(Logged("unable to collect the projects."));
}

TEST_F(RuntimeEnvironmentTest, SolutionProjectsComeByPriority) {
  const std::string root = dir_.MakeDir("KUPS");
  // Each project holds the same path, with its own name as the data, so a lookup has three
  // candidates and the listing order decides which one wins.
  for (const char* project : {"low", "high", "mid"}) {
    ASSERT_TRUE(TestSupport::BuildTree(
        root, std::string(R"({"project":")") + project +
                  R"(","version":"0.0.0.1","files":[{"path":"DATA/x.bin","data":")" + project +
                  R"("}]})"));
  }
  const std::string release = dir_.MakeDir("KUPS/solutions/sol/releases/1.0.0.0");
  const std::string spec = dir_.Write(
      "solution.json",
      R"({"name":"sol","version":"1.0.0.0","projects":[)"
      R"({"name":"low","version":"0.0.0.1","priority":1},)"
      R"({"name":"high","version":"0.0.0.1","priority":5},)"
      R"({"name":"mid","version":"0.0.0.1","priority":5}],)"
      R"("configurations":[{"name":"all","projects":["high","low","mid"]}]})");
  ASSERT_TRUE(TestSupport::RunKupsBuild("text solution '" + release + "/solutionmanifest' '" +
                                        spec + "'"));
  // The configuration spells MID in capitals while the solution has mid, so project names must
  // match without regard to case.
  const std::string configuration = dir_.Write(
      "configuration.json", R"({"name":"all","projects":["low","MID","high"]})");
  ASSERT_TRUE(TestSupport::RunKupsBuild("text configuration '" + release +
                                        "/configurationmanifest' '" + configuration + "'"));
  auto environment = RuntimeEnvironment::Create((release + "/deploy").c_str(), nullptr);
  ASSERT_NE(environment, nullptr);
  ASSERT_EQ(environment->mListings.size(), 3u);
  // high and mid share priority 5 and low has 1. The configuration lists low first and MID before
  // high, so its own order does not decide the result.
  EXPECT_STREQ(environment->mListings[0]->ProjectName(), "high");
  EXPECT_STREQ(environment->mListings[1]->ProjectName(), "mid");
  EXPECT_STREQ(environment->mListings[2]->ProjectName(), "low");
  ProjectListing* listing = nullptr;
  // The stored path is DATA/x.bin, so the lookup ignores case. It returns the entry from the first
  // listing that has it, here the one of highest priority.
  ASSERT_NE(environment->Find("data/X.BIN", &listing), nullptr);
  EXPECT_STREQ(listing->ProjectName(), "high");
  // A configuration naming a project the solution lacks leaves nothing.
  const std::string unknown = dir_.Write("unknown.json", R"({"name":"all","projects":["gone"]})");
  // This overwrites the configuration manifest used above. The solution manifest stays as it was,
  // so the unknown project name is the only reason for the failure.
  ASSERT_TRUE(TestSupport::RunKupsBuild("text configuration '" + release +
                                        "/configurationmanifest' '" + unknown + "'"));
  EXPECT_EQ(RuntimeEnvironment::Create((release + "/deploy").c_str(), nullptr), nullptr);
  EXPECT_TRUE(Logged("Failed to find project gone"));
}

}  // namespace
}  // namespace Kest::KUPS::Reader
