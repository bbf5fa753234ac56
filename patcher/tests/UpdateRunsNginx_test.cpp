// Update and seed runs against nginx serving releases made by the release
// builder. Through patchctl: the lines of a fresh run and of an up-to-date
// rerun, progress over a fresh run and an update, where the manifest and the
// bundles are fetched from, the repairs an update makes on its own, seeds,
// and bad input. In process, where one patcher outlives its runs: a
// cancelled run followed by another, and the threads left after each.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "patcher/UpdateFlows.h"
#include "patcher/base/PosixFileSystem.h"
#include "patcher/download/tests/DownloaderHarness.h"
#include "patcher/download/tests/NginxCdn.h"
#include "patcher/pipeline/ChunkId.h"
#include "patcher/pipeline/tests/ThreadNames.h"
#include "patcher/tests/PatchctlFixture.h"
#include "tests/PeerProcess.h"

namespace Kest {
namespace {

namespace fs = std::filesystem;

constexpr size_t kKiB = 1024;
// Only a member of the description object; Build adds the braces. The sizes are 64, 128 and 256
// KiB, so content above 256 KiB must be split: the 1 MiB file of MakeTree takes at least four
// chunks, and a file below 64 KiB is a single one.
constexpr char kSets[] = R"("chunking_parameter_sets":[{"id":0,"version":2,"min":65536,"avg":131072,"max":262144}])";

using PatchctlTesting::Occurrences;
using PatchctlTesting::RandomBytes;
using PatchctlTesting::WriteFile;

// Each JSON line of patchctl's output, parsed.
std::vector<rapidjson::Document> JsonLines(const std::string& output) {
  std::vector<rapidjson::Document> lines;
  std::istringstream stream(output);
  std::string line;
  while (std::getline(stream, line)) {
    rapidjson::Document document;
    document.Parse(line.c_str());
    // Lines that are not JSON objects are dropped without a failure, so plain text in the output
    // does no harm. A Document can't be copied, hence the move.
    if (!document.HasParseError() && document.IsObject()) lines.push_back(std::move(document));
  }
  return lines;
}

// The messages, in order.
std::vector<std::string> Messages(const std::string& output) {
  std::vector<std::string> messages;
  for (const auto& line : JsonLines(output)) {
    // Copied into a std::string, because the parsed documents are gone when the function returns.
    if (line.HasMember("message")) messages.push_back(line["message"].GetString());
  }
  return messages;
}

// True when each of `expected` starts a message, in this order.
::testing::AssertionResult InOrder(const std::string& output, const std::vector<std::string>& expected) {
  const std::vector<std::string> messages = Messages(output);
  size_t next = 0;
  for (const std::string& message : messages) {
    // One pass, in which a message fills at most one entry and others may lie between. For
    // expected {A, B} and messages A1, X, B2, next goes 1, 1, 2 and the check succeeds; with B2
    // before A1 it stops at 1 and B is named as missing.
    if (next < expected.size() && message.rfind(expected[next], 0) == 0) ++next;
  }
  if (next == expected.size()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "missing in order: " << expected[next] << "\n" << output;
}

// The stage-2 reports of a successful run never fall and end complete:
// 100 % with every byte to copy, write and download counted.
void ExpectUpdateProgressComplete(const std::string& output) {
  // Below any percentage, so that a first report of 0 passes.
  double last = -1;
  const rapidjson::Value* lastReport = nullptr;
  size_t count = 0;
  // Held in a local because lastReport points into these documents and is read after the loop.
  const auto lines = JsonLines(output);
  for (const auto& line : lines) {
    if (!line.HasMember("progress")) continue;
    const auto& progress = line["progress"];
    // Other stages are left out, so their percentages take no part in the comparison.
    if (progress["stage"].GetUint() != 2) continue;
    const double percentage = progress["percentage"].GetDouble();
    ASSERT_GE(percentage, last) << "report " << count;
    last = percentage;
    lastReport = &progress;
    ++count;
  }
  // Without a single stage-2 report the loop above checks nothing, and the pointer would be null
  // below. A failed ASSERT leaves only this helper; the calling test goes on.
  ASSERT_NE(lastReport, nullptr) << output;
  EXPECT_EQ(last, 100);
  for (const char* kind : {"existing", "written", "downloaded"}) {
    // Builds the key pairs, for example existingBytesDone and existingBytesTotal.
    const std::string prefix = std::string(kind) + "Bytes";
    EXPECT_EQ((*lastReport)[(prefix + "Done").c_str()].GetUint64(), (*lastReport)[(prefix + "Total").c_str()].GetUint64())
        << kind;
  }
}

// The failure code of the last line (the run's failure).
int LastFailureCode(const std::string& output) {
  const auto lines = JsonLines(output);
  // -1 stands for no code at all: no JSON output, a last line without fields, or fields without a
  // code.
  if (lines.empty() || !lines.back().HasMember("fields")) return -1;
  const auto& fields = lines.back()["fields"];
  return fields.HasMember("failureCode_int") ? fields["failureCode_int"].GetInt() : -1;
}

// Runs patchctl as a child process against an nginx of the test's own. The runs of one test share
// the install root, the database and the local manifest, so each starts from what the last one
// left; a test that wants a fresh start removes them itself.
class PatchctlUpdateTest : public ::testing::Test {
 protected:
  // Derived fixtures hand nginx other options to make it fail or slow down. The default adds the
  // value of one request header to each access log line.
  explicit PatchctlUpdateTest(std::vector<std::string> cdnOptions = {"--log-header", "X-Kest-Run"})
      : cdn_(cdnOptions) {}

  void SetUp() override {
    // The private key stays with the release builder's files, while patchctl is given the public
    // one. A failed ASSERT returns from this SetUp only, so a derived SetUp has to ask for the
    // failure before it goes on.
    const auto made = PatchctlTesting::MakeSigningPair(work_.File("key.pem"), work_.File("pub.pem"));
    ASSERT_EQ(made.status, 0) << made.output;
    fs::create_directories(work_.File("root"));
    fs::create_directories(work_.File("tmp"));
  }

  // Builds the release of `tree` (every file listed) into the server's
  // root; returns its manifest URL.
  std::string Build(const std::string& tree) {
    std::string files;
    for (const auto& entry : fs::recursive_directory_iterator(tree)) {
      if (!entry.is_regular_file()) continue;
      // Paths go into the JSON without escaping, so the trees need plain file names.
      files += std::string(files.empty() ? "" : ",") + R"({"path":")" +
               fs::relative(entry.path(), tree).string() + R"(","content_defined":1})";
    }
    // The stream is a temporary: it is flushed and closed at the end of the statement, before the
    // builder starts.
    std::ofstream(work_.File("desc.json")) << "{" << kSets << R"(,"files":[)" << files << "]}";
    const auto run = PatchctlTesting::BuildRelease(work_.Path(), tree, cdn_.Root(), 4);
    // EXPECT, because ASSERT can't be used in a function that returns a value.
    EXPECT_EQ(run.status, 0) << run.output;
    // The builder's output starts with the 16 digits of the release ID, which also name the
    // manifest file.
    return cdn_.Url("/releases/" + run.output.substr(0, 16) + ".manifest");
  }

  // A tree of five files (one of 1 MiB) under `name`.
  std::string MakeTree(const std::string& name, uint32_t seed) {
    const std::string tree = work_.File(name);
    // The same seed gives the same bytes, and each random file has its own: seed for big, then
    // seed + 1 to seed + 3. Tests rely on this to make a file's content again and change part of
    // it.
    WriteFile(tree + "/big", RandomBytes(1024 * kKiB, seed));
    WriteFile(tree + "/a", RandomBytes(100 * kKiB, seed + 1));
    WriteFile(tree + "/b", RandomBytes(200 * kKiB, seed + 2));
    WriteFile(tree + "/d/c", RandomBytes(70 * kKiB, seed + 3));
    // 300 KiB of one repeated byte, so the tree also has content that isn't random. It is above
    // the 256 KiB limit of a chunk.
    WriteFile(tree + "/d/e", std::string(300 * kKiB, 'z'));
    return tree;
  }

  Testing::ProcessRun Patchctl(const std::string& command, const std::string& url,
                               const std::vector<std::string>& extra = {}) {
    // env sets TMPDIR for the child alone, which lets a test check that a run leaves nothing in
    // its temporary folder.
    std::vector<std::string> argv{"/usr/bin/env", "TMPDIR=" + work_.File("tmp"), KEST_PATCHCTL, command,
                                  "--manifest-url", url, "--manifest", work_.File("local.manifest"), "--db",
                                  work_.File("patch.db"), "--key", work_.File("pub.pem"), "--retries", "1",
                                  "--verbosity", "2"};
    // The extra arguments come last on purpose: when an option is given twice the later one
    // counts. Tests use this to replace the manifest URL, the database or the retries set above.
    argv.insert(argv.end(), extra.begin(), extra.end());
    return Testing::RunProcess(argv, 120000);
  }
  Testing::ProcessRun Update(const std::string& url, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"--root", work_.File("root")};
    args.insert(args.end(), extra.begin(), extra.end());
    return Patchctl("update", url, args);
  }

  void ExpectRootIs(const std::string& tree) {
    // diff -r looks both ways, so a file left over in the root fails as well as a missing or
    // different one. Links are compared as links, not by what they point to.
    const auto diff = Testing::RunProcess({"/usr/bin/diff", "-r", "--no-dereference", tree, work_.File("root")}, 30000);
    EXPECT_EQ(diff.status, 0) << diff.output;
  }

  // The access log once a run's lines are in.
  std::vector<Testing::AccessLine> Logged() { return Testing::WaitForQuietAccessLog(cdn_.AccessLog()); }

  Testing::ScratchFolder work_;
  Testing::NginxCdn cdn_;
};

TEST_F(PatchctlUpdateTest, FreshRunUpToDateRerunAndUpdate) {
  const std::string a = MakeTree("a", 1);
  const std::string urlA = Build(a);
  const std::string root = work_.File("root");
  auto run = Update(urlA, {"--header", "X-Kest-Run:1"});
  ASSERT_EQ(run.status, 0) << run.output;
  ExpectRootIs(a);
  // The URL ends in 16 digits and ".manifest", which has 9 characters: 16 + 9 = 25.
  const std::string id = urlA.substr(urlA.size() - 25, 16);
  EXPECT_TRUE(InOrder(run.output, {"Downloading manifest for release ID " + id + " to " + work_.File("local.manifest"),
                                   "Loading patch database " + work_.File("patch.db"), "Verifying install " + root,
                                   "Creating update plan for " + root, "Starting update of " + root,
                                   "Update of " + root + " to release " + id + " completed successfully",
                                   "Update completed in "}));
  EXPECT_NE(run.output.find("\"Update completed in "), std::string::npos);
  ExpectUpdateProgressComplete(run.output);
  // A successful run clears away its temporary files.
  EXPECT_TRUE(fs::is_empty(work_.File("tmp")));
  // Every request carried the run's header.
  const auto logged = Logged();
  // The header's value closes each log line, so a request sent without it would not end in " 1".
  for (const auto& line : logged) EXPECT_TRUE(line.text.ends_with(" 1")) << line.text;
  // At least the manifest and one bundle. This also keeps the loop above from passing on an empty
  // log.
  EXPECT_GT(logged.size(), 1u);

  const size_t requests = logged.size();
  run = Update(urlA);
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(InOrder(run.output, {"Product install at " + root + " is up-to-date", "Update completed in "}));
  EXPECT_EQ(Occurrences(run.output, "Starting update of"), 0u);
  // Waits for one line more than there should be and still finds the old count. The rerun asked
  // for nothing, not even the manifest, because the local copy serves.
  EXPECT_EQ(Testing::WaitForAccessLog(cdn_.AccessLog(), requests + 1, 200).size(), requests);

  // B: big changes in place, a shrinks, d/c goes, f comes.
  const std::string b = work_.File("b");
  fs::copy(a, b, fs::copy_options::recursive);
  // Seed 1 makes the bytes of a/big again. 50 KiB at offset 300 KiB are then replaced by as many
  // others, so the length stays 1 MiB and the content before and after the change is still that of
  // the installed file.
  std::string big = RandomBytes(1024 * kKiB, 1);
  big.replace(300 * kKiB, 50 * kKiB, RandomBytes(50 * kKiB, 9));
  WriteFile(b + "/big", big);
  // Seed 2 is the one MakeTree(…, 1) used for this file, so the new content is the first 40 KiB of
  // the old.
  WriteFile(b + "/a", RandomBytes(100 * kKiB, 2).substr(0, 40 * kKiB));
  fs::remove(b + "/d/c");
  WriteFile(b + "/f", RandomBytes(150 * kKiB, 10));
  // Root, database and local manifest still belong to release A, so this run is an update in place
  // and not a fresh install.
  run = Update(Build(b));
  ASSERT_EQ(run.status, 0) << run.output;
  ExpectRootIs(b);
  ExpectUpdateProgressComplete(run.output);
}

TEST_F(PatchctlUpdateTest, TwoDeletedFilesArePartlyRepaired) {
  const std::string a = MakeTree("a", 1);
  const std::string url = Build(a);
  ASSERT_EQ(Update(url).status, 0);
  // Removed behind the database's back: it still lists both files, and the next verification has
  // to find them missing.
  fs::remove(work_.File("root/a"));
  fs::remove(work_.File("root/d/c"));
  const auto run = Update(url);
  ASSERT_EQ(run.status, 0) << run.output;
  const std::string root = work_.File("root");
  EXPECT_TRUE(InOrder(run.output, {"Verifying install " + root,
                                   "Install failed to verify due to 2 missing files, 0 inconsistent files, 0 extra "
                                   "files and 0 extra directories",
                                   "Performing partial repair of install at " + root,
                                   "Creating update plan for " + root, "Starting update of " + root,
                                   "Update completed in "}));
  // The partial repair is enough, so the run must not go on to the full one.
  EXPECT_EQ(Occurrences(run.output, "Performing full repair"), 0u);
  ExpectRootIs(a);

  // Without a key, only when asked for, and with a warning.
  const auto unsignedRun = Testing::RunProcess(
      {KEST_PATCHCTL, "update", "--manifest-url", url, "--manifest", work_.File("local.manifest"), "--db",
       work_.File("patch.db"), "--root", root, "--allow-unsigned", "--retries", "0"},
      60000);
  ASSERT_EQ(unsignedRun.status, 0) << unsignedRun.output;
  // Run without the Patchctl helper, which passes a key each time. The install was repaired just
  // before, so all that is left to report is the warning and the up-to-date root.
  EXPECT_TRUE(InOrder(unsignedRun.output, {"Release manifest signatures are not checked",
                                           "Product install at " + root + " is up-to-date"}));
}

// Only requests below /bundles/ get the 500. The manifest is still served, so the run gets as far
// as the update before it fails.
class PatchctlBundleErrorTest : public PatchctlUpdateTest {
 protected:
  PatchctlBundleErrorTest() : PatchctlUpdateTest({"--location-status", "/bundles/=500"}) {}
};

TEST_F(PatchctlBundleErrorTest, ServerErrorOnBundlesEndsTheRunWithoutARepair) {
  // This 0 follows the helper's own "--retries 1" and replaces it.
  const auto run = Update(Build(MakeTree("a", 1)), {"--retries", "0"});
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_EQ(LastFailureCode(run.output), 7) << run.output;
  EXPECT_EQ(Occurrences(run.output, "Error performing update: "), 1u) << run.output;
  // A single verification and no repair line: a server error is not taken for a damaged install,
  // which would start the run over with a repair.
  EXPECT_EQ(Occurrences(run.output, "Verifying install"), 1u) << run.output;
  EXPECT_EQ(Occurrences(run.output, "repair of install"), 0u) << run.output;
  EXPECT_EQ(Occurrences(run.output, "Update completed in"), 0u) << run.output;
}

TEST_F(PatchctlUpdateTest, SeedsAndUpdatesFromThem) {
  const std::string a = MakeTree("a", 1);
  const std::string url = Build(a);
  // Not created here; the seed run makes the directory itself.
  const std::string out = work_.File("seed");
  // No database file: every chunk of the release.
  auto run = Patchctl("seed", url, {"--out", out});
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(InOrder(run.output, {"Loading patch database " + work_.File("patch.db"), "Creating seeding plan",
                                   "Finding seeded chunks in " + out, "Starting seeding to " + out,
                                   "Seeding to release ", "Seed completed in "}));
  // The helper passes a database path, but a seed run must not create a database where there was
  // none.
  EXPECT_FALSE(fs::exists(work_.File("patch.db")));
  EXPECT_GE(Occurrences(run.output, "\"seeder.bundle_written\""), 1u);
  ExpectUpdateProgressComplete(run.output);

  // Again into the same directory, with two seed directories in front:
  // nothing is missing.
  fs::create_directories(work_.File("s1"));
  fs::create_directories(work_.File("s2"));
  // Read once the log is quiet, so that late lines of the first seed run are not counted against
  // the next.
  const size_t requests = Logged().size();
  run = Patchctl("seed", url, {"--out", out, "--seed", work_.File("s1"), "--seed", work_.File("s2")});
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(InOrder(run.output, {"Product seed at " + out + " is up-to-date", "Seed completed in "}));
  EXPECT_EQ(Testing::WaitForAccessLog(cdn_.AccessLog(), requests + 1, 200).size(), requests);

  // A seed directory that cannot be listed ends the run before the
  // database is opened.
  WriteFile(work_.File("plain"), "a file");
  run = Patchctl("seed", url, {"--out", out, "--seed", work_.File("plain")});
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_EQ(Occurrences(run.output, "Error creating seed downloader: Error finding seeded chunks in path " +
                                        work_.File("plain") + ": Error listing directory"),
            1u)
      << run.output;
  EXPECT_EQ(Occurrences(run.output, "Loading patch database"), 0u) << run.output;

  // An update from the seed fetches no bundle.
  const size_t before = Logged().size();
  run = Update(url, {"--seed", out});
  ASSERT_EQ(run.status, 0) << run.output;
  ExpectRootIs(a);
  const auto lines = Logged();
  // Only the lines of this run are checked. A request for the manifest would be allowed; one below
  // /bundles/ would mean that the seed was not used.
  for (size_t i = before; i < lines.size(); ++i) EXPECT_NE(lines[i].uri.rfind("/bundles/", 0), 0u) << lines[i].uri;

  // Offline (the manifest is the local copy; the port refuses), a release
  // with a chunk neither the seed nor the install holds: the run names it.
  const std::string added = "a new file of one chunk";
  WriteFile(a + "/new", added);
  const std::string next = Build(a);
  const std::string manifest = next.substr(next.find("/releases/"));
  // The signed manifest of the new release replaces the old local copy. The run finds the release
  // it was asked for on disk and fails only later, on the chunk it lacks.
  fs::copy_file(cdn_.Root() + manifest, work_.File("local.manifest"), fs::copy_options::overwrite_existing);
  // A port that is bound but not listening refuses connections. Port 0 lets the system choose a
  // free one and getsockname reads which it was. The socket stays open during the run, so no other
  // process can take the port and answer.
  const int closed = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(closed, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(::getsockname(closed, reinterpret_cast<sockaddr*>(&address), &length), 0);
  run = Update("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + manifest, {"--seed", out});
  ::close(closed);
  EXPECT_EQ(run.status, 1) << run.output;
  // 16 digits and the terminating null. The format pads with zeros and writes capitals, as the
  // run's message does.
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llX",
                static_cast<unsigned long long>(ComputeChunkId(added.data(), static_cast<uint32_t>(added.size()), 2)));
  EXPECT_EQ(Occurrences(run.output, std::string("chunk ") + hex +
                                        " is not in the seed or the installation; connect to the release server to "
                                        "finish"),
            1u)
      << run.output;
}

TEST_F(PatchctlUpdateTest, BadInput) {
  const std::string a = MakeTree("a", 1);
  const std::string url = Build(a);
  // The manifest under a name without a hexadecimal id.
  fs::copy_file(cdn_.Root() + url.substr(url.find("/releases/")), cdn_.Root() + "/releases/release.manifest");
  // Readable by all, so that nginx can serve the copy whatever user its workers run as.
  fs::permissions(cdn_.Root() + "/releases/release.manifest", fs::perms(0644));
  WriteFile(work_.File("plain"), "a file");
  // A code above 0 is compared with the last line's. With 0 the run must fail with the given
  // message, but its code is not checked.
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int code;  // of the last line; -1: none, the run succeeds
    std::string message;
  };
  const std::string wrongId = "Error loading release manifest: Downloaded release manifest is corrupted - the ID is ";
  // The order matters: the last case is the one that succeeds, and its install is what
  // ExpectRootIs looks at after the loop.
  const Case cases[] = {
      {"manifest URL without a hex id", {"--manifest-url", cdn_.Url("/releases/release.manifest"), "--root",
                                         work_.File("root")}, 9, wrongId},
      {"install root that is a file", {"--root", work_.File("plain")}, 0,
       "Error verifying install at " + work_.File("plain") + ": "},
      {"database in a missing directory", {"--root", work_.File("root"), "--db", work_.File("none/patch.db")}, 0,
       "Error loading chunk database file " + work_.File("none/patch.db")},
      {"missing seed directory", {"--root", work_.File("root"), "--seed", work_.File("none")}, -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A copy left by an earlier case would spare this one the download, and the first case is
    // about a manifest as it arrives.
    fs::remove(work_.File("local.manifest"));
    // The case's arguments follow the helper's own, so its manifest URL or database path replaces
    // the usual one.
    const auto run = Patchctl("update", url, c.args);
    if (c.code < 0) {
      EXPECT_EQ(run.status, 0) << run.output;
      continue;
    }
    EXPECT_EQ(run.status, 1) << run.output;
    if (c.code > 0) {
      EXPECT_EQ(LastFailureCode(run.output), c.code) << run.output;
    }
    const auto messages = Messages(run.output);
    ASSERT_FALSE(messages.empty()) << run.output;
    EXPECT_EQ(messages.back().rfind(c.message, 0), 0u) << messages.back();
  }
  // The file given as install root, and refused, must not have been replaced or written to.
  EXPECT_EQ(Testing::ReadWholeFile(work_.File("plain")), "a file");
  ExpectRootIs(a);

  // Another key: the signature does not verify.
  const auto made = Testing::RunProcess(
      {"/bin/sh", "-c",
       "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 2>/dev/null | openssl pkey -pubout -out " +
           work_.File("pub.pem")},
      30000);
  // pub.pem now holds the public half of a new pair, while the release on the server keeps the
  // signature made with the first key.
  ASSERT_EQ(made.status, 0);
  // The local copy goes too, so that the manifest is fetched again and checked against the new
  // key.
  fs::remove(work_.File("local.manifest"));
  const auto run = Update(url);
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_EQ(LastFailureCode(run.output), 10) << run.output;
  EXPECT_EQ(Messages(run.output).back().rfind("Error loading release manifest: ", 0), 0u) << run.output;
}

TEST_F(PatchctlUpdateTest, RefusedBeforeAnyRequest) {
  const std::string root = work_.File("root");
  for (const std::string& bad : {std::string("file:///etc/passwd"), std::string("ftp://127.0.0.1/a/b/1.manifest"),
                                 std::string("/srv/releases/00000000DEADBEEF.manifest")}) {
    // First the bad URL as the manifest's, then as the bundle base beside a manifest URL of an
    // accepted form. No such manifest exists on the server, so a run that asked for it would leave
    // a log line and another message.
    auto run = Patchctl("update", bad, {"--root", root});
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_EQ(Messages(run.output).back(), "Unsupported manifest URL: " + bad) << run.output;
    run = Patchctl("update", cdn_.Url("/releases/00000000DEADBEEF.manifest"), {"--root", root, "--bundle-url", bad});
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_EQ(Messages(run.output).back(), "Unsupported manifest URL: " + bad) << run.output;
  }
  // Neither a key nor --allow-unsigned.
  const auto run = Testing::RunProcess({KEST_PATCHCTL, "update", "--manifest-url", cdn_.Url("/r/x/1.manifest"),
                                        "--manifest", work_.File("m"), "--root", root, "--db", work_.File("d")},
                                       10000);
  EXPECT_EQ(run.status, 2) << run.output;
  // One check for all seven runs above: three bad values in two places each, and the one without a
  // key.
  EXPECT_EQ(Logged().size(), 0u);
}

TEST_F(PatchctlUpdateTest, WhereTheManifestAndTheBundlesComeFrom) {
  const std::string a = MakeTree("a", 1);
  const std::string url = Build(a);
  const std::string name = url.substr(url.rfind('/') + 1);
  std::string lower = name;
  // The copies below carry the ID in lower case, so two of the cases also check that the case of
  // its digits doesn't matter.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) { return std::tolower(c); });
  // The release copied under other bases.
  for (const char* base : {"/x/y", "/other"}) {
    fs::create_directories(cdn_.Root() + base + "/releases");
    fs::copy(cdn_.Root() + "/bundles", cdn_.Root() + base + "/bundles", fs::copy_options::recursive);
    fs::copy_file(cdn_.Root() + "/releases/" + name, cdn_.Root() + base + "/releases/" + lower);
    // nginx needs to read the files and enter the directories. The capital X adds the execute bit
    // to directories but not to plain files that have none.
    Testing::RunProcess({"/bin/chmod", "-R", "a+rX", cdn_.Root()}, 10000);
  }
  // By default the bundles are looked for beside the releases directory: /x/y/releases/<name>
  // gives /x/y/bundles/. A bundle base of its own overrides that, as in the last row, where only
  // the manifest comes from /x/y.
  struct Case {
    std::string manifestPath;  // below the server's root
    std::string bundleBase;    // empty: the default
    std::string bundlesUnder;  // where the bundle requests go
  } cases[] = {
      {"/releases/" + name, "", "/bundles/"},
      {"/x/y/releases/" + lower, "", "/x/y/bundles/"},
      {"/x/y/releases/" + lower, cdn_.Url("/other"), "/other/bundles/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.manifestPath + " " + c.bundleBase);
    // Without an empty root and the loss of database and manifest, the second case would find the
    // install up to date and request nothing.
    fs::remove_all(work_.File("root"));
    fs::create_directories(work_.File("root"));
    fs::remove(work_.File("patch.db"));
    fs::remove(work_.File("local.manifest"));
    const size_t before = Logged().size();
    std::vector<std::string> extra{"--root", work_.File("root")};
    if (!c.bundleBase.empty()) extra.insert(extra.end(), {"--bundle-url", c.bundleBase});
    const auto run = Patchctl("update", cdn_.Url(c.manifestPath), extra);
    ASSERT_EQ(run.status, 0) << run.output;
    ExpectRootIs(a);
    const auto lines = Logged();
    // The manifest and at least one bundle, so the loop below has something to check.
    ASSERT_GT(lines.size(), before + 1);
    // The manifest is the first request of the run, and all that follow must be for bundles below
    // the expected base.
    EXPECT_EQ(lines[before].uri, c.manifestPath);
    for (size_t i = before + 1; i < lines.size(); ++i) EXPECT_EQ(lines[i].uri.rfind(c.bundlesUnder, 0), 0u) << lines[i].uri;
  }
}

// The names of the threads a run may start; none may outlive it.
constexpr const char* kRunThreads[] = {"ChunkDownloader", "ChunkDecompress", "ChunkHasher", "Rechunker"};

// The threads but the Downloader's HTTP clients, which it makes for its
// connection slots as they are first used.
std::vector<std::string> SortedThreadNames() {
  std::vector<std::string> names = PipelineTesting::ThreadNames();
  std::erase(names, std::string("HttpClient"));
  // Sorted so that two lists compare whatever order the system gives. Repeated names stay in, so a
  // second thread of the same name is a difference too.
  std::sort(names.begin(), names.end());
  return names;
}

// Runs the patcher inside the test process, where its threads can be counted. The limit on
// /bundles/ slows the downloads, which leaves time for a cancellation to arrive while one is under
// way.
class UpdateRunInProcessTest : public PatchctlUpdateTest {
 protected:
  UpdateRunInProcessTest() : PatchctlUpdateTest({"--location-limit", "/bundles/=2m"}) {}

  void SetUp() override {
    PatchctlUpdateTest::SetUp();
    // A failed ASSERT in the base SetUp doesn't end this one, and without the key file there is
    // nothing to open.
    if (HasFatalFailure()) return;
    FILE* file = std::fopen(work_.File("pub.pem").c_str(), "r");
    ASSERT_NE(file, nullptr);
    key_ = PEM_read_PUBKEY(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    ASSERT_NE(key_, nullptr);
  }
  // The fixture owns the key, and the patchers made in the test bodies are gone by now.
  // EVP_PKEY_free accepts null, so a SetUp that failed early is no problem.
  void TearDown() override { EVP_PKEY_free(key_); }

  ChunkPatcher::Options Options() {
    ChunkPatcher::Options options;
    options.manifestVerificationKey = key_;
    options.retries = 1;
    options.chunkDownloader.maxRetries = 1;
    // The callback keeps a pointer to the fixture, so a patcher must not outlive it; as locals of
    // the tests they don't.
    options.progressCallback = [this](const ProgressState& state) {
      // Cancels from inside the run, once the first bytes have arrived. The flag is tested first,
      // so tests that leave it off may run with no token set.
      if (cancelOnDownload_ && state.stage == 2 && state.downloadedBytesDone > 0) token_->Cancel();
      size_t pools = PipelineTesting::CountThreadsNamed("ChunkDecompress");
      size_t seen = maxDecompressThreads_.load();
      // Keeps the highest count even if reports come from several threads. When the exchange
      // fails, seen takes the stored value: with 3 to store and 2 seen, another thread's 4 makes
      // the exchange fail and ends the loop, and the 4 stays.
      while (pools > seen && !maxDecompressThreads_.compare_exchange_weak(seen, pools)) {
      }
    };
    return options;
  }
  // The same root, database and manifest on each call, so a later run takes up the state of the
  // earlier ones. A test turns the request into a seed run by setting the seed output path.
  UpdateRequest Request(const std::string& url) {
    UpdateRequest request;
    request.manifestUrl = url;
    request.installRoot = work_.File("root");
    request.databasePath = work_.File("patch.db");
    request.manifestPath = work_.File("local.manifest");
    return request;
  }
  // Compares with a list taken after an earlier run. HTTP clients are missing from that list
  // because their number may still grow, so they only get an upper bound.
  void ExpectOnlyTheObjectsThreads(const std::vector<std::string>& expected) {
    for (const char* name : kRunThreads) EXPECT_EQ(PipelineTesting::CountThreadsNamed(name), 0u) << name;
    EXPECT_EQ(SortedThreadNames(), expected);
    EXPECT_LE(PipelineTesting::CountThreadsNamed("HttpClient"), 8u);
  }

  EVP_PKEY* key_ = nullptr;
  PosixFileSystem fileSystem_;
  // Not owned: it points to a token local to the test and has to be set before cancelOnDownload_
  // is turned on.
  CancellationToken* token_ = nullptr;
  std::atomic<bool> cancelOnDownload_{false};
  std::atomic<size_t> maxDecompressThreads_{0};
};

TEST_F(UpdateRunInProcessTest, CancelledRunThenAnotherOnTheSameObject) {
  const std::string a = MakeTree("a", 1);
  const std::string url = Build(a);
  ChunkPatcher patcher(fileSystem_, Options());
  CancellationToken cancelled;
  token_ = &cancelled;
  cancelOnDownload_ = true;
  const auto first = patcher.RunUpdate(Request(url), &cancelled);
  ASSERT_TRUE(first.IsFailure());
  // The failure has to be recognizable as a cancellation and not as some error of the interrupted
  // download.
  EXPECT_TRUE(IsCancelledFailure(first.GetFailure())) << first.GetFailure().GetMessage();
  // What the object keeps between runs: its own stages and their clients.
  const std::vector<std::string> threads = SortedThreadNames();
  for (const char* name : kRunThreads) EXPECT_EQ(PipelineTesting::CountThreadsNamed(name), 0u) << name;
  EXPECT_EQ(PipelineTesting::CountThreadsNamed("Resolver"), 1u);
  EXPECT_EQ(PipelineTesting::CountThreadsNamed("Downloader"), 1u);

  // Turned off before the next run, which would otherwise be cancelled at its first bytes as well.
  cancelOnDownload_ = false;
  CancellationToken second;
  token_ = &second;
  // Root and database are as the cancelled run left them, and the same patcher has to finish the
  // install from there.
  const auto finished = patcher.RunUpdate(Request(url), &second);
  ASSERT_FALSE(finished.IsFailure()) << finished.GetFailure().GetMessage();
  ExpectRootIs(a);
  ExpectOnlyTheObjectsThreads(threads);

  // An up-to-date run, and a failing one, leave the same threads.
  ASSERT_FALSE(patcher.RunUpdate(Request(url), &second).IsFailure());
  ExpectOnlyTheObjectsThreads(threads);
  UpdateRequest missingSeed = Request(url);
  WriteFile(work_.File("plain"), "a file");
  // A plain file as seed directory makes the run fail although the install itself is up to date.
  missingSeed.seedDirectories = {work_.File("plain")};
  ASSERT_TRUE(patcher.RunUpdate(missingSeed, &second).IsFailure());
  ExpectOnlyTheObjectsThreads(threads);
}

// A seed run on a database that was not closed cleanly does not close it as
// if it were: the next update still checks every file against its bytes.
TEST_F(UpdateRunInProcessTest, SeedRunKeepsAnUncleanCloseFromTheNextUpdate) {
  const std::string a = MakeTree("a", 1);
  const std::string url = Build(a);
  ChunkPatcher patcher(fileSystem_, Options());
  ASSERT_FALSE(patcher.RunUpdate(Request(url), nullptr).IsFailure());
  const std::string file = work_.File("root/a");
  // The file is overwritten with zeros at its old size and gets its old time back. Size and time
  // then look unchanged, and only reading the bytes can show the damage.
  const auto time = fs::last_write_time(file);
  WriteFile(file, std::string(fs::file_size(file), '\0'));
  fs::last_write_time(file, time);
  WriteFile(work_.File("patch.db-journal"), "");  // what a cut run leaves

  // The seed run uses the same database and comes between the unclean close and the update. If it
  // removed the journal's mark, the update would trust size and time and leave the zeros in place.
  UpdateRequest seed = Request(url);
  seed.seedOutputPath = work_.File("seed");
  const auto seeded = patcher.RunUpdate(seed, nullptr);
  ASSERT_FALSE(seeded.IsFailure()) << seeded.GetFailure().GetMessage();
  const auto updated = patcher.RunUpdate(Request(url), nullptr);
  ASSERT_FALSE(updated.IsFailure()) << updated.GetFailure().GetMessage();
  // The zeroed file has its old bytes again, so the update did read it and repair it.
  ExpectRootIs(a);
}

TEST_F(UpdateRunInProcessTest, SeedRunJoinsTheDecompressionPoolsOfTwoSeedDirectories) {
  const std::string url = Build(MakeTree("a", 1));
  ChunkPatcher patcher(fileSystem_, Options());
  CancellationToken token;
  token_ = &token;
  UpdateRequest request = Request(url);
  fs::create_directories(work_.File("s1"));
  fs::create_directories(work_.File("s2"));
  request.seedDirectories = {work_.File("s1"), work_.File("s2")};
  request.seedOutputPath = work_.File("seed");
  // The count is compared with this value and not with zero, so threads that were there before the
  // run don't matter.
  const size_t before = PipelineTesting::CountThreadsNamed("ChunkDecompress");
  const auto seeded = patcher.RunUpdate(request, &token);
  ASSERT_FALSE(seeded.IsFailure()) << seeded.GetFailure().GetMessage();
  // Two pools ran during the run (at least one thread each), none after.
  EXPECT_GE(maxDecompressThreads_.load(), before + 2);
  EXPECT_EQ(PipelineTesting::CountThreadsNamed("ChunkDecompress"), before);
  EXPECT_EQ(PipelineTesting::CountThreadsNamed("ChunkDownloader"), 0u);
  // The seed run did write something, so the counts above don't come from a run with nothing to
  // do.
  EXPECT_FALSE(fs::is_empty(work_.File("seed")));
}

}  // namespace
}  // namespace Kest
