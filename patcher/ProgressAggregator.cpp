/*
 * Turns the patcher's typed log events into a percentage for the progress callback. The
 * constructor subscribes handlers on the sink's router, and each handler acts only while its stage
 * is the current one. A Begin method replaces the whole state and so selects the stage; events
 * that arrive before the first one change nothing. Handlers and Begin methods share state_ and
 * requests_ under mutex_, and methods ending in Locked expect it to be held. Byte counts per
 * request id let a restarted download extend the work left without moving the percentage back.
 * ComputeUpdateProgressTotals works out the totals of an update from its plan.
 */
#include "patcher/ProgressAggregator.h"

#include <algorithm>
#include <string>
#include <unordered_set>
#include <utility>

#include "patcher/install/UpdatePlan.h"
#include "patcher/manifest/Manifest.h"

namespace Kest {

using namespace PatchProgress;

namespace {

constexpr uint32_t kStageFile = 1;
constexpr uint32_t kStageUpdate = 2;
constexpr uint32_t kStageChunking = 3;

// Ties a field name of a log event to the member that receives its value. Members are uint64_t
// throughout, so a handler narrows the value itself where the state holds a smaller type.
template <class Event>
std::vector<EventFieldBinding> Bind(const char* field, uint64_t Event::*member) {
  std::vector<EventFieldBinding> bindings;
  bindings.push_back(MakeEventFieldBinding<Event>(field, member));
  return bindings;
}

template <class Event>
std::vector<EventFieldBinding> Bind(const char* first, uint64_t Event::*firstMember,
                                    const char* second, uint64_t Event::*secondMember) {
  std::vector<EventFieldBinding> bindings = Bind<Event>(first, firstMember);
  bindings.push_back(MakeEventFieldBinding<Event>(second, secondMember));
  return bindings;
}

// `done` grows by `bytes`, never past `total`.
void AddClamped(uint64_t& done, uint64_t bytes, uint64_t total) {
  // With 90 of 100 done, another 20 gives 100. Keeping done within total keeps the fractions
  // computed from them at 1 or below.
  done = std::min(done + bytes, total);
}

// Freezes the fraction of the segment reached so far into `base` and
// starts a new segment of what is left plus `growth`, so the percentage
// holds still and only the rest slows down.
void RestartSegment(double& base, uint64_t& done, uint64_t& total, uint64_t growth) {
  // The total must not be zero, and the base has to be computed before total and done change. With
  // base 0, 40 of 100 done and a growth of 40, the base becomes 0.4 and the new segment has 100
  // bytes to go. Halfway through it the result is 0.5 * 0.6 + 0.4, or 70 percent.
  base += static_cast<double>(done) * (1 - base) / static_cast<double>(total);
  total += growth;
  total -= done;
  done = 0;
}

}  // namespace

// The effect runs under the mutex and returns whether the change is worth a report. The
// subscription captures this, so the aggregator must stay alive as long as the router can deliver
// events.
template <class Event, class Effect>
void ProgressAggregator::Handle(const char* name, std::vector<EventFieldBinding> bindings,
                                uint32_t stage, Effect effect) {
  SubscribeTypedEvent<Event>(*router_, name, std::move(bindings),
                             [this, stage, effect](const Event& event, const std::string&) {
                               std::lock_guard<std::mutex> lock(mutex_);
                               ProgressState* state = StateIn(stage);
                               if (state != nullptr && effect(*state, event)) ReportLocked();
                             });
}

ProgressAggregator::ProgressAggregator(PatchLogSink& sink, ProgressConfiguration configuration)
    : callback_(std::move(configuration.callback)),
      existingWeight_(configuration.existingWeight),
      writeWeight_(configuration.writeWeight),
      downloadWeight_(configuration.downloadWeight),
      router_(std::move(sink.router)) {
  const auto existing = [](ProgressState& state, const ExistingChunksEvent& event) {
    AddClamped(state.existingBytesDone, event.size, state.existingBytesTotal);
    return true;
  };
  // A retried chunk has to be fetched again, so its size is added to the work ahead; nothing is
  // taken off what was already counted.
  const auto retried = [this](ProgressState&, const ChunkDownloadRetriedEvent& event) {
    AddDownloadBytesLocked(event.size);
    return true;
  };
  // Takes any event with a size, since bundles written by a seed run and slices written by an
  // update fill the same counter.
  const auto written = [](ProgressState& state, const auto& event) {
    AddClamped(state.writtenBytesDone, event.size, state.writtenBytesTotal);
    return true;
  };

  Handle<FileDownloadLengthReceivedEvent>(
      "downloader.file_download_length_received",
      Bind("id", &FileDownloadLengthReceivedEvent::id, "size", &FileDownloadLengthReceivedEvent::size),
      kStageFile, [this](ProgressState&, const FileDownloadLengthReceivedEvent& event) {
        // A length of zero leaves the state untouched, so it causes no report.
        OnFileLength(event);
        return event.size != 0;
      });
  Handle<FileDownloadDataReceivedEvent>(
      "downloader.file_download_data_received",
      Bind("id", &FileDownloadDataReceivedEvent::id, "writtenBytes",
           &FileDownloadDataReceivedEvent::writtenBytes),
      kStageFile, [this](ProgressState& state, const FileDownloadDataReceivedEvent& event) {
        return ReceivedLocked(event.id, event.writtenBytes, state.fileBytesDone, state.fileBytesTotal,
                              state.segmentBytesDone, state.segmentBytesTotal);
      });
  Handle<FileDownloadCompletedEvent>(
      "downloader.file_download_completed", Bind("id", &FileDownloadCompletedEvent::id), kStageFile,
      [this](ProgressState&, const FileDownloadCompletedEvent& event) {
        // Once the entry is gone, late data events for this id are ignored, and a later start with
        // the same id counts as a new request. No byte count changes here, so nothing is reported.
        requests_.erase(event.id);
        return false;
      });
  Handle<BundleWrittenEvent>("seeder.bundle_written", Bind("size", &BundleWrittenEvent::size),
                             kStageUpdate, written);
  Handle<ChunkDownloadRetriedEvent>("chunk_downloader.chunk_download_retried",
                                    Bind("size", &ChunkDownloadRetriedEvent::size), kStageUpdate,
                                    retried);
  Handle<ChunkDownloadRetriedEvent>("seed_downloader.chunk_download_retried",
                                    Bind("size", &ChunkDownloadRetriedEvent::size), kStageUpdate,
                                    retried);
  Handle<ExecuteFilePlanEvent>("executor.execute_file_plan",
                               Bind("stage", &ExecuteFilePlanEvent::stage), kStageUpdate,
                               [](ProgressState& state, const ExecuteFilePlanEvent& event) {
                                 // No bytes move, but the callback receives the whole state, so it
                                 // is called to show the new stage.
                                 state.executeStage = static_cast<uint8_t>(event.stage);
                                 return true;
                               });
  Handle<ExistingChunksEvent>("executor.existing_internal_chunks",
                              Bind("size", &ExistingChunksEvent::size), kStageUpdate, existing);
  Handle<ExistingChunksEvent>("executor.existing_external_chunks",
                              Bind("size", &ExistingChunksEvent::size), kStageUpdate, existing);
  Handle<ExistingChunksEvent>("executor.existing_chunk_cached",
                              Bind("size", &ExistingChunksEvent::size), kStageUpdate, existing);
  Handle<RangeRequestStartedEvent>(
      "downloader.range_request_started",
      Bind("id", &RangeRequestStartedEvent::id, "size", &RangeRequestStartedEvent::size),
      kStageUpdate, [this](ProgressState&, const RangeRequestStartedEvent& event) {
        OnRangeStarted(event);
        return true;
      });
  Handle<RangeRequestDataReceivedEvent>(
      "downloader.range_request_data_received",
      Bind("id", &RangeRequestDataReceivedEvent::id, "writtenBytes",
           &RangeRequestDataReceivedEvent::writtenBytes),
      kStageUpdate, [this](ProgressState& state, const RangeRequestDataReceivedEvent& event) {
        return ReceivedLocked(event.id, event.writtenBytes, state.downloadedBytesDone,
                              state.downloadedBytesTotal, state.downloadSegmentDone,
                              state.downloadSegmentTotal);
      });
  Handle<RangeRequestCompletedEvent>(
      "downloader.range_request_completed", Bind("id", &RangeRequestCompletedEvent::id),
      kStageUpdate, [this](ProgressState&, const RangeRequestCompletedEvent& event) {
        requests_.erase(event.id);
        return false;
      });
  Handle<SeededReadCompletedEvent>(
      "seed_downloader.seeded_read_completed", Bind("size", &SeededReadCompletedEvent::size),
      kStageUpdate, [](ProgressState& state, const SeededReadCompletedEvent& event) {
        // A seeded read has no entry in requests_: its full size counts at once, in the segment
        // that drives the percentage as well as in the overall byte count.
        AddClamped(state.downloadSegmentDone, event.size, state.downloadSegmentTotal);
        AddClamped(state.downloadedBytesDone, event.size, state.downloadedBytesTotal);
        return true;
      });
  Handle<SliceWrittenEvent>("executor.slice_written", Bind("size", &SliceWrittenEvent::size),
                            kStageUpdate, written);
  Handle<ChunkFoundEvent>("rechunker.chunk_found", Bind("size", &ChunkFoundEvent::size),
                          kStageChunking, [](ProgressState& state, const ChunkFoundEvent& event) {
                            // Not clamped here, so the state shows the true count;
                            // PercentageLocked applies the limit.
                            state.chunkedBytes += event.size;
                            return true;
                          });
  Handle<FileChunkingCompletedEvent>("rechunker.file_chunking_completed", {}, kStageChunking,
                                     [](ProgressState& state, const FileChunkingCompletedEvent&) {
                                       // Files are counted for the callback only. The percentage
                                       // of this stage follows the bytes.
                                       ++state.chunkedFiles;
                                       return true;
                                     });
}

// Makes no report: the size is not known yet, and a segment total of zero would read as 100
// percent. The first report follows the length event.
void ProgressAggregator::BeginManifestDownload() {
  std::lock_guard<std::mutex> lock(mutex_);
  state_.emplace();
  state_->stage = kStageFile;
}

void ProgressAggregator::BeginUpdate(uint64_t existingBytes, uint64_t writeBytes,
                                     uint64_t downloadBytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  ProgressState& state = state_.emplace();
  state.stage = kStageUpdate;
  state.existingBytesTotal = existingBytes;
  state.writtenBytesTotal = writeBytes;
  state.downloadedBytesTotal = downloadBytes;
  // The segment starts out as the whole download. The two totals part ways when a retry or reissue
  // restarts the segment.
  state.downloadSegmentTotal = downloadBytes;
  // The weights express how much a byte of each kind of work counts. With weights 1, 1 and 20, 100
  // existing bytes, 200 to write and 10 to download weigh 100, 200 and 200, which gives shares of
  // 20, 40 and 40 percent.
  const double existing = existingWeight_ * static_cast<double>(existingBytes);
  const double write = writeWeight_ * static_cast<double>(writeBytes);
  const double download = downloadWeight_ * static_cast<double>(downloadBytes);
  const double total = existing + write + download;
  // The zero checks keep an empty plan from dividing zero by zero; the report below then says 100
  // percent.
  if (existingBytes != 0) state.existingShare = existing / total * 100;
  if (writeBytes != 0) state.writeShare = write / total * 100;
  if (downloadBytes != 0) state.downloadShare = download / total * 100;
  ReportLocked();
}

void ProgressAggregator::BeginChunking(uint64_t totalBytes, uint64_t totalFiles) {
  std::lock_guard<std::mutex> lock(mutex_);
  ProgressState& state = state_.emplace();
  state.stage = kStageChunking;
  state.chunkedBytesTotal = totalBytes;
  state.chunkedFilesTotal = totalFiles;
  ReportLocked();
}

// Computes the value afresh instead of reading the one stored by the last report. It is 0 before
// any Begin call.
double ProgressAggregator::GetPercentage() {
  std::lock_guard<std::mutex> lock(mutex_);
  return PercentageLocked();
}

double ProgressAggregator::PercentageLocked() const {
  if (!state_) return 0;
  const ProgressState& s = *state_;
  const auto fraction = [](uint64_t done, uint64_t total) {
    return static_cast<double>(done) / static_cast<double>(total);
  };
  switch (s.stage) {
    case kStageFile:
      if (s.segmentBytesTotal == 0) return 100;
      // The base is the part reached before the last restart; the current segment fills only what
      // remains above it.
      return (fraction(s.segmentBytesDone, s.segmentBytesTotal) * (1 - s.segmentBase) + s.segmentBase) *
             100;
    case kStageUpdate: {
      // All work done is exactly 100: the shares need not sum to it in doubles.
      if (s.existingBytesDone == s.existingBytesTotal && s.writtenBytesDone == s.writtenBytesTotal &&
          s.downloadSegmentDone == s.downloadSegmentTotal) {
        return 100;
      }
      // Parts with a total of zero are skipped, as their fraction would be zero divided by zero.
      // With shares of 20, 40 and 40, all existing bytes done, half the writing done and a
      // download at 0.7 of its share, the sum is 20 + 20 + 28, or 68.
      double percentage = 0;
      if (s.existingBytesTotal != 0) {
        percentage += fraction(s.existingBytesDone, s.existingBytesTotal) * s.existingShare;
      }
      if (s.writtenBytesTotal != 0) {
        percentage += fraction(s.writtenBytesDone, s.writtenBytesTotal) * s.writeShare;
      }
      if (s.downloadSegmentTotal != 0) {
        percentage += (fraction(s.downloadSegmentDone, s.downloadSegmentTotal) *
                           (1 - s.downloadSegmentBase) +
                       s.downloadSegmentBase) *
                      s.downloadShare;
      }
      return std::min(percentage, 100.0);
    }
    case kStageChunking:
      if (s.chunkedBytesTotal == 0) return 100;
      // A file that grows while it is rechunked yields more bytes than
      // counted at the start; the percentage stays within 100.
      return std::min(fraction(s.chunkedBytes, s.chunkedBytesTotal) * 100, 100.0);
    default:
      return 0;
  }
}

// The callback runs with mutex_ held, so it must not call GetPercentage or a Begin method, which
// would lock the same mutex again. It has to read what it needs from the state it is given.
void ProgressAggregator::ReportLocked() {
  if (!callback_ || !state_) return;
  state_->percentage = PercentageLocked();
  callback_(*state_);
}

// Gives null when no stage has begun or another one is current. This is how a range event that
// arrives after BeginChunking is dropped instead of disturbing the new state.
ProgressState* ProgressAggregator::StateIn(uint32_t stage) {
  return state_ && state_->stage == stage ? &*state_ : nullptr;
}

void ProgressAggregator::AddDownloadBytesLocked(uint64_t bytes) {
  ProgressState& s = *state_;
  // A reissue with nothing received adds nothing; freezing the base would
  // drop the download share once every expected byte was counted.
  if (bytes == 0 || s.downloadSegmentTotal == 0) return;
  // The overall total grows while the overall done count stays, because the repeated bytes will be
  // counted again. With 50 of 100 received and those 50 to come again, the overall count reads 50
  // of 150, and the segment restarts at base 0.5 with 100 bytes to go.
  s.downloadedBytesTotal += bytes;
  RestartSegment(s.downloadSegmentBase, s.downloadSegmentDone, s.downloadSegmentTotal, bytes);
}

void ProgressAggregator::OnFileLength(const FileDownloadLengthReceivedEvent& event) {
  if (event.size == 0) return;
  ProgressState& s = *state_;
  // An id already present means the same download has started over, so the entry still holds the
  // expected and written bytes of the earlier attempt.
  const auto [entry, inserted] = requests_.try_emplace(event.id);
  RequestProgress& request = entry->second;
  if (inserted) {
    s.fileBytesTotal = event.size;
    s.segmentBytesTotal = event.size;
  } else if (s.segmentBytesTotal != 0) {
    // The download restarted: freeze what was reached, go on with the rest.
    const uint64_t growth = event.size + request.written - request.expected;
    // The growth may wrap below zero, and the unsigned additions wrap it back. With 30 of 100
    // bytes written and a new length of 50, it stands for -20: the file total becomes 80, the 30
    // already received plus 50, and the new segment is 50 bytes.
    s.fileBytesTotal += growth;
    RestartSegment(s.segmentBase, s.segmentBytesDone, s.segmentBytesTotal, growth);
  }
  // Must follow the growth calculation, which needs the values of the earlier attempt.
  request.expected = event.size;
  request.written = 0;
}

// A first start adds nothing, because BeginUpdate already counted the bytes of the plan's
// downloads. If a 50-byte request that received 30 is reissued in full, 50 - 50 + 30 adds 30; if
// only the missing 20 are asked for, 20 - 50 + 30 adds nothing.
void ProgressAggregator::OnRangeStarted(const RangeRequestStartedEvent& event) {
  const auto [entry, inserted] = requests_.try_emplace(event.id);
  RequestProgress& request = entry->second;
  if (!inserted) {
    // Reissued: what it received so far comes again.
    AddDownloadBytesLocked(event.size - request.expected + request.written);
    request.written = 0;
  }
  request.expected = event.size;
}

// writtenBytes is the running total of a request, not an increment, so only the difference to the
// last event is added. With 30 of 50 counted, an event saying 60 is cut to 50 and adds 20. Unknown
// ids and totals that have not grown are ignored without a report.
bool ProgressAggregator::ReceivedLocked(uint64_t id, uint64_t writtenBytes, uint64_t& done,
                                        uint64_t& doneTotal, uint64_t& segmentDone,
                                        uint64_t& segmentTotal) {
  const auto found = requests_.find(id);
  if (found == requests_.end()) return false;
  RequestProgress& request = found->second;
  if (writtenBytes <= request.written) return false;
  const uint64_t now = std::min(writtenBytes, request.expected);
  const uint64_t delta = now - request.written;
  request.written = now;
  AddClamped(segmentDone, delta, segmentTotal);
  AddClamped(done, delta, doneTotal);
  return true;
}

// Downloads are measured in compressed bytes, reused data in uncompressed bytes and writes by
// slice size. A chunk of 100 bytes that compresses to 40 thus adds 40 when downloaded and 100 when
// reused.
void ComputeUpdateProgressTotals(
    const UpdatePlan& plan, const Manifest& manifest,
    const std::function<void(uint64_t existing, uint64_t write, uint64_t download)>& planTotals) {
  uint64_t existing = 0;
  uint64_t write = 0;
  uint64_t download = 0;
  for (const FilePlan& filePlan : plan.filePlans) {
    for (const Slice& slice : filePlan.slices) {
      write += slice.size;
      for (const SliceChunk& chunk : slice.chunks) {
        // Counted per use: a chunk that appears in two slices adds its size twice.
        if (chunk.source != -1 && chunk.chunk != nullptr) {
          existing += chunk.chunk->chunk->uncompressed_size();
        }
      }
    }
  }
  std::unordered_set<uint64_t> downloaded;
  downloaded.reserve(plan.downloads.size());
  for (const uint64_t id : plan.downloads) {
    if (const Manifest::ChunkEntry* entry = manifest.FindChunk(id)) {
      download += entry->chunk->compressed_size();
    }
    // Recorded even when the manifest does not know the id, so the loop below skips it in either
    // case.
    downloaded.insert(id);
  }
  for (const auto& [id, where] : plan.reuse) {
    // A chunk listed both for download and for reuse counts as a download only, which is why the
    // set must be complete before this loop.
    if (downloaded.count(id) != 0) continue;
    if (const Manifest::ChunkEntry* entry = manifest.FindChunk(id)) {
      existing += entry->chunk->uncompressed_size();
    }
  }
  if (planTotals) planTotals(existing, write, download);
}

}  // namespace Kest
