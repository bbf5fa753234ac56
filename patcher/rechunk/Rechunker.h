// The rechunker stage: a pool of "Rechunker" threads that cut installed
// files into chunks the way the release was cut, so their real chunks can be
// recorded in the patch database. All workers share one FIFO; each worker
// has its own stop handshake, and tests its stop flag once per chunk so a
// file in progress ends with "Cancelled" soon after the stage is destroyed.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Failure.h"
#include "patcher/base/FileSystem.h"
#include "patcher/base/PatchLogger.h"
#include "patcher/database/PatchDatabase.h"
#include "patcher/pipeline/Stage.h"
#include "patcher/rechunk/ContentChunking.h"

namespace Kest {

class Rechunker {
 public:
  using ChunkRows = std::vector<PatchDatabase::ChunkRow>;
  using Result = MaybeType<Failure, ChunkRows>;

  // Starts `workerCount` workers (at least one) over files below
  // `installRoot`. `fileSystem` must outlive the stage.
  Rechunker(uint8_t workerCount, PatchLogger logger, std::string installRoot, FileSystem& fileSystem);
  // Stops each worker in turn (a file in progress ends after its current
  // chunk), joins them and cancels every job still queued.
  ~Rechunker();
  Rechunker(const Rechunker&) = delete;
  Rechunker& operator=(const Rechunker&) = delete;

  // Queues one file (relative to the install root, "/"-separated) and wakes
  // one worker. Any thread. The rows carry the path's id, each chunk's
  // offset, id and size in file order. Failures: "Error getting file
  // size: ...", "Error opening file: ...", the chunker's failures, and
  // {Cancelled, "Cancelled"} at the stop.
  std::future<Result> Queue(const std::string& path, const ChunkingParams& params, uint32_t type,
                            std::vector<uint8_t> keyBytes);

  size_t WorkerCount() const { return workers_.size(); }

 private:
  struct Job {
    std::string path;
    ChunkingParams params;
    uint32_t type = 0;
    std::vector<uint8_t> keyBytes;
    StagePromise<ChunkRows> promise;
  };

  class Worker {
   public:
    Worker(Rechunker& owner, std::string installRoot, FileSystem& fileSystem, PatchLogger logger);
    // The stop handshake; the thread is then joined.
    void Stop();

   private:
    void Run();
    Result RechunkFile(const Job& job);

    Rechunker& owner_;
    const std::string installRoot_;
    FileSystem& fileSystem_;
    const PatchLogger logger_;
    std::thread thread_;
    bool stop_ = false;     // guarded by owner_.mutex_
    bool stopped_ = false;  // guarded by owner_.mutex_
  };

  const uint8_t workerCount_;
  const PatchLogger logger_;
  const std::string installRoot_;
  FileSystem& fileSystem_;
  std::mutex mutex_;              // guards queue_ and every worker's flags
  std::condition_variable work_;  // new jobs and the stop handshakes
  std::deque<Job> queue_;
  std::vector<std::unique_ptr<Worker>> workers_;
};

}  // namespace Kest
