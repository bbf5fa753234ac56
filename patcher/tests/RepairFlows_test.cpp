// The repair and verification flows: the install steps with their lines,
// the rechunker's worker count, and the stand-alone repair run over the
// in-memory file system with a local manifest copy and a real database.
#include "patcher/RepairFlows.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "foundation/tests/FilesTestSupport.h"
#include "patcher/base/tests/MemoryFileSystem.h"
#include "patcher/base/tests/PatcherTestSupport.h"
#include "patcher/database/tests/FaultyVfs.h"
#include "patcher/manifest/Manifest.h"
#include "patcher/manifest/tests/ManifestFixture.h"
#include "patcher/pipeline/tests/ThreadNames.h"
#include "patcher/rechunk/Rechunker.h"

namespace Kest {
namespace {

using ManifestTesting::FileSpec;
using PatcherTesting::FaultRule;
using PatcherTesting::FsFault;
using PatcherTesting::FsOp;
using PatcherTesting::MemoryFileSystem;
using PatcherTesting::RecordingCallback;

// WriteManifest stores the manifest here and Request names it as the local copy, so a run reads it
// from the memory file system.
constexpr char kManifestCopy[] = "/data/release.manifest";

// Files a.bin and b.bin with set 0 (version 2), signed with the RSA
// test key; written to the memory file system's manifest copy. Returns the
// manifest's URL, named by its id.
std::string WriteManifest(MemoryFileSystem& fs) {
  ManifestTesting::BodySpec body;
  body.bundles = std::vector<ManifestTesting::BundleSpec>{};
  body.tags = std::vector<ManifestTesting::TagSpec>{};
  body.keys = std::vector<ManifestTesting::KeySpec>{};
  body.chunkingParameterSets = std::vector<ManifestTesting::ParamsSpec>{{0, 2, 1024, 4096, 16384}};
  body.directories = std::vector<ManifestTesting::DirectorySpec>{{1, 0, "unused"}};
  body.files = std::vector<FileSpec>{FileSpec{.id = 1, .name = "a.bin"}, FileSpec{.id = 2, .name = "b.bin"}};
  ManifestTesting::FileOptions options;
  // The same test key is set as verification key in Options, which lets the runs accept this
  // manifest.
  options.signingKey = ManifestTesting::TestKey("RSA");
  const std::vector<uint8_t> bytes = ManifestTesting::BuildManifestFile(ManifestTesting::BuildBody(body), options);
  auto manifest = ReadManifest(bytes.data(), bytes.size(), nullptr);
  // A check that doesn't return, since a fatal assertion can't be used in a function with a
  // result. The file name below therefore falls back to id 0 on failure.
  EXPECT_FALSE(manifest.IsFailure()) << manifest.GetFailure().GetMessage();
  fs.AddFile(kManifestCopy, std::string(bytes.begin(), bytes.end()));
  char name[40];
  std::snprintf(name, sizeof name, "%016" PRIX64 ".manifest", manifest.IsFailure() ? 0 : manifest.GetValue()->ManifestId());
  // Host names under .invalid never resolve, so a run that tried to download instead of using the
  // local copy couldn't succeed.
  return std::string("https://cdn.invalid/product/releases/") + name;
}

// Clears the file system's call hook when it goes, however a test pass ends.
struct HookReset {
  MemoryFileSystem& fs;
  // A hook may capture locals of the test body by reference, while the fixture's file system
  // outlives that body. Without the reset a later call could reach locals that are gone.
  ~HookReset() { fs.SetCallHook(nullptr); }
};

// Makes bytes that vary over the whole file. The term i * 31 alone would repeat after 256 bytes;
// the second term shifts each block of 128 by another 17, so the pattern repeats only after 32768
// bytes, more than any file here has.
std::string Filler(size_t size, char seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + i * 31 + (i >> 7) * 17);
  return bytes;
}

// The install and the manifest copy live in the memory file system, while the database is a real
// file in a temporary folder. Faults of the first are injected through fs; the journal of the
// second is looked up on the real disk.
class RepairFlowTest : public ::testing::Test {
 protected:
  ChunkPatcher::Options Options() {
    ChunkPatcher::Options options;
    options.manifestVerificationKey = ManifestTesting::TestKey("RSA");
    options.logger = {log.Callback(), 1};
    // Without retries an injected fault ends the run at its first occurrence.
    options.retries = 0;
    return options;
  }
  RepairRequest Request(bool full = false) {
    RepairRequest request;
    request.manifestUrl = url;
    request.installRoot = "/install";
    request.databasePath = dir / "patch.db";
    request.manifestPath = kManifestCopy;
    request.fullRepair = full;
    return request;
  }
  std::vector<std::string> Messages() const {
    std::vector<std::string> messages;
    for (const auto& record : log.Records()) messages.push_back(record.message);
    return messages;
  }
  bool Logged(const std::string& prefix) const {
    for (const std::string& message : Messages()) {
      // rfind with position 0 can match only at the start, which makes this a prefix test.
      if (message.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }
  size_t ChunkRows(const std::string& path) { return ChunkIds(path).size(); }
  // The chunk ids recorded for `path`, by offset; read without the
  // unclean-close check, so a journal left behind stays.
  std::vector<uint64_t> ChunkIds(const std::string& path) {
    PatchDatabase::Options options;
    // With the check on, opening could act on the leftover journal, and the tests that look for
    // the journal after reading the rows would no longer see what the run left.
    options.uncleanCloseCheck = false;
    options.readOnly = true;
    auto opened = OpenPatchDatabase(dir / "patch.db", options);
    EXPECT_FALSE(opened.IsFailure());
    std::vector<uint64_t> ids;
    // The failure is already noted above; the empty list keeps GetValue from being called on it.
    if (opened.IsFailure()) return ids;
    EXPECT_FALSE(opened.GetValue()
                     ->SelectChunks(PathId(path), 0, PatchDatabase::kAllOffsets,
                                    [&](const PatchDatabase::ChunkRow& row) -> MaybeType<Failure, void> {
                                      ids.push_back(row.chunkId);
                                      return kSuccess;
                                    })
                     .IsFailure());
    return ids;
  }

  TestSupport::TempDir dir;
  MemoryFileSystem fs;
  RecordingCallback log;
  // Has to come after fs, because its initializer writes the manifest into that file system.
  std::string url = WriteManifest(fs);
};

TEST(RechunkerWorkers, ByDriveType) {
  MemoryFileSystem fs;
  RecordingCallback log;
  const PatchLogger logger{log.Callback(), 0};
  struct Case {
    DriveMediaType type;
    uint32_t threads;
    uint8_t workers;
  } cases[] = {{DriveMediaType::SSD, 6, 6},         {DriveMediaType::SSD, 64, 32}, {DriveMediaType::SSD, 0, 1},
               {DriveMediaType::HDD, 6, 1},         {DriveMediaType::Unspecified, 6, 1}};
  for (const Case& c : cases) {
    // On an SSD the worker count follows the thread count within 1 to 32: 64 threads give 32
    // workers and 0 give 1. Other drive types get one worker whatever the thread count.
    fs.SetDriveMediaType(c.type);
    EXPECT_EQ(RechunkerWorkerCount(fs, "/install", logger, c.threads), c.workers) << c.threads;
  }
  EXPECT_TRUE(log.Records().empty());
  // If the drive type can't be determined, the count falls back to the single worker of a slow
  // drive, and the only trace is one warning.
  fs.InjectFault({FsOp::GetDriveMediaType, "", 0, -1, PatcherTesting::FsFault::AccessDenied});
  EXPECT_EQ(RechunkerWorkerCount(fs, "/install", logger, 6), 1);
  const auto records = log.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, kPatchLogWarning);
  EXPECT_EQ(records[0].message.rfind("Couldn't check physical drive type for install path /install: ", 0), 0u)
      << records[0].message;
}

TEST_F(RepairFlowTest, CleanInstallRepairsNothingAndTimesTheRun) {
  fs.AddDirectory("/install");
  // Counted beforehand, so that threads of this name which already exist in the process don't
  // disturb the comparison.
  const size_t chunkDownloaders = PipelineTesting::CountThreadsNamed("ChunkDownloader");
  {
    ChunkPatcher patcher(fs, Options());
    const auto result = patcher.RunRepair(Request(), nullptr);
    ASSERT_FALSE(result.IsFailure()) << result.GetFailure().GetMessage() << ::testing::PrintToString(Messages());
    // Compared while the patcher still lives: its destructor would otherwise end its threads and
    // hide that a repair had started some.
    EXPECT_EQ(PipelineTesting::CountThreadsNamed("ChunkDownloader"), chunkDownloaders);
  }
  bool timed = false;
  for (const std::string& message : Messages()) {
    timed |= std::regex_match(message, std::regex("Repair completed in [0-9]+\\.[0-9] secs"));
    // The folder and the new database are both empty and so agree, although the manifest names two
    // files. No repair step may start, and hence no line may announce one.
    EXPECT_EQ(message.find("Performing"), std::string::npos) << message;
  }
  EXPECT_TRUE(timed) << ::testing::PrintToString(Messages());
}

TEST_F(RepairFlowTest, FullAndPartialRepairsRecordFiles) {
  // Neither file has a row in the database, which is what makes them extra; the manifest names
  // them, which is what saves them from deletion.
  fs.AddFile("/install/a.bin", Filler(20000, 1));
  fs.AddFile("/install/b.bin", Filler(9000, 2));
  fs.AddFile("/install/stray.txt", "x");
  ChunkPatcher patcher(fs, Options());
  // Partial: both files are extra and wanted, so rechunked; stray.txt goes.
  ASSERT_FALSE(patcher.RunRepair(Request(), nullptr).IsFailure());
  EXPECT_GT(ChunkRows("a.bin"), 0u);
  EXPECT_GT(ChunkRows("b.bin"), 0u);
  EXPECT_FALSE(fs.Contains("/install/stray.txt"));
  EXPECT_TRUE(Logged("Verification: File a.bin is not part of the install"));
  EXPECT_TRUE(Logged("Repair: Deleting file stray.txt from disk"));
  // Full: the clean install is rechunked again, file by file.
  const int opens = fs.CallCount(FsOp::OpenForRead);
  ASSERT_FALSE(patcher.RunRepair(Request(true), nullptr).IsFailure());
  EXPECT_EQ(fs.CallCount(FsOp::OpenForRead) - opens, 3);  // the manifest copy and the two files
}

// A run cut before it synced leaves the journal; the rows it wrote cannot
// be trusted then, so a partial repair rebuilds them from the bytes on disk
// even where size and time still agree.
TEST_F(RepairFlowTest, PartialRepairAfterAnUncleanCloseRechunksFilesThatLookUnchanged) {
  fs.AddFile("/install/a.bin", Filler(20000, 1));
  fs.AddFile("/install/b.bin", Filler(9000, 2));
  // The database lies on the real disk: its removals go there too.
  fs.AddDirectory(dir.path());
  // Repeats removals under the temporary folder on the real disk, where the database and its
  // journal are. The added slash keeps a neighbouring folder whose name merely begins the same
  // from matching.
  fs.SetCallHook([this](FsOp op, const std::string& path) {
    if (op == FsOp::RemoveFile && path.rfind(dir.path() + "/", 0) == 0) std::filesystem::remove(path);
  });
  const HookReset reset{fs};
  ChunkPatcher patcher(fs, Options());
  // Fails the sync that comes after the rows were written, so the run ends with rows in the
  // database and its journal still on disk.
  fs.InjectFault({FsOp::SyncFileSystem, "", 0, 1, FsFault::DiskFull});
  ASSERT_TRUE(patcher.RunRepair(Request(), nullptr).IsFailure());
  // Otherwise the fault could still be in place for the second run, which has to succeed.
  fs.ClearFaults();
  ASSERT_TRUE(std::filesystem::exists(dir / "patch.db-journal"));
  // Read through ChunkIds, which leaves the journal in place for the second run to find.
  const std::vector<uint64_t> recorded = ChunkIds("a.bin");
  ASSERT_FALSE(recorded.empty());

  fs.AddFile("/install/a.bin", std::string(20000, '\0'));  // same size, same time
  const auto repaired = patcher.RunRepair(Request(), nullptr);
  ASSERT_FALSE(repaired.IsFailure()) << repaired.GetFailure().GetMessage();
  EXPECT_FALSE(std::filesystem::exists(dir / "patch.db-journal"));
  const std::vector<uint64_t> rebuilt = ChunkIds("a.bin");
  EXPECT_FALSE(rebuilt.empty());
  // The chunk ids depend on the content, so zeros instead of the filler have to give other ones.
  // Equal ids would mean that the old rows had been trusted because size and time matched.
  EXPECT_NE(rebuilt, recorded);
  EXPECT_GT(ChunkRows("b.bin"), 0u);
}

TEST_F(RepairFlowTest, FailuresBeforeTheListing) {
  fs.AddDirectory("/install");
  ChunkPatcher patcher(fs, Options());
  RepairRequest badDatabase = Request();
  // SQLite creates a missing database file but not the folders above it, so opening fails.
  badDatabase.databasePath = dir / "no/such/folder/patch.db";
  const auto failed = patcher.RunRepair(badDatabase, nullptr);
  ASSERT_TRUE(failed.IsFailure());
  EXPECT_EQ(std::string(failed.GetFailure().GetMessage()).rfind("Error loading patch database: ", 0), 0u)
      << failed.GetFailure().GetMessage();
  // The run stopped at the database, before it looked at the install folder.
  EXPECT_EQ(fs.CallCount(FsOp::ListFiles), 0);

  RepairRequest badUrl = Request();
  for (const char* bad : {"file:///etc/passwd", "ftp://host/a/b/1.manifest"}) {
    badUrl.manifestUrl = bad;
    const auto refused = patcher.RunRepair(badUrl, nullptr);
    ASSERT_TRUE(refused.IsFailure());
    EXPECT_EQ(std::string(refused.GetFailure().GetMessage()), std::string("Unsupported manifest URL: ") + bad);
  }

  // Taken here so that the last check can show that a run without a key is refused before it opens
  // even the local manifest copy.
  const int opens = fs.CallCount(FsOp::OpenForRead);
  ChunkPatcher::Options unsigned_ = Options();
  unsigned_.manifestVerificationKey = nullptr;
  ChunkPatcher keyless(fs, unsigned_);
  const auto noKey = keyless.RunRepair(Request(), nullptr);
  ASSERT_TRUE(noKey.IsFailure());
  EXPECT_STREQ(noKey.GetFailure().GetMessage(), "Release manifests can't be verified: no verification key");
  EXPECT_EQ(fs.CallCount(FsOp::OpenForRead), opens);
}

TEST_F(RepairFlowTest, InstallStepsLogTheirLines) {
  fs.AddFile("/install/a.bin", Filler(5000, 3));
  auto manifestBytes = fs.ReadFile(kManifestCopy);
  auto manifest = ReadManifest(reinterpret_cast<const uint8_t*>(manifestBytes->data()), manifestBytes->size(), nullptr);
  ASSERT_FALSE(manifest.IsFailure());
  auto database = OpenPatchDatabase(":memory:", {});
  ASSERT_FALSE(database.IsFailure());
  ChunkPatcher patcher(fs, Options());
  InstallContext context = patcher.NewInstallContext({});
  // A plain pointer: manifest keeps the ownership and has to outlive the context.
  context.manifest = manifest.GetValue().get();
  Rechunker rechunker(1, {}, "/install", fs);
  // Repair hands the files to be chunked to this function. It holds a reference to rechunker,
  // which therefore has to live as long as the context is used.
  context.rechunk = [&](const std::string& path, const ChunkingParams& params, uint32_t type,
                        std::vector<uint8_t> key) { return rechunker.Queue(path, params, type, std::move(key)); };
  InstallRequest request{"/install", "", {}, false};
  auto verified = context.Verify(request, *database.GetValue(), nullptr);
  ASSERT_FALSE(verified.IsFailure());
  EXPECT_EQ(verified.GetValue().extraFiles, std::vector<std::string>{"a.bin"});
  EXPECT_TRUE(Logged("Verifying install /install"));
  EXPECT_TRUE(Logged("Verification: File a.bin is not part of the install"));
  ASSERT_FALSE(context.Repair(request, verified.GetValue(), *database.GetValue(), false, nullptr)
                   .IsFailure());
  EXPECT_TRUE(Logged("Performing partial repair of install at /install"));
  // Uses the result of the first verification again; the full flag alone turns the same input into
  // a full repair.
  ASSERT_FALSE(context.Repair(request, verified.GetValue(), *database.GetValue(), true, nullptr)
                   .IsFailure());
  EXPECT_TRUE(Logged("Performing full repair of install at /install"));
  auto row = database.GetValue()->SelectFile(PathId("a.bin"));
  ASSERT_FALSE(row.IsFailure());
  EXPECT_EQ(row.GetValue().size, 5000u);

  fs.InjectFault({FsOp::RemoveFile, "", 0, -1, PatcherTesting::FsFault::AccessDenied});
  fs.AddFile("/install/stray", "x");
  // No retries and no delay, so that the failing removal is reported at once.
  context.retry = {0, 0.0};
  auto again = context.Verify(request, *database.GetValue(), nullptr);
  // Verifying only lists the stray file and so isn't touched by the removal fault; the failure
  // belongs to Repair, which has to delete it.
  ASSERT_FALSE(again.IsFailure());
  const auto failed = context.Repair(request, again.GetValue(), *database.GetValue(), false, nullptr);
  ASSERT_TRUE(failed.IsFailure());
  EXPECT_EQ(std::string(failed.GetFailure().GetMessage()).rfind("Error rebuilding patch database: Error deleting extra file stray: ", 0), 0u)
      << failed.GetFailure().GetMessage();
}

// A run that wrote to the root syncs its file system while the database is
// still open (its journal on disk), then closes the database. A sync or a
// closing compaction that fails ends the run with the reason and leaves the
// journal, so that the next run rebuilds the database from the disk.
TEST_F(RepairFlowTest, TheRootIsSyncedBeforeTheDatabaseClosesAndAFailureEndsTheRun) {
  namespace vfs = DatabaseTesting::FaultyVfsPlans;
  ASSERT_NE(vfs::FaultyVfs(), nullptr);
  const std::string database = dir / "patch.db";
  const std::string journal = database + "-journal";
  // The database lies on the real disk; its replacement goes through the
  // memory file system, where its folder must exist.
  fs.AddDirectory(std::filesystem::path(database).parent_path().string());
  auto manifestBytes = fs.ReadFile(kManifestCopy);
  auto manifest = ReadManifest(reinterpret_cast<const uint8_t*>(manifestBytes->data()), manifestBytes->size(), nullptr);
  ASSERT_FALSE(manifest.IsFailure());
  ChunkPatcher patcher(fs, Options());
  Rechunker rechunker(1, {}, "/install", fs);
  const auto update = [&] {
    InstallContext context = patcher.NewInstallContext({});
    context.manifest = manifest.GetValue().get();
    // Sends this database's file access through the faulty VFS, where a FaultPlan can make its
    // writes and syncs fail. The repair below doesn't do this, so its case can only use a fault of
    // the memory file system.
    context.database.vfsName = vfs::FaultyVfs();
    context.rechunk = [&](const std::string& path, const ChunkingParams& params, uint32_t type,
                          std::vector<uint8_t> key) { return rechunker.Queue(path, params, type, std::move(key)); };
    return context.UpdateInstall({"/install", database, {}, true}, nullptr);
  };
  const auto repair = [&] { return patcher.RunRepair(Request(), nullptr); };
  // A case sets either sync or close, which decides whether the run fails at the root's sync or in
  // the closing of the database after it.
  struct Case {
    const char* name;
    std::function<MaybeType<Failure, void>()> run;
    std::optional<FaultRule> sync;  // a failure of the root's sync
    vfs::FaultPlan close;           // a failure met once the root is synced
    const char* message;            // the start of the run's failure
  };
  // The numbers in the last two messages are SQLite result codes: SQLITE_FULL is 13, and
  // SQLITE_IOERR_FSYNC is 10 + 4 * 256 = 1034.
  const Case cases[] = {
      {"a repair whose sync fails", repair, FaultRule{FsOp::SyncFileSystem, "", 0, 1, FsFault::DiskFull}, {},
       "Error writing install /install to disk: "},
      {"an update whose sync fails", update, FaultRule{FsOp::SyncFileSystem, "", 0, 1, FsFault::DiskFull}, {},
       "Error writing install /install to disk: "},
      {"an update whose compaction cannot write", update, std::nullopt,
       {vfs::FaultPoint::MainWrite, SQLITE_FULL, ENOSPC, 0, 1},
       "Error closing patch database: Error compacting database: SQL error: 13 - database or disk is full"},
      {"an update whose compaction cannot sync", update, std::nullopt,
       {vfs::FaultPoint::MainSync, SQLITE_IOERR_FSYNC, EIO, 0, 1},
       "Error closing patch database: Error compacting database: SQL error: 1034 - disk I/O error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without a database and journal, so that what it finds afterwards comes from
    // its own runs. Removing a file that doesn't exist is no error here.
    std::filesystem::remove(database);
    std::filesystem::remove(journal);
    fs.AddFile("/install/a.bin", Filler(20000, 1));
    fs.AddFile("/install/b.bin", Filler(9000, 2));
    std::vector<bool> journalAtSync;
    std::optional<vfs::PlanGuard> armed;
    fs.SetCallHook([&](FsOp op, const std::string&) {
      if (op != FsOp::SyncFileSystem) return;
      // Noted at the moment of the sync, as this is the only point where the order can be seen: a
      // database closed earlier would have removed its journal already.
      journalAtSync.push_back(std::filesystem::exists(journal));
      // The plan is armed only at the first sync, so the database writes before it succeed and the
      // fault hits the closing compaction. The size check keeps the sync of the second run from
      // arming it again.
      if (journalAtSync.size() == 1 && c.close.point != vfs::FaultPoint::None) armed.emplace(c.close);
    });
    // Declared after journalAtSync and armed, so it is destroyed first and clears the hook while
    // both still exist.
    const HookReset reset{fs};
    if (c.sync) fs.InjectFault(*c.sync);
    const auto failed = c.run();
    // Disarms the plan before the next run, which has to close its database without a fault.
    armed.reset();
    fs.ClearFaults();
    ASSERT_TRUE(failed.IsFailure());
    EXPECT_EQ(std::string(failed.GetFailure().GetMessage()).rfind(c.message, 0), 0u) << failed.GetFailure().GetMessage();
    EXPECT_TRUE(std::filesystem::exists(journal));
    // The next run finds the journal, rebuilds the database and closes it.
    const auto again = c.run();
    ASSERT_FALSE(again.IsFailure()) << again.GetFailure().GetMessage();
    EXPECT_FALSE(std::filesystem::exists(journal));
    // Exactly two entries, one sync for each run, both with the journal present. The failed sync
    // counts as well, since the hook sees that call too.
    EXPECT_EQ(journalAtSync, (std::vector<bool>{true, true}));
  }
}

}  // namespace
}  // namespace Kest
