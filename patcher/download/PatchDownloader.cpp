/*
 * Runs queued HTTP GETs on one worker thread over a fixed pool of connection slots. A request goes
 * from queue_ to Issue, which resolves the host, readies the slot's client and sends; the client's
 * callbacks gather the bytes, and QueueCompletion hands the attempt back through completions_.
 * Complete then judges the attempt and either schedules a retry or settles the caller's promise.
 * Request holds what lasts across attempts, Transfer what belongs to one. TakeWorkLocked moves
 * shared entries into worker-owned members under the lock, so ProcessWork can handle them without
 * it. A request holds a slot only during an attempt, and Retry or Finish gives it back.
 */
#include "patcher/download/PatchDownloader.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>

#include "foundation/Base64.h"
#include "patcher/base/FailureCode.h"
#include "patcher/base/WaitClock.h"
#include "patcher/base/PatchEvents.h"
#include "patcher/download/RangeAttempt.h"
#include "platform/MemoryAdvice.h"

namespace Kest {
namespace {

// The patcher's monotonic clock.
int64_t NowNanoseconds() { return GetWaitClock().NowNanoseconds(); }

constexpr std::string_view kHttps = "https://";

// Whole-file bodies arrive in blocks of this size, as range bodies do.
constexpr int32_t kFileBlockSize = 65536;

// A host given as an address needs no pin.
bool IsAddressLiteral(const std::string& host) {
  unsigned char parsed[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), parsed) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), parsed) == 1;
}

// A decimal Content-Length; false when it is not one or passes 64 bits.
bool ParseLength(const std::string& text, uint64_t& value) {
  // Without this check an empty text would skip the loop and pass as length 0.
  if (text.empty()) return false;
  // After a false return this may hold the digits read so far, so callers may use it only when the
  // result is true.
  value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests value * 10 + digit > UINT64_MAX without overflowing. For value 1844674407370955161,
    // digit 5 gives a limit of 1844674407370955161 and passes, reaching exactly UINT64_MAX; digit
    // 6 lowers the limit by one and is refused.
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  return true;
}

// The failure code of a response that is not ok.
int32_t ClassifyResponse(const HttpClient::Response& response) {
  switch (response.curlCode) {
    case 0:
      return response.status == 401 || response.status == 403
                 ? FailureCode::DownloaderAuthorization
                 : FailureCode::DownloaderServerError;
    case 6:
      return FailureCode::AddressResolutionFailed;
    case 7:
    // In libcurl's numbering these are a failed connect, a timeout, a TLS handshake failure and a
    // receive error, all reported as connection trouble.
    case 28:
    case 35:
    case 56:
      return FailureCode::DownloaderConnection;
    default:
      return FailureCode::DownloaderClientError;
  }
}

}  // namespace

// Shared by the worker, the running attempt's Transfer and, through the aliased progress pointer,
// the caller. Only one of the two promises is used, chosen by whether ranges is empty.
struct PatchDownloader::Request {
  uint64_t number = 0;  // assigned at the first issue
  std::string url;
  std::vector<RangeBuffer> ranges;  // empty: a whole file
  uint64_t totalSize = 0;
  Buffers buffers;   // the ranges' buffers, moved to the caller on success
  RangeProgress progress;  // when the caller asked for it
  std::string body;  // whole file: the bytes received (the client's thread during an attempt)
  int64_t attemptStart = 0;  // steady ns
  uint32_t retries = 0;
  int32_t slot = -1;  // during an attempt
  uint64_t clientRequestId = 0;
  StagePromise<Buffers> rangePromise;
  StagePromise<std::string> filePromise;
  const CancellationToken* token = nullptr;
  bool cancelRequested = false;

  // The list doubles as the kind of request, so it has to be filled before Submit and left filled
  // until the promise is settled.
  bool IsRange() const { return !ranges.empty(); }
  bool Cancelled() const { return token != nullptr && token->IsCancelled(); }
  void Fail(Failure&& failure) {
    if (IsRange()) {
      rangePromise.Complete(std::move(failure));
    } else {
      filePromise.Complete(std::move(failure));
    }
  }
};

// One attempt. The client's callbacks write it until the complete callback
// queued it; the worker reads it afterwards.
struct PatchDownloader::Transfer {
  RequestPtr request;
  uint32_t slot = 0;
  // Kept apart from the request's URL, which Prepare may rewrite on a later attempt.
  std::string url;     // of this attempt
  std::string server;  // the address the slot is pinned to
  std::shared_ptr<RangeAttempt> range;  // range requests
  HttpClient::HeaderList headers;       // whole file: of the last response
  uint64_t announced = 0;               // whole file: its Content-Length
  Failure failure;  // from a data callback or the lookup; empty when none
  // Set for an oversized body, a cancelled lookup, or a lookup for which Retry has already refused
  // another attempt. Complete then goes straight to Finish.
  bool final = false;  // the failure is not retried
  bool hasResponse = false;
  HttpClient::Response response;
};

PatchDownloader::PatchDownloader(ClientFactory factory, ResolveFunction resolve,
                                 const Options& options)
    : StageThread("Downloader", std::chrono::milliseconds(100)),
      settings_(options),
      factory_(std::move(factory)),
      resolve_(std::move(resolve)),
      options_(options.requestOptions),
      logger_(options.logger) {
  // Sized once and not resized later, so references to a slot stay valid while an attempt is being
  // set up.
  slots_.resize(options.connectionCount);
  for (uint32_t i = 0; i < slots_.size(); ++i) {
    slots_[i].index = i;
    // With 8 connections the stack holds 0 to 7, so slot 7 serves first, and a slot just given
    // back is the next one used.
    freeSlots_.push_back(i);
  }
  // Comes last because the worker uses the slots and the free stack without a lock.
  Start();
}

// Stops the worker here, while this class's members and overrides still exist; by the time the
// base destructor runs they are gone.
PatchDownloader::~PatchDownloader() { Stop(); }

std::string PatchDownloader::JoinUrl(const std::string& baseUrl, const std::string& path) {
  std::string url = baseUrl;
  if ((url.empty() || url.back() != '/') && (path.empty() || path.front() != '/')) url += '/';
  url += UrlEncode(path, false);
  return url;
}

std::future<PatchDownloader::RangesResult> PatchDownloader::DownloadRanges(
    const std::string& baseUrl, const std::string& path,
    const std::vector<std::pair<uint32_t, uint32_t>>& pairs, const CancellationToken* token,
    std::shared_ptr<const RangeProgress>* progress) {
  auto request = std::make_shared<Request>();
  std::future<RangesResult> future = request->rangePromise.GetFuture();
  // Answered at once: a request without ranges would be taken for a whole-file download if it were
  // queued.
  if (pairs.empty()) {
    request->rangePromise.Complete(Buffers());
    return future;
  }
  // 64 bits wide because offset + size can pass 32 bits. For (0, 100), (100, 50), (120, 10), end
  // becomes 100, then 150, and the third pair is refused as 120 < 150; ranges that merely touch
  // are accepted.
  uint64_t end = 0;
  for (const auto& [offset, size] : pairs) {
    if (size == 0 || offset < end) {
      request->rangePromise.Complete(Failure(FailureCode::CorruptData,
                                             "Invalid range of {size} bytes at offset {offset}",
                                             uint64_t{size}, uint64_t{offset}));
      return future;
    }
    end = uint64_t{offset} + size;
  }
  request->url = JoinUrl(baseUrl, path);
  request->token = token;
  request->ranges.reserve(pairs.size());
  request->buffers.reserve(pairs.size());
  // Has to be in place before the loop, since each range keeps a pointer to its own counter in
  // filled.
  if (progress != nullptr) request->progress = RangeProgress(pairs.size());
  for (const auto& [offset, size] : pairs) {
    // The memory is left uninitialised to save clearing it, so a buffer's bytes mean nothing until
    // its range has been received.
    request->buffers.push_back(std::make_unique_for_overwrite<char[]>(size));
    std::atomic<uint64_t>* filled = nullptr;
    if (progress != nullptr) {
      request->progress.buffers.push_back(request->buffers.back().get());
      // The range is appended further down, so ranges.size() is still the index of the current
      // pair: 0 for the first.
      filled = &request->progress.filled[request->ranges.size()];
    }
    // The raw pointer stays good when the buffers vector is moved to the caller, because only the
    // owning pointers move, not the heap blocks.
    request->ranges.push_back({offset, size, request->buffers.back().get(), filled});
    request->totalSize += size;
  }
  // The aliasing constructor points at the progress but shares ownership of the whole request.
  // This has to precede Submit, which takes the request away.
  if (progress != nullptr) *progress = std::shared_ptr<const RangeProgress>(request, &request->progress);
  Submit(std::move(request));
  return future;
}

std::future<PatchDownloader::FileResult> PatchDownloader::DownloadFile(
    const std::string& baseUrl, const std::string& path, const CancellationToken* token) {
  auto request = std::make_shared<Request>();
  std::future<FileResult> future = request->filePromise.GetFuture();
  request->url = JoinUrl(baseUrl, path);
  request->token = token;
  Submit(std::move(request));
  return future;
}

void PatchDownloader::Submit(RequestPtr request) {
  // The queue gets a copy of the pointer, so the request is still at hand to be failed when the
  // stage accepts no more work. The future is then completed on the caller's thread.
  if (!Enqueue([&] { queue_.push_back(request); })) request->Fail(MakeCancelledFailure());
}

bool PatchDownloader::IsRetryDue() const {
  // The map is ordered by due time, so its first entry is the earliest. A retry that has come due
  // still waits while no slot is free.
  return !freeSlots_.empty() && !retries_.empty() && NowNanoseconds() >= retries_.begin()->first;
}

bool PatchDownloader::HasWorkLocked() const {
  // A due retry goes before new requests. Otherwise a new one could take the last free slot ahead
  // of it again and again.
  return !completions_.empty() || (!queue_.empty() && !freeSlots_.empty() && !IsRetryDue());
}

void PatchDownloader::TakeWorkLocked() {
  // Relies on ProcessWork having emptied takenCompletions_, since the swap puts its content back
  // into the shared list.
  takenCompletions_.swap(completions_);
  // Tested again because completions alone can bring the worker here. At most one new request is
  // taken per round.
  if (!queue_.empty() && !freeSlots_.empty() && !IsRetryDue()) {
    taken_ = std::move(queue_.front());
    queue_.pop_front();
  }
}

void PatchDownloader::ProcessWork() {
  // Handled first so that the slots they free can serve the retries below.
  for (const TransferPtr& transfer : takenCompletions_) Complete(transfer);
  takenCompletions_.clear();
  if (taken_) {
    RequestPtr request = std::move(taken_);
    request->number = nextNumber_++;
    // The stack cannot be empty: TakeWorkLocked saw a free slot, and the completions above only
    // give slots back.
    request->slot = static_cast<int32_t>(freeSlots_.back());
    freeSlots_.pop_back();
    // The entry stays through waits between attempts until Finish removes it, so CancelRequests
    // finds the request whether or not it holds a slot.
    inFlight_.emplace(request->number, request);
    Issue(request);
  }
  // Runs before the retries are sent, so a cancelled request that is waiting does not get another
  // attempt.
  CancelRequests();
  // Each pass takes one slot and one entry, and the condition checks both again. Issue may change
  // both lists when a lookup fails and is rescheduled.
  while (IsRetryDue()) {
    RequestPtr request = std::move(retries_.begin()->second);
    retries_.erase(retries_.begin());
    request->slot = static_cast<int32_t>(freeSlots_.back());
    freeSlots_.pop_back();
    Issue(request);
  }
}

std::unique_ptr<IHttpClient> PatchDownloader::MakeClient(const Slot& slot) const {
  HttpClient::Options options = settings_.httpOptions;
  // The pins go into the client's options when it is built, so a changed pin takes effect only
  // with a new client; Prepare drops the old one for that reason.
  for (const auto& [key, address] : slot.pins) {
    options.resolveEntries.push_back(MakeResolveEntry(key.first, key.second, address));
  }
  return factory_(options);
}

void PatchDownloader::Issue(const RequestPtr& request) {
  Slot& slot = slots_[static_cast<size_t>(request->slot)];
  // Taken before the lookup, so the reported duration includes name resolution.
  request->attemptStart = NowNanoseconds();
  auto transfer = std::make_shared<Transfer>();
  transfer->request = request;
  transfer->slot = slot.index;
  // A failed name lookup reports the URL it was for.
  transfer->url = request->url;
  std::string url;
  // By now the request is either waiting for a retry or in the completion list, and nothing more
  // may be done with its slot here.
  if (!Prepare(request, transfer, slot, url)) return;
  transfer->url = url;
  transfer->server = slot.status.address;
  if (request->IsRange()) {
    SendRanges(transfer, slot, url);
  } else {
    SendFile(transfer, slot, url);
  }
}

bool PatchDownloader::Prepare(const RequestPtr& request, const TransferPtr& transfer, Slot& slot,
                              std::string& url) {
  const UrlHostPort split = SplitUrlHostPort(request->url);
  // Gets the stage's own token, not the request's, so stopping the stage ends a lookup while
  // cancelling a single request does not.
  auto resolved = resolve_(split.host, slot.index, slot.status, &token_);
  if (resolved.IsFailure()) {
    Failure failure = std::move(resolved.GetFailure());
    if (IsCancelledFailure(failure)) {
      failure = MakeCancelledFailure();
    } else {
      failure.AddContext("Error resolving {hostname}", split.host);
      logger_.LogFailureEvent(PatchEvents::kNameResolutionFailed, failure);
      // Retry has already given the slot back. Queueing a completion as well would release it
      // twice.
      if (Retry(request)) return false;
    }
    transfer->failure = std::move(failure);
    transfer->final = true;
    // The slot stays held until Complete processes this entry in a later round and finishes the
    // request, as for an attempt that was sent.
    QueueCompletion(transfer, nullptr);
    return false;
  }
  const std::string& address = resolved.GetValue();
  slot.status.address = address;
  uint16_t port = split.port;
  if (request->url.starts_with(kHttps) && IsPrivateAddress(address) &&
      std::find(settings_.plainHttpHosts.begin(), settings_.plainHttpHosts.end(), split.host) !=
          settings_.plainHttpHosts.end()) {
    logger_.LogVerbose(
        "Falling back to HTTP for {url} because it resolved to a private IP address: {address}",
        request->url, address);
    // Changes the request itself, so later attempts use plain HTTP too, even if the host then
    // resolves to a public address.
    request->url.replace(0, kHttps.size(), "http://");
    port = 80;
  }
  if (!IsAddressLiteral(split.host)) {
    std::string& pinned = slot.pins[{split.host, port}];
    // A host and port seen for the first time has an empty pin, which differs from the address as
    // well, so the client is rebuilt for new names and for moved ones.
    if (pinned != address) {
      pinned = address;
      slot.client.reset();
    }
  }
  if (!slot.client) slot.client = MakeClient(slot);
  url = request->url;
  return true;
}

void PatchDownloader::SendFile(const TransferPtr& transfer, Slot& slot, const std::string& url) {
  Request& request = *transfer->request;
  // A failed attempt may have left part of a body or an error page, and the next one appends.
  request.body.clear();
  HttpClient::Request http;
  http.method = "GET";
  http.url = url;
  // The option headers go only to the URL's own host.
  http.protocolHeaders.emplace_back("pragma", "akamai-x-get-request-id");
  http.headers = options_.headers;
  ApplyRequestOptions(options_, http);
  http.timeoutSeconds = static_cast<int32_t>(options_.fileTimeoutSeconds);
  http.downloadBufferSize = kFileBlockSize;
  Transfer* state = transfer.get();  // the callbacks live no longer than `transfer`
  // Cleared at each response start, so headers of an earlier response, such as a redirect, do not
  // mix with the last one's.
  http.onResponseStart = [state](int32_t) { state->headers.clear(); };
  http.onHeader = [this, state](const std::string& name, const std::string& value) {
    uint64_t length = 0;
    if (name == "content-length" && ParseLength(value, length)) {
      // A bogus length must not reserve more than a manifest may hold.
      std::string& body = state->request->body;
      body.reserve(std::min(length, kMaxWholeFileDownload));
      // Fewer page faults while a large body arrives.
      Platform::AdviseHugePages(body.data(), body.capacity());
      state->announced = length;
      logger_.LogEvent(PatchEvents::kFileDownloadLengthReceived, length, state->url,
                       state->request->number, uint64_t{state->slot});
    }
    state->headers.emplace_back(name, value);
  };
  http.onData = [this, state](const char* data, size_t length, bool&) {
    std::string& body = state->request->body;
    // The one extra byte lets an oversized body be noticed without storing all of it. At 67108860
    // bytes, 4 more reach the limit and pass; 100 more are cut to 5, and the size of 67108865
    // fails the check below. The subtraction cannot wrap, since a body past the limit has already
    // failed.
    const size_t room = kMaxWholeFileDownload + 1 - body.size();
    body.append(data, std::min(length, room));
    if (body.size() > kMaxWholeFileDownload) {
      // Retrying cannot help: the same body comes again.
      state->failure = Failure(FailureCode::CorruptData, "Manifest file too large at {size} bytes",
                               uint64_t{body.size()});
      state->final = true;
      return false;
    }
    // The capacity is at least the size, so the total reported is never below the bytes received,
    // even without a Content-Length.
    logger_.LogEvent(PatchEvents::kFileDownloadDataReceived, uint64_t{body.size()},
                     std::max<uint64_t>(state->announced, body.capacity()), state->request->number,
                     uint64_t{state->slot}, state->url);
    return true;
  };
  // Captures the shared pointer, which keeps the transfer alive for the other callbacks that hold
  // only a raw one.
  http.onComplete = [this, transfer](HttpClient::Response& response) {
    QueueCompletion(transfer, &response);
  };
  request.clientRequestId = slot.client->Send(http);
  logger_.LogEvent(PatchEvents::kFileDownloadStarted, url, request.number, uint64_t{slot.index},
                   slot.status.address);
}

void PatchDownloader::SendRanges(const TransferPtr& transfer, Slot& slot, const std::string& url) {
  Request& request = *transfer->request;
  // Each attempt gets fresh parsing state but writes into the same buffers, which belong to the
  // request.
  transfer->range = std::make_shared<RangeAttempt>(
      request.ranges, RangeAttemptInfo{request.number, slot.index, url, slot.status.address},
      logger_);
  request.clientRequestId = RangeAttempt::Send(
      *slot.client, transfer->range, options_,
      [this, transfer](HttpClient::Response& response) { QueueCompletion(transfer, &response); });
}

void PatchDownloader::QueueCompletion(const TransferPtr& transfer, HttpClient::Response* response) {
  // Null means the attempt ended before anything was sent, as after a failed lookup.
  if (response != nullptr) {
    transfer->response = std::move(*response);
    transfer->hasResponse = true;
  }
  // Done before the transfer is queued, because the worker may read it as soon as it is in the
  // list. A failure already recorded takes precedence over the range's.
  if (!transfer->failure.HasMessage() && transfer->range && transfer->range->Result().HasMessage()) {
    transfer->failure = transfer->range->Result();
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    completions_.push_back(transfer);
  }
  // Notified after the lock is released, so the woken worker does not block on it at once.
  work_.notify_one();
}

Failure PatchDownloader::Outcome(const TransferPtr& transfer, const HttpClient::Response& response,
                                 const std::string& remoteId, const std::string& cdn,
                                 double duration) {
  Request& request = *transfer->request;
  const uint64_t connection = transfer->slot;
  const uint64_t ranges = request.ranges.size();
  const auto addContext = [&](Failure& failure, bool withServer) {
    if (request.IsRange()) {
      if (withServer) {
        failure.AddContext(
            "Error making {size}-byte {ranges}-range request with ID {id}/{remoteId} to server "
            "{server} from CDN {cdn} over connection {connection} for URL {url} after "
            "{duration:.3f} secs, {downloadedBytes} downloaded bytes and {retries} retries",
            request.totalSize, ranges, request.number, remoteId, transfer->server, cdn,
            connection, transfer->url, duration, response.bytesDownloaded,
            uint64_t{request.retries});
      } else {
        failure.AddContext(
            "Error making {size}-byte {ranges}-range request with ID {id}/{remoteId} over "
            "connection {connection} for URL {url} after {duration:.3f} secs, {downloadedBytes} "
            "downloaded bytes and {retries} retries",
            request.totalSize, ranges, request.number, remoteId, connection, transfer->url,
            duration, response.bytesDownloaded, uint64_t{request.retries});
      }
    } else if (withServer) {
      failure.AddContext(
          "Error making file download request with ID {id}/{remoteId} to server {server} from "
          "CDN {cdn} over connection {connection} for URL {url} after {duration:.3f} secs, "
          "{downloadedBytes} downloaded bytes and {retries} retries",
          request.number, remoteId, transfer->server, cdn, connection, transfer->url, duration,
          response.bytesDownloaded, uint64_t{request.retries});
    } else {
      failure.AddContext(
          "Error making file download request with ID {id}/{remoteId} over connection "
          "{connection} for URL {url} after {duration:.3f} secs, {downloadedBytes} downloaded "
          "bytes and {retries} retries",
          request.number, remoteId, connection, transfer->url, duration, response.bytesDownloaded,
          uint64_t{request.retries});
    }
  };

  // Checked first, so a request that was told to cancel ends as cancelled even if its response
  // arrived complete.
  if (request.cancelRequested) {
    const auto& event =
        request.IsRange() ? PatchEvents::kRangeRequestCancelled : PatchEvents::kFileDownloadCancelled;
    logger_.LogEvent(event, request.IsRange() ? request.totalSize : 0, ranges, request.number,
                     remoteId, transfer->server, cdn, connection, transfer->url, duration,
                     response.bytesDownloaded);
    return MakeCancelledFailure();
  }
  if (transfer->failure.HasMessage()) {
    if (IsCancelledFailure(transfer->failure)) return MakeCancelledFailure();
    Failure failure = std::move(transfer->failure);
    // The short form is used because the failure arose on this side, possibly before any server
    // address was known.
    addContext(failure, false);
    return failure;
  }
  // Connect times under a millisecond are logged as zero: 0.0004 becomes 0.0, while 0.25 stays.
  const double connectDuration = response.connectTime >= 0.001 ? response.connectTime : 0.0;
  // An attempt that ended its transfer once every requested byte was in is
  // done, whatever the rest of the body would have been.
  const bool endedPastRanges = request.IsRange() && transfer->range->EndedPastRanges() &&
                               response.status >= 200 && response.status <= 299;
  if (response.ok || endedPastRanges) {
    if (request.IsRange()) {
      // A good status is not enough for ranges: the attempt has its own completion check, and a
      // failure from it goes back without further context from here.
      Failure failure = transfer->range->CheckCompletion(
          response, RangeCompletionInfo{remoteId, cdn, duration, request.retries});
      if (failure.HasMessage()) return failure;
      logger_.LogEvent(PatchEvents::kRangeRequestCompleted, request.totalSize, ranges,
                       request.number, remoteId, transfer->server, cdn, connection, transfer->url,
                       duration, connectDuration);
    } else {
      logger_.LogEvent(PatchEvents::kFileDownloadCompleted, request.number, remoteId,
                       transfer->server, cdn, connection, transfer->url, duration,
                       connectDuration);
    }
    return {};
  }
  const int32_t code = ClassifyResponse(response);
  Failure failure;
  if (response.curlCode != 0) {
    failure = Failure(code, "HTTP request failed with error code {errorCode}: {error}",
                      response.curlCode, response.error);
  } else {
    // A whole file's body went to the request; a range body to the ranges.
    const std::string& body = request.IsRange() ? response.body : request.body;
    failure = Failure(code, "HTTP request failed with response code {responseCode}: {response}",
                      response.status, body);
  }
  addContext(failure, true);
  return failure;
}

void PatchDownloader::Complete(const TransferPtr& transfer) {
  const RequestPtr& request = transfer->request;
  Slot& slot = slots_[transfer->slot];
  const double duration = static_cast<double>(NowNanoseconds() - request->attemptStart) / 1e9;
  const HttpClient::HeaderList& headers =
      transfer->range ? transfer->range->Headers() : transfer->headers;
  const std::string cdn = IdentifyCdn(headers);
  const std::string remoteId = GetRemoteRequestId(headers);
  // Gives Outcome and the slot status default values to read when the attempt had no response.
  static const HttpClient::Response kNoResponse;
  const HttpClient::Response& response = transfer->hasResponse ? transfer->response : kNoResponse;

  Failure failure = Outcome(transfer, response, remoteId, cdn, duration);
  // Recorded after every attempt, failed ones included, because the next lookup for this slot
  // passes the status to the resolver.
  slot.status.cdn = cdn;
  slot.status.duration = duration;
  slot.status.response = response;

  if (failure.HasMessage() && !IsCancelledFailure(failure)) {
    logger_.LogFailureEvent(
        request->IsRange() ? PatchEvents::kRangeRequestFailed : PatchEvents::kFileDownloadFailed,
        failure);
    // When Retry accepts, it has released the slot and the promise stays open, so Finish must not
    // run.
    if (!transfer->final && Retry(request)) return;
  }
  Finish(request, failure.HasMessage() ? &failure : nullptr);
}

bool PatchDownloader::Retry(const RequestPtr& request) {
  const uint32_t next = request->retries + 1;
  // A negative setting means no limit. With 3, retries 1 to 3 are accepted and the fourth is
  // refused.
  if (options_.retries >= 0 && next > static_cast<uint32_t>(options_.retries)) return false;
  request->retries = next;
  // Doubles the delay for each retry up to the maximum: with a minimum of 0.5 s and a maximum of 8
  // s the waits are 0.5, 1, 2, 4, 8 and 8 s. Capping the exponent at 30 keeps the power bounded
  // when retries are unlimited.
  const double delay = std::min(std::ldexp(options_.minRetryDelay, static_cast<int>(std::min(next - 1, 30u))),
                                options_.maxRetryDelay);
  const int64_t due = NowNanoseconds() + static_cast<int64_t>(delay * 1e9);
  // The slot is free for other requests during the wait; the retry may run on a different one.
  freeSlots_.push_back(static_cast<uint32_t>(request->slot));
  request->slot = -1;
  // Zero marks that no transfer is running, so a later cancel does not use the id of the ended
  // one.
  request->clientRequestId = 0;
  retries_.emplace(due, request);
  return true;
}

void PatchDownloader::Finish(const RequestPtr& request, Failure* failure) {
  if (failure != nullptr) {
    request->Fail(std::move(*failure));
  } else if (request->IsRange()) {
    request->rangePromise.Complete(std::move(request->buffers));
  } else {
    request->filePromise.Complete(std::move(request->body));
  }
  // A request cancelled while waiting for a retry holds no slot, and pushing its -1 would put an
  // invalid index on the stack.
  if (request->slot >= 0) freeSlots_.push_back(static_cast<uint32_t>(request->slot));
  request->slot = -1;
  // The caller has to hold its own reference, because this may drop the map's last one; passing
  // the map's element itself would leave `request` dangling.
  inFlight_.erase(request->number);
}

void PatchDownloader::CancelRequests() {
  // Collected first, because Finish erases from inFlight_ and would invalidate the loop's
  // iterator.
  std::vector<RequestPtr> waiting;
  for (auto& [number, request] : inFlight_) {
    if (request->cancelRequested || !request->Cancelled()) continue;
    if (request->slot >= 0) {
      // The request is not finished here: it keeps its slot until its completion arrives, and
      // Outcome then turns that into a cancellation. The flag also stops the client being told
      // twice.
      request->cancelRequested = true;
      IHttpClient* client = slots_[static_cast<size_t>(request->slot)].client.get();
      if (client != nullptr && request->clientRequestId != 0) client->Cancel(request->clientRequestId);
    } else {
      waiting.push_back(request);
    }
  }
  for (const RequestPtr& request : waiting) {
    // Searched entry by entry, since the map is keyed by due time and several requests may share
    // one.
    for (auto it = retries_.begin(); it != retries_.end(); ++it) {
      if (it->second == request) {
        retries_.erase(it);
        break;
      }
    }
    Failure cancelled = MakeCancelledFailure();
    Finish(request, &cancelled);
  }

  // Requests still queued have no number or slot yet, so completing the promise and removing the
  // entry is enough.
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = queue_.begin(); it != queue_.end();) {
    if ((*it)->Cancelled()) {
      (*it)->Fail(MakeCancelledFailure());
      it = queue_.erase(it);
    } else {
      ++it;
    }
  }
}

void PatchDownloader::CancelHeldWork() {
  // Destroying the clients ends their transfers; their completions are
  // dropped below.
  for (Slot& slot : slots_) slot.client.reset();
  // Covers running requests and those waiting for a retry, so retries_ is simply cleared
  // afterwards; failing its entries too would complete the same promises twice.
  for (auto& [number, request] : inFlight_) request->Fail(MakeCancelledFailure());
  inFlight_.clear();
  retries_.clear();
  // A request taken from the queue but not yet processed is in neither inFlight_ nor queue_, so it
  // has to be failed separately.
  if (taken_) taken_->Fail(MakeCancelledFailure());
  taken_.reset();
  takenCompletions_.clear();
  // The lists are swapped out under the lock and dealt with after it is released, so promises are
  // completed without holding mutex_.
  std::deque<RequestPtr> queued;
  std::vector<TransferPtr> completions;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queued.swap(queue_);
    completions.swap(completions_);
  }
  for (const RequestPtr& request : queued) request->Fail(MakeCancelledFailure());
}

ChunkDownloader::DownloadFunction BundleRangeDownloads(PatchDownloader& downloader, std::string bundleBase) {
  return [&downloader, base = std::move(bundleBase)](const std::string& path, const std::vector<BundleRange>& ranges,
                                                      const CancellationToken* token,
                                                      std::shared_ptr<const RangeProgress>* progress) {
    std::vector<std::pair<uint32_t, uint32_t>> pairs;
    pairs.reserve(ranges.size());
    // Keeps the order given, so buffer i of the result belongs to ranges[i]. The ranges must
    // therefore already be ascending and free of overlap, or DownloadRanges refuses them all.
    for (const BundleRange& range : ranges) pairs.emplace_back(range.offset, range.length);
    return downloader.DownloadRanges(base, path, pairs, token, progress);
  };
}

}  // namespace Kest
