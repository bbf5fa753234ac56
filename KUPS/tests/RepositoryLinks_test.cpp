// Below a repository root nothing goes through a symbolic link.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "KUPS/Common/SharedFile.h"
#include "foundation/Path.h"
#include "foundation/tests/FilesTestSupport.h"
#include "platform/ConfinedPath.h"
#include "platform/FileSystem.h"
#include "platform/Win32Error.h"

namespace Kest {
namespace {

namespace fs = std::filesystem;

// R/KUPS/projects/p/releases/0.0.0.1/deploy/d is a link to an outside folder
// of sentinel files.
class RepositoryLinksTest : public ::testing::Test {
 protected:
  // The order matters: the sentinel files and both links are in place before the snapshot is
  // taken. A test that adds something to the outside folder itself must refresh before_, or
  // TearDown fails.
  void SetUp() override {
    deploy_ = dir_.MakeDir("R/KUPS/projects/p/releases/0.0.0.1/deploy");
    outside_ = dir_.MakeDir("outside");
    dir_.Write("outside/x", "sentinel x");
    dir_.Write("outside/y", "sentinel y");
    dir_.Write("outside/sub/z", "sentinel z");
    dir_.Write("source", "from the tree");
    fs::create_directory_symlink(outside_, deploy_ + "/d");
    fs::create_symlink(outside_ + "/y", deploy_ + "/y-link");
    before_ = Snapshot();
  }
  // Runs after each test body, even one cut short by a failed ASSERT, so a write, truncation or
  // deletion that slipped through a link fails the test although the call itself reported a
  // refusal.
  void TearDown() override { EXPECT_EQ(Snapshot(), before_) << "the outside folder changed"; }

  // Maps each path relative to outside_ to its content, so added, removed and altered files all
  // show up in one comparison. Permissions and times are not recorded.
  std::map<std::string, std::string> Snapshot() const {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(outside_)) {
      if (entry.is_directory()) {
        // Folders get a marker value, so that even an empty folder created through a link changes
        // the map.
        files[fs::relative(entry.path(), outside_)] = "<folder>";
        continue;
      }
      std::ifstream in(entry.path(), std::ios::binary);
      files[fs::relative(entry.path(), outside_)] =
          std::string(std::istreambuf_iterator<char>(in), {});
    }
    return files;
  }
  // The argument is evaluated before the body runs, so the last error read here is the one left by
  // the operation under test. Make no other platform call in between, as it could overwrite that
  // code.
  static void ExpectLinkRefused(bool ok, const char* what) {
    EXPECT_FALSE(ok) << what;
    EXPECT_EQ(Platform::GetLastError(), Platform::kErrorCantResolveFilename) << what;
  }

  TestSupport::TempDir dir_;
  std::string deploy_;
  std::string outside_;
  std::map<std::string, std::string> before_;
};

// The target x exists, so a refusal cannot be mistaken for a missing file. Each call has to fail
// with the link error, whether the link lies on the source side, on the target side or is the
// folder being listed.
TEST_F(RepositoryLinksTest, NothingPassesThroughALinkedFolder) {
  Platform::FileSystem& files = Platform::GetFileSystem();
  const std::string x = deploy_ + "/d/x";
  const std::string source = dir_ / "source";

  ExpectLinkRefused(OpenStdioFile(x.c_str(), "rb") != nullptr, "open for reading");
  // Following the link here would empty x at once, before anything is written, and the snapshot
  // comparison would show it.
  ExpectLinkRefused(OpenStdioFile(x.c_str(), "wb") != nullptr, "open for writing");
  ExpectLinkRefused(OpenStdioFile((deploy_ + "/d/new").c_str(), "wb") != nullptr, "create");
  // Open returns a descriptor, so success is a value of zero or more, not a non-null pointer.
  // O_CREAT is absent, so the mode of 0 has no effect.
  ExpectLinkRefused(files.Open(x.c_str(), O_RDWR | O_TRUNC, 0) >= 0, "open(2)");
  ExpectLinkRefused(CreateDirectoryTree(deploy_ + "/d/e"), "create a folder");
  ExpectLinkRefused(CopyFilePath(source.c_str(), x.c_str(), false), "copy into");
  // Here only the source path crosses the link. The check further down that no "copy" exists
  // proves that the refusal left no empty target behind.
  ExpectLinkRefused(CopyFilePath(x.c_str(), (deploy_ + "/copy").c_str(), false), "copy out of");
  ExpectLinkRefused(MoveFilePath(source.c_str(), x.c_str(), kMoveReplaceExisting), "move into");
  ExpectLinkRefused(MoveFilePath(x.c_str(), (deploy_ + "/moved").c_str(), 0), "move out of");
  // ForceDeleteFile returns a number rather than a bool: 0 is failure and 1 is a deletion. The
  // result and the error code are therefore checked separately.
  EXPECT_EQ(ForceDeleteFile(x.c_str()), 0);
  EXPECT_EQ(Platform::GetLastError(), Platform::kErrorCantResolveFilename);
  ExpectLinkRefused(files.Unlink(x.c_str()), "unlink");
  ExpectLinkRefused(ClearReadOnly(x.c_str()), "attributes");
  std::vector<Platform::DirectoryEntry> entries;
  ExpectLinkRefused(files.ReadDirectory((deploy_ + "/d").c_str(), &entries), "list the link");
  ExpectLinkRefused(files.ReadDirectoryKinds((deploy_ + "/d").c_str(), &entries), "its kinds");
  ExpectLinkRefused(FileExists(x.c_str()), "existence");
  uint32_t size = 0;
  ExpectLinkRefused(KUPS::Common::GetFileSize32(x.c_str(), &size), "size");
  EXPECT_FALSE(fs::exists(deploy_ + "/copy"));
  EXPECT_FALSE(fs::exists(deploy_ + "/moved"));
  // A refused move must leave its source in place.
  EXPECT_TRUE(fs::exists(source));
}

// Here sub is a real folder inside the link's target, so checking just the last name or the direct
// parent would find nothing wrong. The refusal must come from d, two levels above z.
TEST_F(RepositoryLinksTest, ALinkTwoFoldersAboveTheFileIsRefused) {
  const std::string z = deploy_ + "/d/sub/z";
  ExpectLinkRefused(OpenStdioFile(z.c_str(), "rb") != nullptr, "open for reading");
  ExpectLinkRefused(OpenStdioFile(z.c_str(), "wb") != nullptr, "open for writing");
  ExpectLinkRefused(OpenStdioFile((deploy_ + "/d/sub/new").c_str(), "wb") != nullptr, "create");
  ExpectLinkRefused(Platform::GetFileSystem().Unlink(z.c_str()), "unlink");
  ExpectLinkRefused(CreateDirectoryTree(deploy_ + "/d/sub/e"), "create a folder");
}

// An operation that names its root keeps a "KUPS" folder further down from
// moving it.
TEST_F(RepositoryLinksTest, ANamedRootHoldsAgainstAnInnerKupsFolder) {
  dir_.Write("outside/KUPS/victim.txt", "sentinel victim");
  // The victim file was added after SetUp took its snapshot, so the expected state is taken again.
  before_ = Snapshot();
  const std::string payload = deploy_ + "/d/KUPS/payload.txt";
  const std::string victim = deploy_ + "/d/KUPS/victim.txt";
  // Both paths contain "KUPS/" a second time, behind the link d. A root cut at the last one would
  // be deploy/d/KUPS, which puts the link above the root, where links are followed. Naming R/KUPS
  // as the root keeps d below it.
  Platform::RepositoryRootScope scope(dir_ / "R/KUPS/");
  ExpectLinkRefused(OpenStdioFile(payload.c_str(), "wb") != nullptr, "write through the link");
  ExpectLinkRefused(Platform::GetFileSystem().Unlink(victim.c_str()), "delete through the link");
  EXPECT_EQ(ForceDeleteFile(victim.c_str()), 0);
  // Other repositories keep the rule by name.
  dir_.MakeDir("S/KUPS/a");
  // S/KUPS is not under the named root, so this link can be refused only if the root is still
  // found by name while the scope is alive.
  fs::create_directory_symlink(outside_, dir_ / "S/KUPS/a/l");
  ExpectLinkRefused(OpenStdioFile((dir_ / "S/KUPS/a/l/x").c_str(), "wb") != nullptr,
                    "another repository");
}

TEST_F(RepositoryLinksTest, TheLinkItselfIsTreatedAsAFile) {
  // This link is the last name of the path and points to a file, unlike d, which other tests cross
  // as a folder.
  const std::string link = deploy_ + "/y-link";
  ExpectLinkRefused(OpenStdioFile(link.c_str(), "rb") != nullptr, "open a file link");
  ExpectLinkRefused(OpenStdioFile(link.c_str(), "wb") != nullptr, "overwrite a file link");
  // The link is judged as itself, not by its target: d leads to a folder, yet it counts as a file.
  EXPECT_FALSE(DirectoryExists((deploy_ + "/d").c_str()));
  EXPECT_TRUE(FileExists((deploy_ + "/d").c_str()));
  // Removing the folder link removes only the link.
  EXPECT_TRUE(RemoveDirectoryTree((deploy_ + "/d").c_str()));
  EXPECT_EQ(ForceDeleteFile((deploy_ + "/d").c_str()), 1);
  // is_symlink looks at the name without following it, so this shows that the link is gone, while
  // TearDown shows that the files behind it survived.
  EXPECT_FALSE(fs::is_symlink(deploy_ + "/d"));
  // Moving over a link replaces the link, not its target.
  const std::string source = dir_ / "source";
  // The name y-link is already taken, so the move needs the replace flag. The target outside/y
  // must keep its old text, which TearDown checks.
  EXPECT_TRUE(MoveFilePath(source.c_str(), link.c_str(), kMoveReplaceExisting));
  EXPECT_FALSE(fs::is_symlink(link));
  std::ifstream in(link);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "from the tree");
}

// The listing of kinds names what the full listing names; links are files.
TEST_F(RepositoryLinksTest, KindsListingAgreesWithTheFullListing) {
  dir_.Write("R/KUPS/projects/p/releases/0.0.0.1/deploy/f.txt", "f");
  dir_.MakeDir("R/KUPS/projects/p/releases/0.0.0.1/deploy/sub");
  Platform::FileSystem& files = Platform::GetFileSystem();
  std::vector<Platform::DirectoryEntry> full;
  std::vector<Platform::DirectoryEntry> kinds;
  ASSERT_TRUE(files.ReadDirectory(deploy_.c_str(), &full));
  ASSERT_TRUE(files.ReadDirectoryKinds(deploy_.c_str(), &kinds));
  // The count leaves no room for "." and ".." entries.
  ASSERT_EQ(kinds.size(), 4u);  // d, f.txt, sub, y-link
  ASSERT_EQ(full.size(), kinds.size());
  // Entries are compared index by index, so both listings must also come in the same order. Only
  // sub is a folder; d must not be one, although its target is.
  for (size_t i = 0; i < full.size(); ++i) {
    SCOPED_TRACE(full[i].name);
    EXPECT_EQ(kinds[i].name, full[i].name);
    EXPECT_EQ(kinds[i].isDirectory, full[i].isDirectory);
    EXPECT_EQ(kinds[i].isDirectory, full[i].name == "sub");
  }
}

TEST_F(RepositoryLinksTest, SpecialFilesAndEscapesAreRefused) {
  const std::string fifo = deploy_ + "/pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Would block for ever if it were opened.
  EXPECT_EQ(OpenStdioFile(fifo.c_str(), "rb"), nullptr);
  // A pipe and a path that leaves the root give access denied, not the link error, so callers can
  // tell these cases apart.
  EXPECT_EQ(Platform::GetLastError(), Platform::kErrorAccessDenied);
  // Counted from deploy, the fifth ".." reaches KUPS and the next one leaves it. Mode "ab" would
  // create a missing file, so a wrongly allowed open could leave something outside the root.
  const std::string escape = deploy_ + "/../../../../../../outside/x";
  EXPECT_EQ(OpenStdioFile(escape.c_str(), "ab"), nullptr);
  EXPECT_EQ(Platform::GetLastError(), Platform::kErrorAccessDenied);
  EXPECT_EQ(OpenStdioFile((deploy_ + "/none/x").c_str(), "rb"), nullptr);
  EXPECT_EQ(Platform::GetLastError(), Platform::kErrorPathNotFound);
  // Climbing inside the tree is fine.
  dir_.Write("R/KUPS/projects/p/a.txt", "a");
  FILE* inside = OpenStdioFile((deploy_ + "/../../../a.txt").c_str(), "rb");
  ASSERT_NE(inside, nullptr);
  std::fclose(inside);
}

TEST_F(RepositoryLinksTest, LinksAboveTheRootAreFollowed) {
  const std::string alias = dir_ / "alias";
  // The alias stands for R, the parent of KUPS, so the link lies above the root.
  fs::create_directory_symlink(dir_ / "R", alias);
  const std::string file = alias + "/KUPS/projects/p/releases/0.0.0.1/deploy/f.txt";
  FILE* out = OpenStdioFile(file.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  std::fputs("through R", out);
  std::fclose(out);
  EXPECT_TRUE(FileExists((deploy_ + "/f.txt").c_str()));
  // Neither q nor releases exists yet, so more than one level has to be created through the alias.
  // The next check looks for them by the real path.
  EXPECT_TRUE(CreateDirectoryTree(alias + "/KUPS/projects/q/releases"));
  EXPECT_TRUE(DirectoryExists((dir_ / "R/KUPS/projects/q/releases").c_str()));
  EXPECT_EQ(ForceDeleteFile(file.c_str()), 1);
  // A missing file below the root still counts as deleted.
  EXPECT_EQ(ForceDeleteFile(file.c_str()), kPathMissing);
}

// A walk cache keeps folders, never links: what it keeps stays the folder
// it opened, and the layer's own renames and removals drop it.
class WalkCacheTest : public RepositoryLinksTest {
 protected:
  // Reads with the standard library, past the layer and its cache, so it shows what the name on
  // disk leads to at that moment.
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The iterator's own descriptor is in the count too. It is there each time, so it cancels out
  // when two counts are compared.
  static size_t OpenDescriptors() {
    return static_cast<size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), {}));
  }
};

TEST_F(WalkCacheTest, ALinkPlantedInPlaceOfAKeptFolderIsNotFollowed) {
  dir_.Write("R/KUPS/projects/p/releases/0.0.0.1/deploy/sub/a", "a");
  // The cache is not passed to any call: being alive is enough for the file calls below to use it.
  // The lookup that follows walks into sub and makes the cache keep it.
  Platform::ConfinedWalkCache cache;
  ASSERT_TRUE(FileExists((deploy_ + "/sub/a").c_str()));
  // Another process swaps the folder for a link to the outside folder.
  fs::rename(deploy_ + "/sub", deploy_ + "/sub.old");
  fs::create_directory_symlink(outside_, deploy_ + "/sub");
  // The kept descriptor is still the folder that was walked: reads and
  // writes land there, never behind the link (TearDown checks the outside).
  EXPECT_FALSE(FileExists((deploy_ + "/sub/x").c_str()));
  // The outside folder has an x as well, so following the new link would overwrite its sentinel
  // text. The file must appear in the renamed sub.old instead.
  FILE* out = OpenStdioFile((deploy_ + "/sub/x").c_str(), "wb");
  ASSERT_NE(out, nullptr);
  std::fputs("kept", out);
  std::fclose(out);
  EXPECT_EQ(Read(deploy_ + "/sub.old/x"), "kept");
  // A folder walked for the first time meets its link as without a cache.
  ExpectLinkRefused(FileExists((deploy_ + "/d/x").c_str()), "a new walk");
}

TEST_F(WalkCacheTest, RenamesAndRemovalsThroughTheLayerDropKeptFolders) {
  Platform::FileSystem& files = Platform::GetFileSystem();
  dir_.Write("R/KUPS/projects/p/releases/0.0.0.1/deploy/sub/x", "inside");
  dir_.MakeDir("R/KUPS/projects/p/releases/0.0.0.1/deploy/e");
  Platform::ConfinedWalkCache cache;
  // A removed and remade folder is the new one.
  ASSERT_FALSE(FileExists((deploy_ + "/e/new").c_str()));
  // The failed lookup above still walked into e, so the cache holds that folder. If removal did
  // not drop it, the file created below would be looked for in the deleted folder instead of the
  // new one.
  ASSERT_TRUE(files.RemoveDirectory((deploy_ + "/e").c_str()));
  ASSERT_TRUE(files.MakeDirectory((deploy_ + "/e").c_str()));
  FILE* out = OpenStdioFile((deploy_ + "/e/new").c_str(), "wb");
  ASSERT_NE(out, nullptr);
  std::fclose(out);
  EXPECT_TRUE(fs::exists(deploy_ + "/e/new"));
  // A folder moves away and a link takes its name: refused as without the
  // cache, instead of reaching the moved folder's file.
  ASSERT_TRUE(FileExists((deploy_ + "/sub/x").c_str()));
  // The rename goes through the layer, unlike the swap in the previous test, so the cache learns
  // of it and must walk the path afresh.
  ASSERT_TRUE(files.Rename((deploy_ + "/sub").c_str(), (deploy_ + "/moved").c_str(), false));
  fs::create_directory_symlink(outside_, deploy_ + "/sub");
  ExpectLinkRefused(FileExists((deploy_ + "/sub/x").c_str()), "after a rename");
}

TEST_F(WalkCacheTest, KeepsABoundedNumberOfDescriptors) {
  for (int i = 0; i < 40; ++i) {
    dir_.Write("R/KUPS/projects/p/releases/0.0.0.1/deploy/f" + std::to_string(i) + "/a", "a");
  }
  const size_t before = OpenDescriptors();
  {
    // With 40 folders and a limit of 8, kept folders must be given up along the way, and each
    // lookup must still succeed. The inner block ends the cache's life before the last count.
    Platform::ConfinedWalkCache cache(8);
    for (int i = 0; i < 40; ++i) {
      EXPECT_TRUE(FileExists((deploy_ + "/f" + std::to_string(i) + "/a").c_str()));
    }
    EXPECT_LE(OpenDescriptors(), before + 8);
  }
  // Destroying the cache must close all the descriptors it kept.
  EXPECT_EQ(OpenDescriptors(), before);
}

}  // namespace
}  // namespace Kest
