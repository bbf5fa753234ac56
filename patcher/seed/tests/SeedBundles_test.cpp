/*
 * Tests both directions of seeding: BuildSeedBundles groups chunk ids, WriteSeedBundles fetches
 * the chunks from a source and writes a file per group, and ListLocalBundles turns a directory of
 * such files back into a map from chunk id to place. The fixtures use MemoryFileSystem, whose
 * hooks, delays and faults expose the order of calls and the failure paths; other cases use real
 * files. Two tests start this same binary again as a child, told by an environment variable, to
 * read as another user or to be killed while writing.
 */
#include "patcher/seed/SeedBundles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "patcher/base/FailureCode.h"
#include "patcher/base/LittleEndian.h"
#include "patcher/base/PosixFileSystem.h"
#include "patcher/base/tests/MemoryFileSystem.h"
#include "patcher/base/tests/PatcherTestSupport.h"
#include "patcher/manifest/tests/ManifestFixture.h"
#include "foundation/tests/FilesTestSupport.h"
#include "patcher/seed/tests/FakeChunkSource.h"
#include "services/tests/HttpClientPeers.h"
#include "tests/PeerProcess.h"

namespace Kest {
namespace {

using namespace std::chrono_literals;
using PatcherTesting::DescribeField;
using PatcherTesting::FaultRule;
using PatcherTesting::FsFault;
using PatcherTesting::FsOp;
using PatcherTesting::LogRecord;
using PatcherTesting::MemoryFileSystem;
using PatcherTesting::RecordingCallback;
using SeedTesting::EventsNamed;
using SeedTesting::FakeChunkSource;

constexpr uint32_t kMiB = 1048576;
// Set for a child process, with the seed directory as the value. The test body checks its variable
// first and takes the child's part when it finds one.
constexpr char kKillChildVariable[] = "KEST_SEED_KILL_CHILD";
constexpr char kUnreadableChildVariable[] = "KEST_SEED_UNREADABLE_CHILD";

// A manifest whose chunks 1..N have the given compressed sizes (and twice
// that uncompressed), all in one bundle; no chunk data exists.
std::unique_ptr<Manifest> SizedManifest(const std::vector<uint32_t>& compressedSizes) {
  using namespace ManifestTesting;
  BodySpec body;
  body.bundles.emplace();
  // No chunks means no bundle either, so the manifest does not get a bundle with an empty chunk
  // list.
  if (!compressedSizes.empty()) body.bundles->push_back({0x77, {}});
  body.tags.emplace();
  body.files.emplace();
  body.directories = std::vector<DirectorySpec>{{0, 0, ""}};
  body.keys.emplace();
  body.chunkingParameterSets = std::vector<ParamsSpec>{{0, 2, 1024, 65536, 0xFFFFFFFFu}};
  for (size_t i = 0; i < compressedSizes.size(); ++i) {
    (*body.bundles)[0].chunks.push_back({i + 1, compressedSizes[i], compressedSizes[i] * 2});
  }
  const std::vector<uint8_t> file = BuildManifestFile(BuildBody(body));
  auto manifest = ReadManifest(file.data(), file.size(), nullptr);
  // A function that returns a value cannot use ASSERT, so a broken fixture throws, which gtest
  // reports as a failure of the running test.
  if (manifest.IsFailure()) throw std::runtime_error(manifest.GetFailure().GetMessage());
  return std::move(manifest.GetValue());
}

// The ids 1 to `count`, the ones SizedManifest gives its chunks.
std::vector<uint64_t> Ids(size_t count) {
  std::vector<uint64_t> ids(count);
  for (size_t i = 0; i < count; ++i) ids[i] = i + 1;
  return ids;
}

// Bytes of chunk `id`: a pattern that differs per chunk and per byte.
std::vector<uint8_t> ChunkBytes(uint64_t id, uint32_t size) {
  std::vector<uint8_t> bytes(size);
  // Chunk 1 starts 31, 32, 33 and chunk 2 starts 62, 63, 64. This is not compressed data: the
  // writer is expected to store the bytes as the source hands them over.
  for (uint32_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(id * 31 + i);
  return bytes;
}

std::vector<size_t> GroupSizes(const std::vector<SeedBundle>& bundles) {
  std::vector<size_t> sizes;
  for (const SeedBundle& bundle : bundles) sizes.push_back(bundle.entries.size());
  return sizes;
}

// A seeding context over a memory file system and a fake source holding
// every chunk of the manifest.
class SeedWriterTest : public ::testing::Test {
 protected:
  // A fresh file system and source; the source holds the chunks' bytes
  // unless `sizesOnly`.
  void Use(const std::vector<uint32_t>& sizes, bool sizesOnly = false) {
    // The context points at the manifest, file system and source without owning them, so all are
    // replaced together and the context is set up again. That also puts maxBundleSize back to its
    // default and drops any hook, delay or fault set on the old file system. The log and the token
    // carry on, so events add up over several calls in one test.
    manifest_ = SizedManifest(sizes);
    fs_ = std::make_unique<MemoryFileSystem>();
    source_ = std::make_unique<FakeChunkSource>();
    if (!sizesOnly) {
      for (size_t i = 0; i < sizes.size(); ++i) source_->Add(i + 1, ChunkBytes(i + 1, sizes[i]));
    }
    context_ = SeedContext{};
    context_.retryOptions = {1, 0.0};
    context_.fileSystem = fs_.get();
    context_.logger.callback = log_.Callback();
    context_.logger.verbosity = 2;
    context_.manifest = manifest_.get();
    context_.chunkSource = source_->Function();
  }
  std::vector<SeedBundle> Build(const std::vector<uint64_t>& ids) {
    auto bundles = BuildSeedBundles(context_, ids);
    EXPECT_FALSE(bundles.IsFailure());
    // After a failure the test goes on with an empty list, the failure already being recorded.
    return bundles.IsFailure() ? std::vector<SeedBundle>{} : std::move(bundles.GetValue());
  }
  std::string Write(std::vector<SeedBundle>& bundles) {
    auto written = WriteSeedBundles(context_, "/seed", bundles, &token_);
    return written.IsFailure() ? written.GetFailure().GetMessage() : "ok";
  }
  std::vector<std::string> Listing() {
    // A listing that fails counts as empty here, so an empty result can also mean that the
    // directory was not made.
    auto listed = fs_->ListFilePaths("/seed", false, false, nullptr);
    return listed.IsFailure() ? std::vector<std::string>{} : listed.GetValue();
  }

  std::unique_ptr<MemoryFileSystem> fs_;
  RecordingCallback log_;
  std::unique_ptr<FakeChunkSource> source_;
  std::unique_ptr<Manifest> manifest_;
  // Declared after what it points to, and so destroyed before it.
  SeedContext context_;
  CancellationToken token_;
};

TEST_F(SeedWriterTest, GroupsCloseWithTheChunkThatReachesTheMaximum) {
  struct Case {
    std::vector<uint32_t> sizes;
    std::vector<size_t> groups;
  };
  // A group closes once its compressed sizes reach 16 MiB. Of 100 chunks of 1 MiB, six groups take
  // 16 each and 4 remain. A 17 MiB chunk closes the group it joins, alone or after a smaller one.
  // 15 + 1 MiB is exactly the maximum, so the 1-byte chunk starts a new group; one byte less
  // leaves the group open and the third chunk joins it.
  const Case cases[] = {
      {std::vector<uint32_t>(100, kMiB), {16, 16, 16, 16, 16, 16, 4}},
      {{17 * kMiB, kMiB, kMiB}, {1, 2}},
      {{kMiB, 17 * kMiB, kMiB}, {2, 1}},
      {{15 * kMiB, kMiB, 1}, {2, 1}},
      {{15 * kMiB, kMiB - 1, 2}, {3}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    // Sizes alone are enough, which spares making 100 MiB of chunk data that grouping does not ask
    // for.
    Use(c.sizes, true);
    const std::vector<SeedBundle> bundles = Build(Ids(c.sizes.size()));
    EXPECT_EQ(GroupSizes(bundles), c.groups) << c.sizes.size() << " chunks";
    // Index of the group's first chunk: groups follow one another without gaps or reordering, so
    // chunk i of a group is number first + i.
    size_t first = 0;
    for (const SeedBundle& bundle : bundles) {
      uint64_t data = 0;
      for (size_t i = 0; i < bundle.entries.size(); ++i) {
        EXPECT_EQ(bundle.entries[i], (BundleEntry{first + i + 1, c.sizes[first + i] * 2, c.sizes[first + i]}));
        data += c.sizes[first + i];
      }
      // For 16 chunks of 1 MiB that is 16,777,216 + 256 + 20 = 16,777,492 bytes, known before
      // anything is downloaded.
      EXPECT_EQ(bundle.fileSize, data + 16 * bundle.entries.size() + 20);
      EXPECT_EQ(bundle.bundleId, SeedBundleId(bundle.entries));
      EXPECT_TRUE(bundle.chunks.empty());
      first += bundle.entries.size();
    }
  }
  EXPECT_TRUE(source_->Calls().empty()) << "grouping asks for no chunk";
  EXPECT_EQ(kMaxSeedBundleSize, 16u * kMiB);
  EXPECT_EQ(kSeedWriteAheadBytes, 64u * kMiB);
}

TEST_F(SeedWriterTest, AnIdTheManifestLacksIsRefused) {
  Use({10, 10});
  // The unknown id stands between two known ones: it fails the whole call and is not just left
  // out.
  const uint64_t ids[] = {1, 0xDEAD, 2};
  auto bundles = BuildSeedBundles(context_, ids);
  ASSERT_TRUE(bundles.IsFailure());
  EXPECT_STREQ(bundles.GetFailure().GetMessage(), "Unknown chunk 000000000000DEAD");
  EXPECT_EQ(bundles.GetFailure().code, FailureCode::CorruptData);
}

TEST(SeedBundleIdTest, ChainsTheChunkIdsTheZstdVersionAndAZeroByte) {
  const std::vector<BundleEntry> entries = {{0x1122334455667788, 5, 3}, {2, 9, 9}, {0xFFFFFFFFFFFFFFFF, 1, 1}};
  // The same chunks get another id under another zstd version, so the bundle's name changes with
  // it.
  EXPECT_NE(SeedBundleId(entries, 10504), SeedBundleId(entries, 10505));
  EXPECT_EQ(SeedBundleId(entries), SeedBundleId(entries, ZSTD_versionNumber()));
  // The order of the chunks counts too, as it decides where each one lies in the file.
  const std::vector<BundleEntry> swapped = {entries[1], entries[0], entries[2]};
  EXPECT_NE(SeedBundleId(entries, 10504), SeedBundleId(swapped, 10504));
  // The name pads the id to 16 upper-case hexadecimal digits.
  EXPECT_EQ(SeedBundleFileName(0xABC), "0000000000000ABC.bundle");

  // The same chain computed by python3-xxhash with the version number of
  // the libzstd this program runs with.
  const char* script =
      "import ctypes, ctypes.util, struct, sys, xxhash\n"
      "ids = [int(x, 16) for x in sys.argv[1:]]\n"
      "version = ctypes.CDLL('libzstd.so.1').ZSTD_versionNumber()\n"
      "h1 = xxhash.xxh64(b''.join(struct.pack('<Q', i) for i in ids), seed=0).intdigest()\n"
      "h2 = xxhash.xxh64(struct.pack('<I', version), seed=h1).intdigest()\n"
      "print('%016X' % xxhash.xxh64(b'\\x00', seed=h2).intdigest())\n";
  // The script hashes the ids as little-endian 64-bit numbers with seed 0, then the 32-bit version
  // with the first hash as seed, then one zero byte with the second. The entries' sizes take no
  // part. A machine without the xxhash module fails the test.
  std::vector<std::string> args = {"/usr/bin/python3", "-c", script};
  char hex[32];
  // Ids go over as bare hexadecimal digits, which the script's int(x, 16) reads back; the largest
  // one checks that all 64 bits survive.
  for (const BundleEntry& entry : entries) {
    std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(entry.chunkId));
    args.push_back(hex);
  }
  const Testing::ProcessRun run = Testing::RunProcess(args, 30000);
  ASSERT_EQ(run.status, 0) << run.output;
  // The newline is the one that print adds.
  std::snprintf(hex, sizeof hex, "%016llX\n", static_cast<unsigned long long>(SeedBundleId(entries)));
  EXPECT_EQ(run.output, hex);
}

TEST_F(SeedWriterTest, WritesEachGroupAsABundleFileThatListsBack) {
  Use({700, 300, 50, 1000, 999, 1, 2000});
  context_.maxBundleSize = 1000;
  // The given order decides the groups, not the ids. With a maximum of 1000, chunks 3, 1 and 2 add
  // up to 50 + 700 + 300 = 1050 and close the first; chunk 7 with 2000 and chunk 4 with exactly
  // 1000 each stand alone; chunks 5 and 6 make 999 + 1.
  const std::vector<uint64_t> ids = {3, 1, 2, 7, 4, 5, 6};
  std::vector<SeedBundle> bundles = Build(ids);
  ASSERT_EQ(GroupSizes(bundles), (std::vector<size_t>{3, 1, 1, 2}));
  ASSERT_EQ(Write(bundles), "ok");

  std::vector<std::string> expected;
  for (const SeedBundle& bundle : bundles) expected.push_back(SeedBundleFileName(bundle.bundleId));
  // The names come from hashes, so their order has nothing to do with the order of writing; the
  // listing is in name order.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Listing(), expected);

  auto listed = ListLocalBundles(context_.logger, *fs_, "/seed", nullptr);
  ASSERT_FALSE(listed.IsFailure()) << listed.GetFailure().GetMessage();
  const SeededChunkMap& map = listed.GetValue();
  EXPECT_EQ(map.size(), ids.size());
  for (const SeedBundle& bundle : bundles) {
    const std::string path = "/seed/" + SeedBundleFileName(bundle.bundleId);
    const std::optional<std::string> file = fs_->ReadFile(path);
    ASSERT_TRUE(file.has_value());
    ASSERT_EQ(file->size(), bundle.fileSize);
    auto handle = fs_->OpenForRead(path);
    auto table = ReadBundleFooter(*fs_, handle.GetValue(), file->size());
    fs_->CloseFile(handle.GetValue());
    ASSERT_FALSE(table.IsFailure()) << table.GetFailure().GetMessage();
    EXPECT_EQ(table.GetValue(), bundle.entries);
    const uint8_t* footer = reinterpret_cast<const uint8_t*>(file->data()) + file->size() - 20;
    EXPECT_EQ(LoadLe64(footer), bundle.bundleId);
    // Version 1.0, two zero bytes and the magic. The length is given because the text has zero
    // bytes inside, where a plain C string would end.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(footer) + 12, 8), std::string("\x01\x00\x00\x00KBUN", 8));
    // The table stores no offsets: a chunk starts where the sizes before it end. In the first
    // bundle chunk 3 lies at 0, chunk 1 at 50 and chunk 2 at 750.
    uint64_t offset = 0;
    for (const BundleEntry& entry : bundle.entries) {
      const SeededChunk& seeded = map.at(entry.chunkId);
      EXPECT_EQ(seeded.bundleId, bundle.bundleId);
      EXPECT_EQ(seeded.entry, entry);
      EXPECT_EQ(seeded.offset, offset);
      EXPECT_EQ(*seeded.path, path);
      const std::vector<uint8_t> bytes = ChunkBytes(entry.chunkId, entry.compressedSize);
      EXPECT_EQ(file->compare(offset, entry.compressedSize, reinterpret_cast<const char*>(bytes.data()),
                              bytes.size()),
                0);
      offset += entry.compressedSize;
    }
  }
  const auto events = EventsNamed(log_, "seeder.bundle_written");
  ASSERT_EQ(events.size(), 4u);
  // Events come in the order of the bundles. The message names the bundle by its 16 digits,
  // without the extension.
  EXPECT_EQ(events[0].message, "Wrote 3 chunks totalling 1050 bytes to seeded bundle " +
                                   SeedBundleFileName(bundles[0].bundleId).substr(0, 16));
  // The size is that of the chunk data, 999 + 1; the file itself has 1000 + 32 + 20 bytes.
  EXPECT_EQ(DescribeField(events[3].fields, "size"), "3:1000");
  EXPECT_EQ(DescribeField(events[3].fields, "verbosity_int"), "2:2");
}

TEST_F(SeedWriterTest, FailuresNameTheBundleAndStopTheWrite) {
  struct Case {
    const char* name;
    FaultRule rule;
    uint64_t missingChunk;
    const char* message;  // after "Error writing bundle <path>: "
  };
  // The first row injects no fault and leaves chunks out of the source instead. The "write" row
  // has no message, so for it just the start of the text is checked.
  const Case cases[] = {
      {"chunk", {}, 3, "Error downloading chunk: Unknown chunk"},
      {"create", {FsOp::OpenForWrite, "", 0, -1, FsFault::AccessDenied}, 0,
       "Error creating file: Error code 5: Permission denied"},
      {"write", {FsOp::WriteAt, "", 0, -1, FsFault::DiskFull}, 0, nullptr},
      {"move", {FsOp::Move, "", 0, -1, FsFault::AccessDenied}, 0,
       "Error moving bundle file: Error code 5: Permission denied"},
      {"sync", {FsOp::FlushFile, "", 0, -1, FsFault::DiskFull}, 0,
       "Error syncing file: Error code 112: No space left on device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Four chunks of 10 bytes with a maximum of 20 make two bundles, of chunks 1 and 2 and of 3
    // and 4.
    Use({10, 10, 10, 10}, c.missingChunk != 0);
    context_.maxBundleSize = 20;
    // The source has neither chunk 3 nor 4 in this case, so the first bundle is written and the
    // second one fails. A file fault hits the first bundle already.
    if (c.missingChunk != 0) {
      source_->Add(1, ChunkBytes(1, 10));
      source_->Add(2, ChunkBytes(2, 10));
    }
    if (c.rule.op != FsOp::Any) fs_->InjectFault(c.rule);
    std::vector<SeedBundle> bundles = Build(Ids(4));
    const std::string first = "/seed/" + SeedBundleFileName(bundles[0].bundleId);
    const std::string second = "/seed/" + SeedBundleFileName(bundles[1].bundleId);
    const std::string failed = c.missingChunk != 0 ? second : first;
    const std::string message = Write(bundles);
    EXPECT_EQ(message.rfind("Error writing bundle " + failed + ": ", 0), 0u) << message;
    if (c.message != nullptr) {
      // The path contains no ": ", so the first one found ends the prefix.
      EXPECT_EQ(message.substr(message.find(": ") + 2), c.message);
    }
    // Only whole bundles remain: no partial file, no bundle after the failed one.
    std::vector<std::string> expected;
    if (c.missingChunk != 0) expected.push_back(SeedBundleFileName(bundles[0].bundleId));
    EXPECT_EQ(Listing(), expected);
  }
}

// A bundle's bytes are on the disk before its name is, and its name before
// the seed counts as written.
TEST_F(SeedWriterTest, EachBundleIsSyncedBeforeItTakesItsName) {
  // Chunks 1 and 2 fill the first bundle and chunk 3 makes the second.
  Use({10, 10, 10});
  context_.maxBundleSize = 20;
  std::vector<std::string> calls;
  std::mutex mutex;
  fs_->SetCallHook([&](FsOp op, const std::string& path) {
    // Other operations give a null verb and are left out, so the list below compares just the
    // steps whose order matters after a crash.
    const char* verb = op == FsOp::FlushFile        ? "sync "
                       : op == FsOp::Move           ? "move to "
                       : op == FsOp::SyncFileSystem ? "syncfs "
                                                    : nullptr;
    std::lock_guard<std::mutex> lock(mutex);
    if (verb != nullptr) calls.push_back(verb + path);
  });
  std::vector<SeedBundle> bundles = Build(Ids(3));
  ASSERT_EQ(bundles.size(), 2u);
  ASSERT_EQ(Write(bundles), "ok");
  const std::string first = "/seed/" + SeedBundleFileName(bundles[0].bundleId);
  const std::string second = "/seed/" + SeedBundleFileName(bundles[1].bundleId);
  // Each bundle goes through sync and move before the next one starts. The whole file system is
  // synced once, after the last move, which puts the new names on the disk.
  EXPECT_EQ(calls, (std::vector<std::string>{"sync " + first + ".partial", "move to " + first,
                                             "sync " + second + ".partial", "move to " + second, "syncfs /seed"}));

  // A failed sync of the folder fails the seed with the system's reason.
  Use({10});
  // The bundle itself is written without trouble here; the last step alone fails, and the message
  // then names the seed and not a bundle.
  fs_->InjectFault({FsOp::SyncFileSystem, "/seed", 0, -1, FsFault::DiskFull});
  std::vector<SeedBundle> one = Build(Ids(1));
  EXPECT_EQ(Write(one), "Error writing seed /seed to disk: Error code 112: No space left on device");
}

TEST_F(SeedWriterTest, APartialFileLeftInTheDirectoryIsRemovedByTheNextWrite) {
  Use({10, 10});
  // The leftover's name belongs to no bundle of this write, so it is the extension that gets it
  // removed. The text file shows that other files are left alone.
  fs_->AddFile("/seed/00000000000000AA.bundle.partial", "half a bundle");
  fs_->AddFile("/seed/other.txt", "kept");
  std::vector<SeedBundle> bundles = Build(Ids(2));
  ASSERT_EQ(Write(bundles), "ok");
  EXPECT_EQ(Listing(), (std::vector<std::string>{SeedBundleFileName(bundles[0].bundleId), "other.txt"}));

  // Also with nothing to write.
  fs_->AddFile("/seed/x.partial", "");
  // An empty list of bundles still cleans the directory.
  std::vector<SeedBundle> none;
  ASSERT_EQ(Write(none), "ok");
  EXPECT_FALSE(fs_->Contains("/seed/x.partial"));
}

TEST_F(SeedWriterTest, CancellingWhileWaitingForAChunkEndsTheSeedAtOnce) {
  Use({10, 10, 10});
  // With its futures held, the source delivers nothing, so Write can end through the token alone.
  source_->SetHold(true);
  std::vector<SeedBundle> bundles = Build(Ids(3));
  std::chrono::steady_clock::time_point cancelledAt;
  std::thread canceller([&] {
    // Gives Write time to get as far as waiting for the first chunk.
    std::this_thread::sleep_for(50ms);
    // Taken before Cancel, so it is set by the time Write returns because of it.
    cancelledAt = std::chrono::steady_clock::now();
    token_.Cancel();
  });
  const std::string message = Write(bundles);
  // Measured before the join, which would add the other thread's ending to the time.
  const auto late = std::chrono::steady_clock::now() - cancelledAt;
  canceller.join();
  EXPECT_EQ(message, "Error writing bundle /seed/" + SeedBundleFileName(bundles[0].bundleId) + ": Cancelled");
  EXPECT_LT(late, 200ms) << "about 10 ms is expected";
  // The bundle that was begun leaves no partial file behind either.
  EXPECT_TRUE(Listing().empty());
}

// The writer keeps at most the write-ahead window of chunk data asked for
// and not yet written, however slowly it writes.
TEST_F(SeedWriterTest, ChunkDataHeldAheadOfTheWriterStaysWithinTheWindow) {
  Use(std::vector<uint32_t>(96, kMiB));  // six bundles of 16 MiB
  // Both counters are shared by the log callback and the file system hook, which may run on
  // different threads, so the mutex guards them.
  uint64_t written = 0;
  uint64_t mostHeld = 0;
  std::mutex mutex;
  auto record = log_.Callback();
  context_.logger.callback = [&](int level, LogFields& fields, std::string& message) {
    if (DescribeField(fields, kEventNameField) == "5:seeder.bundle_written") {
      std::lock_guard<std::mutex> lock(mutex);
      // By the time of this event a bundle's 16 MiB are in its file and no longer count as held.
      written += 16 * kMiB;
    }
    // Passes the record on, so that log_ still gets it.
    record(level, fields, message);
  };
  // Slow writes give the downloads every chance to run ahead; without a limit they could reach all
  // 96 MiB.
  fs_->SetDelay(FsOp::WriteAt, 20ms);
  fs_->SetCallHook([&](FsOp op, const std::string&) {
    if (op != FsOp::WriteAt) return;
    std::lock_guard<std::mutex> lock(mutex);
    // Cannot fall below zero, as a bundle's chunks are asked for before it can be written. The
    // source takes its own lock inside this one, and does not call back into this hook while
    // holding it.
    mostHeld = std::max(mostHeld, source_->RequestedBytes() - written);
  });
  std::vector<SeedBundle> bundles = Build(Ids(96));
  ASSERT_EQ(Write(bundles), "ok");
  EXPECT_EQ(written, 96u * kMiB);
  // The window plus one bundle, 80 MiB in all, which is still below the 96 MiB of the whole seed.
  EXPECT_LE(mostHeld, kSeedWriteAheadBytes + 16 * kMiB);
  EXPECT_GT(mostHeld, 16u * kMiB) << "downloads run ahead of the writer";
  // The chunks are asked bundle by bundle, each once.
  const auto calls = source_->Calls();
  // One call per bundle with its 16 ids: the writer asks for whole bundles.
  ASSERT_EQ(calls.size(), 6u);
  for (const auto& call : calls) EXPECT_EQ(call.size(), 16u);
}

// --- Listing -----------------------------------------------------------

std::string BundleFile(uint64_t bundleId, const std::vector<std::pair<uint64_t, uint32_t>>& chunks) {
  std::vector<BundleEntry> entries;
  std::vector<std::vector<uint8_t>> data;
  std::vector<std::span<const uint8_t>> spans;
  for (auto [id, size] : chunks) {
    entries.push_back({id, size * 2, size});
    data.push_back(ChunkBytes(id, size));
  }
  // The spans just view the vectors in `data`, so they are made once it is complete, and it has to
  // live until BuildBundle returns.
  for (const auto& bytes : data) spans.emplace_back(bytes);
  const std::vector<uint8_t> file = BuildBundle(bundleId, entries, spans);
  return {file.begin(), file.end()};
}

// A file of `size` bytes whose footer holds `count` chunks and `magic`.
std::string FooterOnly(size_t size, uint32_t count, const char* magic = "KBUN") {
  // `size` must be at least 20, since the footer is placed that far before the end. The rest stays
  // zero, so the file holds no valid entry.
  std::string file(size, '\0');
  uint8_t* footer = reinterpret_cast<uint8_t*>(file.data()) + size - 20;
  StoreLe(footer + 8, count, 4);
  // A supported major version, so that a file made here fails for its magic or its count.
  footer[12] = 1;
  std::memcpy(footer + 16, magic, 4);
  return file;
}

class SeedListingTest : public ::testing::Test {
 protected:
  SeedListingTest() {
    logger_.callback = log_.Callback();
    logger_.verbosity = 2;
  }
  SeededChunkMap List(const std::string& directory = "/seed") {
    // The token is passed as it stands; a test that cancels it calls ListLocalBundles itself,
    // since this helper expects success.
    auto listed = ListLocalBundles(logger_, fs_, directory, &token_);
    EXPECT_FALSE(listed.IsFailure()) << listed.GetFailure().GetMessage();
    return listed.IsFailure() ? SeededChunkMap{} : std::move(listed.GetValue());
  }
  std::vector<std::string> Warnings() const { return SeedTesting::Warnings(log_); }

  MemoryFileSystem fs_;
  RecordingCallback log_;
  PatchLogger logger_;
  CancellationToken token_;
};

TEST_F(SeedListingTest, IndexesEveryReadableBundleFileByName) {
  // The footer says 0x999 while the name says 0xabc, which shows which of the two the listing goes
  // by.
  fs_.AddFile("/seed/0000000000000abc.bundle", BundleFile(0x999, {{1, 10}, {2, 20}, {3, 5}}));
  fs_.AddFile("/seed/0000000000000FFF.bundle", BundleFile(0xFFF, {{2, 20}, {4, 7}}));
  // This name is no hexadecimal number; its chunk is still indexed, under bundle id 0.
  fs_.AddFile("/seed/nothex.bundle", BundleFile(0, {{5, 3}}));
  // One byte shorter than a footer: skipped without a warning.
  fs_.AddFile("/seed/short.bundle", std::string(19, 'x'));
  // The extension must match in case, so chunk 6 is not indexed, nor is chunk 7 from the partial
  // file.
  fs_.AddFile("/seed/0000000000000001.BUNDLE", BundleFile(1, {{6, 3}}));
  fs_.AddFile("/seed/0000000000000002.bundle.partial", BundleFile(2, {{7, 3}}));
  fs_.AddFile("/seed/bad.bundle", FooterOnly(20, 0, "KBUM"));
  // A count of 0x100000 is within the limit, but its table would need 16 MiB in a file of 1024
  // bytes, so it is refused by size.
  fs_.AddFile("/seed/huge.bundle", FooterOnly(1024, 0x100000));
  // A directory is not a bundle, whatever its name, and gives no warning.
  fs_.AddDirectory("/seed/dir.bundle");
  const SeededChunkMap map = List();

  ASSERT_EQ(map.size(), 5u);
  // The file's name gives the bundle id; lower-case digits are read too.
  EXPECT_EQ(map.at(1).bundleId, 0xABCu);
  EXPECT_EQ(map.at(1).offset, 0u);
  // 10 + 20: chunk 2 counts towards the offset here although the map takes it from the other file.
  EXPECT_EQ(map.at(3).offset, 30u);
  EXPECT_EQ(map.at(3).entry, (BundleEntry{3, 10, 5}));
  EXPECT_EQ(*map.at(3).path, "/seed/0000000000000abc.bundle");
  // The first file by name (bytewise: "0...0FFF" before "0...0abc") keeps a
  // chunk that two hold.
  EXPECT_EQ(map.at(2).bundleId, 0xFFFu);
  EXPECT_EQ(map.at(2).offset, 0u);
  EXPECT_EQ(map.at(4).bundleId, 0xFFFu);
  EXPECT_EQ(map.at(4).offset, 20u);
  EXPECT_EQ(map.at(5).bundleId, 0u);
  // Warnings give the bare file name, and the two bad files do not keep the others from being
  // indexed.
  EXPECT_EQ(Warnings(), (std::vector<std::string>{"Error reading bundle bad.bundle: Invalid bundle footer magic",
                                                  "Error reading bundle huge.bundle: Truncated bundle"}));
  for (const auto& record : log_.Records()) {
    EXPECT_EQ(DescribeField(record.fields, "failureCode_int"), "2:10");
  }
  // Every file is closed again, the refused ones included.
  EXPECT_EQ(fs_.OpenHandleCount(), 0u);
}

TEST_F(SeedListingTest, AMissingDirectoryIsEmptyAndAFileIsAFailure) {
  // A seed that does not exist is no error: it just offers no chunks.
  EXPECT_TRUE(List("/nowhere").empty());
  fs_.AddFile("/file", "x");
  auto listed = ListLocalBundles(logger_, fs_, "/file", nullptr);
  ASSERT_TRUE(listed.IsFailure());
  EXPECT_EQ(std::string(listed.GetFailure().GetMessage()).rfind("Error listing directory: ", 0), 0u)
      << listed.GetFailure().GetMessage();
}

TEST_F(SeedListingTest, AnUnopenableFileIsLoggedAndSkipped) {
  fs_.AddFile("/seed/0000000000000001.bundle", BundleFile(1, {{1, 10}}));
  fs_.AddFile("/seed/0000000000000002.bundle", BundleFile(2, {{2, 10}}));
  // The fault covers one path, so the second bundle must still be indexed: a file that does not
  // open costs its own chunks and nothing more.
  fs_.InjectFault({FsOp::OpenForRead, "/seed/0000000000000001.bundle", 0, -1, FsFault::AccessDenied});
  const SeededChunkMap map = List();
  EXPECT_EQ(map.size(), 1u);
  EXPECT_EQ(map.count(2), 1u);
  EXPECT_EQ(Warnings(), (std::vector<std::string>{
                            "Error opening bundle 0000000000000001.bundle: Error code 5: Permission denied"}));
}

TEST_F(SeedListingTest, ASetTokenEndsTheListing) {
  fs_.AddFile("/seed/0000000000000001.bundle", BundleFile(1, {{1, 10}}));
  // Cancelled before the start: unlike a bad file, this fails the listing and does not return the
  // part indexed so far.
  token_.Cancel();
  auto listed = ListLocalBundles(logger_, fs_, "/seed", &token_);
  ASSERT_TRUE(listed.IsFailure());
  EXPECT_TRUE(IsCancelledFailure(listed.GetFailure()));
}

TEST_F(SeedListingTest, TenThousandBundleFilesAreIndexed) {
  for (uint64_t i = 1; i <= 10000; ++i) {
    // Chunk and bundle share their number, so looking up 7777 shows that the pairs were not mixed
    // up.
    fs_.AddFile("/seed/" + SeedBundleFileName(i), BundleFile(i, {{i, 4}}));
  }
  const SeededChunkMap map = List();
  EXPECT_EQ(map.size(), 10000u);
  EXPECT_EQ(map.at(7777).bundleId, 7777u);
  EXPECT_TRUE(Warnings().empty());
}

// On disk the listing order is the directory's; the first name still
// keeps a shared chunk.
TEST(SeedListingDisk, TheFirstNameKeepsASharedChunkOnDisk) {
  Testing::ScratchFolder folder;
  PosixFileSystem fs;
  // All three bundles hold chunk 42 and are created out of name order, so neither creation order
  // nor directory order can give the expected answer by design.
  for (const char* name : {"0000000000000003.bundle", "0000000000000001.bundle", "0000000000000002.bundle"}) {
    // strtoull stops at the dot, so the digits of the name become the footer's id.
    std::ofstream(folder.File(name), std::ios::binary) << BundleFile(std::strtoull(name, nullptr, 16), {{42, 8}});
  }
  auto listed = ListLocalBundles(PatchLogger{}, fs, folder.Path(), nullptr);
  ASSERT_FALSE(listed.IsFailure());
  EXPECT_EQ(listed.GetValue().at(42).bundleId, 1u);

  // A seed "directory" that is a file.
  auto file = ListLocalBundles(PatchLogger{}, fs, folder.File("0000000000000001.bundle"), nullptr);
  ASSERT_TRUE(file.IsFailure());
  EXPECT_EQ(std::string(file.GetFailure().GetMessage()).rfind("Error listing directory: ", 0), 0u)
      << file.GetFailure().GetMessage();
}

// An unreadable bundle file, for a process that may not read it.
TEST(SeedListingDisk, AnUnreadableBundleIsSkipped) {
  // The child's part: it lists the directory as a user without rights to one file and prints what
  // it found for the parent to compare.
  if (const char* directory = std::getenv(kUnreadableChildVariable)) {
    RecordingCallback log;
    PosixFileSystem fs;
    auto listed = ListLocalBundles(PatchLogger{log.Callback(), 2}, fs, directory, nullptr);
    std::printf("listed=%d chunks=%zu\n", listed.IsFailure() ? 0 : 1,
                listed.IsFailure() ? size_t{0} : listed.GetValue().size());
    for (const auto& record : log.Records()) std::printf("level=%d message=%s\n", record.level, record.message.c_str());
    return;
  }
  // Root may read a file whatever its mode, so the listing has to run as another user, and
  // switching to one needs root.
  if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs root and setpriv";
  // A scratch folder may be closed to others; mode 0755 lets the child enter and list it.
  Testing::ScratchFolder folder;
  ::chmod(folder.Path().c_str(), 0755);
  for (uint64_t id : {1, 2}) {
    const std::string path = folder.File(SeedBundleFileName(id));
    // Bundle 1 gets mode 0600, readable by its owner root alone, and bundle 2 gets 0644.
    std::ofstream(path, std::ios::binary) << BundleFile(id, {{id, 8}});
    ::chmod(path.c_str(), id == 1 ? 0600 : 0644);
  }
  // The path of the running test binary, which the child executes again.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // The filter selects this same test in the child, and the variable sends it into the branch at
  // the top. The groups are cleared so that none of root's groups gives access.
  const Testing::ProcessRun run = Testing::RunProcess(
      {"/usr/bin/env", std::string(kUnreadableChildVariable) + "=" + folder.Path(), "/usr/bin/setpriv",
       "--reuid=65534", "--regid=65534", "--clear-groups", self,
       "--gtest_filter=SeedListingDisk.AnUnreadableBundleIsSkipped"},
      30000);
  EXPECT_EQ(run.status, 0) << run.output;
  // One chunk from bundle 2: the listing succeeded and bundle 1 was passed over.
  EXPECT_NE(run.output.find("listed=1 chunks=1\n"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("level=1 message=Error opening bundle 0000000000000001.bundle: "), std::string::npos)
      << run.output;
}

// On disk, a sync the system fails fails the seed with its reason: a bundle
// whose bytes did not sync never takes its name, and no partial file stays.
TEST(SeedDisk, AFailedSyncFailsTheSeedWithTheSystemsReason) {
  // The first round fails the sync of a bundle file, the second the sync of the whole file system
  // after all the bundles are written.
  for (const bool failFileSync : {true, false}) {
    SCOPED_TRACE(failFileSync ? "a bundle's sync" : "the folder's sync");
    Testing::ScratchFolder folder;
    const std::string seed = folder.File("seed");
    const std::unique_ptr<Manifest> manifest = SizedManifest({10, 10});
    FakeChunkSource source;
    for (uint64_t id : {1, 2}) source.Add(id, ChunkBytes(id, 10));
    PosixFileSystem fs;
    SeedContext context;
    // Each chunk of 10 bytes reaches the maximum, so there are two bundles.
    context.maxBundleSize = 10;
    context.retryOptions = {1, 0.0};
    context.fileSystem = &fs;
    context.manifest = manifest.get();
    context.chunkSource = source.Function();
    auto built = BuildSeedBundles(context, Ids(2));
    ASSERT_FALSE(built.IsFailure());
    std::vector<SeedBundle>& bundles = built.GetValue();
    std::vector<std::string> names;
    // Kept in the order of writing, since names[0] must be the bundle that fails first; they are
    // sorted after that use.
    for (const SeedBundle& bundle : bundles) names.push_back(SeedBundleFileName(bundle.bundleId));
    std::string message;
    {
      // The failures are confined to this block, so the directory is read below with the system
      // working normally.
      Kest::TestSupport::FailingFileSystem failing;
      (failFileSync ? failing.failSyncsWithErrno : failing.failSyncFileSystemWithErrno) = EIO;
      auto written = WriteSeedBundles(context, seed, bundles, nullptr);
      ASSERT_TRUE(written.IsFailure());
      message = written.GetFailure().GetMessage();
    }
    const std::string expected = failFileSync
                                     ? "Error writing bundle " + seed + "/" + names[0] + ": Error syncing file: "
                                     : "Error writing seed " + seed + " to disk: ";
    EXPECT_EQ(message.rfind(expected, 0), 0u) << message;
    EXPECT_NE(message.find("Input/output error"), std::string::npos) << message;
    std::vector<std::string> listed;
    for (const auto& entry : std::filesystem::directory_iterator(seed)) listed.push_back(entry.path().filename());
    std::sort(listed.begin(), listed.end());
    std::sort(names.begin(), names.end());
    // A failed file sync stops before the first move, so nothing stays. When the last sync fails,
    // both bundles already have their names and remain, although the write reports a failure.
    EXPECT_EQ(listed, failFileSync ? std::vector<std::string>{} : names);
  }
}

// --- Killed while writing ------------------------------------------------

// In the child: writes bundles on disk with a slow chunk source and says
// "WROTE" after each, until the parent kills it.
TEST(SeedKill, AKilledWriterLeavesNoBrokenBundle) {
  // The child's part: 400 chunks of 64 KiB, four to a bundle, make 100 bundles. The parent
  // normally kills it long before the last.
  if (const char* directory = std::getenv(kKillChildVariable)) {
    const std::unique_ptr<Manifest> manifest = SizedManifest(std::vector<uint32_t>(400, 64 * 1024));
    PosixFileSystem fs;
    SeedContext context;
    context.maxBundleSize = 256 * 1024;
    context.fileSystem = &fs;
    context.manifest = manifest.get();
    context.logger.callback = [](int, LogFields& fields, std::string&) {
      if (DescribeField(fields, kEventNameField) == "5:seeder.bundle_written") {
        std::printf("WROTE\n");
        // Output to a pipe is buffered, so without the flush the parent would not see the line in
        // time.
        std::fflush(stdout);
      }
    };
    context.chunkSource = [](std::span<const uint64_t> ids, uint8_t) {
      std::vector<ChunkFuture> futures;
      for (const uint64_t id : ids) {
        // At 1 ms per chunk the whole seed takes at least 0.4 seconds, which leaves the parent
        // time to kill the child between its first bundles and its last.
        std::this_thread::sleep_for(1ms);
        const std::vector<uint8_t> bytes = ChunkBytes(id, 64 * 1024);
        futures.push_back(ReadyChunkFuture(CopyChunk(bytes.data(), 64 * 1024)));
      }
      return futures;
    };
    auto bundles = BuildSeedBundles(context, Ids(400));
    ASSERT_FALSE(bundles.IsFailure());
    CancellationToken token;
    ASSERT_FALSE(WriteSeedBundles(context, directory, bundles.GetValue(), &token).IsFailure());
    return;
  }
  Testing::ScratchFolder folder;
  const std::string seed = folder.File("seed");
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // All rounds use the same directory, so each later child starts over what the killed one left
  // there.
  for (int round = 0; round < 3; ++round) {
    auto child = std::make_unique<Testing::BackgroundPeer>(std::vector<std::string>{
        "/usr/bin/env", std::string(kKillChildVariable) + "=" + seed, self,
        "--gtest_filter=SeedKill.AKilledWriterLeavesNoBrokenBundle"});
    const auto wrote = [&](const std::vector<std::string>& lines) {
      // 2, 3 and then 4 bundles, so that the kill does not fall at the same point each time.
      return std::count(lines.begin(), lines.end(), "WROTE") >= 2 + round;
    };
    ASSERT_TRUE(child->WaitFor(wrote, 30000));
    child.reset();  // SIGKILL to its process group
    // Every bundle on disk reads back whole.
    RecordingCallback log;
    PosixFileSystem fs;
    auto listed = ListLocalBundles(PatchLogger{log.Callback(), 2}, fs, seed, nullptr);
    ASSERT_FALSE(listed.IsFailure()) << listed.GetFailure().GetMessage();
    // A bundle that could not be read would have left a warning. Partial files are not looked at
    // by the listing, so they may be there.
    EXPECT_TRUE(log.Records().empty()) << log.Records().front().message;
    // At least two bundles of four chunks were reported as written before the kill.
    EXPECT_GE(listed.GetValue().size(), 8u);
  }
  // The next write removes what a killed writer left half done.
  const std::unique_ptr<Manifest> manifest = SizedManifest({1});
  PosixFileSystem fs;
  SeedContext context;
  context.fileSystem = &fs;
  context.manifest = manifest.get();
  // No bundle to write, so the call below does nothing but the cleaning and the final sync.
  std::vector<SeedBundle> none;
  ASSERT_FALSE(WriteSeedBundles(context, seed, none, nullptr).IsFailure());
  for (const auto& entry : std::filesystem::directory_iterator(seed)) {
    // The extension is what follows the last dot, so a leftover "X.bundle.partial" would show up
    // as ".partial".
    EXPECT_EQ(entry.path().extension(), ".bundle") << entry.path();
  }
}

}  // namespace
}  // namespace Kest
