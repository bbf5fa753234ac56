/*
 * Raw bytes go into an Http1RequestReader and come out as a log of short text entries, which the
 * tests compare with an expected list. Feed appends bytes and runs Parse, which takes a head, then
 * a body or a stream, until the reader wants more bytes, the sink is full or the reader has
 * stopped. The head and body live in the fixture because a request can span several Feed calls,
 * and Parse then resumes in the middle of it. The log must not depend on how the bytes were cut
 * up.
 */
#include "remoting/server/Http1RequestReader.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace Kest {
namespace {

constexpr uint32_t kBufferSize = 65536;
// The 413 of a request past the 64 KiB buffer.
const std::string kTooLarge =
    "Content length is too large: a request takes at most 65536 bytes (over HTTP/1.1 its head "
    "and body together); send a smaller body";

// The span only points into the text, so the text has to outlive it.
std::span<const uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// A sink with a fixed amount of room, as a pipe that nobody reads.
class TestSink : public RequestBodySink {
 public:
  explicit TestSink(uint32_t room) : room_(room) {}
  // Only undrained bytes take up room, so Drain gives the full room back. Write never stores more
  // than this, which keeps the subtraction from wrapping below zero.
  uint32_t WritableSize() override { return room_ - static_cast<uint32_t>(data.size()); }
  // Takes what fits and returns that count, possibly 0; the caller has to keep the rest and offer
  // it again.
  uint32_t Write(const void* bytes, uint32_t count) override {
    count = std::min(count, WritableSize());
    data.append(static_cast<const char*>(bytes), count);
    return count;
  }
  void Drain() { drained += data, data.clear(); }
  std::string data;
  std::string drained;

 private:
  uint32_t room_;
};

// Drives a reader as the transport does: every complete request becomes
// "METHOD target body" (or "status message" for an error answer, "continue"
// for the interim answer) in the log.
class ReaderFixture : public ::testing::Test {
 public:
  // A stopped reader makes Parse return at once, so a table of cases needs a new one for each
  // case. The drained text, head_ and body_ keep their old values.
  void Reset() {
    reader_ = std::make_unique<Http1RequestReader>(kBufferSize);
    sink_.data.clear();
    log_.clear();
  }

  void Feed(std::string_view bytes) {
    reader_->Append(Bytes(bytes));
    Parse();
  }

  // Feeds text in pieces of the given size.
  void FeedInPieces(std::string_view text, size_t piece) {
    // The last piece may be shorter, since substr clips at the end of the text.
    for (size_t at = 0; at < text.size(); at += piece) Feed(text.substr(at, piece));
  }

  void Parse() {
    // One Feed may complete several requests, so the loop goes on until a status says to wait or
    // the reader stops.
    while (!reader_->IsStopped()) {
      // A stream left open by an earlier call comes first: the next bytes belong to its body and
      // not to a new head.
      if (reader_->IsStreaming()) {
        if (reader_->FeedStream(sink_) == Http1RequestReader::StreamStatus::Open) return;
        // A stream that is no longer open has either ended or failed, and only IsStopped tells
        // these apart. The entry shows what is still in the sink, without the drained part.
        log_.push_back(reader_->IsStopped() ? "stream failed" : "streamed " + sink_.data);
        continue;
      }
      Http1RequestReader::Failure failure;
      // When an earlier call ran out of bytes inside the body, the reader still holds the head.
      // Parsing then goes on with the body, using the head_ filled at that time.
      if (!reader_->HasHead()) {
        auto status = reader_->ReadHead(head_, framing_, failure);
        if (status == Http1RequestReader::Status::NeedMore) return;
        if (status == Http1RequestReader::Status::Failed) {
          // A failure does not have to end the connection, so the loop condition decides whether
          // the next request is still read.
          log_.push_back(Answer(failure));
          continue;
        }
        if (head_.target == "/missing") {
          // Answered before the body: 404.
          log_.push_back("404 " + head_.target);
          reader_->SkipBody();
          continue;
        }
      }
      bool sendContinue = false;
      Http1RequestReader::Status status;
      if (head_.target == "/stream") {
        status = reader_->StartStream(sendContinue, failure);
      } else {
        // The headers are passed along because trailers after a chunked body are added to them.
        status = reader_->ReadBody(body_, head_.headers, sendContinue, failure);
      }
      // Logged before the NeedMore return, since the interim answer is due just when the body has
      // not arrived yet.
      if (sendContinue) log_.push_back("continue");
      if (status == Http1RequestReader::Status::NeedMore) return;
      if (status == Http1RequestReader::Status::Failed) {
        // A stream that has just started logs nothing here; the next round of the loop feeds it
        // and logs its end.
        log_.push_back(Answer(failure));
      } else if (!reader_->IsStreaming()) {
        log_.push_back(head_.methodText + " " + head_.target + " " + body_);
      }
    }
  }

  static std::string Answer(const Http1RequestReader::Failure& failure) {
    return std::to_string(failure.status) + " " + std::string(failure.message);
  }

  std::unique_ptr<Http1RequestReader> reader_ = std::make_unique<Http1RequestReader>(kBufferSize);
  TestSink sink_{kBufferSize};
  RequestHead head_;
  RequestFraming framing_;
  std::string body_;
  std::vector<std::string> log_;
};

// The ways a request can end: no body, a length of 5, chunks of 3 and 2 bytes with an extension
// and a trailer, and an HTTP/1.0 request without headers.
const std::string kPipelined =
    "GET /a HTTP/1.1\r\nHost: x\r\n\r\n"
    "POST /b HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello"
    "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3;x=1\r\nabc\r\n2\r\nde\r\n0\r\n"
    "X-Sum: 5\r\n\r\n"
    "DELETE /d HTTP/1.0\r\n\r\n";
// The blank at the end of the GET and DELETE entries is followed by an empty body, so "DELETE /d "
// also shows that "abcde" did not stay in body_.
const std::vector<std::string> kPipelinedLog = {"GET /a ", "POST /b hello", "POST /c abcde",
                                                "DELETE /d "};

TEST_F(ReaderFixture, PipelinedRequestsWhole) {
  Feed(kPipelined);
  EXPECT_EQ(log_, kPipelinedLog);
  EXPECT_EQ(reader_->Buffered(), 0u);
}

TEST_F(ReaderFixture, PipelinedRequestsOneByteAtATime) {
  FeedInPieces(kPipelined, 1);
  EXPECT_EQ(log_, kPipelinedLog);
}

// The cut runs from 1 to size - 1, so neither part is empty and each border between two bytes is
// tried once.
TEST(ReaderSplitTest, PipelinedRequestsSplitAtEveryOffset) {
  for (size_t cut = 1; cut < kPipelined.size(); ++cut) {
    SCOPED_TRACE(cut);
    // TestBody is pure virtual in the gtest base class, so a fixture created by hand has to
    // override it. A new one per cut starts with an empty reader and log.
    struct Split : ReaderFixture {
      void TestBody() override {}
    } fixture;
    fixture.Feed(std::string_view(kPipelined).substr(0, cut));
    fixture.Feed(std::string_view(kPipelined).substr(cut));
    ASSERT_EQ(fixture.log_, kPipelinedLog);
  }
}

TEST_F(ReaderFixture, RequestsWrappingAroundTheBufferEnd) {
  // A buffer a little larger than the largest request: over three rounds the
  // requests wrap around its end at many offsets.
  for (size_t piece = 1; piece <= 13; ++piece) {
    SCOPED_TRACE(piece);
    // The largest request takes 82 bytes. At most 81 of them wait unfinished, and a further piece
    // of 13 makes 94, which still fits in 96. Three rounds push 528 bytes through.
    reader_ = std::make_unique<Http1RequestReader>(96);
    log_.clear();
    std::vector<std::string> expected;
    for (int round = 0; round < 3; ++round) {
      FeedInPieces(kPipelined, piece);
      expected.insert(expected.end(), kPipelinedLog.begin(), kPipelinedLog.end());
    }
    EXPECT_EQ(log_, expected);
  }
}

TEST_F(ReaderFixture, TrailersJoinTheRequestHeaders) {
  Feed("POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-Sum: 5\r\n\r\n");
  EXPECT_EQ(head_.headers["x-sum"], "5");
}

TEST_F(ReaderFixture, ErrorAnswers) {
  struct Case {
    const char* name;
    std::string request;
    std::vector<std::string> log;
    bool stopped;
  };
  // Added behind a bad request, this one shows up in the log only if the reader still knows where
  // the bad request ends.
  const std::string next = "GET /next HTTP/1.1\r\n\r\n";
  // The limits are crossed narrowly: a length of 65536 fails because its 42-byte head brings the
  // total to 65578, and the chunk size 10001 is hexadecimal for 65537.
  const Case cases[] = {
      {"head without end",
       std::string(kMaxRequestHeadBytes, 'a'),
       {"400 Couldn't find end of request headers"},
       true},
      {"header without colon",
       "GET / HTTP/1.1\r\nbad\r\n\r\n" + next,
       {"400 Invalid headers"},
       true},
      {"request line", "GET / HTTP/2.0\r\n\r\n" + next, {"400 Invalid request line"}, true},
      // The peer may hold the body back: the bytes after the head are
      // neither body nor request for sure.
      {"expect with a known body stops",
       "POST / HTTP/1.1\r\nExpect: x\r\nContent-Length: 22\r\n\r\n" + next + next,
       {"417 Unsupported Expect header value"},
       true},
      {"coding with unknown length stops",
       "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n",
       {"501 Unsupported transfer encoding"},
       true},
      {"coding with a length is refused",
       "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabc" + next,
       {"400 Invalid headers"},
       true},
      {"expect without a body",
       "GET / HTTP/1.1\r\nExpect: 100-continuex\r\n\r\n" + next,
       {"417 Unsupported Expect header value", "GET /next "},
       false},
      // A length that is not one number: the body's end is unknown.
      {"length not a number",
       "POST / HTTP/1.1\r\nContent-Length: 12abc\r\n\r\n",
       {"400 Content length not found"},
       true},
      {"empty length", "POST / HTTP/1.1\r\nContent-Length:\r\n\r\n" + next,
       {"400 Content length not found"}, true},
      {"blank length", "POST / HTTP/1.1\r\nContent-Length: \t \r\n\r\n" + next,
       {"400 Content length not found"}, true},
      {"list of equal lengths",
       "POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc" + next,
       {"400 Content length not found"}, true},
      {"signed length", "POST / HTTP/1.1\r\nContent-Length: +3\r\n\r\nabc" + next,
       {"400 Content length not found"}, true},
      {"length of a streamed body not a number",
       "POST /stream HTTP/1.1\r\nContent-Length: 3x\r\n\r\nabc",
       {"400 Content length not found"}, true},
      // Blanks around a field value are not part of it.
      {"length with blanks around it",
       "POST /b HTTP/1.1\r\nContent-Length: \t3 \t\r\n\r\nabc" + next,
       {"POST /b abc", "GET /next "}, false},
      {"length above the buffer",
       "POST / HTTP/1.1\r\nContent-Length: 65537\r\n\r\n",
       {"413 " + kTooLarge},
       true},
      {"head and body above the buffer",
       "POST / HTTP/1.1\r\nContent-Length: 65536\r\n\r\n",
       {"413 " + kTooLarge},
       true},
      {"chunk above the buffer",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n10001\r\n",
       {"400 Invalid chunked body"},
       true},
      {"no size",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nx\r\n",
       {"400 Invalid chunked body"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    Feed(c.request);
    EXPECT_EQ(log_, c.log);
    EXPECT_EQ(reader_->IsStopped(), c.stopped);
    if (c.stopped) {
      // With no free space reported, a transport that asks for it has no reason to read further
      // bytes after the stop.
      EXPECT_EQ(reader_->FreeSpace(), 0u);
    }
  }
}

TEST_F(ReaderFixture, LargestBodyThatFitsWithItsHead) {
  // This head is 42 bytes long, and 42 + 65494 = 65536 fills the buffer to the last byte.
  std::string head = "POST / HTTP/1.1\r\nContent-Length: 65494\r\n\r\n";
  std::string request = head + std::string(65494, 'b');
  ASSERT_EQ(request.size(), kBufferSize);
  FeedInPieces(request, 4096);
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_EQ(body_.size(), 65494u);
}

TEST_F(ReaderFixture, ChunkedBodyFillingTheBufferFails) {
  std::string request = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Each chunk takes 6 + 4096 + 2 = 4104 bytes. After the 47-byte head 15 of them fit, giving
  // 61607 bytes, and the remaining 3929 are digits of a size line without an end. The buffer is
  // then full with the body unfinished, so waiting for more could not help.
  std::string chunk = "1000\r\n" + std::string(0x1000, 'c') + "\r\n";
  while (request.size() + chunk.size() < kBufferSize) request += chunk;
  request += std::string(kBufferSize - request.size(), '1');
  Feed(request);
  EXPECT_EQ(log_, std::vector<std::string>{"400 Invalid chunked body"});
}

TEST_F(ReaderFixture, ContinueIsAnsweredOncePerRequest) {
  std::string head = "PUT /u HTTP/1.1\r\nExpect: 100-Continue\r\nContent-Length: 3\r\n\r\n";
  Feed(head);
  Feed("a");
  Feed("b");
  EXPECT_EQ(log_, std::vector<std::string>{"continue"});
  // The second request arrives together with its whole body and still gets its own "continue". The
  // value matches although it is written "100-Continue".
  Feed("c" + head + "xyz");
  EXPECT_EQ(log_, (std::vector<std::string>{"continue", "PUT /u abc", "continue", "PUT /u xyz"}));
}

TEST_F(ReaderFixture, BodyOfAnEarlyAnswerIsNotParsedAsARequest) {
  // The body looks like a request; it arrives after the answer.
  std::string body = "GET /smuggled HTTP/1.1\r\n\r\n";
  // Of the 26 body bytes 10 come with the head and 16 in the next Feed, so the reader has to
  // remember across calls how much is left to skip.
  Feed("POST /missing HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
       body.substr(0, 10));
  Feed(body.substr(10) + "GET /next HTTP/1.1\r\n\r\n");
  EXPECT_EQ(log_, (std::vector<std::string>{"404 /missing", "GET /next "}));
  EXPECT_FALSE(reader_->IsStopped());

  // A chunked body cannot be skipped without reading it: stop.
  Feed("POST /missing HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + body);
  EXPECT_TRUE(reader_->IsStopped());
}

TEST_F(ReaderFixture, StreamedBodyByLengthWaitsForRoom) {
  TestSink small(4);
  // Replaces the roomy sink of the fixture with one that holds 4 bytes. Of the 7 body bytes that
  // follow, "456" has to wait in the reader.
  std::swap(sink_, small);
  Feed("POST /stream HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123456");
  EXPECT_EQ(sink_.data, "0123");
  sink_.Drain();
  Feed("789GET /next HTTP/1.1\r\n\r\n");
  EXPECT_EQ(sink_.data, "4567");
  sink_.Drain();
  // No new bytes are needed here: "89" and the next request are already buffered and only room was
  // missing, so Parse is called without Feed.
  Parse();
  EXPECT_EQ(sink_.drained + sink_.data, "0123456789");
  EXPECT_EQ(log_, (std::vector<std::string>{"streamed 89", "GET /next "}));
}

TEST_F(ReaderFixture, LastChunkOfAStreamKeepsTheNextRequest) {
  std::string request =
      "POST /stream HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\nhello\r\n6\r\n world\r\n0\r\nX-T: 1\r\n\r\n"
      "GET /next HTTP/1.1\r\n\r\n";
  // Whole, bytewise and in sevens: the stream must end exactly after the empty line behind its
  // trailer, or the start of the next request would be lost.
  for (size_t piece : {request.size(), size_t{1}, size_t{7}}) {
    SCOPED_TRACE(piece);
    Reset();
    FeedInPieces(request, piece);
    EXPECT_EQ(log_, (std::vector<std::string>{"streamed hello world", "GET /next "}));
  }
}

TEST_F(ReaderFixture, BrokenStreamFramingFailsTheStream) {
  Feed("POST /stream HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\nzz\r\n");
  EXPECT_EQ(log_, std::vector<std::string>{"stream failed"});
  // The first chunk reached the sink before the bad size "zz" was read, so whoever reads the sink
  // has to expect a partial body.
  EXPECT_EQ(sink_.data, "hello");
  EXPECT_TRUE(reader_->IsStopped());
}

}  // namespace
}  // namespace Kest
