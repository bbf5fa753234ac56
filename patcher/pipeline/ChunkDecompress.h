// The ChunkDecompress pool: compressed chunks that the seed downloader read
// from local bundle files become verified uncompressed chunks. A chunk that
// fails to decompress or verify is fetched afresh from the fallback chunk
// source and the caller gets that copy (or its failure) instead. Workers
// are named "ChunkDecompress"; each owns its zstd context.
//
// Threads: Queue from any thread; destruction from the owner's. The
// manifest and the fallback outlive the pool.
#pragma once

#include <cstdint>
#include <vector>

#include "patcher/manifest/Manifest.h"
#include "patcher/pipeline/ChunkCodec.h"
#include "patcher/pipeline/Stage.h"

namespace Kest {

class ChunkDecompress {
 public:
  // One chunk to decompress: a bundle entry and its compressed bytes.
  struct Item {
    uint64_t chunkId = 0;
    uint32_t uncompressedSize = 0;
    uint32_t compressedSize = 0;
    ChunkBuffer compressed;  // compressedSize bytes
  };

  // `fallback` is called with one chunk id and priority 0 for each chunk
  // that fails. Starts StagePoolSize(workerCount) workers.
  ChunkDecompress(const Manifest& manifest, ChunkSourceFunction fallback, uint8_t workerCount);
  // Joins the workers; jobs still queued, and those waiting for a fresh
  // copy, get {Cancelled, "Cancelled"}.
  ~ChunkDecompress();
  ChunkDecompress(const ChunkDecompress&) = delete;
  ChunkDecompress& operator=(const ChunkDecompress&) = delete;

  // One future per item, in the items' order: the verified uncompressed
  // bytes, or the fallback's result for a corrupt chunk.
  std::vector<ChunkFuture> Queue(std::vector<Item>&& items);

  size_t WorkerCount() const { return pool_.WorkerCount(); }

 private:
  struct Job {
    Item item;
    StagePromise<ChunkBuffer> promise;
    ChunkFuture fresh;  // valid once a fresh copy was asked for
  };
  class Worker;

  const uint8_t hashType_;
  const ChunkSourceFunction fallback_;
  StagePool<Job> pool_;  // last: its workers use the members above
};

}  // namespace Kest
