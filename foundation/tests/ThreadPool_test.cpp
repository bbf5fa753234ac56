/*
 * Checks how the thread pool runs, refuses and drops tasks, and how it is stopped and joined. The
 * GatedPool tests hold both workers inside tasks until a gate opens, which fixes what is running
 * and what is queued when Stop or StopNow is called. The usual order is submit, stop, open the
 * gate, join; the counters are read after the join. The plain tests use a single worker to cover
 * throwing tasks, a join from inside and cancellation.
 */
#include "foundation/ThreadPool.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "foundation/Cancellation.h"
#include "foundation/tests/CapturedLog.h"

namespace Kest {
namespace {

using namespace std::chrono_literals;

// The ten-second bound turns a condition that never comes true into a failed check instead of a
// hang.
bool WaitUntil(const std::function<bool()>& done) {
  auto until = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Linux lists each thread of the process as a directory here, with its name in comm. A thread that
// ends during the scan reads as an empty name and isn't counted.
int CountThreadsNamed(const std::string& wanted) {
  int count = 0;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream in(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(in, name);
    if (name == wanted) ++count;
  }
  closedir(dir);
  return count;
}

// A pool of two workers and tasks that block on a gate until the test opens it.
class GatedPool : public ::testing::Test {
 protected:
  void TearDown() override {
    // The gate must open before the join, or the workers would sit in their tasks until the wait
    // bound runs out. Stopping and joining again after a test has done so is fine: the second Stop
    // only reports kPoolStopping.
    gate_ = true;
    pool_.Stop();
    EXPECT_EQ(pool_.Join(kInfiniteTimeout), kPoolJoined);
  }

  void SubmitGated(int count) {
    for (int i = 0; i < count; ++i) {
      ASSERT_EQ(pool_.Submit([this] {
        started_++;
        WaitUntil([this] { return gate_.load(); });
        finished_++;
      }),
                kPoolDone);
    }
  }

  void WaitForBothWorkersInside() {
    ASSERT_TRUE(WaitUntil([this] { return started_.load() == 2; }));
  }

  std::atomic<bool> gate_{false};
  std::atomic<int> started_{0};
  std::atomic<int> finished_{0};
  // Declared last, so it is destroyed before the atomics its tasks use.
  ThreadPool pool_{2};
};

TEST_F(GatedPool, StopLetsEveryQueuedTaskRun) {
  // Two tasks occupy the workers and three stay queued. Stop runs all five, while StopNow in the
  // next test drops the three.
  SubmitGated(5);
  WaitForBothWorkersInside();
  EXPECT_EQ(pool_.Stop(), kPoolDone);
  gate_ = true;
  EXPECT_EQ(pool_.Join(kInfiniteTimeout), kPoolJoined);
  EXPECT_EQ(finished_.load(), 5);
}

TEST_F(GatedPool, StopNowLetsOnlyTheRunningTasksFinish) {
  SubmitGated(5);
  WaitForBothWorkersInside();
  EXPECT_EQ(pool_.StopNow(), kPoolDone);
  gate_ = true;
  EXPECT_EQ(pool_.Join(kInfiniteTimeout), kPoolJoined);
  EXPECT_EQ(finished_.load(), 2);
  EXPECT_EQ(started_.load(), 2);
}

TEST_F(GatedPool, RefusesWorkAndSecondStopsOnceStopping) {
  EXPECT_EQ(pool_.Stop(), kPoolDone);
  std::atomic<bool> ran{false};
  EXPECT_EQ(pool_.Submit([&] { ran = true; }), kPoolStopping);
  EXPECT_EQ(pool_.Stop(), kPoolStopping);
  EXPECT_EQ(pool_.StopNow(), kPoolStopping);
  EXPECT_EQ(pool_.Join(kInfiniteTimeout), kPoolJoined);
  EXPECT_FALSE(ran.load());
}

TEST_F(GatedPool, JoinWithoutTimeOnABusyPoolTimesOutAtOnce) {
  SubmitGated(2);
  WaitForBothWorkersInside();
  pool_.Stop();
  auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(pool_.Join(0), kPoolTimedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  // A join that timed out changes nothing: both workers still count, and a later join can succeed.
  EXPECT_EQ(pool_.Join(20), kPoolTimedOut);
  EXPECT_EQ(pool_.WorkerCount(), 2u);
}

TEST_F(GatedPool, WorkersCarryThePoolName) {
  SubmitGated(2);
  WaitForBothWorkersInside();
  EXPECT_GE(CountThreadsNamed("ThreadPool"), 2);
}

TEST(ThreadPool, ATaskThatThrowsIsLoggedAndTheWorkerGoesOn) {
  CapturedLog log;
  ThreadPool pool(1);
  std::atomic<int> after{0};
  ASSERT_EQ(pool.Submit([] { throw std::runtime_error("task failed"); }), kPoolDone);
  // A thrown value that is no std::exception has no text, so it is logged as an unknown type.
  ASSERT_EQ(pool.Submit([] { throw 42; }), kPoolDone);
  ASSERT_EQ(pool.Submit([&] { after++; }), kPoolDone);
  pool.Stop();
  EXPECT_EQ(pool.Join(kInfiniteTimeout), kPoolJoined);
  // With one worker, the third task can run only if that worker survived both throws.
  EXPECT_EQ(after.load(), 1);
  CapturedLog::Line line;
  ASSERT_TRUE(log.Find("task failed", &line));
  EXPECT_EQ(line.level, kLogError);
  EXPECT_TRUE(log.Find("unknown type", &line));
}

TEST(ThreadPool, JoinFromAWorkerFails) {
  ThreadPool pool(1);
  std::atomic<int> result{-1};
  // A worker that waited for its own pool would wait for itself, so the call fails instead. The -1
  // marks that no result has arrived yet.
  ASSERT_EQ(pool.Submit([&] { result = pool.Join(0); }), kPoolDone);
  pool.Stop();
  ASSERT_TRUE(WaitUntil([&] { return result.load() != -1; }));
  EXPECT_EQ(result.load(), kPoolJoinFailed);
  EXPECT_EQ(pool.Join(kInfiniteTimeout), kPoolJoined);
}

TEST(ThreadPool, APollingTaskSeesCancellation) {
  ThreadPool pool(1);
  CancellationToken token;
  std::atomic<int> steps{0};
  std::atomic<bool> ended{false};
  ASSERT_EQ(pool.Submit([&] {
    // Cancellation is cooperative: the task has to ask. The step limit ends it even if the token
    // never reports the cancel.
    while (!token.IsCancelled() && steps.load() < 100000) {
      steps++;
      std::this_thread::sleep_for(1ms);
    }
    ended = true;
  }),
            kPoolDone);
  ASSERT_TRUE(WaitUntil([&] { return steps.load() > 0; }));
  token.Cancel();
  EXPECT_TRUE(WaitUntil([&] { return ended.load(); }));
  EXPECT_LT(steps.load(), 100000);
  pool.Stop();
  EXPECT_EQ(pool.Join(kInfiniteTimeout), kPoolJoined);
}

}  // namespace
}  // namespace Kest
