// Range requests of bundle files: the Range header written from the
// requested ranges, and the response's Content-Range and multipart boundary.
// Stateless text functions; any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "foundation/Failure.h"

namespace Kest {

// One requested range: `size` bytes from `offset` of the remote file, written
// to `buffer` (borrowed: the request owns it; exactly `size` bytes). With
// `filled`, the length of the buffer's prefix in place is published there
// as it grows (release order), and bytes below it are never written again:
// another thread may be reading them.
struct RangeBuffer {
  uint64_t offset = 0;
  uint64_t size = 0;
  char* buffer = nullptr;
  std::atomic<uint64_t>* filled = nullptr;
};

// A Content-Range value. `total` is 0 when given as "*" or when the response
// has no Content-Range header.
struct ContentRange {
  uint64_t first = 0;
  uint64_t last = 0;
  uint64_t total = 0;
};

// RFC 2046's limit of a multipart boundary's length.
inline constexpr size_t kMaxMultipartBoundaryLength = 70;

// "bytes=a-b,c-d,..." for the ranges in request order (neither sorted nor
// checked); a range that starts where the previous one ends is merged into
// it. Every size must be at least 1; an empty list gives "".
std::string BuildRangeHeader(std::span<const RangeBuffer> ranges);

// "bytes FIRST-LAST/TOTAL" or "bytes FIRST-LAST/*" (anything after the star
// is ignored); blanks may stand before a number. A number past 64 bits, or a
// last byte before the first, fails with DownloadedCorruptData,
// "Invalid Content-Range header: {contentRange}".
MaybeType<Failure, ContentRange> ParseContentRange(std::string_view text);

// The boundary of a "multipart/byteranges" Content-Type (one pair of
// surrounding double quotes removed), or "" when the text does not mention
// "multipart/byteranges" (a plain body). A multipart type that is not the
// first item, or has no boundary, an empty one or one over 70 characters,
// fails with DownloadedCorruptData, "Invalid Content-Type header:
// {contentType}".
MaybeType<Failure, std::string> ParseMultipartBoundary(std::string_view contentType);

}  // namespace Kest
