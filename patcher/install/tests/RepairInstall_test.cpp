// The install verifier and the repair executor over the in-memory file
// system, an in-memory patch database, a small manifest and a real
// rechunker.
#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "patcher/base/FailureCode.h"
#include "patcher/base/tests/MemoryFileSystem.h"
#include "patcher/base/tests/PatcherTestSupport.h"
#include "patcher/install/InstallVerifier.h"
#include "patcher/install/KeptChunks.h"
#include "patcher/install/RepairExecutor.h"
#include "patcher/install/UpdatePlan.h"
#include "patcher/manifest/tests/ManifestFixture.h"
#include "patcher/rechunk/Rechunker.h"

namespace Kest {
namespace {

using ManifestTesting::FileSpec;
using PatcherTesting::FsOp;
using PatcherTesting::MemoryFileSystem;
using PatcherTesting::RecordingCallback;

// Rows, manifest paths and verification results are relative to this root, while calls on the file
// system take the full path, so the tests join the two by hand.
constexpr char kRoot[] = "/install";
// Doubles as set 0 of the test manifests and as the chunking columns Record writes. The two have
// to agree, or a recorded file would be reported with inconsistent chunking parameters.
constexpr ChunkingParams kParams{2, 1024, 4096, 16384};

// Xorshift generator that depends on the seed alone, so a test can rebuild the expected content
// instead of storing it. A longer string from the same seed starts with the shorter one:
// Bytes(30000, 2) is Bytes(29000, 2) with 1000 bytes appended.
std::string Bytes(size_t size, uint32_t seed) {
  std::string bytes(size, '\0');
  // Xorshift never leaves a state of zero. The multiplication and the added 1 give a nonzero start
  // for the small seeds used here; seed 1 starts at 2654435762.
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return bytes;
}

// Directory a (1) and a/b (2); set 0; files a/b/one.bin, two.bin, v4.dat (set 2,
// version 4), link, pak.pak (type 1) and tagged.fr (tag fr only).
std::unique_ptr<Manifest> RepairManifest() {
  // Verify selects the tag en, so five of these six files count as wanted and tagged.fr does not.
  // A failed read is reported here and comes back as null, which SetUp then asserts on.
  ManifestTesting::BodySpec body;
  body.bundles = std::vector<ManifestTesting::BundleSpec>{};
  body.tags = std::vector<ManifestTesting::TagSpec>{{1, "en"}, {2, "fr"}};
  body.keys = std::vector<ManifestTesting::KeySpec>{{5, std::vector<uint8_t>(32, 7)}};
  // Set 0 is kParams. Set 2 differs from it only in its first value, 4 instead of 2, which is the
  // version the repair reports as unsupported when it meets v4.dat.
  body.chunkingParameterSets = std::vector<ManifestTesting::ParamsSpec>{
      {0, kParams.hashType, kParams.minimumSize, kParams.averageSize, kParams.maximumSize}, {2, 4, 1024, 4096, 16384}};
  body.directories = std::vector<ManifestTesting::DirectorySpec>{{1, 0, "a"}, {2, 1, "b"}};
  std::vector<FileSpec> files(6);
  files[0] = FileSpec{.id = 11, .directoryId = 2, .name = "one.bin", .chunkingParameterSetId = 0};
  files[1] = FileSpec{.id = 12, .name = "two.bin", .chunkingParameterSetId = 0, .type = 4};
  files[2] = FileSpec{.id = 13, .name = "v4.dat", .chunkingParameterSetId = 2};
  files[3] = FileSpec{.id = 14, .name = "link", .symlink = "two.bin", .chunkingParameterSetId = 0};
  // The only file of type 1 and the only one with a key. The tests give it random bytes or name it
  // in a kept-chunks file name to reach the paths where rechunking is refused or fails.
  files[4] = FileSpec{.id = 15, .name = "pak.pak", .keyId = 5, .chunkingParameterSetId = 0, .type = 1};
  files[5] = FileSpec{.id = 16, .name = "tagged.fr", .tags = 2, .chunkingParameterSetId = 0};
  body.files = std::move(files);
  const std::vector<uint8_t> bytes = ManifestTesting::BuildManifestFile(ManifestTesting::BuildBody(body));
  auto manifest = ReadManifest(bytes.data(), bytes.size(), nullptr);
  EXPECT_FALSE(manifest.IsFailure()) << manifest.GetFailure().GetMessage();
  return manifest.IsFailure() ? nullptr : std::move(manifest.GetValue());
}

// Joins the verifier and the repair executor through one file system, database and manifest. A
// typical test adds files, records rows for some of them, calls Verify, passes the result to
// Repair and then reads rows, chunks and log lines back. The logs and the rechunk count keep
// growing over several calls within one test.
class RepairFixture : public ::testing::Test {
 protected:
  // Opens a new empty database and rebuilds the manifest, but leaves the file system and the logs
  // as they are. One test calls it again between its cases to drop the rows of the case before.
  void SetUp() override {
    auto opened = OpenPatchDatabase(":memory:", {});
    ASSERT_FALSE(opened.IsFailure()) << opened.GetFailure().GetMessage();
    database = std::move(opened.GetValue());
    manifest = RepairManifest();
    ASSERT_NE(manifest, nullptr);
  }

  // A row that matches the file on disk, with the set 0 columns.
  void Record(const std::string& path, int32_t type = 0) {
    // The file has to exist already, since size, time and link target are copied from it. Tests
    // that want a stale row call Record first and change the file afterwards.
    auto entry = fs.GetEntry(std::string(kRoot) + "/" + path);
    ASSERT_FALSE(entry.IsFailure()) << path;
    PatchDatabase::FileRow row;
    row.pathId = PathId(path);
    row.path = path;
    row.size = entry.GetValue().size;
    row.timestamp = entry.GetValue().modificationTime;
    row.symlink = entry.GetValue().symlinkTarget;
    // A link has no content to chunk, so its row keeps the default chunking columns; the repair
    // writes zeros there for a link as well.
    if (row.symlink.empty()) {
      row.chunkingVersion = kParams.hashType;
      row.minChunkSize = kParams.minimumSize;
      row.chunkSize = kParams.averageSize;
      row.maxChunkSize = kParams.maximumSize;
      row.type = type;
    }
    ASSERT_FALSE(database->ReplaceFile(row).IsFailure());
  }
  // Takes pairs of offset and size. The chunk id is just offset + 1 and has nothing to do with the
  // content, which is enough for the verifier: it checks how the chunks lie in the file, not what
  // they hash to.
  void AddChunks(const std::string& path, std::vector<std::pair<uint64_t, uint32_t>> chunks) {
    std::vector<PatchDatabase::ChunkRow> rows;
    for (const auto& [offset, size] : chunks) rows.push_back({PathId(path), offset, offset + 1, size});
    ASSERT_FALSE(database->ReplaceChunks(rows).IsFailure());
  }

  // Runs a verifier for the tag en. With withManifest false the request carries a null manifest,
  // which turns off the comparison of chunking parameters. A failure marks the test as failed and
  // yields a default result, so the caller can go on.
  VerificationResult Verify(std::vector<std::string> ignored = {}, bool withManifest = true) {
    InstallVerifier verifier({verifyLog.Callback(), 1}, fs);
    VerificationRequest request{kRoot, database.get(), withManifest ? manifest.get() : nullptr, {"en"},
                                std::move(ignored), nullptr};
    auto result = verifier.VerifyInstall(request);
    EXPECT_FALSE(result.IsFailure()) << result.GetFailure().GetMessage();
    return result.IsFailure() ? VerificationResult() : std::move(result.GetValue());
  }

  std::vector<std::string> Lines(const RecordingCallback& log) const {
    std::vector<std::string> lines;
    for (const auto& record : log.Records()) lines.push_back(record.message);
    return lines;
  }

  // Copies each row out of the select callback, keyed by path. A test can therefore look rows up
  // by name and compare the total count, whatever order the database returns them in.
  std::map<std::string, PatchDatabase::FileRow> Rows() {
    std::map<std::string, PatchDatabase::FileRow> rows;
    EXPECT_FALSE(database
                     ->SelectFiles([&](const PatchDatabase::FileRow& row) -> MaybeType<Failure, void> {
                       rows[row.path] = row;
                       return kSuccess;
                     })
                     .IsFailure());
    return rows;
  }
  // Looks chunks up by the id of the path, not through the file's row, so it also shows chunks
  // left behind by a file whose row has been removed.
  std::vector<PatchDatabase::ChunkRow> Chunks(const std::string& path) {
    std::vector<PatchDatabase::ChunkRow> rows;
    EXPECT_FALSE(database
                     ->SelectChunks(PathId(path), 0, PatchDatabase::kAllOffsets,
                                    [&](const PatchDatabase::ChunkRow& row) -> MaybeType<Failure, void> {
                                      rows.push_back(row);
                                      return kSuccess;
                                    })
                     .IsFailure());
    return rows;
  }

  // Runs the executor on an earlier verification result, by default with a real rechunker that
  // reads from the same in-memory file system. The result is not refreshed, so files changed after
  // Verify are repaired as they were seen then.
  MaybeType<Failure, void> Repair(const VerificationResult& verification, std::vector<std::string> ignored = {},
                                  bool full = false, CancellationToken* token = nullptr,
                                  RechunkFunction rechunk = {}, bool keepMovedFiles = false) {
    Rechunker rechunker(2, {}, kRoot, fs);
    if (!rechunk) {
      // Counts the jobs before queueing them. A test that passes its own function bypasses this
      // counter and has to count for itself. The lambda refers to the local rechunker, which is
      // declared before the executor and so outlives it.
      rechunk = [&](const std::string& path, const ChunkingParams& params, uint32_t type, std::vector<uint8_t> key) {
        ++rechunked;
        return rechunker.Queue(path, params, type, std::move(key));
      };
    }
    // Each progress call overwrites the last one, so after the repair the member holds the final
    // totals.
    RepairSettings settings{{0, 0.0}, [&](uint64_t bytes, uint64_t files) { progress = {bytes, files}; },
                            {repairLog.Callback(), 1}};
    RepairExecutor executor(settings, fs, rechunk);
    RepairInstallRequest request{kRoot,           database.get(), manifest.get(), verification,
                                 std::move(ignored), full,         keepMovedFiles};
    return executor.RepairInstall(request, token);
  }

  MemoryFileSystem fs;
  std::unique_ptr<PatchDatabase> database;
  std::unique_ptr<Manifest> manifest;
  RecordingCallback verifyLog;
  RecordingCallback repairLog;
  int rechunked = 0;
  // Both halves start at the largest value, which no real total reaches here, so a test can tell
  // that the callback never ran from a report of zero bytes and files.
  std::pair<uint64_t, uint64_t> progress{~0ull, ~0ull};
};

bool Contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::vector<std::string> Paths(const std::vector<PatchDatabase::FileRow>& rows) {
  std::vector<std::string> paths;
  for (const auto& row : rows) paths.push_back(row.path);
  return paths;
}

using Strings = std::vector<std::string>;

// A plain pattern matches the entry of that name and what lies below it, so logs covers logs/x/y
// but not logsA. A trailing star makes it a prefix match, which takes logsA too. Both are anchored
// at the root: a/logs matches neither.
TEST(IgnoredEntries, Patterns) {
  struct Case {
    const char* path;
    bool star;
    bool plain;
  } cases[] = {{"logs", true, true},     {"logs/a.txt", true, true}, {"logsA", true, false},
               {"log", false, false},    {"a/logs", false, false},   {"logs/x/y", true, true}};
  for (const Case& c : cases) {
    EXPECT_EQ(IsIgnoredEntry(c.path, {"logs*"}), c.star) << c.path;
    EXPECT_EQ(IsIgnoredEntry(c.path, {"logs"}), c.plain) << c.path;
  }
  // One matching pattern in the list is enough, and an empty list ignores nothing.
  EXPECT_TRUE(IsIgnoredEntry("Uninstall.exe", {"x", "Uninstall*"}));
  EXPECT_FALSE(IsIgnoredEntry("anything", {}));
}

TEST_F(RepairFixture, VerifierCleanInstallAndItsLines) {
  fs.AddFile("/install/a/b/one.bin", Bytes(5000, 1));
  fs.AddFile("/install/two.bin", Bytes(100, 2));
  ASSERT_FALSE(fs.CreateSymlink("/install/link", "two.bin").IsFailure());
  Record("a/b/one.bin");
  // Type 4 is what the manifest gives two.bin; the default of 0 would make the row inconsistent.
  Record("two.bin", 4);
  Record("link");
  AddChunks("a/b/one.bin", {{0, 1000}, {2000, 1000}, {4000, 1000}});  // gaps pass
  const VerificationResult result = Verify();
  // v4.dat and pak.pak are wanted by the manifest but have neither a file nor a row, and the
  // result is still clean. The verifier compares disk with database; a file absent from both is
  // not a difference.
  EXPECT_TRUE(result.IsClean()) << ::testing::PrintToString(Lines(verifyLog));
  EXPECT_EQ(result.diskEntries.size(), 5u);  // a, a/b, a/b/one.bin, two.bin, link
  EXPECT_EQ(result.manifestFiles.size(), 5u);  // tagged.fr is not selected
  EXPECT_EQ(result.manifestFiles.count("tagged.fr"), 0u);
}

// Sets up one entry for each kind of difference and checks which list it lands in and which line
// it logs. The order of the setup matters: rows are recorded first, then some files are replaced
// so that their rows no longer fit.
TEST_F(RepairFixture, VerifierSortsDifferences) {
  fs.AddFile("/install/a/b/one.bin", Bytes(5000, 1));
  fs.AddFile("/install/two.bin", Bytes(100, 2));
  fs.AddFile("/install/sized", Bytes(10, 3));
  fs.AddFile("/install/timed", Bytes(10, 4));
  fs.AddFile("/install/overlap", Bytes(3000, 5));
  fs.AddFile("/install/overrun", Bytes(3000, 6));
  fs.AddFile("/install/kind", Bytes(10, 7));
  fs.AddDirectory("/install/dir-row");
  fs.AddDirectory("/install/empty/deeper");
  fs.AddFile("/install/extra.txt", "x");
  fs.AddFile("/install/keep/logs/a.txt", "log");
  fs.AddFile("/install/keep/sub/gone-not", "x");
  for (const char* path : {"a/b/one.bin", "sized", "timed", "overlap", "overrun", "kind", "keep/sub/gone-not"}) {
    Record(path);
  }
  Record("two.bin", 0);  // the manifest says type 4
  PatchDatabase::FileRow missing;
  missing.pathId = PathId("missing");
  missing.path = "missing";
  ASSERT_FALSE(database->ReplaceFile(missing).IsFailure());
  // The row names a file where the disk has a directory. It shows up twice in the result: the row
  // as a missing file and the directory as an extra one.
  PatchDatabase::FileRow dirRow = missing;
  dirRow.pathId = PathId("dir-row");
  dirRow.path = "dir-row";
  ASSERT_FALSE(database->ReplaceFile(dirRow).IsFailure());
  // Has the path id of the row Record wrote for kind and so replaces it. The size agrees with the
  // 10 bytes on disk, which leaves the link target as the difference that gets reported.
  PatchDatabase::FileRow linkRow = missing;
  linkRow.pathId = PathId("kind");
  linkRow.path = "kind";
  linkRow.symlink = "elsewhere";
  linkRow.size = 10;
  ASSERT_FALSE(database->ReplaceFile(linkRow).IsFailure());
  // Replaced before the clock moves, so the time still agrees with the row and the size, 11
  // against 10, is what differs.
  fs.AddFile("/install/sized", Bytes(11, 3));
  // File times count units of 100 nanoseconds: 36000000000 of them are 3600 seconds. Files added
  // from here on carry the later time, and timed is added again with identical bytes so that only
  // its time changes.
  fs.SetTime(MemoryFileSystem::kDefaultTime + 36000000000ull);  // an hour later
  fs.AddFile("/install/timed", Bytes(10, 4));
  AddChunks("timed", {{0, 5}, {2, 5}});  // not read: the time differs
  // The first chunk ends at 2000 and the second starts at 1999, one byte too early, though it ends
  // at 2999 and so stays inside the 3000 bytes.
  AddChunks("overlap", {{0, 2000}, {1999, 1000}});
  // These two meet exactly at 2000 but end at 3001, one byte past the end of the file.
  AddChunks("overrun", {{0, 2000}, {2000, 1001}});

  const VerificationResult result = Verify({"keep/logs"});
  // The lists come out sorted by path, not in the order the rows were written: missing was
  // inserted before dir-row.
  EXPECT_EQ(Paths(result.missingFiles), (Strings{"dir-row", "missing"}));
  EXPECT_EQ(Paths(result.inconsistentFiles), (Strings{"kind", "overlap", "overrun", "sized", "timed", "two.bin"}));
  EXPECT_EQ(result.extraFiles, (Strings{"extra.txt"}));
  // The directories keep, keep/sub, a and a/b are absent because a recorded file lies below them.
  // An empty tree is listed with each of its levels.
  EXPECT_EQ(result.extraDirectories, (Strings{"dir-row", "empty", "empty/deeper"}));
  const Strings lines = Lines(verifyLog);
  for (const char* line :
       {"File missing is missing", "dir-row is a directory instead of a file",
        "File kind is a regular file instead of a symlink to elsewhere", "File sized is 11 bytes instead of 10 bytes",
        "File timed has a timestamp of 2020-01-01T01:00:00Z instead of 2020-01-01T00:00:00Z",
        "Error verifying consistency of chunks for file overlap: Overlapping chunk at offset 1999",
        "Error verifying consistency of chunks for file overrun: Too many chunks in database",
        "File two.bin has inconsistent chunking parameters", "File extra.txt is not part of the install",
        "Directory empty/deeper is not part of the install"}) {
    EXPECT_TRUE(Contains(lines, line)) << line << "\n" << ::testing::PrintToString(lines);
  }
  // The chunks recorded for timed overlap as well, so a chunk error for it would show that the
  // verifier read them in spite of the differing time.
  for (const std::string& line : lines) EXPECT_EQ(line.find("file timed:"), std::string::npos) << line;

  // Without a manifest the chunking parameters are not compared.
  EXPECT_EQ(Paths(Verify({"keep/logs"}, false).inconsistentFiles),
            (Strings{"kind", "overlap", "overrun", "sized", "timed"}));
}

TEST_F(RepairFixture, VerifierIgnorePatternsAndDirectories) {
  for (const char* path : {"logs", "logs/a.txt", "logsA", "keep/deep/logs/x"}) {
    // logs has to be a directory here, so its entry in the list becomes the file logs/b.txt inside
    // it.
    fs.AddFile(std::string("/install/") + (std::string(path) == "logs" ? "logs/b.txt" : path), "x");
  }
  fs.AddDirectory("/install/held/empty");
  const VerificationResult starred = Verify({"logs*", "keep/deep/logs"});
  EXPECT_TRUE(starred.extraFiles.empty()) << ::testing::PrintToString(starred.extraFiles);
  // keep and keep/deep are not extra even though all they hold is an ignored entry: a directory
  // with something ignored below it has to stay. held contains just an empty directory and is
  // extra along with it.
  EXPECT_EQ(starred.extraDirectories, (Strings{"held", "held/empty"}));
  // Ignored entries are left out of the listing itself, not merely out of the differences.
  EXPECT_EQ(starred.diskEntries.count("logs"), 0u);
  const VerificationResult plain = Verify({"logs", "keep/deep/logs"});
  EXPECT_EQ(plain.extraFiles, (Strings{"logsA"}));
}

TEST_F(RepairFixture, VerifierUntrustedRowsAndTheRoot) {
  fs.AddFile("/install/victim", "x");
  fs.AddFile("/outside", "keep me");
  // Size and time agree with the file on disk, so the id, which is not that of the path, is the
  // one thing wrong with this row.
  PatchDatabase::FileRow wrongId;
  wrongId.pathId = 42;
  wrongId.path = "victim";
  wrongId.size = 1;
  wrongId.timestamp = MemoryFileSystem::kDefaultTime;
  // Here the id does fit the path, which leaves the step out of the install root as the reason for
  // rejecting the row.
  PatchDatabase::FileRow escaping = wrongId;
  escaping.path = "../outside";
  escaping.pathId = PathId(escaping.path);
  ASSERT_FALSE(database->ReplaceFile(wrongId).IsFailure());
  ASSERT_FALSE(database->ReplaceFile(escaping).IsFailure());
  const VerificationResult result = Verify();
  // Both files exist on disk, yet their rows count as missing because a row that fails these
  // checks vouches for nothing. For the same reason the file victim is reported as extra.
  EXPECT_EQ(Paths(result.missingFiles), (Strings{"../outside", "victim"}));
  EXPECT_EQ(result.extraFiles, (Strings{"victim"}));

  // The repair drops both rows by their own ids and deletes the file at the
  // path as extra (the manifest does not want it); nothing outside goes.
  ASSERT_FALSE(Repair(result).IsFailure());
  EXPECT_TRUE(Rows().empty());
  EXPECT_FALSE(fs.Contains("/install/victim"));
  EXPECT_EQ(fs.ReadFile("/outside"), "keep me");
}

TEST_F(RepairFixture, VerifierRootMissingOrAFile) {
  PatchDatabase::FileRow row;
  row.pathId = PathId("f");
  row.path = "f";
  ASSERT_FALSE(database->ReplaceFile(row).IsFailure());
  // Nothing has been added to the file system yet, so the install root does not exist. That counts
  // as an empty install in which each row is missing, not as a failure.
  EXPECT_EQ(Paths(Verify().missingFiles), (Strings{"f"}));
  fs.AddFile("/install", "not a directory");
  InstallVerifier verifier({}, fs);
  auto failed = verifier.VerifyInstall({kRoot, database.get(), nullptr, {}, {}, nullptr});
  ASSERT_TRUE(failed.IsFailure());
  // rfind with position 0 tests for a prefix; the rest of the message comes from the file system
  // and is not pinned down.
  EXPECT_EQ(std::string(failed.GetFailure().GetMessage()).rfind("Error listing contents of install path: ", 0), 0u)
      << failed.GetFailure().GetMessage();
  CancellationToken token;
  token.Cancel();
  // The file has to make way for a directory with an entry in it, so that the listing would
  // succeed and the failure can come from the token alone.
  fs.RemoveFile("/install");
  fs.AddDirectory("/install/d");
  auto cancelled = verifier.VerifyInstall({kRoot, database.get(), nullptr, {}, {}, &token});
  ASSERT_TRUE(cancelled.IsFailure());
  EXPECT_STREQ(cancelled.GetFailure().GetMessage(), "Error listing contents of install path: Cancelled");
}

TEST_F(RepairFixture, CleanResultTouchesNothing) {
  fs.AddFile("/install/two.bin", Bytes(100, 2));
  Record("two.bin", 4);
  const VerificationResult result = Verify();
  ASSERT_TRUE(result.IsClean());
  // The verifier has already used the file system, so the count is taken after it and compared
  // with the count after the repair.
  const int calls = fs.CallCount(FsOp::Any);
  ASSERT_FALSE(Repair(result).IsFailure());
  EXPECT_EQ(fs.CallCount(FsOp::Any), calls);
  EXPECT_EQ(rechunked, 0);
  EXPECT_EQ(progress.first, ~0ull);  // not even the progress callback
}

TEST_F(RepairFixture, RepairRebuildsRowsDeletesAndPrunes) {
  fs.AddFile("/install/a/b/one.bin", Bytes(50000, 1));  // extra, wanted: rechunked
  fs.AddFile("/install/two.bin", Bytes(29000, 2));  // recorded, then grown: rechunked
  fs.AddFile("/install/v4.dat", Bytes(100, 3));          // unsupported set: deleted
  fs.AddFile("/install/junk/deep/er/x.bin", "x");        // unlisted: deleted
  fs.AddFile("/install/logs/keep.txt", "log");           // ignored
  fs.AddFile("/install/Uninstall.exe", "u");             // ignored
  fs.AddFile("/install/pak.pak", Bytes(2000, 4));         // not a pak: fails rechunking
  fs.AddFile("/install/outer/ignored/x", "x");
  fs.AddDirectory("/install/outer/empty");
  // Records 29000 bytes. The file added below under the same name has 30000, so the row turns
  // inconsistent, and its two made-up chunks must be gone after the repair.
  Record("two.bin", 4);
  ASSERT_FALSE(fs.CreateSymlink("/install/link", "v4.dat").IsFailure());  // extra, wanted
  AddChunks("two.bin", {{0, 7}, {7, 9}});
  fs.AddFile("/install/two.bin", Bytes(30000, 2), true);
  PatchDatabase::FileRow missing;
  missing.pathId = PathId("gone");
  missing.path = "gone";
  ASSERT_FALSE(database->ReplaceFile(missing).IsFailure());
  AddChunks("gone", {{0, 4}});

  // The same patterns go to the verifier and to the repair, so both leave the same entries alone.
  // outer survives because it holds outer/ignored, while outer/empty beside it is removed.
  const Strings ignored{"logs", "Uninstall*", "outer/ignored"};
  const VerificationResult result = Verify(ignored);
  ASSERT_FALSE(Repair(result, ignored).IsFailure());
  const Strings lines = Lines(repairLog);

  const auto rows = Rows();
  ASSERT_EQ(rows.count("two.bin"), 1u);
  const PatchDatabase::FileRow& two = rows.at("two.bin");
  EXPECT_EQ(two.size, 30000u);
  EXPECT_EQ(two.permissions, 1u);
  EXPECT_EQ(two.type, 4);
  EXPECT_EQ(two.chunkingVersion, 2);
  EXPECT_EQ(two.maxChunkSize, 16384u);
  const auto twoChunks = Chunks("two.bin");
  ASSERT_EQ(twoChunks.size(), 2u);  // type 4: pieces of the maximum size
  // 30000 bytes are cut into 16384 and the remaining 13616.
  EXPECT_EQ(twoChunks[1].offset, 16384u);
  ASSERT_EQ(rows.count("a/b/one.bin"), 1u);
  // Each chunk has to start where the one before it ended, so reaching 50000 proves that the rows
  // cover the file with no gap and no overlap.
  uint64_t covered = 0;
  for (const auto& chunk : Chunks("a/b/one.bin")) {
    EXPECT_EQ(chunk.offset, covered);
    covered += chunk.size;
  }
  EXPECT_EQ(covered, 50000u);
  ASSERT_EQ(rows.count("link"), 1u);
  // The manifest points link at two.bin, but the row takes the target found on disk: the repair
  // records the state of the install and leaves changing it to others.
  EXPECT_EQ(rows.at("link").symlink, "v4.dat");
  EXPECT_EQ(rows.at("link").chunkingVersion, 0);
  EXPECT_EQ(rows.at("link").maxChunkSize, 0u);
  EXPECT_TRUE(Chunks("link").empty());
  EXPECT_EQ(rows.count("gone"), 0u);
  EXPECT_TRUE(Chunks("gone").empty());
  EXPECT_EQ(rows.count("pak.pak"), 0u);
  // two.bin, a/b/one.bin and link. The files deleted as unsupported, unlisted or not rechunkable
  // leave no row.
  EXPECT_EQ(rows.size(), 3u);

  EXPECT_FALSE(fs.Contains("/install/v4.dat"));
  EXPECT_FALSE(fs.Contains("/install/pak.pak"));
  EXPECT_FALSE(fs.Contains("/install/junk"));
  EXPECT_FALSE(fs.Contains("/install/outer/empty"));
  EXPECT_TRUE(fs.Contains("/install/outer/ignored/x"));
  EXPECT_TRUE(fs.Contains("/install/logs/keep.txt"));
  EXPECT_TRUE(fs.Contains("/install/Uninstall.exe"));
  EXPECT_EQ(fs.ReadFile("/install/two.bin"), Bytes(30000, 2));

  // Counts the files handed over for recording: one.bin, two.bin, pak.pak and link, 82000 bytes in
  // all. pak.pak counts although its rechunking fails, the link adds a file but no bytes, and
  // files that are simply deleted are not included.
  EXPECT_EQ(progress, (std::pair<uint64_t, uint64_t>{50000 + 30000 + 2000 + 0, 4}));
  EXPECT_TRUE(Contains(lines, "Marking file v4.dat with unsupported chunking format version 4 for deletion"));
  EXPECT_TRUE(Contains(lines, "Deleting file pak.pak that failed rechunking from disk"));
  EXPECT_TRUE(Contains(lines, "Deleting file junk/deep/er/x.bin from disk"));
  EXPECT_TRUE(Contains(lines, "Deleting file gone from database"));
  bool warned = false;
  for (const auto& record : repairLog.Records()) {
    warned |= record.level == kPatchLogWarning && record.message.rfind("Error rechunking file pak.pak: ", 0) == 0;
  }
  EXPECT_TRUE(warned);
  std::vector<std::string> removed;
  for (const std::string& line : lines) {
    // 19 is the length of the prefix, so the path alone remains.
    if (line.rfind("Deleting directory ", 0) == 0) removed.push_back(line.substr(19));
  }
  // Reverse path order puts children before their parents. A directory can be removed only once it
  // is empty, so junk has to come after junk/deep and junk/deep after junk/deep/er.
  EXPECT_EQ(removed, (Strings{"outer/empty", "junk/deep/er", "junk/deep", "junk"}));

  // Verified again, the install is clean.
  EXPECT_TRUE(Verify(ignored).IsClean()) << ::testing::PrintToString(Lines(verifyLog));
}

// A file the release does not list but that has a file of its size there
// (moved, most likely) is recorded as that file is chunked, for the update
// to take its chunks before deleting it; a file of no listed size goes.
TEST_F(RepairFixture, UnlistedFileOfAListedSizeIsRecordedNotDeleted) {
  ManifestTesting::BodySpec body;
  // Three chunks of 16384 and one of 848 add up to the 50000 bytes that moved.bin is listed with.
  body.bundles = std::vector<ManifestTesting::BundleSpec>{
      {0xB1, {{0x11, 1, 16384}, {0x12, 1, 16384}, {0x13, 1, 16384}, {0x14, 1, 848}}}};
  body.tags.emplace();
  body.keys.emplace();
  body.chunkingParameterSets = std::vector<ManifestTesting::ParamsSpec>{
      {0, kParams.hashType, kParams.minimumSize, kParams.averageSize, kParams.maximumSize}};
  body.directories = std::vector<ManifestTesting::DirectorySpec>{{1, 0, "a"}};
  body.files = std::vector<FileSpec>{FileSpec{.id = 11, .directoryId = 1, .size = 50000, .name = "moved.bin",
                                              .chunkIds = {0x11, 0x12, 0x13, 0x14}, .chunkingParameterSetId = 0, .type = 4},
                                     FileSpec{.id = 12, .name = "link", .symlink = "a/moved.bin"}};
  const std::vector<uint8_t> bytes = ManifestTesting::BuildManifestFile(ManifestTesting::BuildBody(body));
  auto read = ReadManifest(bytes.data(), bytes.size(), nullptr);
  ASSERT_FALSE(read.IsFailure()) << read.GetFailure().GetMessage();
  manifest = std::move(read.GetValue());
  // The update's repair keeps the moved file for its plan; a repair on its
  // own restores the release and deletes it.
  for (const bool update : {false, true}) {
    SCOPED_TRACE(update ? "the update's repair" : "a repair on its own");
    fs.AddFile("/install/old/moved.bin", Bytes(50000, 1));
    // No listed file has 40000 bytes, so this one is deleted in both runs.
    fs.AddFile("/install/other.bin", Bytes(40000, 2));
    // The listed link gives no size, and an empty file is still not kept as a match for it.
    fs.AddFile("/install/empty.bin", "");
    ASSERT_FALSE(Repair(Verify(), {}, false, nullptr, {}, update).IsFailure());
    const auto rows = Rows();
    EXPECT_FALSE(fs.Contains("/install/other.bin"));
    EXPECT_FALSE(fs.Contains("/install/empty.bin"));
    if (!update) {
      EXPECT_TRUE(rows.empty());
      EXPECT_FALSE(fs.Contains("/install/old/moved.bin"));
      continue;
    }
    ASSERT_EQ(rows.count("old/moved.bin"), 1u);
    // The type comes from a/moved.bin, the listed file of the same size; nothing about
    // old/moved.bin itself says how it is to be cut.
    EXPECT_EQ(rows.at("old/moved.bin").type, 4);
    EXPECT_EQ(rows.at("old/moved.bin").size, 50000u);
    const auto chunks = Chunks("old/moved.bin");
    ASSERT_EQ(chunks.size(), 4u);  // type 4: pieces of the maximum size
    // The fourth piece starts after three full ones, at 3 * 16384.
    EXPECT_EQ(chunks[3].offset, 49152u);
    EXPECT_EQ(rows.size(), 1u);
    EXPECT_EQ(fs.ReadFile("/install/old/moved.bin"), Bytes(50000, 1));
  }
}

// The chunks an update kept of a listed file, put back to back in file order
// in a file named after it, some of the file's chunks left out and its last
// one at the end, come out as they went in when the update's repair
// rechunks that file as the one it names. A repair on its own deletes such
// a file, and so does the update's when the name gives no listed file or
// one that an archive splitter cuts.
TEST_F(RepairFixture, FileKeepingChunksIsRechunkedAsTheFileItNames) {
  const std::string data = Bytes(200000, 9);
  struct Found {
    uint64_t id, offset;
    uint32_t size;
  };
  std::vector<Found> chunks;
  // Splits the data directly with the parameters the manifest gives one.bin, which yields the ids
  // the repair has to find again.
  FileChunker chunker({}, {}, kParams);
  ASSERT_FALSE(chunker
                   .SplitFile(
                       data.size(), FileChunker::kPlainFile,
                       [&](void* buffer, uint64_t offset, uint32_t size) {
                         std::memcpy(buffer, data.data() + offset, size);
                         return MaybeType<Failure, void>(kSuccess);
                       },
                       [&](uint64_t id, uint64_t offset, uint32_t size) {
                         chunks.push_back({id, offset, size});
                         return MaybeType<Failure, void>(kSuccess);
                       })
                   .IsFailure());
  // 200000 bytes in chunks of at most 16384 make at least 13.
  ASSERT_GE(chunks.size(), 8u);
  // Every other chunk, then the last, which the file's end cut.
  std::vector<size_t> picked;
  // Starts at 1 and stops short of the last chunk, which is added separately so that it is not
  // picked twice. With 13 chunks this picks 1, 3, 5, 7, 9, 11 and then 12.
  for (size_t i = 1; i + 1 < chunks.size(); i += 2) picked.push_back(i);
  picked.push_back(chunks.size() - 1);
  std::string kept;
  std::vector<uint64_t> ids;
  for (size_t i : picked) {
    kept += data.substr(chunks[i].offset, chunks[i].size);
    ids.push_back(chunks[i].id);
  }
  // Just the first case may end with a row. The second has the same name but no request to keep
  // moved files; the others ask for it with a name that leads to no usable file.
  const struct {
    const char* name;
    std::string path;
    bool update;
    bool recorded;
  } cases[] = {
      {"the update's repair", KeptChunksName(PathId("a/b/one.bin"), 3), true, true},
      {"a repair on its own", KeptChunksName(PathId("a/b/one.bin"), 3), false, false},
      {"no listed file", KeptChunksName(PathId("gone.bin"), 1), true, false},
      {"a file an archive splitter cuts", KeptChunksName(PathId("pak.pak"), 1), true, false},
      {"not such a name", ".kept-chunks.one.bin", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The test framework has already called this once. The extra call gives each case an empty
    // database; the file system carries over, so a file that was kept is removed at the end of its
    // case.
    SetUp();
    const std::string full = std::string(kRoot) + "/" + c.path;
    fs.AddFile(full, kept);
    ASSERT_FALSE(Repair(Verify(), {}, false, nullptr, {}, c.update).IsFailure());
    const auto rows = Rows();
    EXPECT_EQ(fs.Contains(full), c.recorded);
    ASSERT_EQ(rows.count(c.path), c.recorded ? 1u : 0u);
    if (!c.recorded) continue;
    std::vector<uint64_t> found;
    for (const auto& row : Chunks(c.path)) found.push_back(row.chunkId);
    // Compares order as well as content: the chunks must be found in the sequence in which they
    // were joined.
    EXPECT_EQ(found, ids);
    ASSERT_FALSE(fs.RemoveFile(full).IsFailure());
  }
}

TEST_F(RepairFixture, FullRepairRechunksEveryFile) {
  fs.AddFile("/install/a/b/one.bin", Bytes(5000, 1));
  fs.AddFile("/install/two.bin", Bytes(100, 2));
  Record("a/b/one.bin");
  Record("two.bin", 4);
  const VerificationResult result = Verify();
  ASSERT_TRUE(result.IsClean());
  // The result is clean, so without the flag this repair would do nothing; full sends both
  // recorded files to the rechunker regardless.
  ASSERT_FALSE(Repair(result, {}, true).IsFailure());
  EXPECT_EQ(rechunked, 2);
  EXPECT_EQ(Chunks("two.bin").size(), 1u);
  EXPECT_FALSE(Chunks("a/b/one.bin").empty());
}

TEST_F(RepairFixture, TruncatedFileKeepsItsLeadingChunks) {
  fs.AddFile("/install/a/b/one.bin", Bytes(200000, 8));
  ASSERT_FALSE(Repair(Verify()).IsFailure());  // extra and wanted: recorded
  const auto before = Chunks("a/b/one.bin");
  // At least 13 chunks are certain, since none exceeds 16384 bytes.
  ASSERT_GT(before.size(), 10u);
  const uint64_t cut = 120000;
  auto handle = fs.OpenForWrite("/install/a/b/one.bin");
  ASSERT_FALSE(handle.IsFailure());
  // Shortens the file in place, so the first 120000 bytes stay as they were when the chunks were
  // recorded.
  ASSERT_FALSE(fs.SetFileSize(handle.GetValue(), cut).IsFailure());
  fs.CloseFile(handle.GetValue());
  const VerificationResult result = Verify();
  ASSERT_EQ(Paths(result.inconsistentFiles), (Strings{"a/b/one.bin"}));
  ASSERT_FALSE(Repair(result).IsFailure());
  EXPECT_EQ(Rows().at("a/b/one.bin").size, cut);
  const auto after = Chunks("a/b/one.bin");
  uint64_t covered = 0;
  for (const auto& chunk : after) {
    EXPECT_EQ(chunk.offset, covered);
    covered += chunk.size;
  }
  EXPECT_EQ(covered, cut);
  // Every chunk that ends a maximum chunk before the cut is found again.
  size_t kept = 0;
  for (const auto& chunk : before) {
    // The limit is 120000 - 16384 = 103616. A chunk that ends by then is followed by a whole
    // maximum chunk of unchanged data; from there on the new end of the file may move the cuts, so
    // the comparison stops.
    if (chunk.offset + chunk.size > cut - kParams.maximumSize) break;
    ASSERT_LT(kept, after.size());
    EXPECT_EQ(after[kept].chunkId, chunk.chunkId) << chunk.offset;
    EXPECT_EQ(after[kept].offset, chunk.offset);
    ++kept;
  }
  // Guards against a loop that compared nothing. The first chunk ends at 16384 at the latest, well
  // below the limit.
  EXPECT_GT(kept, 0u);
  EXPECT_TRUE(Verify().IsClean());
}

TEST_F(RepairFixture, CancellingKeepsWhatWasRecorded) {
  fs.AddFile("/install/a/b/one.bin", Bytes(5000, 1));
  fs.AddFile("/install/two.bin", Bytes(100, 2));
  const VerificationResult result = Verify();
  ASSERT_EQ(result.extraFiles.size(), 2u);
  // Declared outside the function so that it lives until the test ends. Destroying it early would
  // complete its future with a broken promise error, and the wait would no longer end through the
  // token.
  std::promise<RechunkResult> never;
  int calls = 0;
  RechunkFunction rechunk = [&](const std::string&, const ChunkingParams&, uint32_t, std::vector<uint8_t>) {
    // The first job, a/b/one.bin, returns a result that is ready at once. The second returns a
    // future that never gets a value, so waiting for it can end only by cancellation.
    if (calls++ == 0) {
      std::promise<RechunkResult> done;
      done.set_value(std::vector<PatchDatabase::ChunkRow>{{PathId("a/b/one.bin"), 0, 9, 5000}});
      return done.get_future();
    }
    return never.get_future();
  };
  CancellationToken token;
  // Cancelled before the repair even starts. Both jobs are submitted all the same and the finished
  // one is recorded; the failure comes from the one that is still open.
  token.Cancel();
  const auto repaired = Repair(result, {}, false, &token, rechunk);
  ASSERT_TRUE(repaired.IsFailure());
  EXPECT_EQ(repaired.GetFailure().code, static_cast<int32_t>(FailureCode::Cancelled));
  EXPECT_EQ(calls, 2);  // every job submitted before the first result is taken
  EXPECT_EQ(Rows().count("a/b/one.bin"), 1u);
  EXPECT_EQ(Chunks("a/b/one.bin").size(), 1u);
  EXPECT_EQ(Rows().count("two.bin"), 0u);
}

TEST_F(RepairFixture, DatabaseAndDeletionFailuresEndTheRepair) {
  fs.AddFile("/install/extra.txt", "x");
  // A file that cannot be deleted ends the repair with a failure, unlike a directory, which the
  // next test covers.
  fs.InjectFault({FsOp::RemoveFile, "", 0, -1, PatcherTesting::FsFault::AccessDenied});
  const auto failed = Repair(Verify());
  ASSERT_TRUE(failed.IsFailure());
  EXPECT_EQ(std::string(failed.GetFailure().GetMessage()).rfind("Error deleting extra file extra.txt: ", 0), 0u)
      << failed.GetFailure().GetMessage();
  EXPECT_EQ(fs.CallCount(FsOp::RemoveFile), 1);  // retries 0 in this fixture
}

TEST_F(RepairFixture, DirectoryThatCannotGoIsAWarning) {
  fs.AddDirectory("/install/a1");
  fs.AddDirectory("/install/b1");
  // The fault hits b1 alone. Directories go in reverse path order, so b1 fails first, and the
  // removal of a1 shows that the repair carries on after it.
  fs.InjectFault({FsOp::RemoveEmptyDirectory, "/install/b1", 0, -1, PatcherTesting::FsFault::AccessDenied});
  ASSERT_FALSE(Repair(Verify()).IsFailure());
  EXPECT_FALSE(fs.Contains("/install/a1"));
  EXPECT_TRUE(fs.Contains("/install/b1"));
  bool warned = false;
  for (const auto& record : repairLog.Records()) {
    warned |= record.level == kPatchLogWarning && record.message.rfind("Error removing empty directory b1: ", 0) == 0;
  }
  EXPECT_TRUE(warned);
}

TEST_F(RepairFixture, DeleteFileIfPresentRemovesALinkNotItsTarget) {
  fs.AddFile("/target", "keep");
  fs.AddDirectory("/install");
  ASSERT_FALSE(fs.CreateSymlink("/install/link", "/target").IsFailure());
  // Deleting needs neither a rechunk function nor the progress and log callbacks, so all of them
  // are left empty.
  RepairExecutor executor({{0, 0.0}, {}, {}}, fs, {});
  EXPECT_FALSE(executor.DeleteFileIfPresent("/install/link", nullptr).IsFailure());
  EXPECT_FALSE(fs.Contains("/install/link"));
  EXPECT_EQ(fs.ReadFile("/target"), "keep");
  // The count is taken before asking for a path whose parent does not exist either. That call
  // succeeds without trying a removal, so the count must not move.
  const int removes = fs.CallCount(FsOp::RemoveFile);
  EXPECT_FALSE(executor.DeleteFileIfPresent("/nowhere/at/all", nullptr).IsFailure());
  EXPECT_EQ(fs.CallCount(FsOp::RemoveFile), removes);
}

}  // namespace
}  // namespace Kest
