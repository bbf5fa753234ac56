/*
 * Checks how release listings, patch manifests and files are fetched over HTTP, and how download
 * progress and cancellation are reported. The parser cases run on streams alone; the other tests
 * use RemoteServerTest, whose Open connects a RemoteFileServerHTTP to a local address and fills
 * target_. That address belongs to an nginx serving real files, to a raw server giving scripted
 * answers, or to a port where nothing is expected to answer. A test starts its server first, since
 * Open needs the host, and calls Open before it touches the listing cache or server_.
 */
#include "KUPS/Patching/Networking/ClientServer/RemoteFileServerHTTP.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KUPS/tests/PatchServer.h"
#include "foundation/tests/CapturedLog.h"
#include "foundation/tests/FilesTestSupport.h"

namespace Kest::KUPS::Patching {
namespace {

namespace fs = std::filesystem;
using Common::ErrorPtr;
using Testing::NginxPatchServer;
using Testing::RawPatchServer;
using Testing::ReadFileBytes;
using Testing::RefusedPort;

// Downloads whose size the test does not bound.
constexpr uint64_t kNoLimit = Common::HTTPConnection::kNoByteLimit;

// Packs the four parts into one number, the first in the highest byte: V(1, 0, 0, 7) is
// 0x01000007. Parts must stay below 256 or they run into their neighbour. Versions of the form
// 0.0.0.n are simply n, so the tests write those as plain numbers.
constexpr uint32_t V(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  return a << 24 | b << 16 | c << 8 | d;
}

// --- listing parser ---

TEST(ParseReleaseListingTest, Cases) {
  // A single line of 10485760 digits, to show that the parser copes with a line far longer than
  // any version.
  const std::string longLine(10 * 1024 * 1024, '7');
  // The versions column is checked on failure too: entries before the bad line are kept and those
  // after it are not read. Input order is kept as well, since sorting is not the parser's task.
  // Texts with a NUL inside are given with an explicit length, as in 7 + 1 + 4 + 1 = 13, because a
  // plain literal would end at the NUL.
  const struct {
    const char* name;
    std::string text;
    std::vector<uint32_t> versions;
    const char* failure;  // part of the message, or null
  } cases[] = {
      {"empty lines skipped", "0.0.0.1\n\n0.0.0.3\n", {1, 3}, nullptr},
      {"no final line feed", "1.2.3.4", {V(1, 2, 3, 4)}, nullptr},
      {"CR LF", "0.0.0.2\r\n\r\n0.0.0.1\r\n", {2, 1}, nullptr},
      {"out of range keeps the earlier",
       "0.0.0.1\n0.0.0.256\n0.0.0.2\n",
       {1},
       "Failed to create version number from release listing entry \"0.0.0.256\""},
      {"not a version", "0.0.0.1\nabc\n", {1}, "entry \"abc\""},
      {"blank inside", "0.0.0.1 \n", {}, "entry \"0.0.0.1 \""},
      {"ten megabyte line", longLine + "\n0.0.0.1\n", {}, "release listing entry \"777"},
      {"NUL alone", std::string("\0\n", 2), {}, "release listing entry"},
      {"text after the version", std::string("0.0.0.4\0junk\n", 13), {4}, nullptr},
      {"nothing", "", {}, nullptr},
  };
  for (const auto& c : cases) {
    CapturedLog log;
    FILE* stream = c.text.empty() ? nullptr
                                  : fmemopen(const_cast<char*>(c.text.data()), c.text.size(), "rb");
    // fmemopen may refuse a length of zero, so the empty listing is an empty temporary file.
    if (c.text.empty()) stream = std::tmpfile();
    ASSERT_NE(stream, nullptr) << c.name;
    std::vector<uint32_t> versions;
    ErrorPtr failure = ParseReleaseListing(stream, versions);
    std::fclose(stream);
    EXPECT_EQ(versions, c.versions) << c.name;
    if (c.failure == nullptr) {
      EXPECT_EQ(failure, nullptr) << c.name;
    } else {
      ASSERT_NE(failure, nullptr) << c.name;
      EXPECT_EQ(failure->code, 1) << c.name;
      EXPECT_NE(failure->Message().find(c.failure), std::string::npos) << c.name;
      // The bad entry is quoted in the message, so this bound shows that the ten megabyte line is
      // cut short there.
      EXPECT_LT(failure->Message().size(), 2048u) << c.name;
    }
  }
}

// --- the server over a connection ---

class RemoteServerTest : public ::testing::Test {
 protected:
  // Set up once for the whole suite, before the first test makes a connection, and taken down
  // after the last one.
  static void SetUpTestSuite() { Common::HTTPConnection::GlobalInit(); }
  static void TearDownTestSuite() { Common::HTTPConnection::GlobalCleanup(); }

  // Connects to the host and describes the project "game" in region EUW. CachePath, WriteCache and
  // Enumerate depend on what is set here, so they come after it.
  void Open(const std::string& host) {
    auto made = CreateHttpConnection(host, "/remote", nullptr, nullptr);
    ASSERT_FALSE(made.failure);
    server_ = std::make_unique<RemoteFileServerHTTP>(std::move(made.connection));
    target_.remote_path = "/remote";
    target_.kups_root = dir_ / "KUPS";
    target_.region = "EUW";
    target_.id = "game";
  }
  // With the argument 1 the path is a local one, under kups_root. The tests pass 0 to
  // GetReleasePath when they want a path on the server. The region is part of the target, so
  // changing it may change the listing that is meant.
  std::string CachePath() const { return target_.GetReleaseListingPath(1); }
  void WriteCache(const std::string& text) {
    // The temporary folder starts out empty, so the parent folders have to be made before the file
    // can be opened.
    fs::create_directories(fs::path(CachePath()).parent_path());
    std::ofstream(CachePath(), std::ios::binary) << text;
  }
  // Without a failure pointer any error fails the test. With one, the error is handed over and the
  // caller judges it.
  std::vector<uint32_t> Enumerate(ErrorPtr* failure = nullptr) {
    std::vector<uint32_t> releases;
    ErrorPtr error = server_->EnumerateAvailableReleases(target_, &progress_, releases);
    // The message is only evaluated when the check fails, and then error is not null, so a
    // successful call does not dereference a null pointer.
    EXPECT_TRUE(failure != nullptr || error == nullptr) << error->Message();
    if (failure != nullptr) *failure = std::move(error);
    return releases;
  }

  TestSupport::TempDir dir_;
  CapturedLog log_;
  AutoUpdateProgress progress_{nullptr, 1000, nullptr};
  ProductTarget target_;
  // Declared last and so destroyed first, while the progress record, the log and the folder still
  // exist.
  std::unique_ptr<RemoteFileServerHTTP> server_;
};

// Has no leading slash because Put takes it as a path within the served tree; tests that need the
// URL path add one.
constexpr const char* kListing = "remote/projects/game/releases/releaselisting_EUW";

TEST_F(RemoteServerTest, NewerDownloadedListingIsUsedAndCached) {
  NginxPatchServer nginx;
  // The listing is unsorted, mixes line endings, has an empty line and lacks a final line feed.
  // The releases come back sorted, and the cache is rewritten in a uniform form with one version
  // per line.
  nginx.Put(kListing, "0.0.0.3\r\n0.0.0.1\n\n0.0.0.2");
  Open(nginx.Host());
  WriteCache("0.0.0.1\n");
  EXPECT_EQ(Enumerate(), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(ReadFileBytes(CachePath()), "0.0.0.1\n0.0.0.2\n0.0.0.3\n");
  EXPECT_EQ(server_->GetServerRoot(), "/remote");
  // The temporary download is gone.
  EXPECT_TRUE(fs::is_empty(dir_ / "KUPS/temp/release_listing"));
}

TEST_F(RemoteServerTest, OlderDownloadedListingLeavesTheCache) {
  NginxPatchServer nginx;
  nginx.Put(kListing, "0.0.0.1\n0.0.0.2\n");
  Open(nginx.Host());
  WriteCache("0.0.0.5\r\n0.0.0.4\r\n");
  EXPECT_EQ(Enumerate(), (std::vector<uint32_t>{4, 5}));
  EXPECT_EQ(ReadFileBytes(CachePath()), "0.0.0.5\r\n0.0.0.4\r\n");
  CapturedLog::Line line;
  EXPECT_TRUE(log_.Find("Using cached releaselisting as downloaded releaselisting is older", &line));
}

TEST_F(RemoteServerTest, UnreadableCacheCountsAsEmpty) {
  NginxPatchServer nginx;
  nginx.Put(kListing, "0.0.0.1\n");
  Open(nginx.Host());
  WriteCache("0.0.0.9\nnot a version\n");
  EXPECT_EQ(Enumerate(), std::vector<uint32_t>{1});
  EXPECT_EQ(ReadFileBytes(CachePath()), "0.0.0.1\n");
}

// A cache not kept yet is no failure: nothing is logged at ERROR for it.
// One that is there but cannot be opened still is.
TEST_F(RemoteServerTest, OnlyACacheThatCannotBeOpenedIsLoggedAsAnError) {
  NginxPatchServer nginx;
  nginx.Put(kListing, "0.0.0.1\n");
  Open(nginx.Host());
  const struct {
    const char* name;
    bool loop;  // the cache's name is a link to itself
    bool logged;
  } cases[] = {
      {"none kept yet", false, false},
      {"a link to itself", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The releases folder is there, as the install and update make it.
    fs::remove_all(dir_ / "KUPS");
    fs::create_directories(fs::path(CachePath()).parent_path());
    // Opening a link to itself fails with an error other than "no such file", which sets this case
    // apart from a cache that does not exist yet.
    if (c.loop) fs::create_symlink(CachePath(), CachePath());
    // The captured log grows over both cases, so only the lines added from here on belong to this
    // one.
    const size_t before = log_.Lines().size();
    // Both cases still succeed: the downloaded listing stands in for the cache that could not be
    // read.
    EXPECT_EQ(Enumerate(), std::vector<uint32_t>{1});
    const std::vector<CapturedLog::Line> lines = log_.Lines();
    std::string errors;
    bool named = false;
    for (size_t i = before; i < lines.size(); ++i) {
      if (lines[i].level != kLogError) continue;
      errors += lines[i].message + "\n";
      named = named || lines[i].message.find("(\"" + CachePath() + "\", \"rb\") failed") !=
                           std::string::npos;
    }
    // With the link, other errors may be logged as well, as long as one names the failed open.
    // Without a cache no error line at all is allowed.
    EXPECT_EQ(named, c.logged) << errors;
    if (!c.logged) { EXPECT_EQ(errors, ""); }
  }
}

TEST_F(RemoteServerTest, NotModifiedListingUsesTheCache) {
  RawPatchServer raw;
  // The scripted 304 has no body, so the releases can only come from the cache, and the cache file
  // is left as written.
  raw.Answer("/" + std::string(kListing), "HTTP/1.1 304 Not Modified\r\n\r\n");
  Open(raw.Host());
  WriteCache("0.0.0.2\n0.0.0.1\n");
  EXPECT_EQ(Enumerate(), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(ReadFileBytes(CachePath()), "0.0.0.2\n0.0.0.1\n");
  CapturedLog::Line line;
  EXPECT_TRUE(log_.Find("downloaded releaselisting was not modified.", &line));
  EXPECT_EQ(line.level, kLogAlways);
}

TEST_F(RemoteServerTest, RefusedTargetsSendNothing) {
  NginxPatchServer nginx;
  Open(nginx.Host());
  // Each row breaks one rule: no region, no project name, or a ".." in either of them. All must be
  // refused before a request goes out.
  const struct {
    const char* id;
    const char* region;
    const char* message;
  } cases[] = {
      {"game", "", "No region code provided, cannot enumerate available releases for, \"game\"."},
      {"", "EUW", "Empty project name, aborting."},
      {"game", "../../x", "Unsafe project name or region"},
      {"../game", "EUW", "Unsafe project name or region"},
  };
  for (const auto& c : cases) {
    target_.id = c.id;
    target_.region = c.region;
    ErrorPtr failure;
    EXPECT_TRUE(Enumerate(&failure).empty());
    ASSERT_NE(failure, nullptr) << c.message;
    EXPECT_EQ(failure->code, 1);
    bool found = false;
    // The expected text may sit at any depth of the error chain, so every link is searched.
    for (const IError* link = failure.get(); link != nullptr; link = link->Cause())
      found = found || link->Message().find(c.message) != std::string::npos;
    EXPECT_TRUE(found) << c.message;
  }
  // The server recorded no request at all for the four targets.
  EXPECT_TRUE(nginx.Requests(1, 300).empty());
  // The region "../../x" must not have led to a file or folder named x in the temporary folder
  // either.
  EXPECT_FALSE(fs::exists(dir_ / "x"));
}

TEST_F(RemoteServerTest, MissingListingFailsWithTheConnectionsCode) {
  NginxPatchServer nginx;
  Open(nginx.Host());
  ErrorPtr failure;
  Enumerate(&failure);
  ASSERT_NE(failure, nullptr);
  // The outer error carries the code of the connection's failure and not the general 1 of the
  // refused targets, so a caller can tell a missing listing from a bad target.
  EXPECT_EQ(failure->code, ToCode(PatchResult::FileNotFound));
  EXPECT_NE(failure->Message().find("Error retrieving release listing"), std::string::npos);
  ASSERT_NE(failure->Cause(), nullptr);
  EXPECT_NE(failure->Cause()->Message().find("Failed to download listing file from \"/" +
                                             std::string(kListing) + "\"."),
            std::string::npos);
  // A failed download must not leave a cache file behind, since a later run would take it for a
  // real listing.
  EXPECT_FALSE(fs::exists(CachePath()));
}

TEST_F(RemoteServerTest, ServesAKupsbuildTree) {
  const std::string spec = dir_.Write("spec.json", R"({
    "base": "/remote", "project": "game",
    "listings": {"EUW": ["0.0.0.1", "0.0.0.2"], "": ["0.0.0.1"]},
    "releases": {"0.0.0.2": {"files": [{"path": "data/a b.txt", "data": "hello"}],
                             "patchmanifests": {"0.0.0.1": "manifest"}}}})");
  NginxPatchServer nginx({"--tree", spec});
  Open(nginx.Host());
  EXPECT_EQ(Enumerate(), (std::vector<uint32_t>{1, 2}));
  // An empty region selects the other listing, which has only 0.0.0.1. RetrieveReleaseListing is
  // called directly because EnumerateAvailableReleases refuses a target without a region.
  target_.region.clear();
  std::vector<uint32_t> listed;
  ErrorPtr failure;
  RetrieveReleaseListing(failure, target_, server_.get(), nullptr, listed);
  ASSERT_EQ(failure, nullptr);
  EXPECT_EQ(listed, std::vector<uint32_t>{1});
  BoolResult patch = server_->IsPatchAvailable(target_, 2, 1);
  ASSERT_FALSE(patch.IsFailure());
  EXPECT_TRUE(patch.GetValue());
  const std::string release = target_.GetReleasePath(0, 2);
  ASSERT_EQ(server_->GetFile(release + "files/data/a b.txt", dir_ / "a", nullptr, kNoLimit),
            nullptr);
  EXPECT_EQ(ReadFileBytes(dir_ / "a"), "hello");
  uint32_t size = 0;
  EXPECT_EQ(server_->GetFileSize(release + "files/data/a b.txt.compressed", &size), kSOk);
  // Only checks that there is content, since the exact size depends on the compressor.
  EXPECT_GT(size, 0u);
  EXPECT_EQ(server_->GetFile(release + "releasemanifest", dir_ / "rlsm", nullptr, kNoLimit),
            nullptr);
}

TEST_F(RemoteServerTest, PatchManifestPathAndAnswer) {
  NginxPatchServer nginx;
  nginx.Put("remote/projects/game/releases/1.0.0.7/patchmanifests/1.0.0.5.patchmanifest", "m");
  Open(nginx.Host());
  BoolResult present = server_->IsPatchAvailable(target_, V(1, 0, 0, 7), V(1, 0, 0, 5));
  ASSERT_FALSE(present.IsFailure());
  EXPECT_TRUE(present.GetValue());
  // A missing patch manifest is an answer, false, and not a failure; a failure is kept for a
  // server that cannot be asked.
  BoolResult absent = server_->IsPatchAvailable(target_, V(1, 0, 0, 7), V(1, 0, 0, 6));
  ASSERT_FALSE(absent.IsFailure());
  EXPECT_FALSE(absent.GetValue());
  // The version to patch to names the folder and the installed version names the file, with one
  // request for each question in the order asked.
  EXPECT_EQ(nginx.Requests(2),
            (std::vector<std::string>{
                "/remote/projects/game/releases/1.0.0.7/patchmanifests/1.0.0.5.patchmanifest",
                "/remote/projects/game/releases/1.0.0.7/patchmanifests/1.0.0.6.patchmanifest"}));
}

TEST_F(RemoteServerTest, UnreachableServerFailsAfterThreeTries) {
  // Nothing accepts connections on this port, so each request fails at once without a reply.
  Open("127.0.0.1:" + std::to_string(RefusedPort()));
  BoolResult patch = server_->IsPatchAvailable(target_, 2, 1);
  ASSERT_TRUE(patch.IsFailure());
  EXPECT_EQ(patch.GetFailure()->code, 1);
  EXPECT_NE(patch.GetFailure()->Message().find(
                "Checking for patch manifest file failed after three attempts, giving up."),
            std::string::npos);
  CapturedLog::Line line;
  EXPECT_TRUE(log_.Find("Error checking for patch manifest file, retrying a second time", &line));

  // Starts from 5 to show that a failed call sets the size to zero and does not leave the old
  // value.
  uint32_t size = 5;
  EXPECT_EQ(server_->GetFileSize("/remote/f", &size), kEFail);
  EXPECT_EQ(size, 0u);
  // Adds one for each log line that announces a retry of GetFileSize.
  int retries = 0;
  for (const auto& entry : log_.Lines())
    retries += entry.message.find("GetFileSize: Error retrieving file, retrying") !=
               std::string::npos;
  EXPECT_EQ(retries, 3);

  // An unreachable server must give a failure and not "false", which would claim that the file
  // does not exist.
  BoolResult exists = server_->FileExists("/remote/f");
  ASSERT_TRUE(exists.IsFailure());
  EXPECT_NE(exists.GetFailure()->Message().find("Failed to check if file exists: /remote/f"),
            std::string::npos);
}

TEST_F(RemoteServerTest, SizeOfAMissingFileIsZero) {
  NginxPatchServer nginx;
  nginx.Put("remote/f", "abc");
  Open(nginx.Host());
  // A missing file is a success with size 0, while an unreachable server gives kEFail with size 0.
  // Callers therefore have to look at the result code and not only at the size.
  uint32_t size = 9;
  EXPECT_EQ(server_->GetFileSize("/remote/missing", &size), kSOk);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(server_->GetFileSize("/remote/f", &size), kSOk);
  EXPECT_EQ(size, 3u);
  BoolResult exists = server_->FileExists("/remote/f");
  ASSERT_FALSE(exists.IsFailure());
  EXPECT_TRUE(exists.GetValue());
}

TEST_F(RemoteServerTest, PatchWithoutVersionEndsTheProcess) {
  // The threadsafe style starts the test program again for each death test instead of continuing
  // in a forked copy, which matters when other threads may be running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Open("127.0.0.1:1");
  // The two codes tell the cases apart: this one is for a missing version to patch from, the next
  // for a missing version to patch to.
  EXPECT_DEATH(server_->IsPatchAvailable(target_, 2, kNoVersion), "ALE-FEEDA5FF");
  EXPECT_DEATH(server_->IsPatchAvailable(target_, kNoVersion, 1), "ALE-B82315AA");
}

// --- the progress adapter ---

TEST_F(RemoteServerTest, DownloadedBytesReachTheTimer) {
  NginxPatchServer nginx;
  nginx.Put("remote/f", std::string(300000, 'f'));
  Open(nginx.Host());
  AutoUpdateProgress::AutoTimer timer(progress_, AutoUpdateProgress::kDownloadWork,
                                      AutoUpdateProgress::kCodeDownload);
  // There is no stop flag and the options are 0, so the callback counts bytes, unlike with
  // kDoNotCountBytes further down.
  DownloadFilesGetFileProgressCallback callback(&timer, nullptr, 0);
  ASSERT_EQ(server_->GetFile("/remote/f", dir_ / "f", &callback, kNoLimit), nullptr);
  EXPECT_EQ(fs::file_size(dir_ / "f"), 300000u);
  // Bytes reach the work record at most every 10 ms of the timer.
  EXPECT_LE(timer.ProcessedBytes(), 300000u);
  timer.DeltaBytesCompleted(0);
}

TEST_F(RemoteServerTest, RetriedDownloadCountsItsBytesOnce) {
  const std::string body(100000, 'r');
  // The header promises 100000 bytes, so an attempt that stops after two is unfinished and cannot
  // be taken for a complete short file.
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n";
  RawPatchServer raw;
  // The first attempt gets two bytes and then nothing (more bytes keep
  // libcurl's speed above its limit for seconds longer); the retry gets all.
  raw.StallOnce("/remote/f", head + body.substr(0, 2));
  raw.Answer("/remote/f", head + body);
  Open(raw.Host());
  // One second below the speed limit is enough to give up the stalled attempt, which keeps the
  // test short.
  server_->GetConnection()->SetLowSpeedTime(1);
  // Announces the expected total before the timer starts, so the completed bytes can be compared
  // with it.
  progress_.DeltaTotalBytes(AutoUpdateProgress::kDownloadWork, 100000);
  {
    // The inner scope ends the timer before the totals are read again, because its destructor must
    // not add the bytes a second time.
    AutoUpdateProgress::AutoTimer timer(progress_, AutoUpdateProgress::kDownloadWork,
                                        AutoUpdateProgress::kCodeDownload);
    DownloadFilesGetFileProgressCallback callback(&timer, nullptr, 0);
    ASSERT_EQ(server_->GetFile("/remote/f", dir_ / "f", &callback, kNoLimit), nullptr);
    EXPECT_EQ(progress_.GetStatus().completedBytes, 100000u);
  }
  EXPECT_EQ(ReadFileBytes(dir_ / "f"), body);
  EXPECT_EQ(raw.Requests(2, 2000).size(), 2u);
  EXPECT_EQ(server_->GetConnection()->GetCdnData().at("").retries, 1u);
  // The two bytes of the failed attempt must be taken back: completed bytes are 100000 and not
  // 100002. The wire count below keeps them and so has to be larger.
  const AutoUpdateProgress::Status status = progress_.GetStatus();
  EXPECT_EQ(status.completedBytes, 100000u);
  EXPECT_EQ(progress_.GetWork(AutoUpdateProgress::kDownloadWork).completedBytes, 100000u);
  // Bytes received over the wire, the failed attempt's too.
  EXPECT_GT(status.downloadedBytes, 100000u);
}

TEST_F(RemoteServerTest, StopFlagCancelsWithoutALogLine) {
  // At this rate 300000 bytes take about three seconds, so the transfer is still running when the
  // callback asks whether to stop.
  NginxPatchServer nginx({"--limit-rate", "100k"});
  nginx.Put("remote/f", std::string(300000, 'f'));
  Open(nginx.Host());
  // Set before the download starts, so the callback finds it at its first check.
  std::atomic<bool> stop{true};
  AutoUpdateProgress::AutoTimer timer(progress_, AutoUpdateProgress::kDownloadWork,
                                      AutoUpdateProgress::kCodeDownload);
  DownloadFilesGetFileProgressCallback callback(&timer, &stop, 0);
  ErrorPtr failure = server_->GetFile("/remote/f", dir_ / "f", &callback, kNoLimit);
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->code, ToCode(PatchResult::Cancelled));
  // A cancelled download leaves no partial file under the final name.
  EXPECT_FALSE(fs::exists(dir_ / "f"));
  CapturedLog::Line line;
  EXPECT_FALSE(log_.Find("DownloadFilesGetFileProgressCallback", &line));
  // A cancellation is final. Trying again would go against the user's wish to stop.
  EXPECT_FALSE(log_.Find("Retrying after failed attempt", &line));
}

TEST_F(RemoteServerTest, CancelledProgressStopsWithALogLine) {
  NginxPatchServer nginx({"--limit-rate", "100k"});
  nginx.Put("remote/f", std::string(300000, 'f'));
  Open(nginx.Host());
  CancellationToken token;
  token.Cancel();
  // Uses its own progress object because the fixture's progress_ was made without a token.
  AutoUpdateProgress progress(nullptr, 1000, &token);
  AutoUpdateProgress::AutoTimer timer(progress, AutoUpdateProgress::kDownloadWork,
                                      AutoUpdateProgress::kCodeDownload);
  // Counting no bytes still watches the token.
  DownloadFilesGetFileProgressCallback callback(
      &timer, nullptr, DownloadFilesGetFileProgressCallback::kDoNotCountBytes);
  ErrorPtr failure = server_->GetFile("/remote/f", dir_ / "f", &callback, kNoLimit);
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->code, ToCode(PatchResult::Cancelled));
  CapturedLog::Line line;
  // Cancelling through the token is logged as an error, while the stop flag in the test above ends
  // the download without a line. Both return the same code.
  ASSERT_TRUE(log_.Find(
      "DownloadFilesGetFileProgressCallback::GetFileProgressCallback: Cancellation request "
      "detected, aborting",
      &line));
  EXPECT_EQ(line.level, kLogError);
}

}  // namespace
}  // namespace Kest::KUPS::Patching
