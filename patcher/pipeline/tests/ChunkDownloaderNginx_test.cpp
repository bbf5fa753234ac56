// The chunk downloader end to end: a release from the test release builder
// served by nginx, fetched through the Downloader stage. The access log
// shows what went over the wire.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include "patcher/base/FailureCode.h"
#include "patcher/download/tests/DownloaderHarness.h"
#include "patcher/download/tests/NginxCdn.h"
#include "patcher/pipeline/ChunkDownloader.h"
#include "patcher/pipeline/tests/ChunkRelease.h"
#include "tests/PeerProcess.h"

namespace Kest {
namespace {

using namespace std::chrono_literals;
using Testing::AccessLine;
using Testing::DownloaderHarness;
using Testing::NginxCdn;

constexpr uint32_t kMiB = 1048576;

// A chunk of the built release: where it lies and what it holds.
struct LaidChunk {
  uint64_t id = 0;
  std::string bundlePath;  // "bundles/....bundle"
  // Position of the compressed bytes within the bundle, not within the source file.
  uint32_t offset = 0;
  uint32_t compressedSize = 0;
  std::vector<uint8_t> source;  // the file slice it was cut from
};

uint64_t ParseHex(const std::string& text) { return std::stoull(text, nullptr, 16); }

// Ranges of a "bytes=a-b,c-d" header, as [first, last] pairs.
std::vector<std::pair<uint64_t, uint64_t>> HeaderRanges(std::string header) {
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  // Quotes around the logged header would defeat the prefix test below.
  header.erase(std::remove(header.begin(), header.end(), '"'), header.end());
  if (!header.starts_with("bytes=")) return ranges;
  std::stringstream list(header.substr(6));
  std::string item;
  while (std::getline(list, item, ',')) {
    // "0-149" gives {0, 149}. Both ends must be present, since stoull throws on an empty string.
    const size_t dash = item.find('-');
    ranges.emplace_back(std::stoull(item.substr(0, dash)), std::stoull(item.substr(dash + 1)));
  }
  return ranges;
}

// The bytes the logged requests asked for.
uint64_t RangeBytes(const std::vector<AccessLine>& lines) {
  uint64_t bytes = 0;
  for (const AccessLine& line : lines) {
    // Both ends are inclusive: 0-149 is 150 bytes.
    for (auto [first, last] : HeaderRanges(line.range)) bytes += last - first + 1;
  }
  return bytes;
}

// The access log once its requests asked for at least `bytes`, or after
// 10 s.
std::vector<AccessLine> WaitForRangeBytes(const std::string& path, uint64_t bytes) {
  // The sum runs over the whole log, so requests made earlier in the test count as well.
  return Testing::WaitForAccessLog(
      path, [bytes](const std::vector<AccessLine>& lines) { return RangeBytes(lines) >= bytes; }, 10000);
}

class ChunkDownloaderNginxTest : public ::testing::Test {
 protected:
  // The options go to nginx as it starts, which lets a derived fixture serve the same release
  // under other conditions.
  explicit ChunkDownloaderNginxTest(std::vector<std::string> nginxOptions = {}) : cdn_(nginxOptions) {}

  // Three files cut into 64 KiB chunks, 24 chunks to a bundle.
  void BuildRelease() {
    namespace fs = std::filesystem;
    const std::string tree = work_.File("tree");
    fs::create_directories(tree + "/b");
    // Sizes off a 64 KiB multiple leave a short tail: cut at 64 KiB, "a" is 48 full chunks and one
    // of 1234 bytes.
    const std::pair<const char*, size_t> files[] = {{"a", 3 * kMiB + 1234}, {"b/c", 2 * kMiB + 7}, {"d", 100}};
    uint32_t seed = 1;
    for (auto [name, size] : files) {
      // Half random, half compressible, so compressed sizes differ.
      std::vector<uint8_t> bytes = PipelineTesting::TextLikeBytes(size, seed);
      const std::vector<uint8_t> noise = PipelineTesting::RandomBytes(size, seed + 100);
      // Noise replaces the bytes at even positions; the text stays at the odd ones.
      for (size_t i = 0; i < size; i += 2) bytes[i] = noise[i];
      // The temporary stream is closed at the end of the statement, so the whole file is on disk
      // before the builder reads it.
      std::ofstream(tree + "/" + name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), size);
      // ReadLayout cuts the expected chunk contents out of these buffers, so they must be filled
      // before it runs.
      sources_[name] = std::move(bytes);
      ++seed;
    }
    std::ofstream(work_.File("desc.json")) << R"({"chunking_parameter_sets":[{"id":0,"version":2,"min":16384,)"
                                           << R"("avg":65536,"max":65536}],"files":[{"path":"a"},{"path":"b/c"},)"
                                           << R"({"path":"d"}]})";
    // The builder writes straight into the server's root, so its bundles are served without a
    // copy.
    const Testing::ProcessRun run = Testing::RunProcess(
        {"/usr/bin/python3", KEST_SOURCE_DIR "/tests/scripts/release_builder.py", "build", "--tree", tree,
         "--description", work_.File("desc.json"), "--out", cdn_.Root(), "--schema",
         KEST_SOURCE_DIR "/patcher/manifest/ManifestSchema.fbs", "--layout", work_.File("layout.json"),
         "--chunks-per-bundle", "24"},
        60000);
    // A fatal assertion leaves only this method, which is why the tests wrap the call in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(run.status, 0) << run.output;
    ReadLayout();
    const std::string manifest = Testing::ReadWholeFile(manifestPath_);
    auto read = ReadManifest(reinterpret_cast<const uint8_t*>(manifest.data()), manifest.size(), nullptr);
    ASSERT_FALSE(read.IsFailure()) << read.GetFailure().GetMessage();
    manifest_ = std::move(read.GetValue());
  }

  void ReadLayout() {
    rapidjson::Document layout;
    layout.Parse(Testing::ReadWholeFile(work_.File("layout.json")).c_str());
    ASSERT_FALSE(layout.HasParseError());
    manifestPath_ = layout["manifest"].GetString();
    // The layout describes a chunk twice: under its file with its uncompressed place, and under
    // its bundle with its compressed place. This map joins the two by chunk id.
    std::map<uint64_t, std::vector<uint8_t>> slices;
    for (const auto& file : layout["files"].GetArray()) {
      const std::vector<uint8_t>& source = sources_[file["path"].GetString()];
      for (const auto& chunk : file["chunks"].GetArray()) {
        // Offset and size here count uncompressed bytes of the source file.
        const size_t offset = chunk["offset"].GetUint64();
        slices[ParseHex(chunk["id"].GetString())] =
            std::vector<uint8_t>(source.begin() + offset, source.begin() + offset + chunk["size"].GetUint64());
      }
    }
    for (const auto& bundle : layout["bundles"].GetArray()) {
      const std::string path = std::string("bundles/") + bundle["id"].GetString() + ".bundle";
      bundlePaths_.push_back(path);
      for (const auto& chunk : bundle["chunks"].GetArray()) {
        LaidChunk laid;
        laid.id = ParseHex(chunk["id"].GetString());
        laid.bundlePath = path;
        laid.offset = chunk["offset"].GetUint();
        laid.compressedSize = chunk["compressed_size"].GetUint();
        laid.source = slices[laid.id];
        chunks_.push_back(std::move(laid));
      }
    }
  }

  // maxRetries is the stage's own count for corrupt chunks, while downloaderRetries is for
  // transfers the Downloader repeats by itself. The latter defaults to 0, so that the access log
  // shows the stage's attempts alone.
  void Start(int32_t maxRetries = 2, double redundantDelay = 5.0, uint32_t downloaderRetries = 0) {
    harness_ = std::make_unique<DownloaderHarness>(
        [&](PatchDownloader::Options& o) { o.requestOptions.retries = downloaderRetries; });
    options_.maxRetries = maxRetries;
    options_.minRetryDelay = 0.05;  // these tests count retries, not their delay
    options_.redundantDownloadDelay = redundantDelay;
    // Sharing the harness's logger puts the stage's lines where Messages and WaitForMessage look
    // for them.
    options_.logger = harness_->options.logger;
    stage_ = std::make_unique<ChunkDownloader>(*manifest_, options_,
                                               BundleRangeDownloads(*harness_->downloader, cdn_.Url("/")));
  }
  // The stage downloads through the harness's downloader, so it goes first. Tests also call this
  // halfway to start over with a new stage; on empty pointers it does nothing.
  void TearDown() override {
    stage_.reset();
    harness_.reset();
  }

  // Future i belongs to chunk i, whatever order the downloads take.
  std::vector<ChunkFuture> Ask(const std::vector<const LaidChunk*>& chunks, bool decompress) {
    std::vector<uint64_t> ids;
    for (const LaidChunk* chunk : chunks) ids.push_back(chunk->id);
    return stage_->DownloadChunks(ids, 0, decompress);
  }
  static StageResult<ChunkBuffer> Await(ChunkFuture& future) {
    // A stage that never answers turns into a failed test instead of a hang. get() empties the
    // future, so each can be awaited once.
    if (future.wait_for(30s) != std::future_status::ready) return Failure("timed out");
    return future.get();
  }
  // Reads from disk, not through nginx, so it adds nothing to the access log.
  std::vector<uint8_t> BundleFile(const std::string& path) {
    const std::string text = Testing::ReadWholeFile(cdn_.Root() + "/" + path);
    return {text.begin(), text.end()};
  }
  // Replaces a served file at once, so no request sees it half written.
  void Serve(const std::string& path, const std::vector<uint8_t>& bytes) {
    // Written beside its target, so the rename stays within one directory.
    cdn_.Put(path + ".new", std::string(bytes.begin(), bytes.end()));
    std::filesystem::rename(cdn_.Root() + "/" + path + ".new", cdn_.Root() + "/" + path);
  }
  // Access log lines for the bundle whose ranges cover the chunk's first
  // byte.
  size_t Fetches(const std::vector<AccessLine>& lines, const LaidChunk& chunk) {
    size_t fetches = 0;
    for (const AccessLine& line : lines) {
      // The logged path starts with a slash, the bundle path does not.
      if (line.uri != "/" + chunk.bundlePath) continue;
      for (auto [first, last] : HeaderRanges(line.range)) {
        if (chunk.offset >= first && chunk.offset <= last) ++fetches;
      }
    }
    return fetches;
  }
  std::vector<std::string> Messages(int level) const {
    std::vector<std::string> messages;
    for (const auto& record : harness_->log.Records()) {
      if (record.level == level) messages.push_back(record.message);
    }
    return messages;
  }

  Testing::ScratchFolder work_;
  NginxCdn cdn_;
  std::map<std::string, std::vector<uint8_t>> sources_;
  std::string manifestPath_;
  std::vector<std::string> bundlePaths_;
  std::vector<LaidChunk> chunks_;  // in bundle order
  // Declared ahead of the stage, and so destroyed after it: the stage is built over this manifest.
  std::unique_ptr<Manifest> manifest_;
  ChunkDownloaderOptions options_;
  std::unique_ptr<DownloaderHarness> harness_;
  std::unique_ptr<ChunkDownloader> stage_;  // before the harness's stages go
};

TEST_F(ChunkDownloaderNginxTest, WholeReleaseDecompressedInBundleRangeRequests) {
  ASSERT_NO_FATAL_FAILURE(BuildRelease());
  Start();
  std::vector<const LaidChunk*> all;
  for (const LaidChunk& chunk : chunks_) all.push_back(&chunk);
  auto futures = Ask(all, true);
  uint32_t biggest = 0;
  for (size_t i = 0; i < futures.size(); ++i) {
    StageResult<ChunkBuffer> result = Await(futures[i]);
    ASSERT_FALSE(result.IsFailure()) << result.GetFailure().GetMessage();
    ASSERT_EQ(std::memcmp(result.GetValue().get(), all[i]->source.data(), all[i]->source.size()), 0) << i;
    // The largest compressed chunk bounds how far a request may pass the byte limit checked below.
    biggest = std::max(biggest, all[i]->compressedSize);
  }
  uint64_t total = 0;
  for (const LaidChunk& chunk : chunks_) total += chunk.compressedSize;
  // nginx logs a request when it ends, which can be after the futures are ready. Waiting for the
  // full byte count brings in the last line.
  const auto lines = WaitForRangeBytes(cdn_.AccessLog(), total);
  ASSERT_FALSE(lines.empty());
  size_t fetched = 0;
  for (const AccessLine& line : lines) {
    SCOPED_TRACE(line.uri + " " + line.range);
    EXPECT_TRUE(std::find(bundlePaths_.begin(), bundlePaths_.end(), line.uri.substr(1)) != bundlePaths_.end());
    EXPECT_EQ(line.status, 206);
    const auto ranges = HeaderRanges(line.range);
    EXPECT_EQ(ranges.size(), 1u);  // every chunk asked: one contiguous range per request
    uint64_t bytes = 0;
    for (auto [first, last] : ranges) bytes += last - first + 1;
    // A chunk is added as long as the download is still below 2 MiB, so the sum passes that by
    // less than one chunk.
    EXPECT_LT(bytes, 2 * kMiB + biggest);
    fetched += bytes;
  }
  EXPECT_EQ(fetched, total);  // each chunk once
}

TEST_F(ChunkDownloaderNginxTest, RawChunksWithGapsComeInMultiRangeRequests) {
  ASSERT_NO_FATAL_FAILURE(BuildRelease());
  Start();
  std::vector<const LaidChunk*> some;
  // Skipping every second chunk leaves a gap after each one asked for. At 24 chunks to a bundle
  // that is up to 12 separate ranges per bundle.
  for (size_t i = 0; i < chunks_.size(); i += 2) some.push_back(&chunks_[i]);
  auto futures = Ask(some, false);
  uint64_t asked = 0;
  for (size_t i = 0; i < futures.size(); ++i) {
    StageResult<ChunkBuffer> result = Await(futures[i]);
    ASSERT_FALSE(result.IsFailure()) << result.GetFailure().GetMessage();
    // Without decompression the chunk must equal the bundle's own bytes at its offset.
    const std::vector<uint8_t> file = BundleFile(some[i]->bundlePath);
    ASSERT_EQ(std::memcmp(result.GetValue().get(), file.data() + some[i]->offset, some[i]->compressedSize), 0) << i;
    asked += some[i]->compressedSize;
  }
  // Every request is logged once the chunks' bytes are: later lines would
  // be the unknown id's.
  const auto lines = WaitForRangeBytes(cdn_.AccessLog(), asked);
  ASSERT_GE(RangeBytes(lines), asked);
  size_t multi = 0;
  for (const AccessLine& line : lines) {
    const auto ranges = HeaderRanges(line.range);
    EXPECT_LE(ranges.size(), 16u);
    // One request with several ranges is enough to show that gaps do not force a request each.
    multi += ranges.size() > 1 ? 1 : 0;
  }
  EXPECT_GT(multi, 0u);

  // An id the release lacks fails at once and asks nothing.
  const uint64_t unknown[] = {0x0123456789ABCDEF};
  auto failed = stage_->DownloadChunks(unknown, 0, true);
  ASSERT_EQ(failed[0].wait_for(0s), std::future_status::ready);
  EXPECT_STREQ(failed[0].get().GetFailure().GetMessage(), "Unknown chunk");
  // Waits 300 ms for one line more than there were; the count must not have moved.
  EXPECT_EQ(Testing::WaitForAccessLog(cdn_.AccessLog(), lines.size() + 1, 300).size(), lines.size());
}

TEST_F(ChunkDownloaderNginxTest, CorruptChunkIsFetchedAgainUntilItsRetriesAreUsed) {
  ASSERT_NO_FATAL_FAILURE(BuildRelease());
  const LaidChunk& chunk = chunks_[5];
  const std::vector<uint8_t> good = BundleFile(chunk.bundlePath);
  std::vector<uint8_t> bad = good;
  // One flipped bit leaves the length right, so the transfer succeeds and only the stage's check
  // of the chunk can notice. Whether decompression or the id check trips depends on where the bit
  // lands, hence the two messages accepted below.
  bad[chunk.offset + chunk.compressedSize / 2] ^= 0x01;
  Serve(chunk.bundlePath, bad);
  for (const int32_t maxRetries : {0, 2}) {
    SCOPED_TRACE(maxRetries);
    TearDown();
    // Counted once the log is quiet, so that a late line of the round before is not taken for one
    // of this round.
    const size_t before = Testing::WaitForQuietAccessLog(cdn_.AccessLog()).size();
    Start(maxRetries);
    auto futures = Ask({&chunk}, true);
    StageResult<ChunkBuffer> result = Await(futures[0]);
    ASSERT_TRUE(result.IsFailure());
    EXPECT_EQ(result.GetFailure().code, FailureCode::DownloadedCorruptData);
    const std::string message = result.GetFailure().GetMessage();
    const std::string id = Format("%1$016llX", chunk.id);
    EXPECT_TRUE(message.starts_with("Error decompressing chunk " + id + ": ") ||
                message.starts_with("Error verifying chunk " + id + ": Invalid ID "))
        << message;
    // One first attempt plus the retries: 1 request for 0 retries, 3 for 2. Only attempts that are
    // followed by a retry log a warning; the last failure goes to the future.
    auto lines = Testing::WaitForAccessLog(cdn_.AccessLog(), before + maxRetries + 1);
    lines.erase(lines.begin(), lines.begin() + static_cast<ptrdiff_t>(before));
    EXPECT_EQ(Fetches(lines, chunk), static_cast<size_t>(maxRetries + 1));
    EXPECT_EQ(Messages(kPatchLogWarning).size(), static_cast<size_t>(maxRetries));
    EXPECT_EQ(harness_->Events("chunk_downloader.chunk_download_retried").size(), static_cast<size_t>(maxRetries));
  }

  // Unlimited retries go on until the server has the right bytes.
  TearDown();
  const size_t before = Testing::WaitForQuietAccessLog(cdn_.AccessLog()).size();
  Start(-1);
  auto futures = Ask({&chunk}, true);
  // Three further requests with the chunk still unanswered show that the stage keeps asking.
  ASSERT_GE(Testing::WaitForAccessLog(cdn_.AccessLog(), before + 3, 10000).size(), before + 3);
  EXPECT_NE(futures[0].wait_for(0s), std::future_status::ready);
  Serve(chunk.bundlePath, good);
  StageResult<ChunkBuffer> result = Await(futures[0]);
  ASSERT_FALSE(result.IsFailure()) << result.GetFailure().GetMessage();
  EXPECT_EQ(std::memcmp(result.GetValue().get(), chunk.source.data(), chunk.source.size()), 0);
}

TEST_F(ChunkDownloaderNginxTest, MissingAndTruncatedBundlesFailTheirChunks) {
  ASSERT_NO_FATAL_FAILURE(BuildRelease());
  // The first bundle gone: each chunk gets the download's failure.
  std::filesystem::remove(cdn_.Root() + "/" + bundlePaths_[0]);
  // The Downloader gets one retry of its own here, so a failing download shows up twice on the
  // wire.
  Start(2, 5.0, 1);
  auto missing = Ask({&chunks_[0], &chunks_[1]}, true);
  std::string failure;
  for (ChunkFuture& future : missing) {
    StageResult<ChunkBuffer> result = Await(future);
    ASSERT_TRUE(result.IsFailure());
    EXPECT_EQ(result.GetFailure().code, FailureCode::DownloaderServerError);  // HTTP 404
    // Kept to compare with the stage's error line at the end, which must carry the same text.
    failure = result.GetFailure().GetMessage();
  }
  // The last chunk of the second bundle cut short on the server.
  const std::string& second = bundlePaths_[1];
  // Chunks are in bundle order, so the final match is the bundle's last one. Cutting there leaves
  // the others whole.
  const LaidChunk* last = nullptr;
  for (const LaidChunk& chunk : chunks_) {
    if (chunk.bundlePath == second) last = &chunk;
  }
  std::vector<uint8_t> file = BundleFile(second);
  // A range that runs past the end of the file is answered with what there is, so the reply is
  // valid HTTP but too short.
  file.resize(last->offset + last->compressedSize / 2);
  Serve(second, file);
  auto cut = Ask({last}, true);
  StageResult<ChunkBuffer> result = Await(cut[0]);
  ASSERT_TRUE(result.IsFailure());
  EXPECT_NE(std::string(result.GetFailure().GetMessage()).find("Server only sent"), std::string::npos)
      << result.GetFailure().GetMessage();
  EXPECT_EQ(Fetches(Testing::WaitForAccessLog(cdn_.AccessLog(), 4), *last), 2u);  // the Downloader retried
  // The error line may be written after the futures are answered; Stop makes sure it is there.
  stage_->Stop();
  const auto errors = Messages(kPatchLogError);
  // The two chunks are neighbours, hence one range. substr(8, 16) skips "bundles/" and takes the
  // bundle's 16-digit id.
  const std::string prefix = Format("%1$u-byte 1-range download for 2 chunks from bundle ",
                                    chunks_[0].compressedSize + chunks_[1].compressedSize) +
                             bundlePaths_[0].substr(8, 16) + " failed: ";
  EXPECT_TRUE(std::find(errors.begin(), errors.end(), prefix + failure) != errors.end())
      << (errors.empty() ? "" : errors[0]);
}

// Answers of the bundles at 32 KiB/s: one download of two chunks takes
// about 3.6 seconds.
class ChunkDownloaderSlowNginxTest : public ChunkDownloaderNginxTest {
 protected:
  ChunkDownloaderSlowNginxTest() : ChunkDownloaderNginxTest({"--location-limit", "/bundles/=32k"}) {}
};

TEST_F(ChunkDownloaderSlowNginxTest, SlowDownloadGetsTwoRedundantCopiesAndTheFirstDecides) {
  ASSERT_NO_FATAL_FAILURE(BuildRelease());
  // The copies' delay shortened from 5 s to keep the test quick; each copy
  // ends 1.2 s after the one before it, time enough to cancel them on a
  // loaded machine.
  Start(2, 1.2);
  // With copies sent about 1.2 s and 2.4 s in, both are under way before the original ends at
  // about 3.6 s.
  auto futures = Ask({&chunks_[0], &chunks_[1]}, true);
  for (size_t i = 0; i < 2; ++i) {
    StageResult<ChunkBuffer> result = Await(futures[i]);
    ASSERT_FALSE(result.IsFailure()) << result.GetFailure().GetMessage();
    EXPECT_EQ(std::memcmp(result.GetValue().get(), chunks_[i].source.data(), chunks_[i].source.size()), 0);
  }
  // The chunks are answered as their bytes arrive, a moment before the first
  // copy ends and cancels the others.
  const char* const cancelling = "Cancelling 2 redundant downloads after completion of ";
  EXPECT_TRUE(harness_->WaitForMessage(cancelling, 10000));
  stage_->Stop();
  const auto lines = Testing::WaitForAccessLog(cdn_.AccessLog(), 3);
  // The original and two copies. Fatal, because the entries are indexed below.
  ASSERT_EQ(lines.size(), 3u);  // never a fourth
  // The copies ended early: nginx logs what it had sent of each.
  const uint64_t length = chunks_[0].compressedSize + chunks_[1].compressedSize;
  std::vector<uint64_t> sent;
  for (const AccessLine& line : lines) {
    EXPECT_EQ(line.uri, "/" + bundlePaths_[0]);
    EXPECT_EQ(line.range, lines[0].range);
    sent.push_back(line.bytes);
  }
  // The log's order depends on which request ended first, so the sizes are sorted: two partial
  // answers, then the complete one.
  std::sort(sent.begin(), sent.end());
  EXPECT_LT(sent[0], length);
  EXPECT_LT(sent[1], length);
  EXPECT_EQ(sent[2], length);
  const std::string text = harness_->Messages();
  // The first and the last occurrence differ only if the line was logged at least twice.
  EXPECT_NE(text.find("Issuing redundant "), text.rfind("Issuing redundant "));
  EXPECT_NE(text.find(cancelling), std::string::npos) << text;
}

}  // namespace
}  // namespace Kest
