// What every pipeline stage shares: results and promises of jobs, the pool
// size of a worker-count byte, thread names, and the two stage shapes:
//   StageThread  one worker thread with a stop handshake (Resolver,
//                Downloader, ChunkDownloader, Rechunker workers);
//   StagePool    a pool of workers over a FIFO, taking batches of up to
//                1 MiB, stopped by destruction (ChunkDecompress,
//                ChunkHasher).
// Each stage has one mutex guarding its queue, flags and counters; workers
// hold it only to wait, take work and update counters, never while
// processing. Results cross threads only through futures.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/Failure.h"
#include "patcher/base/FailureCode.h"

namespace Kest {

template <class T>
using StageResult = MaybeType<Failure, T>;

// The number of workers of a pool: a non-zero byte as it is; 0 means the
// hardware threads, taken as 1 when 0 or 1 and as 8 when above 8.
uint32_t StagePoolSize(uint8_t workerCount, uint32_t hardwareThreads);
// The same with the threads the platform reports.
uint32_t StagePoolSize(uint8_t workerCount);

// Names the calling thread for debuggers (stage names are shorter than 16
// characters).
void NameStageThread(const std::string& name);

// A job's promise, completed at most once: later completions are ignored.
// Belongs to whoever holds the job.
template <class T>
class StagePromise {
 public:
  std::future<StageResult<T>> GetFuture() { return promise_.get_future(); }
  // False when the promise was already completed.
  bool Complete(StageResult<T>&& result) {
    if (completed_) return false;
    completed_ = true;
    promise_.set_value(std::move(result));
    return true;
  }
  bool Cancel() { return Complete(MakeCancelledFailure()); }
  bool IsCompleted() const { return completed_; }

 private:
  std::promise<StageResult<T>> promise_;
  bool completed_ = false;
};

// A stage with one worker thread. The derived class owns the queue and
// implements the hooks; its constructor calls Start() last and its
// destructor calls Stop() first (a stage is never destroyed while its
// thread runs).
class StageThread {
 public:
  StageThread(const StageThread&) = delete;
  StageThread& operator=(const StageThread&) = delete;
  virtual ~StageThread();

  // The stop handshake: sets the stop flag (and OnStopLocked), wakes the
  // worker and waits until it has completed every job it held; then joins
  // it. Any thread but the worker; later calls return at once.
  void Stop();

 protected:
  // `waitStep` bounds each wait of the worker (polling work in progress);
  // zero waits until work or the stop arrives.
  StageThread(std::string name, std::chrono::milliseconds waitStep);

  void Start();

  // Under mutex_: whether the worker has something to take.
  virtual bool HasWorkLocked() const = 0;
  // Under mutex_: moves work out of the queue into the worker's hands.
  virtual void TakeWorkLocked() = 0;
  // Without the lock: processes the taken work and polls work in progress;
  // also runs after a timed-out wait with nothing taken.
  virtual void ProcessWork() = 0;
  // Without the lock, once the loop is left: completes every job the
  // worker holds and every queued job with the cancellation failure.
  virtual void CancelHeldWork() = 0;
  // Under mutex_, as the stop flag is set (a stage cancels its token here).
  virtual void OnStopLocked() {}

  // Runs append() under the mutex and wakes the worker; false (append not
  // run) once the stop flag is set.
  template <class F>
  bool Enqueue(F&& append) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stop_) return false;
      append();
    }
    work_.notify_one();
    return true;
  }

  std::mutex mutex_;              // guards the derived queue, stop_, stopped_
  std::condition_variable work_;  // the worker's wake-up and the stop handshake
  bool stop_ = false;             // set once, never cleared

 private:
  void Run();

  const std::string name_;
  const std::chrono::milliseconds waitStep_;
  bool stopped_ = false;  // set by the worker as its very last act
  std::thread thread_;
};

// A pool of workers over a FIFO of jobs.
template <class Job>
class StagePool {
 public:
  // One worker's processing, with its own resources; made on its thread.
  class Worker {
   public:
    virtual ~Worker() = default;
    // A batch taken from the front of the FIFO, processed without the lock;
    // empty after a timed-out wait.
    virtual void Process(std::vector<Job>& batch) = 0;
    // Once the loop is left: complete what the worker still holds.
    virtual void Exit() {}
  };
  using WorkerFactory = std::function<std::unique_ptr<Worker>()>;
  // The bytes of data a job carries, counted against a batch's 1 MiB.
  using JobBytes = std::function<size_t(const Job&)>;

  static constexpr size_t kBatchBytes = 1048576;

  // Starts `workers` workers; `waitStep` zero waits untimed.
  StagePool(std::string name, uint32_t workers, std::chrono::milliseconds waitStep,
            JobBytes jobBytes, WorkerFactory makeWorker)
      : name_(std::move(name)),
        waitStep_(waitStep),
        jobBytes_(std::move(jobBytes)),
        makeWorker_(std::move(makeWorker)) {
    threads_.reserve(workers);
    for (uint32_t i = 0; i < workers; ++i) threads_.emplace_back([this] { Run(); });
  }

  // Shutdown, dropping what is left in the FIFO.
  ~StagePool() { Shutdown(nullptr); }
  StagePool(const StagePool&) = delete;
  StagePool& operator=(const StagePool&) = delete;

  // Sets the stop flag, wakes and joins every worker in order, then hands
  // each job still queued to `leftover` (when given). Later calls do
  // nothing.
  void Shutdown(const std::function<void(Job&)>& leftover) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    work_.notify_all();
    for (std::thread& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
    std::deque<Job> rest;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      rest.swap(queue_);
    }
    if (leftover) {
      for (Job& job : rest) leftover(job);
    }
  }

  // Appends the jobs at the back and wakes every worker.
  void Queue(std::vector<Job>&& jobs) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      QueueLocked(std::move(jobs));
    }
    Wake();
  }
  // The same in two steps, for an owner that numbers jobs under Mutex():
  // append while holding it, wake once it is released.
  void QueueLocked(std::vector<Job>&& jobs) {
    for (Job& job : jobs) queue_.push_back(std::move(job));
  }
  void Wake() { work_.notify_all(); }

  size_t WorkerCount() const { return threads_.size(); }
  // The stage mutex, for an owner's counters and its own condition
  // variables.
  std::mutex& Mutex() { return mutex_; }

 private:
  void Run() {
    NameStageThread(name_);
    std::unique_ptr<Worker> worker = makeWorker_();
    std::vector<Job> batch;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      const auto deadline = std::chrono::steady_clock::now() + waitStep_;
      while (queue_.empty() && !stop_) {
        if (waitStep_.count() == 0) {
          work_.wait(lock);
        } else if (work_.wait_until(lock, deadline) == std::cv_status::timeout) {
          break;
        }
      }
      if (stop_) break;
      size_t bytes = 0;
      while (!queue_.empty() && bytes < kBatchBytes) {
        bytes += jobBytes_(queue_.front());
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
      lock.unlock();
      worker->Process(batch);
      batch.clear();
      lock.lock();
    }
    lock.unlock();
    worker->Exit();
  }

  const std::string name_;
  const std::chrono::milliseconds waitStep_;
  const JobBytes jobBytes_;
  const WorkerFactory makeWorker_;
  std::mutex mutex_;              // guards queue_ and stop_
  std::condition_variable work_;  // workers wait here for jobs
  std::deque<Job> queue_;
  bool stop_ = false;  // set once, never cleared
  std::vector<std::thread> threads_;
};

}  // namespace Kest
