// The range attempt's receiving side fed with bytes: response headers, the
// multipart parser and the placement into the range buffers, with every
// body whole, one byte at a time and split at every offset.
#include <gtest/gtest.h>

#include <atomic>

#include "patcher/base/FailureCode.h"
#include "patcher/download/MultipartByterangesParser.h"
#include "patcher/download/RangeRequestState.h"
#include "patcher/download/tests/RangeCases.h"

namespace Kest {
namespace {

using PatcherTesting::RecordingCallback;
using RangeTesting::RangeCase;
using RangeTesting::RangeOutcome;

// Takes the three digits after "HTTP/1.1 ", which is nine characters long; a head with any other
// prefix length would be misread.
int32_t StatusOf(const std::string& head) { return std::stoi(head.substr(9, 3)); }

// Called once per response, so twice for a redirect: OnResponseStart marks the point from which
// the headers of the previous hop no longer count.
void FeedHead(RangeAttempt& attempt, const std::string& head) {
  attempt.OnResponseStart(StatusOf(head));
  for (const auto& [name, value] : RangeTesting::HeaderPairs(head)) attempt.OnHeader(name, value);
}

// Runs the case with the body cut at the given offsets (ascending).
RangeOutcome RunCase(const RangeCase& c, const std::vector<size_t>& cuts) {
  RangeOutcome outcome = RangeTesting::MakeOutcome(c);
  RecordingCallback log;
  auto attempt = RangeTesting::MakeAttempt(outcome, log);
  if (!c.redirectHead.empty()) FeedHead(*attempt, c.redirectHead);
  FeedHead(*attempt, c.head);
  size_t from = 0;
  // The cuts are the ends of the pieces, with the body's own end added last: a 5-byte body cut at
  // 2 is fed as bytes 0-1 and then 2-4.
  std::vector<size_t> ends = cuts;
  ends.push_back(c.body.size());
  for (size_t end : ends) {
    // An end that does not advance, such as that of an empty body, would only give an empty piece.
    if (end <= from) continue;
    // A refusal ends the feeding, as it ends the transfer in the HTTP client.
    if (!attempt->OnData(c.body.data() + from, end - from)) break;
    from = end;
  }
  HttpClient::Response response;
  // The transfer is reported as successful even after a refusal. That does no harm, since Conclude
  // looks at the attempt's recorded failure before it looks at the response.
  response.ok = true;
  response.status = StatusOf(c.head);
  response.bytesDownloaded = c.body.size();
  RangeTesting::Conclude(outcome, *attempt, response, log);
  return outcome;
}

TEST(RangeCodecTest, EveryCaseGivesTheSameResultHoweverTheBodyIsCut) {
  for (const RangeCase& c : RangeTesting::RangeCases()) {
    SCOPED_TRACE(c.name);
    RangeTesting::ExpectOutcome(c, RunCase(c, {}));
    // One-byte pieces force the parser to carry its state over at every position of delimiters and
    // headers.
    std::vector<size_t> everyByte;
    for (size_t i = 1; i < c.body.size(); ++i) everyByte.push_back(i);
    RangeTesting::ExpectOutcome(c, RunCase(c, everyByte));
    // Two pieces, with the split moving through the whole body, so that each CR LF, delimiter and
    // header line is divided once at every place while the rest arrives in one go.
    for (size_t cut = 1; cut < c.body.size(); ++cut) {
      const RangeOutcome outcome = RunCase(c, {cut});
      if (::testing::Test::HasFailure()) {
        ADD_FAILURE() << "cut at " << cut;
        return;
      }
      RangeTesting::ExpectOutcome(c, outcome);
    }
  }
}

TEST(RangeCodecTest, ShortSuccessfulResponseNamesTheAttemptInItsMessage) {
  // The case "short single range", which asks for 5 + 20 = 25 bytes and gets the first 5.
  const RangeCase& c = RangeTesting::RangeCases()[1];
  RangeOutcome outcome = RangeTesting::MakeOutcome(c);
  RecordingCallback log;
  auto attempt = RangeTesting::MakeAttempt(outcome, log, "http://cdn.test/bundles/A.bundle");
  // The two added headers feed the message: the CDN name is given in lower case, and the Cf-Ray
  // value follows the attempt's own ID as 7/ray-1.
  FeedHead(*attempt, c.head + "X-Kest-Cdn: My-CDN\r\nCf-Ray: ray-1\r\n");
  ASSERT_TRUE(attempt->OnData(c.body.data(), c.body.size()));
  HttpClient::Response response;
  response.ok = true;
  response.bytesDownloaded = 5;
  const Failure failure = attempt->CheckCompletion(
      response, {GetRemoteRequestId(attempt->Headers()), IdentifyCdn(attempt->Headers()), 1.25, 3});
  EXPECT_EQ(failure.code, FailureCode::DownloadedCorruptData);
  EXPECT_EQ(std::string(failure.GetMessage()),
            "Error making 25-byte 2-range request with ID 7/ray-1 to server 127.0.0.1 from CDN "
            "my-cdn over connection 2 for URL http://cdn.test/bundles/A.bundle after 1.250 secs, "
            "5 downloaded bytes and 3 retries: Server only sent 5 of the requested bytes");
  EXPECT_EQ(PatcherTesting::DescribeField(failure.properties, "writtenBytes"), "3:5");
}

TEST(RangeCodecTest, NoBodyMeansNothingWritten) {
  const RangeCase& c = RangeTesting::RangeCases()[1];
  RangeOutcome outcome = RangeTesting::MakeOutcome(c);
  RecordingCallback log;
  auto attempt = RangeTesting::MakeAttempt(outcome, log);
  // Only the head arrives and OnData is never called, so the completion check must cope with an
  // attempt that has not started on a body.
  FeedHead(*attempt, c.head);
  HttpClient::Response response;
  response.ok = true;
  const Failure failure = attempt->CheckCompletion(response, {});
  EXPECT_THAT(failure.GetMessage(), ::testing::EndsWith("Server only sent 0 of the requested bytes"));
}

TEST(RangeCodecTest, DataEventsCountWrittenAndReceivedBytes) {
  const RangeCase& c = RangeTesting::RangeCases()[0];  // the whole file for two ranges
  RangeOutcome outcome = RangeTesting::MakeOutcome(c);
  RecordingCallback log;
  auto attempt = RangeTesting::MakeAttempt(outcome, log);
  FeedHead(*attempt, c.head);
  // Bytes 0 to 504 hold the whole first range and the first 5 bytes of the second (500-504), hence
  // 10 written of 505 received. The remaining 495 bytes bring the other 15.
  ASSERT_TRUE(attempt->OnData(c.body.data(), 505));
  ASSERT_TRUE(attempt->OnData(c.body.data() + 505, 495));
  const auto records = log.Records();
  // One event for each OnData call, with running totals and not the amounts of that call.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message,
            "Downloaded 10 of the requested 25 bytes for request with ID 7 over connection 2 for "
            "URL http://cdn.test/b");
  EXPECT_EQ(PatcherTesting::DescribeField(records[0].fields, "receivedBytes"), "3:505");
  EXPECT_EQ(PatcherTesting::DescribeField(records[0].fields, "verbosity_int"), "2:2");
  EXPECT_EQ(PatcherTesting::DescribeField(records[1].fields, "writtenBytes"), "3:25");
}

// What follows the last requested byte: a short tail is read, so that a
// connection stays usable and a small file sent whole is reported whole; a
// long one ends the transfer, and the attempt is done all the same.
TEST(RangeCodecTest, BodyPastTheRequestedBytesIsReadOnlyUpToItsBound) {
  const std::string ok206 = "HTTP/1.1 206 Partial Content\r\n";
  const std::string multipart = ok206 + "Content-Type: multipart/byteranges; boundary=KB0123\r\n";
  const std::string file = RangeTesting::RemoteFile();
  // Twice the bound, so a tail that has to be refused is refused well before it runs out.
  const std::string endless(2 * RangeAttempt::kMaxBytesPastRanges, '\0');
  // Dropping the last 4 bytes, "--" and CR LF, leaves the body right after a boundary. The tail
  // then decides what it was: "--" makes it the closing delimiter, while CR LF opens a further
  // part.
  const std::string parts =
      RangeTesting::MultipartBody("KB0123", {{"Content-Range: bytes 10-14/1000", file.substr(10, 5)}});
  struct Case {
    const char* name;
    std::string head;
    std::string ranges;  // the body up to the last requested byte
    std::string tail;    // what the server sends after it
    bool ends;           // OnData refuses the tail before its end
    bool ignored;        // range_request_ignored is emitted
  };
  // The two flags are independent. An endless epilogue ends the transfer but belongs to no part,
  // so no ignored event is due; the rest of a small file is range data that nobody asked for, yet
  // short enough to be read to its end.
  const Case cases[] = {
      {"closing delimiter of a multipart body", multipart, parts.substr(0, parts.size() - 4), "--\r\n",
       false, false},
      {"rest of a small file sent whole", "HTTP/1.1 200 OK\r\n", file.substr(0, 15), file.substr(15),
       false, true},
      {"a range with an endless body", ok206 + "Content-Range: bytes 10-14/*\r\n", file.substr(10, 5),
       endless, true, true},
      {"an endless epilogue after the closing delimiter", multipart, parts, endless, true, false},
      {"endless parts nobody asked for", multipart, parts.substr(0, parts.size() - 4),
       "\r\nContent-Range: bytes 100-999999999/1000000000\r\n\r\n" + endless, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RangeOutcome outcome;
    outcome.buffers.push_back(std::make_unique<char[]>(5));
    outcome.ranges.push_back({10, 5, outcome.buffers.back().get()});
    RecordingCallback log;
    auto attempt = RangeTesting::MakeAttempt(outcome, log);
    FeedHead(*attempt, c.head);
    ASSERT_TRUE(attempt->OnData(c.ranges.data(), c.ranges.size()));
    // All 5 bytes are in place before any of the tail is fed, so whatever happens from here on
    // concerns surplus data only.
    ASSERT_EQ(attempt->Written(), 5u);
    size_t fed = 0;
    bool refused = false;
    while (fed < c.tail.size()) {
      // Blocks of 4,096 bytes, and `fed` counts only those accepted, which is why it can be held
      // against the bound below.
      const size_t n = std::min<size_t>(4096, c.tail.size() - fed);
      if (!attempt->OnData(c.tail.data() + fed, n)) {
        refused = true;
        break;
      }
      fed += n;
    }
    EXPECT_EQ(refused, c.ends);
    EXPECT_EQ(attempt->EndedPastRanges(), c.ends);
    EXPECT_LE(fed, RangeAttempt::kMaxBytesPastRanges);
    // Stopping at the bound is not an error: EndedPastRanges tells it apart from a failure, which
    // would leave a message.
    EXPECT_FALSE(attempt->Result().HasMessage()) << attempt->Result().GetMessage();
    // The client reports an aborted transfer; the bytes are all there.
    HttpClient::Response response;
    // Curl reports code 23, a write error, when the data callback refuses a block. The completion
    // check must still accept the attempt, because all requested bytes were written.
    response.ok = !c.ends;
    response.curlCode = c.ends ? 23 : 0;
    response.status = StatusOf(c.head);
    RangeTesting::Conclude(outcome, *attempt, response, log);
    EXPECT_EQ(outcome.message, "");
    EXPECT_EQ(std::string(outcome.buffers[0].get(), 5), file.substr(10, 5));
    EXPECT_EQ(outcome.ignoredReceived != 0, c.ignored) << outcome.ignoredReceived;
    // The refusal is final: a single byte more is turned down as well.
    if (c.ends) EXPECT_FALSE(attempt->OnData("x", 1));
  }
}

TEST(RangeCodecTest, AFailedAttemptRefusesLaterData) {
  const RangeCase& c = RangeTesting::RangeCases()[4];  // part without Content-Range
  RangeOutcome outcome = RangeTesting::MakeOutcome(c);
  RecordingCallback log;
  auto attempt = RangeTesting::MakeAttempt(outcome, log);
  FeedHead(*attempt, c.head);
  EXPECT_FALSE(attempt->OnData(c.body.data(), c.body.size()));
  // The failure sticks: bytes that would be harmless by themselves are refused too, and the first
  // error's code is still there afterwards.
  EXPECT_FALSE(attempt->OnData("\r\n", 2));
  EXPECT_EQ(attempt->Result().code, FailureCode::DownloadedCorruptData);
}

// The parser alone: header block errors and limits.
Failure ParseAll(const std::string& body, std::vector<std::string>* parts = nullptr) {
  // Feeds the whole body in one call to a parser for boundary "B". The callback may run several
  // times for one part, so its data is appended by part number; the empty Failure it returns tells
  // the parser to go on. Without a `parts` list only the parser's own verdict matters.
  MultipartByterangesParser parser(
      "B", [&](uint32_t part, const MultipartByterangesParser::PartHeaders& headers,
               const char* data, size_t length, bool final) {
        if (parts != nullptr) {
          if (parts->size() <= part) parts->resize(part + 1);
          (*parts)[part].append(data, length);
        }
        return Failure();
      });
  return parser.Feed(body.data(), body.size());
}

TEST(MultipartParserTest, RejectsBrokenHeaderBlocks) {
  struct Case {
    const char* name;
    std::string body;
    const char* message;  // "" = parses
  };
  // After a boundary only CR LF or "--" may follow, so "--Bxx" and bare LF line ends are refused.
  // The last two bodies are valid: a value is split off at the first colon, names may repeat in
  // another case, and a part may have no data.
  const Case cases[] = {
      {"name without colon", "--B\r\nContent-Range\r\n\r\nx\r\n--B--", "Incomplete part header"},
      {"CR without LF after a line", "--B\r\n\rX\r\n\r\nx", "Invalid part header block"},
      {"CR without LF in a value", "--B\r\nA: b\rc\r\n\r\nx", "Invalid part header"},
      {"empty name", "--B\r\n: b\r\n\r\nx\r\n--B--", "Invalid part header name or value"},
      {"blank value", "--B\r\nA:  \r\n\r\nx\r\n--B--", "Invalid part header name or value"},
      {"junk after the boundary", "--Bxx", "Invalid multipart body"},
      {"LF line ends", "--B\nA: b\n\nx\n--B--", "Invalid multipart body"},
      {"a second CR LF before the first delimiter", "\r\n\r\n--B\r\n\r\nx\r\n--B--",
       "Invalid multipart boundary"},
      {"value with a colon, repeated names", "--B\r\nA: 1\r\na: x:y\r\n\r\nx\r\n--B--", ""},
      {"empty part", "--B\r\n\r\n\r\n--B--", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Failure failure = ParseAll(c.body);
    EXPECT_EQ(std::string(failure.HasMessage() ? failure.GetMessage() : ""), c.message);
    if (failure.HasMessage()) {
      EXPECT_EQ(failure.code, FailureCode::DownloadedCorruptData);
    }
  }
}

TEST(MultipartParserTest, DelimiterLookalikesStayInThePart) {
  std::vector<std::string> parts;
  // Lookalikes at every position of a long scan, then one more after them.
  std::string data;
  // Each piece misses something of the real delimiter, CR LF and --B: a dash, the LF, the CR, the
  // boundary or the line start. The 0 to 6 added x's shift the pieces from round to round, so that
  // they meet the scan at different offsets.
  for (int i = 0; i < 40; ++i) data += "a\r\n-B\r--B\n--B\r\n--\r\n-\rX--B\r\n-XB" + std::string(i % 7, 'x');
  // The data ends in CR LF and one dash, and the true delimiter follows directly. The parser must
  // give up the half match without losing the start of the real one.
  data += "a\r\n-B\r--B\n--B\r\n--\r\n-";
  EXPECT_FALSE(ParseAll("--B\r\n\r\n" + data + "\r\n--B\r\n\r\nz\r\n--B--", &parts).HasMessage());
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0], data);
  EXPECT_EQ(parts[1], "z");
}

TEST(MultipartParserTest, HugePartHeaderFailsWithinItsLimit) {
  // 10 MB of one header value, in blocks as the HTTP client gives them.
  std::string body = "--B\r\nX-Big: ";
  body.append(10 * 1024 * 1024, 'h');
  MultipartByterangesParser parser(
      "B", [](uint32_t, const MultipartByterangesParser::PartHeaders&, const char*, size_t, bool) {
        return Failure();
      });
  Failure failure;
  size_t fed = 0;
  // The loop stops at the first failure, and `fed` is the offset at which the last block began.
  // Without a limit on the header block, the parser would have to hold all 10 MB while waiting for
  // the end of the line.
  for (size_t at = 0; at < body.size() && !failure.HasMessage(); at += 16384) {
    failure = parser.Feed(body.data() + at, std::min<size_t>(16384, body.size() - at));
    fed = at;
  }
  EXPECT_STREQ(failure.GetMessage(), "Invalid part header block");
  EXPECT_LE(fed, 2 * MultipartByterangesParser::kMaxPartHeaderBlock);
}

TEST(MultipartParserTest, BlocksLargerThanTheBufferAreTakenInTurns) {
  std::vector<std::string> parts;
  // Far more data than one buffer holds, made only of LF, a character that also occurs in the
  // delimiter, so the scan cannot skip it as plainly unrelated.
  const std::string big(200000, '\n');
  EXPECT_FALSE(ParseAll("--B\r\n\r\n" + big + "\r\n--B--\r\n", &parts).HasMessage());
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0], big);
}

TEST(MultipartParserTest, PartBytesAfterAHeaderBlockComeStraightFromTheBlock) {
  // Two parts in one block, as the HTTP client hands them over: only a
  // header block's neighbourhood may pass through the parser's buffer.
  const std::string first(40000, 'a'), second(20000, 'b');
  const std::string body = "--B\r\nContent-Range: bytes 0-39999/90000\r\n\r\n" + first +
                           "\r\n--B\r\nContent-Range: bytes 50000-69999/90000\r\n\r\n" + second +
                           "\r\n--B--\r\n";
  std::string parts;
  size_t buffered = 0;
  MultipartByterangesParser parser(
      "B", [&](uint32_t, const MultipartByterangesParser::PartHeaders&, const char* data,
               size_t length, bool) {
        parts.append(data, length);
        // A pointer outside the body's own storage means that the bytes were copied through the
        // parser's buffer first. The bound allows one header step for each of the two parts,
        // against 60,000 bytes of data.
        if (data < body.data() || data >= body.data() + body.size()) buffered += length;
        return Failure();
      });
  EXPECT_FALSE(parser.Feed(body.data(), body.size()).HasMessage());
  EXPECT_EQ(parts, first + second);
  EXPECT_LE(buffered, 2 * MultipartByterangesParser::kHeaderStep);
}

TEST(RangePlacementTest, PositionNeverWrapsOntoARange) {
  char buffer[4] = {};
  const RangeBuffer ranges[] = {{0, 4, buffer}};
  // The data starts 2 below the largest position, so three bytes fit. If the position then wrapped
  // to 0, "defg" would end up in the buffer; instead it stays at the maximum while all 8 bytes
  // count as received.
  RangeRequestState state(ranges, ContentRange{UINT64_MAX - 2, UINT64_MAX, 0}, "");
  state.Append("abcdefgh", 8);
  EXPECT_EQ(state.Written(), 0u);
  EXPECT_EQ(state.Received(), 8u);
  EXPECT_EQ(state.Position(), UINT64_MAX);
  EXPECT_EQ(std::string(buffer, 4), std::string(4, '\0'));
}

TEST(RangePlacementTest, SkipsGapsAndFillsEachRange) {
  char a[3] = {};
  char b[2] = {};
  const RangeBuffer ranges[] = {{2, 3, a}, {8, 2, b}};
  // An empty ContentRange places the first byte at offset 0. Of the 12 bytes, 2-4 go to the first
  // buffer and 8-9 to the second; those before, between and after are counted as received only.
  RangeRequestState state(ranges, ContentRange{}, "");
  state.Append("0123456789AB", 12);
  EXPECT_EQ(std::string(a, 3), "234");
  EXPECT_EQ(std::string(b, 2), "89");
  EXPECT_EQ(state.Written(), 5u);
  EXPECT_EQ(state.Received(), 12u);
  EXPECT_EQ(state.Position(), 12u);
}

// With a published length per range: it grows over the bytes in place from
// the range's start only, and a later attempt leaves the bytes below it as
// they are (a reader may hold them) while counting them as written.
TEST(RangePlacementTest, PublishesEachRangesPrefixAndKeepsItAcrossAttempts) {
  char a[3] = {};
  char b[4] = {};
  std::atomic<uint64_t> filledA{0};
  std::atomic<uint64_t> filledB{0};
  const RangeBuffer ranges[] = {{2, 3, a, &filledA}, {8, 4, b, &filledB}};
  {
    RangeRequestState first(ranges, ContentRange{}, "");
    // Offsets 0 to 3 reach only the first two bytes of a, which starts at 2, so its published
    // length is 2 and not 4.
    first.Append("0123", 4);
    EXPECT_EQ(filledA.load(), 2u);
    // Offset 4 completes a, and offsets 8 and 9 are the first two of b's four bytes. This is the
    // state that the second attempt finds.
    first.Append("456789", 6);
    EXPECT_EQ(filledA.load(), 3u);
    EXPECT_EQ(filledB.load(), 2u);
  }
  // The next attempt sends other bytes: those published stay, the rest are
  // taken. Its first piece lies wholly below a's published prefix.
  RangeRequestState second(ranges, ContentRange{}, "");
  // Of "abc" only the c falls into a, at offset 2. It is not stored, as a is published in full,
  // but it counts as written.
  second.Append("abc", 3);
  // Offsets 3 to 11: d and e belong to a and i and j to b's published half, so they are counted
  // and not stored. Only k and l, at 10 and 11, are new, which gives "89kl" and 3 + 4 = 7 bytes
  // written.
  second.Append("defghijkl", 9);
  EXPECT_EQ(std::string(a, 3), "234");
  EXPECT_EQ(std::string(b, 4), "89kl");
  EXPECT_EQ(second.Written(), 7u);
  EXPECT_EQ(filledA.load(), 3u);
  EXPECT_EQ(filledB.load(), 4u);

  // Parts out of order: the tail placed first is not published until the
  // bytes before it are, and then only up to what was placed in order.
  char c[6] = {};
  std::atomic<uint64_t> filledC{0};
  const RangeBuffer one[] = {{0, 6, c, &filledC}};
  RangeRequestState parts(one, ContentRange{}, "");
  const MultipartByterangesParser::PartHeaders tail{{"content-range", "bytes 3-5/6"}};
  const MultipartByterangesParser::PartHeaders head{{"content-range", "bytes 0-2/6"}};
  // Bytes 3-5 are in the buffer now, but publishing them would tell a reader that bytes 0-2 were
  // there as well.
  EXPECT_FALSE(parts.OnPart(0, tail, "DEF", 3).HasMessage());
  EXPECT_EQ(filledC.load(), 0u);
  EXPECT_FALSE(parts.OnPart(1, head, "ABC", 3).HasMessage());
  // The length goes to 3 and not to 6 although the buffer is full: it counts the bytes placed in
  // order from the start, and the tail came too early for that. Written() counts both parts.
  EXPECT_EQ(filledC.load(), 3u);
  EXPECT_EQ(std::string(c, 6), "ABCDEF");
  EXPECT_EQ(parts.Written(), 6u);
}

}  // namespace
}  // namespace Kest
