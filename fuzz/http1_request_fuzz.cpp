// HTTP/1.1 request framing: the head scan, the request line and header
// block, the framing headers and a chunked body after the head.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "remoting/server/Http1Parser.h"

// Runs the input through the parsers in turn, each stage starting once the one before has
// accepted. A refusal is a normal end; a result that breaks a bound or contradicts itself aborts.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  Kest::HeadScan scan = Kest::ScanRequestHead(bytes);
  if (scan.status != Kest::HeadScanStatus::Found) return 0;
  // Checked before headLength is used to cut the head and the body out of the input.
  if (scan.headLength > size || scan.headLength > Kest::kMaxRequestHeadBytes) std::abort();
  // Leaves out the blank line's CRLF CRLF: with headLength 40 the head is 36 octets and the body
  // starts at 40.
  std::string_view head(reinterpret_cast<const char*>(data), scan.headLength - 4);
  Kest::RequestHead request;
  if (Kest::ParseRequestHead(head, request) != Kest::RequestHeadError::None) return 0;
  Kest::RequestFraming framing;
  if (Kest::CheckFramingHeaders(request.headers, framing) != Kest::FramingError::None) return 0;
  auto length = request.headers.find("content-length");
  uint64_t contentLength = 0;
  if (length != request.headers.end()) Kest::ParseContentLength(length->second, contentLength);
  if (!framing.chunked) return 0;
  std::span<const uint8_t> body = bytes.subspan(scan.headLength);
  std::string decoded;
  Kest::ChunkedBody chunked = Kest::DecodeChunkedBody(body, 65536, &decoded);
  // consumed may be less than the body, as octets can follow the last chunk.
  if (chunked.status == Kest::ChunkedStatus::Complete &&
      (chunked.consumed > body.size() || decoded.size() != chunked.decodedLength)) {
    std::abort();
  }
  // A body cut short or refused must leave no partial output behind.
  if (chunked.status != Kest::ChunkedStatus::Complete && !decoded.empty()) std::abort();
  return 0;
}
