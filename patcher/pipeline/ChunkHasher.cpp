/*
 * Recomputes chunk ids on pool workers and compares them with the expected ones, while callers
 * carry on and collect the verdict later. Queue numbers the items under the pool's mutex, a worker
 * hashes a batch without it, and Checked then books the result and wakes the waiters. Wait goes by
 * the count of checked items, WaitFor by the unbroken run of checked sequence numbers.
 */
#include "patcher/pipeline/ChunkHasher.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "patcher/base/FailureCode.h"
#include "patcher/pipeline/ChunkCodec.h"
#include "patcher/pipeline/ChunkId.h"

namespace Kest {

class ChunkHasher::Worker final : public StagePool<ChunkHashItem>::Worker {
 public:
  explicit Worker(ChunkHasher& stage) : stage_(stage) {}

  void Process(std::vector<ChunkHashItem>& batch) override {
    Failure mismatch;
    uint32_t mismatched = kNone;
    for (const ChunkHashItem& item : batch) {
      const uint64_t id = ComputeChunkId(item.data, item.size, stage_.hashType_);
      if (id == item.expectedId) continue;
      if (!mismatch.HasMessage()) {
        mismatch = Failure(FailureCode::CorruptData, "Invalid chunk ID {id@hex} for chunk {id@hex}", id,
                           item.expectedId);
      }
      mismatched = std::min(mismatched, item.sequence);
    }
    // Reported even without a mismatch: the waits end only through the counters that Checked
    // advances.
    stage_.Checked(batch, &mismatch, mismatched);
  }

 private:
  ChunkHasher& stage_;
};

ChunkHasher::ChunkHasher(const Manifest& manifest, uint8_t workerCount)
    : hashType_(ChunkHashType(manifest)),
      pool_("ChunkHasher", StagePoolSize(workerCount), std::chrono::milliseconds(0),
            [](const ChunkHashItem& item) { return size_t{item.size}; },
            [this] { return std::make_unique<Worker>(*this); }) {}

ChunkHasher::~ChunkHasher() { pool_.Shutdown(nullptr); }

uint32_t ChunkHasher::Queue(std::vector<ChunkHashItem> items) {
  // With nothing to add, the ticket still covers whatever was queued before.
  if (items.empty()) return Ticket();
  uint32_t ticket;
  {
    // Numbered and queued under one lock, so that the queue is in ticket
    // order whatever the callers' threads.
    std::lock_guard<std::mutex> lock(pool_.Mutex());
    for (ChunkHashItem& item : items) item.sequence = queued_++;
    ticket = queued_;
    pool_.QueueLocked(std::move(items));
  }
  pool_.Wake();
  return ticket;
}

uint32_t ChunkHasher::Ticket() {
  std::lock_guard<std::mutex> lock(pool_.Mutex());
  return queued_;
}

MaybeType<Failure, void> ChunkHasher::Wait() {
  std::unique_lock<std::mutex> lock(pool_.Mutex());
  done_.wait(lock, [this] { return completed_ == queued_; });
  if (firstFailure_.HasMessage()) return firstFailure_;
  return kSuccess;
}

MaybeType<Failure, void> ChunkHasher::WaitFor(uint32_t ticket) {
  std::unique_lock<std::mutex> lock(pool_.Mutex());
  // Sequences start at 0, so ticket 5 covers items 0 to 4; kNone is never below a ticket.
  done_.wait(lock, [this, ticket] { return checkedThrough_ >= ticket || firstMismatched_ < ticket; });
  if (firstMismatched_ < ticket) return firstFailure_;
  return kSuccess;
}

void ChunkHasher::Checked(const std::vector<ChunkHashItem>& batch, Failure* mismatch, uint32_t mismatched) {
  std::lock_guard<std::mutex> lock(pool_.Mutex());
  // The failure kept is the first one reported, which need not belong to the lowest mismatched
  // sequence.
  if (mismatch->HasMessage() && !firstFailure_.HasMessage()) firstFailure_ = std::move(*mismatch);
  firstMismatched_ = std::min(firstMismatched_, mismatched);
  completed_ += static_cast<uint32_t>(batch.size());
  for (const ChunkHashItem& item : batch) {
    // If items 3 and 4 finish before 0 to 2, they wait in the set; once item 2 raises the mark to
    // 3, the loop below takes it to 5.
    if (item.sequence != checkedThrough_) {
      checkedAhead_.insert(item.sequence);
      continue;
    }
    ++checkedThrough_;
    while (!checkedAhead_.empty() && checkedAhead_.erase(checkedThrough_) != 0) ++checkedThrough_;
  }
  done_.notify_all();
}

}  // namespace Kest
