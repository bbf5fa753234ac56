// A chunk source in front of another: chunks that a seed directory holds
// are read from its bundle files and decompressed and verified on the
// downloader's own ChunkDecompress pool; every other chunk, and every chunk
// whose bundle cannot be read, is asked from the fallback. Consecutive
// chunks of one bundle file are read with one read of up to about
// maxReadSize bytes.
//
// Threads: GetChunks from any thread, several at once (the files are read
// on the caller's thread); the map and settings are read-only. The file
// system, the manifest, the fallback and the token outlive the downloader.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "foundation/Cancellation.h"
#include "foundation/Failure.h"
#include "patcher/base/FileSystem.h"
#include "patcher/base/PatchLogger.h"
#include "patcher/manifest/Manifest.h"
#include "patcher/pipeline/ChunkCodec.h"
#include "patcher/pipeline/ChunkDecompress.h"
#include "patcher/seed/SeedBundles.h"

namespace Kest {

struct SeedSourceSettings {
  uint64_t maxReadSize = 0x1000000;  // bytes of one read, passed by its last chunk
  uint8_t decompressWorkers = 0;     // 0: the hardware threads, 1 to 8
  PatchLogger logger;
};

// One read from one bundle file.
struct SeedRequest {
  uint64_t bundleId = 0;
  uint64_t offset = 0;               // of the first chunk's data
  uint32_t size = 0;                 // the chunks' compressed sizes
  std::vector<BundleEntry> entries;  // in data order
  std::shared_ptr<const std::string> path;
};

class SeedDownloader {
 public:
  // Starts the ChunkDecompress workers; `token` may be null.
  SeedDownloader(FileSystem& fileSystem, const Manifest& manifest, std::string seedDirectory,
                 SeededChunkMap chunks, ChunkSourceFunction fallback, SeedSourceSettings settings,
                 const CancellationToken* token);
  // Joins the workers.
  ~SeedDownloader() = default;
  SeedDownloader(const SeedDownloader&) = delete;
  SeedDownloader& operator=(const SeedDownloader&) = delete;

  // One future per id, in the same order, of the chunk's verified
  // uncompressed bytes. With the token set, seeded chunks get {Cancelled,
  // "Cancelled"} and the others still go to the fallback. An id asked twice
  // in one call is read once; its later places go to the fallback.
  std::vector<ChunkFuture> GetChunks(std::span<const uint64_t> chunkIds, uint8_t priority);

  // This downloader as a chunk source.
  ChunkSourceFunction AsChunkSource();

  // The reads for `seededIds` (ids not in the map are left out), in their
  // order: a chunk joins the read before it when it lies in the same file
  // right after it and that read is below maxReadSize.
  std::vector<SeedRequest> BuildSeedRequests(std::span<const uint64_t> seededIds) const;

  // One buffer of compressed bytes per entry, or the failure with the
  // context "Error opening bundle {filename}" or "Error reading from
  // bundle".
  MaybeType<Failure, std::vector<ChunkBuffer>> ReadSeedRequest(const SeedRequest& request) const;

  const std::string& SeedDirectory() const { return seedDirectory_; }
  const SeededChunkMap& Chunks() const { return chunks_; }

 private:
  bool SizesMatchRelease(const SeededChunk& seeded) const;

  const SeedSourceSettings settings_;
  const std::string seedDirectory_;
  const SeededChunkMap chunks_;
  FileSystem& fileSystem_;
  const Manifest& manifest_;
  const ChunkSourceFunction fallback_;
  const CancellationToken* const token_;
  ChunkDecompress decompress_;  // last: its workers call the fallback
};

}  // namespace Kest
