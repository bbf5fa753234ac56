#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <mutex>
#include <thread>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "patcher/base/FailureCode.h"
#include "patcher/base/PosixFileSystem.h"
#include "patcher/base/tests/MemoryFileSystem.h"
#include "patcher/base/tests/PatcherTestSupport.h"
#include "patcher/base/tests/TestWaitClock.h"
#include "patcher/install/PlanExecutor.h"
#include "patcher/manifest/tests/ManifestFixture.h"
#include "patcher/pipeline/ChunkCache.h"
#include "patcher/pipeline/ChunkId.h"
#include "patcher/rechunk/FileChunker.h"

namespace Kest {
namespace {

using PatcherTesting::FaultRule;
using PatcherTesting::FsFault;
using PatcherTesting::FsOp;
using PatcherTesting::MemoryFileSystem;

constexpr char kRoot[] = "/inst";

// A file of a release: its path ("name" or "a/name" or "a/b/name"), its
// chunks' bytes, link target, executable flag and chunking type.
struct TargetSpec {
  std::string path;
  std::vector<std::string> chunks;
  std::string symlink{};
  bool executable = false;
  uint8_t type = 0;
};

struct Release {
  std::map<uint64_t, std::string> chunks;  // id → bytes
  std::unique_ptr<Manifest> manifest;
};

uint64_t IdOf(const std::string& bytes) {
  return ComputeChunkId(bytes.data(), static_cast<uint32_t>(bytes.size()), 2);
}

Release MakeRelease(const std::vector<TargetSpec>& targets) {
  Release release;
  ManifestTesting::BodySpec body;
  body.tags.emplace();
  body.keys.emplace();
  body.chunkingParameterSets = std::vector<ManifestTesting::ParamsSpec>{{0, 2, 1, 2, 1 << 24}};
  body.directories = std::vector<ManifestTesting::DirectorySpec>{{1, 0, "a"}, {2, 1, "b"}};
  body.files.emplace();
  uint64_t fileId = 1;
  for (const TargetSpec& t : targets) {
    ManifestTesting::FileSpec f;
    f.id = fileId++;
    const size_t slash = t.path.rfind('/');
    f.name = slash == std::string::npos ? t.path : t.path.substr(slash + 1);
    const std::string dir = slash == std::string::npos ? "" : t.path.substr(0, slash);
    f.directoryId = dir.empty() ? 0 : dir == "a" ? 1 : 2;
    f.symlink = t.symlink;
    f.executable = t.executable ? 1 : 0;
    f.type = t.type;
    for (const std::string& c : t.chunks) {
      f.chunkIds.push_back(IdOf(c));
      f.size += c.size();
      release.chunks.emplace(IdOf(c), c);
    }
    body.files->push_back(std::move(f));
  }
  ManifestTesting::BundleSpec bundle{0xB1, {}};
  for (const auto& [id, bytes] : release.chunks) {
    bundle.chunks.push_back({id, 1, static_cast<uint32_t>(bytes.size())});
  }
  body.bundles = std::vector<ManifestTesting::BundleSpec>{bundle};
  const auto file = ManifestTesting::BuildManifestFile(ManifestTesting::BuildBody(body));
  auto manifest = ReadManifest(file.data(), file.size(), nullptr);
  EXPECT_FALSE(manifest.IsFailure()) << manifest.GetFailure().GetMessage();
  if (!manifest.IsFailure()) release.manifest = std::move(manifest.GetValue());
  return release;
}

// A download requester serving every chunk of the releases it knows, at
// once or when released, recording its batches.
class FakeDownloads {
 public:
  void Add(const Release& release) { chunks_.insert(release.chunks.begin(), release.chunks.end()); }
  ChunkSourceFunction Function() {
    return [this](std::span<const uint64_t> ids, uint8_t) {
      std::vector<ChunkFuture> futures;
      batches.emplace_back(ids.begin(), ids.end());
      for (uint64_t id : ids) {
        std::promise<StageResult<ChunkBuffer>> promise;
        futures.push_back(promise.get_future());
        auto found = chunks_.find(id);
        if (found == chunks_.end()) {
          promise.set_value(Failure(missingCode, "Unknown chunk"));
        } else if (hold) {
          held.push_back(std::move(promise));
        } else {
          promise.set_value(CopyChunk(reinterpret_cast<const uint8_t*>(found->second.data()),
                                      static_cast<uint32_t>(found->second.size())));
        }
      }
      return futures;
    };
  }
  std::vector<uint64_t> Requested() const {
    std::vector<uint64_t> all;
    for (const auto& b : batches) all.insert(all.end(), b.begin(), b.end());
    return all;
  }

  bool hold = false;
  int32_t missingCode = FailureCode::DownloadedCorruptData;  // of the failure for a chunk it lacks
  std::vector<std::promise<StageResult<ChunkBuffer>>> held;
  std::vector<std::vector<uint64_t>> batches;

 private:
  std::map<uint64_t, std::string> chunks_;
};

class ExecutorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = OpenPatchDatabase(":memory:", {});
    ASSERT_FALSE(db.IsFailure());
    db_ = std::move(db.GetValue());
    fs_.AddDirectory(kRoot);
  }

  std::unique_ptr<UpdatePlan> Plan(const Release& release) {
    auto plan = CreateUpdatePlan(*db_, *release.manifest, {});
    EXPECT_FALSE(plan.IsFailure()) << plan.GetFailure().GetMessage();
    return plan.IsFailure() ? nullptr : std::move(plan.GetValue());
  }

  // A fresh database over an empty root, for one case of a table.
  void Reset() {
    auto paths = fs_.ListFilePaths(kRoot, false, true, nullptr);
    ASSERT_FALSE(paths.IsFailure());
    for (const std::string& path : paths.GetValue()) {
      ASSERT_FALSE(fs_.RemoveFile(std::string(kRoot) + "/" + path).IsFailure());
    }
    SetUp();
  }

  MaybeType<Failure, void> Run(const Release& release, const UpdatePlan& plan, const CancellationToken* token = nullptr) {
    downloads_.Add(release);
    ChunkCache cache(fs_, {});
    ExecutorSettings settings;
    settings.downloadWindow = window_;
    settings.seeded = seeded_;
    auto record = log_.Callback();
    settings.logger.callback = [this, record](int level, LogFields& fields, std::string& message) {
      if (logHook_) logHook_(fields);
      record(level, fields, message);
    };
    settings.logger.verbosity = 2;
    PlanExecutor executor(
        settings, fs_, downloads_.Function(),
        [&](uint64_t id, const uint8_t* data, uint32_t size) { return cache.Put(id, data, size); },
        [&](uint64_t id, uint8_t* data, uint32_t size) { return cache.Get(id, data, size); });
    return executor.Execute(kRoot, plan, *db_, *release.manifest, token);
  }

  // Plans and runs; the plan must exist.
  MaybeType<Failure, void> Update(const Release& release) {
    auto plan = Plan(release);
    if (!plan) return Failure("No plan");
    return Run(release, *plan);
  }

  // The disk and the database agree with the release.
  void ExpectInstalled(const std::vector<TargetSpec>& targets) {
    size_t rows = 0;
    ASSERT_FALSE(db_->SelectFiles([&](const PatchDatabase::FileRow&) {
                      ++rows;
                      return MaybeType<Failure, void>(kSuccess);
                    }).IsFailure());
    EXPECT_EQ(rows, targets.size());
    for (const TargetSpec& t : targets) {
      SCOPED_TRACE(t.path);
      auto row = db_->SelectFile(PathId(t.path));
      ASSERT_FALSE(row.IsFailure());
      EXPECT_EQ(row.GetValue().symlink, t.symlink);
      std::vector<PatchDatabase::ChunkRow> chunkRows;
      ASSERT_FALSE(db_->SelectChunks(PathId(t.path), 0, PatchDatabase::kAllOffsets, [&](const PatchDatabase::ChunkRow& r) {
                          chunkRows.push_back(r);
                          return MaybeType<Failure, void>(kSuccess);
                        }).IsFailure());
      if (!t.symlink.empty()) {
        EXPECT_TRUE(chunkRows.empty());
        auto entry = fs_.GetEntry(std::string(kRoot) + "/" + t.path);
        ASSERT_FALSE(entry.IsFailure());
        EXPECT_EQ(entry.GetValue().symlinkTarget, t.symlink);
        continue;
      }
      std::string content;
      for (const std::string& c : t.chunks) content += c;
      EXPECT_EQ(fs_.ReadFile(std::string(kRoot) + "/" + t.path), content);
      EXPECT_EQ(row.GetValue().size, content.size());
      EXPECT_EQ(row.GetValue().permissions & 1, t.executable ? 1u : 0u);
      EXPECT_EQ(row.GetValue().timestamp, MemoryFileSystem::kDefaultTime);
      ASSERT_EQ(chunkRows.size(), t.chunks.size());
      uint64_t offset = 0;
      for (size_t i = 0; i < t.chunks.size(); ++i) {
        EXPECT_EQ(chunkRows[i].offset, offset);
        EXPECT_EQ(chunkRows[i].chunkId, IdOf(t.chunks[i]));
        offset += t.chunks[i].size();
      }
    }
  }

  // The root holds the targets' files and nothing else.
  void ExpectOnlyFilesOf(const std::vector<TargetSpec>& targets) {
    auto paths = fs_.ListFilePaths(kRoot, false, true, nullptr);
    ASSERT_FALSE(paths.IsFailure());
    std::vector<std::string> expected;
    for (const TargetSpec& t : targets) expected.push_back(t.path);
    std::sort(expected.begin(), expected.end());
    std::vector<std::string> found = paths.GetValue();
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, expected);
  }

  size_t Events(const std::string& name, std::string* message = nullptr) const {
    size_t count = 0;
    for (const auto& r : log_.Records()) {
      if (PatcherTesting::DescribeField(r.fields, kEventNameField) == "5:" + name) {
        ++count;
        if (message != nullptr) *message = r.message;
      }
    }
    return count;
  }

  MemoryFileSystem fs_;
  std::unique_ptr<PatchDatabase> db_;
  FakeDownloads downloads_;
  PatcherTesting::RecordingCallback log_;
  uint32_t window_ = 1 << 20;
  bool seeded_ = false;
  std::function<void(LogFields&)> logHook_;  // sees every log line of a run first
};

std::string Text(char c, size_t n) { return std::string(n, c); }

const std::vector<TargetSpec> kReleaseA = {
    {"a/b/big", {Text('1', 100), Text('2', 200), Text('3', 300), Text('4', 400)}},
    {"a/moved", {Text('m', 50), Text('n', 60)}},
    {"shrinks", {Text('s', 70), Text('t', 80), Text('u', 30)}},
    {"gone", {Text('g', 90)}},
    {"tool", {Text('x', 10)}, "", true},
    {"link", {}, "a/moved"},
    {"empty", {}},
};
const std::vector<TargetSpec> kReleaseB = {
    // One chunk changed inside, the rest stays.
    {"a/b/big", {Text('1', 100), Text('2', 200), Text('C', 300), Text('4', 400)}},
    // Renamed, and a chunk of it now leads another file.
    {"a/renamed", {Text('m', 50), Text('n', 60)}},
    // From the deleted file, the release, and a kept file.
    {"other", {Text('n', 60), Text('o', 20), Text('2', 200)}},
    // Shrinks, its second chunk moving to the front.
    {"shrinks", {Text('t', 80)}},
    {"tool", {Text('x', 10)}, "", false},
    {"link", {}, "a/renamed"},
    {"empty", {}},
};

TEST_F(ExecutorTest, InstallsIntoAnEmptyRootAndUpdatesFromCopies) {
  Release a = MakeRelease(kReleaseA);
  ASSERT_FALSE(Update(a).IsFailure());
  ExpectInstalled(kReleaseA);
  // Each chunk fetched once.
  auto requested = downloads_.Requested();
  EXPECT_EQ(requested.size(), a.chunks.size());

  downloads_.batches.clear();
  Release b = MakeRelease(kReleaseB);
  auto result = Update(b);
  ASSERT_FALSE(result.IsFailure()) << result.GetFailure().GetMessage();
  ExpectInstalled(kReleaseB);
  EXPECT_FALSE(fs_.Contains(std::string(kRoot) + "/gone"));
  EXPECT_FALSE(fs_.Contains(std::string(kRoot) + "/a/moved"));
  // Only the new bytes were fetched.
  EXPECT_EQ(downloads_.Requested(), (std::vector<uint64_t>{IdOf(Text('C', 300)), IdOf(Text('o', 20))}));
  EXPECT_EQ(Events("executor.existing_external_chunks"), 1u);
  EXPECT_EQ(Events("executor.existing_internal_chunks"), 1u);
  EXPECT_EQ(Events("executor.existing_chunk_cached"), 2u);  // m and n, before a/moved goes
  EXPECT_EQ(Events("cached_chunk_read"), 3u);

  // Nothing left to do.
  EXPECT_EQ(Plan(b), nullptr);
}

// A downloaded chunk is written from its own buffer: cached from there for
// its later uses, with the slice's other bytes in file order around it.
TEST_F(ExecutorTest, RepeatedDownloadedChunksAreCachedFromTheirBuffers) {
  const std::vector<TargetSpec> release = {
      {"repeats", {Text('r', 40), Text('s', 30), Text('r', 40), Text('q', 5), Text('s', 30)}},
      {"again", {Text('s', 30), Text('r', 40)}},
  };
  ASSERT_FALSE(Update(MakeRelease(release)).IsFailure());
  ExpectInstalled(release);
  EXPECT_EQ(downloads_.Requested().size(), 3u);
  // Repeats within a slice are copied there; the other file reads both.
  EXPECT_EQ(Events("cached_chunk_read"), 2u);
}

TEST_F(ExecutorTest, DirectoryHoldingAnUnlistedFileStays) {
  PatcherTesting::TestWaitClock clock;
  Release a = MakeRelease({{"a/b/f", {Text('f', 10)}}, {"a/k", {}}});
  ASSERT_FALSE(Update(a).IsFailure());
  fs_.AddFile(std::string(kRoot) + "/a/b/stray", "x");
  Release b = MakeRelease({{"g", {Text('f', 10)}}, {"a/k", {}}});
  auto result = Update(b);
  ASSERT_FALSE(result.IsFailure()) << result.GetFailure().GetMessage();
  EXPECT_TRUE(fs_.Contains(std::string(kRoot) + "/a/b/stray"));
  size_t warnings = 0;
  for (const auto& r : log_.Records()) {
    if (r.level == kPatchLogWarning) {
      ++warnings;
      EXPECT_EQ(r.message.rfind("Error removing deleted directory a/b: ", 0), 0u) << r.message;
    }
  }
  EXPECT_EQ(warnings, 1u);
  ExpectInstalled({{"g", {Text('f', 10)}}, {"a/k", {}}});
}

TEST_F(ExecutorTest, InternalRunsAreReadWithOneRead) {
  const std::string c1 = Text('1', 10), c2 = Text('2', 20), c3 = Text('3', 30), c4 = Text('4', 40);
  ASSERT_FALSE(Update(MakeRelease({{"f", {c1, c2, c3, c4}}})).IsFailure());
  // c1 c2 c3 move back by 40 bytes behind a new chunk; c4 comes first.
  const std::string n = Text('n', 40);
  Release b = MakeRelease({{"f", {c4, c1, c2, c3, n}}});
  auto plan = Plan(b);
  ASSERT_NE(plan, nullptr);
  int reads = fs_.CallCount(FsOp::ReadAt);
  ASSERT_FALSE(Run(b, *plan).IsFailure());
  std::string message;
  EXPECT_EQ(Events("executor.existing_internal_chunks", &message), 2u);
  EXPECT_EQ(message, "Read 3 existing internal chunks (60 bytes) from file f at offset 0");
  EXPECT_EQ(fs_.CallCount(FsOp::ReadAt) - reads, 2);
  ExpectInstalled({{"f", {c4, c1, c2, c3, n}}});
}

TEST_F(ExecutorTest, ChangedSourceBytesFailTheSlice) {
  const std::string c1 = Text('1', 10), c2 = Text('2', 20);
  ASSERT_FALSE(Update(MakeRelease({{"f", {c1}}, {"g", {c2}}})).IsFailure());
  // g's bytes change behind the database's back.
  fs_.AddFile(std::string(kRoot) + "/g", Text('X', 20));
  Release b = MakeRelease({{"f", {c1, c2}}, {"g", {c2}}});
  auto result = Update(b);
  ASSERT_TRUE(result.IsFailure());
  EXPECT_EQ(std::string(result.GetFailure().GetMessage()).rfind(
                "Error processing file f: Error processing slice 10-30: Error hashing chunk data: ", 0),
            0u)
      << result.GetFailure().GetMessage();
  // The slice that extended the file is cut off again; its bytes had no rows.
  EXPECT_EQ(fs_.ReadFile(std::string(kRoot) + "/f"), c1);
  size_t rows = 0;
  ASSERT_FALSE(db_->SelectChunks(PathId("f"), 0, PatchDatabase::kAllOffsets, [&](const PatchDatabase::ChunkRow&) {
                      ++rows;
                      return MaybeType<Failure, void>(kSuccess);
                    }).IsFailure());
  EXPECT_EQ(rows, 1u);
}

TEST_F(ExecutorTest, StaleCachedBytesFailTheSlice) {
  // c2 lives only in "old", which is deleted: it is cached from the disk.
  const std::string c1 = Text('1', 10), c2 = Text('2', 20);
  ASSERT_FALSE(Update(MakeRelease({{"old", {c2}}})).IsFailure());
  fs_.AddFile(std::string(kRoot) + "/old", Text('Y', 20));
  auto result = Update(MakeRelease({{"f", {c1, c2}}}));
  ASSERT_TRUE(result.IsFailure());
  EXPECT_NE(std::string(result.GetFailure().GetMessage()).find("Error hashing chunk data"), std::string::npos)
      << result.GetFailure().GetMessage();
  EXPECT_EQ(Events("executor.existing_chunk_cached"), 1u);
}

// Verified bytes that still lie on disk are copied there: a run from
// another file, a run of the file itself outside the slice, and a chunk of
// a deleted file kept open for it; a run from inside the slice, downloads
// and chunks of the cache file are written from the buffer.
std::vector<std::string> MiBChunks(const char* letters) {
  std::vector<std::string> chunks;
  for (const char* c = letters; *c != 0; ++c) chunks.emplace_back(size_t{1} << 20, *c);
  return chunks;
}

std::vector<std::string> Prefixed(const std::string& first, std::vector<std::string> rest) {
  rest.insert(rest.begin(), first);
  return rest;
}

TEST_F(ExecutorTest, VerifiedChunksAreCopiedOnDisk) {
  const std::string c1 = Text('1', 10), c2 = Text('2', 20), c3 = Text('3', 30), c4 = Text('4', 40);
  const std::string junk = Text('j', 100), n = Text('n', 5);
  const std::vector<std::string> big = MiBChunks("ABCDE");
  struct Case {
    const char* name;
    std::vector<TargetSpec> before;
    std::vector<TargetSpec> after;
    int copies;
  } cases[] = {
      {"from another file", {{"f", {c1, c2}}}, {{"f", {c1, c2}}, {"g", {n, c1, c2}}}, 1},
      {"from the file, outside the slice", {{"f", {c1, c2}}}, {{"f", {c1, c2, c1, c2}}}, 1},
      {"from inside the slice", {{"f", {c1, c2, c3}}}, {{"f", {c3, c1, c2}}}, 0},
      // All of "old" is still needed: it stays open once deleted.
      {"from a deleted file", {{"old", {c3, c4}}}, {{"g", {c4, n, c3}}}, 2},
      // Most of "old" is not: its chunk goes through the cache file.
      {"through the cache", {{"old", {c3, junk}}}, {{"g", {c3}}}, 0},
      // 5 MiB back to back: read, hashed and copied as a 4 MiB and a 1 MiB piece.
      {"a run longer than a piece", {{"f", big}}, {{"f", big}, {"g", Prefixed(n, big)}}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    ASSERT_FALSE(Update(MakeRelease(c.before)).IsFailure());
    // Into the release's files (not into a file keeping chunks).
    int copies = 0;
    fs_.SetCallHook([&](FsOp op, const std::string& path) {
      if (op == FsOp::CopyRange && path.find("/.kept-chunks.") == std::string::npos) ++copies;
    });
    auto result = Update(MakeRelease(c.after));
    fs_.SetCallHook(nullptr);
    ASSERT_FALSE(result.IsFailure()) << result.GetFailure().GetMessage();
    EXPECT_EQ(copies, c.copies);
    ExpectInstalled(c.after);
    EXPECT_EQ(fs_.OpenHandleCount(), 0u);
  }
}

// Deleted files are kept open for their chunks only up to a bound: a run
// that renames many files does not run out of descriptors.
TEST_F(ExecutorTest, FewDeletedFilesAreKeptOpen) {
  std::vector<TargetSpec> before, after;
  for (int i = 0; i < 200; ++i) {
    before.push_back({"old" + std::to_string(i), {"chunk " + std::to_string(i)}});
    after.push_back({"new" + std::to_string(i), {"chunk " + std::to_string(i)}});
  }
  ASSERT_FALSE(Update(MakeRelease(before)).IsFailure());
  size_t open = 0;
  fs_.SetCallHook([&](FsOp, const std::string&) { open = std::max(open, fs_.OpenHandleCount()); });
  auto result = Update(MakeRelease(after));
  fs_.SetCallHook(nullptr);
  ASSERT_FALSE(result.IsFailure()) << result.GetFailure().GetMessage();
  ExpectInstalled(after);
  // 128 kept, the cache file, the file being deleted or written.
  EXPECT_LE(open, 130u);
  EXPECT_EQ(fs_.OpenHandleCount(), 0u);
  EXPECT_EQ(downloads_.Requested().size(), 200u);  // the first install's only
}

// A deleted file whose chunks a later file takes stays on disk with its rows
// until that file is written: a run that stops before then leaves that
// content to the next, which fetches none of it. Where the plan writes at a
// folder holding it, or below it, it goes first; so does a file less than
// half of which later files take.
TEST_F(ExecutorTest, DeletedFilesStayUntilTheFilesTakingTheirChunksAreWritten) {
  const std::string m = Text('m', 500), n = Text('n', 600), x = Text('x', 70), k = Text('k', 10);
  // After a first run whose download of x fails (null both: no such run):
  const struct {
    const char* name;
    std::vector<TargetSpec> before, after;
    const char* stays;  // on disk, holding m + n, with its row
    const char* gone;   // neither on disk nor in the database
  } cases[] = {
      {"moved to another folder after a new file", {{"a/b/moved", {m, n}}, {"keep", {k}}},
       {{"keep", {k}}, {"new", {x}}, {"moved", {m, n}}}, "a/b/moved", nullptr},
      {"less than half of it taken", {{"a/b/old", {k, n}}}, {{"g", {k}}, {"new", {x}}}, nullptr, "a/b/old"},
      {"a file takes the name of its folder", {{"a/b/f", {m, n}}}, {{"new", {x}}, {"a/b", {m, n}}}, nullptr, nullptr},
      {"a file goes below its name", {{"a/b", {m, n}}}, {{"new", {x}}, {"a/b/f", {m, n}}}, nullptr, nullptr},
      // "a/bc" stays to the end, which does not keep the folder "a/b".
      {"a file takes the name of a folder beside a kept file", {{"a/b/f", {k}}, {"a/bc", {m, n}}},
       {{"new", {x}}, {"a/b", {k}}, {"moved", {m, n}}}, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    ASSERT_FALSE(Update(MakeRelease(c.before)).IsFailure());
    if (c.stays != nullptr || c.gone != nullptr) {
      downloads_ = FakeDownloads();  // none knows x
      Release failing = MakeRelease(c.after);
      failing.chunks.erase(IdOf(x));
      ASSERT_TRUE(Update(failing).IsFailure());
    }
    if (c.stays != nullptr) {
      EXPECT_EQ(fs_.ReadFile(std::string(kRoot) + "/" + c.stays), m + n);
      auto row = db_->SelectFile(PathId(c.stays));
      EXPECT_FALSE(row.IsFailure());
    }
    if (c.gone != nullptr) {
      EXPECT_FALSE(fs_.Contains(std::string(kRoot) + "/" + c.gone));
      EXPECT_TRUE(db_->SelectFile(PathId(c.gone)).IsFailure());
    }
    downloads_.batches.clear();
    auto result = Update(MakeRelease(c.after));
    ASSERT_FALSE(result.IsFailure()) << result.GetFailure().GetMessage();
    ExpectInstalled(c.after);
    EXPECT_EQ(downloads_.Requested(), std::vector<uint64_t>{IdOf(x)});
    ExpectOnlyFilesOf(c.after);
    if (c.stays != nullptr) {
      EXPECT_FALSE(fs_.Contains(std::string(kRoot) + "/a"));
    }
  }
}

// Old chunks that a later slice, of the same file or of a later one, takes
// from a range written over or cut off first stay in a file of the install
// with their rows: a run stopped before that slice leaves them to the next,
// which fetches none of them (as one from a seed must). The file goes once
// every file is written. A file an archive splitter cuts has no such file
// (a rechunk would not find its chunks there): the next run fetches them.
TEST_F(ExecutorTest, OverwrittenChunksLaterSlicesTakeStayInTheInstall) {
  const std::string a = Text('a', 1000), b = Text('b', 1000), c = Text('c', 1000), d = Text('d', 1000);
  const std::string x = Text('x', 1000), y = Text('y', 1000);
  const struct {
    const char* name;
    std::vector<TargetSpec> before, after;
    const char* stopEvent;  // the first run is cancelled at this event of file stopPath
    const char* stopPath;
    bool kept = true;  // in a file of the install; else the next run fetches them
  } cases[] = {
      // Slices of 2000 bytes: the first overwrites b, the second takes it.
      {"an insertion", {{"f", {a, b, c, d}}}, {{"f", {x, a, b, c, d}}}, "executor.slice_written", "f"},
      {"a later file", {{"f", {a, b}}}, {{"f", {x, y}}, {"g", {b}}}, "executor.slice_written", "f"},
      {"a later file after a cut", {{"f", {a, b}}}, {{"f", {a}}, {"g", {b}}}, "executor.execute_file_plan", "g"},
      // Deleting "old" (mostly junk) puts b in the run's cache before f's
      // slice overwrites it.
      {"a later file, cached before", {{"f", {a, b}}, {"old", {b, Text('j', 3000)}}}, {{"f", {x, y}}, {"g", {b}}},
       "executor.slice_written", "f"},
      {"a pak file", {{"f", {a, b}, "", false, FileChunker::kPakFile}},
       {{"f", {x, y}, "", false, FileChunker::kPakFile}, {"g", {b}}}, "executor.slice_written", "f", false},
  };
  PlannerOptions options;
  options.maxSliceSize = 2000;
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    Reset();
    ASSERT_FALSE(Update(MakeRelease(row.before)).IsFailure());
    Release release = MakeRelease(row.after);
    auto plan = CreateUpdatePlan(*db_, *release.manifest, options);
    ASSERT_FALSE(plan.IsFailure());
    CancellationToken token;
    logHook_ = [&](LogFields& fields) {
      if (PatcherTesting::DescribeField(fields, kEventNameField) == std::string("5:") + row.stopEvent &&
          PatcherTesting::DescribeField(fields, "path") == std::string("5:") + row.stopPath) {
        token.Cancel();
      }
    };
    bool keptFile = false;
    fs_.SetCallHook([&](FsOp op, const std::string& path) {
      keptFile = keptFile || (op == FsOp::OpenForWrite && path.find("/.kept-chunks.") != std::string::npos);
    });
    auto stopped = Run(release, *plan.GetValue(), &token);
    fs_.SetCallHook(nullptr);
    logHook_ = nullptr;
    ASSERT_TRUE(stopped.IsFailure());
    ASSERT_TRUE(IsCancelledFailure(stopped.GetFailure())) << stopped.GetFailure().GetMessage();
    EXPECT_EQ(keptFile, row.kept);

    // The next run: only the release's new chunks are to be had (and b
    // where nothing kept it).
    Release resumed = MakeRelease(row.after);
    resumed.chunks.erase(IdOf(a));
    if (row.kept) resumed.chunks.erase(IdOf(b));
    resumed.chunks.erase(IdOf(c));
    resumed.chunks.erase(IdOf(d));
    downloads_ = FakeDownloads();
    auto next = CreateUpdatePlan(*db_, *resumed.manifest, options);
    ASSERT_FALSE(next.IsFailure());
    ASSERT_NE(next.GetValue(), nullptr);
    auto result = Run(resumed, *next.GetValue());
    EXPECT_FALSE(result.IsFailure()) << result.GetFailure().GetMessage();
    if (result.IsFailure()) continue;
    ExpectInstalled(row.after);
    ExpectOnlyFilesOf(row.after);
    EXPECT_EQ(fs_.OpenHandleCount(), 0u);
  }
}

// A seeded run whose download fails for want of the release server names
// the chunk that neither the seed nor the install holds.
TEST_F(ExecutorTest, ASeededRunNamesTheChunkItLacksOffline) {
  const std::string a = Text('a', 10), x = Text('x', 20);
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llX", static_cast<unsigned long long>(IdOf(x)));
  const std::string lacking =
      std::string("chunk ") + hex + " is not in the seed or the installation; connect to the release server to finish";
  const struct {
    const char* name;
    bool seeded;
    int32_t code;
    bool named;  // with the message above; else as a failed download
  } cases[] = {
      {"seeded, no connection", true, FailureCode::DownloaderConnection, true},
      {"seeded, no address", true, FailureCode::AddressResolutionFailed, true},
      {"seeded, a corrupt download", true, FailureCode::DownloadedCorruptData, false},
      {"not seeded", false, FailureCode::DownloaderConnection, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    ASSERT_FALSE(Update(MakeRelease({{"f", {a}}})).IsFailure());
    downloads_ = FakeDownloads();
    downloads_.missingCode = c.code;
    seeded_ = c.seeded;
    Release release = MakeRelease({{"f", {a, x}}});
    release.chunks.erase(IdOf(x));
    auto result = Update(release);
    seeded_ = false;
    ASSERT_TRUE(result.IsFailure());
    const std::string message = result.GetFailure().GetMessage();
    EXPECT_EQ(result.GetFailure().code, c.code);
    EXPECT_EQ(message.find(lacking) != std::string::npos, c.named) << message;
    EXPECT_EQ(message.find("Error downloading chunk: Unknown chunk") != std::string::npos, !c.named) << message;
  }
}

// Bytes that no longer hash to their id are never copied: the slice is
// written from the buffer and fails as before.
TEST_F(ExecutorTest, ChangedBytesAreNotCopied) {
  const std::string c1 = Text('1', 10), c2 = Text('2', 20);
  struct Case {
    const char* name;
    const char* changed;  // the source whose bytes change
    std::vector<TargetSpec> before;
    std::vector<TargetSpec> after;
  } cases[] = {
      {"another file", "g", {{"f", {c1}}, {"g", {c2}}}, {{"f", {c1, c2}}, {"g", {c2}}}},
      {"a deleted file", "old", {{"f", {c1}}, {"old", {c2}}}, {{"f", {c1, c2}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    ASSERT_FALSE(Update(MakeRelease(c.before)).IsFailure());
    fs_.AddFile(std::string(kRoot) + "/" + c.changed, Text('X', 20));
    const int copies = fs_.CallCount(FsOp::CopyRange);
    auto result = Update(MakeRelease(c.after));
    ASSERT_TRUE(result.IsFailure());
    EXPECT_EQ(std::string(result.GetFailure().GetMessage()).rfind(
                  "Error processing file f: Error processing slice 10-30: Error hashing chunk data: ", 0),
              0u)
        << result.GetFailure().GetMessage();
    EXPECT_EQ(fs_.CallCount(FsOp::CopyRange), copies);
    EXPECT_EQ(fs_.ReadFile(std::string(kRoot) + "/f"), c1);
    EXPECT_EQ(fs_.OpenHandleCount(), 0u);
  }
}

// Pieces are copied as soon as their own chunks hashed right: a mismatch
// in a later piece leaves the earlier copy, writes the rest from the buffer
// and fails the slice as before, in an existing file and in a new one.
TEST_F(ExecutorTest, PiecesHashedRightAreCopiedBeforeALaterMismatch) {
  const std::string c1 = Text('1', 10);
  const std::vector<std::string> g = MiBChunks("ABCDE");
  struct Case {
    const char* name;
    std::vector<TargetSpec> after;
    const char* failure;
    const char* target;
    std::optional<std::string> left;  // the target's bytes after the failure
  } cases[] = {
      {"an existing file", {{"f", Prefixed(c1, g)}, {"g", g}},
       "Error processing file f: Error processing slice 10-5242890: Error hashing chunk data: ", "f", c1},
      {"a new file", {{"f", {c1}}, {"g", g}, {"h", g}},
       "Error processing file h: Error processing slice 0-5242880: Error hashing chunk data: ", "h", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    ASSERT_FALSE(Update(MakeRelease({{"f", {c1}}, {"g", g}})).IsFailure());
    const std::string gPath = std::string(kRoot) + "/g";
    std::string changed = fs_.ReadFile(gPath).value_or("");
    changed.back() = 'X';  // in chunk E, the second piece
    fs_.AddFile(gPath, changed);
    const int copies = fs_.CallCount(FsOp::CopyRange);
    auto result = Update(MakeRelease(c.after));
    ASSERT_TRUE(result.IsFailure());
    EXPECT_EQ(std::string(result.GetFailure().GetMessage()).rfind(c.failure, 0), 0u)
        << result.GetFailure().GetMessage();
    EXPECT_EQ(fs_.CallCount(FsOp::CopyRange) - copies, 1);
    EXPECT_EQ(fs_.ReadFile(std::string(kRoot) + "/" + c.target), c.left);
    EXPECT_EQ(fs_.OpenHandleCount(), 0u);
  }
}

TEST_F(ExecutorTest, VanishedSourceIsTriedFourTimes) {
  PatcherTesting::TestWaitClock clock;
  const std::string c1 = Text('1', 10);
  ASSERT_FALSE(Update(MakeRelease({{"f", {c1}}})).IsFailure());
  ASSERT_FALSE(fs_.RemoveFile(std::string(kRoot) + "/f").IsFailure());
  const int opens = fs_.CallCount(FsOp::OpenForRead);
  auto result = Update(MakeRelease({{"f", {c1}}, {"g", {c1}}}));
  ASSERT_TRUE(result.IsFailure());
  EXPECT_EQ(std::string(result.GetFailure().GetMessage()).rfind(
                "Error processing file g: Error processing slice 0-10: Error opening source file f: ", 0),
            0u)
      << result.GetFailure().GetMessage();
  EXPECT_EQ(fs_.CallCount(FsOp::OpenForRead) - opens, 4);
  EXPECT_EQ(clock.Sleeps(), 300);  // three 1 s waits in 10 ms steps
}

TEST_F(ExecutorTest, LinksReplaceFilesAndAreDeletedWithoutAnOpen) {
  const std::string c1 = Text('1', 10);
  ASSERT_FALSE(Update(MakeRelease({{"f", {c1}}, {"l", {}, "f"}})).IsFailure());
  // f becomes a link; l becomes a regular file.
  const int opens = fs_.CallCount(FsOp::OpenForRead);
  std::vector<TargetSpec> b = {{"f", {}, "l"}, {"l", {c1}}};
  auto result = Update(MakeRelease(b));
  ASSERT_FALSE(result.IsFailure()) << result.GetFailure().GetMessage();
  ExpectInstalled(b);
  // f was opened once to cache c1 before its deletion; the link l never.
  EXPECT_EQ(fs_.CallCount(FsOp::OpenForRead) - opens, 1);
}

TEST_F(ExecutorTest, OnlyDeletionsRequestNothing) {
  ASSERT_FALSE(Update(MakeRelease({{"f", {Text('1', 10)}}, {"a/g", {Text('2', 10)}}})).IsFailure());
  downloads_.batches.clear();
  const int writes = fs_.CallCount(FsOp::OpenForWrite);
  ASSERT_FALSE(Update(MakeRelease({{"f", {Text('1', 10)}}})).IsFailure());
  EXPECT_TRUE(downloads_.batches.empty());
  EXPECT_EQ(fs_.CallCount(FsOp::OpenForWrite), writes);
  EXPECT_FALSE(fs_.Contains(std::string(kRoot) + "/a"));
  ExpectInstalled({{"f", {Text('1', 10)}}});
}

TEST_F(ExecutorTest, UntrustedOrMissingRowsToDeleteAreSkipped) {
  fs_.AddFile("/canary", "keep");
  PatchDatabase::FileRow row;
  row.path = "../canary";
  row.pathId = PathId(row.path);
  ASSERT_FALSE(db_->ReplaceFile(row).IsFailure());
  Release a = MakeRelease({{"f", {Text('1', 10)}}});
  UpdatePlan plan;
  plan.filesToDelete = {PathId("../canary"), PathId("missing")};
  auto result = Run(a, plan);
  ASSERT_FALSE(result.IsFailure()) << result.GetFailure().GetMessage();
  EXPECT_EQ(fs_.ReadFile("/canary"), "keep");
}

TEST_F(ExecutorTest, ChunkNeverQueuedIsNotFound) {
  Release a = MakeRelease({{"f", {Text('1', 10)}}});
  auto plan = Plan(a);
  ASSERT_NE(plan, nullptr);
  plan->downloads.clear();
  auto result = Run(a, *plan);
  ASSERT_TRUE(result.IsFailure());
  char expected[128];
  std::snprintf(expected, sizeof expected,
                "Error processing file f: Error processing slice 0-10: Error processing chunk %016llX: Chunk not found",
                static_cast<unsigned long long>(IdOf(Text('1', 10))));
  EXPECT_STREQ(result.GetFailure().GetMessage(), expected);
  EXPECT_EQ(result.GetFailure().code, FailureCode::CorruptData);
}

TEST_F(ExecutorTest, DownloadWindowIsToppedUpPerSlice) {
  // 20 chunks of 100 bytes in 20 slices (one per file), window 350 bytes.
  std::vector<TargetSpec> files;
  for (int i = 0; i < 20; ++i) {
    const std::string name = std::string("f").append(std::to_string(i));
    files.push_back({name, {Text(static_cast<char>('A' + i), 100)}});
  }
  Release a = MakeRelease(files);
  window_ = 350;
  ASSERT_FALSE(Update(a).IsFailure());
  // 4 first (the limit is tested before each chunk), then one per consumed chunk.
  ASSERT_GE(downloads_.batches.size(), 2u);
  EXPECT_EQ(downloads_.batches[0].size(), 4u);
  for (size_t i = 1; i < downloads_.batches.size(); ++i) EXPECT_EQ(downloads_.batches[i].size(), 1u) << i;
  EXPECT_EQ(downloads_.Requested().size(), 20u);
  ExpectInstalled(files);
}

TEST_F(ExecutorTest, CancelWhileWaitingForADownload) {
  Release a = MakeRelease({{"f", {Text('1', 10)}}});
  auto plan = Plan(a);
  ASSERT_NE(plan, nullptr);
  downloads_.hold = true;
  CancellationToken token;
  // Cancels once the run waits for the held download (at most 5 s on).
  std::thread canceller([&] {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (Events("chunk_download_wait") == 0 && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    token.Cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto result = Run(a, *plan, &token);
  canceller.join();
  ASSERT_TRUE(result.IsFailure());
  EXPECT_TRUE(IsCancelledFailure(result.GetFailure())) << result.GetFailure().GetMessage();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(Events("chunk_download_wait"), 1u);
}

TEST_F(ExecutorTest, FailuresKeepTheDatabaseInStep) {
  const std::string c1 = Text('1', 10), c2 = Text('2', 20);
  ASSERT_FALSE(Update(MakeRelease({{"f", {c1}}})).IsFailure());
  // The slice write fails: the file and its row are cut back to the size
  // they had; the old chunk rows of the range are gone.
  fs_.InjectFault({FsOp::WriteAt, std::string(kRoot) + "/f", 0, -1, FsFault::DiskFull});
  auto result = Update(MakeRelease({{"f", {c2, c1}}}));
  ASSERT_TRUE(result.IsFailure());
  EXPECT_EQ(result.GetFailure().code, FailureCode::NotEnoughDiskSpace);
  EXPECT_EQ(std::string(result.GetFailure().GetMessage()).rfind(
                "Error processing file f: Error processing slice 0-30: Error writing slice: ", 0),
            0u)
      << result.GetFailure().GetMessage();
  auto row = db_->SelectFile(PathId("f"));
  ASSERT_FALSE(row.IsFailure());
  EXPECT_EQ(row.GetValue().size, 10u);
  EXPECT_EQ(fs_.ReadFile(std::string(kRoot) + "/f"), c1);
  fs_.ClearFaults();
  ASSERT_FALSE(Update(MakeRelease({{"f", {c2, c1}}})).IsFailure());
  ExpectInstalled({{"f", {c2, c1}}});
}

// Downloaded bytes reach the file at their offsets as they arrive, while
// other chunks of the slice are still on their way, whatever their order: a
// run killed there leaves them for the next run's rechunk. In an update they
// wait until the range's old chunks are cached, and not at all where the
// slice copies from its own old range.
TEST_F(ExecutorTest, DownloadedChunksAreWrittenBeforeTheSliceEnds) {
  const std::string a = Text('a', 1000), b = Text('b', 1000), c = Text('c', 1000), d = Text('d', 1000);
  const std::string p = Text('p', 1000), q = Text('q', 1000), r = Text('r', 1000);
  const struct {
    const char* name;
    std::vector<TargetSpec> before;  // installed first
    std::vector<TargetSpec> release;
    uint32_t maxSliceSize;
    size_t slices;                    // of f
    std::vector<std::string> served;  // the chunks served before the rest
    size_t from, to;                  // the bytes of f then on disk; none when equal
  } cases[] = {
      {"the first two chunks are not on disk while the third downloads", {}, {{"f", {a, b, c}}}, 0, 1, {a, b}, 0,
       2000},
      {"the last two chunks are not on disk while the first downloads", {}, {{"f", {a, b, c}}}, 0, 1, {c, b}, 1000,
       3000},
      {"the second slice's chunk is not at its offset in the file", {}, {{"f", {a, b, c, d}}}, 2000, 2, {a, b, d},
       3000, 4000},
      {"an update overwrites a chunk another file takes before it is cached", {{"f", {p, q, r}}},
       {{"f", {a, b, c}}, {"g", {q}}}, 0, 1, {b}, 1000, 2000},
      {"an update overwrites the old bytes its own slice copies", {{"f", {p, q, r}}}, {{"f", {a, b, q}}}, 0, 1, {b},
       0, 0},
  };
  const auto waitFor = [](const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return done();
  };
  const std::string path = std::string(kRoot) + "/f";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    downloads_.hold = false;
    if (!c.before.empty()) {
      ASSERT_FALSE(Update(MakeRelease(c.before)).IsFailure());
    }
    std::string all;
    for (const std::string& chunk : c.release[0].chunks) all += chunk;
    Release release = MakeRelease(c.release);
    PlannerOptions options;
    if (c.maxSliceSize != 0) options.maxSliceSize = c.maxSliceSize;
    auto planned = CreateUpdatePlan(*db_, *release.manifest, options);
    ASSERT_FALSE(planned.IsFailure()) << planned.GetFailure().GetMessage();
    const UpdatePlan& plan = *planned.GetValue();
    ASSERT_EQ(plan.filePlans[0].slices.size(), c.slices);
    downloads_.hold = true;
    downloads_.held.clear();
    downloads_.batches.clear();
    const size_t waits = Events("chunk_download_wait");
    MaybeType<Failure, void> result = kSuccess;
    std::thread run([&] { result = Run(release, plan); });
    // Every download is requested before the first slice waits.
    const bool waiting = waitFor([&] { return Events("chunk_download_wait") > waits; });
    const size_t held = waiting ? downloads_.held.size() : 0;
    EXPECT_EQ(held, plan.downloads.size());
    const std::vector<uint64_t> requested = held == plan.downloads.size() ? downloads_.Requested() : std::vector<uint64_t>{};
    std::vector<bool> served(held, false);
    const auto serve = [&](size_t i) {
      if (i >= held || served[i]) return;
      served[i] = true;
      const std::string& bytes = release.chunks.at(requested[i]);
      downloads_.held[i].set_value(CopyChunk(reinterpret_cast<const uint8_t*>(bytes.data()), 1000));
    };
    for (const std::string& chunk : c.served) {
      const auto at = std::find(requested.begin(), requested.end(), IdOf(chunk));
      serve(static_cast<size_t>(at - requested.begin()));
    }
    if (c.to > c.from) {
      const std::string expected = all.substr(c.from, c.to - c.from);
      EXPECT_TRUE(held == plan.downloads.size() && waitFor([&] {
                    const std::string disk = fs_.ReadFile(path).value_or("");
                    return disk.size() >= c.to && disk.substr(c.from, c.to - c.from) == expected;
                  }));
    }
    for (size_t i = 0; i < held; ++i) serve(i);
    run.join();
    ASSERT_FALSE(result.IsFailure()) << result.GetFailure().GetMessage();
    ExpectInstalled(c.release);
  }
}

// Downloads for a later file go into it ahead of its turn only where that
// is safe: the range's old chunks the plan reuses are cached first, nothing
// goes into a file an earlier slice still copies from, nor into a slice that
// copies from its own range; the buffers written ahead stay inside the
// download window until their slice takes them.
TEST_F(ExecutorTest, WritingAheadKeepsWhatLaterSlicesRead) {
  const auto chunk = [](char c) { return Text(c, 1000); };
  const std::string k = chunk('k'), m = chunk('m'), e = chunk('e');
  // k moves to f1; e moves inside its slice of f2; m is overwritten by f2's
  // first slice and taken back from the cache by its last one.
  ASSERT_FALSE(Update(MakeRelease({{"f2", {k, m, chunk('0'), e, chunk('y'), chunk('z')}}})).IsFailure());
  const std::vector<TargetSpec> target = {
      {"f1", {chunk('a'), k, chunk('g')}},
      {"f2", {chunk('b'), chunk('c'), e, chunk('d'), m, chunk('n')}},
  };
  Release release = MakeRelease(target);
  PlannerOptions options;
  options.maxSliceSize = 2000;
  auto planned = CreateUpdatePlan(*db_, *release.manifest, options);
  ASSERT_FALSE(planned.IsFailure()) << planned.GetFailure().GetMessage();
  const UpdatePlan& plan = *planned.GetValue();
  ASSERT_EQ(plan.filePlans.size(), 2u);
  ASSERT_EQ(plan.filePlans[0].slices.size(), 2u);
  ASSERT_EQ(plan.filePlans[1].slices.size(), 3u);
  ASSERT_TRUE(plan.IsReused(IdOf(m)));
  std::vector<uint64_t> downloads;
  for (char c : std::string("agbcdn")) downloads.push_back(IdOf(chunk(c)));
  ASSERT_EQ(plan.downloads, downloads);

  // Every chunk is served at once: f2's new chunks are in while f1 is
  // written.
  window_ = 3000;
  const size_t first = log_.Records().size();
  auto result = Run(release, plan);
  EXPECT_FALSE(result.IsFailure()) << result.GetFailure().GetMessage();
  if (!result.IsFailure()) ExpectInstalled(target);

  // Replays the log: chunks requested and not yet taken, and chunks written
  // ahead and not yet taken by their slice, never pass the window.
  const auto records = log_.Records();
  std::map<std::string, uint64_t> ahead;  // "slice S-E of file P" → bytes
  uint64_t held = 0, peak = 0;
  bool f1Read = false;  // f1's slice copying from f2 is written
  std::vector<std::string> wroteAhead;
  for (size_t i = first; i < records.size(); ++i) {
    const std::string& message = records[i].message;
    const std::string event = PatcherTesting::DescribeField(records[i].fields, kEventNameField);
    const size_t into = message.find("slice ");
    if (message.rfind("Queueing chunk ", 0) == 0) {
      held += 1000;
    } else if (event == "5:chunk_download_read") {
      held -= 1000;
    } else if (message.rfind("Wrote ", 0) == 0 && message.find(" ahead into ") != std::string::npos) {
      const std::string where = message.substr(into);
      wroteAhead.push_back(where);
      EXPECT_TRUE(f1Read) << "into a file f1 still reads: " << where;
      const uint64_t bytes = std::stoull(message.substr(6)) * 1000;
      ahead[where] += bytes;
      held += bytes;
    } else if (message.rfind("Processing ", 0) == 0 && into != std::string::npos) {
      if (auto at = ahead.find(message.substr(into)); at != ahead.end()) {
        held -= at->second;
        ahead.erase(at);
      }
    } else if (event == "5:executor.slice_written" && message.find("f1 at offset 0-2000") != std::string::npos) {
      f1Read = true;
    }
    peak = std::max(peak, held);
  }
  EXPECT_LE(peak, window_);
  // f2's first slice was written ahead; its second copies from its own
  // range and waits for its turn.
  EXPECT_GE(std::count(wroteAhead.begin(), wroteAhead.end(), "slice 0-2000 of file f2"), 1);
  EXPECT_EQ(std::count(wroteAhead.begin(), wroteAhead.end(), "slice 2000-4000 of file f2"), 0);
}

// A file failing in its third slice keeps its first two slices and their
// rows, and not the size it was declared to have; the next run ends it.
TEST_F(ExecutorTest, FailedFileKeepsOnlyItsWrittenSlices) {
  const size_t mib = size_t{1} << 20;
  const std::vector<TargetSpec> target = {{"f", {Text('a', mib), Text('b', mib), Text('c', mib), Text('d', mib)}}};
  Release full = MakeRelease(target);
  Release failing = MakeRelease(target);
  failing.chunks.erase(IdOf(Text('c', mib)));  // its download fails
  PlannerOptions options;
  options.maxSliceSize = static_cast<uint32_t>(mib);
  auto plan = CreateUpdatePlan(*db_, *failing.manifest, options);
  ASSERT_FALSE(plan.IsFailure());
  ASSERT_EQ(plan.GetValue()->filePlans[0].slices.size(), 4u);
  auto result = Run(failing, *plan.GetValue());
  ASSERT_TRUE(result.IsFailure());
  EXPECT_EQ(std::string(result.GetFailure().GetMessage()).rfind("Error processing file f: Error processing slice 2097152-", 0),
            0u)
      << result.GetFailure().GetMessage();
  EXPECT_EQ(fs_.ReadFile(std::string(kRoot) + "/f"), Text('a', mib) + Text('b', mib));
  auto row = db_->SelectFile(PathId("f"));
  ASSERT_FALSE(row.IsFailure());
  EXPECT_EQ(row.GetValue().size, 2 * mib);

  downloads_.batches.clear();
  ASSERT_FALSE(Update(full).IsFailure());
  ExpectInstalled(target);
  EXPECT_EQ(downloads_.Requested(), (std::vector<uint64_t>{IdOf(Text('c', mib)), IdOf(Text('d', mib))}));
}

// A file referring to one 1-byte chunk at every offset costs what its bytes
// cost: the chunk is fetched once and copied, not read from the cache and
// hashed again for every reference.
TEST_F(ExecutorTest, ChunkRepeatedThroughoutAFileIsReadOnce) {
  const size_t references = 1000;
  const std::vector<TargetSpec> target = {{"f", std::vector<std::string>(references, "z")}};
  Release release = MakeRelease(target);
  ASSERT_FALSE(Update(release).IsFailure());
  EXPECT_EQ(fs_.ReadFile(std::string(kRoot) + "/f"), std::string(references, 'z'));
  EXPECT_EQ(downloads_.Requested().size(), 1u);
  EXPECT_EQ(Events("cached_chunk_read"), 0u);
}

TEST_F(ExecutorTest, ExistingFileWithoutRowIsCutToTheTarget) {
  fs_.AddFile(std::string(kRoot) + "/f", Text('z', 500));
  ASSERT_FALSE(Update(MakeRelease({{"f", {Text('1', 10)}}, {"e", {}}})).IsFailure());
  ExpectInstalled({{"f", {Text('1', 10)}}, {"e", {}}});
}

TEST_F(ExecutorTest, CancellingBetweenSlicesKeepsTheFirstSlicesRows) {
  const std::string c1 = Text('1', 10), c2 = Text('2', 20), c3 = Text('3', 30);
  const std::string x = Text('x', 10), y = Text('y', 30);
  ASSERT_FALSE(Update(MakeRelease({{"f", {c1, c2, c3}}})).IsFailure());
  Release b = MakeRelease({{"f", {x, c2, y}}});
  auto plan = Plan(b);
  ASSERT_NE(plan, nullptr);
  ASSERT_EQ(plan->filePlans[0].slices.size(), 2u);
  CancellationToken token;
  auto record = log_.Callback();
  downloads_.Add(b);
  ChunkCache cache(fs_, {});
  ExecutorSettings settings;
  settings.logger.callback = [&](int level, LogFields& fields, std::string& message) {
    if (PatcherTesting::DescribeField(fields, kEventNameField) == "5:executor.slice_written") token.Cancel();
    record(level, fields, message);
  };
  PlanExecutor executor(
      settings, fs_, downloads_.Function(),
      [&](uint64_t id, const uint8_t* data, uint32_t size) { return cache.Put(id, data, size); },
      [&](uint64_t id, uint8_t* data, uint32_t size) { return cache.Get(id, data, size); });
  auto result = executor.Execute(kRoot, *plan, *db_, *b.manifest, &token);
  ASSERT_TRUE(result.IsFailure());
  EXPECT_TRUE(IsCancelledFailure(result.GetFailure()));
  EXPECT_STREQ(result.GetFailure().GetMessage(), "Error processing file f: Cancelled");
  std::vector<uint64_t> ids;
  ASSERT_FALSE(db_->SelectChunks(PathId("f"), 0, PatchDatabase::kAllOffsets, [&](const PatchDatabase::ChunkRow& r) {
                      ids.push_back(r.chunkId);
                      return MaybeType<Failure, void>(kSuccess);
                    }).IsFailure());
  EXPECT_EQ(ids, (std::vector<uint64_t>{IdOf(x), IdOf(c2), IdOf(c3)}));
  EXPECT_EQ(Events("executor.slice_written"), 2u);  // the install's, then the first slice's
}

TEST_F(ExecutorTest, TargetPathHeldByADirectoryFails) {
  PatcherTesting::TestWaitClock clock;
  fs_.AddDirectory(std::string(kRoot) + "/f/sub");
  auto result = Update(MakeRelease({{"f", {Text('1', 10)}}, {"g", {Text('2', 10)}}}));
  ASSERT_TRUE(result.IsFailure());
  EXPECT_EQ(std::string(result.GetFailure().GetMessage()).rfind("Error processing file f: Error opening target file: ", 0),
            0u)
      << result.GetFailure().GetMessage();
  EXPECT_TRUE(fs_.Contains(std::string(kRoot) + "/f/sub"));
  EXPECT_FALSE(fs_.Contains(std::string(kRoot) + "/g"));
}

// A sparse file just over 4 GiB on the real file system whose last chunk
// alone changes: slice and rows lie above 2^32; nothing else is fetched,
// read or written.
TEST(ExecutorLargeFile, OnlyTheLastChunkAbove4GiBChanges) {
  char pattern[] = "/tmp/kest-executor-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string root = pattern;
  struct Remove {
    std::string path;
    ~Remove() { std::filesystem::remove_all(path); }
  } remove{root};
  constexpr uint64_t kMiB = 1 << 20;
  constexpr uint64_t kZeroChunks = 4096;  // 4 GiB
  const std::string zero(kMiB, '\0'), oldTail = Text('o', 1000), newTail = Text('n', 1000);
  // Two releases of one file: 4096 zero chunks, then the tail.
  auto release = [&](const std::string& tail) {
    ManifestTesting::BodySpec body;
    body.tags.emplace();
    body.keys.emplace();
    body.chunkingParameterSets = std::vector<ManifestTesting::ParamsSpec>{{0, 2, 1, 2, 1 << 24}};
    body.directories = std::vector<ManifestTesting::DirectorySpec>{{0, 0, ""}};
    ManifestTesting::FileSpec f;
    f.id = 1;
    f.name = "big";
    f.chunkIds.assign(kZeroChunks, IdOf(zero));
    f.chunkIds.push_back(IdOf(tail));
    f.size = kZeroChunks * kMiB + tail.size();
    body.files = std::vector<ManifestTesting::FileSpec>{f};
    body.bundles = std::vector<ManifestTesting::BundleSpec>{
        {1, {{IdOf(zero), 1, static_cast<uint32_t>(kMiB)}, {IdOf(tail), 1, static_cast<uint32_t>(tail.size())}}}};
    const auto bytes = ManifestTesting::BuildManifestFile(ManifestTesting::BuildBody(body));
    auto manifest = ReadManifest(bytes.data(), bytes.size(), nullptr);
    EXPECT_FALSE(manifest.IsFailure());
    return std::move(manifest.GetValue());
  };
  auto b = release(newTail);
  // The installed file: sparse zeros and the old tail, with its rows.
  {
    std::ofstream file(root + "/big", std::ios::binary);
    file.seekp(kZeroChunks * kMiB);
    file << oldTail;
  }
  auto db = OpenPatchDatabase(":memory:", {});
  ASSERT_FALSE(db.IsFailure());
  PatchDatabase::FileRow row;
  row.path = "big";
  row.pathId = PathId("big");
  row.size = kZeroChunks * kMiB + oldTail.size();
  ASSERT_FALSE(db.GetValue()->ReplaceFile(row).IsFailure());
  std::vector<PatchDatabase::ChunkRow> rows;
  for (uint64_t i = 0; i < kZeroChunks; ++i) rows.push_back({row.pathId, i * kMiB, IdOf(zero), uint32_t(kMiB)});
  rows.push_back({row.pathId, kZeroChunks * kMiB, IdOf(oldTail), uint32_t(oldTail.size())});
  ASSERT_FALSE(db.GetValue()->ReplaceChunks(rows).IsFailure());

  auto plan = CreateUpdatePlan(*db.GetValue(), *b, {});
  ASSERT_FALSE(plan.IsFailure());
  ASSERT_NE(plan.GetValue(), nullptr);
  ASSERT_EQ(plan.GetValue()->filePlans.size(), 1u);
  ASSERT_EQ(plan.GetValue()->filePlans[0].slices.size(), 1u);
  EXPECT_EQ(plan.GetValue()->filePlans[0].slices[0].start, kZeroChunks * kMiB);
  EXPECT_EQ(plan.GetValue()->downloads, (std::vector<uint64_t>{IdOf(newTail)}));

  Release served;
  served.chunks[IdOf(newTail)] = newTail;
  FakeDownloads downloads;
  downloads.Add(served);
  PosixFileSystem fileSystem;
  ChunkCache cache(fileSystem, {root, 1 << 20, {}});
  PlanExecutor executor(
      {}, fileSystem, downloads.Function(),
      [&](uint64_t id, const uint8_t* data, uint32_t size) { return cache.Put(id, data, size); },
      [&](uint64_t id, uint8_t* data, uint32_t size) { return cache.Get(id, data, size); });
  auto result = executor.Execute(root, *plan.GetValue(), *db.GetValue(), *b, nullptr);
  ASSERT_FALSE(result.IsFailure()) << result.GetFailure().GetMessage();
  EXPECT_EQ(downloads.Requested(), (std::vector<uint64_t>{IdOf(newTail)}));
  EXPECT_EQ(std::filesystem::file_size(root + "/big"), kZeroChunks * kMiB + newTail.size());
  struct stat st {};
  ASSERT_EQ(::stat((root + "/big").c_str(), &st), 0);
  EXPECT_LT(uint64_t(st.st_blocks) * 512, 64 * kMiB);  // still sparse
  std::ifstream file(root + "/big", std::ios::binary);
  file.seekg(kZeroChunks * kMiB);
  std::string tail(newTail.size(), '\0');
  file.read(tail.data(), tail.size());
  EXPECT_EQ(tail, newTail);
  std::vector<PatchDatabase::ChunkRow> after;
  ASSERT_FALSE(db.GetValue()->SelectChunks(row.pathId, kZeroChunks * kMiB - 1, PatchDatabase::kAllOffsets,
                                           [&](const PatchDatabase::ChunkRow& r) {
                                             after.push_back(r);
                                             return MaybeType<Failure, void>(kSuccess);
                                           })
                   .IsFailure());
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].offset, kZeroChunks * kMiB);
  EXPECT_EQ(after[0].chunkId, IdOf(newTail));
}

}  // namespace
}  // namespace Kest
