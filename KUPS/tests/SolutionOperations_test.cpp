// Solution installs and updates against the nginx test server (3 projects
// in 2 configurations, overlapping deploy paths, priorities 5, 3 and 3), the
// shared solution steps on local trees, and the product entry points over
// stub servers, a refused port and the kups-patch tool.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "KUPS/Common/AutoUpdateProgress.h"
#include "KUPS/Common/HTTPConnection.h"
#include "KUPS/Common/Version.h"
#include "KUPS/Patching/Install/InstallSolutionRelease.h"
#include "KUPS/Patching/Install/UpdateAndInstallSolutionShared.h"
#include "KUPS/Patching/Install/UpdateProduct.h"
#include "KUPS/Patching/Install/internal/UpdateProduct.h"
#include "KUPS/Patching/Networking/ClientServer/RemoteFileServerHTTP.h"
#include "KUPS/tests/ArchiveCheck.h"
#include "KUPS/tests/KupsBuild.h"
#include "KUPS/tests/KupsCat.h"
#include "KUPS/tests/PatchServer.h"
#include "foundation/ErrorChain.h"
#include "foundation/tests/AllLevelsLog.h"
#include "foundation/tests/FilesTestSupport.h"

namespace Kest::KUPS::Patching {
namespace {

namespace fs = std::filesystem;
using Common::ErrorPtr;
using Testing::NginxPatchServer;
using Testing::ReadFileBytes;
using TestSupport::CountLogged;
namespace Shared = UpdateAndInstallSolutionShared;

// Versions travel as one packed number with the first part in the top byte and the last part in
// the low byte, so 0x01000001 is release 1.0.0.1. Log lines print the same number in decimal: kS2
// appears there as 16777218 and kS3 as 16777219.
constexpr uint32_t kS1 = 0x01000001;
constexpr uint32_t kS2 = 0x01000002;
constexpr uint32_t kS3 = 0x01000003;

// Adds the quotes but escapes nothing, so text that holds a line break or a quote must be escaped
// by the caller, as ProjectJson does for file data.
std::string Quote(const std::string& text) { return "\"" + text + "\""; }

// The bytes a project release deploys at a path.
std::string Body(const std::string& project, const std::string& version,
                 const std::string& path) {
  std::string body;
  while (body.size() < 1200) body += project + " " + version + " " + path + "\n";
  return body;
}

// Loose paths of each project (app1 5, app2 3, app3 3); every project also
// has a managed file that stays out of the solution deploy folder.
const std::map<std::string, std::vector<std::string>>& ProjectPaths() {
  // The overlaps are deliberate. All three projects claim shared/common.txt, app2 and app3 also
  // claim shared/two.txt, and each only.txt belongs to a single project, so one install shows a
  // win by priority, a win between equals and an uncontested file.
  static const std::map<std::string, std::vector<std::string>> paths = {
      {"app1", {"shared/common.txt", "app1/only.txt"}},
      {"app2", {"shared/common.txt", "shared/two.txt", "app2/only.txt"}},
      {"app3", {"shared/common.txt", "shared/two.txt", "app3/only.txt"}},
  };
  return paths;
}

std::string ProjectJson(const std::string& project) {
  std::string releases;
  for (const char* version : {"1.0.0.1", "1.0.0.2", "1.0.0.3"}) {
    std::string files;
    for (const std::string& path : ProjectPaths().at(project)) {
      std::string data = Body(project, version, path);
      // A JSON string cannot hold a raw line break, so each one becomes the two characters
      // backslash and n. The step of 2 moves the search past the text just inserted.
      for (size_t at = 0; (at = data.find('\n', at)) != std::string::npos; at += 2)
        data.replace(at, 1, "\\n");
      // The trailing comma is fine here because the managed file is appended after the loop and
      // closes the list.
      files += R"({"path": )" + Quote(path) + R"(, "data": )" + Quote(data) + "},";
    }
    files += R"({"path": "m/)" + project + R"(.bin", "flags": 1, "data": "managed"})";
    releases += std::string(releases.empty() ? "" : ", ") + Quote(version) +
                R"(: {"files": [)" + files + "]}";
  }
  return R"({"project": )" + Quote(project) +
         R"(, "listings": {"EUW": ["1.0.0.1", "1.0.0.2", "1.0.0.3"]}, "releases": {)" +
         releases + "}}";
}

// A solution manifest spec: projects (name, version, priority) and the
// configurations "en_US" (all) and "de_DE" (app1, app2).
std::string SolutionJson(const std::string& v1, const std::string& v2, const std::string& v3) {
  // These priorities settle the overlaps: app1 with 5 wins shared/common.txt, while app2 and app3
  // tie at 3 and the earlier one in the list, app2, wins shared/two.txt. The de_DE configuration
  // leaves out app3, so switching to it changes what a solution release is made of.
  return R"({"projects": [{"name": "app1", "version": )" + Quote(v1) +
         R"(, "priority": 5}, {"name": "app2", "version": )" + Quote(v2) +
         R"(, "priority": 3}, {"name": "app3", "version": )" + Quote(v3) +
         R"(, "priority": 3}], "configurations": [{"name": "en_US", "projects": ["app1", "app2", "app3"]}, {"name": "de_DE", "projects": ["app1", "app2"]}]})";
}

// Fixture for runs against a real HTTP server on a temporary home folder. A test calls Start
// first, because server_ and nginx_ are null until then; Install and Update then share target_,
// progress_ and the captured log, so state left by one call is input for the next.
class SolutionOperationsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Common::HTTPConnection::GlobalInit(); }
  static void TearDownTestSuite() { Common::HTTPConnection::GlobalCleanup(); }

  // Solution "game": 1.0.0.1 uses all projects at 1.0.0.1; 1.0.0.2 moves
  // app2 to 1.0.0.2; 1.0.0.3 has app1 1.0.0.2, app2 1.0.0.3, app3 1.0.0.2.
  void Start() {
    const std::string tree =
        R"({"base": "/remote", "products": [)" + ProjectJson("app1") + "," +
        ProjectJson("app2") + "," + ProjectJson("app3") +
        R"(], "solutions": [{"name": "game", "listings": {"EUW": ["1.0.0.1", "1.0.0.2", "1.0.0.3"]}, "releases": {"1.0.0.1": )" +
        SolutionJson("1.0.0.1", "1.0.0.1", "1.0.0.1") + R"(, "1.0.0.2": )" +
        SolutionJson("1.0.0.1", "1.0.0.2", "1.0.0.1") + R"(, "1.0.0.3": )" +
        SolutionJson("1.0.0.2", "1.0.0.3", "1.0.0.2") + "}}]}";
    nginx_ = std::make_unique<NginxPatchServer>(
        std::vector<std::string>{"--tree", scratch_.Write("tree.json", tree)});
    // The connection uses the same "/remote" base that the tree was published under. An ASSERT
    // that fails here returns from Start but not from the calling test.
    auto made = CreateHttpConnection(nginx_->Host(), "/remote", nullptr, nullptr);
    ASSERT_EQ(made.failure, nullptr);
    server_ = std::make_unique<RemoteFileServerHTTP>(std::move(made.connection));
  }
  // Serves a solution manifest written from `json` as release 1.0.0.4.
  void ServeManifest(const std::string& json) {
    const std::string out = scratch_ / "solutionmanifest";
    ASSERT_TRUE(TestSupport::BuildTextManifest("solution", out, json));
    nginx_->Put("remote/solutions/game/releases/1.0.0.4/solutionmanifest", ReadFileBytes(out));
    nginx_->Put("remote/solutions/game/releases/releaselisting_EUW", "1.0.0.4\n");
  }

  // A version of kNoVersion leaves the choice to the server's listing. The chosen version goes to
  // `installed`, which can be written even when the call fails.
  ErrorPtr Install(uint32_t version, bool reinstall = false, uint32_t* installed = nullptr) {
    return InstallSolutionRelease(target_, version, server_.get(), &progress_, reinstall,
                                  installed, {}, nullptr, &noCallback_);
  }
  // Unlike Install, this looks for an installed solution release to start from and can remove that
  // source once the new release is complete.
  ErrorPtr Update(uint32_t version, uint32_t* installed = nullptr) {
    return UpdateSolution(target_, version, server_.get(), &progress_, installed, {}, nullptr,
                          &noCallback_, &options_);
  }

  // The returned path ends with a separator, so callers append a file name such as "S_OK"
  // directly.
  std::string SolutionRelease(uint32_t version) const {
    return target_.GetReleasePath(ProductDescriptor::kLocalRoot, version);
  }
  // Takes the version as dotted text because that is the folder name, while SolutionRelease takes
  // the packed number.
  std::string ProjectRelease(const std::string& project, const char* version) const {
    return root_ + "/projects/" + project + "/releases/" + version + "/";
  }
  // The solution deploy folder holds exactly these paths from these
  // project releases.
  void ExpectDeploy(uint32_t version,
                    const std::map<std::string, std::pair<std::string, std::string>>& files) {
    // The folder is walked first to collect what is really there, and the expected files are
    // checked afterwards. Both sides use paths relative to the deploy folder so that the two sets
    // can be compared.
    const std::string deploy = target_.GetDeployPath(ProductDescriptor::kLocalRoot, version);
    std::set<std::string> found;
    for (auto it = fs::recursive_directory_iterator(deploy); it != fs::end(it); ++it) {
      if (it->is_regular_file()) found.insert(fs::relative(it->path(), deploy).string());
    }
    std::set<std::string> expected;
    for (const auto& [path, owner] : files) {
      expected.insert(path);
      // Each file is compared twice. This check ties it to the copy in the owning project release;
      // the next one ties it to the generated text, which also catches a project release that was
      // itself installed with wrong bytes.
      EXPECT_EQ(ReadFileBytes(deploy + path),
                ReadFileBytes(ProjectRelease(owner.first, owner.second.c_str()) + "deploy/" +
                              path))
          << path;
      EXPECT_EQ(ReadFileBytes(deploy + path), Body(owner.first, owner.second, path)) << path;
    }
    // Comparing whole sets reports files that should not be there as well as missing ones.
    // Directories were not collected, so an empty folder makes no difference.
    EXPECT_EQ(found, expected);
  }
  // Every path below the home folder but outside the KUPS root.
  std::set<std::string> Outside() const {
    // Tests take this set before and after a run and compare the two. It shows paths that appeared
    // or vanished, not changed contents, so a test that cares about contents reads the file
    // itself.
    std::set<std::string> paths;
    for (auto it = fs::recursive_directory_iterator(home_.path()); it != fs::end(it); ++it) {
      if (it->path().string() == root_) {
        // Without this the walk would go on into the KUPS root, whose contents change in the runs
        // under test.
        it.disable_recursion_pending();
        continue;
      }
      paths.insert(it->path().string());
    }
    return paths;
  }

  Kest::TestSupport::TempDir scratch_;
  Kest::TestSupport::TempDir home_;
  // The order of these members matters, since members are initialised in declaration order: root_
  // needs home_, target_ needs root_, progress_ keeps a pointer to token_, and log_ refers into
  // all_.
  std::string root_ = home_.MakeDir("KUPS");
  ProductTarget target_ = Testing::GameSolutionTarget(root_);
  std::unique_ptr<NginxPatchServer> nginx_;
  std::unique_ptr<RemoteFileServerHTTP> server_;
  CancellationToken token_;
  AutoUpdateProgress progress_{nullptr, 250, &token_};
  VersionChosenCallback noCallback_;
  TestOptions options_;
  AllLevelsLog all_;
  CapturedLog& log_ = all_.Captured();
};

const std::map<std::string, std::pair<std::string, std::string>> kFirstDeploy = {
    {"shared/common.txt", {"app1", "1.0.0.1"}}, {"shared/two.txt", {"app2", "1.0.0.1"}},
    {"app1/only.txt", {"app1", "1.0.0.1"}},     {"app2/only.txt", {"app2", "1.0.0.1"}},
    {"app3/only.txt", {"app3", "1.0.0.1"}},
};

TEST_F(SolutionOperationsTest, InstallWithCopyToSolutionBuildsTheDeployFolder) {
  Start();
  uint32_t installed = 0;
  ErrorPtr error = Install(kS1, false, &installed);
  ASSERT_EQ(error, nullptr) << ErrorChainText(*error);
  EXPECT_EQ(installed, kS1);
  for (const char* project : {"app1", "app2", "app3"}) {
    EXPECT_TRUE(fs::exists(ProjectRelease(project, "1.0.0.1") + "S_OK")) << project;
    // A count of exactly one shows that the release manifest is fetched once per project, although
    // both the project install and the later solution steps need what it says.
    EXPECT_EQ(nginx_->Requested(std::string("/remote/projects/") + project +
                                    "/releases/1.0.0.1/releasemanifest",
                                1),
              1u)
        << project;
  }
  // The manifest is a line-based text with CRLF ends. After the configuration name comes the
  // number of projects, here 3, and then one project name per line.
  EXPECT_EQ(ReadFileBytes(SolutionRelease(kS1) + "configurationmanifest"),
            "KUPS Configuration Manifest\r\n1.0.0.0\r\nen_US\r\n3\r\napp1\r\napp2\r\napp3\r\n");
  ExpectDeploy(kS1, kFirstDeploy);
  // Each lost claim is logged once. app2 and app3 both lose shared/common.txt to app1, and app3
  // loses shared/two.txt to app2, which makes the three lines checked here.
  EXPECT_EQ(CountLogged(log_, "Skipping \"shared/common.txt\" from \"app2\" version 1.0.0.1 "
                              "because overridden"),
            1);
  EXPECT_EQ(CountLogged(log_, "Skipping \"shared/common.txt\" from \"app3\""), 1);
  EXPECT_EQ(CountLogged(log_, "Skipping \"shared/two.txt\" from \"app3\""), 1);
  // "S_OK" comes after every other file of the solution release.
  struct stat ok {};
  ASSERT_EQ(::stat((SolutionRelease(kS1) + "S_OK").c_str(), &ok), 0);
  for (auto it = fs::recursive_directory_iterator(SolutionRelease(kS1)); it != fs::end(it);
       ++it) {
    struct stat st {};
    if (!it->is_regular_file() || ::stat(it->path().c_str(), &st) != 0) continue;
    // The tie compares seconds first and nanoseconds second. Equal times pass, since files written
    // within one clock tick can carry the same stamp, and S_OK itself is also visited by this
    // loop.
    EXPECT_LE(std::tie(st.st_mtim.tv_sec, st.st_mtim.tv_nsec),
              std::tie(ok.st_mtim.tv_sec, ok.st_mtim.tv_nsec))
        << it->path();
  }
}

// The first call finds nothing installed and brings in the newest release. The second call meets
// that same release, so it shows which work is repeated for a version that is already there.
TEST_F(SolutionOperationsTest, UpdateProductTwiceOnTheNewestRepeatsTheSolutionSteps) {
  Start();
  uint32_t installed = 0;
  ErrorPtr error = Kest::Patching::UpdateProduct(target_, 0, server_.get(), &progress_, {},
                                                 nullptr, &installed, &noCallback_, &options_);
  ASSERT_EQ(error, nullptr) << ErrorChainText(*error);
  EXPECT_EQ(installed, kS3);
  const std::string manifest = SolutionRelease(kS3) + "configurationmanifest";
  const std::string common = target_.GetDeployPath(1, kS3) + "shared/common.txt";
  // Removing one file written by each solution step, the configuration manifest and a deployed
  // copy, gives the second run something to restore. Without this, files left from the first run
  // would satisfy the checks below.
  fs::remove(manifest);
  fs::remove(common);
  // The count is taken before the second run and must be the same after it: source and target are
  // the same release here, so removing the source would remove the result.
  const size_t uninstalls = CountLogged(log_, "Uninstall");
  installed = 0;
  error = Kest::Patching::UpdateProduct(target_, 0, server_.get(), &progress_, {}, nullptr,
                                        &installed, &noCallback_, &options_);
  ASSERT_EQ(error, nullptr) << ErrorChainText(*error);
  EXPECT_EQ(installed, kS3);
  EXPECT_EQ(CountLogged(log_, "Target version 16777218 of app1 is already installed"), 1);
  EXPECT_EQ(CountLogged(log_, "Target version 16777219 of app2 is already installed"), 1);
  EXPECT_EQ(CountLogged(log_, "Target version 16777218 of app3 is already installed"), 1);
  EXPECT_TRUE(fs::exists(manifest));
  EXPECT_EQ(ReadFileBytes(common), Body("app1", "1.0.0.2", "shared/common.txt"));
  EXPECT_TRUE(fs::exists(SolutionRelease(kS3) + "S_OK"));
  EXPECT_EQ(static_cast<size_t>(CountLogged(log_, "Uninstall")), uninstalls);
}

TEST_F(SolutionOperationsTest, ProjectRowsReportTheInstalledVersion) {
  Start();
  struct Case {
    const char* project;
    int operation;
    uint32_t installed;  // the output afterwards (kNoVersion - 1: not written)
  };
  // The marker has to differ from kNoVersion, which the entry point may write itself, and from any
  // release used here. If it is still there after the call, the output was not written.
  constexpr uint32_t kUnwritten = kNoVersion - 1;
  const Case cases[] = {
      {"app1", 0, kS3},
      {"app1", 0, kUnwritten},  // already installed: no operation runs
      {"app2", 1, kS3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.project) + " " + std::to_string(c.operation));
    ProductTarget project = target_.ForProduct(c.project, 0, false);
    // Set again for each row, so a value written by the row before cannot pass for an unwritten
    // one.
    uint32_t installed = kUnwritten;
    ErrorPtr error = Kest::Patching::UpdateProduct(project, c.operation, server_.get(),
                                                   &progress_, {}, nullptr, &installed,
                                                   &noCallback_, &options_);
    ASSERT_EQ(error, nullptr) << ErrorChainText(*error);
    EXPECT_EQ(installed, c.installed);
    EXPECT_TRUE(fs::exists(ProjectRelease(c.project, "1.0.0.3") + "S_OK"));
  }
  // Working on a project target leaves the solution side alone, so not even the folder for
  // solutions is created.
  EXPECT_FALSE(fs::exists(root_ + "/solutions"));
}

TEST_F(SolutionOperationsTest, InstalledVersionAndConfigurationDecideWhatRuns) {
  Start();
  ASSERT_EQ(Install(kS1), nullptr);
  const std::string manifest = SolutionRelease(kS1) + "configurationmanifest";
  struct Case {
    const char* name;
    const char* locale;
    bool reinstall;
    bool damage;              // the configuration manifest cannot be read
    const char* line;         // logged by the discovery
    bool downloads;           // the solution manifest is fetched again
    const char* configuration;  // name in the manifest afterwards
  };
  // The rows build on each other: each starts from the release as the row before left it. "EN_us"
  // in the first row finds "en_US", which shows that the configuration name is compared without
  // regard to case.
  const Case cases[] = {
      {"same configuration", "EN_us", false, false, "Version and configuration already installed",
       false, "en_US"},
      {"same, reinstall", "en_US", true, false, "Version and configuration already installed",
       true, "en_US"},
      {"unreadable manifest", "en_US", false, true, "Failure to load manifest", true, "en_US"},
      {"other configuration", "de_DE", false, false, "Version installed, configuration change",
       true, "de_DE"},
  };
  const std::string solutionManifest = "/remote/solutions/game/releases/1.0.0.1/solutionmanifest";
  const auto installed = nginx_->SettledRequests();
  // The install above already fetched the manifest, so its requests form the baseline.
  // SettledRequests is used so that late log entries do not count towards the first row.
  size_t fetched = std::count(installed.begin(), installed.end(), solutionManifest);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.damage) {
      // Valid content is replaced by a line that is no manifest header, so the file exists but its
      // configuration cannot be read. The run must then fetch the solution manifest and write the
      // file anew.
      std::FILE* file = std::fopen(manifest.c_str(), "wb");
      std::fputs("junk\r\n", file);
      std::fclose(file);
    }
    target_.locale = c.locale;
    // The log grows across all rows, so the search below starts at this index and sees only the
    // lines of the current run.
    const size_t before = log_.Lines().size();
    ErrorPtr error = Install(kS1, c.reinstall);
    ASSERT_EQ(error, nullptr) << ErrorChainText(*error);
    const auto lines = log_.Lines();
    const auto logged = [&](const char* text) {
      return std::any_of(lines.begin() + before, lines.end(), [&](const auto& line) {
        return line.message.find(text) != std::string::npos;
      });
    };
    EXPECT_TRUE(logged(c.line));
    // A fetch not expected gets a short wait to show up.
    const size_t now = nginx_->Requested(solutionManifest, fetched + 1, c.downloads ? 2000 : 300);
    // A row downloads exactly when the count rose above the last known value. `fetched` then moves
    // on, which keeps the check valid for the next row.
    EXPECT_EQ(now > fetched, c.downloads);
    fetched = now;
    // The early return also happens with reinstall set, but later, after the solution manifest was
    // fetched again. The first two rows therefore log this line; the damaged manifest and the
    // changed configuration go on to the full solution steps and do not.
    EXPECT_EQ(logged("Already installed, returning"), !c.downloads || c.reinstall);
    // The line breaks on both sides make this match a whole line, so a longer name that merely
    // contains the configuration name would not pass.
    EXPECT_NE(ReadFileBytes(manifest).find(std::string("\r\n") + c.configuration + "\r\n"),
              std::string::npos);
  }
  // de_DE no longer deploys app3's file, but stray files stay.
  ExpectDeploy(kS1, kFirstDeploy);
  EXPECT_EQ(CountLogged(log_, "Found unmanaged file \"app3/only.txt\""), 2);
}

TEST_F(SolutionOperationsTest, ListingsWithoutTheVersionFail) {
  Start();
  struct Case {
    const char* listing;
    uint32_t version;
    const char* text;
    int32_t code;
  };
  const Case cases[] = {
      {"", kNoVersion, "No releases are available.", 1},
      {"1.0.0.1\n", 0x01000009, "Solution release 16777225 is not available", 1},
      {"1.0.0.9\n", kNoVersion, "Failure to download game manifest.", 13},
  };
  const auto outside = Outside();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Clearing the solutions folder gives each row a start with no installed release and nothing
    // left from the row before.
    fs::remove_all(root_ + "/solutions");
    nginx_->Put("remote/solutions/game/releases/releaselisting_EUW", c.listing);
    uint32_t installed = 0;
    ErrorPtr error = Install(c.version, false, &installed);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code, c.code);
    EXPECT_NE(ErrorChainText(*error).find(c.text), std::string::npos) << ErrorChainText(*error);
    // The failures happen before any project is touched, so the projects folder must not have been
    // created.
    EXPECT_FALSE(fs::exists(root_ + "/projects"));
    // The condition leaves out the third row, where a version was chosen and is reported in spite
    // of the failure. In the others the preset 0 must have been overwritten with kNoVersion.
    if (c.listing[0] != '1' || c.version != kNoVersion) {
      EXPECT_EQ(installed, kNoVersion);
    }
  }
  // The version chosen before the failure is reported.
  uint32_t installed = 0;
  fs::remove_all(root_ + "/solutions");
  nginx_->Put("remote/solutions/game/releases/releaselisting_EUW", "1.0.0.9\n");
  ASSERT_NE(Install(kNoVersion, false, &installed), nullptr);
  EXPECT_EQ(installed, 0x01000009u);
  EXPECT_EQ(Outside(), outside);
}

TEST_F(SolutionOperationsTest, UpdateInstallsSharedProjectsAndUpdatesTheOthers) {
  Start();
  ASSERT_EQ(Install(kS1), nullptr);
  ASSERT_EQ(Install(kS2), nullptr);
  uint32_t installed = 0;
  ErrorPtr error = Update(kNoVersion, &installed);
  ASSERT_EQ(error, nullptr) << ErrorChainText(*error);
  EXPECT_EQ(installed, kS3);
  for (const char* project : {"app1", "app3"}) {
    EXPECT_EQ(CountLogged(log_, std::string("Source solution has a version of ") + project +
                                    ", but other solution(s) are using it, doing install"),
              1);
  }
  EXPECT_EQ(CountLogged(log_, "Found valid source for project app2, will update from 16777218 "
                              "to 16777219"),
            1);
  // The source solution is gone after the update, while the older solution, which was not the
  // source, keeps its completion marker.
  EXPECT_FALSE(fs::exists(SolutionRelease(kS2)));
  EXPECT_TRUE(fs::exists(SolutionRelease(kS1) + "S_OK"));
  EXPECT_TRUE(fs::exists(SolutionRelease(kS3) + "S_OK"));
  // app2 1.0.0.2 became 1.0.0.3; the releases solution 1.0.0.1 uses stay.
  EXPECT_FALSE(fs::exists(ProjectRelease("app2", "1.0.0.2")));
  for (const char* project : {"app1", "app2", "app3"}) {
    EXPECT_TRUE(fs::exists(ProjectRelease(project, "1.0.0.1") + "S_OK")) << project;
  }
  ExpectDeploy(kS3, {{"shared/common.txt", {"app1", "1.0.0.2"}},
                     {"shared/two.txt", {"app2", "1.0.0.3"}},
                     {"app1/only.txt", {"app1", "1.0.0.2"}},
                     {"app2/only.txt", {"app2", "1.0.0.3"}},
                     {"app3/only.txt", {"app3", "1.0.0.2"}}});
}

TEST_F(SolutionOperationsTest, BadSolutionManifestsFailWithoutWritingOutside) {
  Start();
  // The common head of the manifests; each row adds its own projects and configurations and closes
  // the object.
  const std::string good = R"({"name": "game", "version": "1.0.0.4", )";
  std::string many = R"("projects": [)";
  std::string names;
  // Two lists grow together: `many` gets the project entries and `names` the configuration that
  // uses them all, from p0 to p9999. The manifest is well formed, so it must get through parsing
  // and fail later, when the projects are looked up on the server.
  for (int i = 0; i < 10000; ++i) {
    const std::string name = Quote(std::string("p").append(std::to_string(i)));
    if (i > 0) many += ", ";
    many.append(R"({"name": )").append(name).append(R"(, "version": "1.0.0.1"})");
    names += std::string(i ? ", " : "") + name;
  }
  many += R"(], "configurations": [{"name": "en_US", "projects": [)" + names + "]}]}";
  struct Case {
    const char* name;
    std::string json;
    std::vector<const char*> texts;  // in the chain
  };
  // The first four rows break a rule of the manifest and must fail while projects are gathered.
  // Names become folder names below the root, so "../../evil" would lead out of it; a
  // configuration may name only projects the manifest lists, and each of them once.
  const Case cases[] = {
      {"unsafe project name",
       good + R"("projects": [{"name": "../../evil", "version": "1.0.0.1"}], "configurations": [{"name": "en_US", "projects": ["../../evil"]}]})",
       {"Gathering projects failed", "Failed to load manifest"}},
      {"unsafe configuration name",
       good + R"("projects": [{"name": "app1", "version": "1.0.0.1"}], "configurations": [{"name": "../en_US", "projects": ["app1"]}]})",
       {"Gathering projects failed"}},
      {"unknown project",
       good + R"("projects": [{"name": "app1", "version": "1.0.0.1"}], "configurations": [{"name": "en_US", "projects": ["app1", "ghost"]}]})",
       {"Gathering projects failed"}},
      {"project listed twice",
       good + R"("projects": [{"name": "app1", "version": "1.0.0.1"}], "configurations": [{"name": "en_US", "projects": ["app1", "app1"]}]})",
       {"Gathering projects failed", "Failed to load manifest"}},
      {"10,000 projects none of which the server has", good + many, {"Discovery failed"}},
  };
  // Taken before the first row and compared after the last one, so a path created outside the root
  // by any row is noticed.
  const auto outside = Outside();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ + "/solutions");
    ServeManifest(c.json);
    ErrorPtr error = Install(kNoVersion);
    ASSERT_NE(error, nullptr);
    const std::string chain = ErrorChainText(*error);
    for (const char* text : c.texts) EXPECT_NE(chain.find(text), std::string::npos) << chain;
    EXPECT_FALSE(fs::exists(SolutionRelease(0x01000004) + "S_OK"));
    EXPECT_FALSE(fs::exists(SolutionRelease(0x01000004) + "configurationmanifest"));
  }
  EXPECT_EQ(Outside(), outside);
  EXPECT_TRUE(fs::is_empty(root_ + "/projects") || !fs::exists(root_ + "/projects/p0/releases/"
                                                                      "1.0.0.1/S_OK"));
}

// When a file cannot be copied into the solution folder, the project release it came from is
// treated as suspect and loses its S_OK. The next run then installs that project again instead of
// copying from it once more.
TEST_F(SolutionOperationsTest, DeployCopyThatFailsTwiceTakesTheProjectReleaseApart) {
  Start();
  ASSERT_EQ(Install(kS1), nullptr);
  const std::string deploy = target_.GetDeployPath(1, kS1);
  const std::string outsideFile = home_.Write("outside.txt", "keep");
  struct Case {
    const char* name;
    const char* path;     // in the solution deploy folder
    const char* project;  // that deploys it
    bool link;            // a link to a file outside instead of a refused open
  };
  const Case cases[] = {
      {"refused twice", "shared/two.txt", "app2", false},
      {"link onto a file outside", "app3/only.txt", "app3", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without its marker the solution release counts as incomplete, so Install goes through the
    // solution steps again. With the marker it would return early and not copy anything.
    fs::remove(SolutionRelease(kS1) + "S_OK");
    const std::string destination = deploy + c.path;
    // Created inside the loop so that a refused path from one row does not carry over to the next.
    // In the link row it has no path to refuse.
    Kest::TestSupport::FailingFileSystem failing;
    if (c.link) {
      fs::remove(destination);
      // If the copy followed the link, it would write into outside.txt. The copy has to fail
      // instead, and the file must still read "keep" afterwards.
      fs::create_symlink(outsideFile, destination);
    } else {
      failing.failOpen.insert(destination);
    }
    ErrorPtr error = Install(kS1);
    ASSERT_NE(error, nullptr);
    const std::string chain = ErrorChainText(*error);
    const std::string source = ProjectRelease(c.project, "1.0.0.1") + "deploy/" + c.path;
    EXPECT_NE(chain.find("Failure while preparing solution deploy folder"), std::string::npos);
    EXPECT_NE(chain.find("Failed to copy unmanaged file \"" + source +
                         "\" to solution deploy folder"),
              std::string::npos)
        << chain;
    // This line belongs to the first failed try, after which the read-only state is checked and
    // the copy is tried again. The error in the chain comes from the second failure.
    EXPECT_GE(CountLogged(log_, "Failed to copy \"" + source + "\", checking it is not read-only"),
              1);
    // Just the project whose file failed is taken apart: app1 keeps its marker. The solution stays
    // without one, so it is not mistaken for complete.
    EXPECT_FALSE(fs::exists(ProjectRelease(c.project, "1.0.0.1") + "S_OK"));
    EXPECT_TRUE(fs::exists(ProjectRelease("app1", "1.0.0.1") + "S_OK"));
    EXPECT_FALSE(fs::exists(SolutionRelease(kS1) + "S_OK"));
    EXPECT_EQ(ReadFileBytes(outsideFile), "keep");
    // The link must go, or the final install below would meet it again and fail in the same way.
    if (c.link) fs::remove(destination);
  }
  // The next run installs the project releases again and completes.
  ErrorPtr error = Install(kS1);
  ASSERT_EQ(error, nullptr) << ErrorChainText(*error);
  ExpectDeploy(kS1, kFirstDeploy);
}

TEST_F(SolutionOperationsTest, ReadOnlyDestinationIsClearedBeforeTheSecondTry) {
  Start();
  ASSERT_EQ(Install(kS1), nullptr);
  // The file gets five bytes that match no release and then loses its write permission. A first
  // open for writing fails for an ordinary user, so the right bytes can appear only if the copy
  // deals with the permission and tries again.
  const std::string destination = target_.GetDeployPath(1, kS1) + "app1/only.txt";
  std::FILE* file = std::fopen(destination.c_str(), "wb");
  std::fputs("stale", file);
  std::fclose(file);
  ::chmod(destination.c_str(), 0444);
  // As in the test before, the missing marker makes Install repeat the deploy copy although the
  // version is already present.
  fs::remove(SolutionRelease(kS1) + "S_OK");
  ErrorPtr error = Install(kS1);
  ASSERT_EQ(error, nullptr) << ErrorChainText(*error);
  ExpectDeploy(kS1, kFirstDeploy);
}

// --- the shared steps on local trees ----------------------------------------

class SolutionStepsTest : public ::testing::Test {
 protected:
  void Project(const std::string& name, const std::vector<std::string>& paths) {
    std::string files;
    for (const std::string& path : paths) {
      files += std::string(files.empty() ? "" : ", ") + R"({"path": )" + Quote(path) +
               R"(, "data": )" + Quote(name + ":" + path) + "}";
    }
    ASSERT_TRUE(TestSupport::BuildTree(
        root_, R"({"project": )" + Quote(name) + R"(, "version": "1.0.0.1", "files": [)" + files +
                   R"(, {"path": "managed.bin", "kind": "managed", "data": "m"}]})"));
  }

  Kest::TestSupport::TempDir home_;
  std::string root_ = home_.MakeDir("KUPS");
  CancellationToken token_;
  AutoUpdateProgress progress_{nullptr, 250, &token_};
  AllLevelsLog all_;
};

// Calls the gathering step directly, on trees with overlapping paths. It sorts the projects in
// place by priority and then gives each path to the first project that claims it, so one pass over
// the sorted list is enough to settle every conflict.
TEST_F(SolutionStepsTest, GatherFilesGivesEachPathToTheHighestPriority) {
  Project("low", {"a.txt", "b.txt", "only_low.txt"});
  Project("top", {"A.TXT"});
  Project("mid", {"b.txt", "a.txt"});
  Project("tie", {"b.txt"});
  // Listed by name; unsigned priorities, equal ones keep list order.
  std::vector<SolutionProject> projects = {{"low", 0x01000001, 0, 0},
                                           {"mid", 0x01000001, 3, 0},
                                           {"missing", 0x01000001, 0x80000000u, 0},
                                           {"tie", 0x01000001, 3, 0},
                                           {"top", 0x01000001, 0xFFFFFFFFu, 0}};
  Common::ReleaseManifestCache cache(root_);
  Shared::UnmanagedFiles files;
  EXPECT_EQ(Shared::GatherFiles(projects, cache, files, progress_), kSOk);
  std::vector<std::string> order;
  for (const SolutionProject& project : projects) order.push_back(project.name);
  EXPECT_EQ(order, (std::vector<std::string>{"top", "missing", "mid", "tie", "low"}));
  std::vector<std::pair<std::string, std::string>> owners;
  // `project` is an index into the list as sorted by GatherFiles, not as it was passed in, so
  // names have to be looked up after the call.
  for (const auto& file : files) owners.emplace_back(file.path, projects[file.project].name);
  // Paths are matched without regard to case and keep the winner's spelling: "A.TXT" from top
  // hides both "a.txt" entries. For b.txt, mid and tie both have priority 3 and mid was listed
  // first; low is left with the one path nobody else has. The managed files do not appear.
  EXPECT_EQ(owners, (std::vector<std::pair<std::string, std::string>>{
                        {"A.TXT", "top"}, {"b.txt", "mid"}, {"only_low.txt", "low"}}));
  EXPECT_EQ(CountLogged(all_.Captured(), "Failed to get the releas manifest for project"), 1);
}

TEST_F(SolutionStepsTest, WriteConfigurationFileRefusesADuplicateName) {
  // The release folder is created first, so the missing file after the first call is due to the
  // duplicate name and not to a missing folder.
  fs::create_directories(root_ + "/solutions/game/releases/1.0.0.1");
  const std::string path = root_ + "/solutions/game/releases/1.0.0.1/configurationmanifest";
  const std::vector<SolutionProject> twice = {{"b", 1, 0, 0}, {"a", 1, 0, 0}, {"b", 1, 0, 0}};
  // A negative HRESULT is a failure. The second "b" is refused while the manifest is still being
  // put together, so no partial file is left on disk.
  EXPECT_LT(Shared::WriteConfigurationFile("game", 0x01000001, "en_US", twice, root_), 0);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(CountLogged(all_.Captured(), "Failed to add project"), 1);
  const std::vector<SolutionProject> once = {{"b", 1, 0, 0}, {"a", 1, 0, 0}};
  EXPECT_EQ(Shared::WriteConfigurationFile("game", 0x01000001, "en_US", once, root_), kSOk);
  // The projects were passed as b, a and come out as a, b, so the written order does not depend on
  // the caller's order.
  EXPECT_EQ(ReadFileBytes(path),
            "KUPS Configuration Manifest\r\n1.0.0.0\r\nen_US\r\n2\r\na\r\nb\r\n");
}

TEST(SolutionVersionTest, ChooseSolutionVersion) {
  struct Case {
    std::vector<uint32_t> versions;
    uint32_t requested;
    uint32_t chosen;  // 0: fails
  };
  // kNoVersion picks the highest listed version, and 0x80000000 has to win over 5, which holds
  // only for an unsigned comparison. A requested version must be listed exactly: 4 fails although
  // 1 and 5 are there.
  const Case cases[] = {
      {{}, kNoVersion, 0},
      {{1, 5, 0x80000000u}, kNoVersion, 0x80000000u},
      {{1, 5, 0x80000000u}, 5, 5},
      {{1, 5, 0x80000000u}, 0x80000000u, 0x80000000u},
      {{1, 5, 0x80000000u}, 4, 0},
  };
  for (const Case& c : cases) {
    uint32_t chosen = 0;
    ErrorPtr error = Shared::ChooseSolutionVersion(c.versions, c.requested, chosen);
    // Success is expected exactly when the row names a nonzero version, which works because no row
    // expects 0 to be chosen.
    EXPECT_EQ(error == nullptr, c.chosen != 0) << c.requested;
    if (error != nullptr) {
      EXPECT_EQ(error->code, 1);
    } else {
      EXPECT_EQ(chosen, c.chosen);
    }
  }
}

// --- entry points -------------------------------------------------------------

// A server whose listing fails, or lists one release and sets a token as it
// returns.
class StubServer final : public IRemoteFileServer {
 public:
  // The pointer selects the behaviour. Without a token the listing fails at once; with one it
  // succeeds and cancels. The token is borrowed and must outlive the server.
  explicit StubServer(CancellationToken* cancelOnListing = nullptr)
      : mCancel(cancelOnListing) {}
  ErrorPtr GetFile(const std::string&, const std::string&, Common::IGetFileProgress*,
                   uint64_t) override {
    return Common::MakeFailure("Stub::GetFile", "no files");
  }
  HRESULT GetFileSize(const std::string&, uint32_t*) override { return kEFail; }
  BoolResult FileExists(const std::string&) override { return {}; }
  const std::string& GetServerRoot() override { return mRoot; }
  Common::HTTPConnection* GetConnection() override { return nullptr; }
  ErrorPtr EnumerateAvailableReleases(const ProductTarget&, AutoUpdateProgress*,
                                      std::vector<uint32_t>& releases) override {
    // This text is the innermost error the dispatch test looks for, which proves that the call got
    // as far as the listing.
    if (mCancel == nullptr) return Common::MakeFailure("Stub::Enumerate", "stub listing fails");
    releases = {0x01000002};
    // The cancellation comes together with a successful result, so the caller cannot learn of it
    // from the return value and has to check its own token afterwards.
    mCancel->Cancel();
    return nullptr;
  }
  BoolResult IsPatchAvailable(const ProductTarget&, uint32_t, uint32_t) override { return {}; }

 private:
  CancellationToken* mCancel;
  std::string mRoot = "/remote";
};

// Fixture for the entry points that needs no running server: the targets are built by hand and the
// failures come from StubServer or from a port that refuses connections.
class EntryPointTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Common::HTTPConnection::GlobalInit(); }
  static void TearDownTestSuite() { Common::HTTPConnection::GlobalCleanup(); }

  // `type` selects between solution and project handling, and `history` is filled by the tests
  // with the same number as the operation they pass.
  ProductTarget Target(int32_t type, int32_t history) const {
    ProductTarget target;
    target.id = "app";
    target.type = type;
    target.history = history;
    target.remote_path = "/remote";
    target.kups_root = root_;
    target.region = "EUW";
    target.locale = "en_US";
    return target;
  }
  // The messages of the chain, outermost first, and their codes.
  static std::vector<std::pair<std::string, int32_t>> Links(const CodedError& error) {
    // Walks the Cause links from the outermost error inwards, so front() is the entry point's
    // message and back() is the root failure.
    std::vector<std::pair<std::string, int32_t>> links;
    for (const IError* link = &error; link != nullptr; link = link->Cause()) {
      const std::string message = link->Message();
      const auto* coded = dynamic_cast<const CodedError*>(link);
      // Keeps just the text after the last colon and space, which drops the location in front: "X:
      // stub listing fails" becomes "stub listing fails". Messages therefore need that separator.
      // A link that is not a CodedError gets -1, which no expected code equals.
      links.emplace_back(message.substr(message.rfind(": ") + 2), coded ? coded->code : -1);
    }
    return links;
  }

  Kest::TestSupport::TempDir home_;
  std::string root_ = home_.MakeDir("KUPS");
  CancellationToken token_;
  AutoUpdateProgress progress_{nullptr, 250, &token_};
  VersionChosenCallback noCallback_;
  TestOptions options_;
};

TEST_F(EntryPointTest, DispatchByTypeAndHistory) {
  struct Case {
    int32_t type;
    int operation;
    const char* text;
  };
  // Only type 1 is handled as a solution. The values 7 and -1 go the project way like 0, so an
  // unknown type is no error of its own.
  const Case cases[] = {
      {1, 0, "Failed to update solution"},
      {1, 1, "Failed to install solution"},
      {0, 0, "Failed to update project"},
      {0, 1, "Failed to install project"},
      {7, 0, "Failed to update project"},
      {-1, 1, "Failed to install project"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    StubServer server;
    // An arbitrary value that is no release here and not kNoVersion, so the last check can tell an
    // output that was written from one left alone.
    uint32_t installed = 0x12345678;
    ErrorPtr error = Kest::Patching::UpdateProduct(Target(c.type, c.operation), c.operation,
                                                   &server, &progress_, {}, nullptr, &installed,
                                                   &noCallback_, &options_);
    ASSERT_NE(error, nullptr);
    const auto links = Links(*error);
    EXPECT_EQ(links.front().first, c.text);
    EXPECT_EQ(links.back().first, "stub listing fails");
    // The code of the innermost failure is passed on through each wrapper, so a caller can decide
    // by the outermost code without walking the chain.
    for (const auto& link : links) EXPECT_EQ(link.second, 1) << link.first;
    // With nothing installed both solution rows install, which reports the
    // (unchosen) version also on failure.
    EXPECT_EQ(installed, c.type == 1 ? kNoVersion : 0x12345678u);
  }
}

TEST_F(EntryPointTest, CancellationAtTheStartOfUpdateDiscovery) {
  ASSERT_TRUE(TestSupport::BuildTree(
      root_, R"({"project": "app", "version": "1.0.0.1", "files": [{"path": "a.txt", "data": "a"}]})"));
  StubServer server(&token_);
  ErrorPtr error = Kest::Patching::UpdateProduct(Target(0, 0), 0, &server, &progress_, {}, nullptr,
                                                 nullptr, &noCallback_, &options_);
  ASSERT_NE(error, nullptr);
  // Code 2 marks the cancellation and is the same on all four links. The innermost message shows
  // that discovery stopped because of the token and not because of the stub's missing files.
  EXPECT_EQ(Links(*error), (std::vector<std::pair<std::string, int32_t>>{
                               {"Failed to update project", 2},
                               {"Failed to discover", 2},
                               {"Discover failed", 2},
                               {"Cancellation request detected, aborting", 2}}));
  // Cancelling during discovery must leave the installed release usable, which its marker shows.
  EXPECT_TRUE(fs::exists(root_ + "/projects/app/releases/1.0.0.1/S_OK"));
}

TEST_F(EntryPointTest, NewConnectionFailures) {
  // The preset text and the map entry below make it visible whether the call writes its outputs.
  // It must leave both alone when no connection could be created.
  std::string primary = "untouched";
  Common::CdnDataMap cdn;
  cdn["before"].fileCount = 3;
  ProductTarget target = Target(0, 0);
  target.hostname = "127.0.0.1:" + std::to_string(Testing::RefusedPort());
  {
    Common::Internal::SetFailEasyInitForTesting(true);
    ErrorPtr error = Kest::Patching::UpdateProductWithNewConnectionAndNoStatReporting(
        target, 0, nullptr, &progress_, nullptr, nullptr, &noCallback_, &primary, cdn, &options_);
    // Switched off right after the call and before the first ASSERT, since a failed ASSERT returns
    // from the test and would leave the setting on for later tests.
    Common::Internal::SetFailEasyInitForTesting(false);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code, 7);
    EXPECT_EQ(Links(*error).front().first, "Failed to create HTTP connection");
    EXPECT_NE(error->Cause(), nullptr);
    EXPECT_EQ(primary, "untouched");
    ASSERT_EQ(cdn.size(), 1u);
    EXPECT_EQ(cdn["before"].fileCount, 3u);
  }
  // This time the connection object is created and the failure comes from the refused port. The
  // target is the same, so only the stage of the failure differs from the block above.
  ErrorPtr error = Kest::Patching::UpdateProductWithNewConnectionAndNoStatReporting(
      target, 0, nullptr, &progress_, nullptr, nullptr, &noCallback_, &primary, cdn, &options_);
  ASSERT_NE(error, nullptr);
  const auto links = Links(*error);
  EXPECT_EQ(links.front().first, "Failed to update project");
  // The code is looked for in the whole chain, so the check does not depend on which link carries
  // it.
  EXPECT_TRUE(std::any_of(links.begin(), links.end(),
                          [](const auto& link) { return link.second == 9; }))
      << ErrorChainText(*error);
  ASSERT_EQ(cdn.count(""), 1u);
  // Once a connection existed, its statistics replace the map's content instead of being added to
  // it, so the old entry is gone. The remaining one counts two retries and one final failure.
  EXPECT_EQ(cdn.count("before"), 0u);
  EXPECT_EQ(cdn[""].retries, 2u);
  EXPECT_EQ(cdn[""].failures, 1u);
}

TEST(EntryPointDeathTest, OperationOtherThanUpdateOrInstallEndsTheProcess) {
  // In this style the child process runs the test from the start instead of continuing after a
  // fork, which keeps it reliable when threads from other tests are around.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ProductTarget target;
  StubServer server;
  // Operation 2 is neither update (0) nor install (1). It ends the process with a message on
  // stderr instead of returning an error, and the pattern matches the code in that message.
  EXPECT_DEATH(Kest::Patching::UpdateProduct(target, 2, &server, nullptr, {}, nullptr, nullptr,
                                             nullptr, nullptr),
               "ALE-3FA274FC");
}

// --- the kups-patch tool ------------------------------------------------------

TEST_F(SolutionOperationsTest, ToolRunsTheEntryPointAndPrintsTheConnection) {
  Start();
  const std::string logPath = scratch_ / "tool.log";
  // The tool path and root are put in single quotes for the shell, so they may contain spaces but
  // no single quote. KEST_KUPSPATCH is joined in as a string literal at build time.
  const std::string base = std::string("'" KEST_KUPSPATCH "' --root '") + root_ + "' --host " +
                           nginx_->Host() + " --path /remote --id game --region EUW ";
  // Runs the tool through the shell, appends its standard output to `out` and returns the exit
  // status. The log file is overwritten on each run. The result is -1 when the tool could not be
  // started or did not exit normally, which matches no expected status.
  const auto run = [&](const std::string& arguments, std::string& out) {
    FILE* pipe = ::popen((base + arguments + " 2>'" + logPath + "'").c_str(), "r");
    if (pipe == nullptr) return -1;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    const int status = ::pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  std::string out;
  ASSERT_EQ(run("--entry --solution --locale en_US --copy-to-solution --history 1", out), 0)
      << out << ReadFileBytes(logPath);
  EXPECT_NE(out.find("PRIMARY 127.0.0.1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("CDN \"\" files="), std::string::npos) << out;
  EXPECT_TRUE(fs::exists(SolutionRelease(kS3) + "S_OK"));
  ExpectDeploy(kS3, {{"shared/common.txt", {"app1", "1.0.0.2"}},
                     {"shared/two.txt", {"app2", "1.0.0.3"}},
                     {"app1/only.txt", {"app1", "1.0.0.2"}},
                     {"app2/only.txt", {"app2", "1.0.0.3"}},
                     {"app3/only.txt", {"app3", "1.0.0.2"}}});
  // One value outside the two known operations and two options whose value is missing. The tool
  // must reject all three with status 64 instead of starting a run with a default.
  for (const char* bad : {"--history 2", "--history", "--locale"}) {
    std::string ignored;
    EXPECT_EQ(run(std::string("--entry ") + bad, ignored), 64) << bad;
  }
}

}  // namespace
}  // namespace Kest::KUPS::Patching
