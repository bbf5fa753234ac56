// The manifest loader: over the in-memory file system with a download
// function the test controls (local copies, failed downloads and stores,
// cancellation), and over the disk with the Downloader stage fetching from
// nginx.
#include "patcher/manifest/ManifestLoader.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "patcher/base/FailureCode.h"
#include "patcher/base/PosixFileSystem.h"
#include "patcher/base/tests/MemoryFileSystem.h"
#include "patcher/base/tests/PatcherTestSupport.h"
#include "patcher/base/tests/TestWaitClock.h"
#include "patcher/download/tests/DownloaderHarness.h"
#include "patcher/download/tests/NginxCdn.h"
#include "patcher/manifest/tests/ManifestFixture.h"

namespace Kest {
namespace {

using namespace std::chrono_literals;
using ManifestTesting::BodySpec;
using ManifestTesting::BuildBody;
using ManifestTesting::BuildManifestFile;
using ManifestTesting::SampleBody;
using PatcherTesting::FaultRule;
using PatcherTesting::FsFault;
using PatcherTesting::FsOp;

using DownloadResult = MaybeType<Failure, std::string>;

// A release's manifest file and its id.
struct Release {
  std::string bytes;
  uint64_t id = 0;
  // Sixteen uppercase digits with leading zeros, the form the tests expect for ids in log and
  // failure messages. The buffer has one more byte for the terminator.
  std::string Hex() const {
    char text[17];
    std::snprintf(text, sizeof text, "%016llX", static_cast<unsigned long long>(id));
    return text;
  }
};

// The id is a hash of the body, so a new name for the second file is enough to make another
// release: "d", "e" and "f" give three different ids.
Release MakeRelease(const std::string& fileName, uint8_t version = 2) {
  BodySpec spec = SampleBody();
  (*spec.files)[1].name = fileName;
  // Sets the version on each parameter set, which includes set 0, the one the loader checks.
  for (auto& set : *spec.chunkingParameterSets) set.version = version;
  const auto file = BuildManifestFile(BuildBody(spec));
  Release release;
  release.bytes.assign(file.begin(), file.end());
  // Takes the id from the parsed file, so the tests compare with what the loader will see. The
  // null key skips the signature check.
  auto read = ReadManifest(file.data(), file.size(), nullptr);
  EXPECT_FALSE(read.IsFailure()) << read.GetFailure().GetMessage();
  if (!read.IsFailure()) release.id = read.GetValue()->ManifestId();
  return release;
}

std::string Text(const Failure& failure) {
  return std::string(FailureCode::Name(failure.code)) + ": " + failure.GetMessage();
}

constexpr char kLocal[] = "/cache/manifests/release.manifest";

// Runs the loader on a file system in memory. Each Loader() call makes a new loader over the same
// `fs`, `log` and `answer`, so several calls in one test act like successive runs on one machine.
class ManifestLoaderTest : public ::testing::Test {
 protected:
  // A loader whose downloads answer `answer` (or stay pending when unset).
  ManifestLoader Loader(ManifestLoader::Settings settings = {}) {
    settings.logger.callback = log.Callback();
    // `answer` is read when the download is asked for, not when the loader is made, so a test may
    // change it in between.
    return ManifestLoader(settings, fs, [this](const std::string& path) {
      requested.push_back(path);
      std::promise<DownloadResult> promise;
      auto future = promise.get_future();
      if (answer) {
        promise.set_value(*answer);
      } else {
        // The promise has to be kept alive: destroying it unfulfilled would make the future ready
        // with a broken-promise error instead of leaving it pending.
        pending.push_back(std::move(promise));
      }
      return future;
    });
  }
  // Records pile up over the whole test, so the result covers earlier loads too.
  std::vector<std::string> Messages(int level) const {
    std::vector<std::string> messages;
    for (const auto& record : log.Records()) {
      if (record.level == level) messages.push_back(record.message);
    }
    return messages;
  }

  PatcherTesting::MemoryFileSystem fs;
  PatcherTesting::RecordingCallback log;
  PatcherTesting::TestWaitClock clock;  // retry waits pass at once
  std::optional<DownloadResult> answer;
  std::vector<std::promise<DownloadResult>> pending;
  // Gets one entry for each download asked for; empty means that the local copy was enough.
  std::vector<std::string> requested;
  const Release release = MakeRelease("d");
  const Release other = MakeRelease("e");
};

// The first pass has no local file, and in the second the existence test itself fails. Both must
// end in a download, without a warning.
TEST_F(ManifestLoaderTest, MissingOrUntestableCopyIsDownloadedAndStored) {
  for (bool failExists : {false, true}) {
    SCOPED_TRACE(failExists);
    fs.ClearFaults();
    // The count of -1 makes each Exists call fail.
    if (failExists) fs.InjectFault(FaultRule{FsOp::Exists, "", 0, -1, FsFault::AccessDenied});
    answer = release.bytes;
    auto result = Loader().LoadReleaseManifest(release.id, "releases/r.manifest", kLocal, nullptr);
    ASSERT_FALSE(result.IsFailure()) << Text(result.GetFailure());
    EXPECT_EQ(result.GetValue()->ManifestId(), release.id);
    EXPECT_EQ(fs.ReadFile(kLocal), release.bytes);
    EXPECT_TRUE(Messages(kPatchLogWarning).empty());
    // Clears the stored copy so that the second pass also starts without one.
    fs.RemoveFile(kLocal);
  }
  EXPECT_EQ(requested, (std::vector<std::string>{"releases/r.manifest", "releases/r.manifest"}));
  // Record 0 comes from the first pass. With no copy on disk there is no "Loading manifest" line
  // before it.
  EXPECT_EQ(Messages(kPatchLogInfo)[0], "Downloading manifest for release ID " + release.Hex() +
                                            " to " + kLocal);
}

TEST_F(ManifestLoaderTest, CopyOfTheReleaseIsTakenAndAForeignOneReplaced) {
  fs.AddFile(kLocal, release.bytes);
  // `answer` is still unset, so an unwanted download would stay pending rather than pass
  // unnoticed.
  auto local = Loader().LoadReleaseManifest(release.id, "r", kLocal, nullptr);
  ASSERT_FALSE(local.IsFailure()) << Text(local.GetFailure());
  EXPECT_TRUE(requested.empty());
  EXPECT_EQ(Messages(kPatchLogInfo),
            (std::vector<std::string>{"Loading manifest " + std::string(kLocal) +
                                      " for release ID " + release.Hex()}));

  answer = other.bytes;
  // The same file is now the foreign one: it holds `release` while `other` is asked for.
  auto replaced = Loader().LoadReleaseManifest(other.id, "r", kLocal, nullptr);
  ASSERT_FALSE(replaced.IsFailure()) << Text(replaced.GetFailure());
  EXPECT_EQ(replaced.GetValue()->ManifestId(), other.id);
  EXPECT_EQ(fs.ReadFile(kLocal), other.bytes);
  const auto info = Messages(kPatchLogInfo);
  // Searches instead of using an index, because the log still holds the line from the first load.
  EXPECT_NE(std::find(info.begin(), info.end(),
                      "Manifest on disk for release " + release.Hex() +
                          " doesn't match the target release of " + other.Hex()),
            info.end());
}

TEST_F(ManifestLoaderTest, UnreadableCopiesAreLoggedAndReplaced) {
  struct Case {
    const char* name;
    std::string local;
    uint32_t limit;
    std::string warning;
  };
  // Cutting at 40 bytes keeps the 28-byte header and 12 bytes after it. Two of the warnings stop
  // at a colon because the parser's own message follows, and the test leaves that text open.
  const Case cases[] = {
      {"truncated", release.bytes.substr(0, 40), kMaxManifestSize,
       "Couldn't load release manifest: Error reading 40-byte manifest: "},
      {"over the limit", release.bytes, 100,
       "Couldn't load release manifest: Manifest file too large at " +
           std::to_string(release.bytes.size()) + " bytes"},
      {"empty", "", kMaxManifestSize, "Couldn't load release manifest: Error reading 0-byte manifest: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs.AddFile(kLocal, c.local);
    // Marks where this pass starts in the shared log: the record at `before` is the "Loading
    // manifest" line and the next one is the warning.
    const size_t before = log.Records().size();
    // With the limit at 100 the real release couldn't be downloaded either, so that case gets one
    // byte of junk and only its warning is checked.
    answer = c.limit < release.bytes.size() ? std::string("x") : release.bytes;
    ManifestLoader::Settings settings;
    settings.maxManifestSize = c.limit;
    auto result = Loader(settings).LoadReleaseManifest(release.id, "r", kLocal, nullptr);
    const auto records = log.Records();
    ASSERT_GT(records.size(), before + 1);
    EXPECT_EQ(records[before + 1].level, kPatchLogWarning);
    // A search from the back limited to position 0 tests whether the message starts with the
    // expected text.
    EXPECT_EQ(records[before + 1].message.rfind(c.warning, 0), 0u) << records[before + 1].message;
    if (c.limit == kMaxManifestSize) {
      ASSERT_FALSE(result.IsFailure()) << Text(result.GetFailure());
      EXPECT_EQ(fs.ReadFile(kLocal), release.bytes);
    }
  }
  // The failed reads must have closed their handles too.
  EXPECT_EQ(fs.OpenHandleCount(), 0u);
}

// Each download here is turned down before StoreManifest runs, so the old file must survive byte
// for byte.
TEST_F(ManifestLoaderTest, FailedDownloadsLeaveTheCopyAsItWas) {
  struct Case {
    const char* name;
    DownloadResult downloaded;
    int32_t code;
    std::string message;
  };
  // The first case also shows that a download failure keeps its code and text. The last one is 101
  // bytes against a limit of 100, just one too many.
  const Case cases[] = {
      {"download failure, unchanged",
       Failure(FailureCode::DownloaderServerError, "Error making file download request: 404"),
       FailureCode::DownloaderServerError, "Error making file download request: 404"},
      {"not a manifest", std::string("hello"), FailureCode::CorruptData,
       "Error reading 5-byte manifest: "},
      {"another release", other.bytes, FailureCode::DownloadedCorruptData,
       "Downloaded release manifest is corrupted - the ID is " + other.Hex() + ", which is wrong"},
      {"over the limit", std::string(101, 'x'), FailureCode::CorruptData,
       "Manifest file too large at 101 bytes"},
  };
  // This text is no manifest, so each load first fails on the local copy, logs that and then goes
  // on to the download.
  const std::string foreign = "an older copy";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Put back for each case, so that one case can't hide damage done by another.
    fs.AddFile(kLocal, foreign);
    answer = c.downloaded;
    ManifestLoader::Settings settings;
    // Only a message that names 101 calls for the lower limit; otherwise the default stays.
    if (c.message.find("101") != std::string::npos) settings.maxManifestSize = 100;
    auto result = Loader(settings).LoadReleaseManifest(release.id, "r", kLocal, nullptr);
    ASSERT_TRUE(result.IsFailure());
    EXPECT_EQ(result.GetFailure().code, c.code) << Text(result.GetFailure());
    EXPECT_EQ(std::string(result.GetFailure().GetMessage()).rfind(c.message, 0), 0u)
        << Text(result.GetFailure());
    EXPECT_EQ(fs.ReadFile(kLocal), foreign);
  }
}

TEST_F(ManifestLoaderTest, StoreFailuresAreRetriedThenFailTheLoad) {
  struct Case {
    FsOp op;
    int count;  // failing calls; -1: every call
    const char* context;
    int calls;  // of that operation
  };
  // Four calls are the first try plus three retries under the default options. The write expects
  // one call because it isn't retried. In the last case two opens fail and the third works, so the
  // load succeeds; a null context marks that.
  const Case cases[] = {
      {FsOp::CreateDirectories, -1, "Error creating manifest directory: ", 4},
      {FsOp::RemoveFile, -1, "Error deleting manifest file: ", 4},
      {FsOp::OpenForWrite, -1, "Error creating manifest file: ", 4},
      {FsOp::WriteAt, -1, "Error writing manifest to disk: ", 1},
      {FsOp::OpenForWrite, 2, nullptr, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.calls);
    // A new disk for each case starts the call counts and fault rules from zero.
    PatcherTesting::MemoryFileSystem disk;
    disk.InjectFault(FaultRule{c.op, "", 0, c.count, FsFault::AccessDenied});
    ManifestLoader::Settings settings;
    settings.logger.callback = log.Callback();
    // Built by hand because Loader() is tied to the fixture's `fs`, and this test needs its own
    // disk.
    ManifestLoader loader(settings, disk, [&](const std::string&) {
      std::promise<DownloadResult> promise;
      promise.set_value(release.bytes);
      return promise.get_future();
    });
    auto result = loader.LoadReleaseManifest(release.id, "r", kLocal, nullptr);
    EXPECT_EQ(disk.CallCount(c.op), c.calls);
    // Matters most for the failed write, the one case that fails with a file open.
    EXPECT_EQ(disk.OpenHandleCount(), 0u);
    if (c.context == nullptr) {
      EXPECT_FALSE(result.IsFailure()) << Text(result.GetFailure());
      continue;
    }
    ASSERT_TRUE(result.IsFailure());
    // The added context and the retries must leave the file system's own code in place.
    EXPECT_EQ(result.GetFailure().code, FailureCode::AccessDenied);
    EXPECT_EQ(std::string(result.GetFailure().GetMessage()).rfind(c.context, 0), 0u)
        << Text(result.GetFailure());
  }
}

// `answer` is unset, so the download never finishes and the token is the only way out of the wait.
TEST_F(ManifestLoaderTest, TokenEndsAPendingDownloadAtOnce) {
  ManifestLoader loader = Loader();
  CancellationToken token;
  std::chrono::steady_clock::time_point cancelledAt;
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    // Taken before Cancel, so the time is set before the load can return and the measured wait
    // includes the cancel call.
    cancelledAt = std::chrono::steady_clock::now();
    token.Cancel();
  });
  auto result = loader.LoadReleaseManifest(release.id, "r", kLocal, &token);
  const auto waited = std::chrono::steady_clock::now() - cancelledAt;
  // Joined before the first ASSERT: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the process.
  canceller.join();
  ASSERT_TRUE(result.IsFailure());
  EXPECT_EQ(result.GetFailure().code, FailureCode::Cancelled);
  EXPECT_STREQ(result.GetFailure().GetMessage(), "Cancelled");
  EXPECT_LT(waited, 100ms);  // one 10 ms poll, with room for a loaded machine
  EXPECT_FALSE(fs.Contains(kLocal));
}

TEST_F(ManifestLoaderTest, VersionFourChunkingFailsTheDownloadAndTheStoredCopy) {
  // Version 4 is the lowest one refused, so this tests the edge of the range.
  const Release v4 = MakeRelease("d", 4);
  answer = v4.bytes;
  // Run 0 downloads and stores the file before failing. Run 1 finds that copy on disk with the
  // right id and must fail the same way.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    auto result = Loader().LoadReleaseManifest(v4.id, "r", kLocal, nullptr);
    ASSERT_TRUE(result.IsFailure());
    EXPECT_EQ(result.GetFailure().code, FailureCode::CorruptData);
    EXPECT_STREQ(result.GetFailure().GetMessage(), "Unsupported chunking format version 4");
    EXPECT_EQ(fs.ReadFile(kLocal), v4.bytes);  // written before the check
  }
  EXPECT_EQ(requested.size(), 1u);  // the second run read the stored copy
}

// The loader with the Downloader stage over nginx and the disk.
class ManifestLoaderNginxTest : public ::testing::Test {
 protected:
  // Creates only the folder on the server side. The local manifest folder is left missing, so a
  // first download has to create it through the loader.
  ManifestLoaderNginxTest() {
    ::mkdir((cdn.Root() + "/releases").c_str(), 0755);
    local = scratch.File("install/manifests/release.manifest");
  }
  // Each call makes a new loader, as a new run would. The token goes to both the downloader and
  // the loader, so cancelling reaches the transfer as well as the wait.
  MaybeType<Failure, std::unique_ptr<Manifest>> Load(uint64_t id, const CancellationToken* token = nullptr) {
    ManifestLoader::Settings settings;
    // Shares the harness's logger, so Warnings() can pick up what the loader logs.
    settings.logger = harness.options.logger;
    ManifestLoader loader(settings, disk, [&](const std::string& path) {
      return harness.downloader->DownloadFile(cdn.Url(""), path, token);
    });
    return loader.LoadReleaseManifest(id, "releases/release.manifest", local, token);
  }
  void Serve(const std::string& bytes) { cdn.Put("releases/release.manifest", bytes); }
  void WriteLocal(const std::string& bytes) {
    std::filesystem::create_directories(scratch.File("install/manifests"));
    std::ofstream(local, std::ios::binary) << bytes;
  }
  // A missing file reads as an empty string, so a comparison with a release's bytes then fails.
  std::string ReadLocal() const {
    std::ifstream file(local, std::ios::binary);
    std::stringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
  }
  std::vector<std::string> Warnings() {
    std::vector<std::string> warnings;
    for (const auto& record : harness.log.Records()) {
      if (record.level == kPatchLogWarning) warnings.push_back(record.message);
    }
    return warnings;
  }

  Testing::NginxCdn cdn;
  Testing::ScratchFolder scratch;
  PosixFileSystem disk;
  // Declared after `cdn` and therefore destroyed before it, so the downloader is gone before its
  // server.
  Testing::DownloaderHarness harness;
  std::string local;
  const Release release = MakeRelease("d");
  const Release other = MakeRelease("e");
};

TEST_F(ManifestLoaderNginxTest, MatchingCopyNeedsNoRequestAndAForeignOneIsReplaced) {
  WriteLocal(release.bytes);
  // The server offers a different release from the one on disk, so a needless download in the
  // first load would fail on the id instead of passing by luck.
  Serve(other.bytes);
  auto kept = Load(release.id);
  ASSERT_FALSE(kept.IsFailure()) << Text(kept.GetFailure());
  // No request may show up in the log for a copy that already matches.
  EXPECT_EQ(Testing::WaitForAccessLog(cdn.AccessLog(), 1, 300).size(), 0u);

  auto replaced = Load(other.id);
  ASSERT_FALSE(replaced.IsFailure()) << Text(replaced.GetFailure());
  // Compares inside EXPECT_TRUE so that a mismatch doesn't print whole binary files.
  EXPECT_TRUE(ReadLocal() == other.bytes);
  EXPECT_EQ(Testing::WaitForAccessLog(cdn.AccessLog(), 1)[0].uri, "/releases/release.manifest");
}

TEST_F(ManifestLoaderNginxTest, WrongIdFailsAndLeavesTheCopy) {
  WriteLocal(release.bytes);
  Serve(other.bytes);
  // A third id matches neither the disk nor the server, so the load passes over the local copy,
  // downloads and then fails on the id.
  const Release third = MakeRelease("f");
  auto result = Load(third.id);
  ASSERT_TRUE(result.IsFailure());
  EXPECT_EQ(result.GetFailure().code, FailureCode::DownloadedCorruptData);
  EXPECT_EQ(std::string(result.GetFailure().GetMessage()),
            "Downloaded release manifest is corrupted - the ID is " + other.Hex() + ", which is wrong");
  EXPECT_TRUE(ReadLocal() == release.bytes);
}

TEST_F(ManifestLoaderNginxTest, OversizedLocalCopyIsLoggedAndDownloadedOverAndOversizedDownloadFails) {
  std::string oversized = release.bytes;
  // Zero padding makes the file 67108864 + 1 = 67108865 bytes, one over the default limit.
  oversized.resize(size_t{kMaxManifestSize} + 1, '\0');
  WriteLocal(oversized);
  Serve(release.bytes);
  auto result = Load(release.id);
  ASSERT_FALSE(result.IsFailure()) << Text(result.GetFailure());
  ASSERT_FALSE(Warnings().empty());
  EXPECT_EQ(Warnings()[0],
            "Couldn't load release manifest: Manifest file too large at 67108865 bytes");
  // The oversized copy was only warned about, and the good download has taken its place.
  EXPECT_TRUE(ReadLocal() == release.bytes);

  Serve(oversized);
  // The disk now holds `release`, so asking for `other` forces a download of the oversized file.
  auto served = Load(other.id);
  ASSERT_TRUE(served.IsFailure());
  EXPECT_EQ(served.GetFailure().code, FailureCode::CorruptData);
  const std::string message = served.GetFailure().GetMessage();
  // Some text stands before the size message here. The loader adds none to a download that is too
  // large, so this failure comes from the download function and is passed on unchanged.
  EXPECT_NE(message.find(": Manifest file too large at 67108865 bytes"), std::string::npos) << message;
  // The failed download must not have touched the copy stored in the first half.
  EXPECT_TRUE(ReadLocal() == release.bytes);
}

TEST_F(ManifestLoaderNginxTest, VersionFourFailsTheFirstAndTheSecondRun) {
  const Release v4 = MakeRelease("d", 4);
  Serve(v4.bytes);
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    auto result = Load(v4.id);
    ASSERT_TRUE(result.IsFailure());
    EXPECT_STREQ(result.GetFailure().GetMessage(), "Unsupported chunking format version 4");
  }
  // Two entries are asked for but only one may be there: the second run failed on the stored copy
  // without a request.
  EXPECT_EQ(Testing::WaitForAccessLog(cdn.AccessLog(), 2, 300).size(), 1u);
}

}  // namespace
}  // namespace Kest
