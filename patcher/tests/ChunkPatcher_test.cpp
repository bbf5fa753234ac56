/*
 * Exercises a ChunkPatcher through its public surface: its threads, logger, progress reports,
 * downloader settings, input checks and install context. Tests typically start from the fixture's
 * Options(), change a few fields, build a patcher and then call its parts directly, without
 * running an update. Log events and progress calls go through the patcher's logger and aggregator
 * into recorders that the tests read back. The last test downloads a file from a scripted server,
 * so there the progress comes from real transfer events. The recorders have to outlive the
 * patcher, because its callbacks point at them.
 */
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "patcher/ChunkPatcher.h"
#include "patcher/ManifestUrl.h"
#include "patcher/base/PosixFileSystem.h"
#include "patcher/base/tests/PatcherTestSupport.h"
#include "patcher/download/tests/ScriptedServer.h"
#include "patcher/manifest/tests/ManifestFixture.h"
#include "patcher/pipeline/tests/ThreadNames.h"

namespace Kest {
namespace {

using PatcherTesting::RecordingCallback;
using PipelineTesting::CountThreadsNamed;
using PipelineTesting::ThreadNames;

// Progress states as the callback received them.
class ProgressRecorder {
 public:
  // The callback holds a bare pointer to the recorder, so the recorder must be declared before the
  // patcher that calls it. The lock is needed because reports can come from a patcher thread while
  // the test reads.
  ProgressCallback Callback() {
    return [this](const ProgressState& state) {
      std::lock_guard<std::mutex> lock(mutex_);
      states_.push_back(state);
    };
  }
  // Returns a copy made under the lock, so the caller can walk through it while further reports
  // arrive.
  std::vector<ProgressState> States() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return states_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<ProgressState> states_;
};

// The file system and both recorders are members, so they outlive a patcher that is local to a
// test body.
class ChunkPatcherTest : public ::testing::Test {
 protected:
  // Gives a verification key, both recorders and no retries. The default verbosity of 1 is below
  // the 2 that the patcher uses internally, so tests can tell the caller's setting from the
  // patcher's own.
  ChunkPatcher::Options Options(int verbosity = 1) {
    ChunkPatcher::Options options;
    options.manifestVerificationKey = ManifestTesting::TestKey("Ed25519");
    options.progressCallback = progress_.Callback();
    options.logger.callback = log_.Callback();
    options.logger.verbosity = verbosity;
    options.retries = 0;
    return options;
  }
  std::vector<std::string> Messages() const {
    std::vector<std::string> messages;
    for (const auto& record : log_.Records()) messages.push_back(record.message);
    return messages;
  }

  PosixFileSystem fileSystem_;
  RecordingCallback log_;
  ProgressRecorder progress_;
};

TEST_F(ChunkPatcherTest, StagesLiveAsLongAsTheObject) {
  // The counts are taken before the patcher exists and compared as differences, so threads that
  // the process already has don't disturb the test.
  const size_t threads = ThreadNames().size();
  const size_t resolvers = CountThreadsNamed("Resolver");
  const size_t downloaders = CountThreadsNamed("Downloader");
  {
    ChunkPatcher patcher(fileSystem_, Options());
    // The stage threads name themselves once they run.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Waits until both names have appeared. If one never does, the deadline ends the loop and the
    // expectations below report which one.
    while ((CountThreadsNamed("Resolver") == resolvers || CountThreadsNamed("Downloader") == downloaders) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(CountThreadsNamed("Resolver"), resolvers + 1);
    EXPECT_EQ(CountThreadsNamed("Downloader"), downloaders + 1);
  }
  // The patcher has just gone out of scope. Its destructor must have waited for its threads to
  // end, or they could still be counted here.
  EXPECT_EQ(CountThreadsNamed("Resolver"), resolvers);
  EXPECT_EQ(CountThreadsNamed("Downloader"), downloaders);
  // The total also catches a leftover thread with another name.
  EXPECT_EQ(ThreadNames().size(), threads);
}

TEST_F(ChunkPatcherTest, EmptyProgressCallbackWorks) {
  ChunkPatcher::Options options = Options();
  options.progressCallback = nullptr;
  ChunkPatcher patcher(fileSystem_, options);
  // The total is 100 bytes, so the 40-byte slice logged next gives 40 percent. The aggregator has
  // to keep counting even though nobody receives its reports.
  patcher.Progress().BeginUpdate(0, 100, 0);
  patcher.Logger().LogEvent(PatchEvents::kSliceWritten, 40, "f", 0, 40);
  EXPECT_EQ(patcher.Progress().GetPercentage(), 40);
}

// Detail events reach the caller only within its verbosity; the aggregator
// gets them either way.
TEST_F(ChunkPatcherTest, CallerVerbosityFiltersWhatTheAggregatorStillSees) {
  for (const int verbosity : {1, 2}) {
    SCOPED_TRACE(verbosity);
    RecordingCallback log;
    ProgressRecorder progress;
    ChunkPatcher::Options options = Options(verbosity);
    options.logger.callback = log.Callback();
    options.progressCallback = progress.Callback();
    ChunkPatcher patcher(fileSystem_, options);
    // The patcher's own logger stays at 2 whatever the caller asked for, since the aggregator is
    // fed from the same events. The caller's limit applies only on the way to the caller's
    // callback.
    EXPECT_EQ(patcher.Logger().verbosity, 2);
    patcher.Progress().BeginUpdate(0, 10, 0);
    patcher.Logger().LogEvent(PatchEvents::kExecuteFilePlan, 10, "a/b", 4);
    size_t seen = 0;
    for (const auto& record : log.Records()) {
      // Searching backwards from position 0 can match only at the start of the message, so this
      // counts messages that begin with the text.
      seen += record.message.rfind("Processing 10-byte file a/b", 0) == 0;
    }
    EXPECT_EQ(seen, verbosity == 2 ? 1u : 0u);
    // One report comes from BeginUpdate and one from the file plan event. The second carries the
    // event's last argument, 4, as its execute stage, even when the caller's log never showed that
    // event.
    ASSERT_EQ(progress.States().size(), 2u);
    EXPECT_EQ(progress.States().back().executeStage, 4u);
  }
}

// The option values differ from one another, so a setting copied into the wrong field would show.
// Other expectations, such as eight connections and one connection per host, have no option set
// here and pin what the patcher chooses itself.
TEST_F(ChunkPatcherTest, DownloaderSettings) {
  ChunkPatcher::Options options = Options();
  options.headers = {{"x-product", "kest"}};
  options.connectTimeout = 7;
  options.maxDownloadSpeed = 1000;
  options.receiveBufferSize = 65536;
  options.retries = 5;
  options.minRetryDelay = 0.5;
  options.maxRetryDelay = 9;
  options.plainHttpHosts = {"cdn.lan"};
  {
    ChunkPatcher patcher(fileSystem_, options);
    const PatchDownloader::Options& settings = patcher.DownloaderOptions();
    EXPECT_EQ(settings.connectionCount, 8);
    // The fallback hosts pass through unchanged here because a verification key is set.
    EXPECT_EQ(settings.plainHttpHosts, options.plainHttpHosts);
    EXPECT_TRUE(settings.httpOptions.verifyPeer);
    EXPECT_EQ(settings.httpOptions.maxHostConnections, 1);
    EXPECT_TRUE(settings.httpOptions.certificateInfo);
    EXPECT_FALSE(settings.httpOptions.preferHttp2);
    const DownloaderRequestOptions& request = settings.requestOptions;
    EXPECT_EQ(request.headers, options.headers);
    EXPECT_EQ(request.connectTimeout, 7u);
    EXPECT_EQ(request.maxDownloadSpeed, 1000u);
    EXPECT_EQ(request.receiveBufferSize, 65536u);
    EXPECT_EQ(request.retries, 5);
    EXPECT_EQ(request.minRetryDelay, 0.5);
    EXPECT_EQ(request.maxRetryDelay, 9);
    // The caller's verbosity is 1 here, yet the downloader logs at 2, so its detail events reach
    // the aggregator.
    EXPECT_EQ(settings.logger.verbosity, 2);
  }
  // Without a key a plain-HTTP answer is not vouched for: no fallback.
  options.manifestVerificationKey = nullptr;
  // The options still name cdn.lan; only the key has been removed, so the key alone decides
  // whether the list is kept.
  ChunkPatcher patcher(fileSystem_, options);
  EXPECT_TRUE(patcher.DownloaderOptions().plainHttpHosts.empty());
}

// The object keeps its own reference to each trusted certificate: the
// caller's may go at once (AddressSanitizer sees a use after free, and
// LeakSanitizer a reference never dropped).
TEST_F(ChunkPatcherTest, TrustedCertificatesOutliveTheCallersReference) {
  X509* certificate = X509_new();
  ASSERT_NE(certificate, nullptr);
  // The subject name is the certificate's own, not a copy, so the entry lands in the certificate.
  // The first -1 has OpenSSL measure the string, and the second appends the entry at the end.
  X509_NAME_add_entry_by_NID(X509_get_subject_name(certificate), NID_commonName, MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("Kest Test CA"), -1, -1, 0);
  ChunkPatcher::Options options = Options();
  options.trustedCaCertificates = {certificate};
  ChunkPatcher patcher(fileSystem_, options);
  // Gives up the test's only reference before the name is read. From here on the certificate
  // exists only through the reference that the patcher took.
  X509_free(certificate);
  const auto& trusted = patcher.DownloaderOptions().httpOptions.extraCaCertificates;
  ASSERT_EQ(trusted.size(), 1u);
  char name[64];
  // Writes the name in the one-line form, with a slash before each field, cut to the buffer and
  // ended with a null.
  X509_NAME_oneline(X509_get_subject_name(trusted[0]), name, sizeof name);
  EXPECT_STREQ(name, "/CN=Kest Test CA");
}

TEST_F(ChunkPatcherTest, RunInputs) {
  struct Case {
    const char* name;
    bool key;
    bool allowUnsigned;
    const char* manifestUrl;
    // An empty base is accepted, as the passing rows show, while an empty manifest URL is refused.
    const char* bundleBase;
    const char* failure;  // null: accepted
    bool warned;
  };
  const char* const url = "https://cdn.test/p/r/00000000000000AB.manifest";
  // The rows cover the key, the scheme and the order of the checks. Schemes match in any case, but
  // a refusal quotes the URL exactly as given, so FTP stays in capitals. In the last row the
  // manifest URL is fine and the message names the bundle base instead.
  const Case cases[] = {
      {"signed https", true, false, url, "", nullptr, false},
      {"scheme in any case", true, false, "HTTP://cdn.test/p/r/AB.manifest", "hTTpS://b.test/x", nullptr, false},
      {"no key", false, false, url, "", "Release manifests can't be verified: no verification key", false},
      {"no key, allowed", false, true, url, "", nullptr, true},
      {"no key is checked before the URL", false, false, "file:///etc/passwd", "",
       "Release manifests can't be verified: no verification key", false},
      {"file URL", true, false, "file:///srv/p/r/AB.manifest", "", "Unsupported manifest URL: file:///srv/p/r/AB.manifest",
       false},
      {"ftp URL", true, false, "FTP://cdn.test/p/r/AB.manifest", "", "Unsupported manifest URL: FTP://cdn.test/p/r/AB.manifest",
       false},
      {"no scheme", true, false, "cdn.test/p/r/AB.manifest", "", "Unsupported manifest URL: cdn.test/p/r/AB.manifest",
       false},
      {"scheme without slashes", true, false, "http:cdn.test/p/r/AB.manifest", "",
       "Unsupported manifest URL: http:cdn.test/p/r/AB.manifest", false},
      {"empty", true, false, "", "", "Unsupported manifest URL: ", false},
      {"bundle base", true, false, url, "gopher://b.test/x", "Unsupported manifest URL: gopher://b.test/x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own log, so a warning from one row can't be counted in the next.
    RecordingCallback log;
    ChunkPatcher::Options options = Options();
    options.logger.callback = log.Callback();
    if (!c.key) options.manifestVerificationKey = nullptr;
    options.allowUnsignedManifests = c.allowUnsigned;
    ChunkPatcher patcher(fileSystem_, options);
    auto checked = patcher.CheckRunInputs(c.manifestUrl, c.bundleBase);
    if (c.failure == nullptr) {
      EXPECT_FALSE(checked.IsFailure()) << checked.GetFailure().GetMessage();
    } else {
      ASSERT_TRUE(checked.IsFailure());
      EXPECT_STREQ(checked.GetFailure().GetMessage(), c.failure);
      // These refusals carry no error code, only the message.
      EXPECT_EQ(checked.GetFailure().code, 0);
    }
    size_t warnings = 0;
    for (const auto& record : log.Records()) {
      warnings += record.level == kPatchLogWarning && record.message == "Release manifest signatures are not checked";
    }
    // The warning must come exactly once when unsigned manifests are let through, and not at all
    // when a key is set or the run is refused.
    EXPECT_EQ(warnings, c.warned ? 1u : 0u);
  }
}

TEST_F(ChunkPatcherTest, InstallContextFixedSettings) {
  ChunkPatcher::Options options = Options();
  options.chunkCacheDirectory = "/var/cache/kest";
  ChunkPatcher patcher(fileSystem_, options);
  InstallContext context = patcher.NewInstallContext({"en_US"});
  // The install's three retries are separate from the caller's option, which Options() sets to 0
  // for downloads.
  EXPECT_EQ(context.retry.retries, 3);
  EXPECT_EQ(context.retry.retryDelay, 1.0);
  EXPECT_EQ(context.database.vfsName, nullptr);
  EXPECT_TRUE(context.database.uncleanCloseCheck);
  EXPECT_EQ(context.database.cacheSize, 0x800000u);
  EXPECT_EQ(context.planner.maxSliceSize, 0x4000000u);
  EXPECT_EQ(context.planner.tags, (std::set<std::string>{"en_US"}));
  // The window is twice the largest slice: 0x8000000 is 134217728 and 0x4000000 is 67108864, so
  // two full slices fit in it.
  EXPECT_EQ(context.executor.downloadWindow, 0x8000000u);
  EXPECT_EQ(context.executor.hasherWorkers, 0);
  EXPECT_EQ(context.executor.retry.retries, 3);
  EXPECT_EQ(context.chunkCacheDirectory, "/var/cache/kest");
  EXPECT_EQ(context.fileSystem, &fileSystem_);
  // All four loggers must have a callback and verbosity 2, or the aggregator would miss the events
  // of that part of the install.
  for (const PatchLogger* logger : {&context.database.logger, &context.planner.logger, &context.executor.logger,
                                    &context.logger}) {
    EXPECT_TRUE(logger->callback);
    EXPECT_EQ(logger->verbosity, 2);
  }
  // The context's hooks have to lead to the patcher's own aggregator. The plan sets a total of 10
  // bytes, the 5-byte slice makes it 50 percent in stage 2, and the chunking call moves on to
  // stage 3. Each of the three calls gives one report.
  context.planTotals(0, 10, 0);
  context.logger.LogEvent(PatchEvents::kSliceWritten, 5, "f", 0, 5);
  context.chunkingProgress(200, 2);
  const std::vector<ProgressState> states = progress_.States();
  ASSERT_EQ(states.size(), 3u);
  EXPECT_EQ(states[1].stage, 2u);
  EXPECT_EQ(states[1].percentage, 50);
  EXPECT_EQ(states[2].stage, 3u);
  EXPECT_EQ(states[2].chunkedBytesTotal, 200u);
  EXPECT_EQ(states[2].chunkedFilesTotal, 2u);
}

// A manifest fetched with the object's Downloader: stage 1 follows the
// file's length up to 100.
TEST_F(ChunkPatcherTest, ManifestDownloadProgress) {
  Testing::ScriptedServer server;
  std::string body(300000, '\0');
  // Stepping by 7 runs through all 256 byte values before repeating, so lost or swapped data is
  // likely to show in the comparison with the received body.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7);
  // The Content-Length header tells the client the file's size before the body arrives, which lets
  // the first reports already carry the total.
  server.Answer("r.manifest", "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                  "\r\nConnection: close\r\n\r\n" + body);
  ChunkPatcher patcher(fileSystem_, Options());
  // Must come before the download starts, so that the transfer's events are counted as stage 1.
  patcher.Progress().BeginManifestDownload();
  auto future = patcher.Downloader().DownloadFile(server.Url(""), "r.manifest", nullptr);
  ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto result = future.get();
  ASSERT_FALSE(result.IsFailure()) << result.GetFailure().GetMessage();
  EXPECT_EQ(result.GetValue(), body);
  const std::vector<ProgressState> states = progress_.States();
  ASSERT_GE(states.size(), 2u);
  double last = 0;
  for (const ProgressState& state : states) {
    EXPECT_EQ(state.stage, 1u);
    EXPECT_EQ(state.fileBytesTotal, body.size());
    // The percentage may stand still between reports but must never fall.
    EXPECT_GE(state.percentage, last);
    last = state.percentage;
  }
  EXPECT_EQ(states.back().fileBytesDone, body.size());
  // After the loop this holds the final report's percentage, which must be exactly 100 once the
  // whole body has been received.
  EXPECT_EQ(last, 100);
}

}  // namespace
}  // namespace Kest
