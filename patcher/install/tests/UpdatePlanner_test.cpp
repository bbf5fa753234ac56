/*
 * Checks the plan that CreateUpdatePlan derives from two inputs: the rows of installed files and
 * chunks in a patch database, and a target manifest. A test builds its manifest with
 * PlannerManifest and F, describes the install with Install, and then examines the plan or the
 * failure, often as the one-line text made by Describe. No file contents are involved: ids,
 * offsets and sizes are enough. A chunk's size follows from its id, so the offsets in the expected
 * strings can be worked out by hand. Rows stay in the fixture's database until SetUp runs again,
 * which is why tests that install rows for several cases call it before each one.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <map>

#include "patcher/install/UpdatePlan.h"
#include "patcher/manifest/tests/ManifestFixture.h"

namespace Kest {
namespace {

using ManifestTesting::FileSpec;

// A manifest of chunks 0x100 + n of size n * 10 bytes (n = 1..40, one
// bundle), directories a (1) and a/b (2), and the given files; file sizes
// are filled in from their chunks.
std::unique_ptr<Manifest> PlannerManifest(std::vector<FileSpec> files) {
  ManifestTesting::BodySpec body;
  ManifestTesting::BundleSpec bundle{0xB1, {}};
  // The reader rejects a chunk whose compressed or uncompressed size is zero, so n starts at 1 and
  // the compressed size is a token 1.
  for (uint64_t n = 1; n <= 40; ++n) bundle.chunks.push_back({0x100 + n, 1, static_cast<uint32_t>(n * 10)});
  body.bundles = std::vector<ManifestTesting::BundleSpec>{bundle};
  // A tag with id i is bit i - 1 of a file's mask. The reader refuses masks with bits of unlisted
  // tags, so test files can use masks 0 to 7 only.
  body.tags = std::vector<ManifestTesting::TagSpec>{{1, "en"}, {2, "fr"}, {3, "de"}};
  body.keys.emplace();
  // ReadManifest fails unless there is a parameter set with id 0.
  body.chunkingParameterSets = std::vector<ManifestTesting::ParamsSpec>{{0, 2, 1, 2, 1 << 24}};
  // Parent 0 is the install root, so directory 2 has the path a/b.
  body.directories = std::vector<ManifestTesting::DirectorySpec>{{1, 0, "a"}, {2, 1, "b"}};
  for (FileSpec& f : files) {
    f.size = 0;
    // A repeated id counts each time, as it does in the reader, which compares this sum with the
    // file's size. Chunks 0x101 0x102 0x101 give 10 + 20 + 10 = 40.
    for (uint64_t id : f.chunkIds) f.size += (id - 0x100) * 10;
  }
  body.files = std::move(files);
  const std::vector<uint8_t> bytes = ManifestTesting::BuildManifestFile(ManifestTesting::BuildBody(body));
  // The null key skips signature verification. The reader decompresses the body into a buffer the
  // manifest owns, so the manifest may outlive `bytes`.
  auto manifest = ReadManifest(bytes.data(), bytes.size(), nullptr);
  // An ASSERT macro needs a function returning void, so this records the failure and the next line
  // returns null.
  EXPECT_FALSE(manifest.IsFailure()) << manifest.GetFailure().GetMessage();
  return manifest.IsFailure() ? nullptr : std::move(manifest.GetValue());
}

// A file of the manifest: id, directory, name, tags, chunks, link target,
// tags_exact, stage, executable.
FileSpec F(uint64_t id, uint64_t directory, std::string name, uint64_t tags, std::vector<uint64_t> chunks,
           std::string symlink = "", uint8_t tagsExact = 0, uint8_t stage = 0, uint8_t executable = 0) {
  FileSpec f;
  f.id = id;
  f.directoryId = directory;
  f.name = std::move(name);
  f.tags = tags;
  f.chunkIds = std::move(chunks);
  f.symlink = std::move(symlink);
  f.tagsExact = tagsExact;
  f.stage = stage;
  f.executable = executable;
  return f;
}

// Must agree with the chunk sizes in PlannerManifest, or the installed offsets would no longer fit
// the target's.
uint32_t SizeOf(uint64_t chunkId) { return static_cast<uint32_t>((chunkId - 0x100) * 10); }

class PlannerTest : public ::testing::Test {
 protected:
  // Each SQLite connection to ":memory:" has a database of its own, so a repeated call starts with
  // no rows even though the old connection closes only on the assignment.
  void SetUp() override {
    auto db = OpenPatchDatabase(":memory:", {});
    ASSERT_FALSE(db.IsFailure()) << db.GetFailure().GetMessage();
    db_ = std::move(db.GetValue());
  }

  // A row for `path` with chunks laid back to back.
  void Install(const std::string& path, std::vector<uint64_t> chunks, bool executable = false,
               std::string symlink = "", uint64_t pathId = 0) {
    PatchDatabase::FileRow row;
    // A nonzero `pathId` stores a row whose id does not belong to its path.
    row.pathId = pathId != 0 ? pathId : PathId(path);
    row.path = path;
    row.permissions = executable ? 1 : 0;
    row.symlink = std::move(symlink);
    std::vector<PatchDatabase::ChunkRow> rows;
    for (uint64_t id : chunks) {
      // The size summed so far is this chunk's offset, so it is read before the next line adds to
      // it. For 0x101 0x103 the offsets are 0 and 10, and the file ends at 40.
      rows.push_back({row.pathId, row.size, id, SizeOf(id)});
      row.size += SizeOf(id);
    }
    ASSERT_FALSE(db_->ReplaceFile(row).IsFailure());
    // A link or an empty file has no chunks and gets its file row only.
    if (!rows.empty()) {
      ASSERT_FALSE(db_->ReplaceChunks(rows).IsFailure());
    }
  }

  // Null stands for both "nothing to do" and a failed call, but a failure is also recorded by the
  // EXPECT. A test expecting null therefore cannot pass because planning failed.
  std::unique_ptr<UpdatePlan> Plan(const Manifest& manifest, PlannerOptions options = {}) {
    auto plan = CreateUpdatePlan(*db_, manifest, options);
    EXPECT_FALSE(plan.IsFailure()) << plan.GetFailure().GetMessage();
    return plan.IsFailure() ? nullptr : std::move(plan.GetValue());
  }

  std::unique_ptr<PatchDatabase> db_;
};

// "path: [start+size: id<-src@offset id ...] ..." for every file plan; a
// source is "d" (download or cache) or the source file's path and offset.
std::string Describe(const UpdatePlan& plan, const Manifest& manifest,
                     const std::map<uint64_t, std::string>& names) {
  std::string out;
  for (const FilePlan& fp : plan.filePlans) {
    if (!out.empty()) out += " ";
    out += manifest.GetFilePath(fp.file->id()) + ":";
    for (const Slice& s : fp.slices) {
      out += " [" + std::to_string(s.start) + "+" + std::to_string(s.size) + ":";
      for (const SliceChunk& c : s.chunks) {
        char id[16];
        snprintf(id, sizeof id, "%llx", static_cast<unsigned long long>(c.chunk->id));
        out += std::string(" ") + id;
        // A negative source means no installed copy is read; otherwise it is an index into the
        // sources of this slice.
        if (c.source >= 0) {
          const ChunkLocation& l = s.sources[c.source];
          // `at` throws for an unknown path id, so `names` must hold every file a chunk may be
          // copied from.
          out += "<" + names.at(l.pathId) + "@" + std::to_string(l.offset);
        }
      }
      out += "]";
    }
    out += ";";
  }
  return out;
}

// Inverts PathId for the given paths, since a chunk location holds only the id.
std::map<uint64_t, std::string> Names(std::initializer_list<std::string> paths) {
  std::map<uint64_t, std::string> names;
  for (const std::string& p : paths) names[PathId(p)] = p;
  return names;
}

TEST_F(PlannerTest, MatchingInstallNeedsNoPlan) {
  auto m = PlannerManifest({F(1, 2, "f", 0, {0x101, 0x102}, "", 0, 0, 1),
                            F(2, 0, "l", 0, {}, "a/b/f")});
  Install("a/b/f", {0x101, 0x102}, true);
  Install("l", {}, false, "a/b/f");
  EXPECT_EQ(Plan(*m), nullptr);
}

// A file can need work without any bytes to write. Here it gets a file plan with no slices: to
// change its flag, to cut it from 60 bytes to 30, or to create it empty.
TEST_F(PlannerTest, FilesWithoutChangedChunks) {
  struct Case {
    const char* name;
    bool installed;
    bool executable;
    std::vector<uint64_t> installedChunks;
  };
  // Target: "f" holding 0x101 0x102, not executable.
  for (const Case& c : {Case{"executable flag differs", true, true, {0x101, 0x102}},
                        Case{"file too long", true, false, {0x101, 0x102, 0x103}}}) {
    SCOPED_TRACE(c.name);
    SetUp();
    auto m = PlannerManifest({F(1, 0, "f", 0, {0x101, 0x102})});
    Install("f", c.installedChunks, c.executable);
    auto plan = Plan(*m);
    ASSERT_NE(plan, nullptr);
    ASSERT_EQ(plan->filePlans.size(), 1u);
    EXPECT_TRUE(plan->filePlans[0].slices.empty());
    EXPECT_TRUE(plan->downloads.empty());
  }
  SetUp();
  auto m = PlannerManifest({F(1, 0, "empty", 0, {})});
  auto plan = Plan(*m);
  ASSERT_NE(plan, nullptr);
  ASSERT_EQ(plan->filePlans.size(), 1u);
  EXPECT_TRUE(plan->filePlans[0].slices.empty());
  EXPECT_EQ(plan->filePlans[0].pathId, PathId("empty"));
}

// The reader rejects duplicate file ids but not duplicate paths, so such a manifest loads and the
// planner has to find the clash.
TEST_F(PlannerTest, ConflictingPathsFail) {
  auto m = PlannerManifest({F(1, 0, "x", 0, {0x101}), F(2, 0, "x", 0, {0x102})});
  // Called directly, because Plan would report the expected failure as a test failure.
  auto plan = CreateUpdatePlan(*db_, *m, {});
  ASSERT_TRUE(plan.IsFailure());
  EXPECT_STREQ(plan.GetFailure().GetMessage(),
               "Error finding target files: Target file 0000000000000002 conflicts with another file for path x");
  // Not selected together, the two do not conflict.
  PlannerOptions fr;
  // Only mask 2 contains fr, so file 1 with mask 1 is left out and x has a single owner.
  fr.tags = {"fr"};
  m = PlannerManifest({F(1, 0, "x", 1, {0x101}), F(2, 0, "x", 2, {0x102})});
  EXPECT_FALSE(CreateUpdatePlan(*db_, *m, fr).IsFailure());
}

// A plain mask matches when it is zero or shares a bit with the selection; an exact one must equal
// it. For de and fr the selection is 6: mask 3 shares bit 2 and matches plainly, but differs as an
// exact mask. The unlisted tag xx adds no bit, so selecting it alone still picks "exactly-none".
// stage2 is stored before stage1 yet planned after it.
TEST_F(PlannerTest, SelectionAndStageOrder) {
  // tags: en = 1, fr = 2, de = 4.
  std::vector<FileSpec> files = {
      F(1, 0, "untagged", 0, {0x101}),
      F(2, 0, "en", 1, {0x102}),
      F(3, 0, "en-or-fr", 3, {0x103}),
      F(4, 0, "exactly-en-fr", 3, {0x104}, "", 1),
      F(5, 0, "exactly-none", 0, {0x105}, "", 1),
      F(6, 0, "de-stage1", 4, {0x106}, "", 0, 1),
      F(7, 0, "stage2", 0, {0x107}, "", 0, 2),
      F(8, 0, "stage1", 0, {0x108}, "", 0, 1),
  };
  struct Case {
    std::set<std::string> tags;
    std::vector<std::string> files;
  };
  for (const Case& c : {
           Case{{}, {"untagged", "exactly-none", "stage1", "stage2"}},
           Case{{"en"}, {"untagged", "en", "en-or-fr", "stage1", "stage2"}},
           Case{{"en", "fr", "xx"}, {"untagged", "en", "en-or-fr", "exactly-en-fr", "stage1", "stage2"}},
           Case{{"de", "fr"}, {"untagged", "en-or-fr", "de-stage1", "stage1", "stage2"}},
           Case{{"xx"}, {"untagged", "exactly-none", "stage1", "stage2"}},
       }) {
    auto m = PlannerManifest(files);
    PlannerOptions options;
    options.tags = c.tags;
    auto plan = Plan(*m, options);
    ASSERT_NE(plan, nullptr);
    std::vector<std::string> got;
    for (const FilePlan& fp : plan->filePlans) got.push_back(m->GetFilePath(fp.file->id()));
    EXPECT_EQ(got, c.files) << ::testing::PrintToString(c.tags);
    // Downloads follow the plan's order.
    ASSERT_EQ(plan->downloads.size(), got.size());
    // Nothing is installed and each file has one chunk of its own, so downloads and file plans
    // pair up one to one.
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(plan->downloads[i], plan->filePlans[i].file->chunk_ids()->Get(0));
    }
  }
}

// Follows where each chunk comes from as the files are rewritten in plan order. A source may lie
// in the range its own slice rewrites: with 0x103 0x101 0x102 over 0x101 0x102 0x105, the slice
// [0, 60) still copies from f at 0 and 10. Later files cannot use those old bytes. If f is
// rewritten first, g needs 0x101 from the cache; if g has the earlier stage, it copies it from f
// at 0.
TEST_F(PlannerTest, ChunkSources) {
  struct Case {
    const char* name;
    std::vector<FileSpec> targets;
    std::vector<std::pair<std::string, std::vector<uint64_t>>> installed;
    std::string plan;
    std::vector<uint64_t> downloads;
    // Chunks the plan keeps in the cache: downloaded ones needed again, or installed ones whose
    // place is lost before they are used.
    std::vector<uint64_t> reused;
    // Path ids, not paths. A file that becomes a link is listed although its path remains in the
    // target.
    std::vector<uint64_t> deleted;
  };
  const auto names = Names({"f", "g", "old", "a/b/f"});
  const std::vector<Case> cases = {
      {"new file, repeated chunk downloaded once",
       {F(1, 0, "f", 0, {0x101, 0x102, 0x101})},
       {},
       "f: [0+40: 101 102 101];",
       {0x101, 0x102},
       {0x101},
       {}},
      {"chunk only in a deleted file is cached, not downloaded",
       {F(1, 0, "f", 0, {0x101, 0x102})},
       {{"old", {0x102}}},
       "f: [0+30: 101 102];",
       {0x101},
       {0x102},
       {PathId("old")}},
      {"unchanged chunks stay, a chunk moved within the file is copied from its old place",
       {F(1, 0, "f", 0, {0x103, 0x101, 0x102})},
       {{"f", {0x101, 0x102, 0x105}}},
       "f: [0+60: 103 101<f@0 102<f@10];",
       {0x103},
       {},
       {}},
      {"chunk moved to a later file after its range is overwritten is cached",
       {F(1, 0, "f", 0, {0x104}), F(2, 0, "g", 0, {0x101})},
       {{"f", {0x101, 0x103}}},
       "f: [0+40: 104]; g: [0+10: 101];",
       {0x104},
       {0x101},
       {}},
      {"chunk moved to an earlier file is copied before it is overwritten",
       {F(2, 0, "g", 0, {0x101}, "", 0, 0), F(1, 0, "f", 0, {0x104}, "", 0, 1)},
       {{"f", {0x101, 0x103}}},
       "g: [0+10: 101<f@0]; f: [0+40: 104];",
       {0x104},
       {},
       {}},
      {"a shrunk file loses the locations past its end",
       {F(1, 0, "f", 0, {0x101}), F(2, 0, "g", 0, {0x102})},
       {{"f", {0x101, 0x102}}},
       "f:; g: [0+20: 102];",
       {},
       {0x102},
       {}},
      {"a chunk written by an earlier file is copied from its new place",
       {F(1, 0, "f", 0, {0x105, 0x101}), F(2, 0, "g", 0, {0x101})},
       {},
       "f: [0+60: 105 101]; g: [0+10: 101<f@50];",
       {0x105, 0x101},
       {},
       {}},
      {"the own file is preferred, then the lowest path id and offset",
       {F(1, 0, "f", 0, {0x103, 0x101})},
       {{"f", {0x102, 0x101}}, {"old", {0x101}}},
       "f: [0+40: 103 101<f@20];",
       {0x103},
       {},
       {PathId("old")}},
      {"a link that was a regular file is deleted and recreated",
       {F(1, 0, "f", 0, {}, "target")},
       {{"f", {0x101}}},
       "f:;",
       {},
       {},
       {PathId("f")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    auto m = PlannerManifest(c.targets);
    for (const auto& [path, chunks] : c.installed) Install(path, chunks);
    auto plan = Plan(*m);
    ASSERT_NE(plan, nullptr);
    EXPECT_EQ(Describe(*plan, *m, names), c.plan);
    EXPECT_EQ(plan->downloads, c.downloads);
    std::vector<uint64_t> reused;
    for (const auto& [id, ref] : plan->reuse) reused.push_back(id);
    // Sorted so that the comparison does not depend on the order in which `reuse` is walked.
    std::sort(reused.begin(), reused.end());
    EXPECT_EQ(reused, c.reused);
    EXPECT_EQ(plan->filesToDelete, c.deleted);
  }
}

// The limit stops chunks from being joined but does not split one, so the 400-byte 0x128 forms a
// slice by itself.
TEST_F(PlannerTest, SlicesAreCutAtGapsAndTheMaximumSize) {
  // 0x101.. sizes 10, 20, ...; 0x128 is 400 bytes.
  auto m = PlannerManifest({F(1, 0, "f", 0, {0x101, 0x102, 0x103, 0x104, 0x128, 0x105, 0x106, 0x107})});
  // The first six chunks match up to offset 550. There 0x120 takes 320 bytes, which puts the
  // installed 0x107 at 870, while the target wants it at 550 + 60 = 610.
  Install("f", {0x101, 0x102, 0x103, 0x104, 0x128, 0x105, 0x120, 0x107});
  PlannerOptions options;
  options.maxSliceSize = 50;
  auto plan = Plan(*m, options);
  ASSERT_NE(plan, nullptr);
  // 0x106 replaces 0x120, and 0x107 moves: two slices, too big to join.
  EXPECT_EQ(Describe(*plan, *m, Names({"f"})), "f: [550+60: 106] [610+70: 107<f@870];");

  // With nothing installed every chunk is written. 0x101 and 0x102 make 30 bytes; adding 0x103
  // would make 60, over the limit of 50, so a new slice starts at 30.
  SetUp();
  plan = Plan(*m, options);
  ASSERT_NE(plan, nullptr);
  EXPECT_EQ(Describe(*plan, *m, Names({"f"})),
            "f: [0+30: 101 102] [30+30: 103] [60+40: 104] [100+400: 128] [500+50: 105] [550+60: 106] "
            "[610+70: 107];");
}

// A directory goes when no target file is left below it, even a/b, which the manifest itself
// lists; a stays because of a/kept.
TEST_F(PlannerTest, DeletedFilesAndDirectories) {
  auto m = PlannerManifest({F(1, 1, "kept", 0, {0x101})});
  Install("a/kept", {0x101});
  Install("a/b/c/f", {0x102});
  Install("a/b/g", {0x103});
  Install("z/y", {0x104});
  Install("top", {0x105});
  auto plan = Plan(*m);
  ASSERT_NE(plan, nullptr);
  EXPECT_EQ(plan->filesToDelete,
            (std::vector<uint64_t>{PathId("a/b/c/f"), PathId("a/b/g"), PathId("top"), PathId("z/y")}));
  // Reverse path order puts a/b/c before a/b, so a directory is empty of subdirectories when its
  // turn comes.
  EXPECT_EQ(plan->directoriesToDelete, (std::vector<std::string>{"z", "a/b/c", "a/b"}));
  EXPECT_TRUE(plan->filePlans.empty());
}

// Rows with a climbing path, an absolute path or an id that is not their path's own must lead
// neither to a deletion nor to a copy. If the row for g counted as f, 0x102 would be copied from f
// at 0 instead of downloaded.
TEST_F(PlannerTest, UntrustedRowsCountAsAbsent) {
  auto m = PlannerManifest({F(1, 0, "f", 0, {0x101, 0x102})});
  Install("../x", {0x101});
  Install("/etc/x", {0x101});
  Install("g", {0x102}, false, "", PathId("f"));  // a wrong path id, claiming f's
  auto plan = Plan(*m);
  ASSERT_NE(plan, nullptr);
  EXPECT_TRUE(plan->filesToDelete.empty());
  EXPECT_TRUE(plan->directoriesToDelete.empty());
  EXPECT_EQ(Describe(*plan, *m, Names({"f"})), "f: [0+30: 101 102];");
  EXPECT_EQ(plan->downloads, (std::vector<uint64_t>{0x101, 0x102}));
  EXPECT_TRUE(plan->reuse.empty());
}

// Install cannot make rows overlap, so the extra ones are written directly. In both cases 0x103
// covers [5, 35) of f, and f is rewritten before g needs the chunk, over [0, 40) or [10, 50).
// Either range touches the old copy, so it has to come from the cache.
TEST_F(PlannerTest, OverlappingRowsAreNotCopiedFromOverwrittenBytes) {
  struct Case {
    const char* name;
    std::vector<FileSpec> targets;
    std::vector<uint64_t> installed;            // f's rows back to back
    std::vector<PatchDatabase::ChunkRow> extra;  // and these over them
    std::string plan;
  };
  const Case cases[] = {
      // Rewriting [0, 10) makes the copy at 5 invalid too.
      {"a row inside the rewritten range",
       {F(1, 0, "f", 0, {0x104}), F(2, 0, "g", 0, {0x103})},
       {0x101},
       {{PathId("f"), 5, 0x103, 30}},
       "f: [0+40: 104]; g: [0+30: 103];"},
      // 0x103 at 5 begins before the rewritten [10, 50) and reaches into it.
      {"a row starting before the rewritten range",
       {F(1, 0, "f", 0, {0x101, 0x104}), F(2, 0, "g", 0, {0x103})},
       {0x101},
       {{PathId("f"), 5, 0x103, 30}},
       "f: [10+40: 104]; g: [0+30: 103];"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    auto m = PlannerManifest(c.targets);
    Install("f", c.installed);
    ASSERT_FALSE(db_->ReplaceChunks(c.extra).IsFailure());
    auto plan = Plan(*m);
    ASSERT_NE(plan, nullptr);
    EXPECT_EQ(Describe(*plan, *m, Names({"f"})), c.plan);
    EXPECT_TRUE(plan->IsReused(0x103));
  }
}

TEST_F(PlannerTest, DatabaseFailuresCarryTheirContext) {
  auto m = PlannerManifest({F(1, 0, "f", 0, {0x101})});
  Install("f", {0x101});
  // Opening and installing are done by now, so the first thing to fail is the planner's own read
  // of the chunk rows.
  ASSERT_EQ(sqlite3_exec(db_->GetConnection(), "DROP TABLE chunks", nullptr, nullptr, nullptr), SQLITE_OK);
  auto plan = CreateUpdatePlan(*db_, *m, {});
  ASSERT_TRUE(plan.IsFailure());
  // Searching backwards from position 0 can match only at the start, so this tests the prefix and
  // leaves the database's own error text open.
  EXPECT_EQ(std::string(plan.GetFailure().GetMessage()).rfind("Error finding source files: Error enumerating chunks: ", 0),
            0u)
      << plan.GetFailure().GetMessage();
}

}  // namespace
}  // namespace Kest
