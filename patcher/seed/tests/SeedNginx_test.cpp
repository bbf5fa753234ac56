// Seeding end to end: a release's bundles served by nginx, fetched through
// the Downloader stage and the chunk downloader into a seed directory on
// disk, then read back by a seed downloader.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "patcher/base/PosixFileSystem.h"
#include "patcher/download/tests/DownloaderHarness.h"
#include "patcher/download/tests/NginxCdn.h"
#include "patcher/pipeline/ChunkDownloader.h"
#include "patcher/pipeline/tests/ChunkRelease.h"
#include "patcher/seed/SeedDownloader.h"
#include "patcher/seed/tests/FakeChunkSource.h"
#include "tests/PeerProcess.h"

namespace Kest {
namespace {

using namespace std::chrono_literals;
using PipelineTesting::ChunkSpec;
using PipelineTesting::TestChunk;
using SeedTesting::EventsNamed;
using Testing::AccessLine;
using Testing::DownloaderHarness;
using Testing::NginxCdn;

// Chunks of half random, half compressible bytes, so compressed sizes differ.
std::vector<ChunkSpec> MixedChunks(size_t count, uint32_t seed) {
  // Chunk i gets 20000 + 997 * i bytes made from its own seed, so both length and content differ
  // within a bundle. With seed 50, chunk 2 has 21994 bytes, text from seed 52 and noise from seed
  // 1052. The fixture's three calls use seeds 1 to 12, 50 to 58 and 90 to 96, which don't overlap,
  // so no chunk repeats another's input.
  std::vector<ChunkSpec> specs;
  for (size_t i = 0; i < count; ++i) {
    const uint32_t s = seed + static_cast<uint32_t>(i);
    std::vector<uint8_t> bytes = PipelineTesting::TextLikeBytes(20000 + 997 * i, s);
    const std::vector<uint8_t> noise = PipelineTesting::RandomBytes(bytes.size(), s + 1000);
    // Only the even offsets take noise; the odd ones keep the text and so stay compressible.
    for (size_t k = 0; k < bytes.size(); k += 2) bytes[k] = noise[k];
    specs.push_back({std::move(bytes)});
  }
  return specs;
}

// Checks every bundle file of `directory` with python3-xxhash: the file's
// name and footer id equal the chain over its table's chunk ids and the
// runtime libzstd's version number. Prints one line per bad file, then
// "checked N".
constexpr char kBundleIdCheck[] = R"(
import ctypes, os, struct, sys, xxhash
version = ctypes.CDLL('libzstd.so.1').ZSTD_versionNumber()
directory = sys.argv[1]
names = sorted(n for n in os.listdir(directory) if n.endswith('.bundle'))
for name in names:
    data = open(os.path.join(directory, name), 'rb').read()
    bundle_id, count, major, minor, magic = struct.unpack('<QIBB2x4s', data[-20:])
    table = data[len(data) - 20 - 16 * count:-20]
    ids = [struct.unpack_from('<Q', table, 16 * i)[0] for i in range(count)]
    h1 = xxhash.xxh64(b''.join(struct.pack('<Q', i) for i in ids), seed=0).intdigest()
    h2 = xxhash.xxh64(struct.pack('<I', version), seed=h1).intdigest()
    expected = xxhash.xxh64(b'\x00', seed=h2).intdigest()
    if magic != b'KBUN' or (major, minor) != (1, 0) or bundle_id != expected or name != '%016X.bundle' % expected:
        print('bad', name)
print('checked', len(names))
)";

// Puts the bundles of a generated three-bundle release under an nginx root and builds a chunk
// downloader that fetches ranges of them through the Downloader. Tests fill the seed directory
// from that stage, then call InstallAll to read the chunks back and compare them with the release
// in memory.
class SeedNginxTest : public ::testing::Test {
 protected:
  SeedNginxTest()
      : release_(PipelineTesting::BuildRelease({MixedChunks(12, 1), MixedChunks(9, 50), MixedChunks(7, 90)})),
        cdn_(std::make_unique<NginxCdn>()) {
    std::filesystem::create_directories(cdn_->Root() + "/bundles");
    for (const auto& bundle : release_.bundles) {
      cdn_->Put(bundle.Path(), std::string(bundle.file.begin(), bundle.file.end()));
    }
    // Without retries a failed request shows up as a failure. A silent repeat would also add a
    // line to the access log, whose lines the test counts.
    harness_ = std::make_unique<DownloaderHarness>([](PatchDownloader::Options& o) { o.requestOptions.retries = 0; });
    ChunkDownloaderOptions options;
    options.logger = harness_->options.logger;
    stage_ = std::make_unique<ChunkDownloader>(*release_.manifest, options,
                                               BundleRangeDownloads(*harness_->downloader, cdn_->Url("/")));
    seed_ = work_.File("seed");
  }
  ~SeedNginxTest() override { StopServer(); }

  // The order matters: the stage's range downloads refer to the harness's downloader, and that
  // downloader talks to the server, so each goes before what it uses. Resetting an empty pointer
  // does nothing, so the destructor can call this again after a test already has. Afterwards
  // harness_ is null, and its log and logger can't be used.
  void StopServer() {
    stage_.reset();
    harness_.reset();
    cdn_.reset();
  }

  std::vector<uint64_t> AllIds() const {
    std::vector<uint64_t> ids;
    for (const TestChunk* chunk : release_.Chunks()) ids.push_back(chunk->id);
    return ids;
  }
  // Throws on an unknown id, so a wrong id fails the test at once. The reference leads into
  // release_ and stays valid as long as the fixture.
  const TestChunk& Chunk(uint64_t id) const {
    for (const TestChunk* chunk : release_.Chunks()) {
      if (chunk->id == id) return *chunk;
    }
    throw std::runtime_error("no such chunk");
  }
  // The leading slash makes the path comparable with the URI in an access log line. An unknown id
  // gives an empty string, which matches no request.
  std::string ServerPath(uint64_t id) const {
    for (const auto& bundle : release_.bundles) {
      for (const TestChunk& chunk : bundle.chunks) {
        if (chunk.id == id) return "/" + bundle.Path();
      }
    }
    return "";
  }

  // Every chunk through a seed downloader over the seed directory.
  void InstallAll(ChunkSourceFunction fallback, PatchLogger logger) {
    // The directory is listed anew on each call, so edits a test made to the seed files since the
    // last call are seen. A failed ASSERT here leaves only this helper, which is why callers wrap
    // it in ASSERT_NO_FATAL_FAILURE.
    auto listed = ListLocalBundles(logger, fs_, seed_, nullptr);
    ASSERT_FALSE(listed.IsFailure()) << listed.GetFailure().GetMessage();
    SeedSourceSettings settings;
    settings.logger = logger;
    SeedDownloader downloader(fs_, *release_.manifest, seed_, std::move(listed.GetValue()), std::move(fallback),
                              settings, nullptr);
    const std::vector<uint64_t> ids = AllIds();
    // All chunks are requested in one call, and futures[i] is taken to belong to ids[i].
    std::vector<ChunkFuture> futures = downloader.GetChunks(ids, 0);
    for (size_t i = 0; i < ids.size(); ++i) {
      // The time limit turns a chunk that never arrives into a failed test instead of a hang.
      ASSERT_EQ(futures[i].wait_for(30s), std::future_status::ready);
      auto result = TakeStageResult(futures[i]);
      ASSERT_FALSE(result.IsFailure()) << result.GetFailure().GetMessage();
      const TestChunk& chunk = Chunk(ids[i]);
      // The comparison is with the chunk's plain data, not with the stored form that the server
      // and the seed files hold.
      EXPECT_EQ(std::memcmp(result.GetValue().get(), chunk.data.data(), chunk.data.size()), 0);
    }
  }

  PipelineTesting::TestRelease release_;
  Testing::ScratchFolder work_;
  std::unique_ptr<NginxCdn> cdn_;
  std::unique_ptr<DownloaderHarness> harness_;
  std::unique_ptr<ChunkDownloader> stage_;
  PosixFileSystem fs_;
  std::string seed_;
};

TEST_F(SeedNginxTest, ASeededReleaseInstallsWithoutTheServer) {
  uint64_t total = 0;
  for (const TestChunk* chunk : release_.Chunks()) total += chunk->stored.size();
  SeedContext context;
  // A quarter of the stored bytes per bundle forces a split: three bundles could hold at most
  // three quarters of the total, so the 28 chunks need at least four.
  context.maxBundleSize = static_cast<uint32_t>(total / 4);
  context.fileSystem = &fs_;
  context.logger = harness_->options.logger;
  context.manifest = release_.manifest.get();
  // The lambda reaches the stage through the fixture, so the context can fetch chunks only until
  // StopServer has run.
  context.chunkSource = [this](std::span<const uint64_t> ids, uint8_t priority) {
    return stage_->DownloadChunks(ids, priority, false);
  };
  auto bundles = BuildSeedBundles(context, AllIds());
  ASSERT_FALSE(bundles.IsFailure());
  ASSERT_GE(bundles.GetValue().size(), 4u);
  CancellationToken token;
  auto written = WriteSeedBundles(context, seed_, bundles.GetValue(), &token);
  ASSERT_FALSE(written.IsFailure()) << written.GetFailure().GetMessage();
  EXPECT_EQ(EventsNamed(harness_->log, "seeder.bundle_written").size(), bundles.GetValue().size());

  const Testing::ProcessRun check = Testing::RunProcess({"/usr/bin/python3", "-c", kBundleIdCheck, seed_}, 30000);
  // The script prints a line for each bad file before its count, so an exact match also proves
  // that no file was bad and that the file count equals the bundle count.
  EXPECT_EQ(check.output, "checked " + std::to_string(bundles.GetValue().size()) + "\n");

  // Every chunk lies in the seed with the server's bytes.
  PatchLogger quiet;
  auto listed = ListLocalBundles(quiet, fs_, seed_, nullptr);
  ASSERT_FALSE(listed.IsFailure());
  // The listing is keyed by chunk id, so equal sizes, together with the lookup of each id below,
  // mean that no chunk of the release is missing.
  ASSERT_EQ(listed.GetValue().size(), AllIds().size());
  for (const auto& [id, seeded] : listed.GetValue()) {
    const std::string file = Testing::ReadWholeFile(*seeded.path);
    const TestChunk& chunk = Chunk(id);
    ASSERT_EQ(seeded.entry.compressedSize, chunk.stored.size());
    EXPECT_EQ(file.compare(seeded.offset, chunk.stored.size(), reinterpret_cast<const char*>(chunk.stored.data()),
                           chunk.stored.size()),
              0);
  }

  // A byte flipped in one seeded chunk: that chunk alone comes from nginx.
  const uint64_t flippedId = AllIds()[13];
  // This reference points into the listing above, which must stay alive and unmoved until the file
  // is restored. InstallAll makes a listing of its own and moves only that one.
  const SeededChunk& flipped = listed.GetValue().at(flippedId);
  const std::string original = Testing::ReadWholeFile(*flipped.path);
  std::string broken = original;
  // One bit changes and the length stays, so the chunk is still listed at the same offset and only
  // a check of its content can tell that it is damaged.
  broken[flipped.offset + 7] ^= 0x01;
  // The temporary stream closes at the end of the statement, so the whole file is on disk before
  // the next step reads it.
  std::ofstream(*flipped.path, std::ios::binary) << broken;
  // Building the seed has already left requests in the log. Their number is taken once the log is
  // quiet, so that the line added by the install can be told apart.
  const size_t logged = Testing::WaitForQuietAccessLog(cdn_->AccessLog()).size();
  ASSERT_NO_FATAL_FAILURE(InstallAll(stage_->AsChunkSource(), harness_->options.logger));
  // nginx may write the line after the client has its answer, hence the wait for one more line.
  const std::vector<AccessLine> lines = Testing::WaitForAccessLog(cdn_->AccessLog(), logged + 1);
  ASSERT_EQ(lines.size(), logged + 1);
  const TestChunk& chunk = Chunk(flippedId);
  EXPECT_EQ(lines.back().uri, ServerPath(flippedId));
  // Byte ranges include their last byte: a chunk of 300 stored bytes at offset 500 is requested as
  // bytes=500-799. The logged value keeps its quotes.
  EXPECT_EQ(lines.back().range,
            "\"bytes=" + std::to_string(chunk.offset) + "-" + std::to_string(chunk.offset + chunk.stored.size() - 1) +
                "\"");

  // With the server gone every chunk still arrives, from the seed alone.
  std::ofstream(*flipped.path, std::ios::binary) << original;
  // The damaged file has to be whole again by now, as there is no server left to replace its
  // chunk. The harness's log goes too, so a separate one records the second install.
  StopServer();
  PatcherTesting::RecordingCallback log;
  SeedTesting::FakeChunkSource nothing;
  // The fallback only records whether it was asked. Verbosity 2 lets the detail events through,
  // among them the one for completed seed reads.
  ASSERT_NO_FATAL_FAILURE(InstallAll(nothing.Function(), PatchLogger{log.Callback(), 2}));
  EXPECT_TRUE(nothing.Calls().empty());
  EXPECT_FALSE(EventsNamed(log, "seed_downloader.seeded_read_completed").empty());
}

}  // namespace
}  // namespace Kest
