// The progress object of one legacy patcher run: bytes per work kind from
// every thread that works for the run, timers that measure them (one stack
// per thread), the remaining-time estimate, a status report to one listener
// at most once per interval, and the run's cancellation token.
//
// Any thread; everything is guarded by the one recursive lock, which callers
// may take themselves (GetLock) to change the phase or call InternalTick. The
// listener is called with the lock held.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "KUPS/Common/LessNoCase.h"
#include "foundation/Cancellation.h"

namespace Kest::KUPS::Patching {

// The two clocks the progress object reads: seconds for the timers and
// milliseconds for the report interval. Tests pass their own.
class ProgressClock {
 public:
  virtual ~ProgressClock() = default;
  // GetElapsedSeconds of foundation/Clock.h.
  virtual double ElapsedSeconds() const;
  // GetMonotonicMilliseconds of foundation/Clock.h.
  virtual uint64_t MonotonicMilliseconds() const;
};

class AutoUpdateProgress {
 public:
  // Work kinds: downloads, local processing, none (no timer runs).
  static constexpr uint32_t kDownloadWork = 0;
  static constexpr uint32_t kProcessingWork = 1;
  static constexpr uint32_t kNoWork = 2;
  static constexpr uint32_t kWorkKinds = 3;
  // Timer codes: processing, downloads, peer-assisted downloads, checking.
  static constexpr uint32_t kCodeProcessing = 0;
  static constexpr uint32_t kCodeDownload = 1;
  static constexpr uint32_t kCodePeer = 2;
  static constexpr uint32_t kCodeDiscovery = 3;
  // Tick flag: report now (unless cancelled), whatever the interval.
  static constexpr uint32_t kForceReport = 1;
  // Distinct threads that can time work on one object.
  static constexpr int kThreadSlots = 32;

  struct Status {
    uint32_t kind = kNoWork;
    uint32_t code = 0;
    uint64_t downloadedBytes = 0;  // completed by timers of code 1
    uint64_t peerBytes = 0;        // completed by timers of code 2
    uint64_t downloadTotal = 0;    // total-byte changes of kind 0 (wraps)
    float downloadSeconds = 0;
    float elapsedSeconds = 0;
    float remainingSeconds = 0;
    uint64_t completedBytes = 0;
    uint64_t totalBytes = 0;  // sum of all total-byte changes (wraps)
    std::string currentFile;
    std::string phase;
  };

  class AutoTimer;

  // Bytes and time of one work kind, and its smoothed seconds per byte.
  struct Work {
    double secondsPerByte = 0;
    uint64_t totalBytes = 0;
    uint64_t completedBytes = 0;
    double elapsedSeconds = 0;
    uint32_t kind = 0;

    // Credits `bytes` done in `deltaSeconds` and updates the rate.
    void BytesProcessed(double deltaSeconds, uint64_t bytes, AutoTimer& timer);
    // Adds to the total; a total below 0 becomes 0 (logged).
    void IncrementTotal(int64_t bytes);
    // Logs when more bytes are completed than the total holds.
    void Check() const;
  };

  class Listener {
   public:
    // The status is valid only during the call.
    virtual void OnProgress(const Status& status) = 0;
    virtual ~Listener() = default;
  };

  // A scope that times work of one kind on the calling thread; timers of a
  // thread nest strictly and end on the thread that made them.
  class AutoTimer {
   public:
    AutoTimer(AutoUpdateProgress& progress, uint32_t kind, uint32_t code);
    ~AutoTimer();
    AutoTimer(const AutoTimer&) = delete;
    AutoTimer& operator=(const AutoTimer&) = delete;

    // Counts completed bytes; they reach the work record at most once per
    // 10 ms of this timer's own time.
    void DeltaBytesCompleted(uint64_t bytes);
    // Takes the bytes this timer counted back out of the completed bytes and
    // restarts it, for work that failed and will be done again (a download
    // attempt). The downloaded and peer byte counts keep them.
    void Rewind();

    AutoUpdateProgress& Progress() const { return mProgress; }
    uint64_t ProcessedBytes() const { return mProcessedBytes; }

   private:
    friend class AutoUpdateProgress;
    friend struct Work;

    AutoUpdateProgress& mProgress;  // borrowed, outlives the timer
    uint32_t mKind;
    uint32_t mCode;
    int mSlot = -1;                // -1: the thread table was full
    double mStartTime = 0;         // seconds of the progress clock
    double mLastReportTime = 0;    // seconds
    double mExcludedSeconds = 0;   // time spent in nested timers since then
    uint64_t mPendingBytes = 0;    // completed, not yet credited
    uint64_t mProcessedBytes = 0;  // credited to the work record
  };

  // `listener`, `token` and `clock` are borrowed and may be null (the
  // system clock then).
  AutoUpdateProgress(Listener* listener, uint64_t reportIntervalMs, CancellationToken* token,
                     const ProgressClock* clock = nullptr);
  // A final forced report unless cancelled.
  ~AutoUpdateProgress();
  AutoUpdateProgress(const AutoUpdateProgress&) = delete;
  AutoUpdateProgress& operator=(const AutoUpdateProgress&) = delete;

  void Reset();
  // Changes the total bytes of a work kind (0..2); 0 does nothing.
  AutoUpdateProgress& DeltaTotalBytes(uint32_t kind, int64_t bytes);
  // The status file becomes the part after the last "/".
  AutoUpdateProgress& SetCurrentFile(const char* path);
  // The status phase ("discover", "update", ...).
  void SetPhase(const char* phase);
  void Tick(uint32_t flags);
  // Tick for a caller that holds the lock.
  void InternalTick(uint32_t flags);
  bool GetCancelRequested() const;
  CancellationToken* GetCancellationToken() const { return mToken; }
  std::recursive_mutex& GetLock() { return mLock; }

  // Copies taken under the lock.
  Status GetStatus() const;
  Work GetWork(uint32_t kind) const;

 private:
  // The calling thread's slot, taking a free one; -1 when all are taken.
  int FindThreadSlot();
  void FindCurrentWork(uint32_t* kind, uint32_t* code) const;
  void ComputeEstimates();

  mutable std::recursive_mutex mLock;
  std::array<std::vector<AutoTimer*>, kThreadSlots> mTimerStacks;  // innermost last
  std::array<int, kThreadSlots> mThreads{};  // thread ids; 0 = free, never released
  std::array<Work, kWorkKinds> mWork;
  Listener* mListener;
  uint64_t mReportIntervalMs;
  CancellationToken* mToken;
  const ProgressClock* mClock;
  uint64_t mLastReportTime = 0;  // milliseconds of the clock; 0 = never
  Status mStatus;
};

// The repair's folder scan: when the folder's name equals `expected`
// ignoring case, every file's size is counted as completed on the timer.
template <class Folder>
bool CompleteFolderBytesIfNamed(const char* folderName, const char* expected, const Folder& folder,
                                AutoUpdateProgress::AutoTimer& timer) {
  const LessNoCase less;
  if (less(folderName, expected) || less(expected, folderName)) return false;
  for (const auto& file : folder.files) timer.DeltaBytesCompleted(file.size);
  return true;
}

}  // namespace Kest::KUPS::Patching
