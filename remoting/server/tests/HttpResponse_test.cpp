/*
 * The parts of an HTTP response are built and then read back or compared as text: the choice of
 * compression, compressed bodies, chunks, the head, the header sets and bodies pumped from a
 * stream. Writers append to a byte vector, so a test clears it between independent checks and
 * leaves it alone where calls build up one body. Round trips use zlib's inflate and the chunk
 * decoder of the request parser, so a wrong end marker fails as well as a wrong byte.
 */
#include "remoting/server/HttpResponse.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "remoting/server/Http1Parser.h"

namespace Kest {
namespace {

std::string Text(const std::vector<uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

std::span<const uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Inflates with the given window bits (31 gzip, 15 zlib, -15 raw).
std::string Inflate(const std::vector<uint8_t>& compressed, int windowBits) {
  // Zeroed fields make zlib use its own allocator and start without input; inflateInit2 reads
  // them, so this has to come first.
  z_stream stream{};
  EXPECT_EQ(inflateInit2(&stream, windowBits), Z_OK);
  // Z_FINISH in a single call needs room for the whole result. The bodies here are at most 40000
  // bytes, far below this 1 MiB.
  std::string out(1 << 20, '\0');
  stream.next_in = const_cast<Bytef*>(compressed.data());
  stream.avail_in = static_cast<uInt>(compressed.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  int status = inflate(&stream, Z_FINISH);
  // The stream end is reported only after the final block and, for gzip and zlib, a matching
  // checksum, so a body that was never finished fails here.
  EXPECT_EQ(status, Z_STREAM_END);
  out.resize(stream.total_out);
  inflateEnd(&stream);
  return out;
}

TEST(HttpResponseTest, CompressionNegotiation) {
  struct Case {
    const char* name;
    HttpFieldMap headers;
    size_t length;
    bool streamed;
    int32_t level;
    // The coding that the result already names before negotiation; empty if it names none.
    std::string preset;
    std::string encoding;
    // Zero means that no compressor is expected.
    int windowBits;
  };
  // Negotiation needs a level above 0 and, unless streamed, at least 1024 bytes. A coding named by
  // the result goes around both: "gzip" is applied to 10 bytes at level 0. A lone "*" selects
  // nothing.
  const Case cases[] = {
      {"gzip wins a tie",
       {{"accept-encoding", "gzip;q=0.5, deflate;q=0.5"}},
       1024,
       false,
       6,
       "",
       "gzip",
       31},
      {"identity preferred",
       {{"accept-encoding", "identity;q=1, gzip;q=0.5"}},
       4096,
       false,
       6,
       "",
       "",
       0},
      {"only any", {{"accept-encoding", "*;q=0.1"}}, 4096, false, 6, "", "", 0},
      {"1023 bytes stay plain", {{"accept-encoding", "gzip"}}, 1023, false, 6, "", "", 0},
      {"streamed at any length", {{"accept-encoding", "gzip"}}, 0, true, 6, "", "gzip", 31},
      {"level 0 negotiates nothing", {{"accept-encoding", "gzip"}}, 4096, false, 0, "", "", 0},
      {"no accept-encoding", {}, 4096, false, 6, "", "", 0},
      {"deflate zlib wrapper", {{"accept-encoding", "deflate"}}, 4096, false, 6, "", "deflate", 15},
      {"deflate raw for old agents",
       {{"accept-encoding", "deflate"}, {"user-agent", "Mozilla/4.0 (compatible; MSIE 6.0)"}},
       4096,
       false,
       6,
       "",
       "deflate",
       -15},
      {"result's own coding at level 0", {}, 10, false, 0, "gzip", "gzip", 31},
      {"unknown own coding dropped", {{"accept-encoding", "gzip"}}, 4096, false, 6, "br", "", 0},
      {"identity own coding", {{"accept-encoding", "gzip"}}, 4096, false, 6, "identity", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Goes in as the preset and comes back as the coding to announce; "br" comes back empty, so
    // the header cannot name a coding that was not applied.
    std::string encoding = c.preset;
    auto compressor = CreateCompressor(c.headers, encoding, c.length, c.streamed, c.level);
    EXPECT_EQ(encoding, c.encoding);
    ASSERT_EQ(compressor != nullptr, c.windowBits != 0);
    if (compressor) {
      EXPECT_EQ(compressor->WindowBits(), c.windowBits);
    }
  }
}

TEST(HttpResponseTest, CompressedBodiesInflate) {
  std::string body;
  // The numbers 0 to 999 appear in mixed order, five times over. That makes 19450 bytes, enough
  // for two pieces of at most 16384 below.
  for (int i = 0; i < 5000; ++i) body += std::to_string(i * 7919 % 1000) + ",";
  for (int windowBits : {31, 15, -15}) {
    SCOPED_TRACE(windowBits);
    auto whole = ResponseCompressor::Create(6, windowBits);
    ASSERT_NE(whole, nullptr);
    std::vector<uint8_t> out;
    CompressResponseBody(out, *whole, Bytes(body), true);
    EXPECT_EQ(Inflate(out, windowBits), body);

    // In pieces, as a streamed body is compressed: every piece flushes.
    auto pieces = ResponseCompressor::Create(1, windowBits);
    std::vector<uint8_t> streamed;
    for (size_t at = 0; at < body.size(); at += 16384) {
      CompressResponseBody(streamed, *pieces, Bytes(std::string_view(body).substr(at, 16384)),
                           false);
    }
    // No input is left, but without this last call the compressed stream would have no end and
    // Inflate would not reach Z_STREAM_END.
    CompressResponseBody(streamed, *pieces, {}, true);
    EXPECT_EQ(Inflate(streamed, windowBits), body);
  }
}

TEST(HttpResponseTest, ChunksAndHeads) {
  std::vector<uint8_t> out;
  // An empty piece must write nothing, because a chunk of size 0 would tell the receiver that the
  // body is over.
  WriteChunk(out, {}, false);
  EXPECT_TRUE(out.empty());
  std::string data(0x4000, 'x');
  WriteChunk(out, Bytes(data), false);
  // Chunk sizes are hexadecimal: 0x4000 is 16384 bytes.
  EXPECT_EQ(Text(out), "4000\r\n" + data + "\r\n");
  out.clear();
  WriteChunk(out, {}, true);
  EXPECT_EQ(Text(out), "0\r\n\r\n");

  out.clear();
  AppendResponseHead(out, 418, {{"content-length", "0"}});
  EXPECT_EQ(Text(out), "HTTP/1.1 418 Bad Request\r\ncontent-length: 0\r\n\r\n");

  out.clear();
  AppendResponseHead(out, 302, {{"location", "/a\r\nset-cookie: x=1"}, {"x\nb", "v\0w"}});
  std::string head = Text(out);
  // The line break inside the value is escaped, so "set-cookie" stays part of the location and
  // does not become a header of its own.
  EXPECT_NE(head.find("location: /a%0D%0Aset-cookie: x=1\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("x%0Ab: v\r\n"), std::string::npos) << head;
  // Only the status line, two header lines and the empty line end in CRLF.
  size_t lines = 0;
  for (size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) {
    ++lines;
  }
  EXPECT_EQ(lines, 4u);
  EXPECT_EQ(head.find('\n'), head.find("\r\n") + 1);
}

TEST(HttpResponseTest, DefaultSuccessStatus) {
  // With 2, a last argument of 0 turns 200 into 204, while with 7 it gives 201. A first argument
  // of true gives 202 even with 7.
  EXPECT_EQ(DefaultSuccessStatus(false, 2, 10), 200);
  EXPECT_EQ(DefaultSuccessStatus(false, 2, 0), 204);
  EXPECT_EQ(DefaultSuccessStatus(false, 7, 0), 201);
  EXPECT_EQ(DefaultSuccessStatus(true, 7, 10), 202);
}

TEST(HttpResponseTest, CorsHeaders) {
  struct Case {
    const char* name;
    std::vector<std::string> allowed;
    HttpFieldMap request;
    const char* allowOrigin;  // null: absent
    bool vary;
  };
  const Case cases[] = {
      {"any", {"*"}, {{"origin", "http://a"}}, "*", false},
      {"any among others", {"http://a", "*"}, {}, "*", false},
      {"local origin without request origin",
       {"http://127.0.0.1:5"},
       {},
       "http://127.0.0.1:5",
       true},
      {"second entry echoed", {"http://a", "http://b"}, {{"origin", "http://b"}}, "http://b", true},
      {"case-sensitive match",
       {"http://a", "http://b"},
       {{"origin", "http://B"}},
       "http://a",
       true},
      {"none allowed", {}, {{"origin", "http://a"}}, nullptr, false},
  };
  HttpFieldMap response = {{"content-type", "application/json"},
                           {"cache-control", "no-store"},
                           {"content-length", "10"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpFieldMap added = AddCorsHeaders(c.allowed, c.request, response);
    if (c.allowOrigin == nullptr) {
      EXPECT_EQ(added.count("access-control-allow-origin"), 0u);
    } else {
      EXPECT_EQ(added["access-control-allow-origin"], c.allowOrigin);
    }
    EXPECT_EQ(added.count("vary"), c.vary ? 1u : 0u);
    EXPECT_EQ(added["access-control-expose-headers"], "content-length");
  }
  // With nothing but a content type there is no name to expose, so the header is left out
  // altogether and not sent empty.
  EXPECT_EQ(
      AddCorsHeaders({"*"}, {}, {{"content-type", "x"}}).count("access-control-expose-headers"),
      0u);
}

TEST(HttpResponseTest, AltSvc) {
  // Without a host the quotes hold just the port, which means the same host. The persist mark is
  // added once, after the last protocol.
  EXPECT_EQ(AltSvcValue({"h2", "h3"}, std::nullopt, 8443, true),
            "h2=\":8443\", h3=\":8443\"; persist=1");
  EXPECT_EQ(AltSvcValue({"h2"}, "localhost", 1, false), "h2=\"localhost:1\"");
}

}  // namespace
}  // namespace Kest

namespace Kest {
namespace {

// In order: allowed origins, protocols to advertise, the cache-control default and the port. The
// empty protocol list is why no alt-svc header appears in the tests that use these settings.
const ResponseHeaderSettings kHostSettings = {{"*"}, {}, "no-store", 0};

TEST(ResponseHeadersTest, ResultOfAPlainJsonCall) {
  HttpFieldMap headers = ResultResponseHeaders(kHostSettings, {}, {}, 1, 22, false, "", "");
  // The whole map is compared, so an unexpected extra header fails too.
  EXPECT_EQ(headers, (HttpFieldMap{{"content-type", "application/json"},
                                   {"content-length", "22"},
                                   {"cache-control", "no-store"},
                                   {"access-control-allow-origin", "*"},
                                   {"access-control-expose-headers", "content-length"}}));
}

TEST(ResponseHeadersTest, ResultHeadersWinAndStreamsAreChunked) {
  ResponseHeaderSettings settings = {{"http://127.0.0.1:5"}, {"h2"}, "no-store", 5};
  HttpFieldMap headers =
      ResultResponseHeaders(settings, {}, {{"Cache-Control", "max-age=5"}, {"X-Id", "7"}}, 2, 0,
                            true, "gzip", "http://127.0.0.1:5/async/v1/status/9");
  EXPECT_EQ(headers["cache-control"], "max-age=5");
  EXPECT_EQ(headers["x-id"], "7");
  EXPECT_EQ(headers["content-type"], "application/x-yaml");
  EXPECT_EQ(headers["transfer-encoding"], "chunked");
  // A chunked body marks its own end, so a length must not be sent beside transfer-encoding.
  EXPECT_EQ(headers.count("content-length"), 0u);
  EXPECT_EQ(headers["content-encoding"], "gzip");
  EXPECT_EQ(headers["location"], "http://127.0.0.1:5/async/v1/status/9");
  EXPECT_EQ(headers["alt-svc"], "h2=\":5\"; persist=1");
  EXPECT_EQ(headers["access-control-allow-origin"], "http://127.0.0.1:5");
  EXPECT_EQ(headers["vary"], "origin");
  std::string expose = headers["access-control-expose-headers"];
  // Searching for each name separately keeps the test independent of the order in which they are
  // listed.
  for (const char* name :
       {"x-id", "transfer-encoding", "content-encoding", "location", "alt-svc"}) {
    EXPECT_NE(expose.find(name), std::string::npos) << name;
  }
  EXPECT_EQ(expose.find("cache-control"), std::string::npos);
  EXPECT_EQ(expose.find("content-type"), std::string::npos);
}

TEST(ResponseHeadersTest, PlainAnswers) {
  HttpFieldMap error = PlainResponseHeaders(kHostSettings, {}, 1, 80,
                                            {{"WWW-Authenticate", "Basic realm=\"KestRemoting\""}});
  EXPECT_EQ(error["content-length"], "80");
  EXPECT_EQ(error["content-type"], "application/json");
  EXPECT_EQ(error["www-authenticate"], "Basic realm=\"KestRemoting\"");
  // Unlike a result, a plain answer does not take over the cache-control default of the settings.
  EXPECT_EQ(error.count("cache-control"), 0u);
  EXPECT_EQ(error["access-control-allow-origin"], "*");

  HttpFieldMap empty = PlainResponseHeaders(kHostSettings, {}, 3, 0, {{"allow", "GET"}});
  EXPECT_EQ(empty["content-length"], "0");
  // An empty body has no type to declare, but its length of 0 is still sent so that the client
  // does not wait for a body.
  EXPECT_EQ(empty.count("content-type"), 0u);
  EXPECT_EQ(empty["allow"], "GET");
}

}  // namespace
}  // namespace Kest

namespace Kest {
namespace {

// A source of a fixed text, given out in reads of at most maxRead bytes; it
// fails after failAfter bytes when set.
class TextSource : public BodyStream {
 public:
  TextSource(std::string text, uint32_t maxRead, size_t failAfter = SIZE_MAX)
      : text_(std::move(text)), maxRead_(maxRead), failAfter_(failAfter) {}
  // On entry length is the room in the buffer, on return the bytes copied. The end is reported
  // together with the last bytes, not by an extra empty read. A failed read leaves length and more
  // untouched.
  bool Read(uint8_t* buffer, uint32_t& length, bool& more) override {
    // Tested before copying, so a read that starts below the limit succeeds even if it runs past
    // it; the next one fails.
    if (at_ >= failAfter_) return false;
    length = static_cast<uint32_t>(std::min<size_t>({length, maxRead_, text_.size() - at_}));
    std::copy_n(text_.data() + at_, length, buffer);
    at_ += length;
    more = at_ < text_.size();
    ++reads;
    return true;
  }
  uint64_t Size() override { return text_.size(); }
  int reads = 0;

 private:
  std::string text_;
  uint32_t maxRead_;
  size_t failAfter_;
  size_t at_ = 0;
};

// The text depends on the size alone, and a shorter body is the beginning of a longer one:
// Body(10) is "0 1 2 3 4 ". The short read test relies on this.
std::string Body(size_t size) {
  std::string body;
  for (size_t i = 0; body.size() < size; ++i) body += std::to_string(i % 977) + " ";
  body.resize(size);
  return body;
}

TEST(StreamedBodyTest, ChunksOfAtMost16384BytesAndALastChunk) {
  std::string body = Body(40000);
  TextSource source(body, UINT32_MAX);
  std::vector<uint8_t> out;
  int pumps = 0;
  PumpResult result = PumpResult::Pending;
  // The bound on pumps turns a body that never finishes into a failed test instead of an endless
  // loop.
  while (result == PumpResult::Pending && pumps < 10) {
    size_t before = out.size();
    result = PumpResponseBody(out, source, nullptr, 65535);
    // One pump moves at most the budget (plus framing).
    EXPECT_LE(out.size() - before, 65535u + 64u);
    ++pumps;
  }
  ASSERT_EQ(result, PumpResult::Finished);
  EXPECT_EQ(pumps, 1);
  std::string wire = Text(out);
  EXPECT_TRUE(wire.ends_with("\r\n0\r\n\r\n"));
  std::string decoded;
  ChunkedBody chunked =
      DecodeChunkedBody(std::span<const uint8_t>(out), kResponseReadStep, &decoded);
  ASSERT_EQ(chunked.status, ChunkedStatus::Complete);
  EXPECT_EQ(decoded, body);
}

TEST(StreamedBodyTest, ShortReadsEndAPumpAndFailuresEndTheBody) {
  TextSource slow(Body(100), 10);
  std::vector<uint8_t> out;
  // The source hands out 10 bytes where more were asked for. The pump takes this as nothing
  // further being ready and returns after one read, with most of its budget unused.
  EXPECT_EQ(PumpResponseBody(out, slow, nullptr, 65535), PumpResult::Pending);
  EXPECT_EQ(slow.reads, 1);
  EXPECT_EQ(Text(out), "a\r\n" + Body(10) + "\r\n");

  // The first read delivers 16384 bytes and the second one fails.
  TextSource failing(Body(100000), UINT32_MAX, 16384);
  out.clear();
  EXPECT_EQ(PumpResponseBody(out, failing, nullptr, 65535), PumpResult::Failed);
  // Without the last chunk the receiver can tell that the body was cut off and does not take it
  // for complete.
  EXPECT_FALSE(Text(out).ends_with("0\r\n\r\n"));
}

TEST(StreamedBodyTest, CompressedStreamInflates) {
  std::string body = Body(40000);
  TextSource source(body, 5000);
  auto compressor = ResponseCompressor::Create(6, 31);
  std::vector<uint8_t> out;
  // The loop condition does the work. Reads of 5000 bytes need eight rounds for 40000 bytes if
  // each short read ends a pump, so 20 leaves a margin.
  for (int i = 0;
       i < 20 && PumpResponseBody(out, source, compressor.get(), 65535) == PumpResult::Pending;
       ++i) {
  }
  std::string decoded;
  ChunkedBody chunked = DecodeChunkedBody(std::span<const uint8_t>(out), 65536, &decoded);
  ASSERT_EQ(chunked.status, ChunkedStatus::Complete);
  // The chunks are removed first and the content inflated after that, the reverse of the order in
  // which the pump applied them.
  EXPECT_EQ(Inflate(std::vector<uint8_t>(decoded.begin(), decoded.end()), 31), body);
}

}  // namespace
}  // namespace Kest
