/*
 * Splits a multipart body that arrives in blocks of any size into parts and passes their bytes,
 * with the part's headers, to a callback. Feed is the entry: it copies bytes into a small buffer
 * and lets Parse run one step per state, from Start through Boundary, the header states and Body,
 * then back to Boundary or on to Done. A step returns true when the state has moved on, and false
 * when it needs more bytes or has failed. Inside a part with nothing buffered, Feed scans the
 * caller's block directly. The first failure is kept, and later Feed calls return it.
 */
#include "patcher/download/MultipartByterangesParser.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "foundation/StringUtil.h"
#include "patcher/base/FailureCode.h"

namespace Kest {
namespace {

constexpr std::string_view kWhiteSpace = " \t\r\n\v\f";

// The first start of `delimiter` (two bytes or more) in [p, scanEnd), whose
// bytes up to scanEnd + delimiter.size() - 1 are readable; null when none.
const char* FindDelimiterByteWise(const char* p, const char* scanEnd, std::string_view delimiter) {
  while (p < scanEnd) {
    p = static_cast<const char*>(std::memchr(p, delimiter[0], static_cast<size_t>(scanEnd - p)));
    if (p == nullptr) return nullptr;
    if (std::memcmp(p, delimiter.data(), delimiter.size()) == 0) return p;
    ++p;
  }
  return nullptr;
}

#if defined(__x86_64__)
// The same, 64 starts at a time: a start is a candidate when both the
// delimiter's first and its last byte are in place, so part bytes with
// many CRs (text with CR LF line ends) cost no more than any others.
__attribute__((target("avx2"))) const char* FindDelimiterAvx2(const char* p, const char* scanEnd,
                                                              std::string_view delimiter) {
  const size_t lastAt = delimiter.size() - 1;
  const __m256i first = _mm256_set1_epi8(delimiter.front());
  const __m256i last = _mm256_set1_epi8(delimiter.back());
  // The second pointer runs lastAt bytes ahead, so bit i of both comparisons belongs to the start
  // p + i. The furthest byte read is scanEnd + lastAt - 1, still inside the readable range.
  const auto* firsts = reinterpret_cast<const __m256i_u*>(p);
  const auto* lasts = reinterpret_cast<const __m256i_u*>(p + lastAt);
  for (; scanEnd - p >= 64; p += 64, firsts += 2, lasts += 2) {
    const __m256i low = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_loadu_si256(firsts), first),
                                         _mm256_cmpeq_epi8(_mm256_loadu_si256(lasts), last));
    const __m256i high = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_loadu_si256(firsts + 1), first),
                                          _mm256_cmpeq_epi8(_mm256_loadu_si256(lasts + 1), last));
    const __m256i any = _mm256_or_si256(low, high);
    if (_mm256_testz_si256(any, any)) continue;
    // The cast to uint32_t keeps a set top bit of the low half from being sign-extended over the
    // high half.
    uint64_t mask = static_cast<uint32_t>(_mm256_movemask_epi8(low)) |
                    uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(high))} << 32;
    // Candidates are taken from the lowest bit up, so the first match in memory wins. The first
    // and last bytes are known to match, which leaves the ones between to compare.
    for (; mask != 0; mask &= mask - 1) {
      const char* at = p + __builtin_ctzll(mask);
      if (std::memcmp(at + 1, delimiter.data() + 1, lastAt - 1) == 0) return at;
    }
  }
  // Fewer than 64 starts are left here.
  return FindDelimiterByteWise(p, scanEnd, delimiter);
}
#endif

const char* FindDelimiter(const char* p, const char* scanEnd, std::string_view delimiter) {
#if defined(__x86_64__)
  // The AVX2 function is compiled in whatever the build's target, so the processor must be asked
  // before it is called; the answer is kept.
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) return FindDelimiterAvx2(p, scanEnd, delimiter);
#endif
  return FindDelimiterByteWise(p, scanEnd, delimiter);
}

}  // namespace

// The length fits two forms: CR LF, "--" and the boundary, or "--", the boundary and the two bytes
// after it. With the boundary "abc" both are 7. The initializers read the member boundary_, so it
// must be declared before partDelimiter_ and delimiterLength_.
MultipartByterangesParser::MultipartByterangesParser(std::string boundary, PartCallback onPart)
    : boundary_(std::move(boundary)),
      partDelimiter_("\r\n--" + boundary_),
      delimiterLength_(boundary_.size() + 4),
      onPart_(std::move(onPart)),
      buffer_(new char[kBufferSize]) {}

// Format errors share this code and are stored, which stops later parsing; a failure from the part
// callback keeps its own code.
Failure MultipartByterangesParser::Fail(const char* message) {
  failure_ = Failure(FailureCode::DownloadedCorruptData, message);
  return failure_;
}

Failure MultipartByterangesParser::Feed(const char* data, size_t length) {
  while (length > 0 && !failure_.HasMessage()) {
    // Bytes after the closing boundary are ignored without an error.
    if (state_ == State::Done) return {};
    if (state_ == State::Body && fill_ == 0 && length >= delimiterLength_) {
      // Part bytes go from the block to the part callback, not through the
      // buffer; only a tail that may begin a delimiter is kept.
      Failure failure;
      const size_t used = ScanBody(data, data + length, failure);
      if (failure.HasMessage()) return failure;
      data += used;
      length -= used;
      if (state_ == State::Body) {
        // At most delimiterLength_ - 1 bytes are left, too few for a whole delimiter. With a
        // delimiter of 7 and a block of 100 bytes without one, 94 are handed over and 6 kept.
        std::memcpy(buffer_.get(), data, length);
        fill_ = length;
        return {};
      }
      continue;
    }
    // In a part, the buffered tail needs only enough new bytes to tell
    // whether a delimiter spans the blocks; between parts, a step's worth.
    const size_t room = kBufferSize - fill_;
    const size_t n = std::min({length, room, state_ == State::Body ? delimiterLength_ - 1 : kHeaderStep});
    const size_t before = fill_;
    std::memcpy(buffer_.get() + fill_, data, n);
    fill_ += n;
    Failure failure = Parse();
    if (failure.HasMessage()) return failure;
    // With a delimiter of 7, a tail of 6 takes 6 new bytes; if no delimiter is found, 6 of the 12
    // are handed over. The 6 left are exactly the new ones, so the buffer is emptied and the block
    // is read from its start, without copying.
    if (fill_ <= n && fill_ < before + n) {
      // What is left unparsed lies in this block: read it from there. Some
      // bytes were consumed, so the next pass moves on.
      data += n - fill_;
      length -= n - fill_;
      fill_ = 0;
    } else {
      data += n;
      length -= n;
    }
    // Every state needs fewer bytes than the buffer holds, so a parse of a
    // full buffer always consumes some; this guards the loop all the same.
    if (fill_ == kBufferSize) return Fail("Invalid multipart body");
  }
  return failure_;
}

Failure MultipartByterangesParser::Parse() {
  // Steps only advance cursor_; the unread rest is moved to the front once, after the last step.
  cursor_ = 0;
  Failure failure;
  bool more = true;
  while (more && !failure.HasMessage()) {
    switch (state_) {
      case State::Start: more = StepStart(); break;
      case State::Boundary: more = StepBoundary(failure); break;
      case State::HeaderName: more = StepHeaderName(failure); break;
      case State::HeaderValue: more = StepHeaderValue(failure); break;
      case State::Body: more = StepBody(failure); break;
      case State::Done: cursor_ = fill_; more = false; break;
    }
  }
  if (failure.HasMessage()) {
    failure_ = failure;
    return failure;
  }
  fill_ -= cursor_;
  if (fill_ > 0 && cursor_ > 0) std::memmove(buffer_.get(), buffer_.get() + cursor_, fill_);
  return {};
}

// A CR LF before the first boundary is optional. Other leading bytes are left for StepBoundary,
// which rejects them.
bool MultipartByterangesParser::StepStart() {
  if (fill_ - cursor_ < 2) return false;
  if (buffer_[cursor_] == '\r' && buffer_[cursor_ + 1] == '\n') cursor_ += 2;
  state_ = State::Boundary;
  return true;
}

// Waits for the boundary and the two bytes after it, because these decide: for "abc", "--abc--"
// ends the body, "--abc" with CR LF opens a part, and "--abcd" fails.
bool MultipartByterangesParser::StepBoundary(Failure& failure) {
  if (fill_ - cursor_ < delimiterLength_) return false;
  const char* at = buffer_.get() + cursor_;
  if (at[0] != '-' || at[1] != '-' || std::memcmp(at + 2, boundary_.data(), boundary_.size()) != 0) {
    failure = Fail("Invalid multipart boundary");
    return false;
  }
  const char* after = at + 2 + boundary_.size();
  if (after[0] == '-' && after[1] == '-') {
    cursor_ += delimiterLength_;
    state_ = State::Done;
    return true;
  }
  if (after[0] != '\r' || after[1] != '\n') {
    failure = Fail("Invalid multipart body");
    return false;
  }
  cursor_ += delimiterLength_;
  name_.clear();
  // Reset only here, so the limit covers the headers of one part together, not each header.
  headerBlock_ = 0;
  state_ = State::HeaderName;
  return true;
}

// Two bytes must be present so that a CR can be judged with the byte after it. name_ outlives the
// call, so a name cut by a block's end is continued on the next one.
bool MultipartByterangesParser::StepHeaderName(Failure& failure) {
  while (fill_ - cursor_ >= 2) {
    if (++headerBlock_ > kMaxPartHeaderBlock) {
      failure = Fail("Invalid part header block");
      return false;
    }
    const char c = buffer_[cursor_];
    if (c == ':') {
      ++cursor_;
      value_.clear();
      state_ = State::HeaderValue;
      return true;
    }
    if (c == '\r') {
      // A line that ends before its colon is an error; an empty line ends the headers and starts
      // the part's bytes.
      if (!name_.empty()) {
        failure = Fail("Incomplete part header");
      } else if (buffer_[cursor_ + 1] == '\n') {
        cursor_ += 2;
        state_ = State::Body;
        return true;
      } else {
        failure = Fail("Invalid part header block");
      }
      return false;
    }
    name_ += c;
    ++cursor_;
  }
  return false;
}

bool MultipartByterangesParser::StepHeaderValue(Failure& failure) {
  while (fill_ - cursor_ >= 2) {
    if (++headerBlock_ > kMaxPartHeaderBlock) {
      failure = Fail("Invalid part header block");
      return false;
    }
    const char c = buffer_[cursor_];
    if (c != '\r') {
      value_ += c;
      ++cursor_;
      continue;
    }
    if (buffer_[cursor_ + 1] != '\n') {
      failure = Fail("Invalid part header");
      return false;
    }
    std::string name = ToLowerCopy(name_);
    // Surrounding white space is cut, and a value of nothing else is refused. "Content-Range:
    // bytes 0-9/20" is stored as "content-range" with "bytes 0-9/20"; a repeated name replaces the
    // earlier value.
    const size_t first = value_.find_first_not_of(kWhiteSpace);
    const size_t last = value_.find_last_not_of(kWhiteSpace);
    if (name.empty() || first == std::string::npos) {
      failure = Fail("Invalid part header name or value");
      return false;
    }
    headers_.insert_or_assign(std::move(name), value_.substr(first, last - first + 1));
    cursor_ += 2;
    name_.clear();
    value_.clear();
    state_ = State::HeaderName;
    return true;
  }
  return false;
}

// Returns true only when a delimiter was found; otherwise the kept tail waits for more bytes.
bool MultipartByterangesParser::StepBody(Failure& failure) {
  if (fill_ - cursor_ < delimiterLength_) return false;
  const size_t used = ScanBody(buffer_.get() + cursor_, buffer_.get() + fill_, failure);
  cursor_ += used;
  return !failure.HasMessage() && state_ != State::Body;
}

// Returns how many bytes are used up, 0 on failure.
size_t MultipartByterangesParser::ScanBody(const char* begin, const char* end, Failure& failure) {
  if (static_cast<size_t>(end - begin) < delimiterLength_) return 0;
  const char* scanEnd = end - delimiterLength_ + 1;  // one past the last possible start
  if (const char* p = FindDelimiter(begin, scanEnd, partDelimiter_); p != nullptr) {
    // The length is 0 when the delimiter comes first, so the callback must accept an empty final
    // piece. The headers are cleared only after this call, which still passes them.
    failure = HandOver(begin, static_cast<size_t>(p - begin), true);
    if (failure.HasMessage()) return 0;
    ++part_;
    headers_.clear();
    state_ = State::Boundary;
    // Skips the part's closing CR LF but leaves "--", where StepBoundary begins.
    return static_cast<size_t>(p - begin) + 2;
  }
  const size_t span = static_cast<size_t>(scanEnd - begin);
  if (span > 0) {
    failure = HandOver(begin, span, false);
    if (failure.HasMessage()) return 0;
  }
  return span;
}

// The data points into the caller's block or into buffer_, which is reused, so the callback must
// not keep the pointer. The part's index is added before the failure is stored, so later Feed
// calls report it too.
Failure MultipartByterangesParser::HandOver(const char* data, size_t length, bool final) {
  Failure failure = onPart_(part_, headers_, data, length, final);
  if (failure.HasMessage()) {
    failure.AddContext("Error reading part {index}", part_);
    failure_ = failure;
  }
  return failure;
}

}  // namespace Kest
