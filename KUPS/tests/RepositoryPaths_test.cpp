/*
 * Checks how repository paths are taken apart and put together. GetRootPath cuts a root out of a
 * longer path, while the builders join a root, product kind, name and packed version into folder
 * and file paths. For manifest entries, the flags decide which folder and suffix are used, and
 * those paths start at /projects, without a root. The tests share no state, so each case stands
 * alone.
 */
#include "KUPS/Common/RepositoryPaths.h"

#include <string>

#include <gtest/gtest.h>

namespace Kest::KUPS::Common {
namespace {

// The match is case-sensitive, needs a slash after "KUPS" and takes the last hit:
// "D:/KUPS/a/KUPS/b" gives "D:/KUPS/a/KUPS". Without a hit the whole path comes back, with its
// backslashes turned into slashes.
TEST(GetRootPathTest, CutsAtTheLastRepositoryFolder) {
  struct Case {
    const char* name;
    std::string path;
    std::string root;
  };
  const Case cases[] = {
      {"backslashes", "D:\\Games\\KUPS\\projects\\app\\releases\\0.0.0.1\\deploy", "D:/Games/KUPS"},
      {"last of two", "D:/KUPS/a/KUPS/b", "D:/KUPS/a/KUPS"},
      {"no slash after the root", "D:/Games/KUPS", "D:/Games/KUPS"},
      {"lower case is no root", "D:/Games/kups/x", "D:/Games/kups/x"},
      {"linux release folder",
       "/opt/vc/KUPS/solutions/vantor_client_sln/releases/0.0.1.5/deploy", "/opt/vc/KUPS"},
      {"suffix of a longer name counts", "/a/XKUPS/b", "/a/XKUPS"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(GetRootPath(c.path.c_str()), c.root);
  }
  // A null path gives an empty root, just as an empty path does.
  EXPECT_EQ(GetRootPath(nullptr), "");
}

TEST(GetRootPathTest, ReadsOnlyTheFirst259Characters) {
  // A "KUPS/" that begins in the cut-off part is not seen.
  const std::string path = std::string(255, 'a') + "/KUPS/x";
  // The path has 262 characters. The first 259 are 255 letters followed by "/KUP", so no root is
  // found and the shortened path itself is returned.
  EXPECT_EQ(GetRootPath(path.c_str()), path.substr(0, 259));
  // This path is cut as well, at 308 characters, but its root lies within the part that is read.
  const std::string early = "/r/KUPS/" + std::string(300, 'b');
  EXPECT_EQ(GetRootPath(early.c_str()), "/r/KUPS");
}

TEST(RepositoryPathsTest, BuildsLocalPaths) {
  const std::string root = "/g/KUPS";
  // Each byte is one part of the version, highest first, so 0x00000105 reads as 0.0.1.5.
  const uint32_t v = 0x00000105;
  EXPECT_EQ(GetProductPath(root, "app", ProductKind::Project), "/g/KUPS/projects/app/");
  EXPECT_EQ(GetProductPath(root, "sln", ProductKind::Solution), "/g/KUPS/solutions/sln/");
  EXPECT_EQ(GetReleasesPath(root, "app", ProductKind::Project), "/g/KUPS/projects/app/releases/");
  EXPECT_EQ(GetReleasePath(root, "sln", ProductKind::Solution, v),
            "/g/KUPS/solutions/sln/releases/0.0.1.5/");
  EXPECT_EQ(GetOkFilePath(root, "app", ProductKind::Project, v),
            "/g/KUPS/projects/app/releases/0.0.1.5/S_OK");
  EXPECT_EQ(GetDeployPath(root, "app", ProductKind::Project, v),
            "/g/KUPS/projects/app/releases/0.0.1.5/deploy/");
  EXPECT_EQ(GetManagedFilesPath(root, "app", ProductKind::Project),
            "/g/KUPS/projects/app/managedfiles/");
  EXPECT_EQ(GetManagedFilesReleasePath(root, "app", ProductKind::Project, v),
            "/g/KUPS/projects/app/managedfiles/0.0.1.5/");
}

TEST(RepositoryPathsTest, PlacesEntriesByTheirFlags) {
  struct Case {
    const char* name;
    uint32_t flags;
    const char* path;
  };
  const Case cases[] = {
      {"loose: the release asked for", 0, "/projects/app/releases/0.0.0.9/deploy/data/a.txt"},
      {"managed: its own version", ReleaseManifestFlags::Managed,
       "/projects/app/managedfiles/0.0.0.5/data/a.txt"},
      {"managed wins over archived",
       ReleaseManifestFlags::Managed | ReleaseManifestFlags::Archived,
       "/projects/app/managedfiles/0.0.0.5/data/a.txt"},
      {"archived", ReleaseManifestFlags::Archived | ReleaseManifestFlags::Compressed,
       "/projects/app/filearchives/0.0.0.5/data/a.txt"},
      {"other bits keep it loose", ReleaseManifestFlags::RunOnce | 0x100,
       "/projects/app/releases/0.0.0.9/deploy/data/a.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReleaseManifestEntry entry;
    entry.path = "data/a.txt";
    // The entry's version 5 differs from the requested release 9, so the path shows which of the
    // two was used. Loose files follow the release; managed and archived files follow their own
    // version.
    entry.version = 5;
    entry.flags = c.flags;
    EXPECT_EQ(ConstructLocalFilePath("app", 9, entry), c.path);
  }
}

TEST(RepositoryPathsTest, BuildsServerPaths) {
  EXPECT_EQ(GetRemotePackageFilesPath("app", 0x01020304u),
            "/projects/app/releases/1.2.3.4/packages/files/");
  EXPECT_STREQ(GetPackageManifestName(), "packagemanifest");
  struct Case {
    const char* name;
    uint32_t flags;
    const char* path;
  };
  const Case cases[] = {
      {"patch", 0, "/projects/app/releases/0.0.0.3/patches/0.0.0.1/bin/x.dll"},
      {"compressed patch", PatchEntryFlags::Compressed | PatchEntryFlags::Vcdiff,
       "/projects/app/releases/0.0.0.3/patches/0.0.0.1/bin/x.dll.z"},
      {"new file", PatchEntryFlags::NewFile, "/projects/app/releases/0.0.0.3/files/bin/x.dll"},
      {"compressed new file", PatchEntryFlags::NewFile | PatchEntryFlags::Compressed,
       "/projects/app/releases/0.0.0.3/files/bin/x.dll.compressed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PatchManifestEntry entry{"bin/x.dll", 1, 3, 10, c.flags};
    EXPECT_EQ(GetRemotePatchPath("app", entry), c.path);
  }
}

}  // namespace
}  // namespace Kest::KUPS::Common
