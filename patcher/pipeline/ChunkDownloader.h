// The ChunkDownloader stage: requests for chunks by id become HTTP range
// downloads of bundle files. Queued chunks are grouped per bundle into
// downloads of at most `maxRangesPerDownload` ranges and about
// `maxBytesPerDownload` bytes; downloads are issued while the bytes in
// flight stay below `maxOutstandingBytes`, copied again when slow (all
// copies share one cancellation token, the first finished copy decides),
// and their data is split into chunks, decompressed and verified on the
// stage's thread ("ChunkDownloader"): each chunk as soon as a copy that
// reports its progress holds all its bytes, the rest once the download
// ends. Corrupt chunks go back into the queue after a growing delay until
// their retries are used up.
//
// Threads: DownloadChunks and Stop from any thread; everything else on the
// stage's thread. The manifest outlives the stage; the download function
// is called on the stage's thread without its mutex held.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "foundation/Cancellation.h"
#include "foundation/Failure.h"
#include "patcher/base/PatchLogger.h"
#include "patcher/base/RangeProgress.h"
#include "patcher/manifest/Manifest.h"
#include "patcher/pipeline/ChunkCodec.h"
#include "patcher/pipeline/Stage.h"

namespace Kest {

struct ChunkDownloaderOptions {
  uint64_t maxBytesPerDownload = 2097152;   // compressed bytes of one download
  uint64_t maxOutstandingBytes = 16777216;  // no download or copy issued at or above
  uint8_t maxRangesPerDownload = 16;
  uint8_t maxRedundantDownloads = 2;    // extra copies of one download
  double redundantDownloadDelay = 5.0;  // seconds from the newest copy to the next
  int32_t maxRetries = -1;              // of a corrupt chunk; negative: unlimited
  // Seconds a corrupt chunk waits before it is queued again: the first
  // retry's, doubled for each further one up to the longest.
  double minRetryDelay = 1.0;
  double maxRetryDelay = 60.0;
  // Whether chunks asked for as stored bytes are decompressed and verified
  // too, and retried like the others when corrupt; false hands them over
  // as they arrived.
  bool checkStoredChunks = true;
  PatchLogger logger;
};

// Bytes [offset, offset + length) of a bundle file.
struct BundleRange {
  uint32_t offset = 0;
  uint32_t length = 0;

  bool operator==(const BundleRange&) const = default;
};

class ChunkDownloader final : public StageThread {
 public:
  // One buffer per range, in range order, each of the range's length.
  using RangeBuffers = std::vector<std::unique_ptr<char[]>>;
  using RangesResult = MaybeType<Failure, RangeBuffers>;
  // (path relative to the bundles' base URL, ranges, token, progress) →
  // the ranges' bytes. The token stays alive until the returned future is
  // ready; once it is set the download should end with {Cancelled,
  // "Cancelled"}. The function may set `progress` to the download's own,
  // whose buffers stay valid while it is held and the future is not taken.
  using DownloadFunction = std::function<std::future<RangesResult>(
      const std::string& path, const std::vector<BundleRange>& ranges, const CancellationToken* token,
      std::shared_ptr<const RangeProgress>* progress)>;

  // Starts the thread.
  ChunkDownloader(const Manifest& manifest, ChunkDownloaderOptions options, DownloadFunction download);
  ~ChunkDownloader() override;

  // One future per id, in the same order: the chunk's uncompressed,
  // verified bytes, or with `decompress` false its bytes as stored in the
  // bundle (verified by decompressing them unless `checkStoredChunks` is
  // off). An id the manifest lacks gets {CorruptData,
  // "Unknown chunk"} at once; after Stop every future gets {Cancelled,
  // "Cancelled"}. A chunk already queued at this priority is fetched once
  // for all who asked.
  std::vector<ChunkFuture> DownloadChunks(std::span<const uint64_t> chunkIds, uint8_t priority, bool decompress);

  // This stage as a chunk source of decompressed chunks.
  ChunkSourceFunction AsChunkSource();

  // "bundles/" and the id as 16 upper-case hexadecimal digits, ".bundle".
  static std::string BundlePath(uint64_t bundleId);

 private:
  struct Waiter {
    StagePromise<ChunkBuffer> promise;
    bool decompress = false;
  };
  // One queued chunk, with everyone waiting for it.
  struct ChunkRequest {
    const Manifest::ChunkEntry* entry = nullptr;
    uint32_t rangeIndex = 0;
    uint32_t offsetInRange = 0;
    int32_t retries = 0;
    bool completed = false;  // its waiters were answered or queued again
    std::vector<Waiter> waiters;
  };
  // One range download of one bundle, possibly issued several times.
  struct BundleRangeDownload {
    const ManifestBundle* bundle = nullptr;
    int8_t priority = 0;
    std::vector<ChunkRequest> requests;  // ascending bundle offset
    std::vector<BundleRange> ranges;
    uint64_t totalBytes = 0;  // the chunks' compressed sizes
    std::vector<std::future<RangesResult>> copies;  // a finished copy's future is reset
    // Each copy's progress, reset with its future; null when not reported.
    std::vector<std::shared_ptr<const RangeProgress>> progress;
    std::optional<RangesResult> result;             // the first finished copy's
    CancellationToken token;                        // shared by every copy
    int64_t deadline = 0;                           // wait-clock ns: a further copy may go
  };
  // priority (signed) → bundle (by its table's place in the body) → offset.
  using BundleQueue = std::map<uint32_t, ChunkRequest>;
  using PriorityQueue = std::map<const ManifestBundle*, BundleQueue>;
  using Queue = std::map<int8_t, PriorityQueue>;

  bool HasWorkLocked() const override;
  void TakeWorkLocked() override;
  void ProcessWork() override;
  void CancelHeldWork() override;

  // Under mutex_: adds `request` at its key, or its waiters to the request
  // queued there.
  void InsertLocked(int8_t priority, ChunkRequest&& request);
  void Issue(BundleRangeDownload& download, bool redundant);
  void IssueRedundantCopies();
  // A line of the download's size, ranges, chunks, bundle, the outstanding
  // bytes and the queued bytes (verbosity 1).
  void LogDownload(const BundleRangeDownload& download, const char* namedTemplate);
  void PollDownloads();
  // Completes the requests whose bytes a running copy holds whole.
  void CompleteArrived(BundleRangeDownload& download);
  void Complete(BundleRangeDownload& download);
  // Completes the chunk's waiters from its stored bytes, or puts it back
  // in the queue after a corrupt copy while retries remain.
  void CompleteChunk(int8_t priority, ChunkRequest& request, const uint8_t* bytes);
  // Queues the retries whose delay has passed.
  void QueueDueRetries();
  static void CancelRequest(ChunkRequest& request);

  const Manifest& manifest_;
  const ChunkDownloaderOptions options_;
  const DownloadFunction download_;
  const uint8_t hashType_;

  // Under mutex_.
  Queue queue_;
  uint64_t queuedCompressedBytes_ = 0;    // for log lines only
  uint64_t queuedUncompressedBytes_ = 0;  // for log lines only
  // Read under mutex_ by the stage's thread only, written by it alone.
  uint64_t outstandingBytes_ = 0;  // requested and not completed, × copies

  // The stage's thread only.
  ZstdDContext context_;
  std::list<BundleRangeDownload> built_;    // at most one: built under the lock, issued after it
  std::list<BundleRangeDownload> running_;      // in issue order
  // Corrupt chunks waiting for their retry: wait-clock ns due → (priority,
  // request).
  std::multimap<int64_t, std::pair<int8_t, ChunkRequest>> delayed_;
};

}  // namespace Kest
