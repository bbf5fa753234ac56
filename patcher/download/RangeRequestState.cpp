#include "patcher/download/RangeRequestState.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "patcher/base/FailureCode.h"

namespace Kest {

RangeRequestState::RangeRequestState(std::span<const RangeBuffer> ranges,
                                     const ContentRange& contentRange, const std::string& boundary)
    : ranges_(ranges.begin(), ranges.end()),
      position_(contentRange.first),
      total_(contentRange.total) {
  offsets_.reserve(ranges_.size());
  for (const RangeBuffer& range : ranges_) offsets_.push_back(range.offset);
  if (!boundary.empty()) {
    parser_ = std::make_unique<MultipartByterangesParser>(
        boundary, [this](uint32_t part, const MultipartByterangesParser::PartHeaders& headers,
                         const char* data, size_t length, bool) {
          return OnPart(part, headers, data, length);
        });
  }
}

Failure RangeRequestState::Receive(const char* data, size_t length) {
  if (parser_) return parser_->Feed(data, length);
  Append(data, length);
  return {};
}

void RangeRequestState::Append(const char* data, size_t length) {
  received_ += length;
  if (ranges_.empty()) return;
  while (length > 0) {
    // The last range that starts at or before the position.
    const size_t after = static_cast<size_t>(
        std::upper_bound(offsets_.begin(), offsets_.end(), position_) - offsets_.begin());
    uint64_t n = length;
    if (after > 0 && position_ - ranges_[after - 1].offset < ranges_[after - 1].size) {
      const RangeBuffer& range = ranges_[after - 1];
      const uint64_t into = position_ - range.offset;
      n = std::min<uint64_t>(range.size - into, length);
      Place(range, into, data, n);
      written_ += n;
    } else if (after < ranges_.size()) {
      n = std::min<uint64_t>(ranges_[after].offset - position_, length);
    }
    // Past the last range every byte is skipped; the position stops at the
    // largest offset instead of wrapping.
    position_ = n > UINT64_MAX - position_ ? UINT64_MAX : position_ + n;
    data += n;
    length -= n;
  }
}

void RangeRequestState::Place(const RangeBuffer& range, uint64_t into, const char* data, uint64_t n) {
  if (range.filled == nullptr) {
    std::memcpy(range.buffer + into, data, n);
    return;
  }
  // Only the attempts of this request store the length, one after another.
  const uint64_t filled = range.filled->load(std::memory_order_relaxed);
  if (into + n <= filled) return;  // in place already, from an earlier attempt
  const uint64_t skip = filled > into ? filled - into : 0;
  std::memcpy(range.buffer + into + skip, data + skip, n - skip);
  if (into <= filled) range.filled->store(into + n, std::memory_order_release);
}

Failure RangeRequestState::OnPart(uint32_t part, const MultipartByterangesParser::PartHeaders& headers,
                                  const char* data, size_t length) {
  if (static_cast<int64_t>(part) != part_) {
    const auto found = headers.find("content-range");
    if (found == headers.end()) {
      return Failure(FailureCode::DownloadedCorruptData,
                     "Error parsing part: No Content-Range header");
    }
    auto range = ParseContentRange(found->second);
    if (range.IsFailure()) {
      Failure failure = std::move(range.GetFailure());
      failure.PrependContext("Error parsing part");
      return failure;
    }
    const ContentRange& claimed = range.GetValue();
    // Parts may come in any order but never cover a byte twice: each byte
    // placed counts once towards the request's total.
    const auto next = parts_.upper_bound(claimed.first);
    if ((next != parts_.end() && next->first <= claimed.last) ||
        (next != parts_.begin() && std::prev(next)->second >= claimed.first)) {
      return Failure(FailureCode::DownloadedCorruptData,
                     "Error parsing part: Content-Range overlaps an earlier part");
    }
    parts_.emplace(claimed.first, claimed.last);
    position_ = claimed.first;
    total_ = claimed.total;
    const uint64_t span = claimed.last - claimed.first;
    partRoom_ = span == UINT64_MAX ? UINT64_MAX : span + 1;
    part_ = part;
  }
  // A part's bytes stay inside its own range.
  if (length > partRoom_) {
    return Failure(FailureCode::DownloadedCorruptData, "Error parsing part: More bytes than its Content-Range");
  }
  partRoom_ -= length;
  Append(data, length);
  return {};
}

}  // namespace Kest
