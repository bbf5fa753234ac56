// Whole project installs and updates against the nginx test server: the
// kups-patch tool over trees written by kupsbuild.py (checked with md5, the
// access log and kups-cat), and the operations in-process where a test needs
// a reporter, a fault at an exact point or a cancellation at a step.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "KUPS/Common/AutoUpdateProgress.h"
#include "KUPS/Common/HTTPConnection.h"
#include "KUPS/Common/TmpFs.h"
#include "KUPS/Common/Version.h"
#include "KUPS/Patching/Enumerate/InstalledSolutionInfo.h"
#include "KUPS/Patching/Install/InstallProjectRelease.h"
#include "KUPS/Patching/Install/UpdateAndInstallSolutionShared.h"
#include "KUPS/Patching/Install/UpdateProject.h"
#include "KUPS/Patching/Networking/ClientServer/RemoteFileServerHTTP.h"
#include "KUPS/Patching/Networking/SwarmGet/GetFileUsingPackageSwarmGet.h"
#include "KUPS/tests/ArchiveCheck.h"
#include "KUPS/tests/KupsBuild.h"
#include "KUPS/tests/KupsCat.h"
#include "KUPS/tests/PatchServer.h"
#include "foundation/tests/AllLevelsLog.h"
#include "foundation/tests/FilesTestSupport.h"

namespace Kest::KUPS::Patching {
namespace {

namespace fs = std::filesystem;
using Common::ErrorPtr;
using Testing::NginxPatchServer;
using Testing::ReadFileBytes;
using TestSupport::CountLogged;

constexpr uint32_t kV1 = 0x01000001;
constexpr uint32_t kV2 = 0x01000002;
constexpr uint32_t kV3 = 0x01000003;

// Manifest flags of the five kinds of file the generated releases mix.
constexpr uint32_t kKindFlags[] = {0, 0x4, 0x1, 0x2, 0x2 | 0x4 | 0x10};
// Must equal the length of kKindFlags, since file i takes entry i % kKinds. Any five consecutive
// files therefore cover all five kinds.
constexpr int kKinds = 5;

// One file of a generated release.
struct GeneratedFile {
  std::string path;
  // As the helpers below read it: 0x1 puts the file under managedfiles, 0x2 puts it into an
  // archive, and 0x4 adds ".compressed" to the name it is requested by. Without 0x1 and 0x2 the
  // file is a loose one in the deploy folder.
  uint32_t flags = 0;
  std::string version;  // the release in which it last changed
  std::string body;
};

// Builds a repeatable text whose minimum length depends on the index, from 1500 bytes up to 1500 +
// 37 * 22 = 2314. For two versions with equally long names the line layout is the same and only
// the version text differs, so a patch between them has much to reuse.
std::string BodyOf(int index, const std::string& version) {
  std::string body = "file " + std::to_string(index) + " of " + version + "\n";
  while (body.size() < 1500 + 37 * static_cast<size_t>(index % 23)) {
    body += "line " + std::to_string(body.size()) + " " + version + " " +
            std::to_string(index * 7919 % 1000) + "\n";
  }
  return body;
}

// `count` files of the five kinds; a file i changes in release r (r > 1)
// when i % 50 lies in [5(r-2), 5(r-1)).
std::vector<GeneratedFile> ReleaseFiles(int count, int release) {
  std::vector<GeneratedFile> files;
  for (int i = 0; i < count; ++i) {
    int changed = 1;
    for (int r = 2; r <= release; ++r) {
      if (i % 50 >= 5 * (r - 2) && i % 50 < 5 * (r - 1)) changed = r;
    }
    const std::string version = "1.0.0." + std::to_string(changed);
    files.push_back({"dir" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".dat",
                     kKindFlags[i % kKinds], version, BodyOf(i, version)});
  }
  return files;
}

// Escapes only quotes, backslashes and newlines, which is enough for the paths, scripts and
// generated bodies here. Other control characters would go into the JSON as they are.
std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

std::string FilesJson(const std::vector<GeneratedFile>& files) {
  std::string json = "[";
  for (const GeneratedFile& file : files) {
    // The opening bracket alone has size 1, so a longer text means that a file has already been
    // written and a comma is due.
    if (json.size() > 1) json += ",";
    json += R"({"path": )" + JsonString(file.path) + R"(, "flags": )" +
            std::to_string(file.flags) + R"(, "version": )" + JsonString(file.version) +
            R"(, "data": )" + JsonString(file.body) + "}";
  }
  return json + "]";
}

struct ToolRun {
  // Stays -1 if the tool could not be started or did not exit by itself, for example when a signal
  // ended it; otherwise it is the exit code.
  int status = -1;
  std::string out;  // the printed error chain
  std::string log;  // standard error
};

// Serve has to come first: it writes the product tree and starts the server whose root Patches
// then writes into. Tool also needs host_, which the derived fixture sets. scratch_ takes specs
// and logs while home_ holds only the install root and what a test puts beside it, so a snapshot
// of home_ shows whether the tool wrote outside its root.
class ProjectOperationsTest : public ::testing::Test {
 protected:
  // Runs once for each suite, not for each test. Suites of derived fixtures inherit the pair, so
  // each of them initialises before its first test and cleans up after its last.
  static void SetUpTestSuite() { Common::HTTPConnection::GlobalInit(); }
  static void TearDownTestSuite() { Common::HTTPConnection::GlobalCleanup(); }

  // nginx over a product tree of `releases` (version text -> files and
  // patch-manifest texts), listed for region "EUW".
  void Serve(const std::map<std::string, std::vector<GeneratedFile>>& releases,
             std::vector<std::string> options = {}, const std::string& listing = "") {
    std::string versions;
    std::string body;
    // One pass builds two texts: the list of version names for the region's listing, and the
    // object that maps each version to its files. The map orders its keys as text, so the releases
    // come out in that order.
    for (const auto& [version, files] : releases) {
      versions += std::string(versions.empty() ? "" : ", ") + JsonString(version);
      body += std::string(body.empty() ? "" : ", ") + JsonString(version) +
              R"(: {"files": )" + FilesJson(files) + "}";
    }
    const std::string tree = R"({"base": "/remote", "project": "app", "listings": {"EUW": [)" +
                             versions + R"(]}, "releases": {)" + body + "}}";
    // The tree option is put in front of the caller's options, which are passed on unchanged.
    options.insert(options.begin(), {"--tree", scratch_.Write("tree.json", tree)});
    // The new server is constructed before the assignment destroys the old one. A second call
    // therefore changes the server's address, and host_ or a connection made earlier has to be
    // renewed.
    nginx_ = std::make_unique<NginxPatchServer>(options);
    // A listing given by the caller replaces the one generated from the tree, which lets a test
    // serve a malformed one.
    if (!listing.empty()) nginx_->Put("remote/projects/app/releases/releaselisting_EUW", listing);
  }
  // Patches from `source` to `destination` of the files in `changed`
  // (flags 0x10: VCDIFF, 0: JojoDiff); `damaged` gets a corrupt patch.
  void Patches(const std::vector<GeneratedFile>& from, const std::vector<GeneratedFile>& to,
               const std::string& source, const std::string& destination, uint32_t patchFlags,
               const std::string& damaged = "") {
    std::string rows;
    for (size_t i = 0; i < to.size(); ++i) {
      // Only files that last changed in the destination release get a patch. The two lists are
      // matched by index, so from[i] and to[i] have to be the same file.
      if (to[i].version != destination) continue;
      const std::string a = scratch_.Write("p/" + std::to_string(i) + ".a", from[i].body);
      const std::string b = scratch_.Write("p/" + std::to_string(i) + ".b", to[i].body);
      rows += std::string(rows.empty() ? "" : ", ") + R"({"path": )" + JsonString(to[i].path) +
              R"(, "source_file": )" + JsonString(a) + R"(, "target_file": )" + JsonString(b) +
              R"(, "flags": )" + std::to_string(patchFlags) + R"(, "source_version": )" +
              JsonString(from[i].version) +
              (to[i].path == damaged ? R"(, "damage": "corrupt")" : "") + "}";
    }
    const std::string spec = R"({"base": "/remote", "project": "app", "source": )" +
                             JsonString(source) + R"(, "destination": )" +
                             JsonString(destination) + R"(, "rows": [)" + rows + "]}";
    // Needs a running server, since the patches are written below its root. A fatal assertion in a
    // helper ends only the helper; the test itself goes on.
    ASSERT_TRUE(TestSupport::BuildPatches(scratch_.MakeDir("patchwork"), nginx_->Root(), spec));
  }

  ToolRun Tool(const std::string& arguments) const {
    const std::string logPath = scratch_ / "tool.log";
    // Paths are put in single quotes for the shell, while `arguments` goes in as written, so
    // callers quote their own paths. Standard error goes to a file that each run overwrites, which
    // keeps the log apart from the error chain on standard output.
    const std::string command = std::string("'" KEST_KUPSPATCH "' --root '") + root_ +
                                "' --host " + host_ + " --path /remote --id app --region EUW " +
                                arguments + " 2>'" + logPath + "'";
    ToolRun run;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return run;
    char buffer[4096];
    // Reads to the end of the output before pclose, so the tool cannot block on a full pipe while
    // this process waits for it to exit.
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) run.out.append(buffer, n);
    const int status = ::pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // Read only after pclose has waited for the tool, so the log is complete.
    run.log = ReadFileBytes(logPath);
    return run;
  }

  // The path ends with a separator; tests append a file name to it directly.
  std::string ReleaseDir(uint32_t version) const {
    return target_.GetReleasePath(ProductDescriptor::kLocalRoot, version);
  }
  bool HasOk(uint32_t version) const {
    return fs::exists(target_.GetOkFilePath(ProductDescriptor::kLocalRoot, version));
  }

  // Every file of the release holds its bytes: loose files by md5, archived
  // ones read back through kups-cat; the release counts as installed.
  void ExpectInstalled(uint32_t version, const std::vector<GeneratedFile>& files) const {
    // Checked first, because correct files without the S_OK marker do not count as an installed
    // release.
    ASSERT_TRUE(HasOk(version));
    const std::string deploy = target_.GetDeployPath(ProductDescriptor::kLocalRoot, version);
    std::string archivedPaths;
    std::string archivedBytes;
    for (const GeneratedFile& file : files) {
      // Archived files have no path of their own to read. Their names and expected bytes are
      // gathered in the same order, so that one kups-cat call can be compared with the
      // concatenation.
      if (file.flags & 0x2) {
        archivedPaths += " '" + file.path + "'";
        archivedBytes += file.body;
        continue;
      }
      const std::string path = file.flags & 0x1
                                   ? root_ + "/projects/app/managedfiles/" + file.version + "/" +
                                         file.path
                                   : deploy + file.path;
      // Compared inside EXPECT_TRUE so that a failure prints the path and not two whole bodies.
      EXPECT_TRUE(ReadFileBytes(path) == file.body) << path;
    }
    if (archivedPaths.empty()) return;
    int status = 0;
    const std::string out = Testing::KupsCatBytes(scratch_.path(), deploy, archivedPaths, status);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(out == archivedBytes) << "archived files differ";
  }

  // The request URIs that contain `part`, once there are at least
  // `atLeast` or after `timeoutMs`.
  std::vector<std::string> RequestsWith(const std::string& part, size_t atLeast,
                                        int timeoutMs = 2000) const {
    const auto with = [&](const std::vector<std::string>& uris) {
      std::vector<std::string> found;
      for (const std::string& uri : uris)
        if (uri.find(part) != std::string::npos) found.push_back(uri);
      return found;
    };
    // The same filter decides when the waiting may stop and what is returned. A test that expects
    // no request asks for one with a short timeout: an empty result then means that none showed up
    // in that time.
    return with(nginx_->RequestsWhen([&](const auto& uris) { return with(uris).size() >= atLeast; },
                                     timeoutMs));
  }
  std::string FileUri(const GeneratedFile& file) const {
    return "/remote/projects/app/releases/" + file.version + "/files/" + file.path +
           (file.flags & 0x4 ? ".compressed" : "");
  }

  // Every path below `folder`, except those below `skip`.
  static std::set<std::string> Snapshot(const std::string& folder, const std::string& skip) {
    std::set<std::string> paths;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::end(it); ++it) {
      // Leaves out the skipped folder and keeps the iterator from descending into it. The path
      // must match exactly; an empty string matches nothing, so then everything is recorded.
      if (it->path().string() == skip) {
        it.disable_recursion_pending();
        continue;
      }
      // A regular file is recorded with its bytes and anything else with "/", so comparing two
      // snapshots shows added, removed and changed entries.
      paths.insert(it->path().string() + ":" +
                   (it->is_regular_file() ? ReadFileBytes(it->path().string()) : "/"));
    }
    return paths;
  }

  Kest::TestSupport::TempDir scratch_;
  Kest::TestSupport::TempDir home_;
  std::string root_ = home_.MakeDir("KUPS");
  // Built from root_, so it has to be declared after it, just as root_ has to follow home_.
  ProductTarget target_ = Testing::AppTarget(root_);
  std::unique_ptr<NginxPatchServer> nginx_;
  std::string host_;
};

// --- whole runs through kups-patch -----------------------------------------

class KupsPatchToolTest : public ProjectOperationsTest {
 protected:
  void Start(const std::map<std::string, std::vector<GeneratedFile>>& releases,
             std::vector<std::string> options = {}) {
    Serve(releases, std::move(options));
    // Taken again at every start, because a new server replaces the old one.
    host_ = nginx_->Host();
  }
};

TEST_F(KupsPatchToolTest, FreshInstallPlacesEveryKindOfFileOnce) {
  const auto files = ReleaseFiles(300, 1);
  Start({{"1.0.0.1", files}});
  // No version and no --install are given. With nothing installed, the run has to settle on the
  // one listed release and install it.
  const ToolRun run = Tool("");
  ASSERT_EQ(run.status, 0) << run.out << run.log;
  ExpectInstalled(kV1, files);
  // The server has no package manifest: packages are optional, and their
  // absence is no error.
  std::istringstream lines(run.log);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_FALSE(line.find("ERROR|") != std::string::npos &&
                 line.find("packagemanifest") != std::string::npos)
        << line;
  }
  for (const char* folder : {"releases/1.0.0.1", "releases/1.0.0.1/deploy", "managedfiles",
                             "managedfiles/1.0.0.1"}) {
    EXPECT_TRUE(fs::is_directory(root_ + "/projects/app/" + folder)) << folder;
  }
  // "S_OK" is written after every file of the release.
  struct stat ok {};
  ASSERT_EQ(::stat(target_.GetOkFilePath(1, kV1).c_str(), &ok), 0);
  for (auto it = fs::recursive_directory_iterator(root_ + "/projects"); it != fs::end(it); ++it) {
    struct stat st {};
    if (!it->is_regular_file() || ::stat(it->path().c_str(), &st) != 0) continue;
    // The pairs compare by seconds first and nanoseconds second. "S_OK" is itself among the files
    // visited, so equal times have to pass.
    EXPECT_LE(std::tie(st.st_mtim.tv_sec, st.st_mtim.tv_nsec),
              std::tie(ok.st_mtim.tv_sec, ok.st_mtim.tv_nsec))
        << it->path();
  }
  const auto requests = nginx_->Requests(files.size());
  for (const GeneratedFile& file : files) {
    // Exactly one request for each file: none is skipped and none is downloaded twice.
    EXPECT_EQ(std::count(requests.begin(), requests.end(), FileUri(file)), 1) << file.path;
  }
  EXPECT_TRUE(RequestsWith("patch", 1, 300).empty());
}

TEST_F(KupsPatchToolTest, UpdatesThroughVcdiffThenJojoDiffAndUninstallsTheSource) {
  const auto v1 = ReleaseFiles(200, 1);
  const auto v2 = ReleaseFiles(200, 2);
  const auto v3 = ReleaseFiles(200, 3);
  Start({{"1.0.0.1", v1}, {"1.0.0.2", v2}, {"1.0.0.3", v3}});
  Patches(v1, v2, "1.0.0.1", "1.0.0.2", 0x10);
  // The corrupt JojoDiff patch falls back to a whole download.
  const std::string corrupt = v3[5].path;
  Patches(v2, v3, "1.0.0.2", "1.0.0.3", 0, corrupt);
  home_.Write("sentinel/keep.txt", "beside the root");
  // Taken after the sentinel is written and before the first run. The comparison at the end shows
  // that three runs left everything beside the root alone.
  const auto before = Snapshot(home_.path(), root_);

  ASSERT_EQ(Tool("--install --version 1.0.0.1").status, 0);
  // Marks where the install's requests end, so that the update's requests can be judged
  // separately.
  const size_t installRequests = nginx_->Requests(v1.size()).size();
  const ToolRun first = Tool("--version 1.0.0.2");
  ASSERT_EQ(first.status, 0) << first.out << first.log;
  ExpectInstalled(kV2, v2);
  EXPECT_FALSE(fs::exists(ReleaseDir(kV1)));
  // Managed files of 1.0.0.1 that 1.0.0.2 still lists stay.
  EXPECT_TRUE(fs::exists(root_ + "/projects/app/managedfiles/1.0.0.1/" + v1[7].path));
  const auto isPatch = [](const std::string& u) {
    return u.find("/patches/1.0.0.1/") != u.npos && u.find("/packages/") == u.npos;
  };
  // Waits until the log shows the 20 patch requests (five kinds, four files each). The exact count
  // is asserted afterwards, since the wait alone would also accept more.
  const auto afterFirst = nginx_->RequestsWhen([&](const std::vector<std::string>& uris) {
    return uris.size() > installRequests &&
           std::count_if(uris.begin() + installRequests, uris.end(), isPatch) >= 5 * 4;
  });
  const std::vector<std::string> firstRun(afterFirst.begin() + installRequests, afterFirst.end());
  for (const std::string& uri : firstRun) {
    // An update with a patch for every changed file must not fetch a whole file. The lookup of the
    // optional package manifest also has "/files/" in its path and is the one exception.
    EXPECT_TRUE(uri.find("/files/") == std::string::npos ||
                uri.find("/packages/files/packagemanifest") != std::string::npos)
        << uri;
  }
  EXPECT_EQ(std::count_if(firstRun.begin(), firstRun.end(), isPatch), 5 * 4)
      << ::testing::PrintToString(firstRun);

  const ToolRun second = Tool("");
  ASSERT_EQ(second.status, 0) << second.out << second.log;
  ExpectInstalled(kV3, v3);
  EXPECT_FALSE(fs::exists(ReleaseDir(kV2)));
  auto whole = RequestsWith("/releases/1.0.0.3/files/", 1);
  std::erase_if(whole, [](const std::string& uri) { return uri.find("/packages/") != uri.npos; });
  // Of the 20 files that changed, only the one with the corrupt patch may be downloaded whole; the
  // others have to come from their patches.
  ASSERT_EQ(whole.size(), 1u) << ::testing::PrintToString(whole) << second.log;
  EXPECT_NE(whole[0].find(corrupt), std::string::npos);
  EXPECT_EQ(Snapshot(home_.path(), root_), before);
}

TEST_F(KupsPatchToolTest, InstallCancelledMidDownloadCompletesOnTheNextRun) {
  auto files = ReleaseFiles(40, 1);
  // The slow file takes 6 s; the cancellation comes at 3 s, late enough
  // for the small files to be in even on a loaded machine.
  files.push_back({"zz/big.bin", 0, "1.0.0.1", std::string(768 * 1024, 'b')});
  files.push_back({"zz/after.txt", 0, "1.0.0.1", "after the slow one"});
  Start({{"1.0.0.1", files}},
        {"--location-limit", "/remote/projects/app/releases/1.0.0.1/files/zz/big.bin=128k"});
  // Exit status 2 stands for a cancelled run, as opposed to 1 for a failed one.
  const ToolRun stopped = Tool("--install --cancel-after-ms 3000");
  ASSERT_EQ(stopped.status, 2) << stopped.out;
  EXPECT_NE(stopped.out.find("Cancellation request detected, aborting"), std::string::npos);
  EXPECT_FALSE(HasOk(kV1));
  const std::string deploy = target_.GetDeployPath(1, kV1);
  // Loose files the first run completed; a listed file with wrong bytes is
  // fetched again.
  std::vector<size_t> complete;
  // Starts at 1 because file 0 is damaged on purpose below. Only loose files are collected, since
  // they can be read straight from the deploy folder; a file cut short does not equal its body and
  // is left out.
  for (size_t i = 1; i < files.size(); ++i) {
    if ((files[i].flags & 0x3) == 0 && ReadFileBytes(deploy + files[i].path) == files[i].body)
      complete.push_back(i);
  }
  EXPECT_FALSE(complete.empty());
  // File 0 has flags 0, so it is a loose file in the deploy folder. It gets wrong bytes here to
  // show that the next run does not trust a file merely because it exists.
  home_.Write("KUPS/projects/app/releases/1.0.0.1/deploy/" + files[0].path, "damaged");
  const size_t firstRun = nginx_->Requests(1).size();

  const ToolRun again = Tool("--install");
  ASSERT_EQ(again.status, 0) << again.out << again.log;
  ExpectInstalled(kV1, files);
  // The two that must come again.
  std::set<std::string> fetched;
  nginx_->RequestsWhen(
      [&](const std::vector<std::string>& requests) {
        // The predicate may run many times over a growing log, so the set is rebuilt on each call.
        // After the wait it holds the requests from the last look at the log.
        fetched.clear();
        for (size_t i = firstRun; i < requests.size(); ++i)
          if (requests[i].find("/packages/") == std::string::npos &&
              requests[i].find("/files/") != std::string::npos)
            fetched.insert(requests[i]);
        return fetched.count(FileUri(files[40])) != 0 && fetched.count(FileUri(files[0])) != 0;
      },
      10000);
  // Complete loose files are kept; the cut download and the damaged file
  // come again (and so do archived files whose archive write the
  // cancellation stopped).
  EXPECT_EQ(fetched.count(FileUri(files[40])), 1u);
  EXPECT_EQ(fetched.count(FileUri(files[0])), 1u);
  // Whatever was complete after the first run must not be requested again; this is what makes the
  // second run a continuation and not a fresh install.
  for (const size_t i : complete) EXPECT_EQ(fetched.count(FileUri(files[i])), 0u) << files[i].path;
}

TEST_F(KupsPatchToolTest, AutoCancelKeepsTheOldReleaseWithoutItsMarker) {
  const auto v1 = ReleaseFiles(30, 1);
  const auto v2 = ReleaseFiles(30, 2);
  Start({{"1.0.0.1", v1}, {"1.0.0.2", v2}});
  ASSERT_EQ(Tool("--install --version 1.0.0.1").status, 0);
  const ToolRun run = Tool("--auto-cancel");
  ASSERT_EQ(run.status, 0) << run.out << run.log;
  // Logged in the category GEN alone.
  EXPECT_NE(run.log.find("| GEN| Automated testing, cancellation right after release manifest "
                         "download"),
            std::string::npos)
      << run.log;
  EXPECT_EQ(run.log.find("InternalExecute: Succeeded"), std::string::npos);
  ExpectInstalled(kV2, v2);
  // The old release keeps its folder and manifest but loses "S_OK", so it no longer counts as
  // installed. An ordinary update, as tested above, removes the whole folder.
  EXPECT_TRUE(fs::exists(ReleaseDir(kV1) + "releasemanifest"));
  EXPECT_FALSE(HasOk(kV1));
}

TEST_F(KupsPatchToolTest, RunMeScriptRunsOnlyOverVerifiedTls) {
  const std::string side = scratch_ / "side.txt";
  auto files = ReleaseFiles(10, 1);
  // Flag 0x8 makes the file a run-me script. It appends to a file outside the install root, so
  // each execution leaves one line and a second one would be noticed.
  files.push_back({"setup.sh", 0x8, "1.0.0.1", "#!/bin/sh\necho ran >> '" + side + "'\n"});
  {
    Start({{"1.0.0.1", files}});
    const ToolRun plain = Tool("--install");
    EXPECT_EQ(plain.status, 1) << plain.out;
    EXPECT_NE(plain.out.find("ExecuteRunMeFilesStep files step failed"), std::string::npos);
    // The chain names the cause, and the step's own file as its location.
    EXPECT_NE(plain.out.find("run-me file setup.sh needs its release manifest over verified TLS"),
              std::string::npos)
        << plain.out;
    EXPECT_NE(plain.out.find("KUPS/Patching/Install/InstallProjectRelease.cpp("),
              std::string::npos)
        << plain.out;
    EXPECT_EQ(plain.out.find("StepSupport.h"), std::string::npos) << plain.out;
    // The line is the step's call, not one inside the helper of the same file.
    const std::string source =
        ReadFileBytes(KEST_SOURCE_DIR "/KUPS/Patching/Install/InstallProjectRelease.cpp");
    // Counts the newlines before the call in the source itself, so the expected line number
    // follows when code above it moves. The search text has to occur first at the step's own call.
    const size_t call = source.find("RunMeFiles(kFunction");
    ASSERT_NE(call, std::string::npos);
    const std::string located =
        "KUPS/Patching/Install/InstallProjectRelease.cpp(" +
        std::to_string(1 + std::count(source.begin(), source.begin() + call, '\n')) +
        "): ExecuteRunMeFilesStep files step failed";
    EXPECT_NE(plain.out.find(located), std::string::npos) << located << "\n" << plain.out;
    EXPECT_FALSE(fs::exists(side));
    EXPECT_FALSE(HasOk(kV1));
  }
  // The install root is not cleared, so this run continues from what the refused one left. Files
  // and script are the same; what changes is that the connection now uses TLS.
  Start({{"1.0.0.1", files}}, {"--tls", "--leaf-names", "localhost"});
  // The certificate is issued for "localhost", so the tool has to connect by that name for the
  // verification to succeed.
  host_ = nginx_->Host("localhost");
  const ToolRun tls = Tool("--install --tls-ca '" + nginx_->CaFile() + "'");
  ASSERT_EQ(tls.status, 0) << tls.out << tls.log;
  // Exactly one line: the run over plain HTTP added nothing, and this one executed the script
  // once.
  EXPECT_EQ(ReadFileBytes(side), "ran\n");
  ExpectInstalled(kV1, files);
}

// A server-given "KUPS" folder would move the link confinement into the
// release's own tree, past a planted link: the write and the delete end in
// a failure and the outside folder is untouched.
TEST_F(KupsPatchToolTest, ReleaseNamesWithAKupsFolderNeverReachOutside) {
  const std::string outside = scratch_.MakeDir("outside");
  scratch_.Write("outside/KUPS/victim.txt", "outside victim");
  scratch_.Write("outside/keep.txt", "outside keep");
  const auto before = Snapshot(outside, "");
  const std::string managed = root_ + "/projects/app/managedfiles/1.0.0.1";
  // Not const, because each case below replaces the last file with its own.
  auto v1 = ReleaseFiles(5, 1);
  const auto v2 = ReleaseFiles(5, 2);
  struct Case {
    const char* name;
    const char* file;
    std::function<ToolRun()> run;
  };
  const Case cases[] = {
      {"install writes through the link", "evil/KUPS/payload.txt",
       [&] {
         fs::create_directories(managed);
         // The link is in place before the first install. The managed file "evil/KUPS/payload.txt"
         // would then be written to KUPS/payload.txt in the outside folder.
         fs::create_directory_symlink(outside, managed + "/evil");
         return Tool("--install --version 1.0.0.1");
       }},
      {"update deletes through the link", "evil/KUPS/victim.txt",
       [&] {
         // 1.0.0.1 installed as the patcher left it, then the link planted.
         std::string files;
         for (const GeneratedFile& file : v1) {
           files += std::string(files.empty() ? "" : ", ") + R"({"path": )" +
                    JsonString(file.path) + R"(, "data": )" + JsonString(file.body) +
                    (file.flags & 0x1 ? R"(, "kind": "managed"})" : "}");
         }
         const std::string spec = scratch_.Write(
             "installed.json", R"({"project": "app", "version": "1.0.0.1", "files": [)" + files +
                                   "]}");
         EXPECT_TRUE(TestSupport::RunKupsBuild("tree '" + root_ + "' '" + spec + "'"));
         fs::remove_all(managed + "/evil");
         fs::create_directory_symlink(outside, managed + "/evil");
         return Tool("--version 1.0.0.2");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    fs::create_directories(root_);
    // Has to come before Start and run, since both read v1: one to serve the release, the other to
    // build the installed tree.
    v1.back() = {c.file, 0x1, "1.0.0.1", "from the server\n"};
    Start({{"1.0.0.1", v1}, {"1.0.0.2", v2}});
    const ToolRun run = c.run();
    EXPECT_NE(run.status, 0) << run.out << run.log;
    // The snapshot includes file contents, so an added, deleted or overwritten file outside would
    // show.
    EXPECT_EQ(Snapshot(outside, ""), before);
  }
}

// Windows executables ("*.exe" in any case) get the owner's execute bit
// however they were placed: downloaded, or kept from the source release.
TEST_F(KupsPatchToolTest, ExecutablesGetTheOwnerExecuteBit) {
  const std::string script = "#!/bin/sh\nexit 0\n";
  const std::vector<GeneratedFile> v1 = {{"App.exe", 0, "1.0.0.1", script},
                                         {"bin/Tool.EXE", 0, "1.0.0.1", script},
                                         {"readme.txt", 0, "1.0.0.1", "text"},
                                         {"bin/exe", 0, "1.0.0.1", "text"}};
  std::vector<GeneratedFile> v2 = v1;
  // Only this file changes in 1.0.0.2. The update thus has to download one executable and keep the
  // other, App.exe, from the source release.
  v2[1] = {"bin/Tool.EXE", 0, "1.0.0.2", script + "# 2\n"};
  Start({{"1.0.0.1", v1}, {"1.0.0.2", v2}});
  const std::set<std::string> executables = {"App.exe", "bin/Tool.EXE"};
  // The paths are the same in both releases, so going over v1 serves either version. "bin/exe" is
  // in the list because it ends in "exe" without the dot and must not get the bit.
  const auto expectModes = [&](uint32_t version) {
    const std::string deploy = target_.GetDeployPath(ProductDescriptor::kLocalRoot, version);
    for (const GeneratedFile& file : v1) {
      const fs::perms owner = fs::status(deploy + file.path).permissions() & fs::perms::owner_exec;
      EXPECT_EQ(owner != fs::perms::none, executables.count(file.path) == 1)
          << VersionToString(version) << " " << file.path;
    }
  };
  const ToolRun install = Tool("--install --version 1.0.0.1");
  ASSERT_EQ(install.status, 0) << install.out << install.log;
  expectModes(kV1);
  const ToolRun update = Tool("");
  ASSERT_EQ(update.status, 0) << update.out << update.log;
  ExpectInstalled(kV2, v2);
  expectModes(kV2);
}

// A package manifest just under its byte bound but of far more rows than
// its release lists (two files) is refused as it is read: the install takes
// every file on its own, without the memory a row of each line would take.
TEST_F(KupsPatchToolTest, PackageManifestOfFarMoreRowsThanTheReleaseFallsBackToLooseFiles) {
  const auto files = ReleaseFiles(2, 1);
  Start({{"1.0.0.1", files}});
  // 7,064,085 rows of 19 bytes: with the header line, 96 bytes under the bound.
  constexpr int kRows = 7064085;
  constexpr std::string_view kHeader = "packagemanifest\r\n";
  // The size is fixed up front and the rows are written in place, which avoids growing a text of
  // about 128 MiB row by row.
  std::string manifest(kHeader.size() + size_t{kRows} * 19, '\0');
  manifest.replace(0, kHeader.size(), kHeader);
  for (int i = 0; i < kRows; ++i) {
    char* row = manifest.data() + kHeader.size() + static_cast<size_t>(i) * 19;
    std::memcpy(row, "/f00000000,b,0,0,0\n", 19);
    // Writes i from the last digit leftwards over the zeros at indexes 2 to 9. For i = 42, index 9
    // gets '2' and index 8 gets '4', giving "/f00000042". The largest i has seven digits and fits
    // into the eight places.
    for (int digit = 9, n = i; n > 0; --digit, n /= 10) row[digit] = static_cast<char>('0' + n % 10);
  }
  ASSERT_LE(manifest.size(), Common::PackageManifest::kMaxDownloadBytes);
  nginx_->Put("remote/projects/app/releases/1.0.0.1/packages/files/packagemanifest", manifest);
  // Assigning a new string is meant to release the large buffer before the tool starts; clear()
  // would keep the capacity.
  manifest = std::string();

  const ToolRun run = Tool("--install");
  ASSERT_EQ(run.status, 0) << run.out << run.log;
  ExpectInstalled(kV1, files);
  // The first row past the bound ends the reading (line 1 is the header).
  const size_t bound = files.size() + GetFileUsingPackageSwarmGet::kExtraManifestRows;
  EXPECT_NE(run.log.find("more rows than allowed in"), std::string::npos) << run.log;
  EXPECT_NE(run.log.find("line " + std::to_string(bound + 2) + "."), std::string::npos)
      << run.log;
  EXPECT_NE(run.log.find("Downloading will continue without using a package"), std::string::npos);
  // The refused package manifest is one request more than the files themselves.
  const auto requests = nginx_->Requests(files.size() + 1);
  for (const GeneratedFile& file : files) {
    EXPECT_EQ(std::count(requests.begin(), requests.end(), FileUri(file)), 1) << file.path;
  }
  // Every process this test waited for, the tool among them, stayed far
  // below the gigabyte the rows would take (the sanitizers' share included).
  struct rusage usage {};
  // For waited-for children ru_maxrss is the size of the largest one, not a sum. Linux gives it in
  // KiB, so 400 << 10 stands for 400 MiB.
  ASSERT_EQ(::getrusage(RUSAGE_CHILDREN, &usage), 0);
  EXPECT_LT(usage.ru_maxrss, 400L << 10) << "KiB";
}

// The patch step's package manifest is bound by the files the step patches,
// not by the patch manifest's rows: a hostile server that pads both
// manifests with rows of files no release lists gets the package manifest
// refused, and the one patch comes on its own.
TEST_F(KupsPatchToolTest, PatchPackageManifestIsBoundByThePatchedFilesNotThePatchRows) {
  const auto v1 = ReleaseFiles(2, 1);
  // Only file 0 differs between the two releases, so the update has exactly one file to patch.
  auto v2 = v1;
  v2[0].version = "1.0.0.2";
  v2[0].body = BodyOf(0, v2[0].version);
  Start({{"1.0.0.1", v1}, {"1.0.0.2", v2}});
  Patches(v1, v2, "1.0.0.1", "1.0.0.2", 0x10);
  constexpr int kFillers = 100000;
  const auto fillers = [](const char* row) {
    std::string text;
    // Starting the count at 1000000 gives all 100000 names the same width. None of these paths is
    // listed by either release.
    for (int i = 0; i < kFillers; ++i) {
      text += "zfill/" + std::to_string(1000000 + i) + row;
    }
    return text;
  };
  const std::string patchManifest =
      "remote/projects/app/releases/1.0.0.2/patchmanifests/1.0.0.1.patchmanifest";
  // The filler rows are appended to the real manifest, so the row for the one changed file stays
  // usable.
  nginx_->Put(patchManifest, ReadFileBytes(nginx_->Root() + "/" + patchManifest) +
                                 fillers(",1.0.0.1,1.0.0.2,0,16\r\n"));
  nginx_->Put("remote/projects/app/releases/1.0.0.2/packages/patches/1.0.0.1/packagemanifest",
              "file,package,offset,size,unknown\r\n" + fillers(",bin_0,0,0,0\r\n"));

  ASSERT_EQ(Tool("--install --version 1.0.0.1").status, 0);
  const ToolRun run = Tool("--version 1.0.0.2");
  ASSERT_EQ(run.status, 0) << run.out << run.log;
  ExpectInstalled(kV2, v2);
  // One patched file: the row after the first 1 + 1024 ends the reading
  // (line 1 is the header).
  const size_t bound = 1 + GetFileUsingPackageSwarmGet::kExtraManifestRows;
  EXPECT_NE(run.log.find("more rows than allowed in"), std::string::npos) << run.log;
  EXPECT_NE(run.log.find("line " + std::to_string(bound + 2) + "."), std::string::npos)
      << run.log;
  const auto patches = RequestsWith("/releases/1.0.0.2/patches/1.0.0.1/" + v2[0].path, 1);
  EXPECT_EQ(patches.size(), 1u) << ::testing::PrintToString(patches);
}

TEST_F(KupsPatchToolTest, BadCommandLinesAreRefused) {
  // No server is started. The arguments have to be refused with status 64 before anything is
  // fetched or written.
  host_ = "127.0.0.1:1";
  for (const char* arguments : {"--version 1.0.0", "--version", "--source x.y.z.w",
                                "--cancel-after-ms -5", "--cancel-after-ms 5x", "--frobnicate"}) {
    EXPECT_EQ(Tool(arguments).status, 64) << arguments;
  }
  EXPECT_FALSE(fs::exists(root_ + "/projects"));
}

// --- in-process operations -------------------------------------------------

// A reporter that writes every call into a shared record.
class RecordingStatReporter : public StatReporter {
 public:
  // Keeps a reference, so the record has to outlive the reporter. This lets a test read what was
  // reported after the operation, and the reporter with it, is gone.
  explicit RecordingStatReporter(std::vector<std::string>& calls) : mCalls(calls) {}
  void BeginStage(const char* stage) override { mCalls.push_back(std::string("begin ") + stage); }
  void EndStage() override { mCalls.push_back("end"); }
  // Writes the outcome as a number, then source and target. In the tests below, 2 goes with
  // success and 3 with a failure or an early shutdown.
  void Send() override {
    mCalls.push_back("send " + std::to_string(static_cast<int>(mOutcome)) + " " +
                     VersionToString(mSourceVersion) + ">" + VersionToString(mTargetVersion));
  }

 private:
  std::vector<std::string>& mCalls;
};

// Runs the operations in this process, so a test can inject file system faults, cancel at a chosen
// step and read the reporter's calls. Start has to come before Select, which passes server_ on as
// a plain pointer; an operation must therefore not be used after another Start has replaced the
// server.
class ProjectOperationInProcessTest : public ProjectOperationsTest {
 protected:
  void Start(const std::map<std::string, std::vector<GeneratedFile>>& releases,
             const std::string& listing = "", std::vector<std::string> options = {}) {
    Serve(releases, std::move(options), listing);
    // A failed connection ends Start before server_ is set, so the check guards the construction
    // below.
    auto made = CreateHttpConnection(nginx_->Host(), "/remote", nullptr, nullptr);
    ASSERT_EQ(made.failure, nullptr);
    server_ = std::make_unique<RemoteFileServerHTTP>(std::move(made.connection));
  }
  StatReporterFactory Factory() {
    // Records the making of each reporter as well, so the tests can see when it happens: "make 3 1
    // app" appears before any stage begins.
    return [this](int kind, bool flag, const char* name) -> std::unique_ptr<StatReporter> {
      calls_.push_back("make " + std::to_string(kind) + " " + std::to_string(flag) + " " + name);
      return std::make_unique<RecordingStatReporter>(calls_);
    };
  }
  OperationResult Select(uint32_t source = kNoVersion, uint32_t target = kNoVersion,
                         AutoUpdateProgress* progress = nullptr) {
    // Without arguments neither source nor target is given, so the operation is chosen from the
    // listing and from what is installed. A caller can pass its own progress in order to cancel
    // one run and leave the shared token untouched.
    return CreateUpdateProjectOperation(target_, source, target, server_.get(),
                                        progress != nullptr ? progress : &progress_,
                                        Factory(), nullptr, &noCallback_, &options_);
  }
  // Discover and Execute; the first failure.
  ErrorPtr Run(Operation& operation) {
    ErrorPtr error;
    operation.Discover(error);
    // Execute runs only after a successful Discover, so the returned error belongs to the first
    // phase that failed.
    if (error == nullptr) operation.Execute(error);
    return error;
  }
  // Writes an installed release straight to disk, without server or patcher. Flags are not passed
  // on, so each file becomes a loose one in the deploy folder, whatever its kind on the server.
  void Install(const char* version, const std::vector<GeneratedFile>& files) {
    std::string json = R"({"project": "app", "version": ")" + std::string(version) +
                       R"(", "files": [)";
    for (size_t i = 0; i < files.size(); ++i) {
      json += std::string(i ? ", " : "") + R"({"path": )" + JsonString(files[i].path) +
              R"(, "data": )" + JsonString(files[i].body) + "}";
    }
    ASSERT_TRUE(TestSupport::BuildTree(root_, json + "]}"));
  }

  CancellationToken token_;
  // Takes the address of token_, which is why token_ is declared before it.
  AutoUpdateProgress progress_{nullptr, 250, &token_};
  VersionChosenCallback noCallback_;
  TestOptions options_;
  std::vector<std::string> calls_;
  std::unique_ptr<RemoteFileServerHTTP> server_;
  AllLevelsLog all_;
  CapturedLog& log_ = all_.Captured();
};

const std::vector<GeneratedFile>& Small() {
  static const auto files = ReleaseFiles(10, 1);
  return files;
}

TEST_F(ProjectOperationInProcessTest, SelectsTheOperationFromWhatIsInstalled) {
  struct Case {
    const char* name;
    std::vector<const char*> installed;
    uint32_t source;
    std::vector<const char*> lines;  // logged in this order
    uint32_t from;                   // the update's source; 0: an install
  };
  const uint32_t v5 = 0x01000005, v7 = 0x01000007, v10 = 0x0100000A;
  const std::string v7Text = std::to_string(v7);
  const Case cases[] = {
      {"nothing installed", {}, kNoVersion,
       {"No installed release before desired release", "No valid source version for the install"},
       0},
      {"5 and 10 installed", {"1.0.0.5", "1.0.0.10"}, kNoVersion,
       {"Chose 16777226 as source version", "Update WILL be used."}, v10},
      {"given source below the target", {"1.0.0.5", "1.0.0.10"}, v5,
       {"User specific source version 16777221 will be used", "Update WILL be used."}, v5},
      {"given source not installed", {"1.0.0.5"}, 0x01000006,
       {"User specified source version 16777222 but that version is not installed",
        "Chose 16777221 as source version"},
       v5},
      {"given source not below the target", {"1.0.0.5", "1.0.0.10"}, v10,
       {"but that version is not before target version 16777223",
        "Chose 16777226 as source version"},
       v10},
  };
  Start({{"1.0.0.1", Small()}, {"1.0.0.7", Small()}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ + "/projects");
    for (const char* version : c.installed) Install(version, Small());
    // Remembers how much has been logged so far, so that lines from earlier cases cannot satisfy
    // this one. From here `at` only moves forward, which is what checks the order of the texts.
    size_t at = log_.Lines().size();
    OperationResult result = Select(c.source, v7);
    ASSERT_EQ(result.error, nullptr);
    ASSERT_NE(result.operation, nullptr);
    const auto lines = log_.Lines();
    for (const char* text : c.lines) {
      while (at < lines.size() && lines[at].message.find(text) == std::string::npos) ++at;
      EXPECT_LT(at, lines.size()) << text;
    }
    const bool isUpdate = dynamic_cast<UpdateProjectOperation*>(result.operation.get()) != nullptr;
    EXPECT_EQ(isUpdate, c.from != 0);
    // An install has no source to check, so only updates are carried through.
    if (!isUpdate) continue;
    ASSERT_EQ(Run(*result.operation), nullptr);
    EXPECT_TRUE(HasOk(v7));
    EXPECT_FALSE(fs::exists(ReleaseDir(c.from)));
    EXPECT_EQ(result.operation->GetStatReporter()->mSourceVersion, c.from);
  }
}

TEST_F(ProjectOperationInProcessTest, InstalledTargetSendsSucceededAtTheEndOfSelect) {
  Start({{"1.0.0.1", Small()}});
  Install("1.0.0.1", Small());
  // With the only listed release already installed there is nothing to do: neither an error nor an
  // operation comes back.
  OperationResult result = Select();
  EXPECT_EQ(result.error, nullptr);
  EXPECT_EQ(result.operation, nullptr);
  // No operation will exist to report the result, so the selection sends it itself, as a success
  // and with both versions unset.
  EXPECT_EQ(calls_, (std::vector<std::string>{"make 3 1 app", "begin select", "end",
                                              "send 2 " + VersionToString(kNoVersion) + ">" +
                                                  VersionToString(kNoVersion)}));
  EXPECT_EQ(CountLogged(log_, "Target version 16777217 is already installed"), 1);
}

TEST_F(ProjectOperationInProcessTest, StageProtocolOfTheInstall) {
  Start({{"1.0.0.1", Small()}});
  {
    // Execute without Discover: refused, no reporter call.
    std::unique_ptr<Operation> operation;
    // Creating the operation makes the reporter at once; this is the "make" line that remains the
    // only call after the refused Execute.
    CreateInstallProjectReleaseOperation(operation, target_, kV1, server_.get(), &progress_,
                                         Factory(), nullptr, &noCallback_);
    ErrorPtr error;
    operation->Execute(error);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code, 1);
    EXPECT_NE(error->Message().find("Discover was not called before Execute."), std::string::npos);
    EXPECT_EQ(calls_, std::vector<std::string>{"make 3 1 app"});
    calls_.clear();
    // Discover and Execute; a second Execute is refused.
    EXPECT_EQ(Run(*operation), nullptr);
    // A successful Execute uses up the plan, so a repeat needs a new Discover.
    operation->Execute(error);
    ASSERT_NE(error, nullptr);
    EXPECT_NE(error->Message().find("Discover was not called before Execute."), std::string::npos);
    // The report is sent by Execute itself while the operation is still alive. The refused second
    // call adds nothing after it.
    EXPECT_EQ(calls_, (std::vector<std::string>{"begin discover", "end", "begin execute", "end",
                                                "send 2 " + VersionToString(kNoVersion) +
                                                    ">1.0.0.1"}));
  }
  ExpectInstalled(kV1, Small());
}

TEST_F(ProjectOperationInProcessTest, UpdateRefusesExecuteWithoutAPlan) {
  Start({{"1.0.0.1", Small()}, {"1.0.0.2", ReleaseFiles(10, 2)}});
  Install("1.0.0.1", Small());
  OperationResult result = Select();
  ASSERT_NE(dynamic_cast<UpdateProjectOperation*>(result.operation.get()), nullptr);
  calls_.clear();
  ErrorPtr error;
  // The refusal has to come before any change on disk: neither the source's marker nor the target
  // may be touched.
  result.operation->Execute(error);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, 1);
  EXPECT_NE(error->Message().find("Discover was not called before Execute."), std::string::npos);
  EXPECT_TRUE(calls_.empty());
  // The source release is untouched and the target not marked.
  EXPECT_TRUE(HasOk(kV1));
  EXPECT_FALSE(HasOk(kV2));
  // The refused call did not spoil the operation; with a proper Discover the same object completes
  // the update.
  ASSERT_EQ(Run(*result.operation), nullptr);
  result.operation->Execute(error);
  ASSERT_NE(error, nullptr);
  EXPECT_TRUE(HasOk(kV2));
}

TEST_F(ProjectOperationInProcessTest, DestroyedBetweenDiscoverAndExecuteSendsUnexpectedShutdown) {
  Start({{"1.0.0.1", Small()}, {"1.0.0.2", ReleaseFiles(10, 2)}});
  for (const bool installed : {false, true}) {
    SCOPED_TRACE(installed ? "update" : "install");
    if (installed) Install("1.0.0.1", Small());
    calls_.clear();
    {
      // The inner block destroys the operation after Discover, and only the destructor is left to
      // send the report.
      OperationResult result = Select();
      ASSERT_NE(result.operation, nullptr);
      ErrorPtr error;
      result.operation->Discover(error);
      ASSERT_EQ(error, nullptr);
    }
    ASSERT_GE(calls_.size(), 3u);
    // Only the last three calls are compared, since the ones before belong to the selection and to
    // Discover.
    EXPECT_EQ(std::vector<std::string>(calls_.end() - 3, calls_.end()),
              (std::vector<std::string>{"begin unexpected_shutdown", "end",
                                        "send 3 " + VersionToString(installed ? kV1 : kNoVersion) +
                                            ">1.0.0.2"}))
        << ::testing::PrintToString(calls_);
    EXPECT_FALSE(HasOk(kV2));
    // Discover has already stored the target's manifest. Without "S_OK" the release still does not
    // count as installed.
    EXPECT_TRUE(fs::exists(ReleaseDir(kV2) + "releasemanifest"));
  }
}

TEST_F(ProjectOperationInProcessTest, OkFileThatCannotBeCreatedFailsTheInstall) {
  Start({{"1.0.0.1", Small()}});
  Kest::TestSupport::FailingFileSystem failing;
  // Only the creation of the marker fails; every other file of the release can be written.
  failing.failOpen.insert(target_.GetOkFilePath(1, kV1));
  std::unique_ptr<Operation> operation;
  CreateInstallProjectReleaseOperation(operation, target_, kV1, server_.get(), &progress_, {},
                                       nullptr, &noCallback_);
  const ErrorPtr error = Run(*operation);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, 1);
  EXPECT_NE(error->Message().find("Failed to create OK-file"), std::string::npos);
  EXPECT_FALSE(HasOk(kV1));
  // The files are already in place when the marker fails, so the marker alone decides that the
  // release is not installed, as the enumeration below confirms.
  EXPECT_TRUE(fs::exists(target_.GetDeployPath(1, kV1) + Small()[0].path));
  std::vector<uint32_t> installed;
  EnumerateInstalledReleases(root_, "app", Common::ProductKind::Project, installed, false);
  EXPECT_TRUE(installed.empty());
}

// A sync that fails ends the install with the system's reason, and the
// release gets no S_OK.
TEST_F(ProjectOperationInProcessTest, FailedSyncFailsTheInstallWithoutOkFile) {
  struct Case {
    const char* name;
    // 0 leaves the call working; another value is the errno with which it fails.
    int fsyncErrno;
    int syncfsErrno;
    PatchResult code;
    const char* text;
  };
  const Case cases[] = {
      {"syncfs of the root fails", 0, EIO, PatchResult::Failed, "Input/output error"},
      {"syncfs finds the disk full", 0, ENOSPC, PatchResult::DiskFull, "No space left on device"},
      {"fsync fails (archives, S_OK)", EIO, 0, PatchResult::Failed, "Input/output error"},
  };
  Start({{"1.0.0.1", Small()}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ + "/projects");
    ErrorPtr error;
    {
      // The block limits the injected fault to this one run. Reverse destruction order also ends
      // the operation before the fault is lifted.
      Kest::TestSupport::FailingFileSystem failing;
      failing.failSyncsWithErrno = c.fsyncErrno;
      failing.failSyncFileSystemWithErrno = c.syncfsErrno;
      std::unique_ptr<Operation> operation;
      CreateInstallProjectReleaseOperation(operation, target_, kV1, server_.get(), &progress_,
                                           {}, nullptr, &noCallback_);
      error = Run(*operation);
    }
    ASSERT_NE(error, nullptr);
    // A full disk has a result code of its own, so it can be told apart from other failures.
    EXPECT_EQ(error->code, ToCode(c.code)) << ErrorChainText(*error);
    EXPECT_NE(ErrorChainText(*error).find(c.text), std::string::npos) << ErrorChainText(*error);
    EXPECT_FALSE(HasOk(kV1));
  }
}

TEST_F(ProjectOperationInProcessTest, UpdateStoppedAfterTheSourceMarkerGoesInstallsAnew) {
  const auto v2 = ReleaseFiles(10, 2);
  Start({{"1.0.0.1", Small()}, {"1.0.0.2", v2}});
  Install("1.0.0.1", Small());
  {
    // A token of its own, so that the second run below, which uses the shared one, is not
    // cancelled too.
    CancellationToken stop;
    AutoUpdateProgress stopped(nullptr, 250, &stop);
    Kest::TestSupport::FailingFileSystem failing;
    const std::string sourceOk = target_.GetOkFilePath(1, kV1);
    // Cancels at the moment the source's "S_OK" is deleted. From then until the target's marker is
    // written neither release counts as installed, which is the gap this test stops in.
    failing.afterUnlink = [&](const std::string& path) {
      if (path == sourceOk) stop.Cancel();
    };
    OperationResult result = Select(kNoVersion, kNoVersion, &stopped);
    ASSERT_NE(dynamic_cast<UpdateProjectOperation*>(result.operation.get()), nullptr);
    const ErrorPtr error = Run(*result.operation);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code, 2) << ErrorChainText(*error);
  }
  EXPECT_FALSE(HasOk(kV1));
  EXPECT_FALSE(HasOk(kV2));
  OperationResult again = Select();
  ASSERT_NE(dynamic_cast<InstallProjectReleaseOperation*>(again.operation.get()), nullptr);
  EXPECT_EQ(CountLogged(log_, "No valid source version for the install"), 1);
  ASSERT_EQ(Run(*again.operation), nullptr);
  again.operation.reset();
  ExpectInstalled(kV2, v2);
}

TEST_F(ProjectOperationInProcessTest, CancelledBeforeDiscover) {
  Start({{"1.0.0.1", Small()}, {"1.0.0.2", ReleaseFiles(10, 2)}});
  Install("1.0.0.1", Small());
  OperationResult result = Select();
  ASSERT_NE(result.operation, nullptr);
  // Cancelled after the selection, so the operation exists and Discover is the first step to
  // notice.
  token_.Cancel();
  ErrorPtr error;
  result.operation->Discover(error);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, 2);
  const std::string chain = ErrorChainText(*error);
  // The chain lists the outer failure before its cause. The check after this one is needed because
  // a missing text gives npos, which would satisfy the comparison.
  EXPECT_LT(chain.find("Discover failed"), chain.find("Cancellation request detected, aborting"));
  EXPECT_NE(chain.find("Cancellation request detected, aborting"), std::string::npos);
  // The cancellation is noticed before the target's folder is created.
  EXPECT_FALSE(fs::exists(ReleaseDir(kV2)));
}

TEST_F(ProjectOperationInProcessTest, DamagedServerFilesFailDiscoverOrFallBack) {
  // A release manifest the loader refuses: Discover fails, the file goes.
  struct Case {
    const char* name;
    const char* entries;
    // "none" builds the entries as given, because there the entries themselves are the problem;
    // the cyclic case needs the finished file altered.
    const char* damage;
    const char* loaderText;
  };
  const Case cases[] = {
      {"unsafe name", R"([{"path": "../evil.txt", "version": 16777217, "size": 1}])", "none",
       "Unsafe name in releasemanifest"},
      {"duplicate", R"([{"path": "a.txt", "version": 16777217, "size": 1},
                        {"path": "a.txt", "version": 16777217, "size": 2}])", "none",
       "Entry is duplicated in releasemanifest, 'a.txt'"},
      {"cyclic directories", R"([{"path": "data/a.txt", "version": 16777217, "size": 3},
                                 {"path": "data/sub/b.bin", "version": 16777217, "size": 5}])",
       "subdir_not_above", "Parent directory ordering failure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start({{"1.0.0.1", Small()}});
    // The generated manifest is overwritten in the server's folder, so every case starts a new
    // server with a sound tree first.
    const std::string served = nginx_->Root() + "/remote/projects/app/releases/1.0.0.1/releasemanifest";
    // Two cases share the damage "none", so the case's index is added to keep the work folders
    // apart.
    ASSERT_TRUE(TestSupport::BuildRlsm(scratch_.MakeDir(c.damage + std::string("_") +
                                                        std::to_string(&c - cases)),
                                       served, c.entries, c.damage));
    ::chmod(served.c_str(), 0644);
    std::unique_ptr<Operation> operation;
    CreateInstallProjectReleaseOperation(operation, target_, kV1, server_.get(), &progress_, {},
                                         nullptr, &noCallback_);
    const ErrorPtr error = Run(*operation);
    ASSERT_NE(error, nullptr);
    EXPECT_NE(ErrorChainText(*error).find("Failure to load release manifest."), std::string::npos);
    EXPECT_NE(ErrorChainText(*error).find(c.loaderText), std::string::npos)
        << ErrorChainText(*error);
    // A refused manifest must not stay behind, where a later run could take it for a finished
    // download.
    EXPECT_FALSE(fs::exists(ReleaseDir(kV1) + "releasemanifest"));
    // The failed plan is not carried out.
    ErrorPtr executed;
    operation->Execute(executed);
    ASSERT_NE(executed, nullptr);
    EXPECT_FALSE(HasOk(kV1));
  }
  // A release listing with a garbage line.
  fs::remove_all(root_ + "/projects");
  // The first line is a valid version and only the second is garbage, so this also shows that one
  // bad line spoils the whole listing.
  Start({{"1.0.0.1", Small()}}, "1.0.0.1\nnot a version\n");
  calls_.clear();
  OperationResult result = Select();
  ASSERT_NE(result.error, nullptr);
  EXPECT_EQ(result.operation, nullptr);
  EXPECT_NE(ErrorChainText(*result.error)
                .find("Failed to create version number from release listing entry"),
            std::string::npos);
  // The failed selection is what the reporter sends.
  ASSERT_FALSE(calls_.empty());
  // No operation was created, so the failed selection has to send the report itself, with outcome
  // 3.
  EXPECT_EQ(calls_.back().substr(0, 7), "send 3 ");
}

// A server that gives every file the largest size a HEAD can give.
class LyingSizeServer : public IRemoteFileServer {
 public:
  explicit LyingSizeServer(IRemoteFileServer& server) : server_(server) {}
  ErrorPtr GetFile(const std::string& remotePath, const std::string& localPath,
                   Common::IGetFileProgress* progress, uint64_t maxBytes) override {
    return server_.GetFile(remotePath, localPath, progress, maxBytes);
  }
  // This answer is the only one not forwarded. With it a bound taken from the listed size becomes
  // meaningless, which leaves the fixed maximum as the limit that has to hold.
  HRESULT GetFileSize(const std::string&, uint32_t* size) override {
    *size = 0xFFFFFFFFu;
    return kSOk;
  }
  BoolResult FileExists(const std::string& remotePath) override {
    return server_.FileExists(remotePath);
  }
  const std::string& GetServerRoot() override { return server_.GetServerRoot(); }
  Common::HTTPConnection* GetConnection() override { return server_.GetConnection(); }
  ErrorPtr EnumerateAvailableReleases(const ProductTarget& target, AutoUpdateProgress* progress,
                                      std::vector<uint32_t>& releases) override {
    return server_.EnumerateAvailableReleases(target, progress, releases);
  }
  BoolResult IsPatchAvailable(const ProductTarget& target, uint32_t targetVersion,
                              uint32_t sourceVersion) override {
    return server_.IsPatchAvailable(target, targetVersion, sourceVersion);
  }

 private:
  // Not owned; the wrapped server has to outlive this one.
  IRemoteFileServer& server_;
};

// Each download from the server ends within its bound: within a second of a
// cancel, or where the answer passes what that file may hold (a fixed
// maximum for the listings and manifests, the listed size for the package
// manifest up to its maximum, the package manifest's size for a bin).
TEST_F(ProjectOperationInProcessTest, DownloadsEndAtACancelOrTheirBound) {
  const std::string release1 = "/remote/projects/app/releases/1.0.0.1/";
  const std::string release2 = "/remote/projects/app/releases/1.0.0.2/";
  const std::string listing = "/remote/projects/app/releases/releaselisting_EUW";
  const std::string patchManifest = release2 + "patchmanifests/1.0.0.1.patchmanifest";
  const std::string solutionManifest = "/remote/solutions/game/releases/1.0.0.1/solutionmanifest";
  const std::string packages = release1 + "packages/files/";
  const std::string member = release1 + "files/a.dat";
  // Zeros past the largest bound, 129 MiB from 129 KiB.
  const std::string bomb = Testing::Gzip(
      std::string(Common::PackageManifest::kMaxDownloadBytes + (1 << 20), '\0'));
  // Half a mebibyte at the limited rate takes about five seconds, far longer than a prompt
  // cancellation may need.
  const std::string slow(512 << 10, 'x');  // 5 s at 100 KiB/s
  // With this header the client unpacks the body as it arrives, so a small transfer grows far past
  // its size on the wire. The bound therefore has to be applied to the unpacked bytes.
  const std::string gzipHeader = "=Content-Encoding: gzip";
  struct Case {
    const char* name;
    std::vector<std::string> options;  // nginx's
    // Called after Start, because it writes into the server that Start creates.
    std::function<void()> serve;
    // The download, under `progress`; its failure chain.
    std::function<std::string(AutoUpdateProgress& progress)> run;
    // The trickling cases cancel after 300 ms and check the returned error chain. The others run
    // until their bound stops them, and are checked through the log.
    int cancelAfterMs;     // 0: no cancel
    std::string expected;  // logged
  };
  const auto discover = [](Operation& operation) {
    ErrorPtr error;
    operation.Discover(error);
    return error != nullptr ? ErrorChainText(*error) : std::string();
  };
  // `area` is passed by address, so it has to outlive the getter; each case declares it first.
  const auto getter = [&](AutoUpdateProgress& progress, Common::TmpFs& area) {
    return std::make_unique<GetFileUsingPackageSwarmGet>(&area, packages, server_.get(), &progress,
                                                         Small().size());
  };
  const auto update = [&](AutoUpdateProgress& progress) {
    OperationResult result = Select(kNoVersion, kNoVersion, &progress);
    if (result.operation == nullptr) return std::string("no operation");
    return discover(*result.operation);
  };
  const auto prepareSolution = [&](AutoUpdateProgress& progress) {
    const SolutionContext context(target_.ForProduct("game", 1, false), kV1, server_.get(),
                                  &progress, nullptr);
    const ErrorPtr error = UpdateAndInstallSolutionShared::PrepareSolutionReleaseStep(
        context, kV1, *server_, nullptr, progress);
    return error != nullptr ? ErrorChainText(*error) : std::string();
  };
  // The text names the bound that was passed, so it also proves which of the possible limits
  // stopped the download.
  const auto passes = [](uint64_t bound) {
    return "passes its expected " + std::to_string(bound) + " bytes";
  };
  const Case cases[] = {
      {"release manifest trickling in, cancelled",
       {"--location-limit", release1 + "releasemanifest=100k"},
       [&] { nginx_->Put(release1.substr(1) + "releasemanifest", slow); },
       [&](AutoUpdateProgress& progress) {
         std::unique_ptr<Operation> operation;
         CreateInstallProjectReleaseOperation(operation, target_, kV1, server_.get(), &progress,
                                              {}, nullptr, &noCallback_);
         return discover(*operation);
       },
       300, kCancelledMessage},
      {"update's release manifest trickling in, cancelled",
       {"--location-limit", release2 + "releasemanifest=100k"},
       [&] {
         nginx_->Put(release2.substr(1) + "releasemanifest", slow);
         Install("1.0.0.1", Small());
       },
       update, 300, kCancelledMessage},
      {"solution manifest trickling in, cancelled",
       {"--location-limit", solutionManifest + "=100k"},
       [&] { nginx_->Put(solutionManifest.substr(1), slow); }, prepareSolution, 300,
       kCancelledMessage},
      {"patch manifest trickling in, cancelled",
       {"--location-limit", patchManifest + "=100k"},
       [&] {
         nginx_->Put(patchManifest.substr(1), slow);
         Install("1.0.0.1", Small());
       },
       update, 300, kCancelledMessage},
      {"gzip patch manifest",
       {"--location-header", patchManifest + gzipHeader},
       [&] {
         nginx_->Put(patchManifest.substr(1), bomb);
         Install("1.0.0.1", Small());
       },
       update, 0, passes(Common::PatchManifest::kMaxDownloadBytes)},
      {"gzip solution manifest",
       {"--location-header", solutionManifest + gzipHeader},
       [&] { nginx_->Put(solutionManifest.substr(1), bomb); }, prepareSolution, 0,
       passes(Common::SolutionManifest::kMaxDownloadBytes)},
      {"gzip listing",
       {"--location-header", listing + gzipHeader},
       [&] { nginx_->Put(listing.substr(1), bomb); },
       [&](AutoUpdateProgress& progress) {
         OperationResult result = Select(kNoVersion, kNoVersion, &progress);
         return result.error != nullptr ? ErrorChainText(*result.error) : std::string();
       },
       0, passes(kMaxReleaseListingBytes)},
      {"gzip package manifest",
       {"--location-header", packages + "packagemanifest" + gzipHeader},
       [&] { nginx_->Put(packages.substr(1) + "packagemanifest", bomb); },
       [&](AutoUpdateProgress& progress) {
         Common::TmpFs area(scratch_.path(), "pm", nullptr);
         EXPECT_FALSE(getter(progress, area)->Init());
         return std::string();
       },
       0, passes(bomb.size())},
      {"package manifest past its maximum, its size a lie",
       {"--location-header", packages + "packagemanifest" + gzipHeader},
       [&] { nginx_->Put(packages.substr(1) + "packagemanifest", bomb); },
       [&](AutoUpdateProgress& progress) {
         // The same file as in the case before, where its size on the server was the bound. Here
         // the reported size is far too large, so the manifest's fixed maximum has to stop the
         // download.
         Common::TmpFs area(scratch_.path(), "pm", nullptr);
         LyingSizeServer lying(*server_);
         EXPECT_FALSE(GetFileUsingPackageSwarmGet(&area, packages, &lying, &progress, Small().size()).Init());
         return std::string();
       },
       0, passes(Common::PackageManifest::kMaxDownloadBytes)},
      {"gzip bin",
       {"--location-header", packages + "b1" + gzipHeader},
       [&] {
         // "/remote" has 7 characters, so substr(7) leaves a path starting at "/projects". The row
         // places the member at offset 0 with 1000 bytes in bin "b1", and that makes 1000 the
         // bound for the bin.
         nginx_->Put(packages.substr(1) + "packagemanifest",
                     "packagemanifest\r\n" + member.substr(7) + ",b1,0,1000,0\r\n");
         nginx_->Put(packages.substr(1) + "b1", bomb);
       },
       [&](AutoUpdateProgress& progress) {
         Common::TmpFs area(scratch_.path(), "bin", nullptr);
         auto packaged = getter(progress, area);
         // The order matters: Init loads the package manifest, AddFileToNextJob registers the
         // member, and only then is its package asked for, which starts the download of the bin.
         EXPECT_TRUE(packaged->Init());
         EXPECT_TRUE(packaged->AddFileToNextJob(member));
         ErrorPtr error;
         Common::PackageManifest::Entry row;
         EXPECT_EQ(packaged->GetPackageForFile(error, member, &row, nullptr), nullptr);
         return error != nullptr ? ErrorChainText(*error) : std::string();
       },
       0, passes(1000)},
  };
  using Clock = std::chrono::steady_clock;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ + "/projects");
    // Start comes before serve so that the case's files replace those of the generated tree. The
    // options reach nginx at its start and cannot be added later.
    Start({{"1.0.0.1", Small()}, {"1.0.0.2", ReleaseFiles(10, 2)}}, {}, c.options);
    c.serve();
    CancellationToken token;
    AutoUpdateProgress progress(nullptr, 250, &token);
    Clock::time_point cancelledAt{};
    // Cancels from a second thread while the download blocks this one. The time is stored before
    // the cancel and read only after the join, so the two threads do not race on it.
    std::thread canceller([&] {
      if (c.cancelAfterMs == 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(c.cancelAfterMs));
      cancelledAt = Clock::now();
      token.Cancel();
    });
    const std::string chain = c.run(progress);
    // Taken before the join, so it marks the end of the download and not that of the cancelling
    // thread.
    const Clock::time_point ended = Clock::now();
    canceller.join();
    if (c.cancelAfterMs != 0) {
      EXPECT_NE(chain.find(c.expected), std::string::npos) << chain;
      // Shows that the download was still running when the cancel came; one that had failed early
      // would have ended before that time.
      EXPECT_GT(ended, cancelledAt);
      // Well under the 4.8 s a trickle took to end on its own; the margin
      // past a second is for a loaded machine under the sanitizers.
      EXPECT_LT(ended - cancelledAt, std::chrono::seconds(2));
    } else {
      EXPECT_GE(CountLogged(log_, c.expected), 1) << chain;
    }
  }
}

TEST_F(ProjectOperationInProcessTest, PatchManifestForOtherVersionsIsNotUsed) {
  const auto v2 = ReleaseFiles(10, 2);
  Start({{"1.0.0.1", Small()}, {"1.0.0.2", v2}});
  // Usable patches do exist on the server. The update could apply them, so leaving them alone has
  // to come from the mismatch in the manifest.
  Patches(Small(), v2, "1.0.0.1", "1.0.0.2", 0x10);
  // The manifest served for 1.0.0.1 -> 1.0.0.2 names another pair.
  nginx_->Put("remote/projects/app/releases/1.0.0.2/patchmanifests/1.0.0.1.patchmanifest",
              "app\r\n1.0.0.0,1.0.0.9\r\n");
  Install("1.0.0.1", Small());
  OperationResult result = Select();
  ASSERT_NE(result.operation, nullptr);
  ASSERT_EQ(Run(*result.operation), nullptr);
  result.operation.reset();
  ExpectInstalled(kV2, v2);
  EXPECT_FALSE(RequestsWith("/releases/1.0.0.2/files/", 1).empty());
  EXPECT_TRUE(RequestsWith("/patches/", 1, 300).empty());
}

}  // namespace
}  // namespace Kest::KUPS::Patching
