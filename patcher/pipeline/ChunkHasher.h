// The ChunkHasher pool: checks that chunks read back from existing files
// still have the ids the plan expects. Callers queue items, go on with their
// work and later Wait for all of them, or WaitFor the items queued up to a
// ticket; the first mismatch is kept and returned by every later wait.
// Workers are named "ChunkHasher".
//
// Threads: Queue, Wait and WaitFor from any thread; destruction from the
// owner's, after its last Wait (items still queued are dropped).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <unordered_set>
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
  uint32_t sequence = 0;  // set by Queue: the item's place in queue order
};

class ChunkHasher {
 public:
  // Starts StagePoolSize(workerCount) workers.
  ChunkHasher(const Manifest& manifest, uint8_t workerCount);
  ~ChunkHasher();
  ChunkHasher(const ChunkHasher&) = delete;
  ChunkHasher& operator=(const ChunkHasher&) = delete;

  // The ticket of every item queued so far: WaitFor(ticket) covers them.
  uint32_t Queue(std::vector<ChunkHashItem> items);
  uint32_t Ticket();

  // Blocks until every queued item has been checked. The first mismatch of
  // the hasher's life, {CorruptData, "Invalid chunk ID {id@hex} for chunk
  // {id@hex}"} (computed id, then expected id), or success.
  MaybeType<Failure, void> Wait();
  // Blocks until the items queued up to `ticket` have been checked: the
  // first mismatch of the hasher's life once one of them mismatched (as
  // soon as one is seen), else success.
  MaybeType<Failure, void> WaitFor(uint32_t ticket);

  size_t WorkerCount() const { return pool_.WorkerCount(); }

 private:
  class Worker;
  static constexpr uint32_t kNone = UINT32_MAX;
  void Checked(const std::vector<ChunkHashItem>& batch, Failure* mismatch, uint32_t mismatched);

  const uint8_t hashType_;
  std::condition_variable done_;  // a batch was checked
  // Under pool_.Mutex(), as are the members after them; both only grow.
  uint32_t queued_ = 0;
  uint32_t completed_ = 0;
  // Every item before checkedThrough_ is checked; items checked beyond it
  // (workers finish out of order) wait in checkedAhead_.
  uint32_t checkedThrough_ = 0;
  std::unordered_set<uint32_t> checkedAhead_;
  uint32_t firstMismatched_ = kNone;  // the lowest sequence that mismatched
  Failure firstFailure_;  // under pool_.Mutex(); no message until a mismatch
  StagePool<ChunkHashItem> pool_;  // last: its workers use the members above
};

}  // namespace Kest
