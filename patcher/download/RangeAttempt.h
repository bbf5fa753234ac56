// One attempt of a range request: the request it sends (the send step), the
// response headers it collects, the body bytes it places into the request's
// buffers, and the rules that decide whether an ok response delivered every
// requested byte.
//
// Threads: the HTTP client's worker runs the callbacks (OnResponseStart,
// OnHeader, OnData); the downloader reads the attempt only after the
// complete callback ran. Held by a shared pointer that the callbacks share.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Failure.h"
#include "net/HttpClient.h"
#include "patcher/base/PatchLogger.h"
#include "patcher/download/DownloaderRequestOptions.h"
#include "patcher/download/HttpClientAdapter.h"
#include "patcher/download/RangeRequest.h"
#include "patcher/download/RangeRequestState.h"

namespace Kest {

// What an attempt's events and messages name.
struct RangeAttemptInfo {
  uint64_t id = 0;          // the downloader's request number
  uint32_t connection = 0;  // the connection slot's index
  std::string url;
  std::string server;       // the address the slot's client is pinned to
};

// What the downloader knows of a completed attempt, for its messages.
struct RangeCompletionInfo {
  std::string remoteId;  // GetRemoteRequestId of the attempt's headers
  std::string cdn;       // IdentifyCdn of the attempt's headers
  double duration = 0;   // seconds since the attempt started
  uint32_t retries = 0;  // retries made so far
};

// The Content-Range and the multipart boundary of a response's headers
// (names compared without regard to case); the first invalid one fails.
struct RangeResponseHeaders {
  ContentRange contentRange;  // zero without the header
  std::string boundary;       // empty: not multipart
};
MaybeType<Failure, RangeResponseHeaders> ParseRangeResponseHeaders(
    const HttpClient::HeaderList& headers);

class RangeAttempt {
 public:
  // Body bytes read on once every requested byte is in: the closing
  // delimiter of a multipart body and the rest of a small file sent whole.
  // The next block past them ends the transfer; a server that answers a
  // range with an endless body is not read to its end.
  static constexpr uint64_t kMaxBytesPastRanges = 65536;

  // `ranges` in ascending, non-overlapping offset order, each of size >= 1;
  // their buffers belong to the request and outlive the attempt.
  RangeAttempt(std::vector<RangeBuffer> ranges, RangeAttemptInfo info, PatchLogger logger);

  // The request of this attempt: GET with "accept", "range" and "pragma"
  // (kept across redirects) then the option headers (dropped by a redirect
  // to another host), no total time-out, no content decoding, and
  // callbacks that feed this attempt; `onComplete` receives the response.
  static HttpClient::Request BuildRequest(const std::shared_ptr<RangeAttempt>& attempt,
                                          const DownloaderRequestOptions& options,
                                          std::function<void(HttpClient::Response&)> onComplete);

  // Emits "downloader.range_request_started", then sends the attempt's
  // request on `client`; returns the client's request id.
  static uint64_t Send(IHttpClient& client, const std::shared_ptr<RangeAttempt>& attempt,
                       const DownloaderRequestOptions& options,
                       std::function<void(HttpClient::Response&)> onComplete);

  // HTTP callbacks. A response (a redirect's too) starts a new header list.
  void OnResponseStart(int32_t status);
  void OnHeader(const std::string& name, const std::string& value);
  // False ends the transfer; Result() then holds the failure, or, once
  // every requested byte is in and kMaxBytesPastRanges more have come,
  // nothing, and EndedPastRanges() is true.
  bool OnData(const char* data, size_t length);

  // For an ok response (curlCode 0, status 200-399): success (an empty
  // failure) when every requested byte was written, else
  // DownloadedCorruptData, "... Server only sent {writtenBytes} of the
  // requested bytes". Emits "downloader.range_request_ignored" when the body
  // held more than was asked for.
  Failure CheckCompletion(const HttpClient::Response& response,
                          const RangeCompletionInfo& info) const;

  const HttpClient::HeaderList& Headers() const { return headers_; }
  // The failure the data callback recorded; empty (no message) when none.
  const Failure& Result() const { return result_; }
  // Whether OnData ended the transfer after every requested byte was in:
  // the attempt is done, though the client reports the transfer aborted.
  bool EndedPastRanges() const { return endedPastRanges_; }
  const RangeRequestState* State() const { return state_ ? &*state_ : nullptr; }
  const std::vector<RangeBuffer>& Ranges() const { return ranges_; }
  const RangeAttemptInfo& Info() const { return info_; }
  uint64_t TotalSize() const { return totalSize_; }
  uint64_t Written() const { return state_ ? state_->Written() : 0; }

 private:
  const std::vector<RangeBuffer> ranges_;
  const RangeAttemptInfo info_;
  const PatchLogger logger_;
  const uint64_t totalSize_;  // sum of the range sizes
  HttpClient::HeaderList headers_;  // of the current response
  std::optional<RangeRequestState> state_;  // from the first body bytes on
  Failure result_;
  uint64_t pastRanges_ = 0;       // body bytes offered once every requested byte was in
  bool endedPastRanges_ = false;
};

}  // namespace Kest
