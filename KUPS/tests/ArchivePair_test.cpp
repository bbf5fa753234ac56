/*
 * Tests the reader side of archive pairs, where an index file such as "x.kaf" sits beside its data
 * file "x.kaf.dat". Each test writes real pairs or loose files into a temporary directory, runs
 * the index checker, the directory cleanup, the soft repair marker or the version manager on them,
 * and then looks at return values, surviving files and captured log text. The version manager
 * tests reuse the same fixture and add a helper that builds a pair. Disk state matters from step
 * to step, because cleanup and manager creation can delete files.
 */
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KUPS/FileSystem/ArchiveDirectoryCleanup.h"
#include "KUPS/FileSystem/ArchiveFormat.h"
#include "KUPS/reader/ArchiveVersionManager.h"
#include "KUPS/reader/SoftRepair.h"
#include "KUPS/tests/KupsBuild.h"
#include "foundation/Path.h"
#include "foundation/tests/AllLevelsLog.h"
#include "foundation/tests/FilesTestSupport.h"

namespace Kest::KUPS::Reader {
namespace {

using TestSupport::BuildKaf;
using TestSupport::RunKupsBuild;

constexpr FileSystem::ArchiveLogNames kTestNames = {"Test::Read", "Test::SetPointers"};

// Binary mode keeps every byte as it is on disk. A file that can't be opened yields an empty
// string, the same result as an empty file.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ArchivePairTest : public ::testing::Test {
 protected:
  bool Logged(const std::string& text) const {
    CapturedLog::Line line;
    return log_.Find(text, &line);
  }
  int CountLogged(const std::string& text) const {
    int n = 0;
    // The comparison adds 0 or 1, so a line counts once even if the text occurs in it twice.
    for (const auto& line : log_.Lines()) n += line.message.find(text) != std::string::npos;
    return n;
  }
  bool Exists(const std::string& relative) const { return PathExists((dir_ / relative).c_str()); }
  // Reads an index through the shared checker with a data file of `dataSize`.
  bool Check(const std::string& index, uint64_t dataSize, FileSystem::ArchiveIndex& checked) {
    // The bytes go into a fixture member rather than a local, so the buffer is still alive when a
    // test calls Find on `checked` after this returns. The next Check call overwrites it.
    // CheckEntries runs only if SetPointers accepted the layout.
    bytes_.assign(index.begin(), index.end());
    return checked.SetPointers(bytes_.data(), bytes_.size(), kTestNames, "x.kaf") &&
           checked.CheckEntries(dataSize, kTestNames, "x.kaf");
  }

  Kest::TestSupport::TempDir dir_;
  LogEverything levels_;
  CapturedLog log_;
  std::vector<uint8_t> bytes_;
};

// Covers an entry with 5 bytes of content, one given only by its size of 3, and an empty one, with
// names in mixed case.
const char* const kThree =
    R"([{"name":"DATA/a.bin","data":"hello"},{"name":"data/B.txt","size":3},)"
    R"({"name":"c","data":""}])";

TEST_F(ArchivePairTest, DamagedIndexesAreRejectedWithTheirMessage) {
  // `damage` is passed to BuildKaf to spoil the index it writes, and `message` is a part of the
  // expected log text, null where no text is checked. An undamaged build can still be invalid, as
  // the empty name row shows.
  struct Case {
    const char* damage;
    const char* json;
    bool valid;
    const char* message;
  } const cases[] = {
      {"none", "[]", true, nullptr},
      {"offsets_at_end", "[]", true, nullptr},
      {"none", kThree, true, nullptr},
      {"short_header", kThree, false, "isn't large enough to have a header and TOC"},
      {"bad_magic", kThree, false, "Incorrect magic value or version, invalid archive x.kaf"},
      {"huge_count", kThree, false, "mFileListOffset 20 is larger than archive file buffer size 24"},
      {"huge_string_count", kThree, false, "Invalid string table data detected in archive: x.kaf"},
      {"last_name_without_nul", kThree, false, "Invalid string table data detected"},
      {"string_index_is_count", kThree, false, "Invalid string table data detected"},
      {"data_one_short", kThree, false, "Invalid offset detected in archive: x.kaf assuming corrupt."},
      // Entries that a lookup by name cannot reach.
      {"hash_not_of_name", kThree, false, "Invalid string table data detected"},
      {"rows_out_of_order", kThree, false, "Invalid string table data detected"},
      {"name_listed_twice", kThree, false, "Invalid string table data detected"},
      // An empty name (hash 0), which no lookup asks for.
      {"none", R"([{"name":"","data":"x"}])", false, "Invalid string table data detected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.damage) + " " + c.json);
    const std::string index = dir_ / "x.kaf";
    ASSERT_TRUE(BuildKaf(dir_.path(), index, c.json, c.damage));
    FileSystem::ArchiveIndex checked;
    const bool valid = Check(Slurp(index), Slurp(index + ".dat").size(), checked);
    EXPECT_EQ(valid, c.valid);
    if (c.message != nullptr) {
      EXPECT_TRUE(Logged(c.message));
    }
    // A rejected index must not leave a partial total behind.
    if (!valid) {
      EXPECT_EQ(checked.Total(), 0u);
    }
    if (valid) {
      EXPECT_EQ(checked.Total(), Slurp(index + ".dat").size());
    }
  }
}

TEST_F(ArchivePairTest, EntryEndsPastFourGigabytesAreInvalidOffsets) {
  const std::string index = dir_ / "x.kaf";
  ASSERT_TRUE(BuildKaf(dir_.path(), index, R"([{"name":"a","data":"xy"}])"));
  std::string bytes = Slurp(index);
  // offset 0xFFFFFFFF, size 2: wraps in 32 bits
  for (int i = 0; i < 4; ++i) bytes[28 + i] = '\xFF';
  // The end is 0xFFFFFFFF + 2 = 0x100000001, which 32-bit arithmetic would shorten to 1. The data
  // size passed is 2^40, well above the true end, so comparing with the file size in 64 bits would
  // not reject the entry either; the end itself has to be held to the 32-bit range.
  FileSystem::ArchiveIndex checked;
  EXPECT_FALSE(Check(bytes, uint64_t{1} << 40, checked));
  EXPECT_TRUE(Logged("Invalid offset detected"));
}

TEST_F(ArchivePairTest, LookupsAgreeWithThePythonReader) {
  const std::string index = dir_ / "r.kaf";
  const std::string names = dir_ / "names";
  ASSERT_TRUE(RunKupsBuild("kafrandom '" + index + "' '" + names + "' --files 10000 --seed 7"));
  // Names that are absent too.
  std::ofstream(names, std::ios::app) << "absent/name.bin\nd1\n";
  // The temporary stream above is closed at the end of its statement, so kafread already sees the
  // two added names.
  ASSERT_TRUE(RunKupsBuild("kafread '" + index + "' '" + names + "' > '" + (dir_ / "want") + "'"));
  const std::string bytes = Slurp(index);
  FileSystem::ArchiveIndex checked;
  ASSERT_TRUE(Check(bytes, Slurp(index + ".dat").size(), checked));
  EXPECT_EQ(checked.Count(), 10000u);
  std::istringstream in(Slurp(names));
  std::string got;
  for (std::string name; std::getline(in, name);) {
    FileSystem::ArchiveEntry entry;
    // Rebuilds the kafread output line by line: name, offset and size split by tabs, or the name,
    // a tab and "-" when the lookup fails. The final comparison is exact, so order and separators
    // count too.
    got += name + (checked.Find(name.c_str(), &entry)
                       ? "\t" + std::to_string(entry.offset) + "\t" + std::to_string(entry.size)
                       : std::string("\t-")) +
           "\n";
  }
  EXPECT_EQ(got, Slurp(dir_ / "want"));
}

TEST_F(ArchivePairTest, SoftRepairMarker) {
  const std::string release = dir_.MakeDir("releases/0.0.0.1");
  EXPECT_FALSE(DetectSoftRepair(release.c_str()));
  SignalSoftRepair(release.c_str());
  // The repeated call must leave the existing marker alone, which shows as a single "Wrote" line
  // in the log.
  SignalSoftRepair(release.c_str());
  EXPECT_TRUE(Exists("releases/0.0.0.1/SOFT_REPAIR"));
  EXPECT_EQ(CountLogged("Wrote soft repair file to " + release + "/SOFT_REPAIR"), 1);
  EXPECT_TRUE(DetectSoftRepair(release.c_str()));
  EXPECT_TRUE(Logged("Detected soft repair file at " + release + "/SOFT_REPAIR."));
  // 255 characters plus the 12 of "/SOFT_REPAIR" make 267, or 268 with the terminator, which must
  // not fit in kMaxPath.
  const std::string tooLong(255, 'f');
  char buffer[kMaxPath];
  EXPECT_FALSE(GetSoftRepairFilePath(buffer, sizeof buffer, tooLong.c_str()));
  EXPECT_TRUE(Logged("The path is too long: " + tooLong + "/SOFT_REPAIR"));
}

// b.kaf and c.kaf.dat lack their partners and notes.txt is neither kind of file, so all three go
// as strays. a.kaf goes because it is listed, yet a.kaf.dat stays: losing its index to the pending
// list in the same run doesn't make it a stray. The list itself is removed once its entries are
// dealt with.
TEST_F(ArchivePairTest, CleanupDeletesStrayAndPendingFiles) {
  for (const char* name : {"a.kaf", "a.kaf.dat", "b.kaf", "c.kaf.dat", "notes.txt"})
    dir_.Write(name, "x");
  dir_.Write("pendingdelete.txt", "a.kaf\r\n");
  auto pending = ArchiveDirectoryCleanup(dir_.path().c_str());
  ASSERT_NE(pending, nullptr);
  // The lookup ignores case, and the carriage return of the "\r\n" line ending is not part of the
  // stored name.
  EXPECT_TRUE(pending->Contains("A.KAF"));
  EXPECT_TRUE(Exists("a.kaf.dat"));
  for (const char* name : {"a.kaf", "b.kaf", "c.kaf.dat", "notes.txt", "pendingdelete.txt"})
    EXPECT_FALSE(Exists(name)) << name;
  EXPECT_TRUE(Logged("Found file \"" + (dir_ / "notes.txt") + "\" to delete."));
}

TEST_F(ArchivePairTest, UndeletablePendingFileKeepsTheList) {
  dir_.Write("a.kaf", "x");
  dir_.Write("a.kaf.dat", "x");
  dir_.Write("pendingdelete.txt", "A.KAF\n");
  Kest::TestSupport::FailingFileSystem failing;
  // Deletion fails for this full path only. The list says "A.KAF", so the entry has to be matched
  // to a.kaf without regard to case before the failure can occur. Keeping the list lets a later
  // cleanup try again.
  failing.failUnlink.insert(dir_ / "a.kaf");
  ArchiveDirectoryCleanup(dir_.path().c_str());
  EXPECT_TRUE(Exists("pendingdelete.txt"));
  EXPECT_TRUE(Logged("Failed to delete \"" + (dir_ / "a.kaf") +
                     "\". Another process may have it locked!"));
}

// With an exact comparison each file would look unpaired and both would be deleted.
TEST_F(ArchivePairTest, PartnersMatchIgnoringCase) {
  dir_.Write("A.KAF", "x");
  dir_.Write("a.kaf.dat", "x");
  ArchiveDirectoryCleanup(dir_.path().c_str());
  EXPECT_TRUE(Exists("A.KAF"));
  EXPECT_TRUE(Exists("a.kaf.dat"));
}

TEST_F(ArchivePairTest, PendingLinesThatAreNoBareNamesDeleteNothing) {
  const std::string folder = dir_.MakeDir("arch");
  dir_.Write("x", "sentinel");
  dir_.Write("arch/sub/x", "sentinel");
  // The lines try a parent folder, an absolute path, a subfolder, a drive prefix and the parent
  // itself. The two sentinel files sit where the first three would lead.
  const std::string lines = "../x\n" + (dir_ / "x") + "\nsub/x\nC:x\n..\n";
  dir_.Write("arch/pendingdelete.txt", lines);
  auto pending = DeleteFilesPending(folder.c_str());
  ASSERT_NE(pending, nullptr);
  EXPECT_TRUE(Exists("x"));
  EXPECT_TRUE(Exists("arch/sub/x"));
  EXPECT_TRUE(Logged("Skipping invalid pending delete entry \"../x\""));
  EXPECT_TRUE(Logged("Skipping invalid pending delete entry \"C:x\""));
  // Skipped lines are no failed deletions.
  EXPECT_FALSE(Exists("arch/pendingdelete.txt"));
}

class ArchiveVersionManagerTest : public ArchivePairTest {
 protected:
  std::string Pair(const std::string& name, const std::string& json) {
    // EXPECT is used because the ASSERT macros return without a value, which doesn't compile in a
    // function returning a string.
    EXPECT_TRUE(BuildKaf(dir_.path(), dir_ / name, json));
    return dir_ / name;
  }
};

TEST_F(ArchiveVersionManagerTest, FirstArchiveInListingOrderWins) {
  // By character order "Archive_1.kaf" comes before "Archive_10.kaf", since '.' sorts below '0',
  // and "Archive_2.kaf" comes last. The shared name, which differs only in case, is in the first
  // and the last, so "one" must hide "three".
  Pair("Archive_1.kaf", R"([{"name":"DATA/Shared.bin","data":"one"},{"name":"a","data":"A"}])");
  Pair("Archive_10.kaf", R"([{"name":"b","data":"B"}])");
  Pair("Archive_2.kaf", R"([{"name":"data/shared.bin","data":"three"}])");
  auto manager = ArchiveVersionManager::Create(dir_.path());
  ASSERT_NE(manager, nullptr);
  EXPECT_EQ(manager->ArchiveCount(), 3u);
  std::string data;
  // Starting at 9 rather than 0 keeps outputs that Find never wrote from passing as a small offset
  // or size.
  uint32_t offset = 9;
  uint32_t size = 9;
  ASSERT_TRUE(manager->Find("data/SHARED.BIN", &data, &offset, &size));
  EXPECT_EQ(data, dir_ / "Archive_1.kaf.dat");
  EXPECT_EQ(Slurp(data).substr(offset, size), "one");
  EXPECT_TRUE(manager->Find("B", &data, &offset, &size));
  EXPECT_EQ(data, dir_ / "Archive_10.kaf.dat");
  EXPECT_FALSE(manager->Find("missing", &data, &offset, &size));
  // `data` still held the Archive_10 path from the previous hit, so a miss has to clear it.
  EXPECT_TRUE(data.empty());
  EXPECT_FALSE(manager->Find("", &data, &offset, &size));
  EXPECT_TRUE(Logged("Empty name"));
}

TEST_F(ArchiveVersionManagerTest, EmptyOrBrokenPairsAreDeleted) {
  // The index is well formed, but its entries hold no bytes at all, and such a pair is treated
  // like a broken one: both files are deleted and no manager is created.
  Pair("x.kaf", R"([{"name":"a","data":""},{"name":"b","data":""}])");
  EXPECT_EQ(ArchiveVersionManager::Create(dir_.path()), nullptr);
  EXPECT_FALSE(Exists("x.kaf"));
  EXPECT_FALSE(Exists("x.kaf.dat"));
  EXPECT_TRUE(Logged("No valid archive files were found in the directory: " + dir_.path() +
                     "/*.kaf"));
  ASSERT_TRUE(BuildKaf(dir_.path(), dir_ / "y.kaf", kThree, "data_one_short"));
  EXPECT_EQ(ArchiveVersionManager::Create(dir_.path()), nullptr);
  EXPECT_FALSE(Exists("y.kaf"));
}

TEST_F(ArchiveVersionManagerTest, MissingDataFileIsReported) {
  const std::string index = Pair("x.kaf", R"([{"name":"a","data":"1"}])");
  std::remove((index + ".dat").c_str());
  // Reads the index directly, without the directory cleanup, which would delete an index that has
  // no partner.
  ArchiveFile archive(index);
  EXPECT_FALSE(archive.Read());
  EXPECT_TRUE(Logged("Missing the corresponding data file for \"" + index + "\"!"));
}

TEST_F(ArchiveVersionManagerTest, CaseDifferentPairIsLoadedAndServed) {
  const std::string index = Pair("A.KAF", R"([{"name":"n","data":"bytes"}])");
  // The pair is now A.KAF and a.kaf.dat. Find must return the data file's name as it is on disk;
  // adding ".dat" to the index name would give A.KAF.dat, which no longer exists where case
  // matters.
  ASSERT_EQ(std::rename((index + ".dat").c_str(), (dir_ / "a.kaf.dat").c_str()), 0);
  auto manager = ArchiveVersionManager::Create(dir_.path());
  ASSERT_NE(manager, nullptr);
  std::string data;
  uint32_t offset = 0;
  uint32_t size = 0;
  ASSERT_TRUE(manager->Find("N", &data, &offset, &size));
  EXPECT_EQ(data, dir_ / "a.kaf.dat");
  EXPECT_EQ(size, 5u);
}

// Both archives hold "n" and x.kaf comes first, so it would normally win. It is listed for
// deletion but can't be deleted, so it must be left out and the answer must come from y.kaf.
TEST_F(ArchiveVersionManagerTest, UndeletablePendingArchiveIsSkipped) {
  Pair("x.kaf", R"([{"name":"n","data":"x"}])");
  Pair("y.kaf", R"([{"name":"n","data":"y"}])");
  dir_.Write("pendingdelete.txt", "X.KAF\n");
  Kest::TestSupport::FailingFileSystem failing;
  failing.failUnlink.insert(dir_ / "x.kaf");
  auto manager = ArchiveVersionManager::Create(dir_.path());
  ASSERT_NE(manager, nullptr);
  EXPECT_TRUE(Logged("Skipping file pending delete: \"" + (dir_ / "x.kaf") + "\""));
  std::string data;
  uint32_t offset = 0;
  uint32_t size = 0;
  ASSERT_TRUE(manager->Find("n", &data, &offset, &size));
  EXPECT_EQ(data, dir_ / "y.kaf.dat");
}

TEST_F(ArchiveVersionManagerTest, MissingFolderFails) {
  EXPECT_EQ(ArchiveVersionManager::Create(dir_ / "missing"), nullptr);
  ArchiveManager run;
  EXPECT_EQ(run.GetVersionManager(dir_.path(), "proj", 0x01000002), nullptr);
  EXPECT_TRUE(Logged("Failed to create file system manager for project \"proj\" and release 1.0.0.2"));
  dir_.MakeDir("projects/proj/filearchives/1.0.0.2");
  EXPECT_TRUE(BuildKaf(dir_.path(), dir_ / "projects/proj/filearchives/1.0.0.2/a.kaf",
                       R"([{"name":"n","data":"x"}])"));
  // The same ArchiveManager failed for this release above, so a failure must not be remembered. A
  // success is: the next call returns the same pointer.
  ArchiveVersionManager* manager = run.GetVersionManager(dir_.path(), "proj", 0x01000002);
  ASSERT_NE(manager, nullptr);
  EXPECT_EQ(run.GetVersionManager(dir_.path(), "proj", 0x01000002), manager);
}

}  // namespace
}  // namespace Kest::KUPS::Reader
