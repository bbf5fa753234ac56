/*
 * Hands queued files to a pool of threads and returns each file's chunk rows through a future.
 * Queue() pushes a job under the shared mutex, a waiting Run() loop pops it, RechunkFile() drives
 * a FileChunker with a read and a found callback, and the outcome completes the job's promise. Job
 * arrivals and stop handshakes share one condition variable, so each waiter tests its own
 * predicate.
 */
#include "patcher/rechunk/Rechunker.h"

#include <utility>

#include "patcher/base/FailureCode.h"
#include "patcher/base/PatchEvents.h"
#include "patcher/base/Path.h"
#include "patcher/base/PathId.h"
#include "patcher/rechunk/FileChunker.h"

namespace Kest {

// A count of 0 becomes 1, since a queue without workers would never drain. Threads start inside
// this body, when the mutex, condition variable and queue they use already exist.
Rechunker::Rechunker(uint8_t workerCount, PatchLogger logger, std::string installRoot, FileSystem& fileSystem)
    : workerCount_(workerCount == 0 ? 1 : workerCount),
      logger_(std::move(logger)),
      installRoot_(std::move(installRoot)),
      fileSystem_(fileSystem) {
  workers_.reserve(workerCount_);
  for (uint8_t i = 0; i < workerCount_; ++i) {
    workers_.push_back(std::make_unique<Worker>(*this, installRoot_, fileSystem_, logger_));
  }
}

Rechunker::~Rechunker() {
  for (auto& worker : workers_) worker->Stop();
  // By now each worker has been joined, so none can take a job from the queue.
  std::deque<Job> rest;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    rest.swap(queue_);
  }
  for (Job& job : rest) job.promise.Cancel();
}

std::future<Rechunker::Result> Rechunker::Queue(const std::string& path, const ChunkingParams& params,
                                                uint32_t type, std::vector<uint8_t> keyBytes) {
  Job job{path, params, type, std::move(keyBytes), {}};
  std::future<Result> future = job.promise.GetFuture();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(job));
  }
  work_.notify_one();
  return future;
}

Rechunker::Worker::Worker(Rechunker& owner, std::string installRoot, FileSystem& fileSystem, PatchLogger logger)
    : owner_(owner), installRoot_(std::move(installRoot)), fileSystem_(fileSystem), logger_(std::move(logger)) {
  thread_ = std::thread([this] { Run(); });
}

void Rechunker::Worker::Stop() {
  {
    std::unique_lock<std::mutex> lock(owner_.mutex_);
    stop_ = true;
    // notify_one could wake a different waiter on the shared condition variable. The wait below
    // releases the mutex, which Run() needs before it can set stopped_.
    owner_.work_.notify_all();
    owner_.work_.wait(lock, [this] { return stopped_; });
  }
  if (thread_.joinable()) thread_.join();
}

void Rechunker::Worker::Run() {
  NameStageThread("Rechunker");
  std::unique_lock<std::mutex> lock(owner_.mutex_);
  for (;;) {
    owner_.work_.wait(lock, [this] { return stop_ || !owner_.queue_.empty(); });
    if (stop_) break;
    Job job = std::move(owner_.queue_.front());
    owner_.queue_.pop_front();
    // The found callback in RechunkFile() locks this mutex for each chunk, and std::mutex is not
    // recursive, so keeping it locked would deadlock.
    lock.unlock();
    job.promise.Complete(RechunkFile(job));
    lock.lock();
  }
  stop_ = true;
  stopped_ = true;
  owner_.work_.notify_all();
}

Rechunker::Result Rechunker::Worker::RechunkFile(const Job& job) {
  const uint64_t pathId = PathId(job.path);
  const std::string fullPath = Path::Join(installRoot_, job.path);
  auto size = fileSystem_.GetFileSize(fullPath);
  if (size.IsFailure()) return std::move(size.GetFailure().PrependContext("Error getting file size"));
  // An empty file succeeds with no rows, without being opened and without a completion event.
  if (size.GetValue() == 0) return ChunkRows();
  auto handle = fileSystem_.OpenForRead(fullPath);
  if (handle.IsFailure()) return std::move(handle.GetFailure().PrependContext("Error opening file"));
  const FileHandle file = handle.GetValue();

  ChunkRows rows;
  FileChunker chunker(logger_, job.keyBytes, job.params);
  auto read = [this, file](void* buffer, uint64_t offset, uint32_t bytes) {
    return fileSystem_.ReadAt(file, offset, buffer, bytes);
  };
  auto found = [&](uint64_t chunkId, uint64_t offset, uint32_t chunkSize) -> MaybeType<Failure, void> {
    rows.push_back({pathId, offset, chunkId, chunkSize});
    logger_.LogEvent(PatchEvents::kChunkFound, chunkSize, chunkId, offset, pathId);
    std::lock_guard<std::mutex> lock(owner_.mutex_);
    if (stop_) return MakeCancelledFailure();
    return kSuccess;
  };
  auto split = chunker.SplitFile(size.GetValue(), job.type, read, found);
  // Closed before the result is examined, so a failed or cancelled split releases the handle too.
  fileSystem_.CloseFile(file);
  if (split.IsFailure()) return std::move(split.GetFailure());
  logger_.LogEvent(PatchEvents::kFileChunkingCompleted, static_cast<uint64_t>(rows.size()), job.path, pathId);
  return rows;
}

}  // namespace Kest
