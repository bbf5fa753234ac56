// The Downloader stage: every HTTP GET of the chunk patcher, whole files
// (release manifests) and byte ranges of bundle files. One worker thread
// ("Downloader") drives a fixed set of connection slots, each with its own
// HTTP client pinned to the address the resolver chose; failed attempts are
// retried with exponential back-off; every request's future is completed,
// with {Cancelled, "Cancelled"} when its token is set or the stage stops.
//
// Threads: DownloadRanges, DownloadFile and Stop from any thread; the HTTP
// clients' callbacks touch only their transfer's state; everything else
// belongs to the worker.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/Cancellation.h"
#include "foundation/Failure.h"
#include "net/HttpClient.h"
#include "patcher/base/PatchLogger.h"
#include "patcher/base/RangeProgress.h"
#include "patcher/download/DownloaderRequestOptions.h"
#include "patcher/download/HttpClientAdapter.h"
#include "patcher/download/PatchResolver.h"
#include "patcher/download/RangeRequest.h"
#include "patcher/pipeline/ChunkDownloader.h"
#include "patcher/pipeline/Stage.h"

namespace Kest {

class RangeAttempt;

// The most bytes a whole-file download keeps: it serves manifests only,
// whose size the loader limits to 64 MiB.
inline constexpr uint64_t kMaxWholeFileDownload = 67108864;

class PatchDownloader final : public StageThread {
 public:
  struct Options {
    uint8_t connectionCount = 8;
    // Hosts whose https URLs fall back to plain HTTP when they resolve to
    // a private address (exact comparison).
    std::vector<std::string> plainHttpHosts;
    HttpClient::Options httpOptions;  // each slot's client is built from a copy
    DownloaderRequestOptions requestOptions;
    PatchLogger logger;
  };

  using ClientFactory = std::function<std::unique_ptr<IHttpClient>(const HttpClient::Options&)>;
  // (host, slot index, the slot's status, token) → the address to use.
  using ResolveFunction = std::function<MaybeType<Failure, std::string>(
      const std::string& host, uint32_t slot, const PatchResolver::DownloadStatus& status,
      const CancellationToken* token)>;

  using Buffers = std::vector<std::unique_ptr<char[]>>;
  using RangesResult = MaybeType<Failure, Buffers>;
  using FileResult = MaybeType<Failure, std::string>;

  // `options` is borrowed and outlives the downloader. Starts the worker.
  PatchDownloader(ClientFactory factory, ResolveFunction resolve, const Options& options);
  ~PatchDownloader() override;

  // The bytes [offset, offset + size) of each pair of base + path, one
  // buffer per pair in the pairs' order. Pairs must be non-empty, ascending
  // and not overlapping (else CorruptData at once). The buffers are
  // allocated here, on the caller's thread. With `progress`, it is set to
  // the request's progress, which keeps the request (and its buffers, until
  // they are moved into the result) alive while it is held.
  std::future<RangesResult> DownloadRanges(const std::string& baseUrl, const std::string& path,
                                           const std::vector<std::pair<uint32_t, uint32_t>>& pairs,
                                           const CancellationToken* token,
                                           std::shared_ptr<const RangeProgress>* progress = nullptr);
  // The whole body of base + path (at most kMaxWholeFileDownload bytes).
  std::future<FileResult> DownloadFile(const std::string& baseUrl, const std::string& path,
                                       const CancellationToken* token);

  // base, then "/" unless the base ends or the path begins with one, then
  // the path percent-encoded with its slashes kept.
  static std::string JoinUrl(const std::string& baseUrl, const std::string& path);

 private:
  struct Request;
  struct Transfer;
  struct Slot {
    uint32_t index = 0;
    std::unique_ptr<IHttpClient> client;
    std::map<std::pair<std::string, uint16_t>, std::string> pins;  // (host, port) → address
    PatchResolver::DownloadStatus status;
  };
  using RequestPtr = std::shared_ptr<Request>;
  using TransferPtr = std::shared_ptr<Transfer>;

  bool HasWorkLocked() const override;
  void TakeWorkLocked() override;
  void ProcessWork() override;
  void CancelHeldWork() override;
  void OnStopLocked() override { token_.Cancel(); }

  bool IsRetryDue() const;
  void Issue(const RequestPtr& request);
  // Resolves and pins; false when the attempt ended already.
  bool Prepare(const RequestPtr& request, const TransferPtr& transfer, Slot& slot,
               std::string& url);
  void SendFile(const TransferPtr& transfer, Slot& slot, const std::string& url);
  void SendRanges(const TransferPtr& transfer, Slot& slot, const std::string& url);
  void QueueCompletion(const TransferPtr& transfer, HttpClient::Response* response);
  void Complete(const TransferPtr& transfer);
  Failure Outcome(const TransferPtr& transfer, const HttpClient::Response& response,
                  const std::string& remoteId, const std::string& cdn, double duration);
  bool Retry(const RequestPtr& request);
  void Finish(const RequestPtr& request, Failure* failure);
  void CancelRequests();
  void Submit(RequestPtr request);
  std::unique_ptr<IHttpClient> MakeClient(const Slot& slot) const;

  const Options& settings_;
  const ClientFactory factory_;
  const ResolveFunction resolve_;
  const DownloaderRequestOptions options_;
  const PatchLogger logger_;
  CancellationToken token_;  // set by Stop; ends a lookup in progress

  // The worker only.
  std::vector<Slot> slots_;
  std::vector<uint32_t> freeSlots_;  // a stack: the back serves next
  std::unordered_map<uint64_t, RequestPtr> inFlight_;
  std::multimap<int64_t, RequestPtr> retries_;  // due time (steady ns) → request
  uint64_t nextNumber_ = 1;
  RequestPtr taken_;
  std::vector<TransferPtr> takenCompletions_;

  // Under mutex_.
  std::deque<RequestPtr> queue_;
  std::vector<TransferPtr> completions_;
};

// The ChunkDownloader's download function over `downloader`, which
// outlives it: ranges of the bundle paths under `bundleBase`, each with its
// progress.
ChunkDownloader::DownloadFunction BundleRangeDownloads(PatchDownloader& downloader, std::string bundleBase);

}  // namespace Kest
