// Range attempts through the HTTP client adapter against a scripted server
// that answers with the exact bytes of each case, and the request each
// attempt sends.
#include "patcher/download/RangeAttempt.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "patcher/download/tests/RangeCases.h"
#include "patcher/download/tests/ScriptedServer.h"
#include "services/tests/HttpClientPeers.h"

namespace Kest {
namespace {

using namespace std::chrono_literals;
using PatcherTesting::RecordingCallback;
using RangeTesting::RangeCase;
using RangeTesting::RangeOutcome;
using Testing::ScriptedServer;

// Runs one attempt on the client and waits for its completion.
HttpClient::Response RunAttempt(IHttpClient& client, const std::shared_ptr<RangeAttempt>& attempt,
                                const DownloaderRequestOptions& options = {}) {
  // The promise is shared because it cannot be copied while a callback may have to be; the
  // callback's own reference also keeps it alive until the response has been set.
  auto done = std::make_shared<std::promise<HttpClient::Response>>();
  auto future = done->get_future();
  RangeAttempt::Send(client, attempt, options,
                     [done](HttpClient::Response& response) { done->set_value(response); });
  // Without a response there is nothing to return, and the transfer may still be writing into the
  // caller's buffers, so the process ends here after recording why.
  if (future.wait_for(20s) != std::future_status::ready) {
    ADD_FAILURE() << "attempt not completed in time";
    std::abort();
  }
  return future.get();
}

TEST(RangeAttemptServerTest, EveryCaseThroughTheAdapter) {
  ScriptedServer server;
  auto client = CreateHttpClient({});
  int index = 0;
  for (const RangeCase& c : RangeTesting::RangeCases()) {
    SCOPED_TRACE(c.name);
    // A path of its own for each case keeps one case's answer from serving another.
    const std::string name = "case" + std::to_string(index++);
    if (c.redirectHead.empty()) {
      // The head's lines each end in CR LF already, so this one extra CR LF is the blank line that
      // ends the header block.
      server.Answer(name, c.head + "\r\n" + c.body);
    } else {
      // The case leaves out Location because the target depends on the path chosen here: the
      // redirect case, at index 20, sends /case20 on to /case20-2. The blank line that ends the
      // redirect's head is added here as well.
      server.Answer(name, c.redirectHead + "Location: /" + name + "-2\r\nConnection: close\r\n\r\n");
      server.Answer(name + "-2", c.head + "\r\n" + c.body);
    }
    RangeOutcome outcome = RangeTesting::MakeOutcome(c);
    RecordingCallback log;
    auto attempt = RangeTesting::MakeAttempt(outcome, log, server.Url(name));
    const HttpClient::Response response = RunAttempt(*client, attempt);
    // A case can fail in two ways. An error found while reading is recorded in the attempt and
    // ends the transfer; one found only at completion, such as a range that came up short, leaves
    // the transfer itself successful, so `ok` is expected although the case has a message.
    if (c.messageEnd.empty() || attempt->Result().HasMessage() == false) {
      EXPECT_TRUE(response.ok) << response.curlCode << " " << response.error;
    } else {
      EXPECT_EQ(response.curlCode, 23);  // the data callback ended the transfer
    }
    // The same judgement as in the codec tests, so a case must end alike over a real connection
    // and with bytes fed by hand.
    RangeTesting::Conclude(outcome, *attempt, response, log);
    RangeTesting::ExpectOutcome(c, outcome);
  }
}

TEST(RangeAttemptServerTest, SendsItsHeadersInOrderWithoutDecoding) {
  ScriptedServer server;
  const std::string ok = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
  server.Answer("one", ok);
  server.Answer("two", ok);
  auto client = CreateHttpClient({});
  DownloaderRequestOptions options;
  // Expected after the attempt's own headers, in this order and with their spelling unchanged.
  options.headers = {{"x-kest-run", "7"}, {"Authorization", "Bearer t"}};
  options.receiveBufferSize = 65536;
  char buffers[3][100];
  RecordingCallback log;
  // Range ends are inclusive in HTTP: offset 10 and size 5 become bytes=10-14.
  auto one = std::make_shared<RangeAttempt>(std::vector<RangeBuffer>{{10, 5, buffers[0]}},
                                            RangeAttemptInfo{1, 0, server.Url("one"), "127.0.0.1"},
                                            PatchLogger{log.Callback(), 0});
  RunAttempt(*client, one, options);
  // The first two ranges touch at byte 100 and are asked for as one, 0-149, which leaves two
  // ranges in the header and makes the attempt accept a multipart answer. The log message still
  // counts the buffers: 3 ranges of 100 + 50 + 10 = 160 bytes.
  auto three = std::make_shared<RangeAttempt>(
      std::vector<RangeBuffer>{{0, 100, buffers[0]}, {100, 50, buffers[1]}, {300, 10, buffers[2]}},
      RangeAttemptInfo{2, 0, server.Url("two"), "127.0.0.1"}, PatchLogger{log.Callback(), 0});
  RunAttempt(*client, three, options);

  using Pair = std::pair<std::string, std::string>;
  // Host and User-Agent are added by the client and not by the attempt; dropping them leaves the
  // rest in the order it was sent.
  auto withoutTransport = [](std::vector<Pair> headers) {
    std::erase_if(headers, [](const Pair& h) { return h.first == "Host" || h.first == "User-Agent"; });
    return headers;
  };
  EXPECT_THAT(withoutTransport(server.RequestHeaders("/one")),
              ::testing::ElementsAre(Pair("accept", "application/octet-stream"),
                                     Pair("range", "bytes=10-14"),
                                     Pair("pragma", "akamai-x-get-request-id"),
                                     Pair("x-kest-run", "7"), Pair("Authorization", "Bearer t")));
  EXPECT_THAT(withoutTransport(server.RequestHeaders("/two")),
              ::testing::ElementsAre(Pair("accept", "multipart/byteranges"),
                                     Pair("range", "bytes=0-149,300-309"),
                                     Pair("pragma", "akamai-x-get-request-id"),
                                     Pair("x-kest-run", "7"), Pair("Authorization", "Bearer t")));
  int started = 0;
  for (const auto& record : log.Records()) {
    // The log holds other events too. The attempts run one after the other, so the second started
    // event belongs to the request for "two".
    if (record.fields.at("event_str").text != "downloader.range_request_started") continue;
    ++started;
    if (started == 2) {
      EXPECT_EQ(record.message, "Started 160-byte 3-range request for URL " + server.Url("two") +
                                    " with ID 2 over connection 0 to server 127.0.0.1");
    }
  }
  EXPECT_EQ(started, 2);
}

// The option headers may be credentials: they go only to the URL's host.
TEST(RangeAttemptServerTest, ARedirectToAnotherHostKeepsTheRangeNotTheOptionHeaders) {
  ScriptedServer server;
  // Bound to a second loopback address, so that following the redirect means changing host.
  Testing::HttpStub other({"--bind", "127.0.0.2"});
  server.Answer("moved", "HTTP/1.1 302 Found\r\nLocation: " + other.Url("/bundles/1.bundle") +
                             "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  auto client = CreateHttpClient({});
  DownloaderRequestOptions options;
  options.headers = {{"X-Release-Token", "s3cret"}};
  char buffer[5];
  auto attempt = std::make_shared<RangeAttempt>(
      std::vector<RangeBuffer>{{10, 5, buffer}},
      RangeAttemptInfo{1, 0, server.Url("moved"), "127.0.0.1"}, PatchLogger{});
  RunAttempt(*client, attempt, options);
  using Pair = std::pair<std::string, std::string>;
  // The first host must have received the token, or its absence at the second would prove nothing.
  EXPECT_THAT(server.RequestHeaders("/moved"),
              ::testing::Contains(Pair("X-Release-Token", "s3cret")));
  const std::vector<Testing::StubRequest> landed = other.WaitForRequests(1, 10000);
  ASSERT_EQ(landed.size(), 1u);
  EXPECT_EQ(landed[0].path, "/bundles/1.bundle");
  EXPECT_EQ(landed[0].Header("X-Release-Token"), "<none>");
  // The range has to survive the redirect: without it the second host would send the whole file.
  EXPECT_EQ(landed[0].Header("Range"), "bytes=10-14");
  EXPECT_EQ(landed[0].Header("Accept"), "application/octet-stream");
}

TEST(RangeAttemptServerTest, RequestHasNoTotalTimeOutAndNoDecoding) {
  DownloaderRequestOptions options;
  options.connectTimeout = 7;
  options.maxDownloadSpeed = 1234;
  char buffer[5];
  auto attempt = std::make_shared<RangeAttempt>(std::vector<RangeBuffer>{{0, 5, buffer}},
                                                RangeAttemptInfo{}, PatchLogger{});
  // The request is only built and inspected, so no server is involved.
  const HttpClient::Request request = RangeAttempt::BuildRequest(attempt, options, nullptr);
  EXPECT_EQ(request.method, "GET");
  // Zero means no limit on the whole transfer, so a large download over a slow line may take as
  // long as it needs. The stall rule checked below is what ends a dead one.
  EXPECT_EQ(request.timeoutSeconds, 0);
  EXPECT_EQ(request.connectTimeoutSeconds, 7);
  EXPECT_EQ(request.maxReceiveBytesPerSecond, 1234u);
  EXPECT_FALSE(request.acceptEncoding);
  EXPECT_FALSE(request.onSocket);  // no receive buffer size: the system's default
  // A transfer that receives nothing for the stall time ends.
  EXPECT_EQ(request.lowSpeedBytesPerSecond, 1u);
  EXPECT_EQ(request.lowSpeedTimeSeconds, kDownloadStallSeconds);
}

}  // namespace
}  // namespace Kest
