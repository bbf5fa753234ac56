// patchctl against nginx serving releases made by the release builder: an
// install into an empty root, then an update that moves, renames, shrinks
// and deletes, checked against the trees, the database and nginx's log.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <algorithm>
#include <set>

#include "patcher/database/PatchDatabase.h"
#include "patcher/download/tests/DownloaderHarness.h"
#include "patcher/download/tests/NginxCdn.h"
#include "patcher/install/UpdatePlan.h"
#include "patcher/tests/PatchctlFixture.h"
#include "platform/Clock.h"
#include "tests/PeerProcess.h"

// POSIX leaves the declaration of environ to the program; posix_spawn in the last test takes it so
// that the spawned run inherits the test's environment.
extern char** environ;

namespace Kest {
namespace {

namespace fs = std::filesystem;
constexpr size_t kKiB = 1024;
// Equal to the 262144 used as average and maximum in set 0 of most descriptions, so offsets that
// are multiples of kChunk fall on chunk boundaries: a 2 MiB file has 8 such chunks, the second
// starting at 262144.
constexpr size_t kChunk = 256 * kKiB;

using PatchctlTesting::Occurrences;
using PatchctlTesting::RandomBytes;
using PatchctlTesting::WriteFile;

// What the builder reported about one release, keyed for the checks: by file for expected
// contents, by bundle path and offset for turning logged byte ranges back into chunk ids, and by
// id for comparing two releases.
struct Layout {
  std::string releaseId;
  std::map<uint64_t, uint64_t> refs;                              // chunk id → references
  // The inner map is ordered by offset because Fetched walks it from lower_bound. The outer key
  // has the form of a logged request URI, "/bundles/<id>.bundle".
  std::map<std::string, std::map<uint64_t, uint64_t>> bundles;    // bundle path → offset → chunk id
  struct Chunk {
    uint64_t id, offset, size;
  };
  std::map<std::string, std::vector<Chunk>> files;  // path → chunks in file order
  // Counts repeated uses of a chunk too, so it can exceed refs.size(). The database holds one row
  // for each use, and a full repair reports one find for each, which is why both are compared with
  // this total and not with the number of distinct ids.
  size_t chunkRefs = 0;
};

// Each test gets a fresh scratch folder and server. Build turns a source tree into a release under
// the server's root and returns its Layout; Patchctl then runs the real binary against that
// release, and the Expect helpers compare the installed root, the database and the output with the
// tree and the Layout. ExpectDatabase opens the default patch.db, so it doesn't apply to runs that
// were given another --db.
class PatchctlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto made = PatchctlTesting::MakeSigningPair(work_.File("key.pem"), work_.File("pub.pem"));
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without its
    // key pair.
    ASSERT_EQ(made.status, 0) << made.output;
    fs::create_directories(work_.File("root"));
    fs::create_directories(work_.File("cache"));
  }

  // Builds the tree's release into the server's root.
  Layout Build(const std::string& tree, const std::string& description) {
    // Checks in here are EXPECT because gtest's ASSERT macros need a function returning void.
    // After a failure the caller still gets a Layout, possibly empty.
    Layout layout;
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // description before the builder starts.
    std::ofstream(work_.File("desc.json")) << description;
    const auto run = PatchctlTesting::BuildRelease(work_.Path(), tree, cdn_.Root(), 8);
    EXPECT_EQ(run.status, 0) << run.output;
    // The release id is taken as the first 16 characters of the builder's output, and
    // PatchctlArguments puts it in the manifest URL. Output that is too short gives a shorter id
    // and does not throw.
    layout.releaseId = run.output.substr(0, 16);
    rapidjson::Document doc;
    doc.Parse(Testing::ReadWholeFile(work_.File("layout.json")).c_str());
    EXPECT_FALSE(doc.HasParseError());
    // Indexing a document that failed to parse would trip rapidjson's own assertions, so the
    // failure noted above ends the method here.
    if (doc.HasParseError()) return layout;
    for (const auto& file : doc["files"].GetArray()) {
      // The entry is created before its chunks are read, so a file with an empty chunk list is
      // still present in the layout.
      auto& chunks = layout.files[file["path"].GetString()];
      for (const auto& chunk : file["chunks"].GetArray()) {
        // Ids are hexadecimal text without a guarantee of a prefix, hence the explicit base: "ff"
        // becomes 255. Text that is no number makes stoull throw, which gtest reports as a failure
        // of the test.
        const uint64_t id = std::stoull(chunk["id"].GetString(), nullptr, 16);
        ++layout.refs[id];
        ++layout.chunkRefs;
        chunks.push_back({id, chunk["offset"].GetUint64(), chunk["size"].GetUint64()});
      }
    }
    for (const auto& bundle : doc["bundles"].GetArray()) {
      auto& offsets = layout.bundles[std::string("/bundles/") + bundle["id"].GetString() + ".bundle"];
      for (const auto& chunk : bundle["chunks"].GetArray()) {
        offsets[chunk["offset"].GetUint64()] = std::stoull(chunk["id"].GetString(), nullptr, 16);
      }
    }
    return layout;
  }

  // patchctl `command` on the root, the database and the local manifest.
  Testing::ProcessRun Patchctl(const std::string& command, const Layout& layout,
                               const std::vector<std::string>& extra = {}, const std::string& tmpdir = "") {
    return Testing::RunProcess(PatchctlArguments(command, layout, cdn_, extra, tmpdir), 120000);
  }

  // The command line of Patchctl, against `cdn`.
  std::vector<std::string> PatchctlArguments(const std::string& command, const Layout& layout,
                                             const Testing::NginxCdn& cdn, const std::vector<std::string>& extra = {},
                                             const std::string& tmpdir = "") {
    // The run goes through env so that TMPDIR is set for the child alone and the test process
    // keeps its own. An empty `tmpdir` selects the fixture's cache folder, which is what lets
    // tests look for leftovers there.
    std::vector<std::string> argv{"/usr/bin/env",
                                  "TMPDIR=" + (tmpdir.empty() ? work_.File("cache") : tmpdir),
                                  KEST_PATCHCTL,
                                  command,
                                  "--manifest-url",
                                  cdn.Url("/releases/" + layout.releaseId + ".manifest"),
                                  "--manifest",
                                  work_.File("local.manifest"),
                                  "--root",
                                  work_.File("root"),
                                  "--db",
                                  work_.File("patch.db"),
                                  "--key",
                                  work_.File("pub.pem"),
                                  "--retries",
                                  "2",
                                  "--verbosity",
                                  "2"};
    // Extras go last, after the defaults. Tests count on a repeated option taking its later value:
    // passing {"--db", other} here replaces the default patch.db, and the same holds for --root,
    // --manifest and --verbosity.
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  }

  // `argv` run in a mount namespace of its own where the install root is a
  // read-only bind of itself.
  std::vector<std::string> OnReadOnlyRoot(const std::vector<std::string>& argv) {
    // With sh -c, the first argument after the script becomes $0, here the root, and the rest
    // become "$@", the command itself. Two mounts are needed because a bind mount takes its
    // read-only flag from a remount. The && chain keeps the command from running on a writable
    // root if either mount fails, and exec makes its exit status the status of the whole. The
    // mounts vanish with the namespace.
    std::vector<std::string> wrapped{
        "/usr/bin/unshare", "-m", "/bin/sh", "-c",
        R"(mount --bind "$0" "$0" && mount -o remount,bind,ro "$0" "$0" && exec "$@")", work_.File("root")};
    wrapped.insert(wrapped.end(), argv.begin(), argv.end());
    return wrapped;
  }

  // Whether OnReadOnlyRoot works here (it needs the right to mount).
  bool ReadOnlyRootsWork() {
    // The probe passes only if touch fails inside the namespace. If unshare or a mount is refused
    // the status is nonzero, and if the root stayed writable the "!" turns touch's success into a
    // failure, so either case gives false.
    const std::string probe = work_.File("root/probe");
    const auto run =
        Testing::RunProcess(OnReadOnlyRoot({"/bin/sh", "-c", R"(! touch "$0" 2>/dev/null)", probe}), 10000);
    return run.status == 0 && !fs::exists(probe);
  }

  Testing::ProcessRun Install(const Layout& layout, const std::string& tmpdir) {
    return Patchctl("install", layout, {}, tmpdir);
  }

  // Chunk ids served by bundle range requests from access-log line `from` on.
  std::set<uint64_t> Fetched(const Layout& layout, size_t from) {
    // A set, so a chunk requested twice, for instance by a retry, counts once.
    std::set<uint64_t> ids;
    // nginx writes a log line when a request ends, which can be after patchctl has exited; reading
    // before the log is quiet could miss the last requests.
    const auto lines = Testing::WaitForQuietAccessLog(cdn_.AccessLog());
    for (size_t i = from; i < lines.size(); ++i) {
      auto bundle = layout.bundles.find(lines[i].uri);
      // Requests for manifests, and for bundles that this layout doesn't name, are passed over.
      if (bundle == layout.bundles.end()) continue;
      std::string ranges = lines[i].range;
      ranges.erase(std::remove(ranges.begin(), ranges.end(), '"'), ranges.end());
      // A bundle request without a byte range adds nothing to the result.
      if (ranges.rfind("bytes=", 0) != 0) continue;
      std::stringstream list(ranges.substr(6));
      std::string range;
      while (std::getline(list, range, ',')) {
        // Both ends must be present: "1000-2499" gives 1000 and 2499, while an open range such as
        // "1000-" would make the second stoull throw. Blanks after a comma do no harm, since
        // stoull skips leading whitespace.
        const uint64_t start = std::stoull(range.substr(0, range.find('-')));
        const uint64_t end = std::stoull(range.substr(range.find('-') + 1));
        // A chunk counts when its first byte lies in the range, whose end is inclusive. With
        // chunks at 0, 1000 and 2500, the range 1000-2499 yields only the one at 1000.
        for (auto it = bundle->second.lower_bound(start); it != bundle->second.end() && it->first <= end; ++it) {
          ids.insert(it->second);
        }
      }
    }
    return ids;
  }

  // The database agrees with the root and the release.
  void ExpectDatabase(const Layout& layout) {
    auto db = OpenPatchDatabase(work_.File("patch.db"), {});
    ASSERT_FALSE(db.IsFailure()) << db.GetFailure().GetMessage();
    size_t chunkRows = 0;
    // The callback returns success to keep the walk going; a failure returned from it would be
    // indistinguishable here from one of the database itself.
    ASSERT_FALSE(db.GetValue()->SelectAllChunks([&](const PatchDatabase::ChunkRow&) {
                   ++chunkRows;
                   return MaybeType<Failure, void>(kSuccess);
                 }).IsFailure());
    EXPECT_EQ(chunkRows, layout.chunkRefs);
    ASSERT_FALSE(db.GetValue()->SelectFiles([&](const PatchDatabase::FileRow& row) {
                   // stat follows links, so a link's row would be compared with the size and time
                   // of the file it points to.
                   if (!row.symlink.empty()) return MaybeType<Failure, void>(kSuccess);
                   struct stat st {};
                   EXPECT_EQ(::stat(work_.File("root/" + row.path).c_str(), &st), 0) << row.path;
                   // Converts the file's time to 100-nanosecond ticks: seconds times 10,000,000
                   // plus nanoseconds divided by 100. A time 1.5 seconds past the Unix epoch gives
                   // 15,000,000 ticks on top of the epoch constant. The division drops what is
                   // finer than a tick.
                   const uint64_t fileTime = Platform::kFileTimeOfUnixEpoch + uint64_t(st.st_mtim.tv_sec) * 10000000 +
                                             uint64_t(st.st_mtim.tv_nsec) / 100;
                   EXPECT_EQ(row.timestamp, fileTime) << row.path;
                   EXPECT_EQ(row.size, uint64_t(st.st_size)) << row.path;
                   // Only bit 0 is compared, with the owner's execute bit; the other permission
                   // bits are left unchecked.
                   EXPECT_EQ(row.permissions & 1, (st.st_mode & S_IXUSR) != 0 ? 1u : 0u) << row.path;
                   return MaybeType<Failure, void>(kSuccess);
                 }).IsFailure());
    ASSERT_FALSE(db.GetValue()->Close().IsFailure());
  }

  // verify exits 0 with its four lists empty.
  void ExpectVerifiesClean(const Layout& layout, const std::vector<std::string>& extra = {}) {
    const auto run = Patchctl("verify", layout, extra);
    ASSERT_EQ(run.status, 0) << run.output;
    // The exit status isn't enough: verify also exits 0 when it has found differences, as the
    // truncation test shows. Each list must therefore appear exactly once and empty.
    for (const char* list : {R"({"missingFiles":[]})", R"({"inconsistentFiles":[]})", R"({"extraFiles":[]})",
                             R"({"extraDirectories":[]})"}) {
      EXPECT_EQ(Occurrences(run.output, list), 1u) << list << "\n" << run.output;
    }
  }

  void ExpectSameTree(const std::string& tree) {
    // --no-dereference compares links by their targets instead of following them. The excluded
    // name is the user's file that the update test leaves in keepdir. diff looks at neither times
    // nor modes; ExpectDatabase covers the time and the execute bit against the rows.
    const auto diff = Testing::RunProcess(
        {"/usr/bin/diff", "-r", "--no-dereference", "--exclude=unlisted", tree, work_.File("root")}, 30000);
    EXPECT_EQ(diff.status, 0) << diff.output;
  }

  // Installs a release of f (`size` bytes) and g (100 KiB), both cut as
  // the rechunker cuts, built from the tree `a`.
  Layout InstallTwoFiles(const std::string& a, size_t size) {
    // f and g get different bytes, and content-defined cuts let a full repair arrive at the same
    // chunks as the builder. Since the method returns a value, its checks don't stop the test;
    // callers look at HasFailure() afterwards.
    WriteFile(a + "/f", RandomBytes(size, 1));
    WriteFile(a + "/g", RandomBytes(100 * kKiB, 2));
    Layout layout = Build(a, R"({"chunking_parameter_sets":[{"id":0,"version":2,"min":65536,"avg":131072,)"
                             R"("max":262144}],"files":[{"path":"f","content_defined":1},)"
                             R"({"path":"g","content_defined":1}]})");
    const auto run = Install(layout, work_.File("cache"));
    EXPECT_EQ(run.status, 0) << run.output;
    return layout;
  }

  // Declared before the server, so the folder is created first and destroyed last.
  Testing::ScratchFolder work_;
  Testing::NginxCdn cdn_;
};

// The update is arranged so that chunks come from each possible place: the same file, another
// file, the chunk cache and the server. The log then proves what was downloaded, and the counters
// in the output prove where the rest came from.
TEST_F(PatchctlTest, InstallsAndUpdatesReusingInstalledChunks) {
  const std::string a = work_.File("a"), b = work_.File("b");
  // Each block has its own second argument to RandomBytes. The exact count of fresh chunks further
  // down needs blocks that have no chunk in common.
  const std::string big = RandomBytes(8 * 1024 * kKiB, 1), ins = RandomBytes(2 * 1024 * kKiB, 2),
                    shrink = RandomBytes(1024 * kKiB, 3), named = RandomBytes(300 * kKiB, 4), mover = RandomBytes(2 * kChunk, 5),
                    other = RandomBytes(kChunk, 6);
  WriteFile(a + "/big", big);
  WriteFile(a + "/ins", ins);
  WriteFile(a + "/shrink", shrink);
  WriteFile(a + "/old/name", named);
  WriteFile(a + "/other", other);
  WriteFile(a + "/mover", mover);
  WriteFile(a + "/gone", RandomBytes(100 * kKiB, 7));
  WriteFile(a + "/deaddir/x", RandomBytes(10 * kKiB, 8));
  WriteFile(a + "/keepdir/y", RandomBytes(10 * kKiB, 9));
  WriteFile(a + "/tool", "#!/bin/sh\n");
  // Has to agree with "executable":1 in the description, since the installed mode is later
  // compared with the row's permissions.
  fs::permissions(a + "/tool", fs::perms::owner_exec, fs::perm_options::add);
  fs::create_symlink("big", a + "/link");
  // Set 1 admits B's first chunk of ins, cut 100 bytes past set 0's maximum.
  const std::string sets = R"("chunking_parameter_sets":[{"id":0,"version":2,"min":65536,"avg":262144,"max":262144},)"
                           R"({"id":1,"version":2,"min":65536,"avg":262144,"max":524288}])";
  Layout layoutA = Build(a, "{" + sets + R"(,"files":[{"path":"big"},{"path":"ins"},{"path":"shrink"},)"
                                R"({"path":"old/name"},{"path":"other"},{"path":"mover"},{"path":"gone"},)"
                                R"({"path":"deaddir/x"},{"path":"keepdir/y"},{"path":"tool","executable":1},)"
                                R"({"path":"link","symlink":"big"}]})");
  auto run = Install(layoutA, work_.File("cache"));
  ASSERT_EQ(run.status, 0) << run.output;
  ExpectSameTree(a);
  ExpectDatabase(layoutA);
  // No chunk cache file may outlive the run.
  EXPECT_TRUE(fs::is_empty(work_.File("cache")));

  // B: 1 MiB changed inside big; 100 bytes inserted near the start of ins,
  // cut at A's offsets + 100; shrink halved; old/name renamed; mover's first
  // chunk moved to the end of other; gone, deaddir and keepdir/y removed.
  std::string bigB = big;
  const std::string patch = RandomBytes(1024 * kKiB, 10);
  // 3 MiB is the boundary before the 13th chunk, and the patch is 4 chunks long, so exactly four
  // chunks change and the rest of big can stay in place.
  bigB.replace(3 * 1024 * kKiB, patch.size(), patch);
  // The result is 2,097,252 bytes long, and everything after the insertion sits 100 bytes further
  // on than in A.
  const std::string insB = ins.substr(0, 10) + RandomBytes(100, 11) + ins.substr(10);
  std::string cuts;
  // Seven cuts, 262244, 524388 and so on up to 1835108, which with the 0 in the description make
  // eight chunks. The first is 262,244 bytes long and new. The one at 262244 holds what A had at
  // 262144, so it and the six after it are A's chunks at shifted offsets.
  for (size_t at = kChunk; at < ins.size(); at += kChunk) cuts += (cuts.empty() ? "" : ",") + std::to_string(at + 100);
  WriteFile(b + "/big", bigB);
  WriteFile(b + "/ins", insB);
  WriteFile(b + "/shrink", shrink.substr(0, 512 * kKiB));
  WriteFile(b + "/new/name", named);
  // other now needs the chunk at the start of the installed mover, while mover's new content is
  // written over that same place. The chunk has to be read before it is overwritten, whichever
  // file is handled first.
  WriteFile(b + "/other", other + mover.substr(0, kChunk));
  WriteFile(b + "/mover", mover.substr(kChunk));
  WriteFile(b + "/tool", "#!/bin/sh\n");
  fs::permissions(b + "/tool", fs::perms::owner_exec, fs::perm_options::add);
  fs::create_symlink("ins", b + "/link");
  // The directory must exist in b as well: diff excludes the unlisted file but would still report
  // a keepdir found only in the root.
  fs::create_directories(b + "/keepdir");
  Layout layoutB = Build(b, "{" + sets + R"(,"files":[{"path":"big"},{"path":"ins","cuts":[0,)" + cuts + R"(]},)"
                                R"({"path":"shrink"},{"path":"new/name"},{"path":"other"},{"path":"mover"},)"
                                R"({"path":"tool","executable":1},{"path":"link","symlink":"ins"}]})");
  // Written only after A has been compared with its tree.
  WriteFile(work_.File("root/keepdir/unlisted"), "not the patcher's");
  // The length of the log before the update, so that Fetched looks only at requests made from here
  // on.
  const size_t logged = Testing::WaitForQuietAccessLog(cdn_.AccessLog()).size();
  // The user's file is passed over by the verification and keeps its
  // directory.
  const std::vector<std::string> keepUnlisted{"--ignore", "keepdir/unlisted"};
  run = Patchctl("install", layoutB, keepUnlisted);
  ASSERT_EQ(run.status, 0) << run.output;
  ExpectSameTree(b);
  ExpectDatabase(layoutB);
  EXPECT_TRUE(fs::is_empty(work_.File("cache")));
  EXPECT_TRUE(fs::exists(work_.File("root/keepdir/unlisted")));
  EXPECT_FALSE(fs::exists(work_.File("root/deaddir")));
  EXPECT_FALSE(fs::exists(work_.File("root/old")));
  // keepdir has no listed file left, so its removal is tried and fails on the user's file. That
  // failure is reported once and does not fail the run.
  EXPECT_EQ(Occurrences(run.output, "Error removing deleted directory keepdir"), 1u) << run.output;

  // Only chunks A lacks were fetched.
  std::set<uint64_t> fresh;
  for (const auto& [id, refs] : layoutB.refs) {
    if (layoutA.refs.count(id) == 0) fresh.insert(id);
  }
  EXPECT_EQ(fresh.size(), 5u);  // four in big, the first of ins
  // Equality checks both directions: a missing id would mean a new chunk never came from the
  // server, an extra one that an installed chunk was downloaded again.
  EXPECT_EQ(Fetched(layoutB, logged), fresh);
  // The log can't tell where reused chunks came from, so each of the three kinds of reuse must
  // also show up in the output.
  EXPECT_GE(Occurrences(run.output, "\"executor.existing_internal_chunks\""), 1u);
  EXPECT_GE(Occurrences(run.output, "\"executor.existing_external_chunks\""), 1u);
  EXPECT_GE(Occurrences(run.output, "\"executor.existing_chunk_cached\""), 1u);

  // Up to date now.
  run = Patchctl("install", layoutB, keepUnlisted);
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(Occurrences(run.output, "Product install at " + work_.File("root") + " is up-to-date"), 1u);
}

// The cache is only an aid: when its file can't be created, the run reports that once, still
// succeeds and installs the right bytes.
TEST_F(PatchctlTest, CacheDirectoryThatCannotBeMadeFallsBackToMemory) {
  const std::string a = work_.File("a");
  WriteFile(a + "/f", RandomBytes(300 * kKiB, 1));
  Layout layout = Build(a, R"({"chunking_parameter_sets":[{"id":0,"version":2,"min":65536,"avg":262144,)"
                           R"("max":262144}],"files":[{"path":"f"}]})");
  // A regular file where the cache path needs a directory makes creation fail whatever the user's
  // rights, root included.
  WriteFile(work_.File("plain"), "a file");
  auto run = Install(layout, work_.File("plain/sub"));
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(Occurrences(run.output, "Error creating chunk cache file"), 1u) << run.output;
  ExpectSameTree(a);
}

// The database's size and time for f still match the disk after the edit, so nothing but hashing
// the copied bytes can reveal it. The test follows that discovery through the full repair to a
// second update within the same run.
TEST_F(PatchctlTest, SourceChangedBehindTheDatabaseIsRepairedAndUpdatedAgain) {
  const std::string a = work_.File("a"), b = work_.File("b");
  const std::string f = RandomBytes(2 * kChunk, 1), g = RandomBytes(kChunk, 2);
  WriteFile(a + "/f", f);
  WriteFile(a + "/g", g);
  const std::string sets = R"({"chunking_parameter_sets":[{"id":0,"version":2,"min":65536,"avg":262144,"max":262144}],)";
  Layout layoutA = Build(a, sets + R"("files":[{"path":"f"},{"path":"g"}]})");
  ASSERT_EQ(Install(layoutA, work_.File("cache")).status, 0);
  // g gains f's first chunk, copied from f; f changes in place with its
  // size and time kept.
  WriteFile(b + "/f", f);
  // The copied chunk lands at g's offsets 262144 to 524288, the slice named in the expected
  // message below.
  WriteFile(b + "/g", g + f.substr(0, kChunk));
  Layout layoutB = Build(b, sets + R"("files":[{"path":"f"},{"path":"g"}]})");
  struct stat before {};
  ASSERT_EQ(::stat(work_.File("root/f").c_str(), &before), 0);
  {
    // Opening for both reading and writing keeps the existing contents. The seven bytes replace
    // offsets 100 to 106, inside the chunk g is to copy, and the length stays the same. The block
    // closes the file before its time is put back, as a later flush would change the time again.
    std::fstream file(work_.File("root/f"), std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(100);
    file << "changed";
  }
  char stamp[48];  // the nanoseconds with their leading zeros
  // The nine-digit padding matters: 5000 nanoseconds must be written ".000005000", because ".5000"
  // would be read as half a second. The widest result, a sign or digits of a 64-bit number plus 11
  // characters and the terminator, fits in the 48 bytes.
  std::snprintf(stamp, sizeof stamp, "@%lld.%09ld", static_cast<long long>(before.st_mtim.tv_sec),
                static_cast<long>(before.st_mtim.tv_nsec));
  const auto touched = Testing::RunProcess({"/usr/bin/touch", "-d", stamp, work_.File("root/f")}, 10000);
  ASSERT_EQ(touched.status, 0) << touched.output;
  // The failed slice is a warning; the full repair rechunks f from the
  // disk and the second update writes both files.
  const auto run = Install(layoutB, work_.File("cache"));
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(Occurrences(run.output, "Error processing file g: Error processing slice 262144-524288: Error hashing chunk data"),
            1u)
      << run.output;
  EXPECT_EQ(Occurrences(run.output, "Performing full repair of install at " + work_.File("root")), 1u) << run.output;
  EXPECT_EQ(Occurrences(run.output, "after successful repair"), 1u) << run.output;
  ExpectSameTree(b);
  ExpectDatabase(layoutB);
}

// Rows are planted in the database that point at a file next to the root, once by a relative path
// and once by an absolute one. An update that would normally delete files no longer listed must
// leave that file alone and still install the new release.
TEST_F(PatchctlTest, RowsNamingPathsOutsideTheRootTouchNothing) {
  const std::string a = work_.File("a");
  WriteFile(a + "/f", RandomBytes(kChunk, 1));
  Layout layout = Build(a, R"({"chunking_parameter_sets":[{"id":0,"version":2,"min":65536,"avg":262144,)"
                           R"("max":262144}],"files":[{"path":"f"}]})");
  ASSERT_EQ(Install(layout, work_.File("cache")).status, 0);
  // Lies beside the root folder, so "../canary" seen from the root leads to it.
  WriteFile(work_.File("canary"), "canary");
  {
    auto db = OpenPatchDatabase(work_.File("patch.db"), {});
    ASSERT_FALSE(db.IsFailure());
    for (const std::string& path : {std::string("../canary"), work_.File("canary")}) {
      PatchDatabase::FileRow row;
      row.path = path;
      // The id matches the path and the size matches the canary's 6 bytes, so the place the path
      // leads to is what sets these rows apart.
      row.pathId = PathId(path);
      row.size = 6;
      ASSERT_FALSE(db.GetValue()->ReplaceFile(row).IsFailure());
      ASSERT_FALSE(db.GetValue()->ReplaceChunks({{row.pathId, 0, 0x1234, 6}}).IsFailure());
    }
    // A row whose path id is not its path's, claiming the id of "g".
    PatchDatabase::FileRow row;
    row.path = "../canary";
    // The next release adds a real g, so this row meets it under the same id; the tree comparison
    // at the end shows that g is installed regardless.
    row.pathId = PathId("g");
    ASSERT_FALSE(db.GetValue()->ReplaceFile(row).IsFailure());
    // This handle is done with before patchctl opens the same database.
    ASSERT_FALSE(db.GetValue()->Close().IsFailure());
  }
  // B: f goes, g comes.
  const std::string b = work_.File("b");
  WriteFile(b + "/g", RandomBytes(kChunk, 2));
  Layout layoutB = Build(b, R"({"chunking_parameter_sets":[{"id":0,"version":2,"min":65536,"avg":262144,)"
                            R"("max":262144}],"files":[{"path":"g"}]})");
  const auto run = Install(layoutB, work_.File("cache"));
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(Testing::ReadWholeFile(work_.File("canary")), "canary");
  ExpectSameTree(b);
}

// An update that meets a directory it can't write gets one repair and one more attempt, not an
// endless cycle, and the second failure is what the run reports.
TEST_F(PatchctlTest, UnwritableTargetDirectoryIsRepairedOnceAndStaysAccessDenied) {
  // Root ignores permission bits, so the update itself has to run as another user, and only root
  // can switch to one.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  const std::string a = work_.File("a"), b = work_.File("b");
  const std::string sets = R"({"chunking_parameter_sets":[{"id":0,"version":2,"min":65536,"avg":262144,"max":262144}],)";
  const std::string f = RandomBytes(1000, 1);
  WriteFile(a + "/locked/f", f);
  ASSERT_EQ(Install(Build(a, sets + R"("files":[{"path":"locked/f"}]})"), work_.File("cache")).status, 0);
  // B adds a file to a directory the update's user cannot write.
  WriteFile(b + "/locked/f", f);
  WriteFile(b + "/locked/g", RandomBytes(1000, 2));
  const Layout layoutB = Build(b, sets + R"("files":[{"path":"locked/f"},{"path":"locked/g"}]})");
  // The first install ran as root. The folders and files the other user must write or read are
  // opened up, so that the locked directory is the obstacle left.
  for (const char* dir : {"", "/root", "/cache"}) fs::permissions(work_.Path() + dir, fs::perms::all);
  for (const char* file : {"/patch.db", "/local.manifest", "/pub.pem"}) fs::permissions(work_.Path() + file, fs::perms(0666));
  // Readable and searchable but not writable: the installed f can still be verified, while g can't
  // be created.
  fs::permissions(work_.File("root/locked"), fs::perms(0555));
  const auto run = Testing::RunProcess(
      {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/env",
       "TMPDIR=" + work_.File("cache"), KEST_PATCHCTL, "install", "--manifest-url",
       cdn_.Url("/releases/" + layoutB.releaseId + ".manifest"), "--manifest", work_.File("local.manifest"), "--root",
       work_.File("root"), "--db", work_.File("patch.db"), "--key", work_.File("pub.pem"), "--retries", "0"},
      60000);
  EXPECT_EQ(run.status, 1) << run.output;
  // The first failure is a warning, then a verification, a full repair
  // and a second update, whose failure is the result.
  const std::string opening = "Error processing file locked/g: Error opening target file";
  const std::vector<std::string> order{"\"level\":1,\"message\":\"Error performing update: Error performing update: " + opening,
                                       "Verifying install " + work_.File("root"),
                                       "Performing full repair of install at " + work_.File("root"),
                                       "Performing update of " + work_.File("root") + " after successful repair",
                                       "Verifying install " + work_.File("root"),
                                       "\"level\":2,\"message\":\"Error performing update: " + opening};
  // If this text is absent, `at` becomes npos, the first search below finds nothing and the
  // assertion fails.
  size_t at = run.output.find("Starting update of");
  for (const std::string& line : order) {
    // Each search starts at the previous match, which enforces the order. It isn't advanced past
    // that match, so two equal neighbours in `order` would both match the same text; the two
    // "Verifying" entries have others between them.
    at = run.output.find(line, at);
    ASSERT_NE(at, std::string::npos) << line << "\n" << run.output;
  }
  // Once for each update attempt, so there was no third.
  EXPECT_EQ(Occurrences(run.output, opening), 2u) << run.output;
  EXPECT_EQ(Occurrences(run.output, "Performing full repair"), 1u) << run.output;
  EXPECT_EQ(Occurrences(run.output, "\"failureCode_int\":3"), 2u) << run.output;
  EXPECT_EQ(Testing::ReadWholeFile(work_.File("root/locked/f")), f);
}

// A repair brings the database into line with what is on disk and removes extras; it does not
// restore missing content. The install after it downloads the tail, and the log shows that the
// intact leading chunks were not requested.
TEST_F(PatchctlTest, RepairAfterATruncationRefetchesOnlyTheTail) {
  const std::string a = work_.File("a");
  const std::string big = RandomBytes(4 * 1024 * kKiB, 1);
  WriteFile(a + "/big", big);
  WriteFile(a + "/small", RandomBytes(10 * kKiB, 2));
  Layout layout = Build(a, R"({"chunking_parameter_sets":[{"id":0,"version":2,"min":65536,"avg":131072,)"
                           R"("max":262144}],"files":[{"path":"big","content_defined":1},{"path":"small"}]})");
  ASSERT_EQ(Install(layout, work_.File("cache")).status, 0);

  // 2,098,152 bytes, 1000 past the middle of the 4 MiB file.
  const uint64_t cut = 2 * 1024 * kKiB + 1000;
  const auto truncated = Testing::RunProcess(
      {"/usr/bin/truncate", "-s", std::to_string(cut), work_.File("root/big")}, 10000);
  ASSERT_EQ(truncated.status, 0) << truncated.output;
  WriteFile(work_.File("root/stray"), "not listed");
  WriteFile(work_.File("root/logs/a.txt"), "ignored");
  // Shares its beginning with the ignored folder "logs" but is a different name, so it must be
  // reported: a plain pattern is not a prefix match. "Uninstall*" covers the wildcard and
  // "keep/cache" a nested folder.
  WriteFile(work_.File("root/logsA"), "not ignored");
  WriteFile(work_.File("root/Uninstall.exe"), "ignored");
  WriteFile(work_.File("root/keep/cache/x"), "ignored");
  fs::create_directories(work_.File("root/empty/deeper"));
  const std::vector<std::string> ignore{"--ignore", "logs", "Uninstall*", "keep/cache"};

  auto run = Patchctl("verify", layout, ignore);
  ASSERT_EQ(run.status, 0) << run.output;
  for (const char* line : {R"({"missingFiles":[]})", R"({"inconsistentFiles":["big"]})",
                           R"({"extraFiles":["logsA","stray"]})", R"({"extraDirectories":["empty","empty/deeper"]})"}) {
    // The appended line end makes sure the list is the whole of its line.
    EXPECT_EQ(Occurrences(run.output, std::string(line) + "\n"), 1u) << line << "\n" << run.output;
  }

  run = Patchctl("repair", layout, ignore);
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(Occurrences(run.output, "Repair completed in "), 1u) << run.output;
  // A plain repair, so the message of the full one must not appear.
  EXPECT_EQ(Occurrences(run.output, "repair of install at"), 0u) << run.output;
  for (const char* gone : {"stray", "logsA", "empty"}) EXPECT_FALSE(fs::exists(work_.File("root/") + gone)) << gone;
  for (const char* kept : {"logs/a.txt", "Uninstall.exe", "keep/cache/x"}) {
    EXPECT_TRUE(fs::exists(work_.File("root/") + kept)) << kept;
  }
  // Still the truncated size: the repair left big as it was.
  EXPECT_EQ(fs::file_size(work_.File("root/big")), cut);

  // The rebuilt rows hold the leading chunks: only those ending past the
  // cut less one maximum chunk are fetched again.
  std::set<uint64_t> tail;
  for (const Layout::Chunk& chunk : layout.files["big"]) {
    // The threshold is 2,098,152 less 262,144, which is 1,836,008. Chunks ending at or before it
    // must be reused. Later ones may be fetched, because the rechunker meets the end of the file
    // early there and can't be expected to find the release's cuts.
    if (chunk.offset + chunk.size > cut - 256 * kKiB) tail.insert(chunk.id);
  }
  // If the tail were the whole file, the subset check below would hold for any download.
  ASSERT_LT(tail.size(), layout.files["big"].size());
  const size_t logged = Testing::WaitForQuietAccessLog(cdn_.AccessLog()).size();
  run = Install(layout, work_.File("cache"));
  ASSERT_EQ(run.status, 0) << run.output;
  const std::set<uint64_t> fetched = Fetched(layout, logged);
  EXPECT_FALSE(fetched.empty());
  // A subset and not equality: the rechunker may well recover some chunks inside the tail.
  for (uint64_t id : fetched) EXPECT_EQ(tail.count(id), 1u) << std::hex << id;
  EXPECT_EQ(Testing::ReadWholeFile(work_.File("root/big")), big);

  run = Patchctl("verify", layout, ignore);
  ASSERT_EQ(run.status, 0) << run.output;
  for (const char* line : {R"({"missingFiles":[]})", R"({"inconsistentFiles":[]})", R"({"extraFiles":[]})",
                           R"({"extraDirectories":[]})"}) {
    EXPECT_EQ(Occurrences(run.output, std::string(line) + "\n"), 1u) << line << "\n" << run.output;
  }
}

TEST_F(PatchctlTest, FullRepairRechunksEveryFile) {
  const std::string a = work_.File("a");
  const Layout layout = InstallTwoFiles(a, 300 * kKiB);
  // InstallTwoFiles records failures without stopping the test, so they are caught here before the
  // repair runs.
  if (HasFailure()) return;
  auto run = Patchctl("repair", layout);
  ASSERT_EQ(run.status, 0) << run.output;
  // Sizes and times match the rows, so a plain repair has no file to rechunk.
  EXPECT_EQ(Occurrences(run.output, "rechunker.chunk_found"), 0u) << run.output;
  run = Patchctl("repair", layout, {"--full"});
  ASSERT_EQ(run.status, 0) << run.output;
  // One find for each chunk use in the release shows that both files were cut again and at the
  // builder's boundaries.
  EXPECT_EQ(Occurrences(run.output, "rechunker.chunk_found"), layout.chunkRefs) << run.output;
  ExpectDatabase(layout);
}

// Trees that could hang or trip a walk: a FIFO blocks whoever opens it for reading until a writer
// comes, looping links never resolve, and deep nesting strains recursion and path lengths.
TEST_F(PatchctlTest, RepairOfAwkwardTrees) {
  const std::string a = work_.File("a");
  const Layout layout = InstallTwoFiles(a, 100 * kKiB);
  if (HasFailure()) return;
  // A FIFO where a listed file was, one among the extras, link loops and a
  // 1,000-level tree.
  fs::remove(work_.File("root/g"));
  ASSERT_EQ(::mkfifo(work_.File("root/g").c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo(work_.File("root/pipe").c_str(), 0644), 0);
  fs::create_symlink("loop2", work_.File("root/loop1"));
  fs::create_symlink("loop1", work_.File("root/loop2"));
  fs::create_symlink("self", work_.File("root/self"));
  std::string deep = work_.File("root/d");
  // 999 steps on top of the first "d" make 1,000 levels. The relative path is 1,999 characters
  // long, which keeps the full path within Linux's limit of 4096.
  for (int i = 1; i < 1000; ++i) deep += "/d";
  fs::create_directories(deep);
  WriteFile(deep + "/leaf", "x");

  auto run = Patchctl("verify", layout);
  // Only the last 3000 characters are shown on failure, since the deep tree makes the output long.
  ASSERT_EQ(run.status, 0) << run.output.substr(run.output.size() > 3000 ? run.output.size() - 3000 : 0);
  // Something other than a regular file under a listed name counts as inconsistent, not as
  // missing.
  EXPECT_EQ(Occurrences(run.output, R"({"inconsistentFiles":["g"]})"), 1u);
  EXPECT_EQ(Occurrences(run.output, R"({"extraFiles":["d/)"), 1u);
  run = Patchctl("repair", layout);
  EXPECT_EQ(run.status, 0) << run.output.substr(run.output.size() > 3000 ? run.output.size() - 3000 : 0);
  // The FIFO is refused by the rechunker, never opened, and goes.
  EXPECT_EQ(Occurrences(run.output, "Repair: Deleting file g that failed rechunking from disk"), 1u);
  // symlink_status looks at the entry itself. Following it would fail on the looping links below
  // even while they are still there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(work_.File("root/g"))));
  for (const char* gone : {"pipe", "loop1", "loop2", "self", "d"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(work_.File("root/") + gone))) << gone;
  }
  run = Install(layout, work_.File("cache"));
  ASSERT_EQ(run.status, 0) << run.output.substr(run.output.size() > 3000 ? run.output.size() - 3000 : 0);
  ExpectSameTree(a);
}

// A large directory must be listed in full, with no entry dropped or repeated.
TEST_F(PatchctlTest, VerifyListsADirectoryOf100000Entries) {
  const std::string a = work_.File("a");
  WriteFile(a + "/f", RandomBytes(10 * kKiB, 1));
  Layout layout = Build(a, R"({"chunking_parameter_sets":[{"id":0,"version":2,"min":65536,"avg":131072,)"
                           R"("max":262144}],"files":[{"path":"f"}]})");
  ASSERT_EQ(Install(layout, work_.File("cache")).status, 0);
  const std::string many = work_.File("root/many");
  fs::create_directories(many);
  // Each unnamed stream creates an empty file and closes it at once, so descriptors don't pile up.
  for (int i = 0; i < 100000; ++i) std::ofstream(many + "/" + std::to_string(i));
  const std::vector<std::string> quiet{"--verbosity", "0"};
  auto run = Patchctl("verify", layout, quiet);
  ASSERT_EQ(run.status, 0) << run.output.substr(0, 3000);
  // The slash in the pattern limits the count to the files inside; the directory's own entry is
  // "many" without one.
  EXPECT_EQ(Occurrences(run.output, R"("many/)"), 100000u);
}

// A listed file that can't be read does not fail the repair: it is deleted, and the next install
// writes it anew.
TEST_F(PatchctlTest, UnreadableFileFailsItsRechunkAndGoes) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  const std::string a = work_.File("a");
  const Layout layout = InstallTwoFiles(a, 100 * kKiB);
  if (HasFailure()) return;
  // The repair runs as another user, who needs write access to the folder holding f to delete it;
  // the mode of f itself plays no part in that.
  for (const char* dir : {"", "/root", "/cache"}) fs::permissions(work_.Path() + dir, fs::perms::all);
  for (const char* file : {"/patch.db", "/local.manifest", "/pub.pem"}) {
    fs::permissions(work_.Path() + file, fs::perms(0666));
  }
  // f is unreadable and its time changed, so it is rechunked.
  fs::permissions(work_.File("root/f"), fs::perms::none);
  // Without a changed time, a plain repair would take f as matching its row and never try to read
  // it.
  ASSERT_EQ(Testing::RunProcess({"/usr/bin/touch", "-d", "@1000000000", work_.File("root/f")}, 10000).status, 0);
  const auto run = Testing::RunProcess(
      {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", KEST_PATCHCTL, "repair",
       "--manifest-url", cdn_.Url("/releases/" + layout.releaseId + ".manifest"), "--manifest",
       work_.File("local.manifest"), "--root", work_.File("root"), "--db", work_.File("patch.db"), "--key",
       work_.File("pub.pem"), "--retries", "0", "--verbosity", "1"},
      60000);
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(Occurrences(run.output, "Repair: Deleting file f that failed rechunking from disk"), 1u) << run.output;
  EXPECT_FALSE(fs::exists(work_.File("root/f")));
  // g is readable and unchanged, so it stays.
  EXPECT_TRUE(fs::exists(work_.File("root/g")));
  // The next install writes it again.
  ASSERT_EQ(Install(layout, work_.File("cache")).status, 0);
  ExpectSameTree(a);
}

// One small file of each archive type the splitters know, cut at the
// maker's regions: installed, rechunked by a full repair to the same rows,
// and then up to date without a request.
TEST_F(PatchctlTest, ArchiveTypesInstallAndRechunkToTheSameRows) {
  // `maker` holds the fixture script's subcommand first and its own options after it; the script
  // takes the output path in between.
  struct Archive {
    const char* name;
    int type;
    std::vector<std::string> maker;
  };
  const Archive archives[] = {
      {"data.pak", 1, {"pak", "--version", "3"}},
      {"data.wad", 2, {"wad", "--version", "3"}},
      {"tool.exe", 3, {"pe", "--arch", "x86_64", "--work", work_.File("pe")}},
      {"scene.bundle", 6, {"unity", "--compression", "lz4"}},
  };
  const std::string a = work_.File("a");
  // The script writes straight to its output path, so the folder has to exist first.
  fs::create_directories(a);
  std::string files;
  for (const Archive& archive : archives) {
    std::vector<std::string> argv{"/usr/bin/python3", KEST_SOURCE_DIR "/tests/scripts/rechunk_fixtures.py", "--small",
                                  archive.maker[0], "--out", a + "/" + archive.name};
    argv.insert(argv.end(), archive.maker.begin() + 1, archive.maker.end());
    const auto made = Testing::RunProcess(argv, 60000);
    ASSERT_EQ(made.status, 0) << archive.name << ": " << made.output;
    rapidjson::Document doc;
    doc.Parse(made.output.c_str());
    ASSERT_FALSE(doc.HasParseError()) << made.output;
    std::string cuts;
    // Only the start of each region is used, as a cut in the description. The script prints its
    // regions as JSON on its output.
    for (const auto& region : doc["regions"].GetArray()) {
      if (!cuts.empty()) cuts += ",";
      cuts += std::to_string(region[0].GetUint64());
    }
    files += std::string(files.empty() ? "" : ",") + R"({"path":")" + archive.name + R"(","type":)" +
             std::to_string(archive.type) + R"(,"content_defined":1,"cuts":[)" + cuts + "]}";
  }
  // The limits are far smaller than in the other tests, to suit the small fixtures.
  Layout layout = Build(a, R"({"chunking_parameter_sets":[{"id":0,"version":2,"min":256,"avg":1024,)"
                           R"("max":4096}],"files":[)" + files + "]}");
  auto run = Install(layout, work_.File("cache"));
  ASSERT_EQ(run.status, 0) << run.output;
  ExpectSameTree(a);
  run = Patchctl("repair", layout, {"--full"});
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(Occurrences(run.output, "rechunker.chunk_found"), layout.chunkRefs) << run.output;
  ExpectDatabase(layout);
  const size_t logged = Testing::WaitForQuietAccessLog(cdn_.AccessLog()).size();
  run = Install(layout, work_.File("cache"));
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(Occurrences(run.output, "Product install at " + work_.File("root") + " is up-to-date"), 1u) << run.output;
  // Empty means no byte ranges of bundles were requested; Fetched does not look at manifest
  // requests.
  EXPECT_TRUE(Fetched(layout, logged).empty());
}

// The database, its journal and the manifest copy in the root are the
// run's own: no verification lists them and no repair deletes them.
TEST_F(PatchctlTest, OwnFilesInsideTheRootAreKept) {
  const std::string a = work_.File("a");
  WriteFile(a + "/f", RandomBytes(100 * kKiB, 1));
  Layout layout = Build(a, R"({"chunking_parameter_sets":[{"id":0,"version":2,"min":65536,"avg":131072,)"
                           R"("max":262144}],"files":[{"path":"f"}]})");
  // Repeats --db and --manifest, which take the place of the defaults because extras come last.
  const std::vector<std::string> inside{"--db", work_.File("root/patch.db"), "--manifest",
                                        work_.File("root/release.manifest")};
  auto run = Patchctl("install", layout, inside);
  ASSERT_EQ(run.status, 0) << run.output;
  const size_t logged = Testing::WaitForQuietAccessLog(cdn_.AccessLog()).size();
  // A patchctl.lock in the root that is a second name of a file outside is
  // left as it is: the run locks the root folder, not a file in it.
  const std::string scratch = work_.File("scratch");
  WriteFile(scratch, "not the installation's\n");
  // Sets the mode explicitly, so that the later comparison with 0644 doesn't depend on the umask.
  ASSERT_EQ(::chmod(scratch.c_str(), 0644), 0);
  fs::create_hard_link(scratch, work_.File("root/patchctl.lock"));
  run = Patchctl("install", layout, inside);
  ASSERT_EQ(run.status, 0) << run.output;
  struct stat status {};
  ASSERT_EQ(::stat(scratch.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0644u);
  // Two links show that the name in the root was neither deleted nor replaced by a new file.
  EXPECT_EQ(status.st_nlink, 2u);
  EXPECT_EQ(Testing::ReadWholeFile(scratch), "not the installation's\n");
  EXPECT_EQ(Occurrences(run.output, "Product install at " + work_.File("root") + " is up-to-date"), 1u) << run.output;
  EXPECT_EQ(Occurrences(run.output, "Deleting file"), 0u) << run.output;
  // Not even the manifest is requested: the local copy from the first install is enough.
  EXPECT_EQ(Testing::WaitForQuietAccessLog(cdn_.AccessLog()).size(), logged);
  run = Patchctl("verify", layout, inside);
  ASSERT_EQ(run.status, 0) << run.output;
  // patchctl.lock is still in the root at this point, so an empty list means that it is left out
  // along with the database and the manifest.
  EXPECT_EQ(Occurrences(run.output, R"({"extraFiles":[]})"), 1u) << run.output;
  EXPECT_TRUE(fs::exists(work_.File("root/patch.db")));
  EXPECT_TRUE(fs::exists(work_.File("root/release.manifest")));
}

// verify only reads: a database it cannot read, or none at all, fails the
// run and no file is written; the database and an empty journal beside it
// in the root stay as they are, and neither is an extra file.
TEST_F(PatchctlTest, VerifyOnlyReadsTheDatabase) {
  const std::string a = work_.File("a");
  WriteFile(a + "/f", "x");
  Layout layout = Build(a, R"({"chunking_parameter_sets":[{"id":0,"version":2,"min":65536,"avg":262144,)"
                           R"("max":262144}],"files":[{"path":"f"}]})");
  const std::string text = "not a database\n";
  WriteFile(work_.File("patch.db"), text);
  const struct {
    const char* name;
    std::string database;
    bool exists;          // holding `text`
    std::string failure;  // in the output
    bool fetches;         // the manifest is fetched before the failure
  } rows[] = {
      {"a file that is no database", work_.File("patch.db"), true, "Error loading patch database", true},
      {"no file", work_.File("missing.db"), false,
       "Error loading patch database " + work_.File("missing.db") + ": Error code 2:", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // No local copy: the manifest is fetched unless the run fails first.
    fs::remove(work_.File("local.manifest"));
    // Taken anew for each row, so that a fetch is credited to the right run.
    const size_t logged = Testing::WaitForQuietAccessLog(cdn_.AccessLog()).size();
    const auto run = Patchctl("verify", layout, {"--db", row.database});
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_EQ(Occurrences(run.output, row.failure), 1u) << run.output;
    // Compares two booleans: whether the log grew against whether this row expects a fetch.
    EXPECT_EQ(Testing::WaitForQuietAccessLog(cdn_.AccessLog()).size() > logged, row.fetches);
    if (row.exists) {
      // Comparing inside EXPECT_TRUE keeps the file's bytes out of the failure message, which
      // matters more for the real database further down.
      EXPECT_TRUE(Testing::ReadWholeFile(row.database) == text) << "the file was rewritten";
    } else {
      EXPECT_FALSE(fs::exists(row.database));
    }
    EXPECT_FALSE(fs::exists(row.database + "-journal"));
  }

  const std::vector<std::string> inside{"--db", work_.File("root/patch.db")};
  const auto run = Patchctl("install", layout, inside);
  ASSERT_EQ(run.status, 0) << run.output;
  ExpectVerifiesClean(layout, inside);
  // A journal left beside it (a run cut short): refused, and nothing rewritten.
  WriteFile(work_.File("root/patch.db-journal"), "");
  // Taken after the journal is placed and before verify runs, so any rewrite by verify would show.
  const std::string database = Testing::ReadWholeFile(work_.File("root/patch.db"));
  const auto cut = Patchctl("verify", layout, inside);
  EXPECT_EQ(cut.status, 1) << cut.output;
  EXPECT_EQ(Occurrences(cut.output, "The database wasn't closed cleanly"), 1u) << cut.output;
  EXPECT_TRUE(Testing::ReadWholeFile(work_.File("root/patch.db")) == database) << "the database was rewritten";
  EXPECT_TRUE(fs::exists(work_.File("root/patch.db-journal")));
}

// Exit status 2 stands for a command line that is refused, 1 for a run that started and failed.
// The first group needs no server, as those runs end before any work.
TEST_F(PatchctlTest, BadArgumentsAndAWrongKeyFail) {
  EXPECT_EQ(Testing::RunProcess({KEST_PATCHCTL}, 10000).status, 2);
  EXPECT_EQ(Testing::RunProcess({KEST_PATCHCTL, "install", "--root"}, 10000).status, 2);
  EXPECT_EQ(Testing::RunProcess({KEST_PATCHCTL, "install", "--retries", "x"}, 10000).status, 2);
  // The other options are given, with values that need not exist, so the negative retry count is
  // what is refused.
  for (const char* command : {"verify", "repair"}) {
    EXPECT_EQ(Testing::RunProcess({KEST_PATCHCTL, command, "--manifest-url", "http://h/a/b/1.manifest", "--manifest",
                                   "m", "--root", "r", "--db", "d", "--key", "k", "--retries", "-1"},
                                  10000)
                  .status,
              2);
  }
  EXPECT_EQ(Testing::RunProcess({KEST_PATCHCTL, "verify", "--full"}, 10000).status, 2);
  EXPECT_EQ(Testing::RunProcess({KEST_PATCHCTL, "repair", "--seed", "s"}, 10000).status, 2);
  EXPECT_EQ(Testing::RunProcess({KEST_PATCHCTL, "install", "--ignore", "logs"}, 10000).status, 2);
  const std::string a = work_.File("a");
  WriteFile(a + "/f", "x");
  Layout layout = Build(a, R"({"chunking_parameter_sets":[{"id":0,"version":2,"min":65536,"avg":262144,)"
                           R"("max":262144}],"files":[{"path":"f"}]})");
  // Another key: the signature does not verify.
  const auto made = Testing::RunProcess(
      {"/bin/sh", "-c",
       "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 2>/dev/null | openssl pkey -pubout -out " +
           work_.File("pub.pem")},
      30000);
  ASSERT_EQ(made.status, 0);
  auto run = Install(layout, work_.File("cache"));
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_EQ(Occurrences(run.output, "Error loading release manifest"), 1u) << run.output;
  EXPECT_EQ(Occurrences(run.output, "The manifest is not signed by the key given"), 1u) << run.output;
  // The signature is checked before anything is installed, so the root holds no part of the
  // release.
  EXPECT_FALSE(fs::exists(work_.File("root/f")));
}

// A run that writes nothing in the root needs no write access there: on a
// read-only root a repair, a full one, an update with nothing to do and a
// check each finish, and the database outside the root is written.
TEST_F(PatchctlTest, RunsThatWriteNothingInTheRootTakeAReadOnlyRoot) {
  // Mounting needs rights that many environments withhold, so the test is skipped there, not
  // failed.
  if (!ReadOnlyRootsWork()) GTEST_SKIP() << "no read-only bind mounts here (unshare -m and mount)";
  const std::string a = work_.File("a");
  const Layout layout = InstallTwoFiles(a, 600 * kKiB);
  const struct {
    const char* name;
    const char* command;
    std::vector<std::string> extra;
    std::string done;  // in the output
  } rows[] = {
      {"a repair", "repair", {}, "Repair completed in"},
      {"a full repair", "repair", {"--full"}, "Repair completed in"},
      {"an update with nothing to do", "update", {},
       "Product install at " + work_.File("root") + " is up-to-date"},
      {"a check", "verify", {}, R"({"missingFiles":[]})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The wrapping covers only the root; patch.db and the local manifest lie beside it and stay
    // writable.
    const auto run = Testing::RunProcess(OnReadOnlyRoot(PatchctlArguments(row.command, layout, cdn_, row.extra)),
                                         120000);
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(Occurrences(run.output, row.done), 1u) << run.output;
  }
  ExpectSameTree(a);
  ExpectDatabase(layout);
  // A journal left here would make the next run report a database that wasn't closed cleanly.
  EXPECT_FALSE(fs::exists(work_.File("patch.db-journal")));
}

// A second run on the root or the database a running one holds fails at
// once, naming the holder, and deletes nothing; the first run finishes and
// the install verifies clean.
TEST_F(PatchctlTest, ASecondRunOnAHeldDatabaseFailsAndTheFirstFinishes) {
  const std::string a = work_.File("a");
  WriteFile(a + "/f", RandomBytes(1024 * kKiB, 1));
  WriteFile(a + "/g", RandomBytes(100 * kKiB, 2));
  Layout layout = Build(a, R"({"chunking_parameter_sets":[{"id":0,"version":2,"min":65536,"avg":131072,)"
                           R"("max":262144}],"files":[{"path":"f"},{"path":"g"}]})");
  // The same release from a slow server keeps the first run busy.
  Testing::NginxCdn slow({"--root", cdn_.Root(), "--limit-rate", "48k"});
  const std::string firstOutput = work_.File("first.out");
  // Closed on exec, so the child keeps only the two copies made for its output and error.
  const int output = ::open(firstOutput.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(output, 0);
  std::vector<std::string> argv = PatchctlArguments("install", layout, slow);
  std::vector<char*> pointers;
  // posix_spawn wants a null-terminated array of char pointers. These point into `argv`, which
  // must not be changed until the spawn has returned.
  for (std::string& arg : argv) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, output, 1);
  // Both descriptors share one file offset, so output and error messages follow each other instead
  // of overwriting.
  posix_spawn_file_actions_adddup2(&actions, output, 2);
  pid_t first = -1;
  // The spawned program is env, which replaces itself with patchctl, so `first` is patchctl's own
  // process id; the refusal messages below are compared with it.
  ASSERT_EQ(::posix_spawn(&first, pointers[0], &actions, nullptr, pointers.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(output);
  // Keeps the background run from outliving the test when an assertion returns early.
  struct Reaper {
    pid_t pid;
    int status = -1;
    // Waits up to `seconds` for the run's end; kills it past that.
    bool Wait(int seconds) {
      // 50 turns of 20 ms make a second. Wait only polls: on success it sets pid to -1, which
      // disarms the destructor, and on a timeout pid stays set and the destructor does the
      // killing.
      for (int i = 0; i < seconds * 50 && pid > 0; ++i) {
        if (::waitpid(pid, &status, WNOHANG) == pid) return (pid = -1, true);
        ::usleep(20000);
      }
      return false;
    }
    ~Reaper() {
      // The blocking waitpid after the kill collects the child, so no zombie remains.
      if (pid > 0 && ::kill(pid, SIGKILL) == 0) ::waitpid(pid, &status, 0);
    }
  } reaper{first};

  // Downloads start once the database is open.
  bool started = false;
  // Up to 3000 turns of 20 ms, about a minute. Starting the second run any earlier could let it
  // take the locks first.
  for (int i = 0; i < 3000 && !started; ++i) {
    started = Testing::ReadWholeFile(firstOutput).find("Starting update of") != std::string::npos;
    if (!started) ::usleep(20000);
  }
  ASSERT_TRUE(started) << Testing::ReadWholeFile(firstOutput);
  const std::string holder = " is in use by process " + std::to_string(first);
  const std::string installation = "The installation " + work_.File("root") + holder;
  const bool readOnlyRoots = ReadOnlyRootsWork();
  const struct {
    const char* name;
    const char* command;
    std::vector<std::string> extra;
    std::string refusal;
    bool readOnlyRoot = false;  // the second run sees the root through a read-only bind
  } rows[] = {
      {"the same root and database", "install", {}, installation},
      {"another database on the same root", "install", {"--db", work_.File("other.db")}, installation},
      {"the same database for another root", "install", {"--root", work_.File("other")},
       "The patch database " + work_.File("patch.db") + holder},
      {"a repair with another database of the same root", "repair", {"--db", work_.File("other.db")}, installation},
      {"a repair through a read-only view of the root", "repair", {"--db", work_.File("other.db")}, installation,
       true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Only this row is left out; the others need no mount.
    if (row.readOnlyRoot && !readOnlyRoots) {
      std::printf("skipped \"%s\": no read-only bind mounts here\n", row.name);
      continue;
    }
    const auto argv = PatchctlArguments(row.command, layout, cdn_, row.extra);
    const auto second = Testing::RunProcess(row.readOnlyRoot ? OnReadOnlyRoot(argv) : argv, 120000);
    EXPECT_EQ(second.status, 1) << second.output;
    EXPECT_EQ(Occurrences(second.output, row.refusal), 1u) << second.output;
    // The second run must be turned away because of the holder, before it could take the first
    // run's open journal for the remains of a crash.
    EXPECT_EQ(Occurrences(second.output, "wasn't closed cleanly"), 0u) << second.output;
  }

  // At 48 KiB a second the 1,124 KiB of f and g would take about 23 seconds in a single response,
  // well inside this limit.
  ASSERT_TRUE(reaper.Wait(120)) << Testing::ReadWholeFile(firstOutput);
  EXPECT_TRUE(WIFEXITED(reaper.status) && WEXITSTATUS(reaper.status) == 0)
      << reaper.status << "\n" << Testing::ReadWholeFile(firstOutput);
  ExpectSameTree(a);
  // The refused runs included repairs, which delete files; a clean verification shows that they
  // removed nothing.
  ExpectVerifiesClean(layout);
}

}  // namespace
}  // namespace Kest
