// The discovery of a project install against the nginx test server: the
// release choice, the patch search and the work lists over trees written by
// kupsbuild.py, and the run-me step driven by the connection's TLS state.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "KUPS/Common/AutoUpdateProgress.h"
#include "KUPS/Common/HTTPConnection.h"
#include "KUPS/Common/ReleaseManifest.h"
#include "KUPS/Common/TmpFs.h"
#include "KUPS/Patching/Enumerate/InstalledSolutionInfo.h"
#include "KUPS/Patching/Install/ProductTarget.h"
#include "KUPS/Patching/Install/UpdateAndInstallShared.h"
#include "KUPS/Patching/Networking/ClientServer/RemoteFileServerHTTP.h"
#include "KUPS/Patching/Utils/ManagedFileHelper.h"
#include "KUPS/tests/ArchiveCheck.h"
#include "KUPS/tests/KupsBuild.h"
#include "KUPS/tests/PatchServer.h"
#include "foundation/tests/AllLevelsLog.h"
#include "foundation/tests/FilesTestSupport.h"

namespace Kest::KUPS::Patching::UpdateAndInstallShared {
namespace {

using Common::ErrorPtr;
using Common::ReleaseManifest;
using Testing::NginxPatchServer;
using TestSupport::CountLogged;

// Downloads whose size the test does not bound.
constexpr uint64_t kNoLimit = Common::HTTPConnection::kNoByteLimit;

constexpr uint32_t kV5 = 0x01000005;
constexpr uint32_t kV6 = 0x01000006;
constexpr uint32_t kV7 = 0x01000007;
constexpr uint32_t kV8 = 0x01000008;

// Installed releases 1.0.0.3 and 1.0.0.5 hold "same.txt" of 1.0.0.3 and an
// old "p.txt".
std::string InstalledTree(const char* version) {
  // The raw string is closed around the version so that it can be spliced into the JSON. "old p"
  // is 5 bytes long, a size the work totals below depend on.
  return std::string(R"({"project": "app", "version": ")") + version + R"(", "files": [
      {"path": "same.txt", "data": "unchanged", "version": "1.0.0.3"},
      {"path": "p.txt", "data": "old p"}]})";
}

// Shared fixture. Serve starts nginx and has to come before Open, which asks nginx_ for its
// address; Fetch needs the server_ made by Open. Install writes to the local root and needs
// neither.
class WorkDiscoveryTest : public ::testing::Test {
 protected:
  // Runs once per suite, not per test. RunMeOverServerTest inherits both functions, so its suite
  // makes its own init and cleanup pair.
  static void SetUpTestSuite() { Common::HTTPConnection::GlobalInit(); }
  static void TearDownTestSuite() { Common::HTTPConnection::GlobalCleanup(); }

  // nginx over the server tree described by `tree` (TLS with `options`).
  void Serve(const std::string& tree, std::vector<std::string> options = {}) {
    // The tree goes to disk first because the server takes it as a path. The --tree pair is put
    // ahead of the caller's options.
    const std::vector<std::string> written = {"--tree", dir_.Write("tree.json", tree)};
    options.insert(options.begin(), written.begin(), written.end());
    nginx_ = std::make_unique<NginxPatchServer>(options);
  }
  void Open(const Common::SSLCertificates* certificates = nullptr,
            const std::string& host = "127.0.0.1") {
    // The host name matters for TLS: the certificate is issued for "localhost", so those tests
    // pass that name in place of the numeric default. Without certificates this is a plain HTTP
    // connection.
    auto made = CreateHttpConnection(nginx_->Host(host), "/remote", nullptr, certificates);
    ASSERT_EQ(made.failure, nullptr);
    // The file server takes over the connection; tests reach it later through GetConnection().
    server_ = std::make_unique<RemoteFileServerHTTP>(std::move(made.connection));
  }
  void Install(const char* version) {
    ASSERT_TRUE(TestSupport::BuildTree(root_, InstalledTree(version)));
  }
  // The target's release manifest as the server offers it.
  std::unique_ptr<ReleaseManifest> Fetch(uint32_t version) {
    // Goes through a local file because the manifest is loaded from a path. The checks are EXPECT
    // and not ASSERT, since a gtest ASSERT cannot be used in a function that returns a value.
    const std::string local = dir_ / "fetched.rlsm";
    auto manifest = std::make_unique<ReleaseManifest>();
    EXPECT_EQ(server_->GetFile(target_.GetReleasePath(ProductDescriptor::kRemoteRoot, version) +
                                   Common::kReleaseManifestName,
                               local, nullptr, kNoLimit),
              nullptr);
    EXPECT_EQ(manifest->LoadWithFix(local, nullptr), nullptr);
    return manifest;
  }

  // Member order matters from here on: root_, target_, scope_ and tmp_ are built from members
  // above them, and progress_ and tmp_ keep to the token declared before them. Destruction runs in
  // reverse, so the connection goes before nginx and the folder goes last.
  Kest::TestSupport::TempDir dir_;
  std::string root_ = dir_.MakeDir("KUPS");
  // The lambda is called at once during construction and reads root_, which therefore has to be
  // declared earlier. The region selects the "EUW" listing of the server tree.
  ProductTarget target_ = [this] {
    ProductTarget target;
    target.id = "app";
    target.remote_path = "/remote";
    target.kups_root = root_;
    target.region = "EUW";
    return target;
  }();
  ProjectScope scope_{root_, "app"};
  CancellationToken token_;
  AutoUpdateProgress progress_{nullptr, 250, &token_};
  Common::TmpFs tmp_{root_, "discovery", &token_};
  std::unique_ptr<NginxPatchServer> nginx_;
  std::unique_ptr<RemoteFileServerHTTP> server_;
  AllLevelsLog all_;
  CapturedLog& log_ = all_.Captured();
};

constexpr const char* kServerTree = R"({
  "base": "/remote", "project": "app",
  "listings": {"EUW": ["1.0.0.3", "1.0.0.5", "1.0.0.6", "1.0.0.7", "1.0.0.8"], "NA": []},
  "releases": {
    "1.0.0.6": {
      "files": [{"path": "same.txt", "data": "unchanged", "version": "1.0.0.3"},
                {"path": "p.txt", "data": "new p"},
                {"path": "n.txt", "data": "brand new"},
                {"path": "d.txt", "data": "downloaded"}],
      "patchmanifests": {"1.0.0.5": "app\r\n1.0.0.5,1.0.0.6\r\np.txt,1.0.0.5,1.0.0.6,40,0\r\nn.txt,1.0.0.5,1.0.0.6,9,8\r\n"}},
    "1.0.0.7": {
      "files": [{"path": "a.txt", "data": "a"}],
      "patchmanifests": {"1.0.0.5": "app\r\n1.0.0.5,1.0.0.7\r\nA.txt,1.0.0.5,1.0.0.7,1,0\r\na.txt,1.0.0.5,1.0.0.7,1,0\r\n"}}}})";

TEST_F(WorkDiscoveryTest, ChooseProjectVersionFromTheListing) {
  Serve(kServerTree);
  Open();
  struct Case {
    const char* region;
    uint32_t requested;
    uint32_t chosen;    // 0: a failure with `text`
    const char* text;
  };
  // With no version requested the highest listed release wins, here 1.0.0.8. The refused
  // 0x01000004 shows up in the message as decimal 16777220. "NA" has an empty listing, which is a
  // failure even without a requested version.
  const Case cases[] = {
      {"EUW", kNoVersion, kV8, ""},
      {"EUW", kV5, kV5, ""},
      {"EUW", 0x01000004, 0, "Project release 16777220 is not available"},
      {"NA", kNoVersion, 0, "No releases are available."},
  };
  for (const Case& c : cases) {
    // The region is switched on the shared target, so one server and one connection serve all four
    // cases.
    target_.region = c.region;
    uint32_t chosen = 0;
    ErrorPtr error = ChooseProjectVersion(target_, c.requested, *server_, &progress_, chosen);
    if (c.chosen == 0) {
      ASSERT_NE(error, nullptr) << c.text;
      EXPECT_EQ(error->code, ToCode(PatchResult::Failed)) << c.text;
      EXPECT_NE(error->Message().find(c.text), std::string::npos) << error->Message();
    } else {
      ASSERT_EQ(error, nullptr) << error->Message();
      EXPECT_EQ(chosen, c.chosen);
    }
  }
}

TEST_F(WorkDiscoveryTest, PatchSearchFollowsTheInstalledReleasesAndTheServer) {
  Serve(kServerTree);
  Open();
  std::unique_ptr<Common::PatchManifest> patch;
  std::unique_ptr<ReleaseManifest> source;
  // Starts as true so that the false below must have been written by the call.
  bool installed = true;
  ASSERT_EQ(IsReleaseInstalled(scope_, kV5, installed), nullptr);
  EXPECT_FALSE(installed);
  // Having nothing to patch from is not an error: the call succeeds, leaves both outs null and
  // logs the reason.
  ASSERT_EQ(FindBestPatchForRelease(target_, kV6, *server_, patch, source, &progress_, tmp_),
            nullptr);
  EXPECT_EQ(patch, nullptr);
  EXPECT_EQ(source, nullptr);
  EXPECT_EQ(CountLogged(log_, "No installed releases to patch from."), 1);

  Install("1.0.0.3");
  Install("1.0.0.5");
  ASSERT_EQ(IsReleaseInstalled(scope_, kV5, installed), nullptr);
  EXPECT_TRUE(installed);
  ASSERT_EQ(IsReleaseInstalled(scope_, kV6, installed), nullptr);
  EXPECT_FALSE(installed);

  // The patch from the highest installed release.
  ASSERT_EQ(FindBestPatchForRelease(target_, kV6, *server_, patch, source, &progress_, tmp_),
            nullptr);
  ASSERT_NE(patch, nullptr);
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(patch->mSourceVersion, kV5);
  // The two rows are p.txt and n.txt; the manifest's heading lines are not counted as rows.
  EXPECT_EQ(patch->mRows.size(), 2u);
  EXPECT_EQ(source->mVersion, kV5);
  EXPECT_GE(nginx_->Requested("/remote/projects/app/releases/1.0.0.6/patchmanifests/1.0.0.5.patchmanifest", 1),
            1u);
  EXPECT_EQ(
      nginx_->Requested("/remote/projects/app/releases/1.0.0.6/patchmanifests/1.0.0.3.patchmanifest", 1, 300),
      0u);

  // No patch on the server: both outs are emptied.
  ASSERT_EQ(FindBestPatchForRelease(target_, kV8, *server_, patch, source, &progress_, tmp_),
            nullptr);
  EXPECT_EQ(patch, nullptr);
  EXPECT_EQ(source, nullptr);
  EXPECT_EQ(CountLogged(log_, "Did not find a patch from any installed release to \"1.0.0.8\"."), 1);

  // Names that differ only in case: the manifest is refused, nothing is kept.
  ErrorPtr error = FindBestPatchForRelease(target_, kV7, *server_, patch, source, &progress_, tmp_);
  // A patch manifest that exists but cannot be parsed is an error, unlike a missing one, which
  // counts as no patch.
  ASSERT_NE(error, nullptr);
  EXPECT_NE(error->Message().find("Failed to parse manifest"), std::string::npos);
  EXPECT_EQ(patch, nullptr);
  EXPECT_EQ(source, nullptr);
}

TEST_F(WorkDiscoveryTest, WorkListsOfAnUpdateFromTheServer) {
  Serve(kServerTree);
  Open();
  Install("1.0.0.3");
  Install("1.0.0.5");
  std::unique_ptr<Common::PatchManifest> patch;
  std::unique_ptr<ReleaseManifest> source;
  ASSERT_EQ(FindBestPatchForRelease(target_, kV6, *server_, patch, source, &progress_, tmp_),
            nullptr);
  ASSERT_NE(patch, nullptr);
  std::vector<std::unique_ptr<ReleaseManifest>> installed;
  // Loads the manifests of both installed releases, since the work calculation looks for copy
  // sources among them and not just in the patch's source release.
  ASSERT_EQ(LoadManifestsForInstalledReleases(root_, "app", Common::ProductKind::Project,
                                              &progress_, installed, false),
            kSOk);
  ASSERT_EQ(installed.size(), 2u);
  auto target = Fetch(kV6);
  ManagedFs managed(root_, "app", &progress_);
  WorkLists lists;
  // The calculation sorts the target's files into the copy, patch and download lists and books
  // their sizes in progress_, which is checked at the end.
  ASSERT_EQ(CalculateWorkStep(scope_, kV6, *target, installed, patch.get(), source.get(), lists,
                              progress_, tmp_, managed),
            nullptr);

  const std::string deploy = root_ + "/projects/app/releases/";
  ASSERT_EQ(lists.mFilesToCopy.size(), 1u);
  // Both installed releases hold same.txt with the same data and version; the copy is taken from
  // the higher one, 1.0.0.5.
  EXPECT_EQ(lists.mFilesToCopy[0].mSourceRelease, kV5);
  EXPECT_EQ(lists.mFilesToCopy[0].mSourcePath, deploy + "1.0.0.5/deploy/same.txt");
  EXPECT_EQ(lists.mFilesToCopy[0].mLocalPath, deploy + "1.0.0.6/deploy/same.txt");
  ASSERT_EQ(lists.mFilesToPatch.size(), 2u);
  // n.txt comes before p.txt although the server tree and the patch manifest both name p.txt
  // first.
  EXPECT_EQ(lists.mFilesToPatch[0].mTargetEntry->path, "n.txt");
  EXPECT_TRUE(lists.mFilesToPatch[0].mIsNewFile);
  EXPECT_EQ(lists.mFilesToPatch[1].mTargetEntry->path, "p.txt");
  ASSERT_NE(lists.mFilesToPatch[1].mSourceEntry, nullptr);
  EXPECT_EQ(lists.mFilesToPatch[1].mSourceEntry->size, 5u);  // "old p"
  ASSERT_EQ(lists.mFilesToDownload.size(), 1u);
  EXPECT_EQ(lists.mFilesToDownload[0].mLocalPath, deploy + "1.0.0.6/deploy/d.txt");
  EXPECT_TRUE(lists.mFilesToArchive.empty());
  EXPECT_TRUE(lists.mFilesToDeleteFromArchives.empty());
  // Download: d.txt whole, both patches; processing: the copy twice, p's
  // source + target + patch.
  EXPECT_EQ(progress_.GetWork(AutoUpdateProgress::kDownloadWork).totalBytes, 10u + 40u + 9u);
  // The copy counts "unchanged" (9 bytes) as read and written, 18 in all. p.txt adds 5 for "old
  // p", 5 for "new p" and 40 for the patch, giving 68. The new file n.txt adds nothing here,
  // though its 9 patch bytes are part of the 59 to download.
  EXPECT_EQ(progress_.GetWork(AutoUpdateProgress::kProcessingWork).totalBytes,
            2u * 9u + (5u + 5u + 40u));
}

// Run-me scripts delivered by the server, each appending its name to a side
// file; the step gets the connection's TLS state.
class RunMeOverServerTest : public WorkDiscoveryTest {
 protected:
  // The runner is set through a free function and not held by the fixture, so it is cleared here.
  // That also happens when an assertion ends a test early.
  ~RunMeOverServerTest() override { SetRunMeRunner({}); }
  std::string ScriptTree() const {
    // Builds one file entry whose data is a shell script. For first.sh with code 4 it appends
    // "first.sh" to the side file and exits with 4. The flags value is what sets the scripts apart
    // from plain.txt, which is installed but not run.
    const auto script = [&](const char* name, int code) {
      return std::string(R"({"path": ")") + name + R"(", "flags": 8, "data": "#!/bin/sh\necho )" +
             name + " >> '" + side_ + R"('\nexit )" + std::to_string(code) + R"(\n"})";
    };
    return R"({"base": "/remote", "project": "app", "releases": {"1.0.0.6": {"files": [)" +
           script("first.sh", 4) + ", " + R"({"path": "plain.txt", "data": "x"}, )" +
           script("sub/second.sh", 0) + "]}}}";
  }
  // The work calculation and the downloads it plans, then the run-me step.
  HRESULT InstallAndRun() {
    auto target = Fetch(kV6);
    std::vector<std::unique_ptr<ReleaseManifest>> installed;
    ManagedFs managed(root_, "app", &progress_);
    WorkLists lists;
    // Nothing is installed and no patch is passed, so all three files end up in the download list.
    EXPECT_EQ(CalculateWorkStep(scope_, kV6, *target, installed, nullptr, nullptr, lists,
                                progress_, tmp_, managed),
              nullptr);
    EXPECT_EQ(lists.mFilesToDownload.size(), 3u);
    const std::string files = target_.GetReleasePath(ProductDescriptor::kRemoteRoot, kV6) + "files/";
    for (const DownloadWork& work : lists.mFilesToDownload) {
      EXPECT_EQ(server_->GetFile(files + work.mEntry->path, work.mLocalPath, nullptr, kNoLimit),
                nullptr);
    }
    // The step is told whether the manifest's connection was verified TLS and decides from that
    // whether to start scripts. They must already lie in the deploy folder, hence the downloads
    // first.
    return ExecuteRunMeFilesStep(*target, root_, progress_,
                                 server_->GetConnection()->UsesVerifiedTls());
  }
  // Gives an empty string when no script has created the file, which PlainHttpStartsNothing relies
  // on.
  std::string Side() const { return Testing::ReadFileBytes(side_); }

  std::string side_ = dir_ / "side.txt";
};

TEST_F(RunMeOverServerTest, VerifiedTlsRunsTheScriptsOnceInOrder) {
  Serve(ScriptTree(), {"--tls", "--leaf-names", "localhost"});
  Common::TrustSettings trust;
  // The test server's own CA is the trust bundle, so the certificate check can succeed. CaFile()
  // needs the running server, so Serve comes first.
  trust.bundlePath = nginx_->CaFile();
  Common::SSLCertificates certificates(trust);
  Open(&certificates, "localhost");
  // Checked on its own so that a failed TLS setup is not mistaken for a fault in the run-me step.
  ASSERT_TRUE(server_->GetConnection()->UsesVerifiedTls());
  EXPECT_EQ(InstallAndRun(), kSOk);
  // first.sh exits 4: the step goes on.
  EXPECT_EQ(Side(), "first.sh\nsub/second.sh\n");
}

TEST_F(RunMeOverServerTest, RunnerGetsThePathOverVerifiedTls) {
  Serve(ScriptTree(), {"--tls", "--leaf-names", "localhost"});
  Common::TrustSettings trust;
  trust.bundlePath = nginx_->CaFile();
  Common::SSLCertificates certificates(trust);
  Open(&certificates, "localhost");
  // With sh -c, the first argument after the command text becomes $0. The step appends the
  // script's path to the runner's arguments, so the side file records that path while the scripts
  // themselves do not run.
  SetRunMeRunner({"/bin/sh", "-c", "echo \"runner $0\" >> '" + side_ + "'"});
  EXPECT_EQ(InstallAndRun(), kSOk);
  const std::string deploy = root_ + "/projects/app/releases/1.0.0.6/deploy/";
  EXPECT_EQ(Side(), "runner " + deploy + "first.sh\nrunner " + deploy + "sub/second.sh\n");
}

TEST_F(RunMeOverServerTest, PlainHttpStartsNothing) {
  Serve(ScriptTree());
  Open();
  // The downloads still succeed over plain HTTP; it is the run-me step that fails. The refusal is
  // logged once although two scripts were due.
  EXPECT_EQ(InstallAndRun(), kEFail);
  EXPECT_EQ(Side(), "");
  EXPECT_EQ(CountLogged(log_, "its release manifest did not come over a verified TLS connection"),
            1);
}

}  // namespace
}  // namespace Kest::KUPS::Patching::UpdateAndInstallShared
