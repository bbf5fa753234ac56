// The stage shapes: the stop handshake of a single-thread stage, the pool's
// batches and shutdown, pool sizes and thread names.
#include "patcher/pipeline/Stage.h"

#include <gtest/gtest.h>

#include "patcher/pipeline/tests/ThreadNames.h"

namespace Kest {
namespace {

using namespace std::chrono_literals;

using PipelineTesting::CountThreadsNamed;

// A single-thread stage whose jobs wait for a gate while processed.
class GatedStage final : public StageThread {
 public:
  // Started here rather than in the base, since the worker calls the overrides below and they need
  // the members of this class.
  GatedStage(std::string name, std::chrono::milliseconds step) : StageThread(std::move(name), step) {
    Start();
  }
  // Stops while the queues, the gate and the overrides still exist; by the time the base
  // destructor runs they are gone.
  ~GatedStage() override { Stop(); }

  // One future per job; a job queued after the stop is cancelled at once.
  std::vector<std::future<StageResult<int>>> Queue(std::vector<int> values) {
    std::vector<std::future<StageResult<int>>> futures;
    std::vector<Job> jobs(values.size());
    for (size_t i = 0; i < values.size(); ++i) {
      jobs[i].value = values[i];
      // Taken before the job is queued, because the worker may finish and drop the job as soon as
      // it is in the queue.
      futures.push_back(jobs[i].promise.GetFuture());
    }
    const bool queued = Enqueue([&] {
      for (Job& job : jobs) queue_.push_back(std::move(job));
    });
    if (!queued) {
      // Relies on a refused Enqueue leaving the jobs unmoved, with their promises still here.
      for (Job& job : jobs) job.promise.Cancel();
    }
    return futures;
  }
  void Open() {
    {
      std::lock_guard<std::mutex> lock(gateMutex_);
      // Set under the lock so that a worker about to wait cannot miss it. The gate never closes
      // again.
      open_ = true;
    }
    gate_.notify_all();
  }
  // Waits until the worker is processing a job.
  bool WaitUntilBusy() {
    std::unique_lock<std::mutex> lock(gateMutex_);
    // busy_ is not reset, so this stays true once the first job has been reached.
    return gate_.wait_for(lock, 10s, [this] { return busy_; });
  }
  int passes() const { return passes_.load(); }

 private:
  struct Job {
    int value = 0;
    StagePromise<int> promise;
  };
  bool HasWorkLocked() const override { return !queue_.empty(); }
  void TakeWorkLocked() override {
    // One job per pass; a timed stage may also come here with an empty queue.
    if (!queue_.empty()) {
      taken_.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
  }
  void ProcessWork() override {
    // Counted before the check for work, so that passes() shows the empty polls of a timed stage.
    ++passes_;
    if (taken_.empty()) return;
    std::unique_lock<std::mutex> lock(gateMutex_);
    busy_ = true;
    // gate_ carries two signals, busy_ and open_; this wakes WaitUntilBusy.
    gate_.notify_all();
    // Stops waiting when the gate opens or after a while, leaving the job
    // held; the stop then cancels it.
    if (gate_.wait_for(lock, 200ms, [this] { return open_; })) {
      taken_.front().promise.Complete(taken_.front().value * 2);
      taken_.pop_front();
    }
  }
  void CancelHeldWork() override {
    // taken_ is read without a lock, so this must not overlap with ProcessWork. mutex_ is locked
    // further down, so the caller must not hold it.
    for (Job& job : taken_) job.promise.Cancel();
    taken_.clear();
    std::lock_guard<std::mutex> lock(mutex_);
    for (Job& job : queue_) job.promise.Cancel();
    queue_.clear();
  }

  std::deque<Job> queue_;  // guarded by mutex_
  std::deque<Job> taken_;  // the worker's
  std::mutex gateMutex_;
  std::condition_variable gate_;
  bool open_ = false;
  bool busy_ = false;
  std::atomic<int> passes_{0};
};

void ExpectCancelled(std::future<StageResult<int>>& future) {
  // A zero wait: the future must be ready already, which is how the tests show that cancelling was
  // done before Stop returned.
  ASSERT_EQ(future.wait_for(0s), std::future_status::ready);
  const StageResult<int> result = future.get();
  ASSERT_TRUE(result.IsFailure());
  EXPECT_EQ(result.GetFailure().code, FailureCode::Cancelled);
  EXPECT_STREQ(result.GetFailure().GetMessage(), "Cancelled");
}

TEST(StageThreadTest, ProcessesJobsInOrder) {
  GatedStage stage("Resolver", 0ms);
  stage.Open();
  auto futures = stage.Queue({1, 2, 3});
  for (size_t i = 0; i < futures.size(); ++i) {
    ASSERT_EQ(futures[i].wait_for(10s), std::future_status::ready);
    EXPECT_EQ(futures[i].get().GetValue(), 2 * static_cast<int>(i + 1));
  }
}

TEST(StageThreadTest, StopCancelsHeldAndQueuedJobsBeforeItReturns) {
  GatedStage stage("Downloader", 10ms);
  auto futures = stage.Queue({1, 2, 3});
  ASSERT_TRUE(stage.WaitUntilBusy());
  // The gate is still closed, so job 1 has been taken but not answered, while 2 and 3 wait behind
  // it; both ways of cancelling are covered.
  stage.Stop();
  for (auto& future : futures) ExpectCancelled(future);
  // A stopped stage takes no more work.
  auto late = stage.Queue({4});
  ExpectCancelled(late[0]);
  stage.Stop();  // a second stop returns at once
}

TEST(StageThreadTest, IdleStageStopsWithoutWaitingOutItsStep) {
  for (const auto step : {0ms, 1000ms}) {
    SCOPED_TRACE(step.count());
    GatedStage stage("ChunkDownloader", step);
    std::this_thread::sleep_for(20ms);
    const auto start = std::chrono::steady_clock::now();
    stage.Stop();
    // After the 20 ms sleep, about 980 ms of the 1000 ms step are left, so a stop that waited it
    // out would miss this limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);
  }
}

TEST(StageThreadTest, TimedStagePollsWithoutWork) {
  GatedStage stage("ChunkDownloader", 10ms);
  std::this_thread::sleep_for(200ms);
  // About 20 polls fit into 200 ms; asking for 3 leaves room for a slow machine.
  EXPECT_GE(stage.passes(), 3);
  GatedStage untimed("Resolver", 0ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(untimed.passes(), 0);
}

TEST(StageThreadTest, WorkerCarriesTheStageName) {
  // Compared as a difference, so other threads of the same name do not matter.
  const size_t before = CountThreadsNamed("ChunkDownloader");
  {
    GatedStage stage("ChunkDownloader", 10ms);
    stage.Open();
    auto futures = stage.Queue({1});  // the worker has named itself once it answers
    ASSERT_EQ(futures[0].wait_for(10s), std::future_status::ready);
    EXPECT_EQ(CountThreadsNamed("ChunkDownloader"), before + 1);
  }
  EXPECT_EQ(CountThreadsNamed("ChunkDownloader"), before);
}

TEST(StagePoolSizeTest, ZeroMeansTheHardwareThreadsWithinOneToEight) {
  struct Case {
    uint8_t byte;
    uint32_t hardware;
    uint32_t workers;
  };
  // Zero takes the hardware count, raised to 1 when it is 0 and cut to 8 when it is 16. A byte
  // other than zero is used as it is, so 12 stays 12 on 2 hardware threads.
  const Case cases[] = {{0, 0, 1}, {0, 1, 1}, {0, 4, 4}, {0, 8, 8}, {0, 16, 8},
                        {12, 2, 12}, {1, 16, 1}, {255, 4, 255}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.byte) + "/" + std::to_string(c.hardware));
    EXPECT_EQ(StagePoolSize(c.byte, c.hardware), c.workers);
  }
  const uint32_t here = StagePoolSize(0);
  EXPECT_GE(here, 1u);
  EXPECT_LE(here, 8u);
}

// A pool job: a size and a promise.
struct PoolJob {
  size_t bytes = 0;
  int value = 0;
  // Shared so that a job can be copied: the braced lists passed to Queue below copy their
  // elements.
  std::shared_ptr<StagePromise<int>> promise = std::make_shared<StagePromise<int>>();
};

// Records the batches its pool's workers take.
class RecordingWorker final : public StagePool<PoolJob>::Worker {
 public:
  // Keeps references to the fixture's members, so the pool must be gone before the fixture is.
  RecordingWorker(std::mutex& mutex, std::vector<size_t>& batches, std::atomic<bool>& hold)
      : mutex_(mutex), batches_(batches), hold_(hold) {}
  void Process(std::vector<PoolJob>& batch) override {
    if (batch.empty()) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      batches_.push_back(batch.size());
    }
    // Recorded before this wait, so WaitForBatches can return while the workers are still held.
    // The limit of 10000 rounds lets the pool end even if a failed test leaves `hold` set.
    for (int i = 0; hold_.load() && i < 10000; ++i) std::this_thread::sleep_for(1ms);
    for (PoolJob& job : batch) job.promise->Complete(job.value + 1);
  }

 private:
  std::mutex& mutex_;
  std::vector<size_t>& batches_;
  std::atomic<bool>& hold_;
};

class StagePoolTest : public ::testing::Test {
 protected:
  std::unique_ptr<StagePool<PoolJob>> MakePool(uint32_t workers, std::chrono::milliseconds step) {
    return std::make_unique<StagePool<PoolJob>>(
        "ChunkDecompress", workers, step, [](const PoolJob& job) { return job.bytes; },
        [this] { return std::make_unique<RecordingWorker>(mutex, batches, hold); });
  }
  // Waits (bounded) until the workers have taken `count` batches.
  bool WaitForBatches(size_t count) {
    for (int i = 0; i < 10000; ++i) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (batches.size() >= count) return true;
      }
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  std::mutex mutex;
  std::vector<size_t> batches;
  std::atomic<bool> hold{false};
};

TEST_F(StagePoolTest, BatchesTakeUpToOneMebibyte) {
  auto pool = MakePool(1, 100ms);
  hold = true;
  std::vector<PoolJob> jobs(7);
  std::vector<std::future<StageResult<int>>> futures;
  for (size_t i = 0; i < jobs.size(); ++i) {
    jobs[i].bytes = i == 0 ? 1 : 600 * 1024;
    jobs[i].value = static_cast<int>(i);
    futures.push_back(jobs[i].promise->GetFuture());
  }
  // The first job alone occupies the worker; the rest wait in the queue.
  pool->Queue({std::move(jobs[0])});
  ASSERT_TRUE(WaitForBatches(1));
  // Queued in one call while the worker is held, so that it finds all six jobs when it comes back.
  pool->Queue({std::move(jobs[1]), std::move(jobs[2]), std::move(jobs[3]), std::move(jobs[4]),
               std::move(jobs[5]), std::move(jobs[6])});
  hold = false;
  for (size_t i = 0; i < futures.size(); ++i) {
    ASSERT_EQ(futures[i].wait_for(10s), std::future_status::ready);
    EXPECT_EQ(futures[i].get().GetValue(), static_cast<int>(i) + 1);
  }
  std::lock_guard<std::mutex> lock(mutex);
  // A batch takes jobs until it reaches 1048576 bytes. One job of 614400 is below that, so a
  // second joins and makes 1228800, which closes the batch; six jobs give three pairs after the
  // single first job.
  EXPECT_EQ(batches, (std::vector<size_t>{1, 2, 2, 2}));
}

TEST_F(StagePoolTest, ShutdownJoinsWorkersThenCancelsLeftovers) {
  const size_t before = CountThreadsNamed("ChunkDecompress");
  auto pool = MakePool(3, 100ms);
  EXPECT_EQ(pool->WorkerCount(), 3u);
  // Waits up to about a second, since new threads need a moment to appear under their name.
  for (int i = 0; i < 100 && CountThreadsNamed("ChunkDecompress") < before + 3; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(CountThreadsNamed("ChunkDecompress"), before + 3);  // all 15 bytes of the name

  hold = true;
  std::vector<PoolJob> jobs(5);
  std::vector<std::future<StageResult<int>>> futures;
  for (PoolJob& job : jobs) {
    job.bytes = 2 * 1024 * 1024;  // one job per batch
    futures.push_back(job.promise->GetFuture());
  }
  pool->Queue(std::move(jobs));
  // Each of the three workers now holds one job, which leaves two in the queue.
  ASSERT_TRUE(WaitForBatches(3));
  std::thread release([this] {
    // The delay gives Shutdown time to begin while the workers are held; freed earlier, they could
    // take the two queued jobs, and the counts below would differ.
    std::this_thread::sleep_for(50ms);
    hold = false;
  });
  pool->Shutdown([](PoolJob& job) { job.promise->Cancel(); });
  release.join();
  size_t done = 0;
  size_t cancelled = 0;
  for (auto& future : futures) {
    ASSERT_EQ(future.wait_for(0s), std::future_status::ready);
    const auto result = future.get();
    if (result.IsFailure()) {
      EXPECT_EQ(result.GetFailure().code, FailureCode::Cancelled);
      ++cancelled;
    } else {
      ++done;
    }
  }
  EXPECT_EQ(done, 3u);
  EXPECT_EQ(cancelled, 2u);
  pool.reset();
  EXPECT_EQ(CountThreadsNamed("ChunkDecompress"), before);
}

TEST(StagePromiseTest, CompletesOnce) {
  StagePromise<int> promise;
  auto future = promise.GetFuture();
  EXPECT_TRUE(promise.Complete(5));
  // The second completion is refused and the first value stays.
  EXPECT_FALSE(promise.Cancel());
  EXPECT_TRUE(promise.IsCompleted());
  EXPECT_EQ(future.get().GetValue(), 5);
}

}  // namespace
}  // namespace Kest
