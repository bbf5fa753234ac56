/*
 * Turns requests for chunk ids into ranged downloads of bundles and answers them through futures.
 * DownloadChunks files requests in queue_ by priority, bundle and offset; TakeWorkLocked cuts one
 * download from a single bundle's requests, and ProcessWork issues it and polls those running.
 * CompleteChunk delivers a chunk, either as soon as its bytes have arrived or when its download
 * ends, and sends a corrupt one with retries left back to the queue, at once or by way of
 * delayed_. outstandingBytes_ counts the bytes of each issued copy and holds back new downloads
 * and redundant copies alike.
 */
#include "patcher/pipeline/ChunkDownloader.h"

#include <chrono>
#include <cmath>
#include <mutex>
#include <utility>

#include "foundation/Format.h"
#include "patcher/base/FailureCode.h"
#include "patcher/base/PatchEvents.h"
#include "patcher/base/WaitClock.h"

namespace Kest {
namespace {

// The stage polls its running downloads at least this often.
constexpr std::chrono::milliseconds kChunkDownloaderWaitStep{10};

int64_t Now() { return GetWaitClock().NowNanoseconds(); }

int64_t DelayNanoseconds(double seconds) { return static_cast<int64_t>(seconds * 1e9); }

}  // namespace

ChunkDownloader::ChunkDownloader(const Manifest& manifest, ChunkDownloaderOptions options,
                                 DownloadFunction download)
    : StageThread("ChunkDownloader", kChunkDownloaderWaitStep),
      manifest_(manifest),
      options_(std::move(options)),
      download_(std::move(download)),
      hashType_(ChunkHashType(manifest)),
      context_(MakeZstdDContext()) {
  // Started in the body, not by the base class, because the stage works with members that are
  // constructed after the base.
  Start();
}

// Stopped here, while the members and this class's overrides still exist; by the time the base
// destructor runs, both are gone.
ChunkDownloader::~ChunkDownloader() { Stop(); }

std::string ChunkDownloader::BundlePath(uint64_t bundleId) {
  // The id is written as 16 upper-case hex digits with leading zeros: 0x1A2B gives
  // "bundles/0000000000001A2B.bundle".
  return "bundles/" + Format("%1$016llX.bundle", bundleId);
}

std::vector<ChunkFuture> ChunkDownloader::DownloadChunks(std::span<const uint64_t> chunkIds, uint8_t priority,
                                                         bool decompress) {
  std::vector<ChunkFuture> futures;
  futures.reserve(chunkIds.size());
  std::vector<ChunkRequest> requests;
  requests.reserve(chunkIds.size());
  for (uint64_t id : chunkIds) {
    Waiter waiter;
    waiter.decompress = decompress;
    futures.push_back(waiter.promise.GetFuture());
    const Manifest::ChunkEntry* entry = manifest_.FindChunk(id);
    if (entry == nullptr) {
      // An unknown id fails alone and at once; its future keeps its place, so the result still
      // lines up with chunkIds.
      waiter.promise.Complete(Failure(FailureCode::CorruptData, "Unknown chunk"));
      continue;
    }
    ChunkRequest request;
    request.entry = entry;
    request.waiters.push_back(std::move(waiter));
    requests.push_back(std::move(request));
  }
  if (requests.empty()) return futures;
  const bool queued = Enqueue([&] {
    for (ChunkRequest& request : requests) InsertLocked(static_cast<int8_t>(priority), std::move(request));
  });
  // When the batch is refused, the waiters are cancelled here so that their futures still become
  // ready.
  if (!queued) {
    for (ChunkRequest& request : requests) {
      for (Waiter& waiter : request.waiters) waiter.promise.Cancel();
    }
  }
  return futures;
}

ChunkSourceFunction ChunkDownloader::AsChunkSource() {
  // The function holds a bare pointer to this downloader, which must outlive it.
  return [this](std::span<const uint64_t> chunkIds, uint8_t priority) {
    return DownloadChunks(chunkIds, priority, true);
  };
}

void ChunkDownloader::InsertLocked(int8_t priority, ChunkRequest&& request) {
  const Manifest::ChunkEntry* entry = request.entry;
  BundleQueue& bundle = queue_[priority][entry->bundle];
  // try_emplace leaves its argument untouched when the key exists, so the waiters can still be
  // taken from request below. A joined request adds nothing to the queued byte counts, as its
  // chunk is fetched once.
  auto [it, inserted] = bundle.try_emplace(entry->offset, std::move(request));
  if (!inserted) {
    // Joins the request queued under the same key, whose retry count stays.
    for (Waiter& waiter : request.waiters) it->second.waiters.push_back(std::move(waiter));
    return;
  }
  queuedCompressedBytes_ += entry->chunk->compressed_size();
  queuedUncompressedBytes_ += entry->chunk->uncompressed_size();
}

bool ChunkDownloader::HasWorkLocked() const {
  // The limit is tested before a download is built, not against its size, so one download may
  // overshoot it: with 99 of 100 bytes outstanding, another is still allowed.
  return !queue_.empty() && outstandingBytes_ < options_.maxOutstandingBytes;
}

// Builds one download from the first bundle of the first queued priority, merging chunks that
// touch into one range. Chunks at offsets 0 (100 bytes), 100 (50 bytes) and 400 (20 bytes) give
// the ranges {0, 150} and {400, 20}; the second chunk gets rangeIndex 0 and offsetInRange 100, the
// third rangeIndex 1 and offsetInRange 0. The merging relies on requests coming out in ascending
// offset order.
void ChunkDownloader::TakeWorkLocked() {
  if (!HasWorkLocked()) return;
  auto priority = queue_.begin();
  auto bundle = priority->second.begin();
  BundleQueue& requests = bundle->second;
  built_.emplace_back();
  BundleRangeDownload* download = &built_.back();
  download->bundle = bundle->first;
  download->priority = priority->first;
  download->deadline = Now() + DelayNanoseconds(options_.redundantDownloadDelay);
  uint32_t start = requests.begin()->first;
  uint32_t end = start;
  while (!requests.empty()) {
    // Tested before a chunk is added, so the last one may carry the total past the limit; chunks
    // are never split.
    if (download->totalBytes >= options_.maxBytesPerDownload) break;
    auto next = requests.begin();
    if (next->first != end) {
      download->ranges.push_back({start, end - start});
      start = end = next->first;
      // The request at next stays queued for a later download. start equals end at this point, so
      // no empty range is added after the loop.
      if (download->ranges.size() >= options_.maxRangesPerDownload) break;
    }
    ChunkRequest& request = next->second;
    const uint32_t compressed = request.entry->chunk->compressed_size();
    // The open range is not in the list yet, so the list's present size is the index it will get.
    request.rangeIndex = static_cast<uint32_t>(download->ranges.size());
    request.offsetInRange = end - start;
    download->totalBytes += compressed;
    end += compressed;
    queuedCompressedBytes_ -= compressed;
    queuedUncompressedBytes_ -= request.entry->chunk->uncompressed_size();
    download->requests.push_back(std::move(request));
    requests.erase(next);
  }
  if (end != start) download->ranges.push_back({start, end - start});
  outstandingBytes_ += download->totalBytes;
  // Emptied maps are removed because HasWorkLocked takes a non-empty queue_ to mean work, and this
  // method reads the first request without a check.
  if (requests.empty()) priority->second.erase(bundle);
  if (priority->second.empty()) queue_.erase(priority);
}

void ChunkDownloader::ProcessWork() {
  QueueDueRetries();
  if (!built_.empty()) {
    // Splicing moves the list node without moving the object, so the token address that Issue
    // hands out stays good. Only the last element is issued, which relies on one download being
    // built per pass.
    running_.splice(running_.end(), built_);
    Issue(running_.back(), false);
  } else {
    // Redundant copies get a turn only in a pass without a new download, so fresh work comes
    // first.
    IssueRedundantCopies();
  }
  PollDownloads();
}

void ChunkDownloader::Issue(BundleRangeDownload& download, bool redundant) {
  LogDownload(download, redundant ? "Issuing redundant {size}-byte {ranges}-range download for {chunks} chunks "
                                    "from bundle {bundleId@hex} with {outstandingBytes} outstanding bytes and "
                                    "{compressedBytes}/{uncompressedBytes} queued bytes"
                                  : "Issuing {size}-byte {ranges}-range download for {chunks} chunks from bundle "
                                    "{bundleId@hex} with {outstandingBytes} outstanding bytes and "
                                    "{compressedBytes}/{uncompressedBytes} queued bytes");
  std::shared_ptr<const RangeProgress> progress;
  std::future<RangesResult> copy =
      download_(BundlePath(download.bundle->id()), download.ranges, &download.token, &progress);
  // An invalid future is replaced by a ready one holding a failure. PollDownloads skips invalid
  // futures as already taken, so without this the download could reach Complete with no result to
  // read.
  if (!copy.valid()) {
    std::promise<RangesResult> none;
    none.set_value(NoResultFailure());
    copy = none.get_future();
    progress.reset();
  }
  // CompleteArrived indexes the buffers by range, so progress with a different number of them is
  // dropped; the chunks then wait for the finished result.
  if (progress != nullptr && progress->buffers.size() != download.ranges.size()) progress.reset();
  // copies and progress grow together: the same index in both means the same copy, and a null
  // progress holds its place.
  download.copies.push_back(std::move(copy));
  download.progress.push_back(std::move(progress));
}

void ChunkDownloader::LogDownload(const BundleRangeDownload& download, const char* namedTemplate) {
  const PatchLogger& logger = options_.logger;
  if (!logger.callback || logger.verbosity < 1) return;
  uint64_t compressed = 0;
  uint64_t uncompressed = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    compressed = queuedCompressedBytes_;
    uncompressed = queuedUncompressedBytes_;
  }
  logger.LogVerbose(namedTemplate, download.totalBytes, uint64_t{download.ranges.size()},
                    uint64_t{download.requests.size()}, download.bundle->id(), outstandingBytes_, compressed,
                    uncompressed);
}

void ChunkDownloader::IssueRedundantCopies() {
  if (running_.empty()) return;
  const int64_t now = Now();
  for (BundleRangeDownload& download : running_) {
    if (outstandingBytes_ >= options_.maxOutstandingBytes) return;
    // A decided download needs no copy: its token already ends them.
    if (download.copies.size() > options_.maxRedundantDownloads || now < download.deadline ||
        download.result.has_value()) {
      continue;
    }
    Issue(download, true);
    // Counted afresh from now, so further copies of the same download are spaced by the full
    // delay.
    download.deadline = now + DelayNanoseconds(options_.redundantDownloadDelay);
    // Each copy is charged in full; Complete later takes back totalBytes times the number of
    // copies.
    outstandingBytes_ += download.totalBytes;
  }
}

void ChunkDownloader::PollDownloads() {
  for (auto it = running_.begin(); it != running_.end();) {
    BundleRangeDownload& download = *it;
    bool allFinished = true;
    for (size_t index = 0; index < download.copies.size(); ++index) {
      std::future<RangesResult>& copy = download.copies[index];
      // Already taken in an earlier pass: get() leaves a future invalid.
      if (!copy.valid()) continue;
      if (copy.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        allFinished = false;
        continue;
      }
      // Dropped before the result is taken, because the buffers it points to stay in place only
      // while the future is untaken.
      download.progress[index].reset();
      RangesResult value = TakeStageResult(copy);
      // The first copy to finish decides the download, whether it succeeded or failed; results of
      // later copies are discarded.
      if (download.result.has_value()) continue;
      download.result.emplace(std::move(value));
      // The copies share this one token, so setting it ends those still running.
      download.token.Cancel();
      if (download.copies.size() >= 2) {
        options_.logger.LogVerbose(
            "Cancelling {count} redundant downloads after completion of {size}-byte {ranges}-range download "
            "for {chunks} chunks from bundle {bundleId@hex}",
            uint64_t{download.copies.size() - 1}, download.totalBytes, uint64_t{download.ranges.size()},
            uint64_t{download.requests.size()}, download.bundle->id());
      }
    }
    // The download stays in the list until its last copy has ended, even when it is decided, since
    // the copies still use its token.
    if (!allFinished) {
      if (!download.result.has_value()) CompleteArrived(download);
      ++it;
      continue;
    }
    Complete(download);
    it = running_.erase(it);
    std::lock_guard<std::mutex> lock(mutex_);
    if (HasWorkLocked()) return;  // the next pass issues it first
  }
}

// Delivers chunks whose bytes are complete while their download is still running, so that a caller
// need not wait for the remaining ranges. It only reads the buffers; the copy goes on filling
// them.
void ChunkDownloader::CompleteArrived(BundleRangeDownload& download) {
  for (size_t index = 0; index < download.copies.size(); ++index) {
    // An untaken future keeps the copy's buffers where its progress names them.
    const RangeProgress* progress = download.progress[index].get();
    if (progress == nullptr || !download.copies[index].valid()) continue;
    for (ChunkRequest& request : download.requests) {
      if (request.completed) continue;
      const uint64_t end = uint64_t{request.offsetInRange} + request.entry->chunk->compressed_size();
      // A range counts as filled from its start: a 50-byte chunk at offsetInRange 100 is ready
      // once 150 bytes are there. The sum is made in 64 bits so that it cannot wrap.
      if (progress->Filled(request.rangeIndex) < end) continue;
      const auto* bytes =
          reinterpret_cast<const uint8_t*>(progress->buffers[request.rangeIndex]) + request.offsetInRange;
      CompleteChunk(download.priority, request, bytes);
    }
  }
}

void ChunkDownloader::Complete(BundleRangeDownload& download) {
  // Gives back what was charged for all the copies: a 170-byte download issued twice returns 340
  // bytes.
  outstandingBytes_ -= download.totalBytes * download.copies.size();
  RangesResult& result = *download.result;
  // The chunks below pick their buffer by rangeIndex, so a result with another number of buffers
  // is treated as a failed download.
  if (!result.IsFailure() && result.GetValue().size() != download.ranges.size()) {
    result = Failure("Download returned {buffers} buffers for {ranges} ranges",
                     uint64_t{result.GetValue().size()}, uint64_t{download.ranges.size()});
  }
  if (result.IsFailure()) {
    for (ChunkRequest& request : download.requests) {
      // Chunks delivered early from arrived bytes keep their result; only the rest see the
      // download's failure.
      if (request.completed) continue;
      for (Waiter& waiter : request.waiters) waiter.promise.Complete(Failure(result.GetFailure()));
    }
    // Moved out only now, after each waiter got its own copy; the context added next appears in
    // the log and not in the waiters' failures.
    Failure failure = std::move(result.GetFailure());
    failure.AddContext("{size}-byte {ranges}-range download for {chunks} chunks from bundle {bundleId@hex} failed",
                       download.totalBytes, uint64_t{download.ranges.size()}, uint64_t{download.requests.size()},
                       download.bundle->id());
    options_.logger.LogFailure(kPatchLogError, failure, PatchLogger::NewFields());
    return;
  }
  LogDownload(download, "Completed {size}-byte {ranges}-range download for {chunks} chunks from bundle "
                        "{bundleId@hex} with {outstandingBytes} outstanding bytes and "
                        "{compressedBytes}/{uncompressedBytes} queued bytes");
  const RangeBuffers& buffers = result.GetValue();
  for (ChunkRequest& request : download.requests) {
    if (request.completed) continue;
    const auto* bytes = reinterpret_cast<const uint8_t*>(buffers[request.rangeIndex].get()) + request.offsetInRange;
    CompleteChunk(download.priority, request, bytes);
  }
}

// Answers the waiters of one chunk from its compressed bytes, or queues a retry if those bytes are
// corrupt. The bytes are borrowed from the download's buffers, so whatever a waiter gets is a copy
// or a newly decompressed array.
void ChunkDownloader::CompleteChunk(int8_t priority, ChunkRequest& request, const uint8_t* bytes) {
  const ManifestChunk& chunk = *request.entry->chunk;
  const uint64_t id = request.entry->id;
  const uint32_t compressedSize = chunk.compressed_size();
  // Set before anything else, so that neither another copy's progress nor Complete delivers this
  // request again; a retry travels as a new request.
  request.completed = true;
  size_t decompressWaiters = 0;
  for (const Waiter& waiter : request.waiters) decompressWaiters += waiter.decompress ? 1 : 0;
  // Stored bytes are checked as well, by decompressing them, unless told not
  // to: a corrupt chunk must not reach a seed bundle.
  const bool checkStored = options_.checkStoredChunks;
  std::optional<StageResult<ChunkBuffer>> decompressed;
  if (decompressWaiters != 0 || checkStored) {
    decompressed.emplace(
        DecompressChunk(context_.get(), id, bytes, compressedSize, chunk.uncompressed_size(), hashType_));
    // old is the count before this failure: with maxRetries 3, the first three failures (old 0, 1,
    // 2) are retried and the fourth is final. A negative maxRetries sets no limit.
    const int32_t old = decompressed->IsFailure() ? request.retries++ : 0;
    if (decompressed->IsFailure() && (old < options_.maxRetries || options_.maxRetries < 0)) {
      options_.logger.LogWarning(decompressed->GetFailure());
      options_.logger.LogEvent(PatchEvents::kChunkDownloadRetried, uint64_t{compressedSize}, id);
      // Those who take the stored bytes unchecked have them; the others wait
      // for the next copy.
      ChunkRequest retry;
      retry.entry = request.entry;
      retry.retries = request.retries;
      for (Waiter& waiter : request.waiters) {
        if (waiter.decompress || checkStored) {
          retry.waiters.push_back(std::move(waiter));
        } else {
          waiter.promise.Complete(CopyChunk(bytes, compressedSize));
        }
      }
      // A server that keeps sending the same bad bytes is asked again after
      // a growing delay, not at once.
      const double delay = std::min(
          std::ldexp(options_.minRetryDelay, static_cast<int>(std::min(retry.retries - 1, 30))),
          options_.maxRetryDelay);
      if (delay > 0) {
        delayed_.emplace(Now() + DelayNanoseconds(delay), std::make_pair(priority, std::move(retry)));
        return;
      }
      // Without a delay the retry goes straight to queue_, which DownloadChunks fills as well,
      // hence the lock.
      std::lock_guard<std::mutex> lock(mutex_);
      InsertLocked(priority, std::move(retry));
      return;
    }
  }
  for (Waiter& waiter : request.waiters) {
    // The order of the tests matters: decompressed is empty when no waiter wants decompressed
    // bytes and stored ones go unchecked, and this branch then takes each waiter without reading
    // it.
    if (!waiter.decompress && (!checkStored || !decompressed->IsFailure())) {
      waiter.promise.Complete(CopyChunk(bytes, compressedSize));
    } else if (decompressed->IsFailure()) {
      waiter.promise.Complete(Failure(decompressed->GetFailure()));
    } else if (--decompressWaiters == 0) {
      waiter.promise.Complete(std::move(decompressed->GetValue()));
    } else {
      waiter.promise.Complete(CopyChunk(decompressed->GetValue().get(), chunk.uncompressed_size()));
    }
  }
  const PatchLogger& logger = options_.logger;
  if (logger.callback && logger.verbosity >= 2) {
    logger.Log(kPatchLogInfo, PatchLogger::VerbosityFields(2), "Download for {size}-byte chunk {chunkId@hex} completed",
               uint64_t{compressedSize}, id);
  }
}

void ChunkDownloader::QueueDueRetries() {
  if (delayed_.empty()) return;
  // upper_bound includes retries due exactly now; everything before it is ready to be queued.
  const auto due = delayed_.upper_bound(Now());
  if (due == delayed_.begin()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A retry keeps the priority of the download it came from. If its chunk was requested again in
    // the meantime, InsertLocked merges the two.
    for (auto it = delayed_.begin(); it != due; ++it) InsertLocked(it->second.first, std::move(it->second.second));
  }
  delayed_.erase(delayed_.begin(), due);
}

// Ends everything the stage still holds: delayed retries, queued requests and running downloads.
// On return no copy is running.
void ChunkDownloader::CancelHeldWork() {
  for (auto& [due, retry] : delayed_) CancelRequest(retry.second);
  delayed_.clear();
  Queue queue;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The queue is swapped out under the lock and cancelled after it, so mutex_ is not held while
    // promises are resolved.
    queue.swap(queue_);
    queuedCompressedBytes_ = 0;
    queuedUncompressedBytes_ = 0;
  }
  for (auto& [priority, bundles] : queue) {
    for (auto& [bundle, requests] : bundles) {
      for (auto& [offset, request] : requests) CancelRequest(request);
    }
  }
  for (BundleRangeDownload& download : running_) {
    for (ChunkRequest& request : download.requests) CancelRequest(request);
    // All tokens are set before the first wait below, so the downloads wind down side by side and
    // not one after another.
    download.token.Cancel();
    download.progress.clear();
  }
  // The copies hold the token: it lives until each has ended, which a set
  // token makes prompt.
  for (BundleRangeDownload& download : running_) {
    for (std::future<RangesResult>& copy : download.copies) {
      if (copy.valid()) copy.wait();
    }
  }
  // Destroys the tokens, which is allowed only now that the waits above have returned.
  running_.clear();
  outstandingBytes_ = 0;
}

void ChunkDownloader::CancelRequest(ChunkRequest& request) {
  for (Waiter& waiter : request.waiters) waiter.promise.Cancel();
}

}  // namespace Kest
