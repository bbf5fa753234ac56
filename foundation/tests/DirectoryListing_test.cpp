/*
 * Checks directory listings: the order of the walk, pattern matching, the paths built for entries,
 * unreadable or overlong paths, and the merging of several file providers. Most tests build a
 * small tree in a temporary folder, walk it and compare the relative paths in order, with "/"
 * marking directories. The provider list is global state, so the fixture clears it before and
 * after each test.
 */
#include "foundation/DirectoryListing.h"

#include <gtest/gtest.h>

#include "foundation/tests/FilesTestSupport.h"
#include "foundation/tests/LegacyArchiveProviderDouble.h"

namespace Kest {
namespace {

using TestSupport::FailingFileSystem;
using TestSupport::LegacyArchiveProviderDouble;
using TestSupport::TempDir;

std::vector<std::string> RelativePaths(DirectoryListing& listing) {
  std::vector<std::string> paths;
  // The limit of 1000 steps ends the loop even if a listing never becomes invalid, so such an
  // error shows as a wrong result and not as a hanging test.
  for (int guard = 0; listing.IsValid() && guard < 1000; listing.Next(), ++guard) {
    paths.push_back(std::string(listing.GetRelativePath()) + (listing.IsDirectory() ? "/" : ""));
  }
  return paths;
}

class DirectoryListingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearFileProviders();
    dir_.Write("a", "1");
    dir_.Write("b", "2");
    dir_.Write("s/c", "3");
  }
  // Tests register archive providers that are local variables. These are gone by the time TearDown
  // runs, so their pointers must not stay in the global list.
  void TearDown() override { ClearFileProviders(); }

  std::vector<std::string> Walk(const char* pattern, uint32_t flags, int depth) {
    auto listing = ListDirectoryMatching(dir_.path().c_str(), pattern, flags, depth);
    return RelativePaths(*listing);
  }

  TempDir dir_;
};

TEST_F(DirectoryListingTest, WalksInTheRequestedOrder) {
  dir_.Write("s/t/d", "4");
  dir_.Write("u/e", "5");
  struct Case {
    const char* name;
    uint32_t flags;
    // The depth counts levels below the root: 0 lists the top only, 1 also goes into "s/" and
    // "u/", and -1 sets no limit.
    int depth;
    std::vector<std::string> expected;
  } cases[] = {
      {"breadth first", 0, -1, {"a", "b", "s/", "u/", "s/c", "s/t/", "u/e", "s/t/d"}},
      {"depth first", kListDepthFirst, -1,
       {"a", "b", "s/", "s/c", "s/t/", "s/t/d", "s/t/", "s/", "u/", "u/e", "u/"}},
      {"breadth first, top only", 0, 0, {"a", "b", "s/", "u/"}},
      {"depth first, top only", kListDepthFirst, 0, {"a", "b", "s/", "u/"}},
      {"breadth first, one level", 0, 1, {"a", "b", "s/", "u/", "s/c", "s/t/", "u/e"}},
      {"depth first, one level", kListDepthFirst, 1,
       {"a", "b", "s/", "s/c", "s/t/", "s/", "u/", "u/e", "u/"}},
      {"flag 1 is breadth first", 1, -1, {"a", "b", "s/", "u/", "s/c", "s/t/", "u/e", "s/t/d"}},
      {"directories only", kListDirectoriesOnly, -1, {"s/", "u/", "s/t/"}},
      {"directories only, depth first", kListDirectoriesOnly | kListDepthFirst, -1,
       {"s/", "s/t/", "s/t/", "s/", "u/", "u/"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A depth-first walk reports a directory twice, before and after its contents, but only if it
    // enters it. With depth 1, "s/" appears twice and "s/t/", which lies at the limit, once; with
    // depth 0 each directory appears once.
    EXPECT_EQ(Walk("*", c.flags, c.depth), c.expected);
  }
}

TEST_F(DirectoryListingTest, BuildsEntryPaths) {
  // Directories are searched even when their own names don't match: "s" doesn't fit the pattern
  // "c", yet the first entry is "s/c".
  auto listing = ListDirectoryMatching(dir_.path().c_str(), "c", 0, -1);
  ASSERT_TRUE(listing->IsValid());
  EXPECT_STREQ(listing->GetName(), "c");
  EXPECT_EQ(listing->GetRootPath(), dir_.path());
  EXPECT_EQ(listing->GetDirectoryPath(), dir_ / "s");
  EXPECT_STREQ(listing->GetRelativePath(), "s/c");
  EXPECT_EQ(listing->GetFullPath(), dir_ / "s/c");
  EXPECT_NE(listing->GetSource(), nullptr);
  listing->Next();
  EXPECT_FALSE(listing->IsValid());
  EXPECT_STREQ(listing->GetName(), "");

  // A backslash before the wildcard is accepted as a separator, and the root path comes back
  // without either. This form of listing stays in the top directory, so "s/c" is missing.
  auto flat = ListDirectory((dir_.path() + "\\*").c_str(), 0);
  EXPECT_EQ(flat->GetRootPath(), dir_.path());
  EXPECT_EQ(RelativePaths(*flat), (std::vector<std::string>{"a", "b", "s/"}));
}

TEST_F(DirectoryListingTest, MatchesPatternsWithoutCase) {
  dir_.Write("x.TXT", "");
  dir_.Write("s/y.txt", "");
  dir_.Write("z.log", "");
  dir_.MakeDir("d.txt");
  // The pattern applies to the last name only and ignores case, so "x.TXT" and "s/y.txt" match.
  // The directory "d.txt" is matched like a file.
  EXPECT_EQ(Walk("*.txt", 0, -1), (std::vector<std::string>{"d.txt/", "x.TXT", "s/y.txt"}));
  EXPECT_EQ(Walk("*.txt", kListDirectoriesOnly, -1), (std::vector<std::string>{"d.txt/"}));
  EXPECT_EQ(Walk("?", 0, 0), (std::vector<std::string>{"a", "b", "s/"}));
}

TEST_F(DirectoryListingTest, MissingOrUnreadableDirectoriesGiveNoEntries) {
  EXPECT_TRUE(RelativePaths(*ListDirectoryMatching((dir_ / "missing").c_str(), "*", 0, -1)).empty());
  EXPECT_TRUE(RelativePaths(*ListDirectory((dir_ / "missing/*").c_str(), 0)).empty());
  std::string longRoot(300, 'r');
  EXPECT_FALSE(ListDirectoryMatching(longRoot.c_str(), "*", 0, -1)->IsValid());
  DirectoryListing null;
  EXPECT_FALSE(null.IsValid());
  EXPECT_STREQ(null.GetFullPath(), "");
  EXPECT_EQ(null.GetSource(), nullptr);

  FailingFileSystem failing;
  failing.failReadDirectory.insert(dir_ / "s");
  EXPECT_EQ(Walk("*", 0, -1), (std::vector<std::string>{"a", "b", "s/"}));
  // The directory is still reported when its contents can't be read. The depth-first walk also
  // reports it a second time, as it does for one it could read.
  EXPECT_EQ(Walk("*", kListDepthFirst, -1), (std::vector<std::string>{"a", "b", "s/", "s/"}));
  failing.failReadDirectory.insert(dir_.path());
  EXPECT_TRUE(Walk("*", 0, -1).empty());
}

TEST_F(DirectoryListingTest, SkipsEntriesWhosePathsDoNotFit) {
  std::string longName(200, 'n');
  // Below the root this path has 200 + 1 + 100 = 301 characters and is left out, while its
  // neighbour "g" with 202 is listed. One overlong entry doesn't end the walk of its directory.
  dir_.Write(longName + "/" + std::string(100, 'f'), "");
  dir_.Write(longName + "/g", "");
  EXPECT_EQ(Walk("*", 0, -1),
            (std::vector<std::string>{"a", "b", longName + "/", "s/", longName + "/g", "s/c"}));
}

TEST_F(DirectoryListingTest, MergesProviderSources) {
  LegacyArchiveProviderDouble archive;
  archive.files[dir_ / "packed1"] = "";
  archive.files[dir_ / "packed2"] = "";
  archive.files[dir_ / "s/packed3"] = "";
  // Registration order decides the order within a directory: the archive's "packed1" and "packed2"
  // come before "a" and "b", and "s/packed3" before "s/c". With the archives switched off by the
  // flag, just the files on disk remain.
  RegisterFileProvider(&archive);
  RegisterFileProvider(&GetDefaultFileProvider());
  EXPECT_EQ(Walk("*", 0, -1), (std::vector<std::string>{"packed1", "packed2", "a", "b", "s/",
                                                        "s/packed3", "s/c"}));
  EXPECT_EQ(Walk("*", kListLegacyArchivesOff, -1),
            (std::vector<std::string>{"a", "b", "s/", "s/c"}));
  auto listing = ListDirectory((dir_ / "*").c_str(), 0);
  EXPECT_TRUE(listing->IsValid());
  // Read-only is a property of the current entry's source, and the listing starts with the archive
  // registered first.
  EXPECT_TRUE(listing->IsReadOnly());  // the archive's entries
}

TEST_F(DirectoryListingTest, FallsBackToTheDefaultProvider) {
  LegacyArchiveProviderDouble archive;
  RegisterFileProvider(&archive);
  // The registered archive holds no files and the default provider isn't registered, yet the files
  // on disk are found.
  EXPECT_EQ(Walk("*", 0, 0), (std::vector<std::string>{"a", "b", "s/"}));
}

}  // namespace
}  // namespace Kest
