/*
 * Runs the download manager against local HTTP servers and takes its deliveries as a consumer
 * would. Files reach the queue on two paths: downloaded one by one, or cut out of a package,
 * called a bin, that holds several of them. The package getter has to load its manifest with Init
 * first; files are then announced to it, and a bin is marked for download once enough of its
 * content is wanted. The tests check order, contents, the end marker, the requests the server saw,
 * and which of the two threads reports an error.
 */
#include "KUPS/Patching/Networking/ClientServer/DownloadManager.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "KUPS/tests/PatchServer.h"
#include "foundation/tests/AllLevelsLog.h"
#include "foundation/tests/CapturedLog.h"
#include "foundation/tests/FilesTestSupport.h"

namespace Kest::KUPS::Patching {
namespace {

namespace fs = std::filesystem;
using Common::ErrorPtr;
using Common::ReleaseManifestEntry;
using Testing::NginxPatchServer;
using Testing::RawPatchServer;
using Testing::ReadFileBytes;
using Testing::RefusedPort;
using Manager = DownloadManager<FileToDownload>;
using Clock = std::chrono::steady_clock;

// The first path is a request path and starts with a slash; the second is handed to the test
// server's Put as a path below its root, so it has none.
constexpr const char* kPackageBase = "/remote/rel/packages/files/";
constexpr const char* kManifestPath = "remote/rel/packages/files/packagemanifest";

// Contents of a numbered test file.
std::string Bytes(size_t size, char seed) {
  std::string bytes(size, '\0');
  // The steps of 7 are taken modulo 251, so the pattern repeats after 251 bytes. Seeds shift it:
  // Bytes(n, 'b') begins with b, i, p. Sums beyond the range of char are reduced by the cast.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + i * 7 % 251);
  return bytes;
}

// What a consumer saw: delivered items (remote path, contents) and end
// markers, in order ("" contents and "<end>" path for a marker).
struct Drained {
  // Kept in the order of arrival, with the marker stored as an element too, so a run that ends
  // properly has one element more than it has files.
  std::vector<std::pair<std::string, std::string>> elements;
  bool ended = false;
};

// Drains the delivery queue until the end marker, until the extraction
// thread has failed (and the download thread too, or 1 s has passed), or for
// at most 20 s.
// `afterItem` runs after each delivered item.
Drained Drain(Manager& manager, const std::function<void(size_t)>& afterItem = {}) {
  // ended stays false when the loop stops on an error or on the deadline, which is how tests tell
  // a broken run from a finished one.
  Drained out;
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  std::optional<Clock::time_point> extractionFailed;
  while (Clock::now() < deadline) {
    // A short wait, so that the errors are looked at between deliveries even if nothing more
    // arrives.
    if (manager.WaitForDelivery(10) != kSemaphoreSignalled) {
      std::lock_guard hold(manager.GetErrorLock());
      // A download error alone does not stop the loop, because the end marker still follows it.
      if (!manager.GetExtractionError()) continue;
      if (!extractionFailed) extractionFailed = Clock::now();
      // After an extraction error the download thread gets up to a second to record its own, so
      // tests can examine both.
      if (manager.GetDownloadError() || Clock::now() - *extractionFailed > std::chrono::seconds(1))
        break;
      continue;
    }
    std::optional<Manager::Delivered> element = manager.PopDelivered();
    if (!element) {
      out.elements.emplace_back("<end>", "");
      out.ended = true;
      // Exactly one marker, and nothing after it.
      if (manager.WaitForDelivery(50) == kSemaphoreSignalled) out.elements.emplace_back("<more>", "");
      break;
    }
    // The contents are read at once, while element still holds the file; it is gone at the end of
    // this pass.
    out.elements.emplace_back(element->item.remotePath, ReadFileBytes(element->file->GetPath()));
    // The callback is optional and receives the number of items delivered so far.
    if (afterItem) afterItem(out.elements.size());
  }
  return out;
}

// A server that cancels the run after its first successful download and
// then gives the extraction thread time to notice before the download
// thread goes on.
class CancelAfterFirstServer final : public IRemoteFileServer {
 public:
  CancelAfterFirstServer(IRemoteFileServer* inner, CancellationToken* token)
      : mInner(inner), mToken(token) {}
  ErrorPtr GetFile(const std::string& remotePath, const std::string& localPath,
                   Common::IGetFileProgress* progress, uint64_t maxBytes) override {
    ErrorPtr failure = mInner->GetFile(remotePath, localPath, progress, maxBytes);
    // The check of the token limits this to the first success: later calls find it cancelled and
    // pass straight through. A failed download does not cancel.
    if (!failure && !mToken->IsCancelled()) {
      mToken->Cancel();
      ::usleep(300000);
    }
    return failure;
  }
  // The remaining calls go to the inner server unchanged, so the run differs from a normal one in
  // nothing but the moment of cancellation.
  HRESULT GetFileSize(const std::string& remotePath, uint32_t* size) override {
    return mInner->GetFileSize(remotePath, size);
  }
  BoolResult FileExists(const std::string& remotePath) override {
    return mInner->FileExists(remotePath);
  }
  const std::string& GetServerRoot() override { return mInner->GetServerRoot(); }
  Common::HTTPConnection* GetConnection() override { return mInner->GetConnection(); }
  ErrorPtr EnumerateAvailableReleases(const ProductTarget& target, AutoUpdateProgress* progress,
                                      std::vector<uint32_t>& releases) override {
    return mInner->EnumerateAvailableReleases(target, progress, releases);
  }
  BoolResult IsPatchAvailable(const ProductTarget& target, uint32_t targetVersion,
                              uint32_t sourceVersion) override {
    return mInner->IsPatchAvailable(target, targetVersion, sourceVersion);
  }

 private:
  // Neither pointer is owned; the server and the token must outlive this object.
  IRemoteFileServer* mInner;
  CancellationToken* mToken;
};

class DownloadManagerTest : public ::testing::Test {
 protected:
  // The HTTP library is set up once for the whole suite, before the first connection is made, and
  // taken down after the last test.
  static void SetUpTestSuite() { Common::HTTPConnection::GlobalInit(); }
  static void TearDownTestSuite() { Common::HTTPConnection::GlobalCleanup(); }
  void Open(const std::string& host) {
    // "/remote" becomes the server root, which the getter expects at the start of the paths it is
    // given. The null arguments leave the optional parts of the connection unset.
    auto made = CreateHttpConnection(host, "/remote", nullptr, nullptr);
    ASSERT_FALSE(made.failure);
    server_ = std::make_unique<RemoteFileServerHTTP>(std::move(made.connection));
  }
  // A served release file and its item.
  void AddFile(const std::string& name, const std::string& bytes) {
    // Needs a running nginx_, so StartNginx comes first. The item has no manifest entry, and its
    // list position is the order of the calls.
    nginx_->Put("remote/rel/files/" + name, bytes);
    items_.push_back(FileToDownload{"/remote/rel/files/" + name, nullptr, "local/" + name});
  }
  // The package manifest's rows ("file,package,offset,size,fifth").
  void PutManifest(const std::vector<std::string>& rows) {
    // The heading line comes first, and lines end in CR LF. A second call replaces the manifest,
    // which has an effect only on a getter that has not run Init yet.
    std::string text = "packagemanifest\r\n";
    for (const std::string& row : rows) text += row + "\r\n";
    nginx_->Put(kManifestPath, text);
  }
  std::unique_ptr<GetFileUsingPackageSwarmGet> MakeGetter() {
    // Takes the server and the number of items as they are now, so the server must be open and the
    // list filled where the count matters.
    return std::make_unique<GetFileUsingPackageSwarmGet>(&tmpFs_, kPackageBase, server_.get(),
                                                         &progress_, items_.size());
  }
  // Tests compare this before and after a step, since the totals are shared by whatever uses
  // progress_.
  uint64_t Total(uint32_t kind) const { return progress_.GetWork(kind).totalBytes; }
  void StartNginx(const std::vector<std::string>& options = {}) {
    nginx_ = std::make_unique<NginxPatchServer>(options);
    Open(nginx_->Host());
  }

  LogEverything levels_;  // OKAY and detail (XTR) lines are logged too
  TestSupport::TempDir dir_;
  CapturedLog log_;
  // Declared ahead of progress_ and tmpFs_, which take its address. Members are destroyed in
  // reverse, so the token outlives both.
  CancellationToken token_;
  AutoUpdateProgress progress_{nullptr, 1000, &token_};
  Common::TmpFs tmpFs_{dir_.path(), "dl", &token_};
  // Declared before server_, so the connection is closed before the server process goes away.
  std::unique_ptr<NginxPatchServer> nginx_;
  std::unique_ptr<RemoteFileServerHTTP> server_;
  std::vector<FileToDownload> items_;
};

// --- individual files ---

TEST_F(DownloadManagerTest, MissingThirdFileStopsAfterTwoWithItsError) {
  StartNginx();
  // f1 gets 1000 bytes from seed 'b', f2 gets 2000 from 'c', and so on, so that size and contents
  // both identify a file.
  for (int i = 1; i <= 5; ++i) AddFile("f" + std::to_string(i), Bytes(1000 * i, 'a' + i));
  // The file vanishes from the server while its item stays in the list.
  fs::remove(fs::path(nginx_->Root()) / "remote/rel/files/f3");
  Manager manager(&items_, server_.get(), &tmpFs_, &progress_, false, nullptr);
  const Drained drained = Drain(manager);
  // Two files and the marker: f4 and f5 are not tried after the failure. A failed download still
  // ends the queue properly, and the extraction side has no error of its own.
  ASSERT_EQ(drained.elements.size(), 3u);
  EXPECT_EQ(drained.elements[0], std::make_pair(items_[0].remotePath, Bytes(1000, 'b')));
  EXPECT_EQ(drained.elements[1], std::make_pair(items_[1].remotePath, Bytes(2000, 'c')));
  EXPECT_EQ(drained.elements[2].first, "<end>");
  // The manager is still alive, so its errors are read under its lock. The guard is declared after
  // the manager and is therefore released before the manager and its mutex are destroyed.
  std::lock_guard hold(manager.GetErrorLock());
  ASSERT_NE(manager.GetDownloadError(), nullptr);
  EXPECT_EQ(manager.GetDownloadError()->code, ToCode(PatchResult::FileNotFound));
  EXPECT_NE(manager.GetDownloadError()->Message().find(
                "Failed to download individual file, \"/remote/rel/files/f3\"."),
            std::string::npos);
  EXPECT_EQ(manager.GetExtractionError(), nullptr);
}

// With nothing to fetch the marker must come at once, and the server must not see a single
// request.
TEST_F(DownloadManagerTest, EmptyListEndsAtOnce) {
  StartNginx();
  const auto start = Clock::now();
  Manager manager(&items_, server_.get(), &tmpFs_, &progress_, false, nullptr);
  const Drained drained = Drain(manager);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  ASSERT_EQ(drained.elements.size(), 1u);
  EXPECT_EQ(drained.elements[0].first, "<end>");
  EXPECT_EQ(nginx_->Requests(1, 300).size(), 0u);
}

// The compressed name is used when both the manager's flag and the entry's Compressed flag are
// set. Four combinations are run, and one of them fetches "c.compressed".
TEST_F(DownloadManagerTest, CompressedNameOnlyWithTheFlag) {
  StartNginx();
  ReleaseManifestEntry compressed;
  compressed.flags = Common::ReleaseManifestFlags::Compressed;
  // The sizes fit the contents served below: "whole c" has 7 bytes and "packed c" has 8.
  compressed.size = 7;
  compressed.compressedSize = 8;
  ReleaseManifestEntry plain;
  plain.flags = Common::ReleaseManifestFlags::Managed;
  plain.size = 7;
  for (const std::string name : {"c", "p"}) {
    nginx_->Put("remote/rel/files/" + name, "whole " + name);
    // Both files exist in both forms, so a wrong choice would deliver the wrong text instead of
    // failing as missing.
    nginx_->Put("remote/rel/files/" + name + ".compressed", "packed " + name);
  }
  items_ = {{"/remote/rel/files/c", &compressed, "c"}, {"/remote/rel/files/p", &plain, "p"}};
  for (const bool flag : {false, true}) {
    Manager manager(&items_, server_.get(), &tmpFs_, &progress_, flag, nullptr);
    const Drained drained = Drain(manager);
    ASSERT_EQ(drained.elements.size(), 3u) << flag;
    EXPECT_EQ(drained.elements[0].second, flag ? "packed c" : "whole c");
    EXPECT_EQ(drained.elements[1].second, "whole p");
  }
  // The server's record spans both passes: two plain names without the flag, then the compressed
  // name for c and the plain one for p.
  EXPECT_EQ(nginx_->Requests(4), (std::vector<std::string>{
                                     "/remote/rel/files/c", "/remote/rel/files/p",
                                     "/remote/rel/files/c.compressed", "/remote/rel/files/p"}));
}

// The token is cancelled right after the first file has arrived, so that file is delivered but the
// second is not requested. Both threads end with Cancelled, each with its own message, and no end
// marker is sent.
TEST_F(DownloadManagerTest, CancellationBetweenItems) {
  StartNginx();
  for (int i = 1; i <= 3; ++i) AddFile("f" + std::to_string(i), Bytes(100, 'x'));
  CancelAfterFirstServer cancelling(server_.get(), &token_);
  Manager manager(&items_, &cancelling, &tmpFs_, &progress_, false, nullptr);
  const Drained drained = Drain(manager);
  ASSERT_GE(drained.elements.size(), 1u);
  EXPECT_EQ(drained.elements[0].first, items_[0].remotePath);
  EXPECT_FALSE(drained.ended);
  std::lock_guard hold(manager.GetErrorLock());
  ASSERT_NE(manager.GetDownloadError(), nullptr);
  EXPECT_EQ(manager.GetDownloadError()->code, ToCode(PatchResult::Cancelled));
  EXPECT_NE(manager.GetDownloadError()->Message().find("Cancellation detected, aborting"),
            std::string::npos);
  ASSERT_NE(manager.GetExtractionError(), nullptr);
  EXPECT_EQ(manager.GetExtractionError()->code, ToCode(PatchResult::Cancelled));
  EXPECT_NE(manager.GetExtractionError()->Message().find("Cancellation request detected, aborting"),
            std::string::npos);
  // One request proves that the download thread looks at the token before it starts the next item.
  EXPECT_EQ(nginx_->Requests(2, 300).size(), 1u);
}

TEST_F(DownloadManagerTest, DestroyingDuringStalledTransferEndsQuickly) {
  RawPatchServer raw;
  // Promises 100000 bytes, sends two and then stops, so the transfer can't finish by itself.
  raw.Stall("/remote/rel/files/s", "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\nab");
  Open(raw.Host());
  items_.push_back(FileToDownload{"/remote/rel/files/s", nullptr, "s"});
  // Lives outside the block because the time to measure is that of the manager's destructor, which
  // runs at the closing brace.
  Clock::time_point start;
  {
    Manager manager(&items_, server_.get(), &tmpFs_, &progress_, false, nullptr);
    // Waits until the request has reached the server; otherwise the manager might be destroyed
    // before the transfer began.
    ASSERT_EQ(raw.Requests(1, 5000).size(), 1u);
    start = Clock::now();
  }
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(5000));
  CapturedLog::Line line;
  EXPECT_FALSE(log_.Find("has not ended", &line));
}

// --- package getter ---

// Bin "b1" of total 1000: a 300, b 500, c 100, d 100.
class PackageGetterTest : public DownloadManagerTest {
 protected:
  void SetUp() override {
    StartNginx();
    // The rows cover 0 to 1000 without a gap. The bin itself is not put on the server here; tests
    // that need it add it.
    PutManifest({"/rel/files/a,b1,0,300,0", "/rel/files/b,b1,300,500,0",
                 "/rel/files/c,b1,800,100,0", "/rel/files/d,b1,900,100,0"});
  }
};

// Walks through the marking rule. File a is 300 of 1000 bytes, or 30%, and leaves the bin
// unmarked; with b it is 800, or 80%, and the bin is marked.
TEST_F(PackageGetterTest, BinIsMarkedAtThreeQuartersAndMovesTheTotals) {
  auto getter = MakeGetter();
  ASSERT_TRUE(getter->Init());
  // Read after Init, so the checks below measure the effect of adding files and nothing else.
  const uint64_t download = Total(AutoUpdateProgress::kDownloadWork);
  const uint64_t processing = Total(AutoUpdateProgress::kProcessingWork);
  // True means that the file belongs to a usable bin, not that the bin is marked already.
  EXPECT_TRUE(getter->AddFileToNextJob("/remote/rel/files/a"));
  ASSERT_EQ(getter->GetBins().size(), 1u);
  EXPECT_FALSE(getter->GetBins()[0]->marked);
  EXPECT_EQ(Total(AutoUpdateProgress::kDownloadWork), download);
  EXPECT_TRUE(getter->AddFileToNextJob("/remote/rel/files/b"));
  EXPECT_TRUE(getter->GetBins()[0]->marked);
  // The bin costs 1000 bytes to download in place of the 800 for a and b on their own, hence 200
  // more.
  EXPECT_EQ(Total(AutoUpdateProgress::kDownloadWork), download + 200);
  // Cutting a member out counts for twice its size: 2 * 800.
  EXPECT_EQ(Total(AutoUpdateProgress::kProcessingWork), processing + 1600);
  EXPECT_TRUE(getter->AddFileToNextJob("/remote/rel/files/c"));
  // The bin is paid for already, so the 100 bytes of c no longer need a download of their own and
  // the surplus falls from 200 to 100. Processing grows by 2 * 100.
  EXPECT_EQ(Total(AutoUpdateProgress::kDownloadWork), download + 100);
  EXPECT_EQ(Total(AutoUpdateProgress::kProcessingWork), processing + 1800);
  CapturedLog::Line line;
  EXPECT_TRUE(log_.Find("Package \"b1\" marked for download with SwarmGet.", &line));
  // Unknown files and paths outside the root are skipped.
  EXPECT_FALSE(getter->AddFileToNextJob("/remote/rel/files/zzz"));
  EXPECT_FALSE(getter->AddFileToNextJob("/elsewhere/rel/files/a"));
  EXPECT_TRUE(log_.Find("Input path did not start with HTTP server root", &line));
}

TEST_F(PackageGetterTest, InvalidPackageSizeIsNeverMarked) {
  // Replaces the manifest from SetUp. The three sizes add up to 4294967295, the largest 32-bit
  // value, which is refused as the size of a bin.
  PutManifest({"/rel/files/a,big,0,1431655765,0", "/rel/files/b,big,0,1431655765,0",
               "/rel/files/c,big,0,1431655765,0"});
  auto getter = MakeGetter();
  ASSERT_TRUE(getter->Init());
  for (const char* name : {"a", "b", "c"})
    EXPECT_FALSE(getter->AddFileToNextJob(std::string("/remote/rel/files/") + name));
  // The bin is still listed, but none of its files is accepted and it stays unmarked even though
  // each of its members was asked for.
  ASSERT_EQ(getter->GetBins().size(), 1u);
  EXPECT_FALSE(getter->GetBins()[0]->marked);
  CapturedLog::Line line;
  EXPECT_TRUE(log_.Find("Invalid size returned for bin \"big\".", &line));
}

// Files a, b and c make up 90% of the bin, so it is marked. The first request for a member
// downloads it, and later ones share the result.
TEST_F(PackageGetterTest, MarkedBinIsFetchedOnceForItsMembers) {
  const std::string bin = Bytes(1000, 'q');
  nginx_->Put("remote/rel/packages/files/b1", bin);
  auto getter = MakeGetter();
  ASSERT_TRUE(getter->Init());
  for (const char* name : {"a", "b", "c"})
    getter->AddFileToNextJob(std::string("/remote/rel/files/") + name);
  {
    // A capture of its own, so that lines logged during setup do not count: the call returns false
    // and logs nothing.
    CapturedLog quiet;
    EXPECT_FALSE(getter->DownloadPackages());
    EXPECT_TRUE(quiet.Lines().empty());
  }
  // Stays false throughout; it stands for the stop request that a running manager could raise.
  std::atomic<bool> stop{false};
  ErrorPtr error;
  Common::PackageManifest::Entry row;
  auto first = getter->GetPackageForFile(error, "/remote/rel/files/a", &row, &stop);
  ASSERT_EQ(error, nullptr);
  ASSERT_NE(first, nullptr);
  // row tells where the member lies within the bin; the returned file is the whole bin.
  EXPECT_EQ(row.offset, 0u);
  EXPECT_EQ(ReadFileBytes(first->GetPath()), bin);
  // Root in other letter case: the same bin.
  auto second = getter->GetPackageForFile(error, "/REMOTE/rel/files/C", &row, &stop);
  ASSERT_EQ(error, nullptr);
  // The same pointer, not merely equal contents, so the bin was not fetched again. The request
  // count below confirms it.
  EXPECT_EQ(second, first);
  EXPECT_EQ(row.offset, 800u);
  EXPECT_EQ(nginx_->Requested("/remote/rel/packages/files/b1", 1), 1u);
  // A member of no marked bin comes on its own; a path outside the root fails.
  EXPECT_EQ(getter->GetPackageForFile(error, "/remote/rel/files/zzz", &row, &stop), nullptr);
  // A null result has two meanings, and the error tells them apart: without one the file has to be
  // downloaded on its own, with one the item has failed.
  EXPECT_EQ(error, nullptr);
  EXPECT_EQ(getter->GetPackageForFile(error, "/other/rel/files/a", &row, &stop), nullptr);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, 1);
  EXPECT_NE(error->Message().find(
                "Input path, \"/other/rel/files/a\", did not start with HTTP server root, "
                "\"/remote\""),
            std::string::npos);
}

// Files a and b are enough to mark the bin, but the server does not have it. The result is an
// error, not a silent return to the single file.
TEST_F(PackageGetterTest, MissingBinFailsTheItem) {
  auto getter = MakeGetter();
  ASSERT_TRUE(getter->Init());
  for (const char* name : {"a", "b"}) getter->AddFileToNextJob(std::string("/remote/rel/files/") + name);
  std::atomic<bool> stop{false};
  ErrorPtr error;
  Common::PackageManifest::Entry row;
  EXPECT_EQ(getter->GetPackageForFile(error, "/remote/rel/files/a", &row, &stop), nullptr);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, ToCode(PatchResult::FileNotFound));
  EXPECT_NE(error->Message().find("Failed to download bin"), std::string::npos);
}

// Packages are optional: a server without a package manifest turns them off
// with a state line and no ERROR line; a failure to reach the server or to
// read its manifest is logged as one.
TEST_F(DownloadManagerTest, InitFailuresTurnPackagesOff) {
  const struct {
    const char* name;
    const char* manifest;  // null: none on the server
    bool refused;
    const char* message;
    bool errors;  // whether ERROR lines are logged
  } cases[] = {
      {"missing", nullptr, false, "packages are optional", false},
      {"refused", nullptr, true, "Package manifest not found.", true},
      {"malformed", "packagemanifest\r\n/rel/files/f1,b1,0\r\n", false,
       "Failed to load a downloaded package manifest", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own capture, so a line from an earlier case can't satisfy its checks.
    CapturedLog log;
    StartNginx();
    if (c.manifest != nullptr) nginx_->Put(kManifestPath, c.manifest);
    // Replaces the connection to nginx with one to a port that refuses, so the failure lies in
    // reaching the server and not in a missing file.
    if (c.refused) Open("127.0.0.1:" + std::to_string(RefusedPort()));
    auto getter = MakeGetter();
    EXPECT_FALSE(getter->Init()) << c.name;
    CapturedLog::Line line;
    EXPECT_TRUE(log.Find(c.message, &line)) << c.name;
    EXPECT_TRUE(log.Find("Downloading will continue without using a package", &line)) << c.name;
    std::string errors;
    for (const CapturedLog::Line& logged : log.Lines()) {
      // The texts are collected, not just counted, so a mismatch prints the lines that caused it.
      if (logged.level == kLogError) errors += logged.message + "\n";
    }
    EXPECT_EQ(!errors.empty(), c.errors) << errors;
    // There is no server to download from in this case, so the rest would fail for another reason.
    if (c.refused) continue;
    // Every item then comes on its own.
    items_.clear();
    AddFile("f1", "one");
    AddFile("f2", "two");
    // The getter is passed on although its Init failed; the manager must cope with that and fetch
    // the files singly.
    Manager manager(&items_, server_.get(), &tmpFs_, &progress_, false, getter.get());
    const Drained drained = Drain(manager);
    ASSERT_EQ(drained.elements.size(), 3u) << c.name;
    EXPECT_EQ(drained.elements[0].second, "one");
    EXPECT_EQ(drained.elements[1].second, "two");
    std::lock_guard hold(manager.GetErrorLock());
    EXPECT_EQ(manager.GetDownloadError(), nullptr);
  }
}

// --- bins through the manager ---

TEST_F(PackageGetterTest, MembersArriveAfterTheirBinCutOutByteEqual) {
  // Different seeds make a cut at the wrong offset visible.
  const std::string a = Bytes(300, 'a'), b = Bytes(500, 'b'), c = Bytes(100, 'c'),
                    d = Bytes(100, 'd');
  // Joined in the order of the manifest rows, so the offsets 0, 300, 800 and 900 fit.
  nginx_->Put("remote/rel/packages/files/b1", a + b + c + d);
  // Members a and b alternate with x and y, which are in no row of the manifest. Together a and b
  // reach 80%, so the bin is marked.
  items_ = {{"/remote/rel/files/a", nullptr, "a"},
            {"/remote/rel/files/x", nullptr, "x"},
            {"/remote/rel/files/b", nullptr, "b"},
            {"/remote/rel/files/y", nullptr, "y"}};
  nginx_->Put("remote/rel/files/x", "ex");
  nginx_->Put("remote/rel/files/y", "why");
  auto getter = MakeGetter();
  ASSERT_TRUE(getter->Init());
  Drained drained;
  {
    Manager manager(&items_, server_.get(), &tmpFs_, &progress_, false, getter.get());
    drained = Drain(manager);
    // The guard goes first at the end of the block, then the manager, so the work record is read
    // further down when the manager no longer exists.
    std::lock_guard hold(manager.GetErrorLock());
    EXPECT_EQ(manager.GetDownloadError(), nullptr);
    EXPECT_EQ(manager.GetExtractionError(), nullptr);
  }
  // Four files and the marker.
  ASSERT_EQ(drained.elements.size(), 5u);
  EXPECT_EQ(drained.elements.back().first, "<end>");
  // Individual files in list order, members in list order among themselves.
  std::vector<std::string> individual, members;
  // The two paths run side by side, so how x and y mix with a and b is not fixed. Each group is
  // therefore collected and compared by itself.
  for (const auto& [path, bytes] : drained.elements) {
    if (path == "/remote/rel/files/x" || path == "/remote/rel/files/y") individual.push_back(bytes);
    if (path == "/remote/rel/files/a" || path == "/remote/rel/files/b") members.push_back(bytes);
  }
  EXPECT_EQ(individual, (std::vector<std::string>{"ex", "why"}));
  EXPECT_EQ(members, (std::vector<std::string>{a, b}));
  const auto requests = nginx_->Requests(4);
  EXPECT_EQ(std::count(requests.begin(), requests.end(), "/remote/rel/packages/files/b1"), 1);
  // File a was not requested singly, so its bytes can have come only from the bin.
  EXPECT_EQ(std::count(requests.begin(), requests.end(), "/remote/rel/files/a"), 0);
  // Each member cost twice its size to cut out.
  EXPECT_EQ(progress_.GetWork(AutoUpdateProgress::kProcessingWork).completedBytes, 1600u);
}

TEST_F(DownloadManagerTest, ReleaseServedAsBinsArrivesWhole) {
  // Describes a release of five files in two packages, from which the test server builds its tree.
  // The sizes range from 3 bytes to 70000, and some paths have folders.
  const std::string spec = dir_.Write("spec.json", R"({
    "base": "/remote", "project": "game",
    "releases": {"0.0.0.2": {"packages": 2, "files": [
      {"path": "a.txt", "size": 1000}, {"path": "d/b.bin", "size": 70000},
      {"path": "d/c.bin", "size": 3}, {"path": "e.dat", "size": 20000},
      {"path": "f/g/h.txt", "data": "hello"}]}}})");
  nginx_ = std::make_unique<NginxPatchServer>(std::vector<std::string>{"--tree", spec});
  Open(nginx_->Host());
  const std::string release = "/remote/projects/game/releases/0.0.0.2/";
  for (const char* path : {"a.txt", "d/b.bin", "d/c.bin", "e.dat", "f/g/h.txt"})
    items_.push_back(FileToDownload{release + "files/" + path, nullptr, path});
  GetFileUsingPackageSwarmGet getter(&tmpFs_, release + "packages/files/", server_.get(),
                                     &progress_, items_.size());
  ASSERT_TRUE(getter.Init());
  Manager manager(&items_, server_.get(), &tmpFs_, &progress_, false, &getter);
  const Drained drained = Drain(manager);
  ASSERT_EQ(drained.elements.size(), items_.size() + 1);
  for (size_t i = 0; i < items_.size(); ++i) {
    // Here the full order can be compared, because each file comes out of a bin and none is
    // downloaded singly.
    EXPECT_EQ(drained.elements[i].first, items_[i].remotePath);
    // The server also has the loose files, which serve as the reference for what was cut out.
    EXPECT_EQ(drained.elements[i].second,
              ReadFileBytes(nginx_->Root() + items_[i].remotePath)) << items_[i].remotePath;
  }
  // The manifest's size, the manifest, then each bin once.
  const auto requests = nginx_->Requests(4);
  // The list has no path below "files/", so the loose files were not used at all.
  EXPECT_EQ(requests, (std::vector<std::string>{release + "packages/files/packagemanifest",
                                                release + "packages/files/packagemanifest",
                                                release + "packages/files/bin_0",
                                                release + "packages/files/bin_1"}));
}

// Each case serves a manifest and a bin but no loose files, so whatever arrives was cut from the
// bin.
TEST_F(DownloadManagerTest, BadRowsFailTheirExtraction) {
  const struct {
    const char* name;
    std::vector<std::string> rows;
    size_t binSize;
    bool fails;
  } cases[] = {
      {"past the end", {"/rel/files/a,b1,900,200,0", "/rel/files/b,b1,0,800,0"}, 1000, true},
      {"bin shorter", {"/rel/files/a,b1,0,500,0", "/rel/files/b,b1,500,500,0"}, 700, true},
      {"offset -1", {"/rel/files/a,b1,4294967295,500,0", "/rel/files/b,b1,0,500,0"}, 1000, true},
      {"overlap", {"/rel/files/a,b1,0,600,0", "/rel/files/b,b1,100,400,0"}, 1000, false},
      {"total 0", {"/rel/files/a,b1,0,0,0", "/rel/files/b,b1,0,0,0"}, 0, false},
  };
  for (const auto& c : cases) {
    CapturedLog log;
    StartNginx();
    PutManifest(c.rows);
    const std::string bin = Bytes(c.binSize, 'z');
    nginx_->Put("remote/rel/packages/files/b1", bin);
    items_ = {{"/remote/rel/files/a", nullptr, "a"}, {"/remote/rel/files/b", nullptr, "b"}};
    auto getter = MakeGetter();
    ASSERT_TRUE(getter->Init()) << c.name;
    Manager manager(&items_, server_.get(), &tmpFs_, &progress_, false, getter.get());
    const Drained drained = Drain(manager);
    std::lock_guard hold(manager.GetErrorLock());
    // The bin itself arrives in each case, so even the bad rows leave the download side without an
    // error.
    EXPECT_EQ(manager.GetDownloadError(), nullptr) << c.name;
    if (!c.fails) {
      EXPECT_EQ(manager.GetExtractionError(), nullptr) << c.name;
      // Both files and the end marker.
      ASSERT_EQ(drained.elements.size(), 3u) << c.name;
      continue;
    }
    ASSERT_NE(manager.GetExtractionError(), nullptr) << c.name;
    CapturedLog::Line line;
    EXPECT_TRUE(log.Find("Failed to extract \"/remote/rel/files/", &line)) << c.name;
    EXPECT_TRUE(log.Find("Failure while reading file=", &line)) << c.name;
    // Unlike a download error, an extraction error leaves the queue without an end marker; Drain
    // stops because it sees the error.
    EXPECT_FALSE(drained.ended) << c.name;
  }
}

}  // namespace
}  // namespace Kest::KUPS::Patching
