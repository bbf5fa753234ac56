/*
 * Builds an HTTP/1.1 answer as bytes appended to an output vector: header maps, the head, and
 * chunked bodies that may be compressed. The header builders return a map that AppendResponseHead
 * turns into text; CreateCompressor settles the content encoding, which the head has to name, so
 * it comes first. After the head, PumpResponseBody reads a BodyStream and passes the pieces to
 * WriteBodyChunk, which compresses first and frames second. The zlib stream in ResponseCompressor
 * carries over between calls, so one compressor serves one body.
 */
#include "remoting/server/HttpResponse.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include "foundation/StringUtil.h"
#include "remoting/server/ContentNegotiation.h"
#include "remoting/server/HttpReasonPhrases.h"

namespace Kest {
namespace {

void Append(std::vector<uint8_t>& output, std::string_view text) {
  output.insert(output.end(), text.begin(), text.end());
}

// Control characters (CR and LF above all) become %XX.
void AppendHeaderText(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : text) {
    // Unsigned, because a negative char would pass the < 0x20 test and give a bad index into kHex.
    // A line feed (0x0A) becomes "%0A".
    auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7F) {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    } else {
      out += c;
    }
  }
}

// Null when absent; the pointer is good only while the map keeps the entry.
const HttpFieldMap::mapped_type* Find(const HttpFieldMap& map, const std::string& name) {
  auto it = map.find(name);
  return it == map.end() ? nullptr : &it->second;
}

}  // namespace

bool IsFramingHeader(std::string_view lowerName) {
  return lowerName == "content-length" || lowerName == "transfer-encoding" ||
         lowerName == "connection";
}

int32_t SendableStatus(int32_t status) { return status >= 100 && status <= 599 ? status : 500; }

// Later steps replace earlier ones by assignment, so a header in given wins over one computed
// here.
HttpFieldMap PlainResponseHeaders(const ResponseHeaderSettings& settings,
                                  const HttpFieldMap& requestHeaders, int32_t format,
                                  size_t bodyLength, const HttpFieldMap& given) {
  HttpFieldMap headers = {{"content-length", std::to_string(bodyLength)}};
  if (bodyLength != 0) headers["content-type"] = std::string(ContentTypeForFormat(format));
  // The CORS headers are computed before alt-svc and given are added, so names that come only from
  // those are not in the exposed list.
  for (auto& [name, value] : AddCorsHeaders(settings.allowedOrigins, requestHeaders, headers)) {
    headers[name] = value;
  }
  if (!settings.altSvcProtocols.empty()) {
    headers["alt-svc"] =
        AltSvcValue(settings.altSvcProtocols, std::nullopt, settings.localPort, true);
  }
  for (const auto& [name, value] : given) headers[ToLowerCopy(name)] = value;
  return headers;
}

// The reverse precedence of PlainResponseHeaders: the result's own headers go in first, and
// try_emplace then fills only the names still free.
HttpFieldMap ResultResponseHeaders(
    const ResponseHeaderSettings& settings, const HttpFieldMap& requestHeaders,
    const std::unordered_map<std::string, std::string>& resultHeaders, int32_t format,
    size_t bodyLength, bool streamed, std::string_view contentEncoding,
    std::string_view asyncLocation) {
  HttpFieldMap headers;
  for (const auto& [name, value] : resultHeaders) {
    std::string lower = ToLowerCopy(name);
    // Framing is decided below from streamed and bodyLength; a length set by the result could
    // contradict the body really sent, for example once it is compressed.
    if (IsFramingHeader(lower)) continue;
    headers[std::move(lower)] = value;
  }
  headers.try_emplace("content-type", ContentTypeForFormat(format));
  if (streamed) {
    headers.try_emplace("transfer-encoding", "chunked");
  } else {
    headers.try_emplace("content-length", std::to_string(bodyLength));
  }
  if (!contentEncoding.empty()) headers.try_emplace("content-encoding", contentEncoding);
  if (!asyncLocation.empty()) headers.try_emplace("location", asyncLocation);
  if (!settings.altSvcProtocols.empty() && headers.count("alt-svc") == 0) {
    headers["alt-svc"] =
        AltSvcValue(settings.altSvcProtocols, std::nullopt, settings.localPort, true);
  }
  if (!settings.cacheControl.empty()) headers.try_emplace("cache-control", settings.cacheControl);
  for (auto& [name, value] : AddCorsHeaders(settings.allowedOrigins, requestHeaders, headers)) {
    headers.try_emplace(name, value);
  }
  return headers;
}

// Also runs when Create fails: on the zeroed stream deflateEnd finds no state and returns an error
// without freeing anything.
ResponseCompressor::~ResponseCompressor() { deflateEnd(&stream_); }

std::unique_ptr<ResponseCompressor> ResponseCompressor::Create(int32_t level, int windowBits) {
  std::unique_ptr<ResponseCompressor> compressor(new ResponseCompressor());
  if (deflateInit2(&compressor->stream_, level, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    // Nothing to end: release without deflateEnd.
    compressor->stream_ = z_stream{};
    return nullptr;
  }
  compressor->windowBits_ = windowBits;
  return compressor;
}

// contentEncoding is read and written: a non-empty value on entry skips the negotiation, and an
// encoding other than gzip or deflate is cleared, with null returned.
std::unique_ptr<ResponseCompressor> CreateCompressor(const HttpFieldMap& requestHeaders,
                                                     std::string& contentEncoding, size_t length,
                                                     bool streamed, int32_t compressionLevel) {
  const std::string* accept = Find(requestHeaders, "accept-encoding");
  if ((streamed || length >= kMinCompressedBodyLength) && compressionLevel != 0 &&
      contentEncoding.empty() && accept != nullptr) {
    std::vector<QualityItem> items;
    ParseQualityList(items, *accept);
    std::map<std::string, float> quality;
    for (const QualityItem& item : items) quality[item.value] = item.q;
    auto q = [&](const char* name) -> std::optional<float> {
      auto it = quality.find(name);
      return it == quality.end() ? std::nullopt : std::optional<float>(it->second);
    };
    // Plain sending is the bar to beat: identity's q, else that of "*", else 0. With "gzip;q=0.5,
    // deflate;q=0.8" base is 0, g loses to d, and deflate is chosen; adding "identity;q=0.9"
    // leaves the body plain. On a tie gzip wins.
    float base = q("identity").value_or(q("*").value_or(0.0f));
    float g = q("gzip").value_or(0.0f);
    float d = q("deflate").value_or(0.0f);
    if (g > base && g >= d) {
      contentEncoding = "gzip";
    } else if (d > base && d >= g) {
      contentEncoding = "deflate";
    }
  }
  int windowBits = 0;
  if (contentEncoding == "gzip") {
    // zlib reads 31 as a 15-bit window with a gzip wrapper, 15 as the same window with a zlib
    // wrapper, and -15 as raw deflate without one.
    windowBits = 31;
  } else if (contentEncoding == "deflate") {
    const std::string* agent = Find(requestHeaders, "user-agent");
    windowBits = agent != nullptr && agent->find("; MSIE ") != std::string::npos ? -15 : 15;
  } else {
    contentEncoding.clear();
    return nullptr;
  }
  return ResponseCompressor::Create(compressionLevel, windowBits);
}

// Appends to output. Z_SYNC_FLUSH lets the client decode all bytes given so far; last ends the
// stream, after which the compressor takes no more input.
void CompressResponseBody(std::vector<uint8_t>& output, ResponseCompressor& compressor,
                          std::span<const uint8_t> bytes, bool last) {
  z_stream& stream = compressor.stream_;
  output.reserve(output.size() + bytes.size());
  stream.next_in = const_cast<Bytef*>(bytes.data());
  stream.avail_in = static_cast<uInt>(bytes.size());
  while (true) {
    size_t start = output.size();
    output.resize(start + kCompressionStep);
    // Taken anew each round, since the resize may have moved the buffer.
    stream.next_out = output.data() + start;
    stream.avail_out = static_cast<uInt>(kCompressionStep);
    int status = deflate(&stream, last ? Z_FINISH : Z_SYNC_FLUSH);
    size_t room = stream.avail_out;
    // Cuts the step back to what deflate wrote. A completely filled step means more may be
    // waiting, so the loop goes round again.
    output.resize(start + kCompressionStep - room);
    // Z_STREAM_END, an error, or all input taken and flushed.
    if (status != Z_OK || room != 0) break;
  }
  // The stream outlives this call but the caller's bytes may not, so no pointer to them is kept.
  stream.next_in = nullptr;
  stream.avail_in = 0;
}

void WriteChunk(std::vector<uint8_t>& output, std::span<const uint8_t> bytes, bool last) {
  // A zero-size chunk ends a chunked body, so an empty piece in mid-stream must write nothing. 26
  // bytes are framed as "1a", CRLF, the bytes, CRLF.
  if (bytes.empty() && !last) return;
  char size[24];
  int n = snprintf(size, sizeof size, "%zx\r\n", bytes.size());
  Append(output, std::string_view(size, static_cast<size_t>(n)));
  output.insert(output.end(), bytes.begin(), bytes.end());
  Append(output, "\r\n");
}

void WriteBodyChunk(std::vector<uint8_t>& output, ResponseCompressor* compressor,
                    std::span<const uint8_t> bytes, bool last) {
  if (compressor != nullptr) {
    std::vector<uint8_t> compressed;
    CompressResponseBody(compressed, *compressor, bytes, last);
    // Passes false even for the last piece: the compressor's closing bytes are an ordinary chunk,
    // and the end chunk is written once, below.
    WriteChunk(output, compressed, false);
  } else {
    WriteChunk(output, bytes, false);
  }
  if (last) Append(output, "0\r\n\r\n");
}

// budget limits the bytes read from source, not those written. Asked for 100 bytes, a source that
// gives 40 and has more to come yields one chunk, and the short read ends the call as Pending.
PumpResult PumpResponseBody(std::vector<uint8_t>& output, BodyStream& source,
                            ResponseCompressor* compressor, int32_t budget) {
  uint8_t buffer[kResponseReadStep];
  while (budget > 0) {
    uint32_t asked = std::min<uint32_t>(static_cast<uint32_t>(budget), kResponseReadStep);
    uint32_t length = asked;
    bool more = true;
    // Chunks already appended stay in output without an end chunk, so the client can tell that the
    // body was cut short.
    if (!source.Read(buffer, length, more)) return PumpResult::Failed;
    // Keeps the span inside buffer even if the source reports more than was asked.
    length = std::min(length, asked);
    WriteBodyChunk(output, compressor, {buffer, length}, false);
    if (!more) {
      WriteBodyChunk(output, compressor, {}, true);
      return PumpResult::Finished;
    }
    // A short read means the source has nothing more for now; stopping here avoids spinning on it.
    if (length < asked) break;
    budget -= static_cast<int32_t>(length);
  }
  return PumpResult::Pending;
}

// Writes the status number unchanged, even where ReasonPhrase falls back to another code's text.
// Escaping names and values keeps a line break in them from starting a new header.
void AppendResponseHead(std::vector<uint8_t>& output, int32_t status, const HttpFieldMap& headers) {
  std::string head;
  head.reserve(1024);
  head += "HTTP/1.1 ";
  head += std::to_string(status);
  head += ' ';
  head += ReasonPhrase(status);
  head += "\r\n";
  for (const auto& [name, value] : headers) {
    AppendHeaderText(head, name);
    head += ": ";
    AppendHeaderText(head, value);
    head += "\r\n";
  }
  head += "\r\n";
  Append(output, head);
}

// The order matters: an asynchronous call gives 202 even for method 7, and method 7 gives 201 even
// with an empty body.
int32_t DefaultSuccessStatus(bool asynchronous, uint32_t method, uint64_t bodyLength) {
  if (asynchronous) return 202;
  if (method == 7) return 201;
  return bodyLength != 0 ? 200 : 204;
}

// Returns only the additions and leaves responseHeaders alone, so each caller decides which side
// wins a clash.
HttpFieldMap AddCorsHeaders(const std::vector<std::string>& allowedOrigins,
                            const HttpFieldMap& requestHeaders,
                            const HttpFieldMap& responseHeaders) {
  static const std::set<std::string, std::less<>> kSafelisted = {
      "cache-control", "content-language", "content-type", "expires", "last-modified", "pragma"};
  HttpFieldMap added;
  std::string allowOrigin;
  if (!allowedOrigins.empty()) {
    const std::string* origin = Find(requestHeaders, "origin");
    bool any = false, matched = false;
    for (const std::string& entry : allowedOrigins) {
      if (entry == "*") any = true;
      if (origin != nullptr && entry == *origin) matched = true;
    }
    // With "a" and "b" allowed, origin "b" gets "b" back, while "c" or no origin gets "a", the
    // first entry. matched implies that origin is not null.
    allowOrigin = any ? "*" : matched ? *origin : allowedOrigins.front();
  }
  if (!allowOrigin.empty()) {
    // The value depends on the request's origin, so caches must keep the answers apart; "*" is the
    // same for everyone.
    if (allowOrigin != "*") added["vary"] = "origin";
    added["access-control-allow-origin"] = std::move(allowOrigin);
  }
  std::string expose;
  for (const auto& entry : responseHeaders) {
    // Browsers let scripts read these names without their being exposed.
    if (kSafelisted.count(entry.first) != 0) continue;
    if (!expose.empty()) expose += ", ";
    expose += entry.first;
  }
  if (!expose.empty()) added["access-control-expose-headers"] = std::move(expose);
  return added;
}

// For "h3" and "h2" on port 443 with no host and persist set: h3=":443", h2=":443"; persist=1. An
// empty list would leave only the persist part, so callers check for that first.
std::string AltSvcValue(const std::vector<std::string>& protocols,
                        std::optional<std::string_view> host, uint16_t port, bool persist) {
  std::string value;
  for (const std::string& protocol : protocols) {
    if (!value.empty()) value += ", ";
    value += protocol;
    value += "=\"";
    if (host) value += *host;
    value += ':';
    value += std::to_string(port);
    value += '"';
  }
  if (persist) value += "; persist=1";
  return value;
}

}  // namespace Kest
