// A range attempt's answer from a content server: the header lines of one
// or more responses (each "HTTP/" line starts a response, as a redirect
// does), then the body. The input is one byte choosing the requested ranges,
// the head's lines each ended by "\n" (CR LF taken too), an empty line, and
// the body. The attempt walks the last response's headers at its first body
// bytes; the body is fed once whole and once cut at points taken from the
// input, and both runs must end the same way, never writing more than was
// asked for.
//
// Then the ranges get progress counters, as the chunk downloader reads
// them, and the body goes to two attempts in turn: the first cut short,
// the second whole (with other bytes, for a plain body, when the input says
// so; multipart parts come in the input's order). After every block: no
// counter passes its range or goes back, and no byte below a counter
// changes, from one attempt to the next as well.
//
// When the input says so, the body goes on with zeros past what the attempt
// reads once every requested byte is in, as an endless one would: an
// attempt takes at most kMaxBytesPastRanges bytes in the blocks after that
// and ends at the block that passes them, without a failure.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/Pieces.h"
#include "patcher/download/RangeAttempt.h"

namespace {

struct Run {
  std::string headerFailure;  // of the header walk alone
  std::string message;        // the attempt's failure, or the completion's
  uint64_t written = 0;
  std::string bytes;  // every buffer, in order
};

// The requested ranges: (offset, size), ascending, not touching.
const std::vector<std::pair<uint64_t, uint64_t>>& RangeSet(uint8_t choice) {
  static const std::vector<std::pair<uint64_t, uint64_t>> kSets[] = {
      {{10, 5}},
      {{10, 5}, {500, 20}},
      {{0, 100}, {150, 50}, {300, 10}, {1000, 20}},
  };
  return kSets[choice % std::size(kSets)];
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

Kest::PatchLogger QuietLogger() {
  Kest::PatchLogger logger;
  logger.verbosity = 2;
  logger.callback = [](int, Kest::LogFields&, std::string&) {};
  return logger;
}

// Hands the head to the attempt as the HTTP client does: status lines start
// responses, names lower-cased, values trimmed; a line without a colon is
// dropped. The last status.
int32_t FeedHead(Kest::RangeAttempt& attempt, std::string_view head) {
  int32_t status = 0;
  while (!head.empty()) {
    const size_t end = std::min(head.find('\n'), head.size());
    const std::string_view line = head.substr(0, end);
    head.remove_prefix(std::min(end + 1, head.size()));
    if (line.starts_with("HTTP/")) {
      status = line.size() >= 12 ? std::atoi(std::string(line.substr(9, 3)).c_str()) : 0;
      attempt.OnResponseStart(status);
      continue;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(line.substr(0, colon));
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    attempt.OnHeader(name, std::string(Trim(line.substr(colon + 1))));
  }
  return status;
}

Run Attempt(uint8_t choice, std::string_view head, std::string_view body, uint32_t seed) {
  std::vector<std::string> buffers;
  std::vector<Kest::RangeBuffer> ranges;
  buffers.reserve(4);
  uint64_t total = 0;
  for (const auto& [offset, size] : RangeSet(choice)) {
    buffers.emplace_back(size, '\0');
    ranges.push_back({offset, size, buffers.back().data()});
    total += size;
  }
  Kest::RangeAttempt attempt(ranges, {7, 1, "http://cdn.test/b", "127.0.0.1"}, QuietLogger());
  const int32_t status = FeedHead(attempt, head);

  Run run;
  const auto walked = Kest::ParseRangeResponseHeaders(attempt.Headers());
  if (walked.IsFailure()) run.headerFailure = walked.GetFailure().GetMessage();
  size_t at = 0;
  uint64_t past = 0;  // bytes of the blocks offered once every requested byte was in
  while (at < body.size()) {
    const size_t n = Kest::Fuzz::NextPieceSize(seed, body.size() - at);
    if (attempt.Written() == total) past += n;
    const bool taken = attempt.OnData(body.data() + at, n);
    // Past the bound the attempt ends there, without a failure; never before.
    const bool over = past > Kest::RangeAttempt::kMaxBytesPastRanges;
    if (attempt.EndedPastRanges() != over || (over && taken)) std::abort();
    if (!taken) {
      if (attempt.Result().HasMessage() == attempt.EndedPastRanges()) std::abort();
      // An attempt that ended refuses later bytes.
      if (attempt.OnData("\r\n", 2)) std::abort();
      break;
    }
    at += n;
  }
  // A header that fails the walk fails the attempt at its first bytes.
  if (!body.empty() && !run.headerFailure.empty() &&
      (!attempt.Result().HasMessage() || run.headerFailure != attempt.Result().GetMessage())) {
    std::abort();
  }
  run.written = attempt.Written();
  if (run.written > total || attempt.TotalSize() != total) std::abort();
  if (attempt.Result().HasMessage()) {
    run.message = attempt.Result().GetMessage();
  } else {
    Kest::HttpClient::Response response;
    response.ok = true;
    response.status = status;
    response.bytesDownloaded = body.size();
    const Kest::Failure done = attempt.CheckCompletion(response, {"id", "cdn", 0.5, 0});
    if (done.HasMessage() == (run.written == total)) std::abort();
    if (done.HasMessage()) run.message = done.GetMessage();
  }
  for (const std::string& buffer : buffers) run.bytes += buffer;
  return run;
}

// Ranges with progress counters, kept across attempts, and what their
// counters promise: each counter only grows, stays within its range, and
// the bytes below it never change.
class CountedRanges {
 public:
  explicit CountedRanges(uint8_t choice) : counters_(std::make_unique<std::atomic<uint64_t>[]>(4)) {
    buffers_.reserve(4);
    for (const auto& [offset, size] : RangeSet(choice)) {
      buffers_.emplace_back(size, '\0');
      ranges_.push_back({offset, size, buffers_.back().data(), &counters_[ranges_.size()]});
    }
    published_.resize(ranges_.size());
  }

  // One attempt over the first `length` bytes of `body`, checked after
  // every block; whether it ended well.
  bool Attempt(std::string_view head, std::string_view body, size_t length, uint32_t seed) {
    Kest::RangeAttempt attempt(ranges_, {7, 2, "http://cdn.test/b", "127.0.0.1"}, QuietLogger());
    const int32_t status = FeedHead(attempt, head);
    bool going = true;
    for (size_t at = 0; at < length && going;) {
      const size_t n = Kest::Fuzz::NextPieceSize(seed, length - at);
      going = attempt.OnData(body.data() + at, n);
      Check();
      at += n;
    }
    // Stopped without a failure, it ended past the ranges: done.
    if (attempt.Result().HasMessage()) return false;
    Kest::HttpClient::Response response;
    response.ok = true;
    response.status = status;
    response.bytesDownloaded = length;
    return !attempt.CheckCompletion(response, {"id", "cdn", 0.5, 0}).HasMessage();
  }

  std::string Bytes() const {
    std::string all;
    for (const std::string& buffer : buffers_) all += buffer;
    return all;
  }

 private:
  void Check() {
    for (size_t i = 0; i < ranges_.size(); ++i) {
      const uint64_t counter = counters_[i].load(std::memory_order_acquire);
      std::string& published = published_[i];
      if (counter > ranges_[i].size || counter < published.size()) std::abort();
      if (buffers_[i].compare(0, published.size(), published) != 0) std::abort();
      published.assign(buffers_[i], 0, counter);
    }
  }

  std::vector<std::string> buffers_;
  std::unique_ptr<std::atomic<uint64_t>[]> counters_;
  std::vector<Kest::RangeBuffer> ranges_;
  std::vector<std::string> published_;  // each buffer's bytes below its counter, as last seen
};

// The same answer with every body byte changed, as a server whose file
// changed between attempts would send; a multipart body keeps its framing
// and stays as it is.
std::string OtherBytes(std::string_view head, std::string_view body) {
  std::string lower(head);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string other(body);
  if (lower.find("multipart") == std::string::npos) {
    for (char& c : other) c = static_cast<char>(c ^ 0x5A);
  }
  return other;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  // The head ends at the first empty line ("\n\n" or "\n\r\n").
  size_t split = std::string_view::npos;
  for (size_t i = input.find('\n'); i != std::string_view::npos; i = input.find('\n', i + 1)) {
    if (input.substr(i + 1).starts_with("\n")) {
      split = i + 2;
      break;
    }
    if (input.substr(i + 1).starts_with("\r\n")) {
      split = i + 3;
      break;
    }
  }
  if (split == std::string_view::npos) return 0;
  const std::string_view head = input.substr(0, split);
  std::string body(input.substr(split));
  // One input in four: the tail makes a run slow.
  if ((data[0] & 0x60) == 0x60) body.append(Kest::RangeAttempt::kMaxBytesPastRanges + 1024, '\0');

  const Run whole = Attempt(data[0], head, body, 0);
  uint32_t seed = 1;
  for (size_t i = 0; i < std::min<size_t>(size, 8); ++i) seed = seed * 31 + data[i];
  const Run cut = Attempt(data[0], head, body, seed | 1);
  if (whole.message != cut.message || whole.headerFailure != cut.headerFailure) std::abort();
  if (whole.message.empty() && (whole.written != cut.written || whole.bytes != cut.bytes)) std::abort();

  // Two attempts over counted ranges: the first cut short where the input
  // says, the second whole, with the same bytes or other ones.
  CountedRanges counted(data[0]);
  const size_t cutAt = body.empty() ? 0 : seed % body.size();
  counted.Attempt(head, body, cutAt, seed | 1);
  const bool changed = (data[0] & 0x10) != 0;
  const std::string second = changed ? OtherBytes(head, body) : std::string(body);
  const bool done = counted.Attempt(head, second, second.size(), (seed >> 3) | 1);
  // With the same bytes, a retry that ends well leaves what one attempt does.
  if (!changed && done && (!whole.message.empty() || counted.Bytes() != whole.bytes)) std::abort();
  return 0;
}
