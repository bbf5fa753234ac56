// The Range header, Content-Range values and multipart boundaries.
#include "patcher/download/RangeRequest.h"

#include <gtest/gtest.h>

#include "patcher/base/FailureCode.h"

namespace Kest {
namespace {

// The buffer pointer stays null because the expected headers depend on offset and size alone.
std::vector<RangeBuffer> Ranges(std::initializer_list<std::pair<uint64_t, uint64_t>> pairs) {
  std::vector<RangeBuffer> ranges;
  for (const auto& [offset, size] : pairs) ranges.push_back({offset, size, nullptr});
  return ranges;
}

TEST(RangeHeaderTest, MergesAdjacentRangesInRequestOrder) {
  // A range ends at offset + size - 1, as HTTP byte ranges are inclusive. 0+100 and 100+50 touch
  // and join into 0-149, while 300+10 lies past a gap and stays separate as 300-309.
  EXPECT_EQ(BuildRangeHeader(Ranges({{0, 100}, {100, 50}, {300, 10}})), "bytes=0-149,300-309");
  EXPECT_EQ(BuildRangeHeader(Ranges({{10, 5}})), "bytes=10-14");
  EXPECT_EQ(BuildRangeHeader(Ranges({{0, 100}, {100, 50}})), "bytes=0-149");
  // Neither sorted nor checked.
  EXPECT_EQ(BuildRangeHeader(Ranges({{500, 20}, {10, 5}})), "bytes=500-519,10-14");
  // The end is still below the uint64 maximum of 18446744073709551615, but the numbers would come
  // out wrong if they passed through a signed type or a double.
  EXPECT_EQ(BuildRangeHeader(Ranges({{18446744073709551000ull, 10}})),
            "bytes=18446744073709551000-18446744073709551009");
  // No ranges gives no text at all, not a bare "bytes=".
  EXPECT_EQ(BuildRangeHeader({}), "");
}

TEST(ContentRangeTest, AcceptsExactlyTheByteRangeForms) {
  struct Case {
    const char* text;
    bool valid;
    ContentRange range;
  };
  // A total of 0 stands for "*", the unknown size. Blanks pass before a number but not after the
  // total. 18446744073709551616 is one past the uint64 maximum: wrapped to 0 it would read as a
  // plausible 0-1/2, so that row catches a missing overflow check.
  const Case cases[] = {
      {"bytes 0-9/10", true, {0, 9, 10}},
      {"bytes 10-14/1000", true, {10, 14, 1000}},
      {"bytes 5-9/*", true, {5, 9, 0}},
      {"bytes 5-9/*junk", true, {5, 9, 0}},
      {"bytes  7- 8/ 9", true, {7, 8, 9}},
      {"bytes 18446744073709551615-18446744073709551615/*", true,
       {18446744073709551615ull, 18446744073709551615ull, 0}},
      {"bytes=0-9/10", false, {}},
      {"Bytes 0-9/10", false, {}},
      {"bytes 0-9/10x", false, {}},
      {"bytes 0-9/10 ", false, {}},
      {"bytes 0-9", false, {}},
      {"bytes 0-9/", false, {}},
      {"bytes -9/10", false, {}},
      {"bytes */10", false, {}},
      {"bytes 9-1/10", false, {}},
      {"bytes +1-2/3", false, {}},
      {"bytes 18446744073709551616-1/2", false, {}},
      {"bytes 1-2/123456789012345678901234567890", false, {}},
      {"bytes 123456789012345678901234567890-1/2", false, {}},
      {"", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = ParseContentRange(c.text);
    // ASSERT leaves the test on a mismatch, so the lines below never read a value out of a failure
    // or the reverse.
    ASSERT_EQ(parsed.IsFailure(), !c.valid);
    if (c.valid) {
      EXPECT_EQ(parsed.GetValue().first, c.range.first);
      EXPECT_EQ(parsed.GetValue().last, c.range.last);
      EXPECT_EQ(parsed.GetValue().total, c.range.total);
    } else {
      EXPECT_EQ(parsed.GetFailure().code, FailureCode::DownloadedCorruptData);
      EXPECT_EQ(std::string(parsed.GetFailure().GetMessage()),
                std::string("Invalid Content-Range header: ") + c.text);
    }
  }
}

TEST(MultipartBoundaryTest, ReadsTheBoundaryOfTheFirstItem) {
  // These two sit on either side of the length limit: 70 characters pass, 71 fail.
  const std::string longest(70, 'b');
  const std::string tooLong(71, 'b');
  struct Case {
    std::string text;
    bool valid;
    std::string boundary;
  };
  // Success with an empty boundary means the type is not multipart; a multipart type without a
  // usable boundary is a failure instead. One enclosing pair of quotes is stripped, so "a"b" gives
  // a"b, a lone quote stays, and an empty pair fails like an empty value. The parameter name
  // matches in either case, unlike the type.
  const Case cases[] = {
      {"application/octet-stream", true, ""},
      {"", true, ""},
      {"Multipart/Byteranges; boundary=x", true, ""},  // the search is case-sensitive
      {"multipart/byteranges; boundary=00000000000000000002", true, "00000000000000000002"},
      {"multipart/byteranges;boundary=AbC", true, "AbC"},
      {"multipart/byteranges; charset=x; BOUNDARY=abc", true, "abc"},
      {"multipart/byteranges; boundary=\"abc\"", true, "abc"},
      {"multipart/byteranges; boundary=\"a\"b\"", true, "a\"b"},
      {"multipart/byteranges; boundary=\"", true, "\""},
      {"multipart/byteranges; boundary=" + longest, true, longest},
      {"multipart/byteranges", false, ""},
      {"multipart/byteranges; boundary", false, ""},
      {"multipart/byteranges; boundary=", false, ""},
      {"multipart/byteranges; boundary=\"\"", false, ""},
      {"multipart/byteranges; boundary=" + tooLong, false, ""},
      {"text/plain, multipart/byteranges; boundary=x", false, ""},
      {"multipart/byterangesx; boundary=x", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = ParseMultipartBoundary(c.text);
    ASSERT_EQ(parsed.IsFailure(), !c.valid);
    if (c.valid) {
      EXPECT_EQ(parsed.GetValue(), c.boundary);
    } else {
      EXPECT_EQ(parsed.GetFailure().code, FailureCode::DownloadedCorruptData);
      EXPECT_EQ(std::string(parsed.GetFailure().GetMessage()),
                "Invalid Content-Type header: " + c.text);
    }
  }
}

}  // namespace
}  // namespace Kest
