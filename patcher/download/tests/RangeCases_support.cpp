/*
 * Builds the shared list of range responses and the helpers that run an attempt over one of them
 * and judge how it ended. A test takes a case, lets MakeOutcome allocate its buffers and
 * MakeAttempt create an attempt that writes into them, feeds or downloads the response, then calls
 * Conclude and ExpectOutcome in that order. Requested bytes, response bodies and expected buffers
 * are all cut from the one generated remote file, so a misplaced byte shows up as a difference.
 * The file and the case list are built on first use and live until the program ends, which lets
 * tests keep references into them.
 */
#include "patcher/download/tests/RangeCases.h"

#include <gtest/gtest.h>

#include "foundation/StringUtil.h"

namespace Kest::RangeTesting {
namespace {

// The offset must lie within the file, as `substr` throws beyond its end; a size that runs past
// the end is cut short.
std::string Slice(uint64_t offset, uint64_t size) { return RemoteFile().substr(offset, size); }

std::string Line(const std::string& text) { return text + "\r\n"; }

// Tests in the codec file pick cases by position (0, 1 and 4), so a new case belongs after the
// existing ones. Each entry gives its values in the order of the struct's fields: name, ranges,
// redirect head, head, body, message end, ignored bytes.
std::vector<RangeCase> BuildCases() {
  const std::string ok206 = Line("HTTP/1.1 206 Partial Content");
  const std::string multipartType = Line("Content-Type: multipart/byteranges; boundary=KB0123");
  const std::string closing = Line("Connection: close");
  // The ends are inclusive: 500-519 is 20 bytes, matching the slice beside it.
  const std::vector<std::pair<std::string, std::string>> twoParts = {
      {"Content-Range: bytes 10-14/1000", Slice(10, 5)},
      {"Content-Range: bytes 500-519/1000", Slice(500, 20)}};
  std::vector<RangeCase> cases;
  // A 200 answer carries the file from byte 0. The 25 requested bytes are picked out of it, and
  // the event for an ignored range request reports all 1,000 received.
  cases.push_back({"whole file for two ranges", {{10, 5}, {500, 20}}, "",
                   Line("HTTP/1.1 200 OK") + Line("Content-Type: application/octet-stream") + closing,
                   RemoteFile(), "", 1000});
  // Nothing is wrong with the response as it arrives; only the completion check sees that 5 of the
  // 25 bytes came.
  cases.push_back({"short single range", {{10, 5}, {500, 20}}, "",
                   ok206 + Line("Content-Range: bytes 10-14/1000") + closing, Slice(10, 5),
                   "Server only sent 5 of the requested bytes", 0});
  cases.push_back({"adjacent ranges as one range", {{0, 100}, {100, 50}}, "",
                   ok206 + Line("Content-Range: bytes 0-149/1000") + closing, Slice(0, 150), "", 0});
  // The first part covers 0-149 and must be spread over two buffers, 100 bytes and then 50. The
  // second puts another header line before its Content-Range.
  cases.push_back({"three ranges in two parts", {{0, 100}, {100, 50}, {300, 10}}, "",
                   ok206 + multipartType + closing,
                   MultipartBody("KB0123", {{"Content-Range: bytes 0-149/1000", Slice(0, 150)},
                                            {"Content-Type: application/octet-stream\r\n"
                                             "Content-Range: bytes 300-309/1000",
                                             Slice(300, 10)}}),
                   "", 0});
  cases.push_back({"part without Content-Range", {{10, 5}, {500, 20}}, "",
                   ok206 + multipartType + closing,
                   MultipartBody("KB0123", {{"Content-Type: text/plain", Slice(10, 5)}}),
                   "Error reading part 0: Error parsing part: No Content-Range header", 0});
  // With the blank, the name is no longer Content-Range, so the part counts as having none.
  cases.push_back({"blank before the part header's colon", {{10, 5}}, "",
                   ok206 + multipartType + closing,
                   MultipartBody("KB0123", {{"Content-Range : bytes 10-14/1000", Slice(10, 5)}}),
                   "Error reading part 0: Error parsing part: No Content-Range header", 0});
  // The first part is valid, so the error must name part 1. Its range ends at 1, before its start
  // at 9.
  cases.push_back({"invalid part Content-Range", {{10, 5}, {500, 20}}, "",
                   ok206 + multipartType + closing,
                   MultipartBody("KB0123", {twoParts[0], {"Content-Range: bytes 9-1/10", "x"}}),
                   "Error reading part 1: Error parsing part: Invalid Content-Range header: "
                   "bytes 9-1/10",
                   0});
  // The equals sign belongs to the request's Range header; a response puts a blank after the unit.
  cases.push_back({"Content-Range with an equals sign", {{0, 10}}, "",
                   ok206 + Line("Content-Range: bytes=0-9/10") + closing, Slice(0, 10),
                   "Invalid Content-Range header: bytes=0-9/10", 0});
  cases.push_back({"multipart without boundary", {{10, 5}, {500, 20}}, "",
                   ok206 + Line("Content-Type: multipart/byteranges") + closing,
                   MultipartBody("KB0123", twoParts),
                   "Invalid Content-Type header: multipart/byteranges", 0});
  // The quotes are syntax and not part of the boundary: the body's delimiter is --q:b.
  cases.push_back({"quoted boundary", {{10, 5}, {500, 20}}, "",
                   ok206 + Line("Content-Type: multipart/byteranges; boundary=\"q:b\"") + closing,
                   MultipartBody("q:b", twoParts), "", 0});
  cases.push_back({"no CR LF before the first delimiter", {{10, 5}, {500, 20}}, "",
                   ok206 + multipartType + closing, MultipartBody("KB0123", twoParts, false), "",
                   0});
  // All that follows the closing delimiter is skipped, even a line that looks like another
  // delimiter, and it does not count as ignored range data.
  cases.push_back({"bytes after the closing delimiter", {{10, 5}, {500, 20}}, "",
                   ok206 + multipartType + closing,
                   MultipartBody("KB0123", twoParts) + "\r\n--KB0123\r\ngarbage" + Slice(0, 200),
                   "", 0});
  // The middle part is read and dropped. The 35 received bytes are the parts' data, 5 + 10 + 20,
  // without delimiters and part headers.
  cases.push_back({"a part outside every range", {{10, 5}, {500, 20}}, "",
                   ok206 + multipartType + closing,
                   MultipartBody("KB0123", {twoParts[0],
                                            {"Content-Range: bytes 700-709/1000", Slice(700, 10)},
                                            twoParts[1]}),
                   "", 35});
  // The part declares 5 bytes but carries bytes 10 to 29. Taken on trust, the surplus would run on
  // into the range at 20 and fill it, and the response would look complete.
  cases.push_back({"a part longer than its Content-Range", {{10, 5}, {20, 10}}, "",
                   ok206 + multipartType + closing,
                   MultipartBody("KB0123", {{"Content-Range: bytes 10-14/1000", Slice(10, 20)}}),
                   "Error reading part 0: Error parsing part: More bytes than its Content-Range", 0});
  // Ten bytes are requested and ten arrive, so a count alone would be satisfied although bytes
  // 500-504 never came. Refusing the overlap is what catches it.
  cases.push_back({"a part sent again in place of another", {{10, 5}, {500, 5}}, "",
                   ok206 + multipartType + closing, MultipartBody("KB0123", {twoParts[0], twoParts[0]}),
                   "Error reading part 1: Error parsing part: Content-Range overlaps an earlier part", 0});
  // The earlier part ends at 14 and this one starts there; the ends being inclusive, a single
  // shared byte is already an overlap.
  cases.push_back({"parts overlapping on one byte", {{10, 5}, {15, 4}}, "",
                   ok206 + multipartType + closing,
                   MultipartBody("KB0123", {twoParts[0], {"Content-Range: bytes 14-18/1000", Slice(14, 5)}}),
                   "Error reading part 1: Error parsing part: Content-Range overlaps an earlier part", 0});
  // The second part starts before the first one and shares bytes 500 to 502 with it, so comparing
  // only with the end of the earlier part would not be enough.
  cases.push_back({"a part overlapping a later-starting one before it", {{498, 7}}, "",
                   ok206 + multipartType + closing,
                   MultipartBody("KB0123", {{"Content-Range: bytes 500-504/1000", Slice(500, 5)},
                                            {"Content-Range: bytes 498-502/1000", Slice(498, 5)}}),
                   "Error reading part 1: Error parsing part: Content-Range overlaps an earlier part", 0});
  // The mirror of the one-byte case: here the later part's last byte, 500, is the earlier part's
  // first.
  cases.push_back({"a part ending on the first byte of one before it", {{496, 9}}, "",
                   ok206 + multipartType + closing,
                   MultipartBody("KB0123", {{"Content-Range: bytes 500-504/1000", Slice(500, 5)},
                                            {"Content-Range: bytes 496-500/1000", Slice(496, 5)}}),
                   "Error reading part 1: Error parsing part: Content-Range overlaps an earlier part", 0});
  cases.push_back({"another boundary in the body", {{10, 5}, {500, 20}}, "",
                   ok206 + multipartType + closing, MultipartBody("KB0124", twoParts),
                   "Invalid multipart boundary", 0});
  // The first position is 5 below the largest 64-bit value, so the 40-byte body runs past it. If
  // the position wrapped to 0, the body's 17th byte would land at offset 10, inside the requested
  // range; instead nothing may be written.
  cases.push_back({"first byte at the end of 64 bits", {{10, 5}}, "",
                   ok206 + Line("Content-Range: bytes 18446744073709551610-18446744073709551615/*") +
                       closing,
                   Slice(0, 40), "Server only sent 0 of the requested bytes", 0});
  // The redirect's Content-Range and its multipart type without a boundary would both be errors in
  // a final answer. They must be forgotten when the second response starts.
  cases.push_back({"redirect headers do not count", {{10, 5}, {500, 20}},
                   Line("HTTP/1.1 302 Found") + Line("Content-Range: junk") +
                       Line("Content-Type: multipart/byteranges") + Line("X-Amz-Cf-Id: hop") +
                       Line("Content-Length: 0"),
                   ok206 + multipartType + closing, MultipartBody("KB0123", twoParts), "", 0});
  return cases;
}

}  // namespace

const std::string& RemoteFile() {
  static const std::string file = [] {
    std::string bytes(1000, '\0');
    // The step of 31 is odd, so the values repeat only after 256 bytes: 7, 38, 69 and so on. Data
    // shifted by less than that differs from the expected slice in every byte.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 31 + 7) & 0xFF);
    return bytes;
  }();
  return file;
}

const std::vector<RangeCase>& RangeCases() {
  static const std::vector<RangeCase> cases = BuildCases();
  return cases;
}

// For one part the result is CR LF, --boundary, the header lines, a blank line, the data, CR LF
// and --boundary--, with a final CR LF. A header text may hold several lines joined by CR LF; an
// empty one gives a part with no header at all.
std::string MultipartBody(const std::string& boundary,
                          const std::vector<std::pair<std::string, std::string>>& parts,
                          bool leadingCrLf) {
  std::string body = leadingCrLf ? "\r\n" : "";
  for (const auto& [header, data] : parts) {
    body += "--" + boundary + "\r\n";
    if (!header.empty()) body += header + "\r\n";
    body += "\r\n" + data + "\r\n";
  }
  body += "--" + boundary + "--\r\n";
  return body;
}

RangeOutcome MakeOutcome(const RangeCase& c) {
  RangeOutcome outcome;
  for (const auto& [offset, size] : c.ranges) {
    // Each buffer is a separate heap block, so the pointers in `ranges` stay valid when the
    // outcome is returned or moved. They last only as long as the outcome, which must therefore
    // outlive the attempt's use of them.
    outcome.buffers.push_back(std::make_unique<char[]>(size));
    outcome.ranges.push_back({offset, size, outcome.buffers.back().get()});
  }
  return outcome;
}

std::shared_ptr<RangeAttempt> MakeAttempt(RangeOutcome& outcome,
                                          PatcherTesting::RecordingCallback& log,
                                          const std::string& url) {
  PatchLogger logger;
  logger.callback = log.Callback();
  // The ID 7 and connection 2 given here reappear in the messages that the codec tests expect.
  return std::make_shared<RangeAttempt>(outcome.ranges, RangeAttemptInfo{7, 2, url, "127.0.0.1"},
                                        logger);
}

void Conclude(RangeOutcome& outcome, const RangeAttempt& attempt,
              const HttpClient::Response& response, PatcherTesting::RecordingCallback& log) {
  // An error recorded while reading takes precedence, as it names the cause. Only an attempt
  // without one is put to the completion rules, with a fixed 0.5 s and no retries; the message
  // stays empty when these find nothing.
  if (attempt.Result().HasMessage()) {
    outcome.message = attempt.Result().GetMessage();
  } else {
    RangeCompletionInfo info{GetRemoteRequestId(attempt.Headers()), IdentifyCdn(attempt.Headers()),
                             0.5, 0};
    const Failure failure = attempt.CheckCompletion(response, info);
    if (failure.HasMessage()) outcome.message = failure.GetMessage();
  }
  // The ignored event shows only in the log. Records without an event name are passed over, and if
  // there were several such events the last would count.
  for (const auto& record : log.Records()) {
    const auto name = record.fields.find("event_str");
    if (name == record.fields.end() || name->second.text != "downloader.range_request_ignored") {
      continue;
    }
    outcome.ignoredReceived = record.fields.at("receivedBytes").AsUnsigned();
  }
}

// For a failing case the buffers are not compared, since what was written before the error is left
// open. The ignored byte count is checked either way.
void ExpectOutcome(const RangeCase& c, const RangeOutcome& outcome) {
  if (c.messageEnd.empty()) {
    EXPECT_EQ(outcome.message, "");
    for (size_t i = 0; i < c.ranges.size(); ++i) {
      EXPECT_EQ(std::string(outcome.buffers[i].get(), c.ranges[i].second),
                Slice(c.ranges[i].first, c.ranges[i].second))
          << "range " << i;
    }
  } else {
    // Compares only the end, because a completion message starts with the details of the attempt.
    // The length test comes first, as the subtraction would wrap around for a shorter message.
    EXPECT_TRUE(outcome.message.size() >= c.messageEnd.size() &&
                outcome.message.compare(outcome.message.size() - c.messageEnd.size(),
                                        std::string::npos, c.messageEnd) == 0)
        << outcome.message;
  }
  EXPECT_EQ(outcome.ignoredReceived, c.ignoredReceived);
}

HttpClient::HeaderList HeaderPairs(const std::string& head) {
  HttpClient::HeaderList headers;
  // Lines without a colon are skipped, which drops the status line and any empty piece. The first
  // colon splits the rest, so a value may contain more of them: "Content-Range: bytes 10-14/1000"
  // gives ("content-range", "bytes 10-14/1000"). Order and repeated names are kept.
  for (const std::string& line : SplitString(head, "\r\n")) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    TrimString(value, value, " \t");
    headers.emplace_back(ToLowerCopy(line.substr(0, colon)), value);
  }
  return headers;
}

}  // namespace Kest::RangeTesting
