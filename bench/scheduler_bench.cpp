// 200,000 no-op jobs on a parallel module of the job scheduler (with the
// trace service writing its file to a temporary folder) against the same
// jobs on a 16-worker ThreadPool, in the same run; prints jobs per second of
// both and their ratio. Then the start delay of timed jobs (p50, p99, max).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "foundation/InstallLayout.h"
#include "foundation/ThreadPool.h"
#include "kClient/core/AppScheduler.h"
#include "services/Tracing.h"

namespace {

using Kest::Client::AppScheduler;
using Kest::Client::CallerKind;
using Kest::Client::ThreadingModel;
using Clock = std::chrono::steady_clock;

constexpr int kJobs = 200'000;
constexpr int kRounds = 3;
constexpr int kTimedJobs = 400;

// Polls instead of blocking. The acquire load pairs with the jobs' increments, so what a job wrote
// before counting itself is visible once the target is reached.
void WaitForCount(const std::atomic<int>& count, int target) {
  while (count.load(std::memory_order_acquire) < target) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

// Times queueing and running together. The wait also keeps the local counter alive until the last
// job has used its reference to it.
double SchedulerJobsPerSecond(AppScheduler& scheduler) {
  std::atomic<int> done{0};
  const auto start = Clock::now();
  for (int i = 0; i < kJobs; ++i) {
    scheduler.QueueJob("bench", "foundation", "noop",
                       [&done] { done.fetch_add(1, std::memory_order_acq_rel); });
  }
  WaitForCount(done, kJobs);
  const std::chrono::duration<double> seconds = Clock::now() - start;
  return kJobs / seconds.count();
}

// The pool is built before the clock starts and stopped after it is read, so creating and joining
// threads does not count.
double PoolJobsPerSecond() {
  Kest::ThreadPool pool(16);
  std::atomic<int> done{0};
  const auto start = Clock::now();
  for (int i = 0; i < kJobs; ++i) pool.Submit([&done] { done.fetch_add(1, std::memory_order_acq_rel); });
  WaitForCount(done, kJobs);
  const std::chrono::duration<double> seconds = Clock::now() - start;
  pool.Stop();
  pool.Join(0xFFFFFFFFu);
  return kJobs / seconds.count();
}

}  // namespace

int main() {
  // A writable array, because mkdtemp replaces the X characters in place.
  char folder[] = "/tmp/kest-scheduler-bench-XXXXXX";
  if (!::mkdtemp(folder) || ::chdir(folder) != 0) return 1;
  Kest::GetInstallBaseDirectory();
  double schedulerRate = 0;
  double poolRate = 0;
  // Declared outside the block because the results are printed after the scheduler and the tracing
  // are destroyed.
  std::vector<double> delaysMs;
  {
    Kest::TracingSettings tracingSettings;
    tracingSettings.logDirectoryName = "bench";
    tracingSettings.fileNameStem = "kestclient";
    tracingSettings.buildInfo = "{}";
    Kest::Tracing tracing(tracingSettings);
    // Declared after tracing, which it is given, so it is destroyed first.
    AppScheduler scheduler(AppScheduler::Settings{}, tracing);
    // These names are the ones QueueJob passes below, registered before Start: "bench" takes the
    // parallel jobs, "timers" the timed ones.
    scheduler.GetCallerId(CallerKind::kHost, "foundation", ThreadingModel::kNone);
    scheduler.GetCallerId(CallerKind::kModule, "bench", ThreadingModel::kParallel);
    scheduler.GetCallerId(CallerKind::kModule, "timers", ThreadingModel::kSequential);
    scheduler.Start(scheduler.ScheduledDescriptors());

    for (int round = 0; round < kRounds; ++round) {
      // The two sides alternate within each round, so a change in machine load tends to touch
      // both.
      schedulerRate = std::max(schedulerRate, SchedulerJobsPerSecond(scheduler));
      poolRate = std::max(poolRate, PoolJobsPerSecond());
    }

    // Timed jobs due 1-50 ms from their queueing, on a module with no other work.
    std::vector<int64_t> delays(kTimedJobs, -1);
    std::atomic<int> started{0};
    for (int i = 0; i < kTimedJobs; ++i) {
      // In nanoseconds: i = 0 is due after 1 ms, i = 49 after 50 ms, and i = 50 after 1 ms again.
      const int64_t due = AppScheduler::Now() + (1 + i % 50) * 1'000'000LL;
      // i and due are copied because both change or end before the job runs.
      scheduler.QueueJob("timers", "foundation", "timed", [&, i, due] {
        // Each job writes its own slot, so the vector needs no lock.
        delays[i] = AppScheduler::Now() - due;
        started.fetch_add(1, std::memory_order_acq_rel);
      }, due);
      // Pauses after each 50 jobs, so the eight batches overlap without being queued all at once.
      if (i % 50 == 49) std::this_thread::sleep_for(std::chrono::milliseconds(7));
    }
    // Must precede both the reading of delays and the end of the block, since the jobs refer to
    // these locals.
    WaitForCount(started, kTimedJobs);
    for (int64_t d : delays) delaysMs.push_back(static_cast<double>(d) / 1e6);
  }
  std::sort(delaysMs.begin(), delaysMs.end());
  // Needs sorted input and truncates the index: of 400 delays, p50 is entry 199 and p99 entry 395.
  const auto at = [&](double q) { return delaysMs[static_cast<size_t>(q * (delaysMs.size() - 1))]; };
  std::printf("scheduler (parallel module, traced): %.0f jobs/s\n", schedulerRate);
  std::printf("ThreadPool (16 workers):             %.0f jobs/s\n", poolRate);
  std::printf("ratio scheduler/pool: %.3f (goal >= 0.3)\n", schedulerRate / poolRate);
  std::printf("timed-job start delay: p50 %.2f ms, p99 %.2f ms, max %.2f ms (goal p99 <= 30 ms)\n",
              at(0.5), at(0.99), delaysMs.back());
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  return 0;
}
