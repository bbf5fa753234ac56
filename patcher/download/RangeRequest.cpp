/*
 * Translates between byte ranges and the HTTP header texts that describe them. One function writes
 * the Range value of a request; the other two read the Content-Range and the multipart boundary of
 * its response. Header ranges name their last byte, while buffers hold an offset and a size, hence
 * the steps of one. Malformed response headers become DownloadedCorruptData failures that quote
 * the text.
 */
#include "patcher/download/RangeRequest.h"

#include <vector>

#include "foundation/Format.h"
#include "net/HttpFields.h"
#include "patcher/base/FailureCode.h"

namespace Kest {
namespace {

constexpr std::string_view kMultipartType = "multipart/byteranges";

Failure InvalidContentRange(std::string_view text) {
  return Failure(FailureCode::DownloadedCorruptData, "Invalid Content-Range header: {contentRange}",
                 text);
}

// Blanks, then at least one decimal digit; false past 64 bits.
bool ReadNumber(std::string_view text, size_t& at, uint64_t& value) {
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
  // Marks where the digits should begin, so blanks alone do not pass as a number.
  const size_t start = at;
  value = 0;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
    const uint64_t digit = static_cast<uint64_t>(text[at] - '0');
    // Tested before multiplying, so value cannot wrap: 18446744073709551615 is accepted, and a
    // final digit of 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
    ++at;
  }
  return at > start;
}

}  // namespace

// Expects ascending ranges of at least one byte; a size of zero would make the inclusive end
// wrong.
std::string BuildRangeHeader(std::span<const RangeBuffer> ranges) {
  if (ranges.empty()) return {};
  std::string header = Format("bytes=%1-", ranges.front().offset);
  for (size_t i = 1; i < ranges.size(); ++i) {
    const uint64_t previousEnd = ranges[i - 1].offset + ranges[i - 1].size;
    // Adjacent ranges merge into one span. Offsets 0, 100 and 200 with sizes 100, 50 and 10 give
    // "bytes=0-149,200-209".
    if (previousEnd != ranges[i].offset) {
      header += Format("%1,%2-", previousEnd - 1, ranges[i].offset);
    }
  }
  header += Format("%1", ranges.back().offset + ranges.back().size - 1);
  return header;
}

MaybeType<Failure, ContentRange> ParseContentRange(std::string_view text) {
  constexpr std::string_view kUnit = "bytes ";
  ContentRange range;
  size_t at = kUnit.size();
  // The checks run left to right and each moves at forward, so their order is the grammar. The
  // unit test comes first because at already points past it.
  if (text.substr(0, kUnit.size()) != kUnit || !ReadNumber(text, at, range.first) ||
      at >= text.size() || text[at++] != '-' || !ReadNumber(text, at, range.last) ||
      at >= text.size() || text[at++] != '/' || range.last < range.first) {
    return InvalidContentRange(text);
  }
  // An asterisk means the server does not know the full size, so total keeps its initial value.
  if (at < text.size() && text[at] == '*') return range;
  // The number must reach the end of the text, so "bytes 0-99/1000x" is refused.
  if (!ReadNumber(text, at, range.total) || at != text.size()) return InvalidContentRange(text);
  return range;
}

MaybeType<Failure, std::string> ParseMultipartBoundary(std::string_view contentType) {
  // An ordinary content type is not an error: the empty boundary tells the caller that the body is
  // not multipart.
  if (contentType.find(kMultipartType) == std::string_view::npos) return std::string();
  std::vector<HeaderValueItem> items;
  ParseHeaderValueList(items, contentType);
  if (!items.empty() && items.front().value == kMultipartType) {
    const auto found = items.front().parameters.find("boundary");
    if (found != items.front().parameters.end()) {
      std::string_view boundary = found->second;
      // The size test stops a lone quote from counting as both the opening and the closing one.
      if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"') {
        boundary = boundary.substr(1, boundary.size() - 2);
      }
      if (!boundary.empty() && boundary.size() <= kMaxMultipartBoundaryLength) {
        return std::string(boundary);
      }
    }
  }
  return Failure(FailureCode::DownloadedCorruptData, "Invalid Content-Type header: {contentType}",
                 contentType);
}

}  // namespace Kest
