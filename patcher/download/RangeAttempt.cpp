/*
 * Sends one HTTP request for a set of ranges and places the response body into their buffers.
 * Headers gather in headers_ until the first body block, when they are parsed and state_ is
 * created from them; that block and later ones go to the state. OnData ends the transfer early by
 * setting either result_ or endedPastRanges_. After completion, CheckCompletion compares the bytes
 * written with the bytes requested.
 */
#include "patcher/download/RangeAttempt.h"

#include <numeric>

#include "net/HttpFields.h"
#include "patcher/base/FailureCode.h"
#include "patcher/base/PatchEvents.h"

namespace Kest {

// If a header occurs more than once, the last value wins. Other headers are ignored, and a missing
// one leaves its field at the default.
MaybeType<Failure, RangeResponseHeaders> ParseRangeResponseHeaders(
    const HttpClient::HeaderList& headers) {
  RangeResponseHeaders parsed;
  for (const auto& [name, value] : headers) {
    if (EqualsIgnoringCase(name, "content-range")) {
      auto range = ParseContentRange(value);
      if (range.IsFailure()) return std::move(range.GetFailure());
      parsed.contentRange = range.GetValue();
    } else if (EqualsIgnoringCase(name, "content-type")) {
      auto boundary = ParseMultipartBoundary(value);
      if (boundary.IsFailure()) return std::move(boundary.GetFailure());
      parsed.boundary = std::move(boundary.GetValue());
    }
  }
  return parsed;
}

// The total is summed from ranges_, since the parameter has been moved from by then. This depends
// on ranges_ being declared before totalSize_.
RangeAttempt::RangeAttempt(std::vector<RangeBuffer> ranges, RangeAttemptInfo info,
                           PatchLogger logger)
    : ranges_(std::move(ranges)),
      info_(std::move(info)),
      logger_(std::move(logger)),
      totalSize_(std::accumulate(ranges_.begin(), ranges_.end(), uint64_t{0},
                                 [](uint64_t sum, const RangeBuffer& r) { return sum + r.size; })) {}

HttpClient::Request RangeAttempt::BuildRequest(const std::shared_ptr<RangeAttempt>& attempt,
                                               const DownloaderRequestOptions& options,
                                               std::function<void(HttpClient::Response&)> onComplete) {
  HttpClient::Request request;
  request.method = "GET";
  request.url = attempt->info_.url;
  // The answer's form depends on these, wherever a redirect leads; the
  // option headers go only to the URL's own host.
  request.protocolHeaders.reserve(3);
  request.protocolHeaders.emplace_back(
      "accept", attempt->ranges_.size() < 2 ? "application/octet-stream" : "multipart/byteranges");
  request.protocolHeaders.emplace_back("range", BuildRangeHeader(attempt->ranges_));
  request.protocolHeaders.emplace_back("pragma", "akamai-x-get-request-id");
  request.headers = options.headers;
  ApplyRequestOptions(options, request);
  // Blocks as large as the multipart buffer: fewer reads and callbacks.
  request.downloadBufferSize = static_cast<int32_t>(MultipartByterangesParser::kBufferSize);
  // Each callback holds its own reference, so the attempt stays alive for as long as the client
  // keeps the request, even if the caller lets go.
  request.onResponseStart = [attempt](int32_t status) { attempt->OnResponseStart(status); };
  request.onHeader = [attempt](const std::string& name, const std::string& value) {
    attempt->OnHeader(name, value);
  };
  request.onData = [attempt](const char* data, size_t length, bool&) {
    return attempt->OnData(data, length);
  };
  request.onComplete = std::move(onComplete);
  return request;
}

uint64_t RangeAttempt::Send(IHttpClient& client, const std::shared_ptr<RangeAttempt>& attempt,
                            const DownloaderRequestOptions& options,
                            std::function<void(HttpClient::Response&)> onComplete) {
  // Before the transfer can run: the client's worker may deliver every data
  // event before Send returns, and progress ignores data of a range that
  // has not started.
  const RangeAttemptInfo& info = attempt->info_;
  attempt->logger_.LogEvent(PatchEvents::kRangeRequestStarted, attempt->totalSize_,
                            attempt->ranges_.size(), info.url, info.id, info.connection,
                            info.server);
  return client.Send(BuildRequest(attempt, options, std::move(onComplete)));
}

// Without this, a redirect's Content-Range or Content-Type could be applied to a final response
// that lacks the header.
void RangeAttempt::OnResponseStart(int32_t) { headers_.clear(); }

void RangeAttempt::OnHeader(const std::string& name, const std::string& value) {
  headers_.emplace_back(name, value);
}

bool RangeAttempt::OnData(const char* data, size_t length) {
  // Once the attempt has ended, later blocks are refused, so the first failure is kept.
  if (result_.HasMessage() || endedPastRanges_) return false;
  // Counts only blocks that arrive after the ranges are full; surplus inside the block that fills
  // them is not counted. A further 65,536 bytes are still accepted, and the block that brings one
  // more ends the transfer without a failure.
  if (state_ && state_->Written() == totalSize_) {
    pastRanges_ += length;
    if (pastRanges_ > kMaxBytesPastRanges) {
      endedPastRanges_ = true;
      return false;
    }
  }
  // Parsing waits for the first body block because the headers are complete by then. A response
  // with no body never creates state_, so Written() stays zero and CheckCompletion reports the
  // shortfall.
  if (!state_) {
    auto parsed = ParseRangeResponseHeaders(headers_);
    if (parsed.IsFailure()) {
      result_ = std::move(parsed.GetFailure());
      return false;
    }
    state_.emplace(ranges_, parsed.GetValue().contentRange, parsed.GetValue().boundary);
  }
  // Surplus blocks go to the state as well, because CheckCompletion uses its received count to
  // notice a body larger than requested.
  Failure failure = state_->Receive(data, length);
  if (failure.HasMessage()) {
    result_ = std::move(failure);
    return false;
  }
  // The written and received figures are running totals for the attempt, not the size of this
  // block.
  logger_.LogEvent(PatchEvents::kRangeRequestDataReceived, state_->Written(), totalSize_, info_.id,
                   info_.connection, info_.url, state_->Received());
  return true;
}

// A short body is a failure, but a surplus is only logged, since every requested byte is in place.
Failure RangeAttempt::CheckCompletion(const HttpClient::Response& response,
                                      const RangeCompletionInfo& info) const {
  const uint64_t written = Written();
  if (written != totalSize_) {
    Failure failure(FailureCode::DownloadedCorruptData,
                    "Server only sent {writtenBytes} of the requested bytes", written);
    // Adds the identifiers of the attempt, so one message is enough to trace it to a server,
    // connection and remote request.
    failure.AddContext(
        "Error making {size}-byte {ranges}-range request with ID {id}/{remoteId} to server "
        "{server} from CDN {cdn} over connection {connection} for URL {url} after "
        "{duration:.3f} secs, {downloadedBytes} downloaded bytes and {retries} retries",
        totalSize_, static_cast<uint64_t>(ranges_.size()), info_.id, info.remoteId, info_.server,
        info.cdn, info_.connection, info_.url, info.duration, response.bytesDownloaded,
        info.retries);
    return failure;
  }
  const uint64_t received = state_ ? state_->Received() : 0;
  // Being above totalSize_ implies a non-zero count, so state_ exists and can be dereferenced in
  // the event below.
  if (received > totalSize_) {
    logger_.LogEvent(PatchEvents::kRangeRequestIgnored, info_.server, info.cdn, totalSize_,
                     ranges_.size(), info_.id, info.remoteId, info_.connection, info_.url,
                     received, state_->Total());
  }
  return {};
}

}  // namespace Kest
