/*
 * Decompresses queued chunks on a pool of workers and answers each through its own promise. A
 * chunk that fails is parked in the worker that found it, with a future from the fallback source,
 * so that the worker can go on with other jobs while the fresh copy is on its way.
 */
#include "patcher/pipeline/ChunkDecompress.h"

#include <chrono>
#include <utility>

namespace Kest {
namespace {

// A worker with parked jobs and an empty FIFO still polls this often.
constexpr std::chrono::milliseconds kDecompressWaitStep{100};

}  // namespace

class ChunkDecompress::Worker final : public StagePool<Job>::Worker {
 public:
  explicit Worker(const ChunkDecompress& stage) : stage_(stage), context_(MakeZstdDContext()) {}

  void Process(std::vector<Job>& batch) override {
    for (Job& job : batch) {
      const Item& item = job.item;
      StageResult<ChunkBuffer> result = DecompressChunk(context_.get(), item.chunkId, item.compressed.get(),
                                                        item.compressedSize, item.uncompressedSize,
                                                        stage_.hashType_);
      if (!result.IsFailure()) {
        job.promise.Complete(std::move(result));
        continue;
      }
      // The local copy is bad: the caller gets a fresh one instead.
      const uint64_t id = item.chunkId;
      std::vector<ChunkFuture> fresh = stage_.fallback_(std::span<const uint64_t>(&id, 1), 0);
      // An empty answer leaves job.fresh invalid, which PollParked turns into a NoResultFailure.
      if (!fresh.empty()) job.fresh = std::move(fresh.front());
      job.item.compressed.reset();
      parked_.push_back(std::move(job));
    }
    // Runs on each call, whatever the batch held, since parked jobs finish independently of new
    // ones.
    PollParked();
  }

  void Exit() override {
    for (Job& job : parked_) job.promise.Cancel();
    parked_.clear();
  }

 private:
  void PollParked() {
    for (size_t i = 0; i < parked_.size();) {
      Job& job = parked_[i];
      if (!job.fresh.valid()) {
        job.promise.Complete(NoResultFailure());
      } else if (job.fresh.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
        // Passed on as it is, failure included: this stage asks for a fresh copy once per chunk.
        job.promise.Complete(TakeStageResult(job.fresh));
      } else {
        ++i;
        continue;
      }
      // The last job fills the gap and i stays put, so the moved job is checked next. The test
      // avoids moving the last job onto itself.
      if (i + 1 != parked_.size()) parked_[i] = std::move(parked_.back());
      parked_.pop_back();
    }
  }

  const ChunkDecompress& stage_;
  ZstdDContext context_;
  std::vector<Job> parked_;  // waiting for their fresh copies
};

ChunkDecompress::ChunkDecompress(const Manifest& manifest, ChunkSourceFunction fallback, uint8_t workerCount)
    : hashType_(ChunkHashType(manifest)),
      fallback_(std::move(fallback)),
      pool_("ChunkDecompress", StagePoolSize(workerCount), kDecompressWaitStep,
            [](const Job& job) { return size_t{job.item.compressedSize}; },
            [this] { return std::make_unique<Worker>(*this); }) {}

ChunkDecompress::~ChunkDecompress() {
  pool_.Shutdown([](Job& job) { job.promise.Cancel(); });
}

std::vector<ChunkFuture> ChunkDecompress::Queue(std::vector<Item>&& items) {
  std::vector<ChunkFuture> futures;
  futures.reserve(items.size());
  std::vector<Job> jobs(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    jobs[i].item = std::move(items[i]);
    // The future must be taken before the jobs, promises included, move into the pool.
    futures.push_back(jobs[i].promise.GetFuture());
  }
  pool_.Queue(std::move(jobs));
  return futures;
}

}  // namespace Kest
