/*
 * Checks the HTTP/1 reading functions on bytes held in memory, with no connection involved. They
 * are tested in the order a request passes through them: finding the end of the head, splitting it
 * into request line and headers, deciding from the headers how the body is framed, then decoding
 * the length or the chunks. Throughout, input that is merely incomplete must be told apart from
 * input that is wrong, so many cases are cut short at every possible byte.
 */
#include "remoting/server/Http1Parser.h"

#include <gtest/gtest.h>

#include <string_view>

namespace Kest {
namespace {

// A view and not a copy, so the text must outlive the call that reads it. A temporary string
// passed directly, as in some tests below, lives until the end of that statement.
std::span<const uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Passed as the largest allowed chunk size; the case with hex 10001 is 65537, one byte above it.
constexpr uint64_t kBufferSize = 65536;

TEST(Http1ParserTest, HeadIsFoundOnlyOnceTheEmptyLineIsBuffered) {
  std::string request = "GET /a HTTP/1.1\r\nHost: x\r\n\r\nNEXT";
  // Leaves out the four bytes of NEXT, which belong to whatever follows. The length of the head
  // includes the empty line itself.
  size_t headLength = request.size() - 4;
  // Every prefix that stops short of the empty line waits for more.
  for (size_t cut = 0; cut < headLength; ++cut) {
    SCOPED_TRACE(cut);
    EXPECT_EQ(ScanRequestHead(Bytes(std::string_view(request).substr(0, cut))).status,
              HeadScanStatus::NeedMore);
  }
  // Bytes after the empty line must not change the answer, however many of them are already
  // buffered.
  for (size_t cut = headLength; cut <= request.size(); ++cut) {
    HeadScan scan = ScanRequestHead(Bytes(std::string_view(request).substr(0, cut)));
    ASSERT_EQ(scan.status, HeadScanStatus::Found);
    EXPECT_EQ(scan.headLength, headLength);
  }
}

TEST(Http1ParserTest, HeadLimitIs16383Bytes) {
  // Exactly 16383 bytes ending with the empty line.
  std::string fits = "GET / HTTP/1.1\r\nX: ";
  // The start takes 19 bytes and the end 4, so 16383 - 19 - 4 = 16360 letters fill the head to
  // exactly the limit.
  fits += std::string(kMaxRequestHeadBytes - fits.size() - 4, 'a') + "\r\n\r\n";
  ASSERT_EQ(fits.size(), kMaxRequestHeadBytes);
  HeadScan scan = ScanRequestHead(Bytes(fits));
  EXPECT_EQ(scan.status, HeadScanStatus::Found);
  EXPECT_EQ(scan.headLength, fits.size());

  // As many bytes as the limit allows, but no empty line among them, so waiting for more cannot
  // help.
  std::string tooLong(kMaxRequestHeadBytes, 'a');
  EXPECT_EQ(ScanRequestHead(Bytes(tooLong)).status, HeadScanStatus::TooLarge);
  // An empty line just past the window is not seen.
  EXPECT_EQ(ScanRequestHead(Bytes(tooLong + "\r\n\r\n")).status, HeadScanStatus::TooLarge);
  // One byte below the limit the answer changes back to waiting, which fixes the border from both
  // sides.
  tooLong.pop_back();
  EXPECT_EQ(ScanRequestHead(Bytes(tooLong)).status, HeadScanStatus::NeedMore);
}

// The head is passed without its closing empty line. Method and target are kept as written, so
// "get" stays in lower case and an unknown method is no error at this stage.
TEST(Http1ParserTest, RequestLines) {
  struct Case {
    const char* name;
    std::string_view head;
    RequestHeadError error;
    const char* method;
    const char* target;
  };
  using namespace std::string_view_literals;
  // Cases with a NUL need the sv suffix: a plain literal converted to string_view would end at the
  // first NUL, and the test would check a shorter text. The case "GET\r\nbroken" has two faults
  // and must report the header, since headers are judged before the request line.
  const Case cases[] = {
      {"plain", "GET /a?b=1 HTTP/1.1\r\nHost: x", RequestHeadError::None, "GET", "/a?b=1"},
      {"http 1.0", "get / HTTP/1.0", RequestHeadError::None, "get", "/"},
      {"unknown method kept", "PROPFIND /x HTTP/1.1", RequestHeadError::None, "PROPFIND", "/x"},
      {"http 2", "GET / HTTP/2.0", RequestHeadError::InvalidRequestLine, "", ""},
      {"two blanks", "GET  / HTTP/1.1", RequestHeadError::InvalidRequestLine, "", ""},
      {"two parts", "GET /", RequestHeadError::InvalidRequestLine, "", ""},
      {"empty", "", RequestHeadError::InvalidRequestLine, "", ""},
      {"header without colon", "GET / HTTP/1.1\r\nbroken", RequestHeadError::InvalidHeaders, "",
       ""},
      {"headers checked first", "GET\r\nbroken", RequestHeadError::InvalidHeaders, "", ""},
      // A line another reader would end or cut elsewhere, a name that is no
      // token, a method that is no token.
      {"blank before the colon", "GET / HTTP/1.1\r\nContent-Length : 5",
       RequestHeadError::InvalidHeaders, "", ""},
      {"tab before the colon", "GET / HTTP/1.1\r\nContent-Length\t: 5",
       RequestHeadError::InvalidHeaders, "", ""},
      {"empty name", "GET / HTTP/1.1\r\n: 5", RequestHeadError::InvalidHeaders, "", ""},
      {"bare LF in a value", "GET / HTTP/1.1\r\nX-A: 1\nContent-Length: 5",
       RequestHeadError::InvalidHeaders, "", ""},
      {"bare CR in a value", "GET / HTTP/1.1\r\nX-A: 1\rB", RequestHeadError::InvalidHeaders,
       "", ""},
      {"NUL in a value", "GET / HTTP/1.1\r\nX-A: 1\0B"sv, RequestHeadError::InvalidHeaders, "",
       ""},
      {"NUL in a folded line", "GET / HTTP/1.1\r\nX-A: 1\r\n \0"sv,
       RequestHeadError::InvalidHeaders, "", ""},
      {"LF in the method", "GE\nT / HTTP/1.1", RequestHeadError::InvalidRequestLine, "", ""},
      {"control character in the method", "GE\x01T / HTTP/1.1",
       RequestHeadError::InvalidRequestLine, "", ""},
      {"separator in the method", "GE(T / HTTP/1.1", RequestHeadError::InvalidRequestLine, "",
       ""},
      {"NUL in the target", "GET /a\0b HTTP/1.1"sv, RequestHeadError::InvalidRequestLine, "",
       ""},
      {"CR in the target", "GET /a\rb HTTP/1.1", RequestHeadError::InvalidRequestLine, "", ""},
      {"token characters in the method", "M-1!#$%&'*+.^_`|~ / HTTP/1.1", RequestHeadError::None,
       "M-1!#$%&'*+.^_`|~", "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RequestHead head;
    ASSERT_EQ(ParseRequestHead(c.head, head), c.error);
    // The method and target are compared for accepted heads only, so the rejected cases leave them
    // empty in the table.
    if (c.error != RequestHeadError::None) continue;
    EXPECT_EQ(head.methodText, c.method);
    EXPECT_EQ(head.target, c.target);
  }
  RequestHead head;
  // Header names are stored in lower case. A line starting with a blank or tab continues the value
  // before it, and the break and the tab become one space: "1" and "more" give "1 more".
  ASSERT_EQ(ParseRequestHead("POST / HTTP/1.1\r\nContent-Length: 3\r\nX-A: 1\r\n\tmore", head),
            RequestHeadError::None);
  EXPECT_EQ(head.headers["content-length"], "3");
  EXPECT_EQ(head.headers["x-a"], "1 more");
}

// hasBody is true as soon as content-length or transfer-encoding is present, whatever its value,
// even an empty coding. Having both is an error also for identity.
TEST(Http1ParserTest, FramingHeaders) {
  struct Case {
    const char* name;
    HttpFieldMap headers;
    FramingError error;
    bool hasBody, chunked, closeRequested, expectContinue;
  };
  const Case cases[] = {
      {"none", {}, FramingError::None, false, false, false, false},
      {"continue any case",
       {{"expect", "100-Continue"}, {"content-length", "1"}},
       FramingError::None,
       true,
       false,
       false,
       true},
      {"other expect",
       {{"expect", "200-ok"}},
       FramingError::UnsupportedExpect,
       false,
       false,
       false,
       false},
      {"gzip coding",
       {{"transfer-encoding", "gzip"}},
       FramingError::UnsupportedTransferEncoding,
       true,
       false,
       false,
       false},
      {"chunked", {{"transfer-encoding", "Chunked"}}, FramingError::None, true, true, false, false},
      {"identity", {{"transfer-encoding", "identity"}}, FramingError::None, true, false, false,
       false},
      {"content-length and transfer-encoding",
       {{"transfer-encoding", "chunked"}, {"content-length", "3"}},
       FramingError::ConflictingFraming,
       true,
       false,
       false,
       false},
      {"content-length and identity",
       {{"transfer-encoding", "identity"}, {"content-length", "3"}},
       FramingError::ConflictingFraming,
       true,
       false,
       false,
       false},
      {"empty coding", {{"transfer-encoding", ""}}, FramingError::None, true, false, false, false},
      {"close", {{"connection", "close"}}, FramingError::None, false, false, true, false},
      {"Close does not close",
       {{"connection", "Close"}},
       FramingError::None,
       false,
       false,
       false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RequestFraming framing;
    ASSERT_EQ(CheckFramingHeaders(c.headers, framing), c.error);
    // Compared before the early continue, because hasBody must be right even when the framing is
    // refused. The remaining flags are checked for accepted framing only.
    EXPECT_EQ(framing.hasBody, c.hasBody);
    if (c.error != FramingError::None) continue;
    EXPECT_EQ(framing.chunked, c.chunked);
    EXPECT_EQ(framing.closeRequested, c.closeRequested);
    EXPECT_EQ(framing.expectContinue, c.expectContinue);
  }
}

TEST(Http1ParserTest, ContentLength) {
  // Starts at a value that none of the accepted texts produce, so a call that wrote nothing would
  // be noticed.
  uint64_t length = 1;
  EXPECT_TRUE(ParseContentLength("65537", length));
  EXPECT_EQ(length, 65537u);
  EXPECT_TRUE(ParseContentLength("0", length));
  EXPECT_EQ(length, 0u);
  // At least one digit, and digits alone: HTTP/2 values come without blanks.
  EXPECT_FALSE(ParseContentLength("", length));
  EXPECT_FALSE(ParseContentLength("5 ", length));
  EXPECT_FALSE(ParseContentLength("12abc", length));
  EXPECT_FALSE(ParseContentLength("-1", length));
  EXPECT_FALSE(ParseContentLength("5, 5", length));
  // More digits than 64 bits can hold is still a well-formed length. It is clamped to UINT64_MAX
  // and does not wrap round to a small number, so a later comparison with a size limit sees it as
  // too large.
  EXPECT_TRUE(ParseContentLength("99999999999999999999999", length));
  EXPECT_EQ(length, UINT64_MAX);
}

// The body is compared for complete cases only and stays empty in the others.
struct ChunkedCase {
  const char* name;
  std::string wire;
  ChunkedStatus status;
  std::string body;
};

// Decodes the whole wire text, then checks that every shorter prefix of a
// complete body waits for more instead of failing or completing.
void ExpectChunked(const ChunkedCase& c) {
  SCOPED_TRACE(c.name);
  std::string body;
  ChunkedBody decoded = DecodeChunkedBody(Bytes(c.wire), kBufferSize, &body);
  // A failed ASSERT leaves this helper and not the calling test, so the remaining cases still run.
  ASSERT_EQ(decoded.status, c.status);
  if (c.status != ChunkedStatus::Complete) return;
  EXPECT_EQ(body, c.body);
  EXPECT_EQ(decoded.decodedLength, c.body.size());
  // Runs up to consumed and not to the end of the wire text, since everything from there on is
  // complete.
  for (size_t cut = 0; cut < decoded.consumed; ++cut) {
    SCOPED_TRACE(cut);
    // A marker that must survive: while the body is incomplete the output is left untouched, so a
    // caller can retry with more bytes and the same string.
    std::string partial = "kept";
    ChunkedBody prefix =
        DecodeChunkedBody(Bytes(std::string_view(c.wire).substr(0, cut)), kBufferSize, &partial);
    ASSERT_EQ(prefix.status, ChunkedStatus::NeedMore);
    EXPECT_EQ(partial, "kept");
  }
}

TEST(Http1ParserTest, ChunkedBodies) {
  // Sizes are hexadecimal, so "A" announces ten bytes. Twenty F digits exceed 64 bits and must be
  // refused instead of wrapping to a size that fits. Sizes above the limit are refused from the
  // size line alone, without waiting for the data.
  const ChunkedCase cases[] = {
      {"one chunk", "5\r\nhello\r\n0\r\n\r\n", ChunkedStatus::Complete, "hello"},
      {"extension", "5;name=v\r\nhello\r\n0;x\r\n\r\n", ChunkedStatus::Complete, "hello"},
      {"two chunks upper hex", "A\r\n0123456789\r\n1\r\n!\r\n0\r\n\r\n", ChunkedStatus::Complete,
       "0123456789!"},
      {"empty body", "0\r\n\r\n", ChunkedStatus::Complete, ""},
      {"trailers", "3\r\nabc\r\n0\r\nX-Sum: 1\r\n\r\n", ChunkedStatus::Complete, "abc"},
      {"chunk above the buffer", "10001\r\n", ChunkedStatus::Invalid, ""},
      {"huge size", "FFFFFFFFFFFFFFFFFFFF\r\n", ChunkedStatus::Invalid, ""},
      {"no size", "\r\n\r\n", ChunkedStatus::Invalid, ""},
      {"junk after size", "5x\r\nhello\r\n0\r\n\r\n", ChunkedStatus::Invalid, ""},
      {"size line without lf", "5\rXhello\r\n0\r\n\r\n", ChunkedStatus::Invalid, ""},
      {"trailer without colon", "0\r\nbroken\r\n\r\n", ChunkedStatus::Invalid, ""},
      {"missing last chunk", "5\r\nhello\r\n", ChunkedStatus::NeedMore, ""},
  };
  for (const ChunkedCase& c : cases) ExpectChunked(c);
}

TEST(Http1ParserTest, ChunkedBodyStopsAtItsEndAndReportsTrailers) {
  std::string wire = "5\r\nhello\r\n0\r\nX-Sum: 1\r\n\r\nGET / HTTP/1.1\r\n\r\n";
  // A null body is accepted and gives the framing without the decoded bytes.
  ChunkedBody decoded = DecodeChunkedBody(Bytes(wire), kBufferSize, nullptr);
  ASSERT_EQ(decoded.status, ChunkedStatus::Complete);
  // consumed covers the last chunk, the trailers and their empty line, so the next request on the
  // connection starts exactly there.
  EXPECT_EQ(wire.substr(decoded.consumed), "GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(decoded.trailers["x-sum"], "1");
}

// Walks through the pieces by hand. The data "abc" starts at offset 3, the next chunk at 8, the
// trailers at 11, and the end is 13. Each step starts from the next offset of the one before.
TEST(Http1ParserTest, ChunkFramesOneAtATime) {
  std::string wire = "3\r\nabc\r\n0\r\n\r\n";
  ChunkFrame first = ParseChunk(Bytes(wire), 0, kBufferSize);
  ASSERT_EQ(first.status, ChunkStatus::Data);
  EXPECT_EQ(wire.substr(first.dataOffset, first.size), "abc");
  ChunkFrame last = ParseChunk(Bytes(wire), first.next, kBufferSize);
  ASSERT_EQ(last.status, ChunkStatus::Last);
  // Needed even without trailers, because the empty line that closes the body still has to be
  // read.
  TrailerScan trailers = ScanChunkTrailers(Bytes(wire), last.next);
  ASSERT_EQ(trailers.status, ChunkedStatus::Complete);
  EXPECT_EQ(trailers.end, wire.size());
  // The chunk limit is inclusive.
  EXPECT_EQ(ParseChunk(Bytes("10\r\n"), 0, 16).status, ChunkStatus::NeedMore);
  EXPECT_EQ(ParseChunk(Bytes("11\r\n"), 0, 16).status, ChunkStatus::Invalid);
}

}  // namespace
}  // namespace Kest
