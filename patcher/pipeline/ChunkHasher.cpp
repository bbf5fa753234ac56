#include "patcher/pipeline/ChunkHasher.h"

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
    for (const ChunkHashItem& item : batch) {
      const uint64_t id = ComputeChunkId(item.data, item.size, stage_.hashType_);
      if (id != item.expectedId && !mismatch.HasMessage()) {
        mismatch = Failure(FailureCode::CorruptData, "Invalid chunk ID {id@hex} for chunk {id@hex}", id,
                           item.expectedId);
      }
    }
    stage_.Checked(static_cast<uint32_t>(batch.size()), &mismatch);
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

void ChunkHasher::Queue(std::vector<ChunkHashItem> items) {
  if (items.empty()) return;
  {
    std::lock_guard<std::mutex> lock(pool_.Mutex());
    queued_ += static_cast<uint32_t>(items.size());
  }
  pool_.Queue(std::move(items));
}

MaybeType<Failure, void> ChunkHasher::Wait() {
  std::unique_lock<std::mutex> lock(pool_.Mutex());
  done_.wait(lock, [this] { return completed_ == queued_; });
  if (firstFailure_.HasMessage()) return firstFailure_;
  return kSuccess;
}

void ChunkHasher::Checked(uint32_t count, Failure* mismatch) {
  std::lock_guard<std::mutex> lock(pool_.Mutex());
  if (mismatch->HasMessage() && !firstFailure_.HasMessage()) firstFailure_ = std::move(*mismatch);
  completed_ += count;
  if (completed_ == queued_) done_.notify_all();
}

}  // namespace Kest
