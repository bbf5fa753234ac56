// The full repair: a solution of two projects installed from nginx, damaged,
// then repaired in-process (or by kups-patch --repair); fault injection and
// hostile trees on installs written by kupsbuild.py; and the MD5 readers
// that must never wait on a FIFO.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "KUPS/Common/AutoUpdateProgress.h"
#include "KUPS/Common/HTTPConnection.h"
#include "KUPS/Common/MD5Helper.h"
#include "KUPS/Common/ZLibHelper.h"
#include "KUPS/Patching/Install/UpdateProduct.h"
#include "KUPS/Patching/Repair/Repair.h"
#include "KUPS/tests/ArchiveCheck.h"
#include "KUPS/tests/KupsBuild.h"
#include "KUPS/tests/KupsCat.h"
#include "KUPS/tests/PatchServer.h"
#include "foundation/Crypto.h"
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

// Adds the quotes but escapes nothing, so text holding a quote, backslash or newline must be
// escaped by the caller first, as ProjectJson does for newlines.
std::string Quote(const std::string& text) { return "\"" + text + "\""; }

// Lower-case hex, the form ExpectIntact compares with the md5 text of an archive entry.
std::string Md5Hex(const std::string& bytes) {
  Md5Digest md5;
  Md5Init(md5);
  Md5Update(md5, bytes.data(), bytes.size());
  Md5Final(md5);
  return HexEncodeLower(md5.digest);
}

// A few KiB that name the file.
std::string Body(const std::string& path) {
  // Whole lines are appended until the body reaches 3000 bytes, so it ends a little above that:
  // "app1/data/d3.txt" gives lines of 32 bytes, and 94 of them make 3008.
  std::string body;
  while (body.size() < 3000) body += path + " of the release\n";
  return body;
}

// The files of each project: loose, one empty, one managed, two archived.
struct ServedFile {
  std::string path;
  // 0 is a loose deploy file, 1 a managed file and 2 an entry of the project's archive;
  // ExpectIntact picks the place to look by this value.
  int flags = 0;
  // Served with no bytes at all, in place of the text from Body.
  bool empty = false;
};
// Built once on first use and returned by reference, so callers can iterate over it or keep
// references to its entries for the whole run.
const std::map<std::string, std::vector<ServedFile>>& ProjectFiles() {
  static const std::map<std::string, std::vector<ServedFile>> files = [] {
    std::map<std::string, std::vector<ServedFile>> all;
    for (const std::string project : {"app1", "app2"}) {
      auto& list = all[project];
      for (int i = 0; i < 8; ++i) list.push_back({project + "/data/d" + std::to_string(i) + ".txt"});
      list.push_back({"shared/" + project + ".txt"});
      list.push_back({project + "/empty.txt", 0, true});
      list.push_back({"m/" + project + ".bin", 1});
      // Two entries share one archive, so a test can damage one and see that the other is not
      // downloaded again.
      list.push_back({"arc/" + project + "_a.txt", 2});
      list.push_back({"arc/" + project + "_b.txt", 2});
    }
    return all;
  }();
  return files;
}

std::string ProjectJson(const std::string& project) {
  std::string files;
  for (const ServedFile& file : ProjectFiles().at(project)) {
    std::string data = file.empty ? "" : Body(file.path);
    // A JSON string cannot hold a raw newline, so each becomes a backslash and an n. Stepping by 2
    // passes both new characters: in "ab\ncd" the newline at 2 is replaced and the search goes on
    // from 4.
    for (size_t at = 0; (at = data.find('\n', at)) != std::string::npos; at += 2)
      data.replace(at, 1, "\\n");
    // The comma goes in front of each entry but the first, so the list has no trailing one.
    files += std::string(files.empty() ? "" : ",") + R"({"path": )" + Quote(file.path) +
             R"(, "flags": )" + std::to_string(file.flags) + R"(, "data": )" + Quote(data) + "}";
  }
  return R"({"project": )" + Quote(project) +
         R"(, "listings": {"EUW": ["1.0.0.1"]}, "releases": {"1.0.0.1": {"files": [)" + files +
         "]}}}";
}

// The repair deletes: it runs only on a test tree's KUPS folder.
bool RefusedRoot(const std::string& root) {
  // Only the end of the path is checked. The failure recorded below does not stop the test, so a
  // caller must return by itself when this yields true.
  if (root.ends_with("/KUPS")) return false;
  ADD_FAILURE() << "refusing to repair " << root;
  return true;
}

// Every path below `folder` with its bytes (links as "->target").
std::map<std::string, std::string> Snapshot(const std::string& folder) {
  // Keyed by path relative to the folder, so two snapshots are equal when names, bytes and link
  // targets are. Modes, owners and times are not compared.
  std::map<std::string, std::string> out;
  // The iterator does not descend into linked folders by default, so a link is recorded as itself
  // and what lies behind it stays out of the map.
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::end(it); ++it) {
    const std::string relative = fs::relative(it->path(), folder).string();
    // Must come first: is_regular_file() follows links and would record the target's bytes under
    // the link's name.
    if (it->is_symlink()) {
      out[relative] = "->" + fs::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      out[relative] = ReadFileBytes(it->path().string());
    } else {
      // FIFOs and sockets land here too, which keeps the snapshot from opening them.
      out[relative] = "<dir>";
    }
  }
  return out;
}

// Repairs against a real server. Install() has to run before Served, FileRequestsSinceInstall or
// ExpectIntact, since nginx_ is null until then and all three use it.
class RepairTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() { Common::HTTPConnection::GlobalInit(); }
  static void TearDownTestSuite() { Common::HTTPConnection::GlobalCleanup(); }

  // Serves projects app1 and app2 and solution "game" over both, and
  // installs the solution.
  void Install() {
    // Both projects belong to the solution's release and to its en_US configuration, so damage to
    // either one also makes the solution invalid.
    const std::string tree =
        R"({"base": "/remote", "products": [)" + ProjectJson("app1") + "," +
        ProjectJson("app2") +
        R"(], "solutions": [{"name": "game", "listings": {"EUW": ["1.0.0.1"]}, "releases": {"1.0.0.1": {"projects": [{"name": "app1", "version": "1.0.0.1", "priority": 5}, {"name": "app2", "version": "1.0.0.1", "priority": 3}], "configurations": [{"name": "en_US", "projects": ["app1", "app2"]}]}}}]})";
    // A further call replaces the server, which lets a test install afresh for each of its cases.
    nginx_ = std::make_unique<NginxPatchServer>(
        std::vector<std::string>{"--tree", scratch_.Write("tree.json", tree)});
    // The host is known only once the server exists, so the target is completed here and not in
    // its initializer.
    target_.hostname = nginx_->Host();
    Common::CdnDataMap cdn;
    ErrorPtr error = Update(target_, cdn);
    // The streamed text is evaluated only when the assertion fails, which is when error is not
    // null, so the dereference is sound. The same pattern recurs throughout.
    ASSERT_EQ(error, nullptr) << ErrorChainText(*error);
    ASSERT_TRUE(fs::exists(SolutionOk()));
    // The baseline for FileRequestsSinceInstall: requests before this index belong to the
    // installation.
    installedRequests_ = nginx_->SettledRequests().size();
  }
  // Runs the plain update with default test options. Only the error is handed back; the installed
  // version and the primary string go to locals that are dropped.
  ErrorPtr Update(const ProductTarget& target, Common::CdnDataMap& cdn) {
    uint32_t installed = 0;
    VersionChosenCallback none;
    std::string primary;
    TestOptions options;
    return Kest::Patching::UpdateProductWithNewConnectionAndNoStatReporting(
        target, 0, nullptr, &progress_, nullptr, &installed, &none, &primary, cdn, &options);
  }

  // Repairs `components` (the first one's tree); refuses any root that is
  // not a test tree's KUPS folder, as the repair deletes.
  ErrorPtr RunRepair(const std::vector<ProductTarget>& components) {
    // The list must not be empty, because front() is read before anything else.
    if (RefusedRoot(components.front().kups_root)) {
      return Common::MakeFailure("RunRepair", "refused");
    }
    Common::CdnDataMap cdn;
    return Repair(components.front(), components, nullptr, &progress_, nullptr, cdn);
  }
  ErrorPtr RunRepair() { return RunRepair({target_}); }

  std::string Release(const std::string& project) const {
    return root_ + "/projects/" + project + "/releases/1.0.0.1/";
  }
  std::string Deploy(const std::string& project) const { return Release(project) + "deploy/"; }
  std::string SolutionRelease() const { return root_ + "/solutions/game/releases/1.0.0.1/"; }
  std::string SolutionOk() const { return SolutionRelease() + "S_OK"; }
  // Read from the server's own folder, so comparisons use the bytes that nginx delivers and not a
  // second copy made by the test.
  std::string Served(const std::string& project, const std::string& path) const {
    return ReadFileBytes(nginx_->Root() + "/remote/projects/" + project + "/releases/1.0.0.1/files/" +
                         path);
  }
  // Returns the first .kaf found, or "" when the folder has none. The file's data lies beside it
  // under the same name plus ".dat". A missing folder makes the iterator throw.
  std::string ArchiveIndex(const std::string& project) const {
    for (const auto& entry :
         fs::directory_iterator(root_ + "/projects/" + project + "/filearchives/1.0.0.1")) {
      if (entry.path().extension() == ".kaf") return entry.path().string();
    }
    return "";
  }
  // The release file downloads made since the install, once there are at
  // least `atLeast` or after `timeoutMs`.
  std::vector<std::string> FileRequestsSinceInstall(size_t atLeast, int timeoutMs = 2000) const {
    // Lives outside the predicate, so what the last evaluation collected is still there once the
    // wait ends, whether it was met or timed out.
    std::vector<std::string> files;
    nginx_->RequestsWhen(
        [&](const std::vector<std::string>& uris) {
          // The predicate can run repeatedly, and each time it gets the list from the first
          // request on; without clearing, earlier matches would be counted twice.
          files.clear();
          // Starting at the baseline leaves out the downloads of the installation itself.
          for (size_t i = installedRequests_; i < uris.size(); ++i) {
            if (uris[i].find("/releases/1.0.0.1/files/") != std::string::npos) files.push_back(uris[i]);
          }
          return files.size() >= atLeast;
        },
        timeoutMs);
    return files;
  }
  // Every installed file of both projects has its served bytes, and every
  // "S_OK" is there.
  void ExpectIntact() {
    for (const auto& [project, files] : ProjectFiles()) {
      EXPECT_TRUE(fs::exists(Release(project) + "S_OK")) << project;
      std::map<std::string, std::string> archived;
      std::vector<TestSupport::CheckedEntry> entries;
      ASSERT_TRUE(TestSupport::CheckKaf(ArchiveIndex(project), &entries)) << project;
      // An entry absent from the archive later reads as "" through operator[], which equals no MD5
      // text, so a missing entry fails the comparison as a changed one does.
      for (const auto& entry : entries) archived[entry.name] = entry.md5;
      for (const ServedFile& file : files) {
        const std::string served = Served(project, file.path);
        if (file.flags == 2) {
          EXPECT_EQ(archived[file.path], Md5Hex(served)) << file.path;
        } else if (file.flags == 1) {
          // Managed files are kept beside the releases, under managedfiles and the version, not in
          // the deploy folder.
          EXPECT_EQ(ReadFileBytes(root_ + "/projects/" + project + "/managedfiles/1.0.0.1/" +
                                  file.path),
                    served)
              << file.path;
        } else {
          // This check follows links, so a link to a matching file would pass;
          // LinksAreDeletedAndNeverFollowed therefore tests is_symlink on its own.
          EXPECT_TRUE(fs::is_regular_file(Deploy(project) + file.path)) << file.path;
          EXPECT_EQ(ReadFileBytes(Deploy(project) + file.path), served) << file.path;
        }
      }
    }
    EXPECT_TRUE(fs::exists(SolutionOk()));
  }

  Kest::TestSupport::TempDir scratch_;
  Kest::TestSupport::TempDir home_;
  // Members are initialized in declaration order: home_ must precede root_, and root_ must precede
  // target_, which is built from it.
  std::string root_ = home_.MakeDir("KUPS");
  ProductTarget target_ = Testing::GameSolutionTarget(root_);
  std::unique_ptr<NginxPatchServer> nginx_;
  size_t installedRequests_ = 0;
  // Declared ahead of progress_, which is given its address, so the token is destroyed after it.
  CancellationToken token_;
  AutoUpdateProgress progress_{nullptr, 250, &token_};
  AllLevelsLog all_;
  // Refers into all_, which therefore has to be declared first.
  CapturedLog& log_ = all_.Captured();
};

// No release listing kept locally yet (a first install, an update after the
// kept listings were removed, a repair, which removes them) is no failure:
// none of these runs logs an ERROR line. The steps run in order.
TEST_F(RepairTest, NoListingKeptYetLogsNoError) {
  // Paths are gathered first and removed afterwards, so the directory iterator does not walk a
  // tree that is changing under it.
  const auto removeListings = [&] {
    std::vector<fs::path> listings;
    for (const auto& entry : fs::recursive_directory_iterator(root_)) {
      if (entry.path().filename().string().starts_with("releaselisting"))
        listings.push_back(entry.path());
    }
    // Without a listing to remove, the update step would prove nothing about running without one.
    ASSERT_FALSE(listings.empty());
    for (const fs::path& listing : listings) fs::remove(listing);
  };
  // Each step needs the tree left by the one before: the update runs over the install, and the
  // repair over the updated tree.
  const struct {
    const char* name;
    std::function<void()> run;
  } steps[] = {
      {"a first install", [&] { Install(); }},
      {"an update",
       [&] {
         removeListings();
         Common::CdnDataMap cdn;
         ErrorPtr error = Update(target_, cdn);
         EXPECT_EQ(error, nullptr) << ErrorChainText(*error);
       }},
      {"a repair",
       [&] {
         ErrorPtr error = RunRepair();
         EXPECT_EQ(error, nullptr) << ErrorChainText(*error);
       }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    // The log keeps growing across the steps, so only lines from this index on belong to the
    // current one.
    const size_t before = log_.Lines().size();
    step.run();
    // A fatal assertion inside a step returns from that lambda or from Install() alone; this check
    // ends the test itself.
    ASSERT_FALSE(HasFatalFailure());
    const std::vector<CapturedLog::Line> lines = log_.Lines();
    std::string errors;
    for (size_t i = before; i < lines.size(); ++i) {
      // Messages are joined rather than counted, so a failure prints every ERROR line of the step.
      if (lines[i].level == kLogError) errors += lines[i].message + "\n";
    }
    EXPECT_EQ(errors, "");
  }
  ExpectIntact();
}

// One repair over a tree with every kind of stray folder and file.
TEST_F(RepairTest, FolderTableKeepsDeletesAndLogs) {
  Install();
  // The upper-case PANDO and Temp entries show that these folder names are matched without regard
  // to case. The installer folders survive under releases though their name is no version, and
  // client.log survives at the root as well as in a project.
  const std::vector<std::string> kept = {
      "System/direct.bin",       "System/sub/deep.bin",    "pando/cache.bin",
      "PANDO/upper.bin",         "Temp/upper.bin",
      "downloads/part.bin",      "temp/x/y.bin",           "client.log",
      "projects/app1/releases/installer/setup.bin",
      "solutions/game/releases/installer/setup.bin",
      "projects/app1/client.log"};
  const std::vector<std::string> removed = {
      "junk/a.bin",
      "junk/Case.bin",  // names that differ only in case are both deleted
      "junk/case.bin",
      "junk/deeper/b.bin",
      "projects/stray.bin",
      "projects/app1/notes/x.bin",
      "projects/app1/releases/1.2.x/x.bin",
      "projects/app1/releases/releaselisting",
      "projects/app1/releases/releaselisting_old",
      "projects/app1/releases/1.0.0.1/extra.bin",
      "projects/app1/releases/1.0.0.1/other/x.bin",
      "projects/app1/managedfiles/1.0.0.9/m/app1.bin",
      "projects/app1/filearchives/1.0.0.1/sub/x.bin",
      "solutions/game/releases/1.0.0.1/extra.bin",
      "solutions/game/releases/1.0.0.1/deploy/unlisted.txt",
      "solutions/game/other/x.bin",
  };
  for (const auto& path : kept) {
    fs::create_directories(fs::path(root_ + "/" + path).parent_path());
    std::ofstream(root_ + "/" + path) << "keep " << path;
  }
  for (const auto& path : removed) {
    fs::create_directories(fs::path(root_ + "/" + path).parent_path());
    std::ofstream(root_ + "/" + path) << "stray " << path;
  }
  // The marker files a solution release may hold.
  for (const char* name : {"Finalized", "RestoreBackup", "PerformedUpdate"})
    std::ofstream(SolutionRelease() + name) << name;

  ErrorPtr error = RunRepair();
  ASSERT_EQ(error, nullptr) << ErrorChainText(*error);
  for (const auto& path : kept) EXPECT_TRUE(fs::exists(root_ + "/" + path)) << path;
  for (const auto& path : removed) EXPECT_FALSE(fs::exists(root_ + "/" + path)) << path;
  // The folders themselves must go, not just the files in them.
  for (const char* folder : {"junk", "projects/app1/notes", "projects/app1/releases/1.2.x",
                             "projects/app1/releases/1.0.0.1/other", "solutions/game/other"}) {
    EXPECT_FALSE(fs::exists(root_ + "/" + folder)) << folder;
  }
  // The three marker files are absent from both manifests, yet they stay in a solution release,
  // while extra.bin beside them was deleted.
  for (const char* name : {"S_OK", "solutionmanifest", "configurationmanifest", "Finalized",
                           "RestoreBackup", "PerformedUpdate"}) {
    EXPECT_TRUE(fs::exists(SolutionRelease() + name)) << name;
  }
  // Each line must appear exactly once. For folders that means one line for the tree and not one
  // per file: junk holds four strays and is reported once.
  for (const char* line :
       {"System folder ignored: \"System/sub\"",
        "Ignoring file \"direct.bin\" in directory \"System\"",
        "Ignoring file \"client.log\" in directory \"\"",
        "Unexpected subfolder and contents will be deleted: \"junk\"",
        "Unexpected files in the following directory will be deleted: \"projects\"",
        "Invalid version format \"1.2.x\".  Directory tree will be deleted: "
        "\"projects/app1/releases/1.2.x\".",
        "Cached releaselistings in following directory will be deleted: "
        "\"projects/app1/releases\"",
        "Unexpected file will be deleted: \"extra.bin\" in \"projects/app1/releases/1.0.0.1\"",
        "Invalid subfolder under release.  Directory tree will be deleted: "
        "\"projects/app1/releases/1.0.0.1/other\"",
        "Failed to match in release manifest.  File will be deleted: \"m/app1.bin\"",
        "Invalid subfolder under filearchives.  Directory tree will be deleted: "
        "\"projects/app1/filearchives/1.0.0.1/sub\"",
        "Failed to match in release manifest for solution deploy file.  File will be deleted: "
        "\"unlisted.txt\"",
        "Validated known file: \"Finalized\" in \"solutions/game/releases/1.0.0.1\"",
        "Validated solution: \"game\", 1.0.0.1"}) {
    EXPECT_EQ(CountLogged(log_, line), 1) << line;
  }
  // Once for each of the two projects.
  EXPECT_EQ(CountLogged(log_, "Successfully processed file archives"), 2);
  // Strays alone do not invalidate a release: everything listed is still intact, so both projects
  // and the solution keep their markers.
  EXPECT_EQ(CountLogged(log_, "Deleting OK-file"), 0);
  // Waits 300 ms for a first download that should not come, since nothing the manifests list was
  // touched.
  EXPECT_TRUE(FileRequestsSinceInstall(1, 300).empty());
  ExpectIntact();
  // The phase the update ran under.
  EXPECT_EQ(progress_.GetStatus().phase, "update");
}

// Damage that costs a project release its "S_OK" (and the solution its own),
// and what the update then downloads.
struct DamageCase {
  const char* name;
  std::function<void(RepairTest&)> damage;
  // Text that must be logged exactly once during the case.
  const char* logged;
  const char* refetched;  // the one files/ path downloaded again ("" none)
};

// Changes one bit and keeps the length, so a comparison of sizes alone would miss the damage. The
// index must lie inside the file, as nothing checks it.
void FlipByte(const std::string& path, size_t at) {
  std::string bytes = ReadFileBytes(path);
  bytes[at] ^= 0x20;
  // The temporary stream is closed at the end of this statement, so the bytes are on disk before
  // the repair starts.
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST_F(RepairTest, DamagedFilesCostTheMarkersAndComeBack) {
  // Each case harms app1 alone; app2 serves as the control that must keep its marker.
  const std::vector<DamageCase> cases = {
      {"tampered deploy file",
       [](RepairTest& t) {
         FlipByte(t.Deploy("app1") + "app1/data/d3.txt", 100);
       },
       "MD5 mismatch for project deploy file.  File will be deleted: \"app1/data/d3.txt\"",
       "app1/data/d3.txt"},
      {"tampered managed file",
       [](RepairTest& t) {
         FlipByte(
             t.root_ + "/projects/app1/managedfiles/1.0.0.1/m/app1.bin", 7);
       },
       "MD5 mismatch for managed file.  File will be deleted: \"m/app1.bin\"", "m/app1.bin"},
      {"tampered archived entry",
       [](RepairTest& t) {
         std::vector<TestSupport::CheckedEntry> entries;
         ASSERT_TRUE(TestSupport::CheckKaf(t.ArchiveIndex("app1"), &entries));
         for (const auto& entry : entries) {
           // The other entry stays valid, which is why the request check below accepts a download
           // of this one only.
           if (entry.name == "arc/app1_b.txt") {
             // Offsets in the .kaf index count into the .dat file, so this lands ten bytes into
             // the stored entry and leaves the index unchanged.
             FlipByte(t.ArchiveIndex("app1") + ".dat",
                                                        entry.offset + 10);
           }
         }
       },
       "Failed to find \"projects/app1/filearchives/1.0.0.1/arc/app1_b.txt\"",
       "arc/app1_b.txt"},
      {"empty file never created",
       [](RepairTest& t) { fs::remove(t.Deploy("app1") + "app1/empty.txt"); },
       "Failed to find \"projects/app1/releases/1.0.0.1/deploy/app1/empty.txt\".  Project not "
       "ok: app1, 1.0.0.1",
       "app1/empty.txt"},
      {"a deploy file where the release has a folder",
       [](RepairTest& t) {
         // The folder with its eight listed files is replaced by a plain file of the same name,
         // which the update has to get out of the way before it can write them.
         fs::remove_all(t.Deploy("app1") + "app1/data");
         std::ofstream(t.Deploy("app1") + "app1/data") << "in the way";
       },
       "Project not ok: app1, 1.0.0.1", nullptr},
  };
  for (const DamageCase& item : cases) {
    SCOPED_TRACE(item.name);
    // Each case starts from an empty root and a new install, so the damage of one cannot add to
    // the messages or downloads of the next.
    fs::remove_all(root_);
    fs::create_directories(root_);
    // A log of its own for each case, because the counts below expect exactly one and would add up
    // over the cases.
    AllLevelsLog caseLog;
    const CapturedLog& log = caseLog.Captured();
    Install();
    item.damage(*this);
    ErrorPtr error = RunRepair();
    ASSERT_EQ(error, nullptr) << ErrorChainText(*error);
    EXPECT_EQ(CountLogged(log, item.logged), 1) << item.logged;
    EXPECT_EQ(CountLogged(log, "Deleting OK-file from app1 v.1.0.0.1"), 1);
    EXPECT_EQ(CountLogged(log, "Deleting OK-file from app2"), 0);
    // Damage travels upwards: the file costs app1 its marker, and the invalid project then costs
    // the solution its own.
    EXPECT_EQ(CountLogged(log, "Project \"app1\", 1.0.0.1 is not valid, so solution not ok: "
                                "game, 1.0.0.1"),
              1);
    EXPECT_EQ(CountLogged(log, "Deleting OK-file from solution game v.1.0.0.1"), 1);
    // Null skips the request check. That is the case of the replaced data folder, where several
    // files come back and not one.
    if (item.refetched != nullptr) {
      const auto files = FileRequestsSinceInstall(1);
      ASSERT_FALSE(files.empty());
      for (const auto& uri : files) {
        // Every file request since the install must be for the damaged path; anything else would
        // mean that intact files were downloaded again.
        EXPECT_NE(uri.find(std::string("/releases/1.0.0.1/files/") + item.refetched),
                  std::string::npos)
            << uri;
      }
    }
    ExpectIntact();
  }
}

TEST_F(RepairTest, UnloadableManifestCostsTheProjectAndItsSolutions) {
  Install();
  const std::string manifest = Release("app2") + "releasemanifest";
  // Truncated to a few bytes, so the manifest exists but cannot be loaded. That takes another
  // route than a damaged file: a project that cannot be judged also takes down the solution
  // release that uses it.
  std::ofstream(manifest, std::ios::binary | std::ios::trunc) << "RLSM cut short";
  ErrorPtr error = RunRepair();
  ASSERT_EQ(error, nullptr) << ErrorChainText(*error);
  // The loader drops the manifest and "S_OK"; the solution release that
  // configures the project goes as a whole.
  EXPECT_EQ(CountLogged(log_, "Cannot load release manifests for projects in solution.  "
                              "Directory tree will be deleted: \"solutions/game/releases/1.0.0.1\""),
            1);
  // The project check runs after the loader has dropped the file, so it reports the manifest as
  // not found rather than as damaged.
  EXPECT_EQ(CountLogged(log_, "Failed to find release manifest: app2, 1.0.0.1"), 1);
  ExpectIntact();
}

// A second component that fails stops the repair before the third.
TEST_F(RepairTest, FailedUpdateStopsTheRemainingComponents) {
  Install();
  // A copy of the working target under an id that the server does not offer; the type is changed
  // from the solution's, so it is looked up as another kind of product.
  ProductTarget missing = target_;
  missing.id = "missing";
  missing.type = 0;
  ProductTarget third = target_;
  third.id = "third";
  third.type = 0;
  // Order matters: the first component updates, the second fails, and the third must not be
  // reached.
  ErrorPtr error = RunRepair({target_, missing, third});
  ASSERT_NE(error, nullptr);
  const std::string text = ErrorChainText(*error);
  EXPECT_NE(text.find("Repair failed to update product"), std::string::npos) << text;
  // The cast yields null if the cause is missing or carries no code, and the assertion catches
  // both before cause is used.
  const auto* cause = dynamic_cast<const CodedError*>(error->Cause());
  ASSERT_NE(cause, nullptr);
  // The wrapping error takes over the code of its cause, so a caller sees the update's own failure
  // code on the outermost error.
  EXPECT_EQ(error->code, cause->code);
  const auto askedThird = [](const std::vector<std::string>& uris) {
    return std::any_of(uris.begin(), uris.end(),
                       [](const std::string& uri) { return uri.find("/third/") != std::string::npos; });
  };
  // The third product is not served either, so its failure could look like the second's. The
  // request log tells them apart: no request naming it may arrive within 300 ms.
  EXPECT_FALSE(askedThird(nginx_->RequestsWhen(askedThird, 300)));
}

TEST_F(RepairTest, ExtendedAclEntriesAreReset) {
  Install();
  const std::string file = Deploy("app1") + "app1/data/d1.txt";
  // Needs setfacl and a file system with ACL support; where either is missing the test fails here
  // and not in the repair.
  ASSERT_EQ(std::system(("setfacl -m u:nobody:rw '" + file + "'").c_str()), 0);
  ASSERT_NE(ReadFileBytes(file).size(), 0u);
  ErrorPtr error = RunRepair();
  ASSERT_EQ(error, nullptr) << ErrorChainText(*error);
  FILE* pipe = ::popen(("getfacl -c '" + file + "' 2>/dev/null").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string acl;
  char buffer[1024];
  // Reads until fread returns 0, so output longer than the buffer is still taken whole.
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) acl.append(buffer, n);
  ::pclose(pipe);
  // A named entry would print as "user:nobody:" and its rights, while the owner's entry has an
  // empty name, so this text appears only if the extra entry survived.
  EXPECT_EQ(acl.find("user:nobody"), std::string::npos) << acl;
  // Resetting the access rights must leave the content as it was.
  EXPECT_EQ(ReadFileBytes(file), Served("app1", "app1/data/d1.txt"));
}

TEST_F(RepairTest, LinksAreDeletedAndNeverFollowed) {
  Install();
  // Lies beside the KUPS folder, outside the tree under repair but inside the fixture's temporary
  // folder.
  const std::string sentinel = home_.MakeDir("sentinel");
  // The sentinel repeats paths that the projects list, so a repair that followed a link would find
  // these names, see wrong bytes and delete or overwrite them.
  home_.Write("sentinel/app1/data/d2.txt", "sentinel bytes");
  home_.Write("sentinel/app2/data/d0.txt", "other sentinel bytes");
  const auto before = Snapshot(sentinel);
  // A link in place of a listed file, and one in place of a whole deploy
  // folder.
  fs::remove(Deploy("app1") + "app1/data/d2.txt");
  fs::create_symlink(sentinel + "/app1/data/d2.txt", Deploy("app1") + "app1/data/d2.txt");
  fs::remove_all(Deploy("app2"));
  // Here the link replaces the whole deploy folder, so every listed file of app2 would resolve to
  // a path outside the tree.
  fs::create_directory_symlink(sentinel, Release("app2") + "deploy");
  ErrorPtr error = RunRepair();
  ASSERT_EQ(error, nullptr) << ErrorChainText(*error);
  // Covers both deletion and change: the linked files must have the same names and bytes as
  // before.
  EXPECT_EQ(Snapshot(sentinel), before);
  // Asked separately because ExpectIntact looks through links and would accept one that leads to
  // the right bytes.
  EXPECT_FALSE(fs::is_symlink(Deploy("app1") + "app1/data/d2.txt"));
  EXPECT_FALSE(fs::is_symlink(Release("app2") + "deploy"));
  ExpectIntact();
}

TEST_F(RepairTest, ToolRepairsFromAComponentList) {
  Install();
  {
    std::string bytes = ReadFileBytes(Deploy("app2") + "shared/app2.txt");
    // One bit of one byte is enough to change the MD5 while the size stays the same.
    bytes[5] ^= 1;
    std::ofstream(Deploy("app2") + "shared/app2.txt", std::ios::binary) << bytes;
  }
  // install_dir is the parent of the KUPS folder, not root_ itself, and the region and host match
  // those of the install above.
  const std::string list = scratch_.Write(
      "components.yaml", "- id: game\n  type: solution\n  install_dir: " + home_.path() +
                             "\n  hostname: " + nginx_->Host() +
                             "\n  remote_path: /remote\n  region: EUW\n  locale: en_US\n"
                             "  copy_to_solution: true\n");
  // Appends the tool's standard output to out and returns its exit code, or -1 if it could not be
  // started or did not exit normally. Standard error goes to tool.log, which each run overwrites.
  const auto run = [&](const std::string& file, std::string& out) {
    // Single quotes keep the shell from splitting the paths; a path with a single quote of its own
    // would break the command.
    const std::string command = std::string("'" KEST_KUPSPATCH "' --repair '") + file +
                                "' 2>'" + (scratch_ / "tool.log") + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return -1;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    const int status = ::pclose(pipe);
    // A process ended by a signal has no exit code; -1 equals neither 0 nor 64, so the checks
    // below fail for it.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  std::string out;
  ASSERT_EQ(run(list, out), 0) << out << ReadFileBytes(scratch_ / "tool.log");
  EXPECT_EQ(out, "Successfully finished full repair\n");
  ExpectIntact();
  // Four lists that cannot be used, each for another reason: no component, no list at all, broken
  // YAML, and a map where the id should be text. All must end with exit code 64 and not with a
  // repair.
  for (const auto& [name, text] :
       std::vector<std::pair<std::string, std::string>>{{"empty.yaml", "[]\n"},
                                                        {"scalar.yaml", "just text\n"},
                                                        {"broken.yaml", "- id: [\n"},
                                                        {"wrongtype.yaml", "- id: {a: 1}\n"}}) {
    std::string ignored;
    EXPECT_EQ(run(scratch_.Write(name, text), ignored), 64) << name;
  }
  std::string ignored;
  // This file was not written, so a list that cannot be read ends with the same code.
  EXPECT_EQ(run(scratch_ / "absent.yaml", ignored), 64);
}

// --- trees written by kupsbuild.py, without a server ---------------------------

// A scratch folder on tmpfs when there is one: the hostile tree's 10,000
// folders are made and removed there in milliseconds.
class ScratchTree {
 public:
  ScratchTree() {
    // mkdtemp writes the chosen name over the X characters, so these have to be writable arrays
    // and not pointers to literals.
    char shm[] = "/dev/shm/kest-repair-XXXXXX";
    char tmp[] = "/tmp/kest-repair-XXXXXX";
    const char* made = ::mkdtemp(shm);
    // Falls back to /tmp where /dev/shm is absent or not writable.
    if (made == nullptr) made = ::mkdtemp(tmp);
    if (made == nullptr) std::abort();  // never fall back to a shared folder
    path_ = made;
  }
  ~ScratchTree() {
    // The overload with an error code does not throw on a failed removal, which would end the
    // process if it left a destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }
  std::string MakeDir(const std::string& relative) const {
    fs::create_directories(path_ + "/" + relative);
    return path_ + "/" + relative;
  }
  // Creates missing parent folders, so a test can name a deep path directly, and returns the full
  // path.
  std::string Write(const std::string& relative, const std::string& content) const {
    const std::string full = path_ + "/" + relative;
    fs::create_directories(fs::path(full).parent_path());
    std::ofstream(full, std::ios::binary) << content;
    return full;
  }

 private:
  std::string path_;
};

// Works on trees built locally. Clean() drives just the discovery and deletion steps, while
// RunRepair() goes through the whole repair with an update that has no server to talk to.
class RepairTreeTest : public ::testing::Test {
 protected:
  // Release 1.0.0.1 of "app": deploy files, one managed, one archived.
  void Build() {
    // Here "none" is the kind that ends up in the archive, and two.txt gives a size instead of its
    // data. A failure returns from Build() only.
    ASSERT_TRUE(TestSupport::BuildTree(
        root_, R"({"project": "app", "version": "1.0.0.1", "files": [
          {"path": "bin/one.txt", "data": "one"}, {"path": "bin/two.txt", "size": 4000},
          {"path": "m/man.bin", "kind": "managed", "data": "managed"},
          {"path": "a/arc.txt", "kind": "none", "data": "archived"}]})"));
  }
  // Discovery and cleaning without the update.
  HRESULT Clean() {
    if (RefusedRoot(root_)) return kEFail;
    std::vector<DiscoveredDirectory> folders;
    // The result of discovery is not judged here but passed on, so RemoveBadFiles decides what a
    // failed discovery means for the deletions.
    const HRESULT found = RepairSteps::DiscoverFiles(root_, folders, progress_);
    return RepairSteps::RemoveBadFiles(root_, folders, found, progress_);
  }
  // The whole repair with a component that cannot be reached.
  ErrorPtr RunRepair() {
    if (RefusedRoot(root_)) return Common::MakeFailure("RunRepair", "refused");
    ProductTarget target;
    target.id = "app";
    target.kups_root = root_;
    // Nothing listens on this port, so a run that gets as far as the update fails there; the tests
    // tell by the error text and code at which step it ended.
    target.hostname = "127.0.0.1:" + std::to_string(Testing::RefusedPort());
    Common::CdnDataMap cdn;
    return Repair(target, {target}, nullptr, &progress_, nullptr, cdn);
  }
  std::string Ok() const { return root_ + "/projects/app/releases/1.0.0.1/S_OK"; }

  ScratchTree home_;
  std::string root_ = home_.MakeDir("KUPS");
  CancellationToken token_;
  AutoUpdateProgress progress_{nullptr, 250, &token_};
  AllLevelsLog all_;
  CapturedLog& log_ = all_.Captured();
};

TEST_F(RepairTreeTest, IntactTreeKeepsEverythingAndItsMarker) {
  Build();
  const auto before = Snapshot(root_);
  EXPECT_EQ(Clean(), kSOk);
  // Nothing at all may change, the marker included: the snapshot covers every name and all bytes
  // below the root.
  EXPECT_EQ(Snapshot(root_), before);
  EXPECT_EQ(CountLogged(log_, "Project is ok: app, 1.0.0.1"), 1);
}

TEST_F(RepairTreeTest, FailedDeletionStopsBeforeTheChecks) {
  Build();
  std::ofstream(root_ + "/projects/app/releases/1.0.0.1/deploy/stray.txt") << "x";
  Kest::TestSupport::FailingFileSystem failing;
  // Deleting this one path fails. The object works by being alive: nothing hands it to the repair.
  failing.failUnlink.insert(root_ + "/projects/app/releases/1.0.0.1/deploy/stray.txt");
  ErrorPtr error = RunRepair();
  ASSERT_NE(error, nullptr);
  EXPECT_NE(ErrorChainText(*error).find("Repair failed to remove bad files"), std::string::npos);
  // A failed deletion gives code 1, while a cancelled run gives 2 in
  // CancelledDiscoveryDeletesNothing.
  EXPECT_EQ(error->code, 1);
  // The repair ends before any project is judged, so the marker must still be there even though
  // the stray file is too.
  EXPECT_EQ(CountLogged(log_, "Checking project"), 0);
  EXPECT_TRUE(fs::exists(Ok()));
}

// Cancels the run at the n-th folder read.
class CancellingFileSystem : public Kest::TestSupport::FailingFileSystem {
 public:
  // Both kinds of folder read count towards `at`, which has to be 1 or more: the counter is
  // lowered before the test, so starting from 0 it would not hit zero.
  CancellingFileSystem(CancellationToken& token, int at) : token_(token), left_(at) {}
  bool ReadDirectory(const char* path, std::vector<Platform::DirectoryEntry>* out) override {
    // True for one call only, as the counter then goes negative. The folder is still read
    // normally, so it is up to the repair to notice the token.
    if (--left_ == 0) token_.Cancel();
    return FailingFileSystem::ReadDirectory(path, out);
  }
  bool ReadDirectoryKinds(const char* path, std::vector<Platform::DirectoryEntry>* out) override {
    if (--left_ == 0) token_.Cancel();
    return FailingFileSystem::ReadDirectoryKinds(path, out);
  }

 private:
  CancellationToken& token_;
  int left_;
};

TEST_F(RepairTreeTest, CancelledDiscoveryDeletesNothing) {
  Build();
  std::ofstream(root_ + "/projects/app/releases/1.0.0.1/deploy/stray.txt") << "x";
  const auto before = Snapshot(root_);
  ErrorPtr error;
  {
    // Cancelling at the third read stops discovery partway, when some folders are known and others
    // are not.
    CancellingFileSystem cancelling(token_, 3);
    error = RunRepair();
  }
  ASSERT_NE(error, nullptr);
  EXPECT_NE(ErrorChainText(*error).find("Repair failed to remove bad files"), std::string::npos);
  EXPECT_EQ(error->code, 2);
  // Even the stray file survives: an incomplete picture of the tree must not lead to deletions.
  EXPECT_EQ(Snapshot(root_), before);
  EXPECT_EQ(progress_.GetStatus().phase, "discover");
}

// The ACL reset fails for every file: only a warning.
class AclFailingFileSystem : public Kest::TestSupport::FailingFileSystem {
 public:
  bool ResetAccessControl(const char*) override {
    // Sets the reason before returning false, as a real failure would, so code that asks for the
    // last error finds EPERM.
    Platform::SetLastErrorFromErrno(EPERM);
    return false;
  }
};

TEST_F(RepairTreeTest, AclFailureOnlyWarnsAndUndeletableFolderIsLogged) {
  Build();
  // Log files are not discovered, so this one is not deleted either, and the junk folder is then
  // not empty and cannot be removed.
  home_.Write("KUPS/junk/keep.log", "never discovered");
  home_.Write("KUPS/junk/gone.bin", "discovered");
  // Declared outside the block so that the failing file system is gone before the results are
  // checked.
  HRESULT cleaned;
  {
    AclFailingFileSystem failing;
    cleaned = Clean();
  }
  EXPECT_EQ(cleaned, kSOk);
  // The reset fails for each file, yet the warning must appear once and not once per file.
  EXPECT_EQ(CountLogged(log_, "Adjusting the ACL failed.  Try running with admin rights.  "
                              "Execution will continue."),
            1);
  EXPECT_TRUE(fs::exists(root_ + "/junk/keep.log"));
  EXPECT_FALSE(fs::exists(root_ + "/junk/gone.bin"));
  // A folder that cannot be removed is logged but does not fail the cleaning, which still returned
  // kSOk above.
  EXPECT_EQ(CountLogged(log_, "Failed to remove directory \"" + root_ + "/junk\""), 1);
  EXPECT_EQ(CountLogged(log_, "Project is ok: app, 1.0.0.1"), 1);
}

TEST_F(RepairTreeTest, HostileTreeFinishesAndStaysInside) {
  Build();
  const std::string outside = home_.MakeDir("outside");
  home_.Write("outside/file.txt", "outside");
  const auto outsideBefore = Snapshot(outside);
  // 10,000 empty folders, 30 levels, 255-byte and non-UTF-8 names.
  fs::create_directories(root_ + "/pando");
  // Empty folders in pando, which is kept, so they test that a wide tree is walked to the end and
  // left alone; the last one, 9999, is checked below.
  for (int i = 0; i < 10000; ++i) fs::create_directory(root_ + "/pando/" + std::to_string(i));
  std::string deep = root_ + "/junk";
  // Gives junk/level0 down to level29 with a single file at the bottom, so removing it needs a
  // walk through all the levels.
  for (int i = 0; i < 30; ++i) deep += "/level" + std::to_string(i);
  fs::create_directories(deep);
  std::ofstream(deep + "/bottom.bin") << "deep";
  // 255 bytes is the longest name that common Linux file systems accept.
  const std::string longName(255, 'n');
  std::ofstream(root_ + "/projects/app/releases/1.0.0.1/deploy/" + longName) << "long";
  std::ofstream(root_ + "/projects/app/releases/1.0.0.1/deploy/bad\xff\xfe.txt") << "bytes";
  // FIFOs and a socket: kept in pando, deleted below a release; the listed
  // name as a FIFO is never opened for reading.
  const std::string deploy = root_ + "/projects/app/releases/1.0.0.1/deploy/";
  // The manifest still lists this name. A plain open for reading would block on a FIFO without a
  // writer, so a hang here means that the MD5 check opened it that way.
  fs::remove(deploy + "bin/one.txt");
  ASSERT_EQ(::mkfifo((deploy + "bin/one.txt").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((root_ + "/pando/pipe").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((root_ + "/junk/pipe").c_str(), 0600), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socketPath = deploy + "sock";
  // sun_path holds about a hundred bytes, so a long scratch path would be cut off by snprintf
  // below and bind to another name. The strict comparison leaves room for the terminating zero.
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
  // Binding is what creates the socket file in the deploy folder.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // A manifest that fails to load in a second project.
  home_.Write("KUPS/projects/broken/releases/1.0.0.1/releasemanifest", "not a manifest");
  // A marker and a deploy file beside the unreadable manifest: without a manifest nothing vouches
  // for them, so both have to go.
  home_.Write("KUPS/projects/broken/releases/1.0.0.1/S_OK", "");
  home_.Write("KUPS/projects/broken/releases/1.0.0.1/deploy/x.txt", "x");

  // Finding invalid projects is an ordinary result of cleaning and not an error, so the call
  // succeeds although both projects lose their markers.
  EXPECT_EQ(Clean(), kSOk);
  ::close(sock);
  EXPECT_EQ(Snapshot(outside), outsideBefore);
  EXPECT_TRUE(fs::exists(root_ + "/pando/9999"));
  EXPECT_TRUE(fs::is_fifo(root_ + "/pando/pipe"));
  EXPECT_FALSE(fs::exists(root_ + "/junk"));
  for (const std::string& name : {longName, std::string("bad\xff\xfe.txt"), std::string("sock"),
                                 std::string("bin/one.txt")}) {
    // symlink_status looks at the entry itself and not at a target, and reports a missing name
    // without throwing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(deploy + name))) << name;
  }
  EXPECT_EQ(CountLogged(log_, "Failed to compute MD5 for project deploy file.  File will be "
                              "deleted: \"bin/one.txt\""),
            1);
  // The FIFO was deleted and the listed file is now missing, so the project is no longer ok.
  EXPECT_FALSE(fs::exists(Ok()));
  EXPECT_FALSE(fs::exists(root_ + "/projects/broken/releases/1.0.0.1/S_OK"));
  EXPECT_FALSE(fs::exists(root_ + "/projects/broken/releases/1.0.0.1/deploy/x.txt"));
}

// --- the MD5 readers and FIFOs ----------------------------------------------------

TEST(RepairMd5Readers, FifoAndFolderFailAtOnce) {
  Kest::TestSupport::TempDir folder;  // no KUPS folder: the plain open path
  const std::string fifo = folder / "pipe";
  // No writer ever opens this FIFO, so a reader that waited for one would hang the test instead of
  // failing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Common::MD5Helper::Md5Bytes digest{};
  // The folder covers the other unusual path: it can be opened but has no bytes to read.
  for (const std::string& path : {fifo, folder.path()}) {
    EXPECT_NE(Common::MD5Helper::ComputeMD5(path.c_str(), digest, nullptr), nullptr) << path;
    // The ranged reader and the compressed one below take the same paths, since each must turn
    // them down by itself.
    EXPECT_NE(Common::MD5Helper::ComputeMD5(path.c_str(), 0, 10, digest, nullptr), nullptr)
        << path;
    bool correct = true;
    EXPECT_NE(Common::ZLibHelper::IsCompressedFileMD5Correct(path.c_str(), digest, correct, 0, 10,
                                                             nullptr),
              nullptr)
        << path;
  }
  // A regular file still reads.
  const std::string file = folder.Write("plain.txt", "abc");
  // Guards against a reader that refuses everything, which would pass the checks above.
  ASSERT_EQ(Common::MD5Helper::ComputeMD5(file.c_str(), digest, nullptr), nullptr);
  EXPECT_EQ(HexEncodeLower(digest), Md5Hex("abc"));
}

}  // namespace
}  // namespace Kest::KUPS::Patching
