// The ChunkHasher pool: checks that chunks read back from existing files
// still have the ids the plan expects. Callers queue items, go on with their
// work and later Wait for all of them; the first mismatch is kept and
// returned by every later Wait. Workers are named "ChunkHasher".
//
// Threads: Queue and Wait from any thread; destruction from the owner's,
// after its last Wait (items still queued are dropped).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <vector>

#include "foundation/Failure.h"
#include "patcher/manifest/Manifest.h"
#include "patcher/pipeline/Stage.h"

namespace Kest {

// One check: the bytes stay the caller's until Wait returns.
struct ChunkHashItem {
  uint64_t expectedId = 0;
  const uint8_t* data = nullptr;
  uint32_t size = 0;
};

class ChunkHasher {
 public:
  // Starts StagePoolSize(workerCount) workers.
  ChunkHasher(const Manifest& manifest, uint8_t workerCount);
  ~ChunkHasher();
  ChunkHasher(const ChunkHasher&) = delete;
  ChunkHasher& operator=(const ChunkHasher&) = delete;

  void Queue(std::vector<ChunkHashItem> items);

  // Blocks until every queued item has been checked. The first mismatch of
  // the hasher's life, {CorruptData, "Invalid chunk ID {id@hex} for chunk
  // {id@hex}"} (computed id, then expected id), or success.
  MaybeType<Failure, void> Wait();

  size_t WorkerCount() const { return pool_.WorkerCount(); }

 private:
  class Worker;
  void Checked(uint32_t count, Failure* mismatch);

  const uint8_t hashType_;
  std::condition_variable done_;  // completed_ reached queued_
  // Under pool_.Mutex(); both only grow.
  uint32_t queued_ = 0;
  uint32_t completed_ = 0;
  Failure firstFailure_;  // under pool_.Mutex(); no message until a mismatch
  StagePool<ChunkHashItem> pool_;  // last: its workers use the members above
};

}  // namespace Kest
