/*
 * Checks the progress tracker against a clock that moves when a test assigns to it, so elapsed
 * times and rates can be compared with exact numbers. Scoped timers form a stack per thread; bytes
 * given to a timer reach the overall Status at once and the Work record of the timer's kind in
 * batches. A tick hands the Status to the listener, and misuse is checked by counting log texts.
 * The cases cover nesting, rewinding, wrong order or thread, cancellation and the smoothed rate,
 * which a separate Python script computes again.
 */
#include "KUPS/Common/AutoUpdateProgress.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "KUPS/tests/ArchiveCheck.h"
#include "foundation/tests/AllLevelsLog.h"
#include "foundation/tests/FilesTestSupport.h"

namespace Kest::KUPS::Patching {
namespace {

using Progress = AutoUpdateProgress;

// Time stands still until a test assigns to the fields. They are atomic because timers built on
// worker threads may read the clock while the test thread owns it.
class FakeClock : public ProgressClock {
 public:
  double ElapsedSeconds() const override { return seconds.load(); }
  uint64_t MonotonicMilliseconds() const override { return milliseconds.load(); }
  std::atomic<double> seconds{1.0};
  std::atomic<uint64_t> milliseconds{1000};
};

// Keeps a copy of each status, so earlier reports can still be compared after later ones. The
// vector has no lock, so reports must not arrive from two threads at once.
class RecordingListener : public Progress::Listener {
 public:
  void OnProgress(const Progress::Status& status) override { reports.push_back(status); }
  std::vector<Progress::Status> reports;
};

// A gate that threads wait at until the test opens it.
class Gate {
 public:
  void Open() {
    // The flag changes under the mutex; otherwise a waiter that had just read false could miss the
    // notification and sleep on.
    std::lock_guard<std::mutex> hold(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> hold(mutex_);
    // The predicate lets a thread that comes after Open pass at once and sends one that woke by
    // chance back to sleep. The gate does not close again.
    changed_.wait(hold, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

class AutoUpdateProgressTest : public ::testing::Test {
 protected:
  // Counts over the whole capture, so a text logged early in a test is still in the number at its
  // end.
  int Count(const std::string& text) const {
    return TestSupport::CountLogged(log_.Captured(), text);
  }

  mutable AllLevelsLog log_;
  // Progress objects are locals of the test bodies, so they are destroyed before the clock,
  // listener and token they point to.
  FakeClock clock_;
  RecordingListener listener_;
  CancellationToken token_;
};

// With no timer the status is kNoWork. A processing timer on this thread then sets the kind, a
// download timer on a second thread overrides it because its kind is lower, and processing returns
// once that thread has ended its timer.
TEST_F(AutoUpdateProgressTest, StatusKindIsTheLowestKindOnTopOfAnyStack) {
  Progress progress(&listener_, 250, &token_, &clock_);
  progress.Tick(Progress::kForceReport);
  ASSERT_EQ(listener_.reports.size(), 1u);
  EXPECT_EQ(listener_.reports[0].kind, Progress::kNoWork);
  EXPECT_EQ(listener_.reports[0].code, 0u);

  Progress::AutoTimer processing(progress, Progress::kProcessingWork, Progress::kCodeDiscovery);
  progress.Tick(Progress::kForceReport);
  EXPECT_EQ(listener_.reports.back().kind, Progress::kProcessingWork);
  EXPECT_EQ(listener_.reports.back().code, Progress::kCodeDiscovery);

  // started proves that the download timer exists before the tick looks for it, and finish keeps
  // it alive until the report has been checked.
  Gate started, finish;
  std::thread downloader([&] {
    Progress::AutoTimer download(progress, Progress::kDownloadWork, Progress::kCodeDownload);
    started.Open();
    finish.Wait();
  });
  started.Wait();
  progress.Tick(Progress::kForceReport);
  EXPECT_EQ(listener_.reports.back().kind, Progress::kDownloadWork);
  EXPECT_EQ(listener_.reports.back().code, Progress::kCodeDownload);
  // This has to come before join, since the downloader is blocked on the gate and would not end.
  finish.Open();
  downloader.join();
  progress.Tick(Progress::kForceReport);
  EXPECT_EQ(listener_.reports.back().kind, Progress::kProcessingWork);
}

// The timer starts at 2.0. Calls at 2.003 and 2.008 fall within 10 ms of that, so their 10 and 20
// bytes stay pending in the timer, while the status shows 30 at once.
TEST_F(AutoUpdateProgressTest, BytesReachTheWorkRecordAtMostEveryTenMilliseconds) {
  Progress progress(nullptr, 250, nullptr, &clock_);
  clock_.seconds = 2.0;
  Progress::AutoTimer timer(progress, Progress::kDownloadWork, Progress::kCodeDownload);
  clock_.seconds = 2.003;
  timer.DeltaBytesCompleted(10);
  clock_.seconds = 2.008;
  timer.DeltaBytesCompleted(20);
  EXPECT_EQ(progress.GetWork(0).completedBytes, 0u);
  EXPECT_EQ(progress.GetWork(0).elapsedSeconds, 0.0);
  EXPECT_EQ(progress.GetStatus().completedBytes, 30u);
  EXPECT_EQ(progress.GetStatus().downloadedBytes, 30u);

  // Now 11 ms have passed since the start, so the pending 30 and the new 5 are credited together,
  // along with the whole 0.011 s.
  clock_.seconds = 2.011;
  timer.DeltaBytesCompleted(5);
  EXPECT_EQ(progress.GetWork(0).completedBytes, 35u);
  EXPECT_EQ(timer.ProcessedBytes(), 35u);
  EXPECT_DOUBLE_EQ(progress.GetWork(0).elapsedSeconds, 2.011 - 2.0);
}

// A total of 40 lowered by 100 stops at 0 in the Work record and is logged. The Status does plain
// unsigned arithmetic and ends at 2^64 - 60.
TEST_F(AutoUpdateProgressTest, NegativeTotalsClampTheWorkRecordButNotTheStatus) {
  Progress progress(nullptr, 250, nullptr, &clock_);
  progress.DeltaTotalBytes(1, 40);
  progress.DeltaTotalBytes(1, -100).Tick(0);
  EXPECT_EQ(Count("Work::IncrementTotal: Negative total bytes"), 1);
  EXPECT_EQ(progress.GetWork(1).totalBytes, 0u);
  EXPECT_EQ(progress.GetStatus().totalBytes, uint64_t{40} - 100);  // dropped by 100, wrapping
  // Kind 1 changes leave downloadTotal alone; the 7 added to kind 0 below does reach it.
  EXPECT_EQ(progress.GetStatus().downloadTotal, 0u);

  progress.DeltaTotalBytes(0, 7);
  progress.DeltaTotalBytes(2, 0);
  EXPECT_EQ(progress.GetStatus().downloadTotal, 7u);
  EXPECT_EQ(progress.GetWork(0).totalBytes, 7u);
}

// Ten bytes are credited while no total is known, and the timer ends. Setting the total to 4
// afterwards is what brings out the message, since 10 is more than 4.
TEST_F(AutoUpdateProgressTest, CompletedBeyondTotalIsLoggedAsProgress) {
  Progress progress(nullptr, 250, nullptr, &clock_);
  {
    Progress::AutoTimer timer(progress, 1, 0);
    clock_.seconds = 1.5;
    timer.DeltaBytesCompleted(10);
  }
  progress.DeltaTotalBytes(1, 4);
  EXPECT_EQ(Count("Completed bytes, 10, larger than total, 4"), 1);
}

// The first tick, at 1000, reports. The one at 1100 is too early, but a forced tick at the same
// moment goes through.
TEST_F(AutoUpdateProgressTest, TicksReportOncePerIntervalAndForcedTicksAlways) {
  {
    Progress progress(&listener_, 250, &token_, &clock_);
    progress.Tick(0);
    clock_.milliseconds = 1100;
    progress.Tick(0);
    EXPECT_EQ(listener_.reports.size(), 1u);
    progress.Tick(Progress::kForceReport);
    EXPECT_EQ(listener_.reports.size(), 2u);
    // 1351 is 251 ms after the forced report at 1100, so the interval of 250 is over whichever
    // earlier report it is counted from.
    clock_.milliseconds = 1351;
    progress.Tick(0);
    EXPECT_EQ(listener_.reports.size(), 3u);
  }
  EXPECT_EQ(listener_.reports.size(), 4u) << "the destructor's final report";
}

// At millisecond 0 a plain tick is not yet due, which shows that the forced report does not depend
// on the time. The second forced tick comes at the same millisecond and carries the phase set in
// between.
TEST_F(AutoUpdateProgressTest, ForcedTickReportsAtClockOrigin) {
  clock_.milliseconds = 0;
  Progress progress(&listener_, 250, &token_, &clock_);
  progress.Tick(0);
  EXPECT_EQ(listener_.reports.size(), 0u);
  progress.Tick(Progress::kForceReport);
  EXPECT_EQ(listener_.reports.size(), 1u);
  progress.SetPhase("update");
  progress.Tick(Progress::kForceReport);
  ASSERT_EQ(listener_.reports.size(), 2u);
  EXPECT_EQ(listener_.reports[1].phase, "update");
}

// The inner block makes the destructor run before the checks. The two log lines come from the
// forced tick and from the destructor's final report, both of which are held back.
TEST_F(AutoUpdateProgressTest, CancelledObjectNeverReports) {
  {
    Progress progress(&listener_, 250, &token_, &clock_);
    EXPECT_FALSE(progress.GetCancelRequested());
    token_.Cancel();
    EXPECT_TRUE(progress.GetCancelRequested());
    EXPECT_EQ(progress.GetCancellationToken(), &token_);
    progress.Tick(Progress::kForceReport);
  }
  EXPECT_TRUE(listener_.reports.empty());
  EXPECT_EQ(Count("AutoUpdateProgress::InternalTick: Cancelled"), 2);
  // Without a token there is nothing that could ask for cancellation, so the answer is false.
  Progress untokened(nullptr, 250, nullptr, &clock_);
  EXPECT_FALSE(untokened.GetCancelRequested());
}

// Only the forward slash separates: a backslash stays part of the name, a trailing slash leaves an
// empty name, and text without a slash is taken whole.
TEST_F(AutoUpdateProgressTest, CurrentFileIsTheTextAfterTheLastSlash) {
  struct Case {
    const char* path;
    const char* file;
  } const cases[] = {
      {"a/b/c.txt", "c.txt"}, {"a\\b.txt", "a\\b.txt"}, {"x/y\\z", "y\\z"},
      {"dir/", ""},           {"plain", "plain"},       {"", ""},
  };
  Progress progress(nullptr, 250, nullptr, &clock_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    progress.SetCurrentFile(c.path);
    EXPECT_EQ(progress.GetStatus().currentFile, c.file);
  }
}

// Reset clears totals and texts but puts the rates back to assumed values: 1e-6 s per byte for
// kind 0 is 1,000,000 bytes a second, and 5e-7 for kind 1 is twice that.
TEST_F(AutoUpdateProgressTest, ResetRestoresTheStartingRates) {
  Progress progress(nullptr, 250, nullptr, &clock_);
  progress.DeltaTotalBytes(0, 5).SetCurrentFile("a/b");
  progress.SetPhase("discover");
  progress.Reset();
  const Progress::Status status = progress.GetStatus();
  EXPECT_EQ(status.totalBytes, 0u);
  EXPECT_EQ(status.kind, Progress::kNoWork);
  EXPECT_TRUE(status.currentFile.empty());
  EXPECT_TRUE(status.phase.empty());
  EXPECT_EQ(progress.GetWork(0).secondsPerByte, 1e-6);
  EXPECT_EQ(progress.GetWork(1).secondsPerByte, 5e-7);
  EXPECT_EQ(progress.GetWork(2).secondsPerByte, 0.0);
  EXPECT_EQ(progress.GetWork(0).totalBytes, 0u);
}

// The outer timer runs from 1.0 and the inner one from 1.1 to 1.5, on the same thread and so on
// the same stack.
TEST_F(AutoUpdateProgressTest, NestedTimeIsNotChargedToTheOuterTimer) {
  Progress progress(nullptr, 250, nullptr, &clock_);
  Progress::AutoTimer outer(progress, 1, 0);
  clock_.seconds = 1.1;
  {
    Progress::AutoTimer inner(progress, 0, 1);
    clock_.seconds = 1.5;
    // The byte still counts in the status but is not credited to the Work record, which is why the
    // sums below are 7 for kind 1 and 11 = 1 + 3 + 7 overall.
    outer.DeltaBytesCompleted(1);  // not the innermost
    EXPECT_EQ(Count("This autotimer is not the head of the stack"), 1);
    inner.DeltaBytesCompleted(3);
  }
  clock_.seconds = 1.6;
  outer.DeltaBytesCompleted(7);
  // 0.6 s passed, 0.4 s of it inside the nested timer.
  EXPECT_NEAR(progress.GetWork(1).elapsedSeconds, 0.2, 1e-12);
  EXPECT_EQ(progress.GetWork(1).completedBytes, 7u);
  EXPECT_EQ(progress.GetWork(0).completedBytes, 3u);
  EXPECT_EQ(progress.GetStatus().completedBytes, 11u);
}

// Follows one download attempt that is rewound and tried again, between a finished download that
// must keep its 100 bytes and an outer timer that must still be charged correctly.
TEST_F(AutoUpdateProgressTest, RewindTakesBackTheTimersOwnBytesAndRestartsIt) {
  Progress progress(nullptr, 250, nullptr, &clock_);
  {
    Progress::AutoTimer earlier(progress, 0, 1);  // a finished download keeps its bytes
    clock_.seconds = 1.5;
    earlier.DeltaBytesCompleted(100);
  }
  Progress::AutoTimer outer(progress, 1, 0);
  clock_.seconds = 2.0;
  // Held by pointer so that it can end at 3.5 while the outer timer lives on.
  auto attempt = std::make_unique<Progress::AutoTimer>(progress, 0, 1);
  clock_.seconds = 2.02;
  attempt->DeltaBytesCompleted(30);  // credited
  {
    Progress::AutoTimer nested(progress, 1, 0);  // 0.48 s excluded from the attempt
    clock_.seconds = 2.5;
  }
  // The attempt has had no time of its own since its last credit: 2.5 - 2.02 is 0.48 s, all of it
  // spent in the nested timer. The 5 bytes therefore stay pending, giving 135 in the status and
  // 130 in the record.
  attempt->DeltaBytesCompleted(5);  // pending
  EXPECT_EQ(progress.GetStatus().completedBytes, 135u);
  EXPECT_EQ(progress.GetWork(0).completedBytes, 130u);
  const double elapsed = progress.GetWork(0).elapsedSeconds;

  clock_.seconds = 3.0;
  // Takes 35 bytes from the status and the credited 30 from the record, so both return to 100.
  // downloadedBytes stays at 135 and the time spent is kept.
  attempt->Rewind();
  EXPECT_EQ(progress.GetStatus().completedBytes, 100u);
  EXPECT_EQ(progress.GetWork(0).completedBytes, 100u);
  EXPECT_EQ(progress.GetStatus().downloadedBytes, 135u);
  EXPECT_EQ(progress.GetWork(0).elapsedSeconds, elapsed);
  EXPECT_EQ(attempt->ProcessedBytes(), 0u);

  // Timed from 3.0 on, with nothing excluded.
  clock_.seconds = 3.004;
  attempt->DeltaBytesCompleted(7);
  EXPECT_EQ(progress.GetWork(0).completedBytes, 100u);
  clock_.seconds = 3.02;
  attempt->DeltaBytesCompleted(3);
  EXPECT_EQ(progress.GetWork(0).completedBytes, 110u);
  EXPECT_NEAR(progress.GetWork(0).elapsedSeconds, elapsed + 0.02, 1e-9);
  // Had the 0.48 s exclusion survived the rewind, the step to 3.02 would have come out as 0.02 -
  // 0.48, a negative time, and been logged.
  EXPECT_EQ(Count("deltaSec < 0"), 0);
  clock_.seconds = 3.5;
  attempt.reset();
  // The outer timer is charged 2.0 s of its 2.5 s: the attempt counts from 3.0.
  clock_.seconds = 4.0;
  outer.DeltaBytesCompleted(1);
  EXPECT_NEAR(progress.GetWork(1).elapsedSeconds, 2.0, 1e-9);
  EXPECT_EQ(progress.GetStatus().completedBytes, 111u);

  // Bytes that a reset already dropped are not taken twice.
  Progress::AutoTimer late(progress, 0, 1);
  clock_.seconds = 4.5;
  late.DeltaBytesCompleted(50);
  progress.Reset();
  // The reset has already set the counters to zero; taking the 50 bytes off again would wrap the
  // unsigned values.
  late.Rewind();
  EXPECT_EQ(progress.GetStatus().completedBytes, 0u);
  EXPECT_EQ(progress.GetWork(0).completedBytes, 0u);
}

// The inner timer is on top when the outer one ends, so the order is broken once. The inner one
// must go on working and must not reach for the destroyed timer when it ends itself.
TEST_F(AutoUpdateProgressTest, TimerEndedOutOfOrderIsLoggedAndForgotten) {
  Progress progress(nullptr, 250, nullptr, &clock_);
  auto outer = std::make_unique<Progress::AutoTimer>(progress, 1, 0);
  auto inner = std::make_unique<Progress::AutoTimer>(progress, 1, 0);
  outer.reset();
  EXPECT_EQ(Count("AutoTimer::~AutoTimer: AutoTimer stack corrupt"), 1);
  clock_.seconds = 2.0;
  inner->DeltaBytesCompleted(4);  // still the head of its stack
  EXPECT_EQ(Count("not the head of the stack"), 0);
  EXPECT_EQ(progress.GetWork(1).completedBytes, 4u);
  inner.reset();  // touches no timer that is gone
  EXPECT_EQ(Count("AutoTimer stack corrupt"), 1);
}

// Stacks belong to threads, so the calling thread has no entry for this timer. The 9 bytes go to
// the status and the Work record is left alone.
TEST_F(AutoUpdateProgressTest, TimerUsedFromAnotherThreadCountsOnlyInTheStatus) {
  Progress progress(nullptr, 250, nullptr, &clock_);
  Progress::AutoTimer timer(progress, 1, 0);
  clock_.seconds = 3.0;
  std::thread([&] { timer.DeltaBytesCompleted(9); }).join();
  EXPECT_EQ(Count("AutoTimer created and called on different threads"), 1);
  EXPECT_EQ(progress.GetStatus().completedBytes, 9u);
  EXPECT_EQ(progress.GetWork(1).completedBytes, 0u);
}

// Worker threads take up each of the kThreadSlots places, so a timer on the test thread, which
// holds none yet, finds no room. Its bytes still reach the status, here as peer bytes because of
// its code.
TEST_F(AutoUpdateProgressTest, ThirtyThirdThreadFindsTheTableFull) {
  Progress progress(nullptr, 250, nullptr, &clock_);
  Gate release;
  std::atomic<int> holding{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < Progress::kThreadSlots; ++i) {
    workers.emplace_back([&] {
      Progress::AutoTimer timer(progress, 1, 0);
      // Counted after the timer is built, so once the count reaches kThreadSlots the workers hold
      // their places.
      ++holding;
      release.Wait();
    });
  }
  while (holding.load() < Progress::kThreadSlots) std::this_thread::yield();
  {
    Progress::AutoTimer late(progress, 0, Progress::kCodePeer);
    EXPECT_EQ(Count("AutoTimer::AutoTimer: thread table full"), 1);
    late.DeltaBytesCompleted(12);
    EXPECT_EQ(Count("DeltaBytesCompleted: thread table was full"), 1);
    EXPECT_EQ(progress.GetStatus().peerBytes, 12u);
    EXPECT_EQ(progress.GetWork(0).completedBytes, 0u);
  }
  // The workers hold their timers until the gate opens, so joining them first would block.
  release.Open();
  for (auto& worker : workers) worker.join();
}

// Feeds the same steps to the tracker and to a Python script and compares the results bit for bit.
TEST_F(AutoUpdateProgressTest, SmoothedRateMatchesAnIndependentComputation) {
  Kest::TestSupport::TempDir dir;
  const std::string script = dir / "script";
  std::ostringstream text;
  text << "start 1.0\ntotal 1000000\n";
  // The steps include gaps below 10 ms (1.004 and 1.021), two calls at the same time, a call with
  // no bytes and a long pause before 7.0.
  const std::pair<double, uint64_t> steps[] = {{1.004, 100},  {1.02, 5000}, {1.021, 7},
                                               {1.5, 123456}, {1.5, 1},     {2.25, 99999},
                                               {2.3, 0},      {7.0, 300000}};
  // The stream's default six digits are enough for these times, so Python parses the same numbers
  // as the literals here.
  for (const auto& [at, bytes] : steps) text << "bytes " << at << " " << bytes << "\n";
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // command reads it.
  std::ofstream(script) << text.str();

  RecordingListener listener;
  Progress progress(&listener, 250, nullptr, &clock_);
  progress.DeltaTotalBytes(1, 1000000);
  Progress::AutoTimer timer(progress, 1, 0);
  for (const auto& [at, bytes] : steps) {
    clock_.seconds = at;
    timer.DeltaBytesCompleted(bytes);
  }
  progress.Tick(Progress::kForceReport);
  ASSERT_EQ(listener.reports.size(), 1u);

  const std::string out = dir / "out";
  const std::string command = std::string("/usr/bin/python3 -B '") + KEST_SOURCE_DIR +
                              "/KUPS/tests/progress_rate.py' < '" + script + "' > '" + out + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::ifstream in(out);
  std::string rate, remaining, elapsed;
  ASSERT_TRUE(in >> rate >> remaining >> elapsed);
  // No tolerance is allowed: even the same formula worked out in another order could differ in the
  // last bit.
  EXPECT_EQ(progress.GetWork(1).secondsPerByte, std::strtod(rate.c_str(), nullptr)) << rate;
  EXPECT_EQ(listener.reports[0].remainingSeconds, std::strtof(remaining.c_str(), nullptr))
      << remaining;
  EXPECT_EQ(listener.reports[0].elapsedSeconds, std::strtof(elapsed.c_str(), nullptr)) << elapsed;
  EXPECT_GT(listener.reports[0].remainingSeconds, 0.0f);
}

// File and Folder have just the members that the folder function reads; since they are local to
// this test, it must be a template that accepts their shape.
struct File {
  uint32_t size;
};
struct Folder {
  std::vector<File> files;
};

// The names are compared without regard to letter case: "dATA" matches "Data" and adds 3 + 4 = 7
// bytes, while "other" returns false and adds nothing.
TEST_F(AutoUpdateProgressTest, FolderBytesCountOnlyForTheExpectedName) {
  Progress progress(nullptr, 250, nullptr, &clock_);
  Progress::AutoTimer timer(progress, 1, Progress::kCodeDiscovery);
  const Folder folder{{{3}, {4}}};
  EXPECT_FALSE(CompleteFolderBytesIfNamed("Data", "other", folder, timer));
  EXPECT_EQ(progress.GetStatus().completedBytes, 0u);
  EXPECT_TRUE(CompleteFolderBytesIfNamed("Data", "dATA", folder, timer));
  EXPECT_EQ(progress.GetStatus().completedBytes, 7u);
}

}  // namespace
}  // namespace Kest::KUPS::Patching
