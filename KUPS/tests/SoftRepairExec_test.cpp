// Soft repair of flagged releases: small installs through nginx, then damage
// and "SOFT_REPAIR" markers; the checks of single files over local trees.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "KUPS/Common/AutoUpdateProgress.h"
#include "KUPS/Common/HTTPConnection.h"
#include "KUPS/Common/Version.h"
#include "KUPS/Patching/Install/InstallSolutionRelease.h"
#include "KUPS/Patching/Install/UpdateProduct.h"
#include "KUPS/Patching/Networking/ClientServer/RemoteFileServerHTTP.h"
#include "KUPS/Patching/Repair/SoftRepairExec.h"
#include "KUPS/Patching/Utils/ManagedFileHelper.h"
#include "KUPS/reader/SoftRepair.h"
#include "KUPS/tests/ArchiveCheck.h"
#include "KUPS/tests/KupsBuild.h"
#include "KUPS/tests/KupsCat.h"
#include "KUPS/tests/PatchServer.h"
#include "foundation/tests/AllLevelsLog.h"
#include "foundation/tests/FilesTestSupport.h"

namespace Kest::KUPS::Patching::SoftRepair {
namespace {

namespace fs = std::filesystem;
using Testing::NginxPatchServer;
using Testing::ReadFileBytes;
using TestSupport::CountLogged;

constexpr uint32_t kV1 = 0x01000001;

// Bits of flags that these tests use: 0x1 managed, 0x2 archived, 0x4 zlib, which also makes the
// server offer the file under a ".compressed" name, and 0x10 stored compressed in the archive. 0
// is a loose plain file.
struct RepairFile {
  std::string path;
  uint32_t flags = 0;
  std::string body;
};

// Appends whole lines, each the seed and the length reached so far, until at least size bytes are
// there: Text("a", 10) gives "a 0", "a 4" and "a 8", 12 bytes with the line feeds. Size 0 gives an
// empty body.
std::string Text(const std::string& seed, size_t size) {
  std::string body;
  while (body.size() < size) body += seed + " " + std::to_string(body.size()) + "\n";
  return body;
}

// Loose plain and server-compressed files, a managed file, a plain and a
// zlib-stored archived entry, and an empty file.
std::vector<RepairFile> SampleFiles() {
  // DamagedFileIsDeletedAndFetchedAgain picks its files by index, 0 to 5, so a new or moved entry
  // here must be matched there.
  return {{"arc/plain.txt", 0x2, Text("plain", 3000)},
          {"arc/zip.txt", 0x2 | 0x4 | 0x10, Text("zip", 9000)},
          {"loose/a.txt", 0, Text("a", 2000)},
          {"loose/c.txt", 0x4, Text("c", 2500)},
          {"loose/empty.txt", 0, ""},
          {"m/managed.bin", 0x1, Text("managed", 1000)}};
}

// Escapes line feeds only. Quotes, backslashes and other control characters would break the JSON,
// so bodies and paths must not hold them.
std::string Json(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) out += c == '\n' ? std::string("\\n") : std::string(1, c);
  return out + "\"";
}

std::string FilesJson(const std::vector<RepairFile>& files) {
  std::string json;
  for (const RepairFile& file : files) {
    json += std::string(json.empty() ? "" : ", ") + R"({"path": )" + Json(file.path) +
            R"(, "flags": )" + std::to_string(file.flags) + R"(, "data": )" + Json(file.body) +
            "}";
  }
  return "[" + json + "]";
}

// Serves project "app" release 1.0.0.1 of `files`.
std::unique_ptr<NginxPatchServer> ServeProject(const Kest::TestSupport::TempDir& scratch,
                                               const std::vector<RepairFile>& files,
                                               std::vector<std::string> options = {}) {
  const std::string tree =
      R"({"base": "/remote", "project": "app", "compressed_sizes": true, "listings": {"EUW": ["1.0.0.1"]}, "releases": {"1.0.0.1": {"files": )" +
      FilesJson(files) + "}}}";
  options.insert(options.begin(), {"--tree", scratch.Write("tree.json", tree)});
  return std::make_unique<NginxPatchServer>(options);
}

// Detaches the process's console targets while alive (the capture stays).
class QuietConsoles {
 public:
  QuietConsoles() {
    for (LogTarget* target : targets_)
      if (target != nullptr) target->Detach();
  }
  ~QuietConsoles() {
    for (LogTarget* target : targets_)
      if (target != nullptr) target->Attach();
  }

 private:
  LogTarget* targets_[2] = {GetStdErrLogTarget(), GetDebuggerConsoleLogTarget()};
};

// A test usually calls Serve, then InstallAndFlag, damages something under root_, and calls
// Repair; the marker, the S_OK file, the request log and the captured log then show what the
// repair did. Serve must come before InstallAndFlag, since it starts nginx_ and gives target_ the
// host.
class SoftRepairExecTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Common::HTTPConnection::GlobalInit(); }
  static void TearDownTestSuite() { Common::HTTPConnection::GlobalCleanup(); }
  // A hook captures the fixture that set it, so it is cleared before that fixture goes away and
  // cannot run in a later test.
  void TearDown() override { Internal::SetBeforeUpdatesHook({}); }

  void Serve(std::vector<std::string> options = {}) {
    nginx_ = ServeProject(scratch_, files_, std::move(options));
    target_.hostname = nginx_->Host();
  }
  // Installs release 1.0.0.1 through the server and flags it.
  void InstallAndFlag() {
    auto made = CreateHttpConnection(nginx_->Host(), "/remote", nullptr, nullptr);
    ASSERT_EQ(made.failure, nullptr);
    RemoteFileServerHTTP server(std::move(made.connection));
    VersionChosenCallback none;
    ASSERT_EQ(InstallProjectRelease(target_, kV1, nullptr, &server, &progress_, {}, nullptr, &none),
              nullptr);
    ExpectIntact();
    // The request count once the install has settled. Tests that expect no download wait a short
    // time for one request more than this and then check that the total has not moved.
    installRequests_ = nginx_->SettledRequests().size();
    Reader::SignalSoftRepair(Release().c_str());
    ASSERT_TRUE(fs::exists(Marker()));
  }
  // The targets are collected from disk on each call, so only releases flagged at that moment are
  // repaired; with no marker the list is empty and the result is noProblem.
  SoftRepairResult Repair() {
    std::vector<SoftRepairTarget> targets;
    BuildSoftRepairTargets(targets, target_);
    return PerformSoftRepair(target_, nullptr, targets, {}, nullptr, progress_, cdn_);
  }

  std::string Release() const { return root_ + "/projects/app/releases/1.0.0.1"; }
  std::string Marker() const { return Release() + "/SOFT_REPAIR"; }
  std::string Ok() const { return Release() + "/S_OK"; }
  std::string Deploy(const std::string& path) const { return Release() + "/deploy/" + path; }
  std::string Uri(const RepairFile& file) const {
    return "/remote/projects/app/releases/1.0.0.1/files/" + file.path +
           (file.flags & 0x4 ? ".compressed" : "");
  }
  // Requests of `uri` once the log holds at least `atLeast` lines.
  long Count(const std::string& uri, size_t atLeast = 0) const {
    const auto requests = nginx_->Requests(atLeast);
    return std::count(requests.begin(), requests.end(), uri);
  }
  // How often `uri` was asked for, once it was asked for `times` times or
  // after 10 s.
  long CountAtLeast(const std::string& uri, long times) const {
    // The returned count can be above times, so callers compare for equality to catch a request
    // too many.
    return static_cast<long>(nginx_->Requested(uri, static_cast<size_t>(times), 10000));
  }
  // Where an archived entry lies in its data file.
  ManifestFileLocation Archived(const std::string& name) {
    ManagedFs files(root_, "app", nullptr);
    ManifestFileLocation where;
    EXPECT_TRUE(files.FindFile(kV1, name.c_str(), &where.path, &where.offset, &where.size));
    return where;
  }
  // XOR with a non-zero value changes the byte whatever it was, and the size stays the same, so
  // only a check of the content can notice. The stream is positioned again before the write, as a
  // switch from reading to writing on one fstream needs.
  static void FlipByte(const std::string& path, uint64_t offset) {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(static_cast<std::streamoff>(offset));
    const char c = static_cast<char>(file.get() ^ 0x5A);
    file.seekp(static_cast<std::streamoff>(offset));
    file.put(c);
  }

  // Every file holds its bytes: loose and managed ones on disk, archived
  // ones as kups-cat serves them.
  void ExpectIntact() const {
    // Archived names are quoted and passed to one kups-cat run; its output must equal their bodies
    // joined in the same order.
    std::string archivedPaths;
    std::string archivedBytes;
    for (const RepairFile& file : files_) {
      if (file.flags & 0x2) {
        archivedPaths += " '" + file.path + "'";
        archivedBytes += file.body;
      } else {
        const std::string path = file.flags & 0x1
                                     ? root_ + "/projects/app/managedfiles/1.0.0.1/" + file.path
                                     : Deploy(file.path);
        // The two checks after this one follow links, so a link to a file with the right bytes
        // would pass them; this one catches it.
        EXPECT_FALSE(fs::is_symlink(path)) << path;
        EXPECT_TRUE(fs::is_regular_file(path)) << path;
        EXPECT_TRUE(ReadFileBytes(path) == file.body) << path;
      }
    }
    int status = 0;
    const std::string out =
        Testing::KupsCatBytes(scratch_.path(), Release() + "/deploy", archivedPaths, status);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(out == archivedBytes) << "archived files differ";
  }

  Kest::TestSupport::TempDir scratch_;
  Kest::TestSupport::TempDir home_;
  // home_ has to be declared before this, and this before target_, because members are initialized
  // in order of declaration. The server's tree lies apart in scratch_.
  std::string root_ = home_.MakeDir("KUPS");
  std::vector<RepairFile> files_ = SampleFiles();
  ProductTarget target_ = Testing::AppTarget(root_);
  std::unique_ptr<NginxPatchServer> nginx_;
  size_t installRequests_ = 0;
  CancellationToken token_;
  AutoUpdateProgress progress_{nullptr, 250, &token_};
  Common::CdnDataMap cdn_;
  LogEverything everything_;
  CapturedLog log_;
};

TEST_F(SoftRepairExecTest, SoundReleaseOnlyLosesItsMarker) {
  Serve();
  InstallAndFlag();
  const SoftRepairResult result = Repair();
  ASSERT_EQ(result.error, nullptr);
  EXPECT_TRUE(result.noProblem);
  EXPECT_FALSE(fs::exists(Marker()));
  EXPECT_TRUE(fs::exists(Ok()));
  EXPECT_EQ(CountLogged(log_, "Soft-repair was triggered, but no problem was identified."), 1);
  EXPECT_EQ(nginx_->Requests(installRequests_ + 1, 300).size(), installRequests_);
  EXPECT_TRUE(cdn_.empty());
  // Nothing flagged: nothing to do, still true.
  EXPECT_TRUE(Repair().noProblem);
}

// Each case installs afresh, harms one file in its own way, and expects the release whole again
// with just that file downloaded once more.
TEST_F(SoftRepairExecTest, DamagedFileIsDeletedAndFetchedAgain) {
  Serve();
  // Holds the right bytes for loose/c.txt, so the link is at fault only for being a link. The last
  // check of the loop shows that the repair replaced the link instead of writing through it.
  const std::string outside = scratch_.Write("outside.txt", files_[3].body);
  struct Case {
    const char* name;
    size_t file;  // index into files_
    std::function<void()> damage;
  } cases[] = {
      {"wrong size", 2, [&] { std::ofstream(Deploy("loose/a.txt"), std::ios::app) << "x"; }},
      {"archived entry tampered", 0,
       [&] {
         const auto where = Archived("arc/plain.txt");
         // Byte 100 of a body of at least 3000 lies inside the entry; its listed size still holds,
         // so the content check must find it.
         FlipByte(where.path, where.offset + 100);
       }},
      {"stored zlib stream damaged", 1,
       [&] {
         const auto where = Archived("arc/zip.txt");
         FlipByte(where.path, where.offset + where.size / 2);
       }},
      {"link to an outside file", 3,
       [&] {
         fs::remove(Deploy("loose/c.txt"));
         fs::create_symlink(outside, Deploy("loose/c.txt"));
       }},
      {"empty file missing", 4, [&] { fs::remove(Deploy("loose/empty.txt")); }},
      {"managed file changed", 5,
       [&] { FlipByte(root_ + "/projects/app/managedfiles/1.0.0.1/m/managed.bin", 10); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ + "/projects");
    const size_t before = nginx_->Requests(1).size();
    InstallAndFlag();
    std::vector<long> counts;
    // The request log grows over all cases, so the starting count of each file is taken after this
    // case's install and before the damage.
    for (const RepairFile& file : files_) counts.push_back(Count(Uri(file), installRequests_));
    c.damage();
    const SoftRepairResult result = Repair();
    ASSERT_EQ(result.error, nullptr);
    EXPECT_FALSE(result.noProblem);
    // The captured log also runs on across cases: the first case, at index 0, expects 1 such line,
    // the sixth expects 6.
    EXPECT_EQ(CountLogged(log_, "The following file needs updating: project=\"app\", file "
                                "version=1.0.0.1, file=\""),
              static_cast<int>(&c - cases) + 1);
    EXPECT_FALSE(fs::exists(Marker()));
    EXPECT_TRUE(fs::exists(Ok()));
    ExpectIntact();
    // Of the files only the damaged one was fetched again.
    const size_t total = nginx_->Requests(installRequests_ + 1).size();
    for (size_t i = 0; i < files_.size(); ++i) {
      // The damaged file must reach one more request than after the install, and the others must
      // stay where they were: a file asked for once so far goes from 1 to 2 if damaged.
      const long expected = counts[i] + (i == c.file ? 1 : 0);
      EXPECT_EQ(CountAtLeast(Uri(files_[i]), expected), expected)
          << files_[i].path;
    }
    EXPECT_GT(total, before);
    // The connection's download records are handed back.
    uint64_t downloaded = 0;
    for (const auto& [name, record] : cdn_) downloaded += record.fileCount;
    EXPECT_GT(downloaded, 0u);
    cdn_.clear();
    EXPECT_EQ(ReadFileBytes(outside), files_[3].body);
  }
}

TEST_F(SoftRepairExecTest, ToolPrintsTheOutcome) {
  Serve();
  InstallAndFlag();
  // Runs the patch tool in a shell with its error output dropped and returns the exit code, or -1
  // if it did not exit normally, with what it printed.
  const auto tool = [&](const std::string& host) {
    const std::string command = std::string("'" KEST_KUPSPATCH "' --root '") + root_ +
                                "' --host " + host +
                                " --path /remote --id app --region EUW --soft-repair 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string out;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    const int status = ::pclose(pipe);
    return std::make_pair(WIFEXITED(status) ? WEXITSTATUS(status) : -1, out);
  };
  EXPECT_EQ(tool(nginx_->Host()), std::make_pair(0, std::string("true\n")));
  Reader::SignalSoftRepair(Release().c_str());
  fs::remove(Deploy("loose/a.txt"));
  EXPECT_EQ(tool(nginx_->Host()), std::make_pair(0, std::string("false\n")));
  ExpectIntact();
  Reader::SignalSoftRepair(Release().c_str());
  fs::remove(Deploy("loose/a.txt"));
  // The file is missing and the server refuses connections, so the release cannot be made whole.
  // rfind with start 0 tests that the output begins with the word error.
  const auto [code, out] = tool("127.0.0.1:" + std::to_string(Testing::RefusedPort()));
  EXPECT_NE(code, 0);
  EXPECT_EQ(out.rfind("error\n", 0), 0u) << out;
  EXPECT_FALSE(fs::exists(Marker()));
  EXPECT_FALSE(fs::exists(Ok()));
}

// Files that check out outweigh the missing S_OK: nothing is downloaded and the marker goes. The
// test does not say whether S_OK comes back.
TEST_F(SoftRepairExecTest, VerifiedReleaseWithoutOkFileIsNotInstalledAgain) {
  Serve();
  InstallAndFlag();
  fs::remove(Ok());
  const SoftRepairResult result = Repair();
  ASSERT_EQ(result.error, nullptr);
  EXPECT_TRUE(result.noProblem);
  EXPECT_FALSE(fs::exists(Marker()));
  EXPECT_EQ(nginx_->Requests(installRequests_ + 1, 300).size(), installRequests_);
}

// Without a readable manifest there is nothing to check files against, so the release is installed
// again. The manifest is asked for twice, by the first install and by the repair.
TEST_F(SoftRepairExecTest, UnreadableManifestLosesOkAndIsInstalledAgain) {
  Serve();
  InstallAndFlag();
  std::ofstream(Release() + "/releasemanifest", std::ios::trunc) << "junk";
  const SoftRepairResult result = Repair();
  ASSERT_EQ(result.error, nullptr);
  EXPECT_FALSE(result.noProblem);
  EXPECT_FALSE(fs::exists(Marker()));
  EXPECT_TRUE(fs::exists(Ok()));
  ExpectIntact();
  EXPECT_EQ(CountAtLeast("/remote/projects/app/releases/1.0.0.1/releasemanifest", 2), 2);
}

TEST_F(SoftRepairExecTest, FailedReinstallDropsMarkerAndOk) {
  Serve();
  InstallAndFlag();
  // A second server that answers 500 for the damaged file.
  Kest::TestSupport::TempDir other;
  const auto failing = ServeProject(
      other, files_, {"--location-status", "/remote/projects/app/releases/1.0.0.1/files/loose/a.txt=500"});
  // The install came from the first server; from here the repair talks to the failing one. The
  // error must not be Cancelled, because a cancelled repair keeps the marker and S_OK, while a
  // failed one leaves neither.
  target_.hostname = failing->Host();
  fs::remove(Deploy("loose/a.txt"));
  const SoftRepairResult result = Repair();
  ASSERT_NE(result.error, nullptr);
  EXPECT_NE(result.error->code, ToCode(PatchResult::Cancelled));
  EXPECT_FALSE(fs::exists(Marker()));
  EXPECT_FALSE(fs::exists(Ok()));
}

// The damaged archive entry gives the repair something it could remove. Cancelling from the open
// of loose/a.txt stops it during the checks, and the entry must still be found afterwards, along
// with the marker and S_OK.
TEST_F(SoftRepairExecTest, CancellationDuringTheChecksRemovesNothing) {
  Serve();
  InstallAndFlag();
  const auto where = Archived("arc/plain.txt");
  FlipByte(where.path, where.offset + 1);
  {
    Kest::TestSupport::FailingFileSystem files;
    const std::string chosen = Deploy("loose/a.txt");
    files.beforeOpen = [&](const std::string& path) {
      if (path == chosen) token_.Cancel();
    };
    const SoftRepairResult result = Repair();
    ASSERT_NE(result.error, nullptr);
    EXPECT_EQ(result.error->code, ToCode(PatchResult::Cancelled));
    EXPECT_NE(ErrorChainText(*result.error).find("CheckFile canceled"), std::string::npos);
  }
  EXPECT_TRUE(fs::exists(Marker()));
  EXPECT_TRUE(fs::exists(Ok()));
  ManagedFs files(root_, "app", nullptr);
  ManifestFileLocation still;
  EXPECT_TRUE(files.FindFile(kV1, "arc/plain.txt", &still.path, &still.offset, &still.size));
  EXPECT_EQ(nginx_->Requests(installRequests_ + 1, 300).size(), installRequests_);
}

TEST_F(SoftRepairExecTest, CancellationBeforeTheReinstallsKeepsMarkerAndOk) {
  Serve();
  InstallAndFlag();
  fs::remove(Deploy("loose/a.txt"));
  // Runs after the checks and before the reinstalls, so the missing file has been found but not
  // fetched. The kept marker lets a later repair pick the release up again.
  Internal::SetBeforeUpdatesHook([&] { token_.Cancel(); });
  const SoftRepairResult result = Repair();
  ASSERT_NE(result.error, nullptr);
  EXPECT_EQ(result.error->code, ToCode(PatchResult::Cancelled));
  EXPECT_NE(ErrorChainText(*result.error).find("Cancel requested, aborting."), std::string::npos);
  EXPECT_TRUE(fs::exists(Marker()));
  EXPECT_TRUE(fs::exists(Ok()));
}

TEST_F(SoftRepairExecTest, UnsupportedCompressionAlwaysFails) {
  // Archived and stored compressed, but without the zlib flag.
  files_ = {{"arc/odd.txt", 0x12, Text("odd", 500)}, {"loose/a.txt", 0, Text("a", 700)}};
  Serve();
  // The installed tree is built straight on disk, without an install through the server. Flags 18
  // is 0x12, the same bits as in files_, which the served release lists too, so it offers no
  // better copy.
  ASSERT_TRUE(TestSupport::BuildTree(
      root_, R"({"project": "app", "version": "1.0.0.1", "compressed_sizes": true, "files": [{"path": "arc/odd.txt", "kind": "none", "flags": 18, "data": )" +
                 Json(files_[0].body) + R"(}, {"path": "loose/a.txt", "data": )" +
                 Json(files_[1].body) + "}]}"));
  Reader::SignalSoftRepair(Release().c_str());
  const SoftRepairResult result = Repair();
  ASSERT_NE(result.error, nullptr);
  EXPECT_NE(result.error->code, ToCode(PatchResult::Cancelled));
  EXPECT_EQ(CountLogged(log_, "Unsupported compression specified for: \"arc/odd.txt\"."), 1);
  EXPECT_FALSE(fs::exists(Marker()));
  EXPECT_FALSE(fs::exists(Ok()));
}

TEST_F(SoftRepairExecTest, HugeManifestWithHalfTheFilesMissingFailsQuickly) {
  Serve();  // lists 1.0.0.1 only: the flagged 0.0.0.1 cannot be installed again
  constexpr int kEntries = 100000;
  std::string json;
  // An entry takes at most 35 characters here, as the one for d99/f99999 does, so 40 each is
  // enough to avoid growing the string.
  json.reserve(kEntries * 40);
  for (int i = 0; i < kEntries; ++i) {
    json += std::string(i ? ", " : "[") + R"({"path": "d)" + std::to_string(i % 100) + "/f" +
            std::to_string(i) + R"(", "size": 0})";
  }
  const std::string release = root_ + "/projects/app/releases/0.0.0.1";
  fs::create_directories(release);
  ASSERT_TRUE(TestSupport::BuildRlsm(scratch_.MakeDir("rlsm"), release + "/releasemanifest",
                                     json + "]"));
  for (int d = 0; d < 100; ++d) fs::create_directories(release + "/deploy/d" + std::to_string(d));
  // File i lies in folder i % 100, and only even numbers are created. The 50,000 odd entries are
  // missing, f1 and f101 in d1 among them, while the empty files match their listed size of 0.
  for (int i = 0; i < kEntries; i += 2) {
    std::ofstream(release + "/deploy/d" + std::to_string(i % 100) + "/f" + std::to_string(i));
  }
  std::ofstream(release + "/S_OK");
  Reader::SignalSoftRepair(release.c_str());
  // The repair logs a line for each of the 50,000 missing files; the consoles are kept out of it,
  // while log_ still counts them.
  QuietConsoles quiet;
  const SoftRepairResult result = Repair();
  ASSERT_NE(result.error, nullptr);
  EXPECT_NE(result.error->code, ToCode(PatchResult::Cancelled));
  EXPECT_EQ(CountLogged(log_, "The following file needs updating"), kEntries / 2);
  EXPECT_FALSE(fs::exists(release + "/SOFT_REPAIR"));
  EXPECT_FALSE(fs::exists(release + "/S_OK"));
  EXPECT_TRUE(fs::exists(release + "/deploy/d0/f0"));
}

// Solution "game" 1.0.0.1 (app1 1.0.0.1, app2 1.0.0.1) and 1.0.0.2 (app1
// 1.0.0.1, app2 1.0.0.2), both installed and flagged.
class SoftRepairSolutionTest : public SoftRepairExecTest {
 protected:
  // The body is built from name and version, so the two releases of app2 differ under one file
  // name, and app1's file differs from both.
  static std::string Project(const std::string& name, const std::vector<std::string>& versions) {
    std::string releases;
    for (const std::string& version : versions) {
      releases += std::string(releases.empty() ? "" : ", ") + Json(version) +
                  R"(: {"files": [{"path": "shared.txt", "data": )" +
                  Json(Text(name + " " + version, 1500)) + "}]}";
    }
    std::string listing;
    for (const std::string& version : versions)
      listing += std::string(listing.empty() ? "" : ", ") + Json(version);
    return R"({"project": ")" + name + R"(", "listings": {"EUW": [)" + listing +
           R"(]}, "releases": {)" + releases + "}}";
  }
  static std::string Manifest(const std::string& app2) {
    return R"({"projects": [{"name": "app1", "version": "1.0.0.1", "priority": 1}, {"name": "app2", "version": ")" +
           app2 +
           R"(", "priority": 1}], "configurations": [{"name": "en_US", "projects": ["app1", "app2"]}]})";
  }
  // Takes the place of Serve and InstallAndFlag: starts one server with both projects and the
  // solution, installs both solution releases over a single connection and flags them. The markers
  // go into the solution folders, not the project releases, so the repair has to reach the
  // projects through the solutions.
  void SetUp() override {
    const std::string tree =
        R"({"base": "/remote", "products": [)" + Project("app1", {"1.0.0.1"}) + ", " +
        Project("app2", {"1.0.0.1", "1.0.0.2"}) +
        R"(], "solutions": [{"name": "game", "listings": {"EUW": ["1.0.0.1", "1.0.0.2"]}, "releases": {"1.0.0.1": )" +
        Manifest("1.0.0.1") + R"(, "1.0.0.2": )" + Manifest("1.0.0.2") + "}}]}";
    nginx_ = std::make_unique<NginxPatchServer>(
        std::vector<std::string>{"--tree", scratch_.Write("tree.json", tree)});
    target_.hostname = nginx_->Host();
    target_.id = "game";
    target_.type = 1;
    target_.locale = "en_US";
    auto made = CreateHttpConnection(nginx_->Host(), "/remote", nullptr, nullptr);
    ASSERT_EQ(made.failure, nullptr);
    RemoteFileServerHTTP server(std::move(made.connection));
    VersionChosenCallback none;
    for (const uint32_t version : {kV1, kV1 + 1}) {
      ASSERT_EQ(InstallSolutionRelease(target_, version, &server, &progress_, false, nullptr, {},
                                       nullptr, &none),
                nullptr);
      Reader::SignalSoftRepair(Solution(version).c_str());
    }
    installRequests_ = nginx_->SettledRequests().size();
  }
  std::string Solution(uint32_t version) const {
    return root_ + "/solutions/game/releases/" + VersionToString(version);
  }
  std::string App1File() const { return root_ + "/projects/app1/releases/1.0.0.1/deploy/shared.txt"; }
};

TEST_F(SoftRepairSolutionTest, SharedProjectReleaseIsCheckedAndInstalledOnce) {
  const std::string uri = "/remote/projects/app1/releases/1.0.0.1/files/shared.txt";
  const long before = Count(uri, installRequests_);
  const std::string body = ReadFileBytes(App1File());
  // Both flagged solutions name this release. One log line and one extra request show that it was
  // handled once, not once for each solution.
  std::ofstream(App1File(), std::ios::trunc) << "damaged";
  const SoftRepairResult result = Repair();
  ASSERT_EQ(result.error, nullptr);
  EXPECT_FALSE(result.noProblem);
  EXPECT_EQ(CountLogged(log_, "needs updating: project=\"app1\""), 1);
  EXPECT_EQ(CountAtLeast(uri, before + 1), before + 1);
  EXPECT_EQ(ReadFileBytes(App1File()), body);
  for (const uint32_t version : {kV1, kV1 + 1}) {
    EXPECT_FALSE(fs::exists(Solution(version) + "/SOFT_REPAIR"));
    EXPECT_TRUE(fs::exists(Solution(version) + "/S_OK"));
  }
}

// A project release whose files check but whose "S_OK" is gone is installed
// again once another problem makes the repair run.
TEST_F(SoftRepairSolutionTest, ProjectReleaseWithoutOkIsInstalledAgainWithTheOthers) {
  // The files of app2 stay right, so only the missing S_OK singles it out. In
  // VerifiedReleaseWithoutOkFileIsNotInstalledAgain no other problem exists and nothing is
  // fetched; here app1's damage starts the installs.
  const std::string app2Ok = root_ + "/projects/app2/releases/1.0.0.2/S_OK";
  fs::remove(app2Ok);
  std::ofstream(App1File(), std::ios::trunc) << "damaged";
  const SoftRepairResult result = Repair();
  ASSERT_EQ(result.error, nullptr);
  EXPECT_FALSE(result.noProblem);
  EXPECT_TRUE(fs::exists(app2Ok));
}

TEST_F(SoftRepairSolutionTest, UnreadableSolutionManifestIsFetchedAgain) {
  const std::string uri = "/remote/solutions/game/releases/1.0.0.2/solutionmanifest";
  const long before = Count(uri, installRequests_);
  std::ofstream(Solution(kV1 + 1) + "/solutionmanifest", std::ios::trunc) << "junk";
  const SoftRepairResult result = Repair();
  ASSERT_EQ(result.error, nullptr);
  EXPECT_FALSE(result.noProblem);
  EXPECT_EQ(CountLogged(log_, "Failed to load the solution manifest"), 1);
  EXPECT_EQ(CountAtLeast(uri, before + 1), before + 1);
  EXPECT_TRUE(fs::exists(Solution(kV1 + 1) + "/S_OK"));
  EXPECT_FALSE(fs::exists(Solution(kV1 + 1) + "/SOFT_REPAIR"));
  EXPECT_FALSE(fs::exists(Solution(kV1) + "/SOFT_REPAIR"));
  std::vector<KUPS::SolutionProject> projects;
  // Reading the two projects back for en_US proves that the new manifest parses, not just that a
  // file is there.
  EXPECT_TRUE(GetSolutionProjects(root_, "game", kV1 + 1, projects, "en_US"));
  EXPECT_EQ(projects.size(), 2u);
}

// --- no server --------------------------------------------------------------

class SoftRepairChecksTest : public ::testing::Test {
 protected:
  std::string Deploy(const std::string& path) const {
    return root_ + "/projects/app/releases/1.0.0.1/deploy/" + path;
  }
  Kest::TestSupport::TempDir home_;
  std::string root_ = home_.MakeDir("KUPS");
};

// Calls VerifyFile on each entry of a tree built on disk. The manifest lists every path, and some
// files are spoiled after the build, so a case fails either through its spec or through what is
// done to it below.
TEST_F(SoftRepairChecksTest, VerifyFileChecksSizeDigestAndStoredForm) {
  const std::string body = Text("body", 5000);
  std::string files;
  struct Case {
    const char* path;
    const char* spec;  // the rest of the tree entry
    bool good;
  } cases[] = {
      {"d/good.txt", R"("kind": "deploy")", true},
      {"d/empty.txt", R"("kind": "deploy", "data": "")", true},
      {"d/gone.txt", R"("kind": "deploy", "data": "")", false},
      {"d/short.txt", R"("kind": "deploy", "listed_size": 4999)", false},
      {"d/fifo.txt", R"("kind": "deploy")", false},
      {"d/link.txt", R"("kind": "deploy")", false},
      {"m/managed.txt", R"("kind": "managed")", true},
      {"a/plain.txt", R"("kind": "none")", true},
      {"a/zip.txt", R"("kind": "zlib")", true},
      {"a/zip-more.txt", R"("kind": "zlib", "listed_size": 4999)", false},
      {"a/zip-fewer.txt", R"("kind": "zlib", "listed_size": 5001)", false},
      {"a/odd.txt", R"("kind": "none", "flags": 18)", false},
  };
  for (const Case& c : cases) {
    files += std::string(files.empty() ? "" : ", ") + R"({"path": ")" + c.path + R"(", )" +
             c.spec + (std::string(c.spec).find("data") == std::string::npos
                           ? R"(, "data": )" + Json(body)
                           : std::string()) +
             "}";
  }
  ASSERT_TRUE(TestSupport::BuildTree(
      root_, R"({"project": "app", "version": "1.0.0.1", "compressed_sizes": true, "files": [)" +
                 files + "]}"));
  fs::remove(Deploy("d/gone.txt"));
  fs::remove(Deploy("d/fifo.txt"));
  // Opening a pipe for reading normally waits for a writer, so it has to be turned down by its
  // type; a check that simply opened it could hang the test.
  ASSERT_EQ(::mkfifo(Deploy("d/fifo.txt").c_str(), 0600), 0);
  // Same bytes as the listed file, so size and digest would agree if the link were followed.
  const std::string outside = home_.Write("outside.txt", body);
  fs::remove(Deploy("d/link.txt"));
  fs::create_symlink(outside, Deploy("d/link.txt"));

  Common::ReleaseManifest manifest;
  ASSERT_EQ(manifest.LoadNoFix(root_ + "/projects/app/releases/1.0.0.1/releasemanifest", nullptr),
            nullptr);
  ManagedFs managed(root_, "app", nullptr);
  const std::string product = root_ + "/projects/app";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto* entry = manifest.FindEntry(c.path, kNoVersion, 0, 0);
    ASSERT_NE(entry, nullptr);
    std::string location;
    EXPECT_EQ(Internal::VerifyFile(managed, *entry, product, kV1, location), c.good);
  }
  EXPECT_EQ(ReadFileBytes(outside), body);

  // Data files shorter than their entries fail every archived entry.
  ManifestFileLocation where;
  ASSERT_TRUE(managed.FindFile(kV1, "a/plain.txt", &where.path, &where.offset, &where.size));
  fs::resize_file(where.path, fs::file_size(where.path) / 2);
  // Opened after the cut, so the outcome does not rest on anything managed read while the data
  // file was whole.
  ManagedFs reopened(root_, "app", nullptr);
  for (const char* path : {"a/plain.txt", "a/zip.txt"}) {
    std::string location;
    EXPECT_FALSE(Internal::VerifyFile(reopened, *manifest.FindEntry(path, kNoVersion, 0, 0),
                                      product, kV1, location))
        << path;
  }
}

TEST_F(SoftRepairChecksTest, OnlyFlaggedVersionFoldersBecomeTargets) {
  // Built out of order, so the ascending order checked below cannot simply follow the order of
  // creation.
  for (const char* version : {"1.0.0.3", "1.0.0.1", "1.0.0.2"}) {
    ASSERT_TRUE(TestSupport::BuildTree(
        root_, std::string(R"({"project": "app", "version": ")") + version +
                   R"(", "files": [{"path": "a.txt", "data": "a"}]})"));
  }
  const std::string releases = root_ + "/projects/app/releases/";
  for (const char* folder : {"1.0.0.3", "1.0.0.1", "notaversion", "1.0.0", "installer"}) {
    fs::create_directories(releases + folder);
    Reader::SignalSoftRepair((releases + folder).c_str());
  }
  ProductTarget product;
  product.id = "app";
  product.kups_root = root_;
  product.copy_to_solution = true;
  std::vector<SoftRepairTarget> targets;
  BuildSoftRepairTargets(targets, product);
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0].version, kV1);
  EXPECT_EQ(targets[1].version, 0x01000003u);
  // Each target takes the product id as its name and carries copy_to_solution over; solutionName
  // stays empty for a target that is not part of a solution.
  for (const SoftRepairTarget& target : targets) {
    EXPECT_EQ(target.name, "app");
    EXPECT_EQ(target.solutionName, "");
    EXPECT_FALSE(target.isSolution);
    EXPECT_TRUE(target.copyToSolution);
  }
}

}  // namespace
}  // namespace Kest::KUPS::Patching::SoftRepair
