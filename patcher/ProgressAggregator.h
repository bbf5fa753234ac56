// Progress of the chunk patcher: the aggregator listens, through the patch
// log sink's event router, to the structured events that stand for work
// done (bytes downloaded, written, copied, chunked), keeps running totals
// for the current phase and hands the whole state, with a percentage, to
// the caller's progress callback. Components never report progress
// themselves; the flows only say when a phase starts and how much it holds.
//
// Thread-safe: events arrive on every stage thread. One mutex serialises
// the handlers, the Begin... calls and every call of the progress callback,
// which must therefore return quickly and never call back in here.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "patcher/base/EventRouter.h"

namespace Kest {

struct UpdatePlan;
class Manifest;

// What the progress callback receives. Counters are bytes unless named
// otherwise, all zero when a phase starts.
struct ProgressState {
  // 1: one whole-file download (the release manifest); 2: update or seed
  // work (copy, write, download); 3: rechunking of installed files.
  uint32_t stage = 0;
  // Stage 1.
  uint64_t fileBytesDone = 0;
  uint64_t fileBytesTotal = 0;
  uint64_t segmentBytesDone = 0;
  uint64_t segmentBytesTotal = 0;
  double segmentBase = 0;  // 0..1, the fraction frozen by restarts
  // Stage 2.
  uint64_t existingBytesDone = 0;
  uint64_t existingBytesTotal = 0;
  uint64_t writtenBytesDone = 0;
  uint64_t writtenBytesTotal = 0;
  uint64_t downloadedBytesDone = 0;
  uint64_t downloadedBytesTotal = 0;
  uint64_t downloadSegmentDone = 0;
  uint64_t downloadSegmentTotal = 0;
  double downloadSegmentBase = 0;  // 0..1, the fraction frozen by retries
  uint8_t executeStage = 0;        // install stage of the file being executed
  double existingShare = 0;        // percentage points of each kind of work
  double writeShare = 0;
  double downloadShare = 0;
  // Stage 3.
  uint64_t chunkedBytes = 0;
  uint64_t chunkedBytesTotal = 0;
  uint64_t chunkedFiles = 0;
  uint64_t chunkedFilesTotal = 0;
  double percentage = 0;  // 0..100, set before each call of the callback
};

using ProgressCallback = std::function<void(const ProgressState& state)>;

struct ProgressConfiguration {
  ProgressCallback callback;  // may be empty
  // Cost per byte of each kind of work.
  double existingWeight = 1.0;
  double writeWeight = 1.0;
  double downloadWeight = 20.0;
};

// The events the aggregator binds, each field an unsigned 64-bit event
// field of the same name.
namespace PatchProgress {
struct FileDownloadLengthReceivedEvent {
  uint64_t id;
  uint64_t size;
};
struct FileDownloadDataReceivedEvent {
  uint64_t id;
  uint64_t writtenBytes;
};
struct FileDownloadCompletedEvent {
  uint64_t id;
};
struct RangeRequestStartedEvent {
  uint64_t id;
  uint64_t size;
};
struct RangeRequestDataReceivedEvent {
  uint64_t id;
  uint64_t writtenBytes;
};
struct RangeRequestCompletedEvent {
  uint64_t id;
};
struct ChunkDownloadRetriedEvent {
  uint64_t size;
};
struct BundleWrittenEvent {
  uint64_t size;
};
struct SliceWrittenEvent {
  uint64_t size;
};
struct ExistingChunksEvent {
  uint64_t size;
};
struct ExecuteFilePlanEvent {
  uint64_t stage;
};
struct SeededReadCompletedEvent {
  uint64_t size;
};
struct ChunkFoundEvent {
  uint64_t size;
};
struct FileChunkingCompletedEvent {};
}  // namespace PatchProgress

class ProgressAggregator {
 public:
  // Takes the sink's router (the sink's logger stays the caller's and must
  // not outlive the aggregator) and subscribes the seventeen handlers.
  ProgressAggregator(PatchLogSink& sink, ProgressConfiguration configuration);
  ProgressAggregator(const ProgressAggregator&) = delete;
  ProgressAggregator& operator=(const ProgressAggregator&) = delete;

  // Stage 1, before each whole-file download of a manifest; no report.
  void BeginManifestDownload();
  // Stage 2 with the bytes to copy from installed files, to write and to
  // download; reports.
  void BeginUpdate(uint64_t existingBytes, uint64_t writeBytes, uint64_t downloadBytes);
  // Stage 3 with the bytes and files about to be rechunked; reports.
  void BeginChunking(uint64_t totalBytes, uint64_t totalFiles);

  // The current percentage, 0 before the first phase.
  double GetPercentage();

 private:
  struct RequestProgress {
    uint64_t expected = 0;
    uint64_t written = 0;
  };

  // All of these run under mutex_.
  double PercentageLocked() const;
  void ReportLocked();
  void AddDownloadBytesLocked(uint64_t bytes);
  // The current state when it is in `stage`, else null.
  ProgressState* StateIn(uint32_t stage);
  void OnFileLength(const PatchProgress::FileDownloadLengthReceivedEvent& event);
  void OnRangeStarted(const PatchProgress::RangeRequestStartedEvent& event);
  // Received data of request `id`; true when the count grew.
  bool ReceivedLocked(uint64_t id, uint64_t writtenBytes, uint64_t& done, uint64_t& doneTotal,
                      uint64_t& segmentDone, uint64_t& segmentTotal);

  // Subscribes `effect` to `name` for events of `stage`: it runs under the
  // mutex on the current state and returns whether to report.
  template <class Event, class Effect>
  void Handle(const char* name, std::vector<EventFieldBinding> bindings, uint32_t stage,
              Effect effect);

  const ProgressCallback callback_;
  const double existingWeight_;
  const double writeWeight_;
  const double downloadWeight_;
  std::unique_ptr<EventRouter> router_;

  std::mutex mutex_;  // guards everything below and each callback call
  std::map<uint64_t, RequestProgress> requests_;  // by request id
  std::optional<ProgressState> state_;            // absent until a phase starts
};

// The three totals of BeginUpdate for a plan: E, the bytes copied from
// installed files plus the cached bytes of the reuse map that are not
// downloaded; W, the bytes of every slice; D, the compressed bytes of the
// download list. Calls `planTotals` (E, W, D).
void ComputeUpdateProgressTotals(
    const UpdatePlan& plan, const Manifest& manifest,
    const std::function<void(uint64_t existing, uint64_t write, uint64_t download)>& planTotals);

}  // namespace Kest
