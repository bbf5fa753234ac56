/*
 * Checks how a project listing finds, opens and reads its entries, the file-handle calls built on
 * it, and the dump-line formatter. A test describes a release in JSON, has the build helper write
 * it below a temporary root, loads it with CreateListing and then asks for entries, bytes and log
 * lines. Damage goes into the manifest, the archives or the deployed files, before or after
 * loading, which separates what loading refuses from what only Open refuses. Root and captured log
 * are shared within a test, so releases that live side by side need different versions, and cases
 * in a loop need different messages.
 */
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KUPS/reader/KupsIO.h"
#include "KUPS/reader/ProjectListing.h"
#include "KUPS/tests/KupsBuild.h"
#include "foundation/Path.h"
#include "foundation/tests/AllLevelsLog.h"
#include "foundation/tests/FilesTestSupport.h"

namespace Kest::KUPS::Reader {
namespace {

using TestSupport::BuildTree;
using TestSupport::RunKupsBuild;

// kupsbuild.py's pattern for entries given by size.
std::string PatternOf(size_t size) {
  // Byte i holds i % 251. Because 251 is odd, the pattern does not line up with power-of-two
  // blocks: offset 0 holds 0 while offset 262144 holds 100, so bytes served from the wrong block
  // do not compare equal.
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 251);
  return bytes;
}

// Members are initialised in declaration order, and the constructor calls dir_.MakeDir while it
// initialises root_, so dir_ has to stay declared before root_.
class ProjectListingTest : public ::testing::Test {
 protected:
  ProjectListingTest() : root_(dir_.MakeDir("KUPS")) {}

  std::unique_ptr<ProjectListing> Build(const std::string& files,
                                        const std::string& version = "0.0.0.3") {
    // A fatal gtest assertion needs a void function, so a failed build is only recorded here and
    // the code goes on to CreateListing. Callers therefore check the returned listing for null
    // before using it.
    EXPECT_TRUE(BuildTree(root_, R"({"project":"game","version":")" + version +
                                     R"(","files":[)" + files + "]}"));
    return CreateListing(root_, Release(version));
  }
  std::string Release(const std::string& version = "0.0.0.3") const {
    return root_ + "/projects/game/releases/" + version;
  }
  bool Logged(const std::string& text) const {
    CapturedLog::Line line;
    return log_.Find(text, &line);
  }

  Kest::TestSupport::TempDir dir_;
  std::string root_;
  LogEverything levels_;
  CapturedLog log_;
};

// Gives three directories (the root, DATA and DATA/Menu) and four files, one for each way of
// storing: deployed, compressed in an archive, stored in an archive, and managed. The managed file
// belongs to the older version 0.0.0.2.
const char* const kMixed =
    R"({"path":"DATA/Menu/x.bin","data":"hello"},{"path":"a.txt","kind":"zlib","size":600000},)"
    R"({"path":"b.bin","kind":"none","data":"stored"},)"
    R"({"path":"DATA/m.dat","kind":"managed","data":"mm","version":"0.0.0.2"})";

TEST_F(ProjectListingTest, FindIgnoresCaseAndNeedsWholeNames) {
  auto listing = Build(kMixed);
  ASSERT_NE(listing, nullptr);
  const ListingEntry* file = listing->Find("DATA/Menu/x.bin");
  ASSERT_NE(file, nullptr);
  EXPECT_NE(listing->AsFile(file), nullptr);
  for (const char* same : {"data/menu/X.BIN", "/DATA/Menu/x.bin"})
    EXPECT_EQ(listing->Find(same), file) << same;
  // Near misses of the same path: first letter cut, leading folder cut, a doubled slash, and the
  // bare name. A match has to cover the whole path from the root; only the single leading slash
  // above is forgiven.
  for (const char* none : {"ATA/Menu/x.bin", "Menu/x.bin", "DATA//Menu/x.bin", "x.bin"})
    EXPECT_EQ(listing->Find(none), nullptr) << none;
  // The empty path names the root directory, so it is found rather than treated as missing.
  EXPECT_TRUE(listing->IsDirectory(listing->Find("")));
  EXPECT_TRUE(listing->IsDirectory(listing->Find("data/MENU")));
  char path[kMaxPath];
  ASSERT_TRUE(listing->GetPath(file, path, sizeof path));
  EXPECT_STREQ(path, "DATA/Menu/x.bin");
  // The path has 15 characters and needs 16 bytes with its terminating NUL, so 15 is the largest
  // buffer that must still be refused.
  EXPECT_FALSE(listing->GetPath(file, path, 15));
  // 3 directories and 4 files: F = 7 - 0.
  EXPECT_EQ(listing->BucketCount(), 7u);
}

TEST_F(ProjectListingTest, BucketCountFollowsTheEntries) {
  auto one = Build(R"({"path":"a","data":"1"},{"path":"b","data":"1"},)"
                   R"({"path":"c","data":"1"},{"path":"d","data":"1"})");
  ASSERT_NE(one, nullptr);
  // Four files and the root directory make five entries.
  EXPECT_EQ(one->BucketCount(), 5u);  // n = 5
  std::string files;
  for (int i = 0; i < 15; ++i)
    files += std::string(i ? "," : "") + R"({"path":"f)" + std::to_string(i) + R"(","data":"x"})";
  // The second release uses its own version, so its files stay apart from those behind `one`.
  // Fifteen files and the root make 16 entries, and here the bucket count is below the number of
  // entries.
  auto sixteen = Build(files, "0.0.0.4");
  ASSERT_NE(sixteen, nullptr);
  EXPECT_EQ(sixteen->BucketCount(), 14u);  // n = 16
}

TEST_F(ProjectListingTest, DamagedManifestsDeleteTheRelease) {
  // The strings built with an explicit length keep their NUL bytes. The four bytes after RLSM are
  // the version in little-endian order, so 2, 0, 1, 0 reads as 0x00010002. The second case carries
  // the current version but is only 28 bytes long, so its length is what fails.
  struct Case {
    std::string bytes;
    const char* message;
  } const cases[] = {
      {"RLSM\1\0", "Failure while reading header"},
      {std::string("RLSM\1\0\1\0", 8) + std::string(20, '\0'),
       "The release manifest is invalid.  The file may be truncated."},
      {std::string("RLSM\2\0\1\0", 8) + std::string(40, '\0'),
       "Invalid version.  Current version is 0x00010001, found 0x00010002"},
  };
  // Every case starts as a release with a manifest and an S_OK marker. Loading has to return null,
  // log the case's own reason and delete both files. The messages differ, so a line logged by an
  // earlier case cannot satisfy a later one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const std::string release = dir_.MakeDir("KUPS/projects/game/releases/0.0.0.1");
    dir_.Write("KUPS/projects/game/releases/0.0.0.1/releasemanifest", c.bytes);
    dir_.Write("KUPS/projects/game/releases/0.0.0.1/S_OK", "");
    EXPECT_EQ(CreateListing(root_, release), nullptr);
    EXPECT_TRUE(Logged(c.message));
    EXPECT_FALSE(PathExists((release + "/releasemanifest").c_str()));
    EXPECT_FALSE(PathExists((release + "/S_OK").c_str()));
  }
}

TEST_F(ProjectListingTest, HostileManifestsAreRejected) {
  const std::string entries = dir_.Write("entries.json", R"([{"path":"a/b/c","size":1}])");
  for (const char* damage :
       {"empty", "other_magic", "dirs_0", "cut_file_table", "project_index_n", "dir_name_n",
        "file_range_past_end", "subdir_index_d", "file_name_out_of_range", "shared_dirs_64",
        "string_data_cut", "huge_tables_small_file", "strings_0"}) {
    // The loader may refuse or accept a given damage, so its answer is not asserted. The point is
    // that neither the load nor the lookups that follow read out of bounds, whichever way it
    // decides.
    SCOPED_TRACE(damage);
    const std::string out = dir_ / (std::string(damage) + ".rlsm");
    ASSERT_TRUE(RunKupsBuild("rlsm '" + out + "' '" + entries + "' --damage " + damage));
    auto manifest = ReleaseManifest::LoadInternal(out.c_str());
    if (manifest) {
      // What loads anyway is a sound tree: building its listing and looking
      // paths up in it read no byte outside the file.
      if (auto listing = manifest->CreateListing(root_)) {
        for (const char* path : {"", "a", "a/b", "/x"}) listing->Find(path);
      }
    }
  }
  // A directory that no directory lists is still a record of the listing:
  // a name past the strings makes the manifest invalid.
  const std::string none = dir_.Write("none.json", "[]");
  const std::string lost = dir_ / "lost.rlsm";
  ASSERT_TRUE(RunKupsBuild("rlsm '" + lost + "' '" + none + "' --damage unlisted_dir_name_n"));
  EXPECT_EQ(ReleaseManifest::LoadInternal(lost.c_str()), nullptr);
  // An unsafe name is an invalid manifest.
  const std::string unsafe = dir_.Write("unsafe.json", R"([{"path":"..","raw":true}])");
  ASSERT_TRUE(RunKupsBuild("rlsm '" + (dir_ / "unsafe") + "' '" + unsafe + "'"));
  EXPECT_EQ(ReleaseManifest::LoadInternal((dir_ / "unsafe").c_str()), nullptr);
}

TEST_F(ProjectListingTest, MissingFilesFailTheListing) {
  // `remove` is a path below root_ that is deleted after the build, so the manifest is intact and
  // still lists the file.
  struct Case {
    const char* files;
    const char* remove;
    const char* message;
  } const cases[] = {
      {R"({"path":"a","kind":"none","data":"x","version":"0.0.0.9"})",
       "projects/game/filearchives/0.0.0.9", "Missing archive files for version 0.0.0.9: affects: a"},
      {R"({"path":"a","kind":"managed","data":"x"})", "projects/game/managedfiles",
       "Missing managed file: "},
      {R"({"path":"a","data":"x"})", "projects/game/releases/0.0.0.3/deploy/a",
       "Missing naked file: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    ASSERT_TRUE(BuildTree(root_, std::string(R"({"project":"game","version":"0.0.0.3","files":[)") +
                                     c.files + "]}"));
    // The path is a folder in the first two cases and a file in the third, so both kinds of
    // deletion are run and neither result is checked.
    RemoveDirectoryTree((root_ + "/" + c.remove).c_str());
    DeleteFileIfExists((root_ + "/" + c.remove).c_str());
    EXPECT_EQ(CreateListing(root_, Release()), nullptr);
    EXPECT_TRUE(Logged(c.message));
    RemoveDirectoryTree((root_ + "/projects").c_str());
  }
  // An archive without the entry.
  ASSERT_TRUE(BuildTree(root_, R"({"project":"game","version":"0.0.0.3","files":[)"
                               R"({"path":"a","kind":"none","data":"x"}]})"));
  // Replaces the archive with one that holds only "other". The archive file itself exists, so the
  // failure has to come from looking for the listed name among its entries.
  ASSERT_TRUE(TestSupport::BuildKaf(dir_.path(),
                                    root_ + "/projects/game/filearchives/0.0.0.3/Archive_1.kaf",
                                    R"([{"name":"other","data":"x"}])"));
  EXPECT_EQ(CreateListing(root_, Release()), nullptr);
  EXPECT_TRUE(Logged("Archives for version 0.0.0.3 are missing an entry for: a"));
}

TEST_F(ProjectListingTest, ReadsServeEveryKind) {
  auto listing = Build(kMixed);
  ASSERT_NE(listing, nullptr);
  struct Case {
    const char* path;
    std::string bytes;
  } const cases[] = {
      {"DATA/Menu/x.bin", "hello"},
      {"a.txt", PatternOf(600000)},
      {"b.bin", "stored"},
      {"data/M.DAT", "mm"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const ListingEntry* record = listing->Find(c.path);
    // Each Open here is paired with one RemoveReference, and the reads happen between the two.
    ASSERT_TRUE(listing->Open(record));
    std::string got(c.bytes.size(), '\0');
    uint32_t read = 0;
    EXPECT_TRUE(listing->Read(record, 0, static_cast<uint32_t>(got.size()), &read, got.data()));
    EXPECT_EQ(read, got.size());
    EXPECT_EQ(got, c.bytes);
    listing->RemoveReference(record);
  }
  // Compressed: a read across the first block boundary, then the end.
  const ListingEntry* zlib = listing->Find("a.txt");
  ASSERT_TRUE(listing->Open(zlib));
  std::vector<char> buffer(100);
  uint32_t read = 0;
  // The read covers offsets 262100 to 262199, which includes 262144 (256 KiB), so its bytes have
  // to be joined from both sides of the boundary.
  EXPECT_TRUE(listing->Read(zlib, 262100, 100, &read, buffer.data()));
  EXPECT_EQ(std::string(buffer.data(), 100), PatternOf(600000).substr(262100, 100));
  // Read reports success only when the full count was delivered. Four bytes are left here and ten
  // are asked for, so it returns false but still hands over the four and says so in `read`.
  EXPECT_FALSE(listing->Read(zlib, 600000 - 4, 10, &read, buffer.data()));
  EXPECT_EQ(read, 4u);
  EXPECT_FALSE(listing->Read(zlib, 600000, 10, &read, buffer.data()));
  EXPECT_EQ(read, 0u);
  // Asking for nothing at the end is a met request, so it succeeds where the ten-byte read at the
  // same offset failed.
  EXPECT_TRUE(listing->Read(zlib, 600000, 0, &read, buffer.data()));
  listing->RemoveReference(zlib);
  // The entry was opened once, so this second release has no open to match. It is logged and
  // otherwise tolerated.
  listing->RemoveReference(zlib);
  EXPECT_TRUE(Logged("Attempting to close a file multiple times!"));
  // Stored: a read crossing the entry's end gives the bytes inside only.
  const ListingEntry* stored = listing->Find("b.bin");
  ASSERT_TRUE(listing->Open(stored));
  EXPECT_FALSE(listing->Read(stored, 4, 10, &read, buffer.data()));
  EXPECT_EQ(read, 2u);
  // The low 32 bits of this offset are zero. If it were cut to 32 bits it would become offset 0,
  // and the one-byte read would wrongly succeed.
  EXPECT_FALSE(listing->Read(stored, uint64_t{1} << 32, 1, &read, buffer.data()));
  listing->RemoveReference(stored);
  EXPECT_FALSE(listing->Open(listing->Find("DATA")));
}

TEST_F(ProjectListingTest, BadEntriesFailToOpen) {
  // The listing loads with all of these entries, because sizes are compared when an entry is
  // opened. "n" holds 6 bytes but is listed with 5, "more" unpacks to one byte more than listed,
  // and "fewer" to one byte less.
  auto listing = Build(
      R"({"path":"n","kind":"none","data":"stored","listed_size":5},)"
      R"({"path":"more","kind":"zlib","size":5000,"listed_size":4999},)"
      R"({"path":"fewer","kind":"zlib","size":5000,"listed_size":5001},)"
      R"({"path":"empty","kind":"zlib","size":0},)"
      R"({"path":"link","data":"x"})");
  ASSERT_NE(listing, nullptr);
  EXPECT_FALSE(listing->Open(listing->Find("n")));
  EXPECT_TRUE(Logged("Mismatch between manifest size and archive size for: n"));
  EXPECT_FALSE(listing->Open(listing->Find("more")));
  EXPECT_FALSE(listing->Open(listing->Find("fewer")));
  EXPECT_TRUE(Logged("Decompress failed: not all decompressed data was written (5000 B written)."));
  EXPECT_TRUE(Logged("Failed to decompress archive file \"fewer\""));
  EXPECT_TRUE(Logged("Archive Entry: Hash="));
  ASSERT_TRUE(listing->Open(listing->Find("empty")));
  char byte = 0;
  // Starts at 9 so that the zero checked below must have been written by Read.
  uint32_t read = 9;
  EXPECT_FALSE(listing->Read(listing->Find("empty"), 0, 1, &read, &byte));
  EXPECT_EQ(read, 0u);
  // A deploy file that became a link to an outside file is never read.
  const std::string deployed = Release() + "/deploy/link";
  const std::string outside = dir_.Write("outside", "secret");
  // The entry was a plain file when the listing was loaded. The swap comes afterwards, so Open
  // itself has to notice the link.
  ASSERT_EQ(std::remove(deployed.c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), deployed.c_str()), 0);
  EXPECT_FALSE(listing->Open(listing->Find("link")));
}

// The start-up's existence checks read folder listings: a folder swapped
// for a link still fails them, a file swapped for one still counts.
TEST_F(ProjectListingTest, LinksInTheDeployTreeCountAsBefore) {
  const std::string files = R"({"path":"sub/a","data":"a"},{"path":"b","data":"b"})";
  ASSERT_NE(Build(files), nullptr);
  const std::string deploy = Release() + "/deploy";
  dir_.Write("outside/a", "outside");
  ASSERT_EQ(std::remove((deploy + "/sub/a").c_str()), 0);
  ASSERT_EQ(::rmdir((deploy + "/sub").c_str()), 0);
  // The outside folder holds a file named "a", so a check that followed the link would find sub/a.
  // The expected failure shows that linked folders are not entered.
  ASSERT_EQ(::symlink((dir_.path() + "/outside").c_str(), (deploy + "/sub").c_str()), 0);
  EXPECT_EQ(CreateListing(root_, Release()), nullptr);
  EXPECT_TRUE(Logged("Missing naked file: "));
  // Removing a symbolic link deletes the link and leaves its target alone, so outside/a is still
  // there for the second half.
  ASSERT_EQ(std::remove((deploy + "/sub").c_str()), 0);
  ASSERT_EQ(::mkdir((deploy + "/sub").c_str(), 0755), 0);
  ASSERT_EQ(::symlink((dir_.path() + "/outside/a").c_str(), (deploy + "/sub/a").c_str()), 0);
  EXPECT_NE(CreateListing(root_, Release()), nullptr);
}

TEST(ProjectListingDump, LinesMatchTheirLayout) {
  std::vector<uint8_t> bytes(32);
  // The values rise in steps of 3 from 0x1E to 0x7B. The first lies below the printable range,
  // which is why the text column starts with a dot.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(0x1E + i * 3);
  const std::string line = FormatDumpLine(bytes.data(), bytes.size());
  // The text column starts at index 98; 32 characters take it to 130, and one more closes the line
  // at 131.
  ASSERT_EQ(line.size(), 131u);
  EXPECT_EQ(line.substr(0, 9), "1E 21 24 ");
  EXPECT_EQ(line.substr(98, 4), ".!$'");
  // A short line is padded to the full width. Index 96 within the 129 spaces is column 2 + 96 =
  // 98, the same text column as in the full line.
  EXPECT_EQ(FormatDumpLine(bytes.data(), 1), "1E" + std::string(129, ' ').replace(96, 1, "."));
}

}  // namespace
}  // namespace Kest::KUPS::Reader

namespace Kest::KUPS::Reader {
namespace {

// Adds nothing to the fixture; the separate name gives the handle tests a suite of their own.
class KupsIOTest : public ProjectListingTest {};

TEST_F(KupsIOTest, HandlesOverAnEnvironment) {
  RuntimeEnvironment environment;
  environment.mListings.push_back(Build(kMixed));
  ASSERT_NE(environment.mListings[0], nullptr);
  int callbacks = 0;
  environment.mSoftRepairCallback = [&] { ++callbacks; };
  // Neither of these names is a listed file, so neither may ask for a repair. The callback count
  // of 1 further down covers them too.
  EXPECT_EQ(IO::OpenFileIn(environment, ""), nullptr);
  EXPECT_EQ(IO::OpenFileIn(environment, "missing"), nullptr);
  // After C++ escaping the path holds two backslashes and two slashes. Find refuses doubled
  // separators, so OpenFileIn has to normalise the path before it looks it up.
  IO::FileHandle* handle = IO::OpenFileIn(environment, "data\\\\menu//x.bin");
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(IO::GetFileSize(handle), 5);
  ASSERT_NE(IO::GetChecksum(handle), nullptr);
  char buffer[8] = {};
  uint32_t read = 0;
  EXPECT_EQ(IO::Read(handle, 1, 0, 4, &read, buffer), kSOk);
  EXPECT_STREQ(buffer, "ello");
  // Offset 9 lies past the 5-byte file, but a request for zero bytes still succeeds.
  EXPECT_EQ(IO::Read(handle, 9, 0, 0, &read, buffer), kSOk);
  IO::CloseFile(handle);
  // With a null handle each query returns its own failure value (-1, kEHandle or null), and
  // closing it is harmless.
  EXPECT_EQ(IO::GetFileSize(nullptr), -1);
  EXPECT_EQ(IO::Read(nullptr, 0, 0, 1, &read, buffer), IO::kEHandle);
  EXPECT_EQ(IO::GetChecksum(nullptr), nullptr);
  IO::CloseFile(nullptr);
  // A listed file that fails to open asks for a repair, once per failure.
  ASSERT_EQ(std::remove((Release() + "/deploy/DATA/Menu/x.bin").c_str()), 0);
  EXPECT_EQ(IO::OpenFileIn(environment, "DATA/Menu/x.bin"), nullptr);
  // Only the listed file that could not be opened counts; the two unlisted names above left the
  // counter at 0.
  EXPECT_EQ(callbacks, 1);
  EXPECT_TRUE(PathExists((Release() + "/SOFT_REPAIR").c_str()));
  EXPECT_TRUE(Logged("KUPS cannot open file \"DATA/Menu/x.bin\".  It's in the manifest, but "
                     "failed to open."));
}

TEST_F(KupsIOTest, StoredSizeMismatchAsksForRepair) {
  RuntimeEnvironment environment;
  environment.mListings.push_back(
      Build(R"({"path":"n","kind":"none","data":"stored","listed_size":5})"));
  ASSERT_NE(environment.mListings[0], nullptr);
  int callbacks = 0;
  environment.mSoftRepairCallback = [&] { ++callbacks; };
  // The six stored bytes disagree with the listed size of 5. This takes the same route as a
  // missing file: no handle, one callback and a SOFT_REPAIR marker in the release folder.
  EXPECT_EQ(IO::OpenFileIn(environment, "n"), nullptr);
  EXPECT_EQ(callbacks, 1);
  EXPECT_TRUE(PathExists((Release() + "/SOFT_REPAIR").c_str()));
}

}  // namespace
}  // namespace Kest::KUPS::Reader
