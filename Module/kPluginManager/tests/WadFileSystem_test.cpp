/*
 * Checks how mounted archives are served as files through the chain of file providers. The fixture
 * registers the default provider first and the WAD provider second, and that order lets files on
 * disk win over archived ones. Archive entries are named by full paths under the temporary folder,
 * so the same path can be looked up on disk and in an archive. Tests mount archives through fs_,
 * then read either through the whole chain with Served or from the WAD provider alone with
 * Provider.
 */
#include "Module/kPluginManager/WadFileSystem.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Module/kPluginManager/tests/WadTestSupport.h"
#include "foundation/FileProvider.h"
#include "foundation/tests/CapturedLog.h"
#include "foundation/tests/FilesTestSupport.h"

namespace Kest::Client {
namespace {

using TestSupport::BuildWad;
using TestSupport::TestWadKey;
using TestSupport::WadArchiveBytes;
using TestSupport::WadEntry;

std::string ReadAll(Stream& stream) {
  std::string text(static_cast<size_t>(stream.GetSize()), '\0');
  stream.Read(text.data(), 1, text.size());
  return text;
}

// The default provider, then the WAD provider of fs_, as the start-up
// registers them.
class WadFileSystemTest : public ::testing::Test {
 protected:
  // The provider list is shared by the whole process, so it is emptied first. The default provider
  // then takes index 0 and the WAD provider index 1, which Provider() depends on.
  void SetUp() override {
    ClearFileProviders();
    RegisterFileProvider(&GetDefaultFileProvider());
    fs_ = std::make_unique<WadFileSystem>();
    fs_->RegisterProvider();
    SetFileSystemReady(true);
  }
  // Empties the list before fs_ goes, so no lookup can reach its provider afterwards. Some tests
  // have already reset fs_; a second reset does nothing.
  void TearDown() override {
    ClearFileProviders();
    fs_.reset();
  }

  // Writes an archive of entries (paths under the temporary folder) and
  // returns its path.
  std::string Archive(const std::string& name, const std::vector<WadEntry>& entries) {
    return Archive(name, BuildWad(entries).bytes);
  }
  std::string Archive(const std::string& name, const std::vector<uint8_t>& bytes) {
    return dir_.Write(name, std::string(bytes.begin(), bytes.end()));
  }
  // Passes the logging callback, so a corrupt chunk leaves an error line that a test can capture.
  bool Mount(const std::string& path) { return fs_->Mount(path, LogWadChunkCorruption, TestWadKey()); }
  // Gives the full path used both as the entry's name in an archive and for the lookup; the two
  // must hash alike for the entry to be found.
  std::string In(const std::string& relative) const { return dir_ / relative; }
  // The content served through the providers, or "<none>".
  std::string Served(const std::string& path, const char* mode = "rb") {
    std::unique_ptr<Stream> stream = OpenFileThroughProviders(path.c_str(), mode);
    return stream ? ReadAll(*stream) : "<none>";
  }

  Kest::TestSupport::TempDir dir_;
  std::unique_ptr<WadFileSystem> fs_;
  // Goes past the default provider, so a file on disk cannot answer in its place. Valid only while
  // the WAD provider is still registered second.
  WadFileProvider& Provider() { return *static_cast<WadFileProvider*>(GetFileProvider(1)); }
};

// The mode must be exactly "r", "rb" or "rt"; a plus sign, upper case or an empty mode is refused,
// so archived files cannot be opened for writing.
TEST_F(WadFileSystemTest, ProviderServesOnlyReadModesAndReadAccess) {
  ASSERT_TRUE(Mount(Archive("a.wad", {{In("f.txt"), "archived"}})));
  struct Case {
    const char* mode;
    bool opens;
  } modes[] = {{"r", true},  {"rb", true},  {"rt", true},  {"r+", false}, {"rb+", false},
               {"wb", false}, {"a", false}, {"RB", false}, {"", false}};
  for (const Case& c : modes) {
    SCOPED_TRACE(c.mode);
    std::unique_ptr<Stream> stream = Provider().Open(In("f.txt").c_str(), c.mode);
    EXPECT_EQ(stream != nullptr, c.opens);
    if (stream) {
      EXPECT_STREQ(stream->GetPath(), In("f.txt").c_str());
      EXPECT_EQ(ReadAll(*stream), "archived");
    }
  }
  // The access values are the usual bits: 0 asks for existence, 4 for reading, 2 for writing and 1
  // for execution. 6 fails because it includes writing.
  for (const auto& [access, answer] : std::vector<std::pair<int, int>>{{0, 0}, {4, 0}, {2, -1}, {6, -1}, {1, -1}}) {
    EXPECT_EQ(Provider().CheckAccess(In("F.TXT").c_str(), access), answer) << access;
  }
  EXPECT_EQ(Provider().CheckAccess(In("g.txt").c_str(), 0), -1);
  EXPECT_EQ(Provider().OpenDirectory(In("*").c_str(), 0), nullptr);
  // Case and slash direction of the lookup do not matter.
  EXPECT_EQ(Served(dir_.path() + "\\F.txt"), "archived");
}

// disk.txt is both on disk and in the first archive, and the disk copy is served. both.txt is in
// both archives and comes from the one mounted first; only2.txt shows that the search goes on to
// the second.
TEST_F(WadFileSystemTest, DiskWinsThenEarlierMountsWin) {
  dir_.Write("disk.txt", "from disk");
  ASSERT_TRUE(Mount(Archive("1.wad", {{In("disk.txt"), "first"}, {In("both.txt"), "first"}})));
  ASSERT_TRUE(Mount(Archive("2.wad", {{In("both.txt"), "second"}, {In("only2.txt"), "second"}})));
  EXPECT_EQ(Served(In("disk.txt")), "from disk");
  EXPECT_EQ(Served(In("both.txt")), "first");
  EXPECT_EQ(Served(In("only2.txt")), "second");
  EXPECT_EQ(Served(In("nowhere.txt")), "<none>");
}

TEST_F(WadFileSystemTest, CorruptEarlierCopyIsLoggedAndTheLaterServed) {
  WadArchiveBytes broken = BuildWad({{In("x.png"), "good bytes", 0}});
  // Changes the chunk's data and not the signed table, so the archive still mounts and the damage
  // is found only on reading.
  broken.bytes[broken.dataOffsets[0]] ^= 0x40;
  const std::string first = Archive("first.wad", broken.bytes);
  ASSERT_TRUE(Mount(first));
  // The access check answers from the table without verifying the chunk, so it can succeed for a
  // file that Open then fails to deliver.
  EXPECT_EQ(Provider().CheckAccess(In("x.png").c_str(), 4), 0);
  EXPECT_EQ(Provider().Open(In("x.png").c_str(), "rb"), nullptr);
  ASSERT_TRUE(Mount(Archive("second.wad", {{In("x.png"), "good bytes"}})));
  // Starts after the direct Open above, so the one expected error belongs to the lookup that moves
  // on to the second archive.
  CapturedLog log;
  EXPECT_EQ(Served(In("x.png")), "good bytes");
  std::vector<std::string> errors;
  for (const CapturedLog::Line& line : log.Lines()) {
    if (line.level == kLogError) errors.push_back(line.message);
    EXPECT_EQ(line.categories, kLogDbg);
  }
  EXPECT_EQ(errors, std::vector<std::string>{
                        "Data corruption detected. WadFile chunk verification failed: " + first +
                        " chunk " + std::to_string(WadPathHash(In("x.png")))});
}

// An open stream must not depend on the archive it came from: it is read only after the unmount,
// the clearing of the providers and the end of the file system.
TEST_F(WadFileSystemTest, StreamsOutliveTheirArchive) {
  const std::string path = Archive("a.wad", {{In("keep.txt"), std::string(5000, 'k')}});
  ASSERT_TRUE(Mount(path));
  std::unique_ptr<Stream> stream = OpenFileThroughProviders(In("keep.txt").c_str(), "rb");
  ASSERT_NE(stream, nullptr);
  ASSERT_TRUE(fs_->Unmount(path));
  EXPECT_EQ(Served(In("keep.txt")), "<none>");
  ClearFileProviders();
  fs_.reset();
  EXPECT_EQ(ReadAll(*stream), std::string(5000, 'k'));
}

// Mounting the same path twice gives two entries, and one Unmount removes the earliest: {a, b, a}
// becomes {b, a}, and the remaining mount still serves the file. Unlike the paths inside an
// archive, mount paths are compared with case and slash direction.
TEST_F(WadFileSystemTest, UnmountMatchesThePathExactlyOncePerCall) {
  const std::string a = Archive("A.wad", {{In("a"), "a"}});
  const std::string b = Archive("b.wad", {{In("b"), "b"}});
  ASSERT_TRUE(Mount(a));
  ASSERT_TRUE(Mount(b));
  ASSERT_TRUE(Mount(a));
  EXPECT_EQ(fs_->MountedPaths(), (std::vector<std::string>{a, b, a}));
  std::string otherCase = dir_.path() + "/a.wad";
  std::string otherSlash = dir_.path() + "\\A.wad";
  EXPECT_FALSE(fs_->Unmount(otherCase));
  EXPECT_FALSE(fs_->Unmount(otherSlash));
  EXPECT_TRUE(fs_->Unmount(a));
  EXPECT_EQ(fs_->MountedPaths(), (std::vector<std::string>{b, a}));
  EXPECT_EQ(Served(In("a")), "a");
  EXPECT_TRUE(fs_->Unmount(a));
  EXPECT_FALSE(fs_->Unmount(a));
  EXPECT_EQ(Served(In("a")), "<none>");
  EXPECT_EQ(fs_->MountedPaths(), std::vector<std::string>{b});
}

// Tries a changed table byte, a missing file and a null key. None of them may add an entry or
// disturb the archive already mounted.
TEST_F(WadFileSystemTest, FailedMountChangesNothing) {
  const std::string a = Archive("a.wad", {{In("a"), "a"}});
  ASSERT_TRUE(Mount(a));
  std::vector<uint8_t> bad = BuildWad({{In("a"), "other"}}).bytes;
  bad[kWadHeaderSize] ^= 1;
  EXPECT_FALSE(Mount(Archive("bad.wad", bad)));
  EXPECT_FALSE(Mount(In("missing.wad")));
  EXPECT_FALSE(fs_->Mount(Archive("nokey.wad", {{In("a"), "b"}}), {}, nullptr));
  EXPECT_EQ(fs_->MountedPaths(), std::vector<std::string>{a});
}

TEST_F(WadFileSystemTest, NothingServedWithoutMountsOrFileSystem) {
  EXPECT_EQ(Provider().Open(In("a").c_str(), "rb"), nullptr);
  EXPECT_EQ(Provider().CheckAccess(In("a").c_str(), 0), -1);
  ASSERT_TRUE(Mount(Archive("a.wad", {{In("a"), "a"}})));
  // A provider that was never registered. It finds the file system through the current instance,
  // so once fs_ is gone it has to answer "not found" and not use the old one.
  WadFileProvider orphan;
  fs_.reset();
  EXPECT_EQ(WadFileSystem::Current(), nullptr);
  EXPECT_EQ(orphan.Open(In("a").c_str(), "rb"), nullptr);
  EXPECT_EQ(orphan.CheckAccess(In("a").c_str(), 0), -1);
}

// An archive can itself come from a mounted archive.
TEST_F(WadFileSystemTest, ArchiveInsideAnArchive) {
  const std::vector<uint8_t> inner = BuildWad({{In("deep.txt"), "deep"}}).bytes;
  // The inner archive exists only as an entry of the outer one, so the second Mount succeeds only
  // if archives themselves are opened through the providers. The outer one must be mounted first.
  ASSERT_TRUE(Mount(Archive("outer.wad", {{In("inner.wad"), std::string(inner.begin(), inner.end())}})));
  ASSERT_TRUE(Mount(In("inner.wad")));
  EXPECT_EQ(Served(In("deep.txt")), "deep");
}

// A file handle left open by each cycle would in time hit the process's limit and make a later
// Mount fail; the ASSERT stops at that first failure.
TEST_F(WadFileSystemTest, ManyMountCyclesKeepNothing) {
  const std::string path = Archive("a.wad", {{In("a"), "a"}, {In("b"), "b", 0}});
  for (int i = 0; i < 10000; ++i) {
    ASSERT_TRUE(Mount(path));
    ASSERT_TRUE(fs_->Unmount(path));
  }
  EXPECT_TRUE(fs_->MountedPaths().empty());
}

}  // namespace
}  // namespace Kest::Client
