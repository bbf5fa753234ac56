// Seeds end to end against nginx serving a release made by the release
// builder: `patchctl install --seed DIR` over copies of the server's
// bundles, and a seed written in process from a plan against an empty
// database, as the seed job makes it, then installed from.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "patcher/base/PosixFileSystem.h"
#include "patcher/database/PatchDatabase.h"
#include "patcher/download/tests/DownloaderHarness.h"
#include "patcher/download/tests/NginxCdn.h"
#include "patcher/install/UpdatePlan.h"
#include "patcher/pipeline/ChunkDownloader.h"
#include "patcher/seed/SeedBundles.h"
#include "patcher/seed/tests/FakeChunkSource.h"
#include "patcher/tests/PatchctlFixture.h"
#include "tests/PeerProcess.h"

namespace Kest {
namespace {

namespace fs = std::filesystem;

using PatchctlTesting::Occurrences;

// A tree of three files cut into 256 KiB chunks, 4 chunks to a bundle.
class PatchctlSeedTest : public ::testing::Test {
 protected:
  // Makes a key pair, a tree and a release from it under the server's root, then reads the
  // builder's layout file to learn where each chunk lies.
  void SetUp() override {
    const auto made = PatchctlTesting::MakeSigningPair(work_.File("key.pem"), work_.File("pub.pem"));
    ASSERT_EQ(made.status, 0) << made.output;
    const std::string tree = work_.File("tree");
    // A fixed seed gives the same tree on every run, and random bytes hardly compress, so the
    // chunks stay near their full size.
    std::mt19937 engine(7);
    // With at most 262,144 bytes to a chunk these need at least 6, 4 and 1 chunks, 11 together,
    // which at four to a bundle makes three bundles.
    for (auto [name, size] : {std::pair<const char*, size_t>{"a", 1500000}, {"d/b", 900000}, {"c", 70000}}) {
      std::string bytes(size, '\0');
      for (char& c : bytes) c = static_cast<char>(engine());
      // A stream does not create folders, and "d/b" needs one below the tree.
      fs::create_directories(fs::path(tree + "/" + name).parent_path());
      std::ofstream(tree + "/" + name, std::ios::binary) << bytes;
    }
    std::ofstream(work_.File("desc.json"))
        << R"({"chunking_parameter_sets":[{"id":0,"version":2,"min":65536,"avg":262144,"max":262144}],)"
        << R"("files":[{"path":"a"},{"path":"d/b"},{"path":"c"}]})";
    const auto run = PatchctlTesting::BuildRelease(work_.Path(), tree, cdn_->Root(), 4);
    ASSERT_EQ(run.status, 0) << run.output;
    // The builder's output starts with the 16 characters of the release id, which also name the
    // manifest file.
    releaseId_ = run.output.substr(0, 16);
    rapidjson::Document layout;
    layout.Parse(Testing::ReadWholeFile(work_.File("layout.json")).c_str());
    ASSERT_FALSE(layout.HasParseError());
    for (const auto& bundle : layout["bundles"].GetArray()) {
      const std::string name = std::string(bundle["id"].GetString()) + ".bundle";
      bundles_.push_back(name);
      for (const auto& chunk : bundle["chunks"].GetArray()) {
        // Ids stand in the layout as hexadecimal text, hence base 16; offset and size describe the
        // compressed bytes inside the bundle file.
        chunks_.push_back({name, chunk["offset"].GetUint64(), chunk["compressed_size"].GetUint64(),
                           std::stoull(chunk["id"].GetString(), nullptr, 16)});
      }
    }
    // The first test splits the bundles over two seeds that overlap in one, and each seed needs a
    // bundle of its own.
    ASSERT_GE(bundles_.size(), 3u);
    // The manifest's local copy, so an install needs no server for it.
    fs::copy_file(cdn_->Root() + "/releases/" + releaseId_ + ".manifest", work_.File("local.manifest"));
    fs::create_directories(work_.File("root"));
  }

  // Copies the server's bundles `first` to `last` (exclusive) into `seed`.
  void Seed(const std::string& seed, size_t first, size_t last) {
    fs::create_directories(seed);
    for (size_t i = first; i < last; ++i) {
      // copy_file throws when the target exists, so a directory is seeded once per test.
      fs::copy_file(cdn_->Root() + "/bundles/" + bundles_[i], seed + "/" + bundles_[i]);
    }
  }

  // Runs the real program. No retries, so a request that cannot be served fails at once, and
  // verbosity 2, so the output holds the events the tests count.
  Testing::ProcessRun Install(const std::vector<std::string>& seeds) {
    std::vector<std::string> args = {"/usr/bin/env", "TMPDIR=" + work_.Path(), KEST_PATCHCTL, "install",
                                     "--manifest-url", manifestUrl_, "--manifest", work_.File("local.manifest"),
                                     "--root", work_.File("root"), "--db", work_.File("patch.db"), "--key",
                                     work_.File("pub.pem"), "--retries", "0", "--verbosity", "2"};
    for (const std::string& seed : seeds) {
      args.push_back("--seed");
      args.push_back(seed);
    }
    return Testing::RunProcess(args, 120000);
  }

  void ExpectInstalled() {
    // diff -r ends with 0 when both trees have the same names and bytes, so a file left over in
    // the root fails this as well as a missing one.
    const auto diff = Testing::RunProcess({"/usr/bin/diff", "-r", work_.File("tree"), work_.File("root")}, 30000);
    EXPECT_EQ(diff.status, 0) << diff.output;
  }

  struct Chunk {
    std::string bundle;
    uint64_t offset = 0;
    uint64_t size = 0;
    uint64_t id = 0;
  };

  Testing::ScratchFolder work_;
  // Declared before manifestUrl_, whose initializer asks it for a URL. It is a pointer so that a
  // test can stop the server with reset().
  std::unique_ptr<Testing::NginxCdn> cdn_ = std::make_unique<Testing::NginxCdn>();
  // Just the folder's URL at first: the release id is known after SetUp, and each test appends it.
  std::string manifestUrl_ = cdn_->Url("/releases/");
  std::string releaseId_;
  std::vector<std::string> bundles_;
  std::vector<Chunk> chunks_;  // in bundle order
};

TEST_F(PatchctlSeedTest, InstallsFromSeedsWithTheServerStopped) {
  manifestUrl_ += releaseId_ + ".manifest";
  // Two seed directories share the bundles; one bundle is in both.
  Seed(work_.File("seed1"), 0, 2);
  // seed1 holds bundles 0 and 1 and seed2 holds 1 to the last, so bundle 1 is found twice.
  Seed(work_.File("seed2"), 1, bundles_.size());
  // From here on a chunk that the seeds do not deliver cannot come from anywhere, so a successful
  // install proves that they held everything.
  cdn_.reset();
  const auto run = Install({work_.File("seed1"), work_.File("seed2")});
  ASSERT_EQ(run.status, 0) << run.output;
  ExpectInstalled();
  EXPECT_GE(Occurrences(run.output, "\"seed_downloader.seeded_read_completed\""), 1u) << run.output;
  EXPECT_EQ(Occurrences(run.output, "range_request"), 0u) << run.output;

  // A seed "directory" that is a file ends the install before it starts.
  fs::remove_all(work_.File("root"));
  // An empty root again, so the failure below has nothing to do with installed files.
  fs::create_directories(work_.File("root"));
  const auto file = Install({work_.File("local.manifest")});
  EXPECT_EQ(file.status, 1) << file.output;
  EXPECT_EQ(Occurrences(file.output, "Error creating seed downloader: Error finding seeded chunks in path " +
                                   work_.File("local.manifest") + ": Error listing directory"),
            1u)
      << file.output;
}

TEST_F(PatchctlSeedTest, AFlippedSeededByteFetchesThatChunkAlone) {
  manifestUrl_ += releaseId_ + ".manifest";
  Seed(work_.File("seed"), 0, bundles_.size());
  // With four chunks to a bundle, index 5 is the second chunk of the second bundle, so the
  // expected range starts inside the file and not at byte 0.
  const Chunk& broken = chunks_[5];
  {
    std::fstream file(work_.File("seed/" + broken.bundle), std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(static_cast<std::streamoff>(broken.offset + broken.size / 2));
    // One flipped bit in the middle of the data leaves the footer, the table and the sizes intact:
    // the bundle still lists, and the damage shows when the chunk is verified.
    const char byte = static_cast<char>(file.get() ^ 0x10);
    // The get moved the file position past the byte, and a stream needs a seek between reading and
    // writing.
    file.seekp(static_cast<std::streamoff>(broken.offset + broken.size / 2));
    file.put(byte);
  }
  // Setup requests may still be on their way into the log, so the count is taken once it is quiet.
  const size_t logged = Testing::WaitForQuietAccessLog(cdn_->AccessLog()).size();
  const auto run = Install({work_.File("seed")});
  ASSERT_EQ(run.status, 0) << run.output;
  ExpectInstalled();
  const auto lines = Testing::WaitForAccessLog(cdn_->AccessLog(), logged + 1);
  ASSERT_EQ(lines.size(), logged + 1);
  EXPECT_EQ(lines.back().uri, "/bundles/" + broken.bundle);
  // The end of an HTTP range is inclusive: a chunk of 50 bytes at offset 100 is asked as
  // bytes=100-149.
  EXPECT_EQ(lines.back().range, "\"bytes=" + std::to_string(broken.offset) + "-" +
                                    std::to_string(broken.offset + broken.size - 1) + "\"");
}

TEST_F(PatchctlSeedTest, ASeedPlannedAgainstAnEmptyDatabaseInstallsWithoutTheServer) {
  manifestUrl_ += releaseId_ + ".manifest";
  const std::string bytes = Testing::ReadWholeFile(work_.File("local.manifest"));
  auto manifest = ReadManifest(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), nullptr);
  ASSERT_FALSE(manifest.IsFailure()) << manifest.GetFailure().GetMessage();
  // With nothing recorded as installed, the plan has to download every chunk of the release, which
  // the size check below confirms.
  auto database = OpenPatchDatabase(":memory:", {});
  ASSERT_FALSE(database.IsFailure()) << database.GetFailure().GetMessage();
  auto plan = CreateUpdatePlan(*database.GetValue(), *manifest.GetValue(), PlannerOptions{});
  ASSERT_FALSE(plan.IsFailure()) << plan.GetFailure().GetMessage();
  ASSERT_TRUE(plan.GetValue());
  const std::vector<uint64_t>& selected = plan.GetValue()->downloads;
  ASSERT_EQ(selected.size(), chunks_.size());

  {
    // The inner block ends the downloader and the stage before the server is stopped.
    Testing::DownloaderHarness harness([](PatchDownloader::Options& o) { o.requestOptions.retries = 0; });
    ChunkDownloaderOptions options;
    options.logger = harness.options.logger;
    const std::string base = cdn_->Url("/");
    ChunkDownloader stage(*manifest.GetValue(), options, BundleRangeDownloads(*harness.downloader, base));
    PosixFileSystem fs;
    SeedContext context;
    // Two full chunks are about 524,288 bytes, below this, so a third joins before the group
    // closes: these bundles are cut differently from the server's.
    context.maxBundleSize = 600000;
    context.fileSystem = &fs;
    context.logger = harness.options.logger;
    context.manifest = manifest.GetValue().get();
    context.chunkSource = [&](std::span<const uint64_t> ids, uint8_t priority) {
      return stage.DownloadChunks(ids, priority, false);
    };
    auto bundles = BuildSeedBundles(context, selected);
    ASSERT_FALSE(bundles.IsFailure());
    CancellationToken token;
    auto written = WriteSeedBundles(context, work_.File("seed"), bundles.GetValue(), &token);
    ASSERT_FALSE(written.IsFailure()) << written.GetFailure().GetMessage();
    EXPECT_EQ(SeedTesting::EventsNamed(harness.log, "seeder.bundle_written").size(), bundles.GetValue().size());

    // Each file is named by its id and holds its chunks, together every
    // selected chunk.
    auto listed = ListLocalBundles(PatchLogger{}, fs, work_.File("seed"), nullptr);
    ASSERT_FALSE(listed.IsFailure());
    // The map holds one place per chunk id, so equal sizes mean that no selected chunk is missing.
    EXPECT_EQ(listed.GetValue().size(), selected.size());
    for (const SeedBundle& bundle : bundles.GetValue()) {
      const std::string file = work_.File("seed/" + SeedBundleFileName(bundle.bundleId));
      auto handle = fs.OpenForRead(file);
      ASSERT_FALSE(handle.IsFailure()) << file;
      auto table = ReadBundleFooter(fs, handle.GetValue(), fs::file_size(file));
      fs.CloseFile(handle.GetValue());
      ASSERT_FALSE(table.IsFailure()) << table.GetFailure().GetMessage();
      // The id is computed again from the table read off the disk, which ties the file's name to
      // the chunks in it.
      EXPECT_EQ(SeedBundleId(table.GetValue()), bundle.bundleId);
    }
  }
  cdn_.reset();
  const auto run = Install({work_.File("seed")});
  ASSERT_EQ(run.status, 0) << run.output;
  ExpectInstalled();
}

}  // namespace
}  // namespace Kest
