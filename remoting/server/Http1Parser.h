// HTTP/1.1 request framing over the bytes buffered for a connection: finding
// the request head, reading the request line and header block, checking the
// framing headers, and decoding chunked bodies. A stateless codec: every
// call looks at the buffered bytes from the start of the request and says
// how far a complete piece reaches, so an incomplete request is simply parsed
// again when more bytes arrive. It never consumes, allocates from a declared
// length, or touches a socket. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "net/HttpFields.h"

namespace Kest {

// The head ("\r\n\r\n" included) is looked for in the first 16383 buffered
// bytes: a 16384-byte search buffer with room for a terminator.
constexpr size_t kMaxRequestHeadBytes = 16383;

enum class HeadScanStatus {
  NeedMore,  // no empty line yet and fewer than kMaxRequestHeadBytes buffered
  Found,
  TooLarge,  // kMaxRequestHeadBytes buffered without an empty line
};

struct HeadScan {
  HeadScanStatus status = HeadScanStatus::NeedMore;
  // Bytes of the head including the empty line; set when Found.
  size_t headLength = 0;
};

// Looks for the end of the request head at the start of buffered.
HeadScan ScanRequestHead(std::span<const uint8_t> buffered);

enum class RequestHeadError {
  None,
  // A header line without ':', with a name that is not a token (whitespace
  // before the ':'), or holding CR, LF or NUL.
  InvalidHeaders,
  // Not three blank-separated parts, a method that is not a token, not
  // "HTTP/1.", or CR, LF or NUL in the line.
  InvalidRequestLine,
};

struct RequestHead {
  // The first part of the request line as sent (the caller maps it to a
  // method code).
  std::string methodText;
  std::string target;
  HttpFieldMap headers;
};

// Parses a head (the bytes before its empty line: request line and header
// lines separated by "\r\n"). Header lines are checked before the request
// line.
RequestHeadError ParseRequestHead(std::string_view head, RequestHead& out);

enum class FramingError {
  None,
  UnsupportedExpect,            // 417
  UnsupportedTransferEncoding,  // 501
  ConflictingFraming,           // 400: both content-length and transfer-encoding
};

struct RequestFraming {
  // "content-length" or "transfer-encoding" is present.
  bool hasBody = false;
  bool chunked = false;
  // "connection" is exactly "close".
  bool closeRequested = false;
  // "expect" is "100-continue", ignoring case.
  bool expectContinue = false;
  // "expect" is present, whatever its value.
  bool hasExpect = false;
};

// Reads the framing headers: "content-length" and "transfer-encoding" not
// both; "expect" must be "100-continue" (ignoring case) when present;
// "transfer-encoding" empty, "identity" or "chunked". hasBody and hasExpect
// are set even when an error is returned.
FramingError CheckFramingHeaders(const HttpFieldMap& headers, RequestFraming& out);

// A "content-length" value as an unsigned decimal number (a value too large
// for 64 bits reads as the largest one). False unless the value is one or
// more digits and nothing else (an empty value, a list of values, a sign).
// HTTP/1.1 and HTTP/2 both read it so.
bool ParseContentLength(std::string_view value, uint64_t& length);

enum class ChunkStatus {
  NeedMore,
  Data,     // a chunk with data
  Last,     // the "0" line; trailers follow at next
  Invalid,  // malformed, or larger than the limit
};

struct ChunkFrame {
  ChunkStatus status = ChunkStatus::NeedMore;
  size_t dataOffset = 0;
  size_t size = 0;
  // Where the next chunk (or, after the last one, the trailers) starts.
  size_t next = 0;
};

// Reads the chunk that starts at position: hexadecimal size, optional
// extension after ';', "\r\n", data, "\r\n". A size above maxChunkSize is
// Invalid; nothing is read before the whole chunk is buffered.
ChunkFrame ParseChunk(std::span<const uint8_t> bytes, size_t position, uint64_t maxChunkSize);

enum class ChunkedStatus { NeedMore, Complete, Invalid };

struct TrailerScan {
  ChunkedStatus status = ChunkedStatus::NeedMore;
  // Just after the final "\r\n"; set when Complete.
  size_t end = 0;
  HttpFieldMap trailers;
};

// Reads the header lines after the last chunk, starting at position, up to
// and including the empty line.
TrailerScan ScanChunkTrailers(std::span<const uint8_t> bytes, size_t position);

struct ChunkedBody {
  ChunkedStatus status = ChunkedStatus::NeedMore;
  uint64_t decodedLength = 0;
  // Bytes of the chunked body including its trailers; set when Complete.
  size_t consumed = 0;
  HttpFieldMap trailers;
};

// Decodes the chunked body at the start of bytes; appends the data to output
// when given. NeedMore while the last chunk or its trailers are missing (the
// caller fails the body when its buffer is full by then).
ChunkedBody DecodeChunkedBody(std::span<const uint8_t> bytes, uint64_t maxChunkSize,
                              std::string* output);

}  // namespace Kest
