// The Downloader stage against real servers: nginx (tests/scripts/
// nginx_cdn.py), the recording stub (services/tests/http_stub.py) and the
// scripted server that sends exact bytes (range_server.py). URLs, failure
// codes and messages, retries and their back-off, stalls, cancellation,
// stop and the connection slots.
#include "patcher/download/PatchDownloader.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <set>

#include "patcher/base/FailureCode.h"
#include "patcher/download/RangeAttempt.h"
#include "patcher/download/tests/DownloaderHarness.h"
#include "patcher/download/tests/NginxCdn.h"
#include "patcher/download/tests/ScriptedServer.h"

namespace Kest {
namespace {

using namespace std::chrono_literals;
using PatcherTesting::DescribeField;
using Testing::DownloaderHarness;
using Testing::ScriptedServer;

// Puts the name of the code in front of the message, so that a failed assertion shows both.
std::string FailureText(const Failure& failure) {
  return std::string(FailureCode::Name(failure.code)) + ": " + failure.GetMessage();
}

// Makes a single level under the server's root; a nested folder would need its parent made first.
void MakeFolder(const Testing::NginxCdn& cdn, const std::string& name) {
  ::mkdir((cdn.Root() + "/" + name).c_str(), 0755);
}

TEST(PatchDownloaderUrlTest, JoinsBaseAndEncodedPath) {
  struct Case {
    const char* base;
    const char* path;
    const char* url;
  };
  const Case cases[] = {
      {"http://h/a/", "/b", "http://h/a//b"},
      {"http://h/a", "b", "http://h/a/b"},
      {"http://h/a/", "b", "http://h/a/b"},
      {"http://h/a", "/b", "http://h/a/b"},
      {"http://h", "dir/a b.bundle", "http://h/dir/a%20b.bundle"},
      {"http://h", "x?y#z%~_-.", "http://h/x%3Fy%23z%25~_-."},
      {"http://h", "\xC3\xBC", "http://h/%C3%BC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(PatchDownloader::JoinUrl(c.base, c.path), c.url);
  }
}

TEST(PatchDownloaderTest, FilesAndRangesFromNginxWithTheirEvents) {
  Testing::NginxCdn cdn;
  std::string bytes(300000, '\0');
  // `i * 7` alone would repeat every 256 bytes, and `i / 256` shifts each block by one: byte 0 is
  // 0, while byte 256 is 1792 + 1, which is 1 in a byte. A range taken from a neighbouring block
  // would therefore be noticed.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 256);
  MakeFolder(cdn, "a");
  MakeFolder(cdn, "dir");
  cdn.Put("a/b", bytes);
  cdn.Put("dir/a b", "blank");
  DownloaderHarness harness;

  // Base and path both bring a slash, so "/a//b" is requested. nginx finds the file a/b all the
  // same, and its log keeps the address as it was sent.
  auto whole = harness.File(cdn.Url("/a/"), "/b");
  ASSERT_FALSE(whole.IsFailure()) << FailureText(whole.GetFailure());
  EXPECT_TRUE(whole.GetValue() == bytes);
  auto joined = harness.File(cdn.Url("/a"), "b");
  ASSERT_FALSE(joined.IsFailure());
  auto blank = harness.File(cdn.Url(""), "dir/a b");
  ASSERT_FALSE(blank.IsFailure()) << FailureText(blank.GetFailure());
  EXPECT_EQ(blank.GetValue(), "blank");

  // Each pair is an offset and a size. The first two ranges touch and the third lies far off,
  // which exercises both the joining of ranges and a request with several parts.
  auto rangesFuture =
      harness.downloader->DownloadRanges(cdn.Url("/a"), "b", {{0, 100}, {100, 50}, {200000, 10}}, nullptr);
  auto ranges = DownloaderHarness::Get(rangesFuture);
  ASSERT_FALSE(ranges.IsFailure()) << FailureText(ranges.GetFailure());
  ASSERT_EQ(ranges.GetValue().size(), 3u);
  // The buffers carry no length of their own, so the sizes come from the request. There is one
  // buffer for each range asked for, in the same order, even where two ranges were fetched as one.
  EXPECT_EQ(std::string(ranges.GetValue()[0].get(), 100), bytes.substr(0, 100));
  EXPECT_EQ(std::string(ranges.GetValue()[1].get(), 50), bytes.substr(100, 50));
  EXPECT_EQ(std::string(ranges.GetValue()[2].get(), 10), bytes.substr(200000, 10));

  const auto log = Testing::WaitForAccessLog(cdn.AccessLog(), 4);
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].uri, "/a//b");
  EXPECT_EQ(log[1].uri, "/a/b");
  EXPECT_EQ(log[2].uri, "/dir/a%20b");
  // Ends are inclusive: 0 + 100 and 100 + 50 join into 0-149, and 200000 + 10 ends at 200009. The
  // quotes belong to the log's format.
  EXPECT_EQ(log[3].range, "\"bytes=0-149,200000-200009\"");

  // Sequential requests: slot 7 serves each, on its first client.
  const auto started = harness.Events("downloader.file_download_started");
  // Three, not four: the range request reports under event names of its own.
  ASSERT_EQ(started.size(), 3u);
  EXPECT_EQ(started[0].message, "Started file download for URL " + cdn.Url("/a//b") +
                                    " with ID 1 over connection 7 to server 127.0.0.1");
  const auto length = harness.Events("downloader.file_download_length_received");
  ASSERT_FALSE(length.empty());
  EXPECT_EQ(DescribeField(length[0].fields, "size"), "3:300000");
  const auto data = harness.Events("downloader.file_download_data_received");
  ASSERT_FALSE(data.empty());
  EXPECT_EQ(DescribeField(data.front().fields, "size"), "3:300000");
  // `writtenBytes` is a running total, so it reaches 300000 once in each download of the large
  // file, at its last piece. Two such downloads give two; the five-byte file never gets there.
  EXPECT_EQ(std::count_if(data.begin(), data.end(),
                          [](const PatcherTesting::LogRecord& record) {
                            return DescribeField(record.fields, "writtenBytes") == "3:300000";
                          }),
            2);
  const auto completed = harness.Events("downloader.file_download_completed");
  ASSERT_EQ(completed.size(), 3u);
  // `rfind` with position 0 matches only at the start, so this and the similar checks below test a
  // prefix. Both spaces after "CDN" are part of the expected text.
  EXPECT_EQ(completed[0].message.rfind("Completed file download request with ID 1/unknown to "
                                       "server 127.0.0.1 from CDN  over connection 7 for URL ",
                                       0),
            0u)
      << completed[0].message;
  const auto rangeDone = harness.Events("downloader.range_request_completed");
  ASSERT_EQ(rangeDone.size(), 1u);
  // 160 is 100 + 50 + 10, and the count is that of the ranges asked for, not of the two spans
  // sent. ID 4 shows that files and ranges share one numbering.
  EXPECT_EQ(rangeDone[0].message.rfind("Completed 160-byte 3-range request with ID 4/unknown", 0),
            0u);
}

TEST(PatchDownloaderTest, NotFoundIsRetriedAfterOneAndTwoSeconds) {
  Testing::NginxCdn cdn;
  // Two retries make three attempts. The wait starts at the minimum and doubles: 1 s before the
  // second attempt, 2 s before the third.
  DownloaderHarness harness([](PatchDownloader::Options& options) {
    options.requestOptions.retries = 2;
    options.requestOptions.minRetryDelay = 1.0;
  });
  auto result = harness.File(cdn.Url(""), "status/404");
  ASSERT_TRUE(result.IsFailure());
  const Failure& failure = result.GetFailure();
  EXPECT_EQ(failure.code, FailureCode::DownloaderServerError);
  const std::string message = failure.GetMessage();
  // The number of downloaded bytes depends on nginx's error page, so the message is checked in two
  // pieces, before and after that number.
  EXPECT_EQ(message.rfind("Error making file download request with ID 1/unknown to server "
                          "127.0.0.1 from CDN  over connection 7 for URL " +
                              cdn.Url("/status/404") + " after ",
                          0),
            0u)
      << message;
  EXPECT_NE(message.find(" downloaded bytes and 2 retries: HTTP request failed with response "
                         "code 404: <html>"),
            std::string::npos)
      << message;
  // The properties carry the same facts as numbers, so a caller need not parse the message.
  EXPECT_EQ(DescribeField(failure.properties, "retries"), "3:2");
  EXPECT_EQ(DescribeField(failure.properties, "responseCode"), "2:404");

  const auto log = Testing::WaitForAccessLog(cdn.AccessLog(), 3);
  ASSERT_EQ(log.size(), 3u);
  // Never sooner than the delay; later by at most a few 100 ms passes.
  EXPECT_GE(log[1].seconds - log[0].seconds, 0.99);
  // The retry is picked up by a periodic pass, so the upper bound is the 1 s delay plus 0.6 s for
  // passes and a busy machine.
  EXPECT_LT(log[1].seconds - log[0].seconds, 1.6);
  // The doubled delay, measured from the second request. The lower bound gives way by only 0.01 s,
  // so a retry that came too early would fail here.
  EXPECT_GE(log[2].seconds - log[1].seconds, 1.99);
  EXPECT_LT(log[2].seconds - log[1].seconds, 2.6);
  // Every attempt reports its own failure, not just the last one.
  EXPECT_EQ(harness.Events("downloader.file_download_failed").size(), 3u);
}

// One whole-file download per case, each tried at most twice; the codes
// and messages of transport and HTTP failures, and the mended limits.
TEST(PatchDownloaderTest, FailureCodesOfTransportAndHttpErrors) {
  Testing::HttpStub stub;
  ScriptedServer scripted;
  // Announces 10^12 bytes and sends 100. A client that reserved the announced size would fail on
  // memory; the expected result is an ordinary early end of the transfer.
  scripted.Answer("huge-length",
                  "HTTP/1.1 200 OK\r\nContent-Length: 1000000000000\r\n\r\n" + std::string(100, 'h'));
  // No length is announced, so the client can't refuse the body beforehand and has to count what
  // it receives.
  scripted.Answer("body.endless", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
  const std::string closed = "http://127.0.0.1:" + std::to_string(Testing::RefusedPort());
  // The redirect is followed, so the failure expected is that of its target, the closed port.
  scripted.Answer("redirect",
                  "HTTP/1.1 302 Found\r\nLocation: " + closed + "/x\r\nContent-Length: 0\r\n\r\n");
  struct Case {
    const char* name;
    std::string base;
    std::string path;
    int32_t retries;
    int32_t code;
    // Only the fixed part of the message; what follows it may depend on the server or the system.
    std::string text;
    // True where the name lookup itself fails, which must leave exactly one resolution event; rows
    // that leave it out expect none.
    bool resolution = false;
  };
  // 401 and 403 count as missing authorisation and 500 as a server error. A refused connection is
  // a connection failure, while a body that ends early or a redirect loop is a client error. The
  // endless body stops at 67108865 bytes, one more than 64 MiB (67108864). That row alone allows
  // retries, so that the request count after the loop can prove that none was made.
  const Case cases[] = {
      {"forbidden", stub.Url(""), "status/403", 0, FailureCode::DownloaderAuthorization,
       "HTTP request failed with response code 403: "},
      {"unauthorised", stub.Url(""), "status/401", 0, FailureCode::DownloaderAuthorization,
       "HTTP request failed with response code 401: "},
      {"server error", stub.Url(""), "status/500", 0, FailureCode::DownloaderServerError,
       "HTTP request failed with response code 500: "},
      {"closed port", closed, "file", 0, FailureCode::DownloaderConnection,
       "HTTP request failed with error code 7: "},
      {"close before the announced length", stub.Url(""), "short", 0,
       FailureCode::DownloaderClientError, "HTTP request failed with error code 18: "},
      {"a bogus length reserves nothing", scripted.Url(""), "huge-length", 0,
       FailureCode::DownloaderClientError, "HTTP request failed with error code 18: "},
      {"redirect loop", stub.Url(""), "loop/0", 0, FailureCode::DownloaderClientError,
       "HTTP request failed with error code 47: "},
      {"redirect to a closed port", scripted.Url(""), "redirect", 0,
       FailureCode::DownloaderConnection, "HTTP request failed with error code 7: "},
      {"endless body, never retried", scripted.Url(""), "body.endless", 2, FailureCode::CorruptData,
       "Manifest file too large at 67108865 bytes"},
      {"unknown host", "http://nohost.invalid", "file", 0, FailureCode::AddressResolutionFailed,
       "Error resolving nohost.invalid: Error resolving addresses: ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new harness for each case gives it an empty log, so the event count at the end of the loop
    // body covers this case only.
    DownloaderHarness harness([&](PatchDownloader::Options& options) {
      options.requestOptions.retries = c.retries;
    });
    auto result = harness.File(c.base, c.path);
    ASSERT_TRUE(result.IsFailure());
    EXPECT_EQ(result.GetFailure().code, c.code) << FailureText(result.GetFailure());
    const std::string message = result.GetFailure().GetMessage();
    EXPECT_NE(message.find(c.text), std::string::npos) << message;
    EXPECT_EQ(message.rfind("Error making file download request with ID ", 0), 0u) << message;
    const std::string url = PatchDownloader::JoinUrl(c.base, c.path);
    EXPECT_NE(message.find(" for URL " + url + " after "), std::string::npos) << message;
    EXPECT_EQ(harness.Events("downloader.name_resolution_failed").size(), c.resolution ? 1u : 0u);
  }
  // One request despite the two retries allowed: a body over the limit is not asked for again.
  EXPECT_EQ(scripted.RequestCount("/body.endless"), 1u);
}

// A stalled transfer ends at the stall check; a manifest download also has a
// total time-out of its own (the stall check off there). Either is retried.
TEST(PatchDownloaderTest, ATransferEndsAtItsTimeOutAndIsRetried) {
  struct Case {
    const char* name;
    // Zero switches the stall check off, leaving the total time-out as the only thing that can end
    // the transfer.
    int stallSeconds;
    // Zero here leaves the harness's own setting in place; see the condition below.
    int fileTimeoutSeconds;
    double minTook;
    double maxTook;
  };
  // Both attempts have to run into the limit, so the minimum is twice the time-out: 2 x 2 s = 4 s
  // and 2 x 1 s = 2 s. The maximum adds six seconds for the wait between attempts and for late
  // checks.
  const Case cases[] = {
      {"stall check", 2, 0, 4.0, 10.0},
      {"total time-out", 0, 1, 2.0, 8.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A stub for each case, so that the request count below starts from zero.
    Testing::HttpStub stub;
    DownloaderHarness harness([&](PatchDownloader::Options& options) {
      options.requestOptions.retries = 1;
      options.requestOptions.stallSeconds = c.stallSeconds;
      if (c.fileTimeoutSeconds > 0) options.requestOptions.fileTimeoutSeconds = c.fileTimeoutSeconds;
    });
    const auto start = std::chrono::steady_clock::now();
    auto result = harness.File(stub.Url(""), "stall");
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(result.IsFailure());
    EXPECT_EQ(result.GetFailure().code, FailureCode::DownloaderConnection);
    // Both limits end in the same transport error, 28; only the time taken tells them apart.
    EXPECT_NE(std::string(result.GetFailure().GetMessage()).find("error code 28: "), std::string::npos)
        << result.GetFailure().GetMessage();
    EXPECT_EQ(stub.WaitForRequests(2, 1000).size(), 2u);
    EXPECT_GE(took.count(), c.minTook);
    EXPECT_LT(took.count(), c.maxTook);
  }
}

// A range answered with an endless body is done once its bytes are in: the
// transfer ends there, and the ignored range is reported.
TEST(PatchDownloaderTest, RangeWithAnEndlessBodyCompletesOnceItsBytesAreIn) {
  ScriptedServer scripted;
  // The five bytes "abcde" are offsets 10 to 14, just what is asked for below, and "*" leaves the
  // total size open. No content length is given, so the client can't wait for a proper end.
  scripted.Answer("range.endless",
                  "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 10-14/*\r\n"
                  "Connection: close\r\n\r\nabcde");
  DownloaderHarness harness;
  auto future = harness.downloader->DownloadRanges(scripted.Url(""), "range.endless", {{10, 5}}, nullptr);
  // Waits with a limit before calling `get`, which would block for as long as the client went on
  // reading.
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready) << "still reading the body";
  auto result = future.get();
  ASSERT_FALSE(result.IsFailure()) << FailureText(result.GetFailure());
  EXPECT_EQ(std::string(result.GetValue()[0].get(), 5), "abcde");
  // The request counts as completed and not as failed, although the transfer was cut off; the
  // extra bytes are reported by the separate event checked next.
  EXPECT_EQ(harness.Events("downloader.range_request_completed").size(), 1u);
  EXPECT_EQ(harness.Events("downloader.range_request_failed").size(), 0u);
  const auto ignored = harness.Events("downloader.range_request_ignored");
  ASSERT_EQ(ignored.size(), 1u);
  // The five wanted bytes plus twice the allowance for bytes past the ranges. This bounds how much
  // of the endless body is read before the transfer stops.
  EXPECT_LE(ignored[0].fields.at("receivedBytes").AsUnsigned(), 5 + 2 * RangeAttempt::kMaxBytesPastRanges);
  // Ending the transfer early must not look like an error that calls for another attempt.
  EXPECT_EQ(scripted.RequestCount("/range.endless"), 1u);
}

TEST(PatchDownloaderTest, OddButValidAnswersArriveAsSent) {
  Testing::HttpStub stub;
  ScriptedServer scripted;
  // There is no length here, so the closing of the connection marks the end of the body, as
  // HTTP/1.0 allows.
  scripted.Answer("http10", "HTTP/1.0 200 OK\r\n\r\nended by close");
  // The length has to be given because the data contains zero bytes; built from the literal alone,
  // the string would end after three bytes.
  const std::string gzip("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\x01\x00\x00\xff\xff", 15);
  scripted.Answer("gzip", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 15\r\n\r\n" +
                              gzip);
  DownloaderHarness harness;
  auto http10 = harness.File(scripted.Url(""), "http10");
  ASSERT_FALSE(http10.IsFailure()) << FailureText(http10.GetFailure());
  EXPECT_EQ(http10.GetValue(), "ended by close");
  auto encoded = harness.File(scripted.Url(""), "gzip");
  ASSERT_FALSE(encoded.IsFailure()) << FailureText(encoded.GetFailure());
  EXPECT_TRUE(encoded.GetValue() == gzip);  // not decoded
  auto longHeader = harness.File(stub.Url(""), "long-header");
  ASSERT_FALSE(longHeader.IsFailure()) << FailureText(longHeader.GetFailure());
  EXPECT_EQ(longHeader.GetValue(), "ok");
  // No Accept-Encoding is offered.
  EXPECT_EQ(scripted.RequestHeaders("/gzip").size(), scripted.RequestHeaders("/http10").size());
  for (const auto& [name, value] : scripted.RequestHeaders("/gzip")) {
    EXPECT_NE(name, "Accept-Encoding");
  }
}

TEST(PatchDownloaderTest, RangesPastTheEndAndBadRangeListsFail) {
  Testing::NginxCdn cdn;
  cdn.Put("small", std::string(1000, 's'));
  DownloaderHarness harness;
  auto past = harness.downloader->DownloadRanges(cdn.Url(""), "small", {{5000, 10}}, nullptr);
  auto result = DownloaderHarness::Get(past);
  ASSERT_TRUE(result.IsFailure());
  EXPECT_EQ(result.GetFailure().code, FailureCode::DownloadedCorruptData);
  EXPECT_NE(std::string(result.GetFailure().GetMessage())
                .find("10-byte 1-range request with ID 1/unknown over connection 7"),
            std::string::npos)
      << result.GetFailure().GetMessage();
  EXPECT_NE(std::string(result.GetFailure().GetMessage())
                .find(": Invalid Content-Range header: bytes */1000"),
            std::string::npos);
  EXPECT_EQ(Testing::WaitForAccessLog(cdn.AccessLog(), 1)[0].status, 416);

  // The three lists break one rule each: a size of zero, an overlap (10-14 with 12-16) and a
  // descending order.
  for (const auto& pairs : std::vector<std::vector<std::pair<uint32_t, uint32_t>>>{
           {{10, 0}}, {{10, 5}, {12, 5}}, {{20, 5}, {0, 5}}}) {
    auto bad = harness.downloader->DownloadRanges(cdn.Url(""), "small", pairs, nullptr);
    // Ready without any wait: the list is checked before the request is queued, so the caller's
    // mistake costs no connection.
    ASSERT_EQ(bad.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(bad.get().GetFailure().code, FailureCode::CorruptData);
  }
  // An empty list is no mistake; it succeeds at once with an empty result.
  auto none = harness.downloader->DownloadRanges(cdn.Url(""), "small", {}, nullptr);
  ASSERT_EQ(none.wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(none.get().GetValue().empty());
  // Only the request past the end reached the server; neither the bad lists nor the empty one sent
  // anything.
  EXPECT_EQ(Testing::WaitForAccessLog(cdn.AccessLog(), 2, 300).size(), 1u);
}

TEST(PatchDownloaderTest, TokenSetDuringARetryWaitCompletesWithinAPass) {
  Testing::NginxCdn cdn;
  // The long delay and the setting for retries keep the request waiting for its next attempt when
  // the token is set. With no retry left it would have ended as a 404 instead.
  DownloaderHarness harness([](PatchDownloader::Options& options) {
    options.requestOptions.retries = -1;
    options.requestOptions.minRetryDelay = 5.0;
  });
  // Passed by pointer, so it has to live until the request is done; the test gets the result
  // before the token goes out of scope.
  CancellationToken token;
  auto future = harness.downloader->DownloadFile(cdn.Url(""), "status/404", &token);
  // The failure event marks the start of the 5 s wait, so the cancellation falls inside it.
  ASSERT_TRUE(harness.WaitForEvents("downloader.file_download_failed", 1, 10000));
  const auto start = std::chrono::steady_clock::now();
  token.Cancel();
  auto result = DownloaderHarness::Get(future, 5s);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 400ms);  // one pass of at most 100 ms, with room for a loaded machine
  ASSERT_TRUE(result.IsFailure());
  EXPECT_EQ(result.GetFailure().code, FailureCode::Cancelled);
  // The bare word, without the request's ID and URL that other failures put first.
  EXPECT_STREQ(result.GetFailure().GetMessage(), "Cancelled");
  // No second attempt was sent after the cancellation, and the next check shows that none was
  // started either.
  EXPECT_EQ(Testing::WaitForAccessLog(cdn.AccessLog(), 2, 300).size(), 1u);
  EXPECT_EQ(harness.Events("downloader.file_download_started").size(), 1u);
}

TEST(PatchDownloaderTest, CancellingAnInFlightRequestEndsItsTransfer) {
  Testing::NginxCdn cdn({"--location-limit", "/slow/=20k"});
  MakeFolder(cdn, "slow");
  // After the first 20,480 bytes the rest needs about 18 s, so the transfer can't finish by itself
  // before the token is set.
  cdn.Put("slow/file", std::string(400000, 's'));
  DownloaderHarness harness;
  CancellationToken token;
  auto future = harness.downloader->DownloadFile(cdn.Url(""), "slow/file", &token);
  // Waits for the first bytes, so that a running transfer is cancelled and not a queued request.
  ASSERT_TRUE(harness.WaitForEvents("downloader.file_download_data_received", 1, 10000));
  token.Cancel();
  auto result = DownloaderHarness::Get(future, 5s);
  EXPECT_TRUE(IsCancelledFailure(result.GetFailure()));
  const auto cancelled = harness.Events("downloader.file_download_cancelled");
  ASSERT_EQ(cancelled.size(), 1u);
  // The zeros stand for ranges, of which a whole-file request has none; they don't mean that
  // nothing was received.
  EXPECT_EQ(cancelled[0].message.rfind("Cancelled 0-byte 0-range request with ID 1/unknown to "
                                       "server 127.0.0.1 from CDN  over connection 7",
                                       0),
            0u)
      << cancelled[0].message;
  // Cancelling has an event of its own and is not reported as a failure as well.
  EXPECT_TRUE(harness.Events("downloader.file_download_failed").empty());
}

TEST(PatchDownloaderTest, StopCompletesQueuedInFlightAndWaitingRequests) {
  Testing::NginxCdn cdn({"--location-limit", "/slow/=10k"});
  MakeFolder(cdn, "slow");
  cdn.Put("slow/file", std::string(200000, 's'));
  // Two slots are few enough to fill, and the 30 s delay keeps the 404 waiting far longer than the
  // 5 s allowed for the stop below.
  DownloaderHarness harness([](PatchDownloader::Options& options) {
    options.connectionCount = 2;
    options.requestOptions.retries = -1;
    options.requestOptions.minRetryDelay = 30.0;
  });
  std::vector<std::future<PatchDownloader::FileResult>> futures;
  futures.push_back(harness.downloader->DownloadFile(cdn.Url(""), "status/404", nullptr));
  // The 404 has to fail first. It then waits for its retry without holding a slot, which leaves
  // both slots to the slow files.
  ASSERT_TRUE(harness.WaitForEvents("downloader.file_download_failed", 1, 10000));
  for (int i = 0; i < 3; ++i) {
    futures.push_back(harness.downloader->DownloadFile(cdn.Url(""), "slow/file", nullptr));
  }
  auto ranges = harness.downloader->DownloadRanges(cdn.Url(""), "slow/file", {{0, 10}}, nullptr);
  // The 404 waits for its retry; two slow transfers hold both slots; two wait in the queue.
  ASSERT_TRUE(harness.WaitForEvents("downloader.file_download_started", 3, 10000));
  const auto start = std::chrono::steady_clock::now();
  // Called while requests are in all three states: waiting for a retry, in transfer and queued.
  // The slow files would need about 18 s each, so a stop that waited for them would miss the limit
  // below.
  harness.downloader->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  for (auto& future : futures) {
    // A wait of zero shows that the futures were completed before `Stop` returned, not some time
    // later.
    ASSERT_EQ(future.wait_for(0s), std::future_status::ready);
    const auto result = future.get();
    ASSERT_TRUE(result.IsFailure());
    EXPECT_EQ(result.GetFailure().code, FailureCode::Cancelled);
    EXPECT_STREQ(result.GetFailure().GetMessage(), "Cancelled");
  }
  ASSERT_EQ(ranges.wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(IsCancelledFailure(ranges.get().GetFailure()));
  // A request made after the stop is answered at once as cancelled, so a late caller never waits
  // for a thread that has ended.
  auto late = harness.downloader->DownloadFile(cdn.Url(""), "slow/file", nullptr);
  ASSERT_EQ(late.wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(IsCancelledFailure(late.get().GetFailure()));
}

TEST(PatchDownloaderTest, NinthRequestWaitsForAFreeSlotAndSlotSevenServesFirst) {
  // About a second each (nginx sends the first second's worth at once).
  Testing::NginxCdn cdn({"--location-limit", "/slow/=40k"});
  MakeFolder(cdn, "slow");
  // At 40k a second the first 40,960 bytes come at once and the remaining 39,040 take just under a
  // second, long enough for all eight slots to fill before one is free.
  cdn.Put("slow/file", std::string(80000, 's'));
  DownloaderHarness harness;
  std::vector<std::future<PatchDownloader::FileResult>> futures;
  // One more than the eight connection slots, so the last request has to wait.
  for (int i = 0; i < 9; ++i) {
    futures.push_back(harness.downloader->DownloadFile(cdn.Url(""), "slow/file", nullptr));
  }
  for (auto& future : futures) EXPECT_FALSE(DownloaderHarness::Get(future).IsFailure());
  // The order of starts and completions as the log saw them.
  std::vector<std::string> order;
  std::vector<std::string> connections;
  // The records stand in the order in which they were logged, so starts and completions can be
  // compared by position, without clocks.
  for (const auto& record : harness.log.Records()) {
    const std::string event = DescribeField(record.fields, kEventNameField);
    if (event == "5:downloader.file_download_started") {
      order.push_back("started");
      connections.push_back(DescribeField(record.fields, "connection"));
    } else if (event == "5:downloader.file_download_completed") {
      order.push_back("completed");
    }
  }
  // Nine starts and nine completions; the positions used below depend on the list being complete.
  ASSERT_EQ(order.size(), 18u);
  EXPECT_EQ(std::count(order.begin(), order.begin() + 8, "started"), 8);
  EXPECT_EQ(order[8], "completed");  // the ninth starts only after a slot is freed
  // Free slots are taken from the highest number down, so the first request gets 7 and the eighth
  // gets 0.
  EXPECT_EQ(connections[0], "3:7");
  EXPECT_EQ(connections[7], "3:0");
}

// The names of the process's threads.
std::set<std::string> ThreadNames() {
  std::set<std::string> names;
  // On Linux this folder has one entry for each thread of the process, and the `comm` file in it
  // holds the thread's name.
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return names;
  // The listing also has "." and "..". The first has no `comm` file, and the second leads to the
  // process's own, which names the main thread and so adds nothing new to the set. A thread that
  // ends during the loop is skipped in the same way, because its file can't be read.
  while (dirent* entry = ::readdir(tasks)) {
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    if (std::getline(comm, name)) names.insert(name);
  }
  ::closedir(tasks);
  return names;
}

TEST(PatchDownloaderTest, StagesNameTheirThreads) {
  DownloaderHarness harness;
  // A thread names itself as it starts.
  std::set<std::string> names = ThreadNames();
  // Polls for at most 200 x 5 ms, about a second, and stops as soon as both names are there. The
  // harness stays alive meanwhile, since its threads are the ones looked for.
  for (int i = 0; i < 200 && (names.count("Resolver") == 0 || names.count("Downloader") == 0); ++i) {
    std::this_thread::sleep_for(5ms);
    names = ThreadNames();
  }
  // A set holds each name once, so this checks that the name is present, not how many threads bear
  // it.
  EXPECT_EQ(names.count("Resolver"), 1u);
  EXPECT_EQ(names.count("Downloader"), 1u);
}

}  // namespace
}  // namespace Kest
