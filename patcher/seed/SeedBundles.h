// Seed directories: bundle files on local disk holding chunks of a release.
// The seeder groups the chunks a seed lacks into bundles, fetches their
// compressed bytes through a chunk source and writes one "%016llX.bundle"
// per group; ListLocalBundles indexes the chunks of every bundle file in a
// directory for the seed downloader and the seed job.
//
// A bundle is written as "<name>.partial" and then moved onto its name, so a
// process killed while writing leaves no bundle that fails its footer
// check; the next write removes the partial files.
//
// Threads: every function runs on its caller's thread; the chunk source's
// futures are completed by its own stages.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/Cancellation.h"
#include "foundation/Failure.h"
#include "patcher/base/FileSystem.h"
#include "patcher/base/PatchLogger.h"
#include "patcher/base/Retry.h"
#include "patcher/manifest/Manifest.h"
#include "patcher/pipeline/ChunkCodec.h"
#include "patcher/seed/Bundle.h"

namespace Kest {

// Compressed bytes a group reaches before it is closed.
inline constexpr uint32_t kMaxSeedBundleSize = 0x1000000;
// Compressed bytes the writer asks for ahead: the bundle being written and
// the bundles after it that fit (at least the one being written).
inline constexpr uint64_t kSeedWriteAheadBytes = 0x4000000;
// The suffix of a bundle file being written.
inline constexpr char kPartialBundleSuffix[] = ".partial";

// What seeding works with; the file system, the manifest and the chunk
// source outlive the calls.
struct SeedContext {
  uint32_t maxBundleSize = kMaxSeedBundleSize;
  RetryOptions retryOptions;
  FileSystem* fileSystem = nullptr;
  PatchLogger logger;
  const Manifest* manifest = nullptr;
  // Chunks' compressed bytes as the bundles on the server store them.
  ChunkSourceFunction chunkSource;
};

// One bundle to write.
struct SeedBundle {
  uint64_t bundleId = 0;
  uint64_t fileSize = 0;             // data, chunk table and footer
  std::vector<BundleEntry> entries;  // in data order
  // One per entry once the writer asked the chunk source; empty before.
  std::vector<ChunkFuture> chunks;

  uint64_t DataSize() const { return fileSize - uint64_t{kBundleEntrySize} * entries.size() - kBundleFooterSize; }
};

// Where a chunk lies in a seed.
struct SeededChunk {
  uint64_t bundleId = 0;
  BundleEntry entry;
  uint64_t offset = 0;  // of its data in the bundle file
  // The listed file that holds it (reads reopen this name).
  std::shared_ptr<const std::string> path;
};

using SeededChunkMap = std::unordered_map<uint64_t, SeededChunk>;

// A future that already holds `result`.
ChunkFuture ReadyChunkFuture(StageResult<ChunkBuffer>&& result);

// Asks `source` for `chunkIds`; a future the source left out holds
// "Operation ended without a result".
std::vector<ChunkFuture> AskChunkSource(const ChunkSourceFunction& source, std::span<const uint64_t> chunkIds,
                                        uint8_t priority);

// The id of a bundle of `entries`: XXH64 of the chunk ids (little-endian
// u64s, seed 0), then of the zstd version number (4 bytes, seeded with the
// first), then of one zero byte (seeded with the second).
uint64_t SeedBundleId(std::span<const BundleEntry> entries, uint32_t zstdVersion);
// With the version of the zstd library the program runs with.
uint64_t SeedBundleId(std::span<const BundleEntry> entries);

// "%016llX.bundle".
std::string SeedBundleFileName(uint64_t bundleId);

// Groups `chunkIds` in order into bundles of about the context's maximum
// size: a group is closed by the chunk that brings it to the maximum or
// past it. Asks for no chunk. An id the manifest lacks fails with
// {CorruptData, "Unknown chunk {chunkId@hex}"}.
MaybeType<Failure, std::vector<SeedBundle>> BuildSeedBundles(const SeedContext& context,
                                                             std::span<const uint64_t> chunkIds);

// Creates `directory`, removes the partial files left in it, then writes
// the bundles in order, asking the chunk source for the chunks of the
// bundle being written and the next ones up to kSeedWriteAheadBytes.
// Each bundle's bytes are synced before it takes its name, and the file
// system of `directory` after the last one ("Error writing seed {path} to
// disk: ..." when that fails). Stops at the first failure ("Error writing
// bundle {filename}: ..."); bundles already written stay.
MaybeType<Failure, void> WriteSeedBundles(const SeedContext& context, const std::string& directory,
                                          std::vector<SeedBundle>& bundles, CancellationToken* token);

// Waits for the bundle's chunks (asking for them unless asked already) and
// stores the bundle at `path`: written to `path` + ".partial", synced, then
// renamed. A set token ends the wait within 10 ms with {Cancelled,
// "Cancelled"}.
MaybeType<Failure, void> WriteSeedBundle(const SeedContext& context, const std::string& path, SeedBundle& bundle,
                                         const CancellationToken* token);

// Indexes the bundle files of `directory` (by name order; the first file
// holding a chunk keeps it). A missing directory lists as empty; files that
// cannot be opened or read are logged as warnings and skipped. Fails only
// when the listing fails ("Error listing directory: ...") or the token is
// set.
MaybeType<Failure, SeededChunkMap> ListLocalBundles(const PatchLogger& logger, FileSystem& fileSystem,
                                                    const std::string& directory, CancellationToken* token);

}  // namespace Kest
