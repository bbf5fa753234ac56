#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "KUPS/Common/AutoUpdateProgress.h"
#include "KUPS/Common/ReleaseManifest.h"
#include "KUPS/Common/Version.h"
#include "KUPS/Patching/Enumerate/InstalledSolutionInfo.h"
#include "KUPS/Patching/Utils/ManagedFileHelper.h"
#include "KUPS/tests/ArchiveCheck.h"
#include "KUPS/tests/KupsBuild.h"
#include "foundation/tests/AllLevelsLog.h"
#include "foundation/tests/FilesTestSupport.h"
#include "platform/Win32Error.h"

namespace Kest::KUPS::Patching {
namespace {

using TestSupport::CountLogged;
using TestSupport::KafNames;
using TestSupport::Slurp;
using Names = std::vector<std::string>;

constexpr uint32_t kV1 = 0x00000001;
constexpr uint32_t kV2 = 0x00000002;

// Records the targets of renames (the archive writer moves each written
// pair into place) and fails the rights reset of chosen paths.
class RecordingFileSystem : public Platform::FileSystem {
 public:
  // Takes the place of the current file system for as long as the object lives, and the destructor
  // puts the former one back. Nested objects must end in reverse order, or a pointer to a dead one
  // would be restored.
  RecordingFileSystem() { previous_ = Platform::SetFileSystem(this); }
  ~RecordingFileSystem() override { Platform::SetFileSystem(previous_); }

  bool Rename(const char* from, const char* to, bool replace) override {
    // Noted before the call, so a rename that fails is in the list as well.
    renamed.push_back(to);
    return FileSystem::Rename(from, to, replace);
  }
  bool RenameAt(int fromDirectory, const char* from, int toDirectory, const char* to) override {
    renamed.push_back(to);
    return FileSystem::RenameAt(fromDirectory, from, toDirectory, to);
  }
  bool ResetAccessControl(const char* path) override {
    // The path has to match the stored string exactly; another spelling of the same file is not
    // refused.
    if (failReset.count(path)) {
      Platform::SetLastError(Platform::kErrorAccessDenied);
      return false;
    }
    return FileSystem::ResetAccessControl(path);
  }

  std::vector<std::string> renamed;
  std::set<std::string> failReset;

 private:
  Platform::FileSystem* previous_;
};

// Fixture with an empty root, so a test calls Tree first if it needs an installed release. The
// assertion in Tree ends just that helper: after a failed build the test itself runs on.
class ManagedFilesTest : public ::testing::Test {
 protected:
  std::string Archives(const char* version) const {
    return root_ + "/projects/app/filearchives/" + version;
  }
  // An installed release 0.0.0.1 of "app" with the given files.
  void Tree(const std::string& files) {
    ASSERT_TRUE(TestSupport::BuildTree(
        root_, R"({"project": "app", "version": "0.0.0.1", "files": [)" + files + "]}"));
  }
  std::vector<std::unique_ptr<Common::ReleaseManifest>> Manifests() {
    std::vector<std::unique_ptr<Common::ReleaseManifest>> manifests;
    EXPECT_EQ(LoadManifestsForInstalledReleases(root_, "app", Common::ProductKind::Project,
                                                nullptr, manifests, false),
              kSOk);
    return manifests;
  }

  Kest::TestSupport::TempDir dir_;
  std::string root_ = dir_.MakeDir("KUPS");
  AllLevelsLog all_;
  CapturedLog& log_ = all_.Captured();
};

TEST_F(ManagedFilesTest, AddsPerVersionAndFlushesLowestVersionFirst) {
  const std::string source = dir_.Write("source.txt", "contents");
  ManagedFs files(root_, "app", nullptr);
  EXPECT_EQ(files.AddFile(kV2, "b.txt", source.c_str()), kSOk);
  EXPECT_EQ(files.AddFile(kV1, "a.txt", source.c_str()), kSOk);
  EXPECT_NE(files.GetManager(kV1), files.GetManager(kV2));

  // Not on disk before the flush: the path names the archive folder.
  std::string path;
  uint32_t offset = 7;
  uint32_t size = 7;
  EXPECT_FALSE(files.FindFile(kV1, "a.txt", &path, &offset, &size));
  EXPECT_EQ(path, Archives("0.0.0.1"));

  RecordingFileSystem recording;
  EXPECT_EQ(files.Flush(), nullptr);
  // Finds the earliest rename into a version's folder. Both results are checked against end()
  // before they are compared, because a folder without renames would otherwise seem to come last.
  auto first = [&](const char* folder) {
    return std::find_if(recording.renamed.begin(), recording.renamed.end(),
                        [&](const std::string& to) { return to.find(folder) != std::string::npos; });
  };
  ASSERT_NE(first("/0.0.0.1/"), recording.renamed.end());
  ASSERT_NE(first("/0.0.0.2/"), recording.renamed.end());
  EXPECT_LT(first("/0.0.0.1/"), first("/0.0.0.2/"));

  EXPECT_TRUE(files.FindFile(kV1, "a.txt", &path, &offset, &size));
  EXPECT_EQ(path.rfind(Archives("0.0.0.1") + "/", 0), 0u) << path;
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(KafNames(Archives("0.0.0.2") + "/Archive_1.kaf"), Names{"b.txt"});
}

TEST_F(ManagedFilesTest, RefusedAddFails) {
  const std::string source = dir_.Write("source.txt", "contents");
  ManagedFs files(root_, "app", nullptr);
  // An empty name is refused when adding and when removing, even though the source file exists.
  EXPECT_EQ(files.AddFile(kV1, "", source.c_str()), kEFail);
  EXPECT_EQ(CountLogged(log_, "ManagedFs::AddFile: Failed to add \"\"."), 1);
  EXPECT_EQ(files.RemoveFile(kV1, ""), kEFail);
}

TEST_F(ManagedFilesTest, ExtractsStoredAndCompressedEntries) {
  // The long run of one letter compresses well, so the stored size and the inflated size differ
  // widely, and a copy that was not inflated cannot pass.
  const std::string text(70000, 'q');
  Tree(R"({"path": "plain.txt", "data": "plain bytes", "kind": "none"},
          {"path": "packed.txt", "data": ")" + text + R"(", "kind": "zlib"})");
  ManagedFs files(root_, "app", nullptr);

  // With an empty destination the file lands in the version's archive folder under its own name.
  EXPECT_EQ(files.ExtractFile(kV1, "plain.txt", 0, ""), kSOk);
  EXPECT_EQ(Slurp(Archives("0.0.0.1") + "/plain.txt"), "plain bytes");

  const std::string out = dir_ / "packed.out";
  EXPECT_EQ(files.ExtractFile(kV1, "packed.txt", kExtractInflate, out), kSOk);
  EXPECT_EQ(Slurp(out), text);
  // The inflated copy's temporary file is gone.
  EXPECT_TRUE(std::filesystem::is_empty(root_ + "/temp"));

  // A missing entry gives kEFail and a log line; the destination from the extraction before plays
  // no part in that.
  EXPECT_EQ(files.ExtractFile(kV1, "missing.txt", 0, out), kEFail);
  EXPECT_EQ(CountLogged(log_, "Failed to find \"missing.txt\"."), 1);
  // A destination that cannot be made.
  EXPECT_LT(files.ExtractFile(kV1, "plain.txt", 0, dir_ / "no/such/folder/x"), 0);
}

TEST_F(ManagedFilesTest, LocatesEachKindOfEntry) {
  Tree(R"({"path": "deploy.txt", "data": "d"}, {"path": "managed.txt", "data": "mm",
          "kind": "managed"}, {"path": "archived.txt", "data": "aaa", "kind": "none"})");
  auto manifests = Manifests();
  ASSERT_EQ(manifests.size(), 1u);
  ManagedFs files(root_, "app", nullptr);
  const std::string project = root_ + "/projects/app";
  struct Case {
    const char* name;
    std::string path;
    uint32_t size;
  } cases[] = {
      {"deploy.txt", project + "/releases/0.0.0.1/deploy/deploy.txt", 1},
      {"managed.txt", project + "/managedfiles/0.0.0.1/managed.txt", 2},
      {"archived.txt", Archives("0.0.0.1") + "/Archive_1.kaf.dat", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The lookup sets no version, size or offset to match, so the name alone picks the entry.
    const auto* entry = manifests[0]->FindEntry(c.name, kNoVersion, 0, 0);
    ASSERT_NE(entry, nullptr);
    ManifestFileLocation where;
    EXPECT_TRUE(LocateManifestFile(files, *entry, project, kV1, where));
    EXPECT_EQ(where.path, c.path);
    EXPECT_EQ(where.size, c.size);
  }
  // Being listed is not enough: the location counts as found just while the file is on disk.
  std::filesystem::remove(project + "/managedfiles/0.0.0.1/managed.txt");
  ManifestFileLocation where;
  EXPECT_FALSE(LocateManifestFile(files, *manifests[0]->FindEntry("managed.txt", kNoVersion, 0, 0),
                                  project, kV1, where));
}

TEST_F(ManagedFilesTest, ArchiveCheckDropsBadAndUnlistedEntries) {
  Tree(R"({"path": "good.txt", "data": "good", "kind": "none"},
          {"path": "tampered.txt", "data": "tampered", "kind": "none"},
          {"path": "packed.txt", "data": "packed packed packed", "kind": "zlib"},
          {"path": "empty.txt", "data": "", "kind": "none"},
          {"path": "moved.txt", "data": "moved", "kind": "none"},
          {"path": "unnamed.txt", "data": "zlib zlib zlib", "kind": "zlib"})");
  auto manifests = Manifests();
  ASSERT_EQ(manifests.size(), 1u);
  // The manifest now lists moved.txt in another version, and unnamed.txt
  // compressed in its archive without naming the format (as every other
  // check does, the archive check refuses it, sound bytes or not).
  for (auto& entry : manifests[0]->mEntries) {
    // Changing the loaded manifests leaves the archives as they were. The bytes of moved.txt are
    // sound, yet no entry for version 1 matches them any more, so the check has to drop the file.
    if (entry.path == "moved.txt") entry.version = kV2;
    if (entry.path == "unnamed.txt") entry.flags &= ~Common::ReleaseManifestFlags::Compressed;
  }
  {
    // One byte of tampered.txt flipped, its size unchanged.
    ManagedFs files(root_, "app", nullptr);
    std::string data;
    uint32_t offset = 0;
    uint32_t size = 0;
    // The call gives the data file and the offset of the entry within it. This entry is stored
    // without compression, so the byte at that offset is the "t" of "tampered". Writing "T" over
    // it keeps the length, and the checksum alone can show the change.
    ASSERT_TRUE(files.FindFile(kV1, "tampered.txt", &data, &offset, &size));
    std::fstream patch(data, std::ios::in | std::ios::out | std::ios::binary);
    patch.seekp(offset);
    patch.put('T');
  }

  CancellationToken token;
  AutoUpdateProgress progress(nullptr, 0, &token);
  std::set<std::string> validated;
  EXPECT_EQ(ProcessFileArchives(root_, "app", kV1, manifests,
                                {"projects", "app", "filearchives", "0.0.0.1"}, validated,
                                &progress),
            kSOk);
  const std::string prefix = "projects/app/filearchives/0.0.0.1/";
  EXPECT_EQ(validated, (std::set<std::string>{prefix + "empty.txt", prefix + "good.txt",
                                              prefix + "packed.txt"}));
  EXPECT_EQ(CountLogged(log_,
                        "MD5 mismatch.  File will be deleted from file archive: \"tampered.txt\""),
            1);
  EXPECT_EQ(CountLogged(log_, "Failed to match in release manifest.  File will be deleted from "
                              "file archive: \"moved.txt\""),
            1);
  EXPECT_EQ(CountLogged(log_, "Unsupported compression specified for: \"unnamed.txt\"."), 1);
  EXPECT_EQ(CountLogged(log_,
                        "Failed to compute MD5.  File will be deleted from file archive: "
                        "\"unnamed.txt\""),
            1);
  std::vector<std::string> names;
  // A fresh ManagedFs reads the folder again, so this shows that the bad entries are gone from
  // disk and not just from the memory of the first object.
  ManagedFs after(root_, "app", nullptr);
  after.GetManager(kV1)->GetContents(names);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (Names{"empty.txt", "good.txt", "packed.txt"}));

  // Cancelled before the first entry: nothing validated, nothing dropped.
  token.Cancel();
  validated.clear();
  EXPECT_EQ(ProcessFileArchives(root_, "app", kV1, manifests, {}, validated, &progress), kEAbort);
  EXPECT_TRUE(validated.empty());
}

TEST_F(ManagedFilesTest, ArchiveCheckOfDamagedPairs) {
  // A pair cut short is dropped when the folder loads; the sound one is checked.
  Tree(R"({"path": "good.txt", "data": "good", "kind": "none"})");
  // The added pair has a data file one byte too short. It does not make the check fail: the result
  // is kSOk and cut.txt is just not among the validated names.
  ASSERT_TRUE(TestSupport::BuildKaf(dir_.path(), Archives("0.0.0.1") + "/Archive_7.kaf",
                                    R"([{"name": "cut.txt", "data": "cut"}])", "data_one_short"));
  auto manifests = Manifests();
  std::set<std::string> validated;
  EXPECT_EQ(ProcessFileArchives(root_, "app", kV1, manifests, {}, validated, nullptr), kSOk);
  EXPECT_EQ(validated, (std::set<std::string>{"good.txt"}));
}

TEST_F(ManagedFilesTest, ArchiveCheckOfAThousandPairs) {
  // Every seventh pair is cut short (dropped when the folder loads), every
  // third holds an empty entry too.
  constexpr int kPairs = 1000;
  ASSERT_TRUE(TestSupport::RunKupsBuild("kaffolder '" + root_ + "' --pairs " +
                                        std::to_string(kPairs)));
  auto manifests = Manifests();
  ASSERT_EQ(manifests.size(), 1u);
  std::set<std::string> expected;
  // Follows the rule of the generator: pair 3 gives f3.txt and z3.txt, pair 4 gives f4.txt, and
  // pair 21 gives nothing, because being cut short outweighs the extra empty entry. That makes 857
  // names with f and 286 with z.
  for (int i = 0; i < kPairs; ++i) {
    if (i % 7 == 0) continue;
    expected.insert(std::string("f").append(std::to_string(i)).append(".txt"));
    if (i % 3 == 0) expected.insert(std::string("z").append(std::to_string(i)).append(".txt"));
  }
  std::set<std::string> validated;
  EXPECT_EQ(ProcessFileArchives(root_, "app", kV1, manifests, {}, validated, nullptr), kSOk);
  EXPECT_EQ(validated, expected);
}

// The ACL as getfacl prints it, without comments.
std::string Acl(const std::string& path) {
  // The text stays empty if the command cannot run or fails, since its error output is discarded.
  // A test for a missing entry should therefore first show that the entry was there.
  std::string text;
  if (FILE* pipe = ::popen(("getfacl -cp '" + path + "' 2>/dev/null").c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) text += buffer;
    ::pclose(pipe);
  }
  return text;
}

bool RunShell(const std::string& command) { return std::system(command.c_str()) == 0; }

class InstallFolderRightsTest : public ManagedFilesTest {
 protected:
  // Tries to set an entry on a probe file, as support depends on the file system and on the tool
  // being installed. A skip in SetUp keeps the test body from running.
  void SetUp() override {
    const std::string probe = dir_.Write("probe", "");
    if (!RunShell("setfacl -m u:nobody:r '" + probe + "' 2>/dev/null")) {
      GTEST_SKIP() << "no access-control lists here";
    }
  }
  // A file with a named user entry and group r, mask rw.
  std::string Widened(const std::string& relative) {
    const std::string path = dir_.Write("KUPS/" + relative, "x");
    // The chmod has to come first. Once a file has a mask, chmod changes the mask in place of the
    // group's own entry, and the group would not end up with r.
    EXPECT_TRUE(RunShell("chmod 640 '" + path + "' && setfacl -m u:nobody:rw,m::rw '" + path + "'"));
    return path;
  }
};

TEST_F(InstallFolderRightsTest, DropsNamedEntriesWithoutWideningTheGroup) {
  const std::string inner = Widened("projects/app/f.txt");
  const std::string top = Widened("top.txt");
  ASSERT_NE(Acl(inner).find("user:nobody:rw-"), std::string::npos);
  // Folder names are relative to the root, and the empty name stands for the root itself.
  std::vector<DiscoveredDirectory> folders{{"", {{"top.txt"}}}, {"projects/app", {{"f.txt"}}}};
  EXPECT_EQ(AdjustACL(folders, root_, nullptr), kSOk);
  for (const std::string& path : {inner, top}) {
    // With a mask, the group bits of the file mode show the mask, here rw, and not the group's own
    // r. Dropping the named entries while keeping those bits would give the group write access, so
    // the result must read r-- for it.
    EXPECT_EQ(Acl(path), "user::rw-\ngroup::r--\nother::---\n\n") << path;
  }
}

TEST_F(InstallFolderRightsTest, LeavesLinksAndSpecialFilesAlone) {
  const std::string outside = dir_.Write("outside.txt", "x");
  ASSERT_TRUE(RunShell("setfacl -m u:nobody:rw '" + outside + "'"));
  const std::string before = Acl(outside);
  // The link lies inside the root and its target outside. A reset that followed it would strip the
  // named entry from the target, which the comparison at the end would show.
  std::filesystem::create_symlink(outside, root_ + "/link.txt");
  // Opening a pipe that has no other end can block, so code that opens listed files without
  // checking their kind might hang here.
  ASSERT_EQ(::mkfifo((root_ + "/pipe").c_str(), 0600), 0);
  std::vector<DiscoveredDirectory> folders{{"", {{"link.txt"}, {"pipe"}}}};
  EXPECT_EQ(AdjustACL(folders, root_, nullptr), kSOk);
  EXPECT_EQ(Acl(outside), before);
}

TEST_F(InstallFolderRightsTest, StopsAtTheFirstFailureAndOnCancel) {
  const std::string first = Widened("a.txt");
  const std::string second = Widened("b.txt");
  std::vector<DiscoveredDirectory> folders{{"", {{"a.txt"}, {"b.txt"}}}};
  {
    RecordingFileSystem failing;
    // The reset fails for the first file alone. The second could be changed, so its remaining
    // named entry shows that the work stopped at the failure.
    failing.failReset.insert(first);
    EXPECT_EQ(AdjustACL(folders, root_, nullptr), kEFail);
  }
  EXPECT_EQ(CountLogged(log_, "SetNamedSecurityInfo() failed for \"" + first + "\" ("), 1);
  EXPECT_NE(Acl(second).find("user:nobody"), std::string::npos);

  CancellationToken token;
  token.Cancel();
  AutoUpdateProgress progress(nullptr, 0, &token);
  // No failure is injected any more, so the entry left on b.txt is owed to the cancelled token,
  // which is looked at before a file is changed.
  EXPECT_EQ(AdjustACL(folders, root_, &progress), kEAbort);
  EXPECT_NE(Acl(second).find("user:nobody"), std::string::npos);
}

}  // namespace
}  // namespace Kest::KUPS::Patching
