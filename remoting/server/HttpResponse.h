// The pieces of an HTTP response shared by the HTTP transports: the head
// ("HTTP/1.1" status line and header lines), the default success status,
// CORS and "alt-svc" headers, chunked framing, and gzip/deflate compression
// negotiated from "accept-encoding". Stateless except for a compressor, which
// belongs to one response on the server thread.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/HttpFields.h"
#include "remoting/server/RemotingRequest.h"

namespace Kest {

// A response as the host's hooks see it; a hook may change every field and
// the transport writes what the record holds afterwards.
struct HttpResponseData {
  // 0 until set.
  int32_t status = 0;
  // Of an error answer; empty otherwise.
  std::string errorCode;
  std::string message;
  HttpFieldMap headers;
  // The body; a response hook may replace it. Empty for a result answer,
  // whose body the hook sees in place (bodyView) rather than copied.
  std::vector<uint8_t> body;
  // A result answer's body, valid while the hook runs.
  std::span<const uint8_t> bodyView;
  // Null when the body is not streamed.
  std::unique_ptr<BodyStream> responseSource;

  // The body as it is sent.
  std::span<const uint8_t> Body() const { return body.empty() ? bodyView : body; }
};

// What the default response headers depend on besides the request.
struct ResponseHeaderSettings {
  // CORS origins, lower-case.
  std::vector<std::string> allowedOrigins;
  // Announced in "alt-svc" when not empty.
  std::vector<std::string> altSvcProtocols;
  // "cache-control" of result responses that set none; empty for none.
  std::string cacheControl;
  // Local port of the connection, for "alt-svc".
  uint16_t localPort = 0;
};

// Headers of an answer the transport makes itself (errors, redirects,
// OPTIONS): "content-length", "content-type" of the format when there is a
// body, CORS, "alt-svc", then the given headers under lower-cased names, each
// replacing what is there.
HttpFieldMap PlainResponseHeaders(const ResponseHeaderSettings& settings,
                                  const HttpFieldMap& requestHeaders, int32_t format,
                                  size_t bodyLength, const HttpFieldMap& given);

// "content-length", "transfer-encoding" and "connection": the transport
// alone writes them, as they frame the message on the connection.
bool IsFramingHeader(std::string_view lowerName);

// The status a result may put on the wire: 100 to 599, anything else 500.
int32_t SendableStatus(int32_t status);

// Headers of a call's result: the result's own headers (lower-cased, framing
// headers left out), then,
// where absent, "content-type" of the format, "transfer-encoding: chunked"
// for a streamed body or else "content-length", "content-encoding",
// "location" (asyncLocation, when not empty), "alt-svc", "cache-control" and
// the CORS headers.
HttpFieldMap ResultResponseHeaders(
    const ResponseHeaderSettings& settings, const HttpFieldMap& requestHeaders,
    const std::unordered_map<std::string, std::string>& resultHeaders, int32_t format,
    size_t bodyLength, bool streamed, std::string_view contentEncoding,
    std::string_view asyncLocation);

// Buffered bodies shorter than this are sent uncompressed.
constexpr size_t kMinCompressedBodyLength = 1024;
// Compressed output is collected in steps of this size.
constexpr size_t kCompressionStep = 4096;

// One response's zlib deflate stream; ended by the destructor.
class ResponseCompressor {
 public:
  ResponseCompressor(const ResponseCompressor&) = delete;
  ResponseCompressor& operator=(const ResponseCompressor&) = delete;
  ~ResponseCompressor();

  // A stream with the gzip wrapper (windowBits 31), the zlib wrapper (15) or
  // raw deflate (-15); null when zlib refuses the parameters.
  static std::unique_ptr<ResponseCompressor> Create(int32_t level, int windowBits);
  int WindowBits() const { return windowBits_; }

 private:
  friend void CompressResponseBody(std::vector<uint8_t>&, ResponseCompressor&,
                                   std::span<const uint8_t>, bool);
  ResponseCompressor() = default;
  z_stream stream_{};
  int windowBits_ = 0;
};

// Negotiates the content coding (when contentEncoding is empty, the level is
// not 0, the body is streamed or at least kMinCompressedBodyLength long, and
// the request has "accept-encoding"), then creates the compressor for
// contentEncoding: "gzip", or "deflate" (raw deflate for a "user-agent"
// holding "; MSIE "). Any other coding empties contentEncoding and gives
// null.
std::unique_ptr<ResponseCompressor> CreateCompressor(const HttpFieldMap& requestHeaders,
                                                     std::string& contentEncoding, size_t length,
                                                     bool streamed, int32_t compressionLevel);

// Appends the compressed bytes (Z_FINISH when last, else Z_SYNC_FLUSH). A
// deflate error ends the piece with what was produced so far.
void CompressResponseBody(std::vector<uint8_t>& output, ResponseCompressor& compressor,
                          std::span<const uint8_t> bytes, bool last);

// A streamed response body is read in steps of at most this many bytes.
constexpr uint32_t kResponseReadStep = 16384;

enum class PumpResult {
  Pending,   // the source has more; pump again later
  Finished,  // the last chunk is written
  Failed,    // the source failed; the body ends without its last chunk
};

// Reads up to budget bytes from source in steps of kResponseReadStep and
// writes each as a chunk (compressed when a compressor is given); at the end
// of the source writes the last chunk. Stops early when the source gives
// fewer bytes than asked.
PumpResult PumpResponseBody(std::vector<uint8_t>& output, BodyStream& source,
                            ResponseCompressor* compressor, int32_t budget);

// One chunk of a streamed body, compressed when a compressor is given; when
// last, the compressor is finished and "0\r\n\r\n" follows.
void WriteBodyChunk(std::vector<uint8_t>& output, ResponseCompressor* compressor,
                    std::span<const uint8_t> bytes, bool last);

// "%x\r\n", the bytes and "\r\n"; nothing for no bytes unless last.
void WriteChunk(std::vector<uint8_t>& output, std::span<const uint8_t> bytes, bool last);

// Appends "HTTP/1.1 <status> <phrase>\r\n", one "name: value\r\n" per header
// and "\r\n". Control characters in names and values are percent-encoded, so
// no header can end early or inject another.
void AppendResponseHead(std::vector<uint8_t>& output, int32_t status, const HttpFieldMap& headers);

// 202 for an asynchronous function, else 201 for PUT (7), else 200 with a
// body, else 204.
int32_t DefaultSuccessStatus(bool asynchronous, uint32_t method, uint64_t bodyLength);

// The CORS headers for a response: "access-control-allow-origin" (with
// "vary: origin" unless it is "*") and "access-control-expose-headers"
// listing the response's headers that are not safelisted. allowedOrigins
// entries are lower-case.
HttpFieldMap AddCorsHeaders(const std::vector<std::string>& allowedOrigins,
                            const HttpFieldMap& requestHeaders,
                            const HttpFieldMap& responseHeaders);

// `name=":port"` entries (with the host before the ':' when given), joined
// with ", ", then "; persist=1" when persist.
std::string AltSvcValue(const std::vector<std::string>& protocols,
                        std::optional<std::string_view> host, uint16_t port, bool persist);

}  // namespace Kest
