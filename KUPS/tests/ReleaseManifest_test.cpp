/*
 * Builds release manifests from JSON with a build helper, some of them damaged in one named way,
 * and checks how ReleaseManifest and ReleaseManifestCache load, refuse, sort, search and clean
 * them up. Most tests go through the fixture's Load, which writes the file, replaces manifest_ and
 * keeps the error chain in failure_, so assertions that follow read the state left by the latest
 * Load. Tests about cancellation, deletion, raw streams and large random manifests call the loader
 * directly, because they need their own token, path or stream.
 */
#include "KUPS/Common/ReleaseManifest.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KUPS/tests/KupsBuild.h"
#include "foundation/Path.h"
#include "foundation/tests/CapturedLog.h"
#include "foundation/tests/FilesTestSupport.h"

namespace Kest::KUPS::Common {
namespace {

using KUPS::TestSupport::BuildRlsm;
using KUPS::TestSupport::RunKupsBuild;

// Files at three depths, given in the order they are expected back. Only data/sub/b.bin has flags,
// which lets a test recognise it after loading.
constexpr const char* kSample =
    R"([{"path": "data/a.txt", "version": 2, "size": 3},
        {"path": "data/sub/b.bin", "version": 1, "flags": 1, "size": 5},
        {"path": "top.exe", "version": 2, "size": 7}])";

// GoogleTest builds a new fixture object for each test, so folder, log and manifest do not carry
// over between tests, only between several Load calls within one.
class ReleaseManifestTest : public ::testing::Test {
 protected:
  // Builds a manifest and loads it without fixing; the innermost message of
  // a failure, or "" on success.
  std::string Load(const std::string& json, const std::string& damage = "none") {
    const std::string path = dir_ / "releasemanifest";
    // ASSERT_TRUE cannot be used here, since it returns void and Load returns a string. A failed
    // build is recorded and the load still runs.
    EXPECT_TRUE(BuildRlsm(dir_.path(), path, json, damage));
    // Starts from an empty object, so entries of an earlier Load in the same test cannot pass for
    // a result of this one.
    manifest_ = ReleaseManifest();
    failure_ = manifest_.LoadNoFix(path, nullptr);
    return Innermost();
  }
  // Follows the Cause links down to the first error, then drops everything up to and including the
  // first "): ". A message such as "f(1): bad" gives "bad"; one without that separator is returned
  // whole.
  std::string Innermost() const {
    if (!failure_) return "";
    const IError* error = failure_.get();
    while (error->Cause()) error = error->Cause();
    const std::string message = error->Message();
    const size_t text = message.find("): ");
    return text == std::string::npos ? message : message.substr(text + 3);
  }
  // Keeps the order of mEntries, so comparing the result checks the sorting as well as the
  // content.
  std::vector<std::string> Paths() const {
    std::vector<std::string> paths;
    for (const auto& e : manifest_.mEntries) paths.push_back(e.path);
    return paths;
  }

  Kest::TestSupport::TempDir dir_;
  CapturedLog log_;
  ReleaseManifest manifest_;
  ErrorPtr failure_;
};

TEST_F(ReleaseManifestTest, RefusesEachDamage) {
  struct Case {
    const char* damage;
    const char* message;
  };
  // Several kinds of damage share a message: a directory count of 0 and one of 100001 both end in
  // the same header error. The trace below therefore names the damage.
  const Case cases[] = {
      {"empty", "Failure while reading header"},
      {"other_magic", "Failed to find magic value"},
      {"version_10002", "Invalid version.  Current version is 0x00010001, found 0x00010002"},
      {"dirs_0", "Corrupted directory table header"},
      {"dirs_100001", "Corrupted directory table header"},
      {"files_100001", "Corrupted file table header"},
      {"cut_file_table", "ReadFileTableEntriesFromFile failed"},
      {"strings_100001", "Corrupted string table header"},
      {"bytes_2000001", "Corrupted string table header"},
      {"strings_0", "Project name is invalid"},
      {"project_index_n", "Project name is invalid"},
      {"dir_name_n", "Corrupted string table index"},
      {"file_range_past_end", "Corrupted file entry in directory"},
      {"subdir_index_d", "Corrupted directory index"},
      {"subdir_not_above", "Parent directory ordering failure"},
      {"shared_dirs_64", "Corrupted directory index"},
      {"huge_tables_small_file", "Failed to read in directory table entries"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.damage);
    EXPECT_EQ(Load(kSample, c.damage), c.message);
    // Stops the test here if the load succeeded, because the next lines dereference failure_.
    ASSERT_NE(failure_, nullptr);
    EXPECT_EQ(failure_->code, 1);
    // Load compared the innermost message; this looks at the outermost one, which must still tell
    // that a file failed to load.
    EXPECT_NE(failure_->Message().find("Failed to load '"), std::string::npos);
  }
  CapturedLog::Line line;
  // For a cut file table the error itself only says that the function failed; the detail goes to
  // the log. The log gathers lines over the whole loop, so one search afterwards is enough.
  EXPECT_TRUE(log_.Find(
      "Kest::KUPS::Common::`anonymous-namespace'::ReadFileTableEntriesFromFile: Failed to read in "
      "file table entries",
      &line));
}

TEST_F(ReleaseManifestTest, LoadsTheReachableEntriesSorted) {
  EXPECT_EQ(Load(kSample), "");
  // kSample gives neither a project name nor a release version, so both values come from the
  // builder.
  EXPECT_EQ(manifest_.mName, "app");
  EXPECT_EQ(manifest_.mVersion, 1u);
  EXPECT_EQ(Paths(), (std::vector<std::string>{"data/a.txt", "data/sub/b.bin", "top.exe"}));
  // Index 1 is data/sub/b.bin, as the path check above has just shown.
  EXPECT_EQ(manifest_.mEntries[1].flags, 1u);
  EXPECT_EQ(manifest_.mEntries[1].size, 5u);

  // A file whose name index is out of range is left out instead of failing the load: three entries
  // become two.
  EXPECT_EQ(Load(kSample, "file_name_out_of_range"), "");
  EXPECT_EQ(manifest_.mEntries.size(), 2u);
  EXPECT_EQ(Load(kSample, "unreachable"), "");
  EXPECT_EQ(Paths(), (std::vector<std::string>{"data/a.txt", "data/sub/b.bin", "top.exe"}));
  EXPECT_EQ(Load(kSample, "string_data_cut"), "");  // "tail" has no NUL: no string

  // The order ignores case. By byte value "Zeta" would come before "alpha", as 'Z' is 0x5A and 'a'
  // is 0x61. The double slash in "data//x" is kept as written.
  EXPECT_EQ(Load(R"([{"path": "data//x"}, {"path": "Zeta"}, {"path": "alpha"}])"), "");
  EXPECT_EQ(Paths(), (std::vector<std::string>{"alpha", "data//x", "Zeta"}));
  // A manifest without files is valid and loads as an empty list.
  EXPECT_EQ(Load("[]"), "");
  EXPECT_TRUE(manifest_.mEntries.empty());
}

// Paths that differ only in case count as the same file, and one such pair refuses the whole
// manifest.
TEST_F(ReleaseManifestTest, RefusesDuplicatesAndUnsafeNames) {
  // Either spelling may come first among equals.
  const std::string duplicate = Load(R"([{"path": "data/a.TXT"}, {"path": "Data/A.txt"}])");
  EXPECT_TRUE(duplicate == "Entry is duplicated in releasemanifest, 'Data/A.txt'" ||
              duplicate == "Entry is duplicated in releasemanifest, 'data/a.TXT'")
      << duplicate;
  EXPECT_NE(failure_->Message().find("Failed to load '"), std::string::npos);
  for (const char* name : {"..", "/etc", "C:x", "a\\\\..\\\\b", "x/../../y"}) {
    SCOPED_TRACE(name);
    // The backslash name is escaped twice: the C++ literal holds a\\..\\b, which JSON reads as
    // a\..\b. The message quotes the decoded name, hence the special case in the expected text.
    const std::string json = std::string(R"([{"raw": true, "path": ")") + name + R"("}])";
    EXPECT_EQ(Load(json), std::string("Unsafe name in releasemanifest, '") +
                              (std::string(name) == "a\\\\..\\\\b" ? "a\\..\\b" : name) + "'");
  }
  // A folder named ".." is refused even without files below it.
  EXPECT_EQ(Load(R"([{"path": "../x"}])"), "Unsafe name in releasemanifest, '..'");
}

// A cancelled load says nothing about the file, so LoadWithFix must leave both the manifest and
// the S_OK marker, unlike the corrupt case further down.
TEST_F(ReleaseManifestTest, CancellationIsCode2AndDeletesNothing) {
  const std::string release = dir_.MakeDir("KUPS/projects/app/releases/0.0.0.1");
  const std::string path = release + "/releasemanifest";
  ASSERT_TRUE(BuildRlsm(dir_.path(), path, kSample));
  dir_.Write("KUPS/projects/app/releases/0.0.0.1/S_OK", "");
  CancellationToken token;
  // Cancelled before the call, so a sound manifest fails with code 2 and not with the code 1 of a
  // corrupt one.
  token.Cancel();
  ErrorPtr failure = manifest_.LoadWithFix(path, &token);
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->code, 2);
  EXPECT_TRUE(FileExists(path.c_str()));
  EXPECT_TRUE(FileExists((release + "/S_OK").c_str()));
}

TEST_F(ReleaseManifestTest, SortCancelledMidwayIsCode2) {
  // Fills the list from "f99" down to "f0", so the sort has plenty of comparisons in which to
  // notice the token.
  for (int i = 0; i < 100; ++i) manifest_.mEntries.push_back({std::string("f").append(std::to_string(99 - i))});
  CancellationToken token;
  token.Cancel();
  // The log speaks of an exception, but the caller receives an ErrorPtr: the exception must not
  // leave SortEntries.
  ErrorPtr failure = manifest_.SortEntries(&token);
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->code, 2);
  CapturedLog::Line line;
  EXPECT_TRUE(log_.Find("Cancel detected, aborting by throwing an exception", &line));
}

TEST_F(ReleaseManifestTest, LoadWithFixRemovesManifestAndMarker) {
  const std::string release = dir_.MakeDir("KUPS/projects/app/releases/0.0.0.1");
  const std::string path = release + "/releasemanifest";
  // Runs with and without the marker. The manifest is built anew each round because the round
  // before deleted it.
  for (bool marker : {true, false}) {
    SCOPED_TRACE(marker);
    ASSERT_TRUE(BuildRlsm(dir_.path(), path, kSample, "dir_name_n"));
    if (marker) dir_.Write("KUPS/projects/app/releases/0.0.0.1/S_OK", "");
    ErrorPtr failure = manifest_.LoadWithFix(path, nullptr);
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->code, 1);
    EXPECT_FALSE(FileExists(path.c_str()));
    EXPECT_FALSE(FileExists((release + "/S_OK").c_str()));
  }
  CapturedLog::Line line;
  // In the second round there was no marker to delete, and that must not be logged as a failed
  // deletion.
  EXPECT_FALSE(log_.Find("Failed to delete", &line));
  // A sound manifest stays.
  ASSERT_TRUE(BuildRlsm(dir_.path(), path, kSample));
  EXPECT_EQ(manifest_.LoadWithFix(path, nullptr), nullptr);
  EXPECT_TRUE(FileExists(path.c_str()));
}

TEST_F(ReleaseManifestTest, FindsEntriesByPathVersionAndFlags) {
  ASSERT_EQ(Load(R"([{"path": "a/x", "version": 1, "flags": 1},
                    {"path": "b/y", "version": 3, "flags": 6}])"), "");
  // 0xFFFFFFFF matches any version. The path is compared without regard to case, and the entry
  // keeps its stored spelling.
  const auto* found = manifest_.FindEntry("A/X", 0xFFFFFFFFu, 0, 0);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->path, "a/x");
  EXPECT_EQ(manifest_.FindEntry("a/x", 2, 0, 0), nullptr);
  // The last two arguments are flags that must be set and flags that must be clear. Stored flags 6
  // are 4 and 2, so requiring 4 and forbidding 1 matches, while requiring 1 or forbidding 2 below
  // does not.
  EXPECT_NE(manifest_.FindEntry("B/Y", 3, 4, 1), nullptr);
  EXPECT_EQ(manifest_.FindEntry("b/y", 3, 1, 0), nullptr);
  EXPECT_EQ(manifest_.FindEntry("b/y", 3, 0, 2), nullptr);
  EXPECT_EQ(manifest_.FindEntry("c", 0xFFFFFFFFu, 0, 0), nullptr);
  ReleaseManifestEntry probe;
  probe.path = "B/y";
  probe.version = 3;
  EXPECT_TRUE(manifest_.ContainsFile(probe));
  probe.version = 4;
  EXPECT_FALSE(manifest_.ContainsFile(probe));
}

TEST_F(ReleaseManifestTest, CacheLoadsOnceByExactName) {
  const std::string root = dir_ / "KUPS";
  const std::string app = dir_.MakeDir("KUPS/projects/app/releases/0.0.0.1");
  ASSERT_TRUE(BuildRlsm(dir_.path(), app + "/releasemanifest",
                        R"([{"path": "a/x", "version": 1}])"));
  ReleaseManifestCache cache(root);
  ReleaseManifest* first = nullptr;
  ReleaseManifest* second = nullptr;
  ASSERT_EQ(cache.Get("app", 1, &first), kSOk);
  // With the file gone, a second success can only come from the cache, which hands out the same
  // object.
  std::remove((app + "/releasemanifest").c_str());
  ASSERT_EQ(cache.Get("app", 1, &second), kSOk);  // not read again
  EXPECT_EQ(first, second);
  // Starts from a non-null value to show that a failed Get sets the pointer to null.
  ReleaseManifest* other = reinterpret_cast<ReleaseManifest*>(1);
  EXPECT_EQ(cache.Get("App", 1, &other), kEFail);  // another key, another load
  EXPECT_EQ(other, nullptr);
  EXPECT_EQ(cache.Get("../app", 1, &other), kEFail);
  EXPECT_NE(cache.FindEntry("A/X", 1, 0, 0), nullptr);
  EXPECT_EQ(cache.FindEntry("A/X", 2, 0, 0), nullptr);
  // A failure is not cached: once the file is there the load succeeds.
  ASSERT_TRUE(BuildRlsm(dir_.path(), app + "/releasemanifest", "[]"));
  EXPECT_EQ(cache.Get("app", 1, &first), kSOk);
  const std::string upper = dir_.MakeDir("KUPS/projects/App/releases/0.0.0.1");
  ASSERT_TRUE(BuildRlsm(dir_.path(), upper + "/releasemanifest", "[]"));
  // The earlier Get for "App" failed. Now that its folder and manifest exist the same call loads
  // it, into an object separate from that of "app".
  EXPECT_EQ(cache.Get("App", 1, &other), kSOk);
  EXPECT_NE(other, first);
}

TEST_F(ReleaseManifestTest, StreamsOfUnknownLengthAndSplitReads) {
  const std::string path = dir_ / "releasemanifest";
  ASSERT_TRUE(BuildRlsm(dir_.path(), path, kSample));
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  // Every prefix fails cleanly; the whole file loads.
  for (size_t cut = 0; cut <= bytes.size(); ++cut) {
    // fmemopen may refuse a length of zero, so the empty prefix is opened with one byte, which is
    // then read away to leave the stream at its end.
    FILE* stream = fmemopen(const_cast<char*>(bytes.data()), cut == 0 ? 1 : cut, "rb");
    ASSERT_NE(stream, nullptr);
    if (cut == 0) std::fgetc(stream);
    ReleaseManifest manifest;
    ErrorPtr failure = manifest.LoadFromFileHandle(stream, nullptr);
    // LoadFromFileHandle leaves the stream open; the caller closes it, with fclose here and pclose
    // for the pipe.
    std::fclose(stream);
    EXPECT_EQ(failure == nullptr, cut == bytes.size()) << cut;
  }
  // A pipe cannot seek: tables are read in chunks.
  FILE* pipe = popen(("cat '" + path + "'").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  ReleaseManifest piped;
  EXPECT_EQ(piped.LoadFromFileHandle(pipe, nullptr), nullptr);
  pclose(pipe);
  EXPECT_EQ(piped.mEntries.size(), 3u);
}

TEST_F(ReleaseManifestTest, RandomManifestsRoundTrip) {
  const std::string path = dir_ / "random";
  const std::string listing = dir_ / "random.txt";
  // The tool writes a manifest and a text listing of the same entries. The fixed seed makes a
  // failure repeatable.
  ASSERT_TRUE(RunKupsBuild("random '" + path + "' '" + listing + "' --files 10000 --dirs 300 --seed 7"));
  ASSERT_EQ(manifest_.LoadNoFix(path, nullptr), nullptr);
  std::ifstream in(listing);
  std::string line;
  size_t i = 0;
  // Rows are compared by position, so the listing also checks the sort order of the loaded
  // entries.
  while (std::getline(in, line)) {
    ASSERT_LT(i, manifest_.mEntries.size());
    const auto& e = manifest_.mEntries[i++];
    // Sixteen bytes give 32 hex digits and a final NUL. Each snprintf writes two digits and a NUL
    // that the next one overwrites; the last, at offset 30, ends at index 32.
    char md5[33];
    for (int b = 0; b < 16; ++b) std::snprintf(md5 + 2 * b, 3, "%02x", e.md5[b]);
    std::ostringstream row;
    row << e.path << '\t' << e.version << '\t' << md5 << '\t' << e.flags << '\t' << e.size << '\t'
        << e.compressedSize;
    ASSERT_EQ(row.str(), line);
  }
  // Counts the listing's rows, so a listing that is cut short cannot pass; the next line catches
  // surplus entries in the manifest.
  EXPECT_EQ(i, 10000u);
  EXPECT_EQ(manifest_.mEntries.size(), 10000u);
}

}  // namespace
}  // namespace Kest::KUPS::Common
