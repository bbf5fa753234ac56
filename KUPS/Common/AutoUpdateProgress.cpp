/*
 * Collects byte counts and timings from worker threads and turns them into a throttled status
 * report with a remaining-time estimate. A timer joins its thread's stack when built;
 * DeltaBytesCompleted adds bytes to the shared status at once, but passes them to the work record
 * in batches together with the time they took. Each batch updates the kind's seconds per byte,
 * from which a due tick computes the estimate before it calls the listener. Time spent in a nested
 * timer is left out of the enclosing one, so timers must end in reverse order of creation.
 */
#include "KUPS/Common/AutoUpdateProgress.h"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "KUPS/Common/LogError.h"
#include "foundation/Clock.h"

namespace Kest::KUPS::Patching {
namespace {

constexpr const char* kTimerConstructor =
    "Kest::KUPS::Patching::AutoUpdateProgress::AutoTimer::AutoTimer";
constexpr const char* kTimerDestructor =
    "Kest::KUPS::Patching::AutoUpdateProgress::AutoTimer::~AutoTimer";
constexpr const char* kDeltaBytes =
    "Kest::KUPS::Patching::AutoUpdateProgress::AutoTimer::DeltaBytesCompleted";
constexpr const char* kBytesProcessed =
    "Kest::KUPS::Patching::AutoUpdateProgress::Work::BytesProcessed";
constexpr const char* kIncrementTotal =
    "Kest::KUPS::Patching::AutoUpdateProgress::Work::IncrementTotal";
constexpr const char* kCheck = "Kest::KUPS::Patching::AutoUpdateProgress::Work::Check";
constexpr const char* kInternalTick = "Kest::KUPS::Patching::AutoUpdateProgress::InternalTick";

// Seconds per byte at a reset, and the weight of the old rate: the exact
// doubles the estimates were tuned with.
const double kDownloadRate = std::bit_cast<double>(0x3EB0C6F7A0B5ED8Dull);    // 1e-6
const double kProcessingRate = std::bit_cast<double>(0x3EA0C6F7A0B5ED8Dull);  // 5e-7
const double kOldRateWeight = std::bit_cast<double>(0x3FE333332DD4CF7Aull);   // 0.6 - 1e-8
// The three weights add up to 1, so a steady speed leaves the smoothed rate where it is.
constexpr double kNewRateWeight = 0.4;
constexpr double kLastDeltaWeight = 1e-8;
// Bytes reach the work record at most this often per timer.
constexpr double kCreditIntervalSeconds = 0.01;

void LogFailure(const char* format, const char* function) {
  LogPrintf(kLogError, Log::FailureCategories(), format, function);
}

}  // namespace

double ProgressClock::ElapsedSeconds() const { return GetElapsedSeconds(); }
uint64_t ProgressClock::MonotonicMilliseconds() const { return GetMonotonicMilliseconds(); }

// Needs the progress lock held by the caller. The new rate blends the kind's overall average, the
// old rate and a trace of the latest batch. After a reset, 1,000,000 download bytes in 2 s average
// 2e-6, so the rate becomes about 2e-6 * 0.4 + 1e-6 * 0.6 = 1.4e-6.
void AutoUpdateProgress::Work::BytesProcessed(double deltaSeconds, uint64_t bytes,
                                              AutoTimer& timer) {
  if (deltaSeconds < 0) {
    LogPrintf(kLogWarn, Log::FailureCategories(), "%s: deltaSec < 0: %f", kBytesProcessed,
              deltaSeconds);
  }
  completedBytes += bytes;
  elapsedSeconds += deltaSeconds;
  timer.mProcessedBytes += bytes;
  // Keeps the division off zero bytes and leaves the rate unchanged for a delta of zero or less;
  // the bytes are counted either way.
  if (completedBytes != 0 && elapsedSeconds > 0 && deltaSeconds > 0) {
    secondsPerByte =
        elapsedSeconds / static_cast<double>(completedBytes) * kNewRateWeight +
        secondsPerByte * kOldRateWeight +
        deltaSeconds / static_cast<double>(std::max<uint64_t>(bytes, 1)) * kLastDeltaWeight;
  }
}

void AutoUpdateProgress::Work::IncrementTotal(int64_t bytes) {
  // Totals stay far below 2^63, so the signed sum is exact.
  const int64_t total = static_cast<int64_t>(totalBytes) + bytes;
  // A total of 100 changed by -150 gives -50, which stored unsigned would become a huge amount of
  // remaining work.
  if (total < 0) {
    LogPrintf(kLogWarn, Log::FailureCategories(), "%s: Negative total bytes", kIncrementTotal);
    totalBytes = 0;
  } else {
    totalBytes = static_cast<uint64_t>(total);
  }
}

void AutoUpdateProgress::Work::Check() const {
  if (completedBytes > totalBytes) {
    LogPrintf(kLogOkay, Log::ProgressCategories(),
              "%s: Completed bytes, %llu, larger than total, %llu", kCheck,
              static_cast<unsigned long long>(completedBytes),
              static_cast<unsigned long long>(totalBytes));
  }
}

AutoUpdateProgress::AutoUpdateProgress(Listener* listener, uint64_t reportIntervalMs,
                                       CancellationToken* token, const ProgressClock* clock)
    : mListener(listener), mReportIntervalMs(reportIntervalMs), mToken(token), mClock(clock) {
  static const ProgressClock systemClock;
  if (mClock == nullptr) mClock = &systemClock;
  // Reset leaves the kind field alone, so it is set once here.
  for (uint32_t kind = 0; kind < kWorkKinds; ++kind) mWork[kind].kind = kind;
  Reset();
}

AutoUpdateProgress::~AutoUpdateProgress() {
  std::lock_guard<std::recursive_mutex> hold(mLock);
  InternalTick(kForceReport);
}

// Timer stacks and thread slots survive a reset: a running timer keeps its pending bytes and
// credits them to the cleared records later.
void AutoUpdateProgress::Reset() {
  std::lock_guard<std::recursive_mutex> hold(mLock);
  mLastReportTime = 0;
  mStatus = Status();
  const double rates[kWorkKinds] = {kDownloadRate, kProcessingRate, 0};
  for (uint32_t kind = 0; kind < kWorkKinds; ++kind) {
    Work& work = mWork[kind];
    work.secondsPerByte = rates[kind];
    work.totalBytes = 0;
    work.completedBytes = 0;
    work.elapsedSeconds = 0;
  }
}

// Call with the lock held. Slots fill from the front and are not released, so the first 0 ends the
// used range and proves the thread is new.
int AutoUpdateProgress::FindThreadSlot() {
  const int self = static_cast<int>(::gettid());
  for (int slot = 0; slot < kThreadSlots; ++slot) {
    if (mThreads[slot] == self) return slot;
    if (mThreads[slot] == 0) {
      mThreads[slot] = self;
      return slot;
    }
  }
  return -1;
}

AutoUpdateProgress& AutoUpdateProgress::DeltaTotalBytes(uint32_t kind, int64_t bytes) {
  if (bytes == 0 || kind >= kWorkKinds) return *this;
  std::lock_guard<std::recursive_mutex> hold(mLock);
  // A negative change works through unsigned wraparound: 500 plus -200 gives 300. Unlike the work
  // record's total, this sum is not held at 0.
  mStatus.totalBytes += static_cast<uint64_t>(bytes);
  if (kind == kDownloadWork) mStatus.downloadTotal += static_cast<uint64_t>(bytes);
  mWork[kind].IncrementTotal(bytes);
  mWork[kind].Check();
  return *this;
}

AutoUpdateProgress& AutoUpdateProgress::SetCurrentFile(const char* path) {
  std::lock_guard<std::recursive_mutex> hold(mLock);
  // strrchr must not get a null pointer. "data/maps/a.bin" is shown as "a.bin", and a path ending
  // in "/" as an empty name.
  if (path == nullptr) path = "";
  const char* slash = std::strrchr(path, '/');
  mStatus.currentFile = slash != nullptr ? slash + 1 : path;
  return *this;
}

void AutoUpdateProgress::SetPhase(const char* phase) {
  std::lock_guard<std::recursive_mutex> hold(mLock);
  mStatus.phase = phase != nullptr ? phase : "";
}

// Looks only at the innermost timer of each thread and picks the lowest kind, so one running
// download outranks processing on other threads. Among equal kinds the lowest slot supplies the
// code.
void AutoUpdateProgress::FindCurrentWork(uint32_t* kind, uint32_t* code) const {
  *kind = kNoWork;
  *code = 0;
  for (const auto& stack : mTimerStacks) {
    if (stack.empty()) continue;
    const AutoTimer* top = stack.back();
    if (top->mKind < *kind) {
      *kind = top->mKind;
      *code = top->mCode;
    }
  }
}

void AutoUpdateProgress::ComputeEstimates() {
  float remaining = 0;
  float elapsed = 0;
  for (const Work& work : mWork) {
    if (work.totalBytes >= work.completedBytes) {
      // The estimate uses twice the smoothed rate: 1,000,000 bytes left at 1e-6 s per byte count
      // as 2 seconds.
      const float rate = static_cast<float>(work.secondsPerByte) * 2.0f;
      remaining += static_cast<float>(work.totalBytes - work.completedBytes) * rate;
    }
    // Adds up timer time across threads, so with parallel work it can exceed the time that really
    // passed.
    elapsed += static_cast<float>(work.elapsedSeconds);
  }
  mStatus.remainingSeconds = remaining;
  mStatus.elapsedSeconds = elapsed;
  mStatus.downloadSeconds = static_cast<float>(mWork[kDownloadWork].elapsedSeconds);
}

void AutoUpdateProgress::InternalTick(uint32_t flags) {
  const bool forced = (flags & kForceReport) != 0;
  if (forced) mLastReportTime = 0;
  // Cancellation wins over the force flag, so the destructor's final report is dropped too.
  if (GetCancelRequested()) {
    LogPrintf(kLogOkay, Log::ProgressCategories(), "%s: Cancelled", kInternalTick);
    return;
  }
  // Refreshed before the interval test, so GetStatus sees the current kind and code even when no
  // report is due.
  FindCurrentWork(&mStatus.kind, &mStatus.code);
  // With an interval of 500 and a last report at 1000, a tick at 1500 is skipped and one at 1501
  // reports.
  const uint64_t now = mClock->MonotonicMilliseconds();
  // A forced report skips the interval test, also within the first interval
  // of the clock's origin.
  if (!forced && now - mLastReportTime <= mReportIntervalMs) return;
  ComputeEstimates();
  if (mListener != nullptr) {
    mListener->OnProgress(mStatus);
    mLastReportTime = now;
  }
}

void AutoUpdateProgress::Tick(uint32_t flags) {
  std::lock_guard<std::recursive_mutex> hold(mLock);
  InternalTick(flags);
}

bool AutoUpdateProgress::GetCancelRequested() const {
  return mToken != nullptr && mToken->IsCancelled();
}

AutoUpdateProgress::Status AutoUpdateProgress::GetStatus() const {
  std::lock_guard<std::recursive_mutex> hold(mLock);
  return mStatus;
}

AutoUpdateProgress::Work AutoUpdateProgress::GetWork(uint32_t kind) const {
  std::lock_guard<std::recursive_mutex> hold(mLock);
  return kind < kWorkKinds ? mWork[kind] : Work();
}

// An out-of-range kind becomes kNoWork, which keeps mKind a valid index into mWork for the timer's
// whole life.
AutoUpdateProgress::AutoTimer::AutoTimer(AutoUpdateProgress& progress, uint32_t kind, uint32_t code)
    : mProgress(progress), mKind(kind < kWorkKinds ? kind : kNoWork), mCode(code) {
  std::lock_guard<std::recursive_mutex> hold(mProgress.mLock);
  mSlot = mProgress.FindThreadSlot();
  // Such a timer never enters a stack: its bytes reach the status only, and Rewind and the
  // destructor return at once.
  if (mSlot < 0) {
    LogFailure("%s: thread table full", kTimerConstructor);
    return;
  }
  // Read after the lock is taken, so waiting for the lock is not measured as work.
  mStartTime = mLastReportTime = mProgress.mClock->ElapsedSeconds();
  mProgress.mTimerStacks[mSlot].push_back(this);
}

void AutoUpdateProgress::AutoTimer::DeltaBytesCompleted(uint64_t bytes) {
  std::lock_guard<std::recursive_mutex> hold(mProgress.mLock);
  Status& status = mProgress.mStatus;
  // Done before the checks below, so the status counts the bytes even when the work record is not
  // credited.
  status.completedBytes += bytes;
  if (mCode == kCodeDownload) status.downloadedBytes += bytes;
  if (mCode == kCodePeer) status.peerBytes += bytes;
  if (mSlot < 0) {
    LogFailure("%s: thread table was full", kDeltaBytes);
    return;
  }
  const int slot = mProgress.FindThreadSlot();
  if (slot != mSlot) {
    LogFailure("%s: AutoTimer created and called on different threads", kDeltaBytes);
    return;
  }
  // While a nested timer runs, its time is not yet in mExcludedSeconds, so an outer timer
  // crediting now would count that time as its own.
  if (mProgress.mTimerStacks[mSlot].back() != this) {
    LogFailure("%s: This autotimer is not the head of the stack", kDeltaBytes);
    return;
  }
  const double now = mProgress.mClock->ElapsedSeconds();
  // With the last credit at 10.0 s, 3 s spent in nested timers and a clock of 15.0 s, the delta is
  // 2.0 s.
  const double delta = now - mLastReportTime - mExcludedSeconds;
  // 4000 bytes after 4 ms stay pending; 6000 more at 12 ms credit 10000 bytes over 0.012 s.
  if (delta >= kCreditIntervalSeconds) {
    mProgress.mWork[mKind].BytesProcessed(delta, mPendingBytes + bytes, *this);
    mPendingBytes = 0;
    mExcludedSeconds = 0;
    mLastReportTime = now;
  } else {
    mPendingBytes += bytes;
  }
}

void AutoUpdateProgress::AutoTimer::Rewind() {
  if (mSlot < 0) return;
  std::lock_guard<std::recursive_mutex> hold(mProgress.mLock);
  // Pending bytes are in the status only; the work record has the processed
  // ones. A reset in between may have dropped them already.
  const auto takeBack = [](uint64_t& completed, uint64_t bytes) {
    completed -= std::min(completed, bytes);
  };
  takeBack(mProgress.mStatus.completedBytes, mPendingBytes + mProcessedBytes);
  // With 700 bytes credited and 300 pending, the status loses 1000 and the record 700. The
  // record's elapsed seconds stay, so the failed attempt still weighs on the rate.
  takeBack(mProgress.mWork[mKind].completedBytes, mProcessedBytes);
  mStartTime = mLastReportTime = mProgress.mClock->ElapsedSeconds();
  mExcludedSeconds = 0;
  mPendingBytes = 0;
  mProcessedBytes = 0;
}

AutoUpdateProgress::AutoTimer::~AutoTimer() {
  if (mSlot < 0) return;
  std::lock_guard<std::recursive_mutex> hold(mProgress.mLock);
  std::vector<AutoTimer*>& stack = mProgress.mTimerStacks[mSlot];
  if (stack.empty() || stack.back() != this) {
    LogFailure("%s: AutoTimer stack corrupt", kTimerDestructor);
    // The stack keeps its order, but never a pointer to a timer that is gone.
    stack.erase(std::remove(stack.begin(), stack.end(), this), stack.end());
    return;
  }
  stack.pop_back();
  const double now = mProgress.mClock->ElapsedSeconds();
  // The last bytes are credited whatever the 10 ms limit, or they would be lost with the timer.
  if (mPendingBytes != 0) {
    mProgress.mWork[mKind].BytesProcessed(now - mLastReportTime - mExcludedSeconds, mPendingBytes,
                                          *this);
  }
  // Passes on the whole lifetime, deeper timers included, so each timer need only inform its
  // direct parent.
  if (!stack.empty()) stack.back()->mExcludedSeconds += now - mStartTime;
}

}  // namespace Kest::KUPS::Patching
