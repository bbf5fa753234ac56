/*
 * Finds request boundaries in buffered HTTP/1.x bytes and turns the pieces into strings, header
 * maps and offsets. A request passes through ScanRequestHead, ParseRequestHead and
 * CheckFramingHeaders in that order; the last one tells whether the body is chunked. ParseChunk
 * reads one chunk and hands back the offset of the next, and ScanChunkTrailers takes over after
 * the last one; DecodeChunkedBody drives both for a whole body.
 */
#include "remoting/server/Http1Parser.h"

#include <algorithm>
#include <limits>
#include <vector>

namespace Kest {
namespace {

constexpr std::string_view kCrLf = "\r\n";
constexpr std::string_view kEmptyLine = "\r\n\r\n";

std::string_view AsText(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// There is one part even for an empty text, so callers may use the first one unchecked. Adjacent
// separators give empty parts. The parts are views into text.
std::vector<std::string_view> Split(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + separator.size();
  }
}

// CR, LF or NUL inside a line: a bare CR or LF could end the line for
// another reader of the same bytes (RFC 9112 §2.2), and NUL cuts texts.
bool HasLineBreakOrNul(std::string_view line) {
  // The length is given because a view built from the literal alone would end before its NUL.
  return line.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// A header line whose name is not a token before the ':' (whitespace before
// the colon, RFC 9112 §5.1) or that holds CR, LF or NUL. Folded lines
// (starting with a blank) carry no name.
bool IsBadHeaderLine(std::string_view line) {
  if (HasLineBreakOrNul(line)) return true;
  if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) return false;
  const size_t colon = line.find(':');
  return colon != std::string_view::npos && !IsHttpToken(line.substr(0, colon));
}

}  // namespace

HeadScan ScanRequestHead(std::span<const uint8_t> buffered) {
  // The empty line must lie wholly within the window: one that starts at offset 16379 ends at
  // 16383 and is found, one that starts at 16380 is TooLarge.
  std::string_view window = AsText(buffered.first(std::min(buffered.size(), kMaxRequestHeadBytes)));
  size_t at = window.find(kEmptyLine);
  if (at != std::string_view::npos) return {HeadScanStatus::Found, at + kEmptyLine.size()};
  if (window.size() == kMaxRequestHeadBytes) return {HeadScanStatus::TooLarge, 0};
  return {HeadScanStatus::NeedMore, 0};
}

RequestHeadError ParseRequestHead(std::string_view head, RequestHead& out) {
  std::vector<std::string_view> lines = Split(head, kCrLf);
  if (std::any_of(lines.begin() + 1, lines.end(), IsBadHeaderLine) ||
      !ParseHeaderLines(out.headers, lines, 1)) {
    return RequestHeadError::InvalidHeaders;
  }
  std::vector<std::string_view> parts = Split(lines[0], " ");
  // The count is tested first, since the other tests index the parts. Two blanks in a row make a
  // fourth, empty part and are refused. Only the version's prefix counts, so HTTP/1.0 passes too.
  if (parts.size() != 3 || !parts[2].starts_with("HTTP/1.") || !IsHttpToken(parts[0]) ||
      HasLineBreakOrNul(lines[0])) {
    return RequestHeadError::InvalidRequestLine;
  }
  out.methodText = std::string(parts[0]);
  out.target = std::string(parts[1]);
  return RequestHeadError::None;
}

FramingError CheckFramingHeaders(const HttpFieldMap& headers, RequestFraming& out) {
  out = RequestFraming{};
  // Set before any error: the reader skips the body of a refused request.
  out.hasBody = headers.count("transfer-encoding") != 0 || headers.count("content-length") != 0;
  out.hasExpect = headers.count("expect") != 0;
  // Either could frame the body: a reader that took the other one would see
  // a different request boundary (RFC 9112 §6.3).
  if (headers.count("transfer-encoding") != 0 && headers.count("content-length") != 0) {
    return FramingError::ConflictingFraming;
  }
  auto expect = headers.find("expect");
  if (expect != headers.end()) {
    if (!EqualsIgnoringCase(expect->second, "100-continue")) return FramingError::UnsupportedExpect;
    out.expectContinue = true;
  }
  auto coding = headers.find("transfer-encoding");
  if (coding != headers.end()) {
    const std::string& value = coding->second;
    out.chunked = EqualsIgnoringCase(value, "chunked");
    if (!value.empty() && !out.chunked && !EqualsIgnoringCase(value, "identity")) {
      return FramingError::UnsupportedTransferEncoding;
    }
  }
  auto connection = headers.find("connection");
  out.closeRequested = connection != headers.end() && connection->second == "close";
  return FramingError::None;
}

bool ParseContentLength(std::string_view value, uint64_t& length) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  length = 0;
  size_t i = 0;
  for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) {
    uint64_t digit = static_cast<uint64_t>(value[i] - '0');
    // Caps instead of wrapping. For the digit 5 the bound is 1844674407370955161, and that length
    // gives exactly the 64-bit maximum; for the digit 6 the bound is one lower, so the same length
    // is capped. Further digits leave a capped value as it is.
    length = length > (kMax - digit) / 10 ? kMax : length * 10 + digit;
  }
  return i != 0 && i == value.size();
}

ChunkFrame ParseChunk(std::span<const uint8_t> bytes, size_t position, uint64_t maxChunkSize) {
  std::string_view text = AsText(bytes);
  ChunkFrame frame;
  size_t i = position;
  uint64_t size = 0;
  size_t digits = 0;
  for (; i < text.size() && HexDigitValue(text[i]) >= 0; ++i, ++digits) {
    size = size * 16 + static_cast<uint64_t>(HexDigitValue(text[i]));
    // Checked after each digit, so size is within the limit before the next multiplication and
    // cannot wrap for limits below 2^60. "1A" reads as 1, then 1 * 16 + 10 = 26.
    if (size > maxChunkSize) return {ChunkStatus::Invalid};
  }
  // Tested before the digit count: with no byte left, digits may still come, so the chunk is
  // incomplete and not malformed.
  if (i == text.size()) return frame;
  if (digits == 0) return {ChunkStatus::Invalid};
  if (text[i] == ';') {
    size_t cr = text.find('\r', i);
    if (cr == std::string_view::npos) return frame;
    i = cr;
  } else if (text[i] != '\r') {
    return {ChunkStatus::Invalid};
  }
  // From the '\r' on: "\r\n", the data and its "\r\n".
  size_t needed = size == 0 ? 2 : static_cast<size_t>(size) + 4;
  // For "5\r\nhello\r\n" i is 1 and needed is 5 + 4 = 9, just what is left of the 10 bytes. The
  // data then starts at 3 and the next chunk at 10. The test also covers the read of text[i + 1].
  if (text.size() - i < needed) return frame;
  if (text[i + 1] != '\n') return {ChunkStatus::Invalid};
  i += 2;
  if (size == 0) return {ChunkStatus::Last, i, 0, i};
  frame = {ChunkStatus::Data, i, static_cast<size_t>(size), i + static_cast<size_t>(size)};
  if (text.substr(frame.next, 2) == kCrLf) frame.next += 2;
  return frame;
}

TrailerScan ScanChunkTrailers(std::span<const uint8_t> bytes, size_t position) {
  std::string_view text = AsText(bytes).substr(std::min(position, bytes.size()));
  TrailerScan scan;
  if (text.empty()) return scan;
  // Without trailers the empty line follows the "0" line directly, and no double line break is
  // left to search for. For the body "0\r\n\r\n" position is 3 and end becomes 5.
  if (text[0] == '\r') {
    if (text.size() < 2) return scan;
    if (text[1] != '\n') {
      scan.status = ChunkedStatus::Invalid;
      return scan;
    }
    scan.status = ChunkedStatus::Complete;
    scan.end = position + 2;
    return scan;
  }
  size_t at = text.find(kEmptyLine);
  if (at == std::string_view::npos) return scan;
  std::vector<std::string_view> lines = Split(text.substr(0, at), kCrLf);
  if (!ParseHeaderLines(scan.trailers, lines, 0)) {
    scan.status = ChunkedStatus::Invalid;
    return scan;
  }
  scan.status = ChunkedStatus::Complete;
  scan.end = position + at + kEmptyLine.size();
  return scan;
}

ChunkedBody DecodeChunkedBody(std::span<const uint8_t> bytes, uint64_t maxChunkSize,
                              std::string* output) {
  ChunkedBody body;
  size_t position = 0;
  size_t written = output != nullptr ? output->size() : 0;
  while (true) {
    ChunkFrame frame = ParseChunk(bytes, position, maxChunkSize);
    if (frame.status == ChunkStatus::Invalid) {
      body.status = ChunkedStatus::Invalid;
      break;
    }
    if (frame.status == ChunkStatus::NeedMore) break;
    if (frame.status == ChunkStatus::Last) {
      TrailerScan trailers = ScanChunkTrailers(bytes, frame.next);
      body.status = trailers.status;
      if (trailers.status == ChunkedStatus::Complete) {
        body.consumed = trailers.end;
        body.trailers = std::move(trailers.trailers);
      }
      break;
    }
    body.decodedLength += frame.size;
    if (output != nullptr) {
      output->append(reinterpret_cast<const char*>(bytes.data()) + frame.dataOffset, frame.size);
    }
    position = frame.next;
  }
  // An incomplete body is decoded from its start again later, so a partial result left in output
  // would appear twice. Text that output held before the call stays.
  if (body.status != ChunkedStatus::Complete && output != nullptr) output->resize(written);
  return body;
}

}  // namespace Kest
