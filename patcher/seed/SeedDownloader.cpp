/*
 * Serves chunks from local seed bundles where it can and from a fallback source otherwise, behind
 * the same function shape as any chunk source. GetChunks splits the ids into seeded and other
 * ones, BuildSeedRequests merges neighbouring seeded chunks into larger reads, ReadSeedRequest
 * performs them on the calling thread, and decompress_ takes the compressed buffers. Chunks whose
 * read fails are handed to the fallback in one batch at the end. Throughout, lists of places carry
 * each id's position, so the returned futures line up with the ids asked for.
 */
#include "patcher/seed/SeedDownloader.h"

#include <chrono>
#include <cstring>
#include <limits>
#include <unordered_set>

#include "patcher/base/FailureCode.h"
#include "patcher/base/PatchEvents.h"

namespace Kest {

// The parameters are moved from, so decompress_ is built from the members fallback_ and settings_,
// which must therefore be declared before it.
SeedDownloader::SeedDownloader(FileSystem& fileSystem, const Manifest& manifest, std::string seedDirectory,
                               SeededChunkMap chunks, ChunkSourceFunction fallback, SeedSourceSettings settings,
                               const CancellationToken* token)
    : settings_(std::move(settings)),
      seedDirectory_(std::move(seedDirectory)),
      chunks_(std::move(chunks)),
      fileSystem_(fileSystem),
      manifest_(manifest),
      fallback_(std::move(fallback)),
      token_(token),
      decompress_(manifest, fallback_, settings_.decompressWorkers) {}

std::vector<ChunkFuture> SeedDownloader::GetChunks(std::span<const uint64_t> chunkIds, uint8_t priority) {
  std::vector<ChunkFuture> result(chunkIds.size());
  std::vector<uint64_t> seededIds;
  std::vector<size_t> seededPlaces;
  std::vector<uint64_t> otherIds;
  std::vector<size_t> otherPlaces;
  std::unordered_set<uint64_t> seen;
  for (size_t i = 0; i < chunkIds.size(); ++i) {
    const uint64_t id = chunkIds[i];
    const auto found = chunks_.find(id);
    // A repeated id is read from the seed once and its later occurrences go to the fallback. For
    // ids A, B, A with only A seeded, seededPlaces is {0} and otherPlaces is {1, 2}.
    if (found != chunks_.end() && SizesMatchRelease(found->second) && seen.insert(id).second) {
      seededIds.push_back(id);
      seededPlaces.push_back(i);
    } else {
      otherIds.push_back(id);
      otherPlaces.push_back(i);
    }
  }
  auto askFallback = [&](const std::vector<uint64_t>& ids, const std::vector<size_t>& places) {
    if (ids.empty()) return;
    std::vector<ChunkFuture> futures = AskChunkSource(fallback_, ids, priority);
    for (size_t k = 0; k < places.size(); ++k) result[places[k]] = std::move(futures[k]);
  };
  // Asked before the local reads, which block this thread, so the fallback can work on its chunks
  // in the meantime.
  askFallback(otherIds, otherPlaces);

  std::vector<uint64_t> retryIds;
  std::vector<size_t> retryPlaces;
  size_t next = 0;  // seededPlaces follows the requests' entries
  // The requests' entries, taken one after another, are exactly seededIds in order. Each outcome
  // below must therefore advance next by the request's entry count, or later futures would land at
  // the wrong ids.
  for (const SeedRequest& request : BuildSeedRequests(seededIds)) {
    if (token_ != nullptr && token_->IsCancelled()) {
      // The remaining requests are still walked after a cancel, so that no place in the result is
      // left with an empty future.
      for (size_t k = 0; k < request.entries.size(); ++k) {
        result[seededPlaces[next++]] = ReadyChunkFuture(MakeCancelledFailure());
      }
      continue;
    }
    auto read = ReadSeedRequest(request);
    if (read.IsFailure()) {
      Failure& failure = read.GetFailure();
      failure.AddContext("Error reading {chunks} chunks from local seeded bundle {bundleId@hex}",
                         uint64_t{request.entries.size()}, request.bundleId);
      settings_.logger.LogWarning(failure);
      for (const BundleEntry& entry : request.entries) {
        settings_.logger.LogEvent(PatchEvents::kSeedChunkDownloadRetried, uint64_t{entry.compressedSize}, entry.chunkId);
        retryIds.push_back(entry.chunkId);
        retryPlaces.push_back(seededPlaces[next++]);
      }
      continue;
    }
    std::vector<ChunkBuffer>& buffers = read.GetValue();
    std::vector<ChunkDecompress::Item> items;
    items.reserve(buffers.size());
    for (size_t k = 0; k < buffers.size(); ++k) {
      const BundleEntry& entry = request.entries[k];
      items.push_back(ChunkDecompress::Item{entry.chunkId, entry.uncompressedSize, entry.compressedSize,
                                            std::move(buffers[k])});
    }
    std::vector<ChunkFuture> futures = decompress_.Queue(std::move(items));
    for (ChunkFuture& future : futures) result[seededPlaces[next++]] = std::move(future);
  }
  askFallback(retryIds, retryPlaces);
  return result;
}

// A seed entry must claim the release's own sizes: its uncompressed size
// is what the decompression allocates.
bool SeedDownloader::SizesMatchRelease(const SeededChunk& seeded) const {
  const BundleEntry& entry = seeded.entry;
  const Manifest::ChunkEntry* chunk = manifest_.FindChunk(entry.chunkId);
  // The null test comes first: a seed may hold chunks this manifest does not list, and those take
  // the same warning and fallback path as a size mismatch.
  if (chunk != nullptr && chunk->chunk->uncompressed_size() == entry.uncompressedSize &&
      chunk->chunk->compressed_size() == entry.compressedSize) {
    return true;
  }
  settings_.logger.LogWarning(Failure(FailureCode::CorruptData,
                                      "Skipping seeded chunk {chunkId@hex} of bundle {bundleId@hex}: its sizes "
                                      "{compressedSize}/{uncompressedSize} differ from the release's",
                                      entry.chunkId, seeded.bundleId, uint64_t{entry.compressedSize},
                                      uint64_t{entry.uncompressedSize}));
  return false;
}

ChunkSourceFunction SeedDownloader::AsChunkSource() {
  // The function holds a plain pointer to this object, so the downloader must stay alive and in
  // place for as long as the function is used.
  return [this](std::span<const uint64_t> chunkIds, uint8_t priority) { return GetChunks(chunkIds, priority); };
}

std::vector<SeedRequest> SeedDownloader::BuildSeedRequests(std::span<const uint64_t> seededIds) const {
  std::vector<SeedRequest> requests;
  SeedRequest current;
  for (const uint64_t id : seededIds) {
    const auto found = chunks_.find(id);
    if (found == chunks_.end()) continue;
    const SeededChunk& chunk = found->second;
    // Chunks merge only when they touch in the same file and are asked for in file order.
    // maxReadSize is tested before adding, so a read may pass it: with 1000 and touching chunks of
    // 600 each, two merge to 1200 and the third starts a new request. The 32-bit limit, in
    // contrast, counts the new chunk and is not exceeded.
    const bool follows = chunk.path == current.path && chunk.bundleId == current.bundleId &&
                         chunk.offset == current.offset + current.size && current.size < settings_.maxReadSize &&
                         uint64_t{current.size} + chunk.entry.compressedSize <= std::numeric_limits<uint32_t>::max();
    if (!follows) {
      // Size 0 marks the initial request, which holds no chunk yet; ReadBundleFooter rejects
      // entries with a compressed size of 0, so a started request is always larger.
      if (current.size != 0) requests.push_back(std::move(current));
      current = SeedRequest{chunk.bundleId, chunk.offset, 0, {}, chunk.path};
    }
    current.size += chunk.entry.compressedSize;
    current.entries.push_back(chunk.entry);
  }
  if (current.size != 0) requests.push_back(std::move(current));
  return requests;
}

MaybeType<Failure, std::vector<ChunkBuffer>> SeedDownloader::ReadSeedRequest(const SeedRequest& request) const {
  const std::string& path = *request.path;
  auto opened = fileSystem_.OpenForRead(path);
  if (opened.IsFailure()) return std::move(opened.GetFailure().AddContext("Error opening bundle {filename}", path));
  const FileHandle file = opened.GetValue();

  std::vector<ChunkBuffer> buffers;
  buffers.reserve(request.entries.size());
  const auto start = std::chrono::steady_clock::now();
  MaybeType<Failure, void> read;
  if (request.entries.size() == 1) {
    // One chunk: straight into its own buffer.
    buffers.push_back(std::make_unique_for_overwrite<uint8_t[]>(request.size));
    read = fileSystem_.ReadAt(file, request.offset, buffers.back().get(), request.size);
  } else {
    auto bytes = std::make_unique_for_overwrite<uint8_t[]>(request.size);
    // One read covers the whole range, then each chunk gets its own buffer. Entries of 100 and 50
    // bytes at offset 400 mean 150 bytes read at 400, split at 0 and 100.
    read = fileSystem_.ReadAt(file, request.offset, bytes.get(), request.size);
    if (!read.IsFailure()) {
      const uint8_t* p = bytes.get();
      for (const BundleEntry& entry : request.entries) {
        buffers.push_back(CopyChunk(p, entry.compressedSize));
        p += entry.compressedSize;
      }
    }
  }
  // Closed before the result is looked at, so a failed read does not leak the handle. On failure
  // the buffers are dropped, including one the read may not have filled.
  fileSystem_.CloseFile(file);
  if (read.IsFailure()) return std::move(read.GetFailure().PrependContext("Error reading from bundle"));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  settings_.logger.LogEvent(PatchEvents::kSeededReadCompleted, uint64_t{request.entries.size()}, uint64_t{request.size}, path,
                            seconds);
  return buffers;
}

}  // namespace Kest
