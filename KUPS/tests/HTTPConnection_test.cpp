/*
 * Drives HTTPConnection through real requests to local servers and checks what a caller can
 * observe afterwards. A typical test starts an nginx or raw server, registers paths on it,
 * connects through the fixture and downloads into a temporary folder. It then compares the
 * returned error, the local file, the progress counts, the CDN records, the captured log and the
 * requests the server saw. nginx covers ordinary HTTP and TLS, while the raw server sends exact
 * bytes for stalls, broken headers and odd lengths. Plain tests without the fixture cover path
 * escaping, the choice of TLS and the CDN telemetry events.
 */
#include "KUPS/Common/HTTPConnection.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KUPS/tests/PatchServer.h"
#include "foundation/TelemetryEventContext.h"
#include "foundation/tests/CapturedLog.h"
#include "foundation/tests/FilesTestSupport.h"
#include "foundation/tests/RecordingTelemetrySink.h"
#include "platform/RootCertificates.h"

namespace Kest::KUPS::Common {
namespace {

namespace fs = std::filesystem;
using Testing::NginxPatchServer;
using Testing::RawPatchServer;
using Testing::ReadFileBytes;
using Testing::RefusedPort;

using Testing::Gzip;

// Downloads whose size the test does not bound.
constexpr uint64_t kNoLimit = HTTPConnection::kNoByteLimit;

// Records what a download reports. A reset clears the byte total but not the call count, so after
// retries the total covers the last attempt alone, while the reset count tells how many attempts
// were thrown away.
class CountingProgress : public IGetFileProgress {
 public:
  // The parameter hides the member of the same name, so the this-> is needed for the sum to reach
  // the member.
  HRESULT GetFileProgressCallback(uint32_t bytes) override {
    this->bytes += bytes;
    ++calls;
    return answer;
  }
  void ResetProgress() override {
    bytes = 0;
    ++resets;
  }
  uint64_t bytes = 0;
  int calls = 0;
  int resets = 0;
  // Returned from each callback. A test sets it to kEAbort before the download to cancel at the
  // first report.
  HRESULT answer = kSOk;
};

// Shared setup for tests that need a connection: libcurl-style global setup once per suite, log
// settings opened up for the test, a temporary folder and a log capture.
class ConnectionTest : public ::testing::Test {
 protected:
  // Googletest runs this once for each suite, and TlsConnectionTest inherits it, so the global
  // setup and cleanup run as a pair for both suites.
  static void SetUpTestSuite() { HTTPConnection::GlobalInit(); }
  static void TearDownTestSuite() { HTTPConnection::GlobalCleanup(); }
  // OKAY and detail lines (XTR) are logged too.
  void SetUp() override {
    EnsureDefaultLogger();
    // The log settings outlive a single test, so the current ones are saved before they are
    // changed and TearDown puts them back.
    level_ = GetMinimumLogLevel();
    excluded_ = GetExcludedLogCategories();
    SetMinimumLogLevel(kLogOkay);
    SetExcludedLogCategories(0);
  }
  void TearDown() override {
    SetMinimumLogLevel(level_);
    SetExcludedLogCategories(excluded_);
  }

  // Makes a plain connection with "/base" as its path. That path is not put in front of later
  // requests, so tests pass full paths such as "/base/f" or "/status/404". A failure here is
  // recorded without stopping the test, and the caller then gets whatever connection was made.
  std::unique_ptr<HTTPConnection> Connect(const std::string& host,
                                          const SSLCertificates* certificates = nullptr,
                                          HTTPHeaders* headers = nullptr) {
    auto made = Patching::CreateHttpConnection(host, "/base", headers, certificates);
    EXPECT_FALSE(made.failure);
    return std::move(made.connection);
  }
  // Path of a download target under the temporary folder. No test creates "out", or the "a" folder
  // used below it, before downloading.
  std::string Local(const std::string& name) const { return dir_ / ("out/" + name); }

  int32_t level_ = kLogWarn;
  LogCategory excluded_ = kLogXtr;
  TestSupport::TempDir dir_;
  // Fixture members are built before SetUp runs, so the capture already exists when a test makes
  // its connection.
  CapturedLog log_;
};

// --- plain functions ---

TEST(EscapeUrlPathTest, KeepsUnreservedBytesAndEscapesTheRest) {
  // Both columns are std::string because one input holds a NUL byte. With its length given as 3,
  // "/", NUL and "x" become "/%00x"; a C string would end after the slash.
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"/a b", "/a%20b"},
      {"/a+b", "/a%2Bb"},
      {"/\xe9t\xe9", "/%E9t%E9"},
      {"/AZaz09/-._~", "/AZaz09/-._~"},
      {"/a?b#c%", "/a%3Fb%23c%25"},
      {std::string("/\0x", 3), "/%00x"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeUrlPath(c.in), c.out) << c.in;
}

// Private and loopback addresses written as numbers, with or without a port, turn TLS off. Public
// addresses, host names and an empty host keep the default.
TEST(UseSslTest, OnlyLiteralLocalAddressesTurnTlsOff) {
  const struct {
    bool defaultValue;
    const char* host;
    bool expected;
    // Whether the log line about a local cache server is expected. It goes with an address that
    // turns TLS off, not with the result alone: "cdn.example:80" with a false default also gives
    // false, but without the line.
    bool localLine;
  } cases[] = {
      {true, "192.168.1.2:80", false, true},
      {true, "10.1.2.3", false, true},
      {true, "127.0.0.1:8443", false, true},
      {true, "[::1]:80", false, true},
      {true, "[fd00::5]", false, true},
      {true, "8.8.8.8:443", true, false},
      {true, "localhost:1", true, false},  // a name is never resolved
      {true, "no-such-host.invalid", true, false},
      {false, "cdn.example:80", false, false},
      {true, "", true, false},
  };
  for (const auto& c : cases) {
    // A fresh capture for each row, so a line logged for an earlier host cannot satisfy a later
    // one.
    CapturedLog log;
    EXPECT_EQ(UseSSL(c.defaultValue, c.host), c.expected) << c.host;
    CapturedLog::Line line;
    EXPECT_EQ(log.Find("Local cache server discovered, disabling TLS: " + std::string(c.host),
                       &line),
              c.localLine)
        << c.host;
    if (c.localLine) {
      EXPECT_EQ(line.level, kLogAlways);
    }
    EXPECT_FALSE(log.Find("Cannot resolve hostname", &line));
  }
}

// --- requests against nginx ---

TEST_F(ConnectionTest, GetFileFetchesTheBodyAndCountsItUnderTheEmptyCdn) {
  NginxPatchServer server;
  // 100000 bytes let the body arrive in several pieces, so the progress total below has to be a
  // sum over the callbacks.
  const std::string body(100000, 'x');
  server.Put("base/dir/a file.bin", body);
  auto connection = Connect(server.Host());
  CountingProgress progress;
  ASSERT_EQ(connection->GetFile("/base/dir/a file.bin", Local("a/b.bin"), &progress, kNoLimit),
            nullptr);
  EXPECT_EQ(ReadFileBytes(Local("a/b.bin")), body);
  EXPECT_EQ(progress.bytes, body.size());
  EXPECT_EQ(progress.resets, 0);
  // The file is stored under a name with a space, but the server sees "%20", which shows that
  // GetFile escapes the path itself.
  ASSERT_EQ(server.Requests(1), std::vector<std::string>{"/base/dir/a%20file.bin"});

  // This server sends no CDN header, so the download is booked under the empty name.
  ASSERT_EQ(connection->GetCdnData().size(), 1u);
  const CdnData& record = connection->GetCdnData().at("");
  EXPECT_EQ(record.name, "");
  EXPECT_EQ(record.fileCount, 1u);
  EXPECT_EQ(record.bytesDownloaded, body.size());
  // With a single file, the smallest and the largest size are the same.
  EXPECT_EQ(record.minimumFileSize, body.size());
  EXPECT_EQ(record.maximumFileSize, body.size());
  EXPECT_EQ(record.retries, 0u);
  EXPECT_EQ(record.failures, 0u);
  std::string ip;
  ASSERT_EQ(connection->GetPrimaryIp(ip), kSOk);
  EXPECT_EQ(ip, "127.0.0.1");
}

// An HTTP error status is still an answered request: both calls return kSOk and report the state
// through their outputs. kEFail is left for requests that fail, as with the closed port below.
TEST_F(ConnectionTest, ExistenceAndSizeFollowTheStatus) {
  NginxPatchServer server;
  server.Put("base/f", "12345");
  auto connection = Connect(server.Host());
  const struct {
    const char* path;
    bool exists;
  } cases[] = {
      {"/base/f", true}, {"/base/missing", false}, {"/status/304", true},
      {"/status/301", false}, {"/status/404", false}, {"/status/500", false},
  };
  for (const auto& c : cases) {
    // Starts as the opposite of the expected value, so an output that is never written fails the
    // row. The 77 below does the same for the size.
    bool exists = !c.exists;
    EXPECT_EQ(connection->FileExists(c.path, &exists), kSOk) << c.path;
    EXPECT_EQ(exists, c.exists) << c.path;
    uint32_t size = 77;
    exists = !c.exists;
    EXPECT_EQ(connection->GetFileSize(c.path, &exists, &size), kSOk) << c.path;
    EXPECT_EQ(exists, c.exists) << c.path;
    // A 304 counts as existing but gives size 0, so a size of 0 does not mean that the file is
    // missing.
    EXPECT_EQ(size, std::string(c.path) == "/base/f" ? 5u : 0u) << c.path;
  }
}

TEST_F(ConnectionTest, NotFoundFailsOnceWithoutRetryAndDeletesTheFile) {
  NginxPatchServer server;
  auto connection = Connect(server.Host());
  CountingProgress progress;
  ErrorPtr failure = connection->GetFile("/status/404", Local("x"), &progress, kNoLimit);
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->code, ToCode(PatchResult::FileNotFound));
  EXPECT_NE(failure->Message().find(
                "File not found, HTTP response code 404, while retrieving file:'/status/404'."),
            std::string::npos);
  EXPECT_FALSE(fs::exists(Local("x")));
  // The one failed attempt is still undone in the progress, although no retry follows.
  EXPECT_EQ(progress.resets, 1);
  EXPECT_EQ(server.Requests(1).size(), 1u);
  const CdnData& record = connection->GetCdnData().at("");
  EXPECT_EQ(record.failures, 1u);
  EXPECT_EQ(record.retries, 0u);
  CapturedLog::Line line;
  EXPECT_TRUE(log_.Find("Failed retrieving '/status/404' after 1 attempts.", &line));
}

TEST_F(ConnectionTest, NotModifiedCountsAsFoundAndMovedAsMissing) {
  NginxPatchServer server;
  auto connection = Connect(server.Host());
  // A 304 is a success for GetFile, so no error comes back.
  EXPECT_EQ(connection->GetFile("/status/304", Local("n"), nullptr, kNoLimit), nullptr);
  long status = 0;
  bool exists = false;
  // Reads the status kept from the GetFile above. It sends nothing itself, which the list of
  // exactly two requests at the end confirms.
  EXPECT_EQ(connection->DoesFileExistFromLastHeader(&exists, &status), kSOk);
  EXPECT_EQ(status, 304);
  // The redirect is not followed; the 301 itself ends the download as a missing file.
  ErrorPtr moved = connection->GetFile("/status/301", Local("m"), nullptr, kNoLimit);
  ASSERT_NE(moved, nullptr);
  EXPECT_EQ(moved->code, ToCode(PatchResult::FileNotFound));
  EXPECT_EQ(server.Requests(2), (std::vector<std::string>{"/status/304", "/status/301"}));
}

TEST_F(ConnectionTest, AbortingProgressCancelsAtOnce) {
  // At 200k a second the 400000 bytes take about two seconds, so the abort lands while the
  // transfer is still running.
  NginxPatchServer server({"--limit-rate", "200k"});
  server.Put("base/big", std::string(400000, 'b'));
  auto connection = Connect(server.Host());
  CountingProgress progress;
  progress.answer = kEAbort;
  ErrorPtr failure = connection->GetFile("/base/big", Local("big"), &progress, kNoLimit);
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->code, ToCode(PatchResult::Cancelled));
  EXPECT_EQ(failure->Message().find(kCancelledMessage) != std::string::npos, true);
  EXPECT_FALSE(fs::exists(Local("big")));
  EXPECT_EQ(progress.resets, 1);
  const CdnData& record = connection->GetCdnData().at("");
  // A cancel is booked as neither a retry nor a failure, so a user who stops a download does not
  // count against the CDN.
  EXPECT_EQ(record.retries, 0u);
  EXPECT_EQ(record.failures, 0u);
  CapturedLog::Line line;
  EXPECT_FALSE(log_.Find("Retrying after failed attempt", &line));
}

TEST_F(ConnectionTest, RequestHeadersAreSentAndRefreshedBeforeEveryRequest) {
  NginxPatchServer server({"--log-header", "X-Kups-Test"});
  server.Put("base/f", "1");
  // The connection keeps a pointer to these headers and reads them again for later requests, so
  // they must outlive it. Being declared first, they are destroyed last.
  HTTPHeaders headers;
  headers.Set("X-Kups-Test", "one");
  auto connection = Connect(server.Host(), nullptr, &headers);
  ASSERT_EQ(connection->GetFile("/base/f", Local("f"), nullptr, kNoLimit), nullptr);
  headers.Set("X-Kups-Test", "two");
  bool exists = false;
  ASSERT_EQ(connection->FileExists("/base/f", &exists), kSOk);
  // Waits until both requests are in the access log, since nginx writes a line after the response
  // and the client may be ahead of it.
  const auto lines = Kest::Testing::WaitForAccessLog(server.AccessLog(), 2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].text.find("/base/f 200 1 \"-\" 127.0.0.1 one"), std::string::npos) << lines[0].text;
  EXPECT_TRUE(lines[1].text.ends_with(" two")) << lines[1].text;
}

TEST_F(ConnectionTest, ClosedPortFailsEveryRequestKind) {
  auto connection = Connect("127.0.0.1:" + std::to_string(RefusedPort()));
  // Starts as true to show that a failed request clears it.
  bool exists = true;
  uint32_t size = 5;
  EXPECT_EQ(connection->GetFileSize("/base/f", &exists, &size), kEFail);
  EXPECT_FALSE(exists);
  EXPECT_EQ(connection->FileExists("/base/f", &exists), kEFail);
  CapturedLog::Line line;
  EXPECT_TRUE(log_.Find("GetFileSize: perform request failed", &line));
  EXPECT_TRUE(log_.Find("GetFileSize: Failed on /base/f", &line));
  ErrorPtr failure = connection->GetFile("/base/f", Local("f"), nullptr, kNoLimit);
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->code, ToCode(PatchResult::ConnectFailed));
  EXPECT_NE(failure->Message().find("(curl code 7), for file:'/base/f'."), std::string::npos);
  // GetFile makes three attempts: two retries and one final failure. The failed GetFileSize and
  // FileExists calls before it add nothing to the record.
  EXPECT_EQ(connection->GetCdnData().at("").retries, 2u);
  EXPECT_EQ(connection->GetCdnData().at("").failures, 1u);
}

TEST_F(ConnectionTest, FailingEasyInitFailsTheConstructor) {
  Internal::SetFailEasyInitForTesting(true);
  // Calls the factory directly, because Connect() expects a connection without a failure.
  auto made = Patching::CreateHttpConnection("127.0.0.1:1", "/base", nullptr, nullptr);
  // The switch is turned off before the checks, because a failing ASSERT leaves the test early and
  // would leave it on for later tests.
  Internal::SetFailEasyInitForTesting(false);
  EXPECT_EQ(made.connection, nullptr);
  ASSERT_NE(made.failure, nullptr);
  EXPECT_NE(made.failure->Message().find(
                "HTTPConnection failed to connect to server at \"http://127.0.0.1:1\""),
            std::string::npos);
  CapturedLog::Line line;
  EXPECT_TRUE(log_.Find("Connect: init failed", &line));
}

// --- exact bytes from the raw server ---

TEST_F(ConnectionTest, StalledTransferTimesOutThreeTimes) {
  RawPatchServer server;
  // The headers promise 100 bytes and then the server stalls, so only the low speed check can end
  // the attempt.
  server.Stall("/base/slow", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n");
  auto connection = Connect(server.Host());
  connection->SetLowSpeedTime(2);
  CountingProgress progress;
  ErrorPtr failure = connection->GetFile("/base/slow", Local("slow"), &progress, kNoLimit);
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->code, ToCode(PatchResult::TimedOut));
  EXPECT_EQ(progress.resets, 3);
  EXPECT_FALSE(fs::exists(Local("slow")));
  EXPECT_EQ(server.Requests(3, 2000).size(), 3u);
  const CdnData& record = connection->GetCdnData().at("");
  EXPECT_EQ(record.retries, 2u);
  EXPECT_EQ(record.failures, 1u);
  // The file count rises with each attempt, not with each finished file: three time-outs of one
  // file count as 3.
  EXPECT_EQ(record.fileCount, 3u);
  CapturedLog::Line line;
  EXPECT_TRUE(log_.Find("Retrying after failed attempt 1", &line));
  EXPECT_TRUE(log_.Find("Retrying after failed attempt 2", &line));
  // The third attempt is the last, so its failure leads to the final message and not to another
  // retry.
  EXPECT_FALSE(log_.Find("Retrying after failed attempt 3", &line));
  EXPECT_TRUE(log_.Find("Failed retrieving '/base/slow' after 3 attempts.", &line));
}

// A listing or a manifest sent 2 bytes a second passes the stall check;
// each attempt ends at the document time-out instead.
TEST_F(ConnectionTest, TrickledDocumentEndsAtItsTotalTimeOutThreeTimes) {
  RawPatchServer server;
  server.Trickle("/base/listing", "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n");
  auto connection = Connect(server.Host());
  connection->SetDocumentTimeout(1);
  CountingProgress progress;
  const auto start = std::chrono::steady_clock::now();
  ErrorPtr failure = connection->GetDocument("/base/listing", Local("listing"), &progress, kNoLimit);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->code, ToCode(PatchResult::TimedOut)) << failure->Message();
  // Three attempts of one second each need about 3 seconds, and the limit leaves room for a slow
  // machine. Without the time-out, 1000000 bytes at 2 bytes a second would take days.
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_EQ(progress.resets, 3);
  EXPECT_FALSE(fs::exists(Local("listing")));
  EXPECT_EQ(server.Requests(3, 2000).size(), 3u);

  // A file fetched after the document has no total time-out.
  server.Trickle("/base/file", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n");
  // Four bytes at 2 bytes a second take longer than the one-second document limit, so this
  // download would fail if GetDocument left its limit set on the connection.
  const ErrorPtr fetched = connection->GetFile("/base/file", Local("file"), nullptr, kNoLimit);
  ASSERT_EQ(fetched, nullptr) << fetched->Message();
  EXPECT_EQ(ReadFileBytes(Local("file")), "xxxx");
}

TEST_F(ConnectionTest, CdnHeaderNamesTheCdnUntilAnotherNamesIt) {
  RawPatchServer server;
  // The spaces around the name are part of the test: the name must come out as "edge1".
  server.Answer("/base/a",
                "HTTP/1.1 200 OK\r\nX-KestWorks-CDN:  edge1  \r\nContent-Length: 2\r\n\r\nok");
  server.Answer("/base/b", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc");
  // The header name is in lower case here, since HTTP header names ignore case.
  server.Answer("/base/c", "HTTP/1.1 200 OK\r\nx-kestworks-cdn: edge2\r\n\r\nbody");
  auto connection = Connect(server.Host());
  ASSERT_EQ(connection->GetFile("/base/a", Local("a"), nullptr, kNoLimit), nullptr);
  EXPECT_EQ(connection->GetCurrentCdnName(), "edge1");
  ASSERT_EQ(connection->GetFile("/base/b", Local("b"), nullptr, kNoLimit), nullptr);
  EXPECT_EQ(connection->GetCurrentCdnName(), "edge1");
  ASSERT_EQ(connection->GetFile("/base/c", Local("c"), nullptr, kNoLimit), nullptr);
  EXPECT_EQ(connection->GetCurrentCdnName(), "edge2");
  const CdnDataMap& data = connection->GetCdnData();
  ASSERT_EQ(data.size(), 2u);
  EXPECT_EQ(data.at("edge1").name, "edge1");
  // The second response names no CDN, so it is booked under the last one named. That gives edge1
  // two files and 2 + 3 = 5 bytes.
  EXPECT_EQ(data.at("edge1").fileCount, 2u);
  EXPECT_EQ(data.at("edge1").bytesDownloaded, 5u);
  EXPECT_EQ(data.at("edge1").minimumFileSize, 2u);
  EXPECT_EQ(data.at("edge1").maximumFileSize, 3u);
  // A body without a length announces none.
  EXPECT_EQ(data.at("edge2").minimumFileSize, UINT64_MAX);
  // The minimum of UINT64_MAX and the maximum of 0 are the starting values of a record, so a
  // reader must treat that pair as "no size known".
  EXPECT_EQ(data.at("edge2").maximumFileSize, 0u);
  EXPECT_EQ(ReadFileBytes(Local("c")), "body");
}

TEST_F(ConnectionTest, OddBodiesAndHeaders) {
  RawPatchServer server;
  const std::string gzipped = Gzip("unpacked text");
  // 110 KiB is more than the 100 KiB that libcurl accepts for a header.
  const std::string bigHeader(110 * 1024, 'h');
  const struct {
    const char* path;
    // A std::string, because the gzip body and the header with a NUL byte cannot be held as a C
    // string.
    std::string response;
    int code;  // 0: success
    const char* body;
  } cases[] = {
      {"/base/nolength", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nto the end", 0, "to the end"},
      {"/base/gzip",
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
           std::to_string(gzipped.size()) + "\r\n\r\n" + gzipped,
       0, "unpacked text"},
      // libcurl refuses a header line without ":" before it reaches us.
      {"/base/nocolon", "HTTP/1.1 200 OK\r\nnot a header line\r\nContent-Length: 1\r\n\r\nz", 1,
       nullptr},
      {"/base/short", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\nshort", 1, nullptr},
      {"/base/bighead", "HTTP/1.1 200 OK\r\nX-Big: " + bigHeader + "\r\n\r\nz", 1, nullptr},
      {"/base/nul",
       std::string("HTTP/1.1 200 OK\r\nX-A: a") + '\0' + "b\r\nContent-Length: 1\r\n\r\nz", 1,
       nullptr},
      {"/base/junk", "junk that is not HTTP\r\n\r\n", 1, nullptr},
      {"/base/empty", "", ToCode(PatchResult::ReceiveFailed), nullptr},
  };
  for (const auto& c : cases) server.Answer(c.path, c.response);
  for (const auto& c : cases) {
    auto connection = Connect(server.Host());
    // All rows share one target. The successful rows leave a file there, so the first failing row
    // also shows that a failed download removes what an earlier one had left.
    ErrorPtr failure = connection->GetFile(c.path, Local("odd"), nullptr, kNoLimit);
    if (c.code == 0) {
      ASSERT_EQ(failure, nullptr) << c.path;
      EXPECT_EQ(ReadFileBytes(Local("odd")), c.body) << c.path;
    } else {
      ASSERT_NE(failure, nullptr) << c.path;
      EXPECT_EQ(failure->code, c.code) << c.path << " " << failure->Message();
      EXPECT_FALSE(fs::exists(Local("odd"))) << c.path;
    }
  }
}

TEST_F(ConnectionTest, FailedCloseIsAWriteFailure) {
  // A forked child: the server stays with this process.
  GTEST_FLAG_SET(death_test_style, "fast");
  RawPatchServer server;
  server.Answer("/base/f", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'z'));
  auto connection = Connect(server.Host());
  // Worked out before the fork, so the child has just the download and its checks to do.
  const std::string local = Local("f");
  // The body fits the stream's buffer, so only the close writes it, into a
  // file limit of 10 bytes.
  auto fetch = [&] {
    ::signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, a write past the limit returns an error instead of killing the child.
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = 10;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    ErrorPtr failure = connection->GetFile("/base/f", local, nullptr, kNoLimit);
    const bool refused = failure != nullptr && failure->code == ToCode(PatchResult::DiskFull);
    // Leaves without running destructors or exit handlers, so the child does not tear down the
    // server that belongs to the parent. Code 0 stands for both conditions: a disk-full error and
    // no file left.
    std::_Exit(refused && !fs::exists(local) ? 0 : 1);
  };
  // The statement runs in a child process, so the file limit and the ignored signal never reach
  // the other tests.
  EXPECT_EXIT(fetch(), ::testing::ExitedWithCode(0), "");
}

TEST_F(ConnectionTest, SizesWithoutOrPastThirtyTwoBitsAreNeverCut) {
  RawPatchServer server;
  server.Answer("/base/nolength", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
  // 4294967297 is 2^32 + 1. Cut to 32 bits it would read as a size of 1, so GetFileSize must fail
  // instead.
  server.Answer("/base/huge", "HTTP/1.1 200 OK\r\nContent-Length: 4294967297\r\n\r\n");
  auto connection = Connect(server.Host());
  bool exists = false;
  uint32_t size = 9;
  EXPECT_EQ(connection->GetFileSize("/base/nolength", &exists, &size), kSOk);
  EXPECT_TRUE(exists);
  // A missing length is a success with size 0, unlike the too large one below, which is a failure
  // with size 0.
  EXPECT_EQ(size, 0u);
  size = 9;
  EXPECT_EQ(connection->GetFileSize("/base/huge", &exists, &size), kEFail);
  EXPECT_EQ(size, 0u);
}

// --- TLS against nginx with the test CA ---

class TlsConnectionTest : public ConnectionTest {
 protected:
  // A GET of a served file over TLS as `host`; 0 or the failure's code.
  int Fetch(const std::vector<std::string>& leafNames, const std::string& host,
            std::vector<std::string> suffixes, bool trustTestCa = true,
            std::string* cdn = nullptr) {
    std::vector<std::string> options = {"--tls", "--http2", "--leaf-names"};
    std::string names;
    // Joins the names with commas, as in "localhost,cdn.kups.test". The result must directly
    // follow "--leaf-names", so it is added before the further options.
    for (const auto& name : leafNames) names += (names.empty() ? "" : ",") + name;
    options.push_back(names);
    options.insert(options.end(), {"--add-header", "X-KestWorks-CDN: edge9"});
    NginxPatchServer server(options);
    server.Put("base/f", "secret");
    TrustSettings trust;
    trust.bundlePath = trustTestCa ? server.CaFile() : dir_.Write("other.pem", OtherBundle());
    trust.hostSuffixes = std::move(suffixes);
    // Declared before the connection that is given its address, so it is destroyed after it.
    SSLCertificates certificates(trust);
    auto connection = Connect(server.Host(host), &certificates);
    EXPECT_TRUE(connection->UsesVerifiedTls());
    ErrorPtr failure = connection->GetFile("/base/f", Local("f"), nullptr, kNoLimit);
    // Read before the return on failure, so the caller gets the name in both cases.
    if (cdn != nullptr) *cdn = connection->GetCurrentCdnName();
    if (failure) return failure->code;
    EXPECT_EQ(ReadFileBytes(Local("f")), "secret");
    return 0;
  }
  // A bundle with one certificate that is not the test CA.
  static std::string OtherBundle() {
    const std::string system = ReadFileBytes("/etc/ssl/certs/ca-certificates.crt");
    const size_t end = system.find("-----END CERTIFICATE-----");
    // The end marker has 25 characters, and one more takes in the line break after it.
    return end == std::string::npos ? "" : system.substr(0, end + 26);
  }
};

TEST_F(TlsConnectionTest, CertificateUnderASuffixAndForTheHostPasses) {
  std::string cdn;
  // The suffix rule and the host check can be met by different names in one certificate:
  // "cdn.kups.test" lies under the suffix and "localhost" matches the host.
  EXPECT_EQ(Fetch({"localhost", "cdn.kups.test"}, "localhost", {".kups.test"}, true, &cdn), 0);
  // HTTP/2 delivers the header name in lower case.
  EXPECT_EQ(cdn, "edge9");
}

TEST_F(TlsConnectionTest, RefusedCertificates) {
  // Each of the three calls breaks one rule and keeps the others. Here the host matches, but no
  // name lies under the suffix.
  const int outside = Fetch({"localhost"}, "localhost", {".kups.test"});
  EXPECT_TRUE(outside == 9 || outside == 1) << outside;
  // The name lies under the suffix, but it is not the host that was asked for.
  const int wrongHost = Fetch({"cdn.kups.test"}, "localhost", {".kups.test"});
  EXPECT_TRUE(wrongHost == 9 || wrongHost == 1) << wrongHost;
  // The host matches and no suffix is required, but the bundle lacks the CA that signed the
  // certificate.
  const int untrusted = Fetch({"localhost"}, "localhost", {}, false);
  EXPECT_TRUE(untrusted == 9 || untrusted == 1) << untrusted;
}

TEST_F(TlsConnectionTest, WithoutSuffixesOnlyTheHostIsChecked) {
  EXPECT_EQ(Fetch({"localhost"}, "localhost", {}), 0);
}

TEST_F(TlsConnectionTest, UnreadableBundleTrustsNothing) {
  TrustSettings trust;
  trust.bundlePath = dir_ / "missing.pem";
  SSLCertificates certificates(trust);
  // A bundle that cannot be read gives an empty list and an error in the log, not an exception. A
  // readable file without certificates, tested below, ends the same way.
  EXPECT_TRUE(certificates.Certificates().empty());
  CapturedLog::Line line;
  ASSERT_TRUE(log_.Find("missing.pem", &line));
  EXPECT_EQ(line.level, kLogError);
  dir_.Write("empty.pem", "no certificates here");
  trust.bundlePath = dir_ / "empty.pem";
  EXPECT_TRUE(SSLCertificates(trust).Certificates().empty());
  EXPECT_TRUE(log_.Find("empty.pem", &line));
}

TEST_F(TlsConnectionTest, TrustSettingsDefaultToTheSystemBundle) {
  SetTrustSettings({});
  EXPECT_EQ(GetTrustSettings().bundlePath, Platform::RootCertificateBundlePath());
  SetTrustSettings({"/x.pem", {".a.test"}});
  EXPECT_EQ(GetTrustSettings().bundlePath, "/x.pem");
  // Built without arguments, the certificates take the settings stored by SetTrustSettings.
  EXPECT_EQ(SSLCertificates().HostSuffixes(), std::vector<std::string>{".a.test"});
  // The settings are global, so the defaults are put back for the tests that follow.
  SetTrustSettings({});
}

// --- telemetry ---

TEST(ReportCdnMetricsTest, OneEventPerRecordWithOneUuidPerCall) {
  TelemetryTesting::RecordingSink sink;
  TelemetryEventContext context(sink, "", "");
  CdnDataMap metrics;
  // The values follow the member order of CdnData: 3 files, 300 bytes, 40 ms, sizes from 10 to
  // 200, 1 retry and 2 failures. The checks below tie each to its field.
  metrics["edge1"] = {"edge1", 3, 300, 40, 10, 200, 1, 2};
  metrics[""] = CdnData{};
  ReportCdnMetrics(metrics, &context, "vantor_client_repair");
  ReportCdnMetrics(metrics, &context, "vantor_client_repair");
  ReportCdnMetrics({}, &context, "vantor_client_repair");
  // Two calls with two records each give four events; the call with an empty map adds none.
  ASSERT_EQ(sink.events.size(), 4u);
  std::set<std::string> uuids;
  for (size_t i = 0; i < 4; ++i) {
    const auto& [name, fields] = sink.events[i];
    EXPECT_EQ(name, "patcher_cdn");
    EXPECT_EQ(fields.size(), 10u);
    EXPECT_EQ(fields.at("operation_type"), "vantor_client_repair");
    EXPECT_EQ(fields.at("uuid").size(), 36u);
    uuids.insert(fields.at("uuid"));
    if (fields.at("name") == "edge1") {
      EXPECT_EQ(fields.at("file_count"), "3");
      EXPECT_EQ(fields.at("bytes_downloaded"), "300");
      EXPECT_EQ(fields.at("downloaded_duration.milliseconds"), "40");
      EXPECT_EQ(fields.at("file_size.minimum"), "10");
      EXPECT_EQ(fields.at("file_size.maximum"), "200");
      EXPECT_EQ(fields.at("retries"), "1");
      EXPECT_EQ(fields.at("failures"), "2");
    } else {
      EXPECT_EQ(fields.at("name"), "");
      // UINT64_MAX in decimal: the starting minimum of an unused record is sent as it is, not
      // replaced by 0.
      EXPECT_EQ(fields.at("file_size.minimum"), "18446744073709551615");
      EXPECT_EQ(fields.at("file_size.maximum"), "0");
    }
  }
  EXPECT_EQ(uuids.size(), 2u);
  // Events 0 and 1 come from the first call and share its id, so the records of one report can be
  // grouped.
  EXPECT_EQ(sink.events[0].second.at("uuid"), sink.events[1].second.at("uuid"));
}

}  // namespace
}  // namespace Kest::KUPS::Common
