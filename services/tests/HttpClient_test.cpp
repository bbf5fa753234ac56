// HttpClient against the recording HTTP stub: headers, bodies, failures,
// callbacks, pause, resume, cancel, the worker's limits and shutdown.
#include "net/HttpClient.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "foundation/tests/CapturedLog.h"
#include "services/tests/HttpClientPeers.h"

namespace Kest {
namespace {

using namespace std::chrono_literals;
using Testing::HttpStub;
using Testing::StubRequest;
using Testing::ScratchFolder;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr auto kWait = 15s;

// Waits at most kWait and then takes the value. get() leaves the future invalid, so a future can
// be awaited only once, and it must be a named variable because the parameter is a non-const
// reference.
template <class T>
T Await(std::future<T>& future) {
  if (future.wait_for(kWait) != std::future_status::ready) {
    ADD_FAILURE() << "future not ready in time";
    std::abort();  // a hung transfer would block the destructor forever
  }
  return future.get();
}

HttpClient::Request MakeRequest(const std::string& method, const std::string& url) {
  HttpClient::Request request;
  request.method = method;
  request.url = url;
  return request;
}

// Each test gets its own stub and its own options. A client is built from the options as they are
// at that moment, so a test must change them before it creates a client or calls the one-argument
// Run.
class HttpClientTest : public ::testing::Test {
 protected:
  HttpClient::Response Run(HttpClient& client, HttpClient::Request request) {
    auto sent = client.Send(std::move(request));
    return Await(sent.response);
  }
  // The client lives for this one request and is destroyed before the response reaches the caller,
  // so callbacks cannot run any more once Run has returned.
  HttpClient::Response Run(HttpClient::Request request) {
    HttpClient client(options);
    return Run(client, std::move(request));
  }
  // The one request the stub recorded for `path`.
  StubRequest Recorded(const std::string& path) {
    // Polls for about two seconds, 100 rounds of 20 ms, and returns the first match. Tests
    // therefore give each request a path of its own when they look it up here.
    for (int i = 0; i < 100; ++i) {
      for (auto& request : stub.Requests()) {
        if (request.path == path) return request;
      }
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "no request for " << path;
    // The failure above is not fatal, so the caller goes on with an empty record and its
    // comparisons fail as well.
    return {};
  }

  HttpStub stub;
  HttpClient::Options options;
};

TEST_F(HttpClientTest, ClientHeadersGiveWayOnlyToTheSameNameInAnyCase) {
  struct Case {
    const char* name;
    std::string appName;
    std::string appVersion;
    HttpClient::HeaderList headers;
    std::string accept;
    std::string userAgent;
  };
  // The application is named only when both parts are set: "Game" with "2.1" appends " Game/2.1",
  // while "Game" with an empty version appends nothing. "Accept-Language" shows that a name must
  // match as a whole, not by its beginning.
  const Case cases[] = {
      {"defaults", "", "", {}, "application/json", "KestNetwork/1.0.0"},
      {"name and version", "Game", "2.1", {}, "application/json", "KestNetwork/1.0.0 Game/2.1"},
      {"name without version", "Game", "", {}, "application/json", "KestNetwork/1.0.0"},
      {"own accept", "", "", {{"accept", "text/plain"}}, "text/plain", "KestNetwork/1.0.0"},
      {"own user agent", "Game", "2.1", {{"User-agent", "Mine/3"}}, "application/json", "Mine/3"},
      {"accept-language is another header", "", "", {{"Accept-Language", "de"}},
       "application/json", "KestNetwork/1.0.0"},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    options.appName = c.appName;
    options.appVersion = c.appVersion;
    // A path per case keeps Recorded from returning the request of an earlier case.
    const std::string path = "/h/" + std::to_string(index++);
    auto request = MakeRequest("GET", stub.Url(path));
    request.headers = c.headers;
    EXPECT_TRUE(Run(request).ok);
    const StubRequest seen = Recorded(path);
    EXPECT_EQ(seen.Header("Accept"), c.accept);
    // A count of one shows that the request's header replaced the client's, rather than being sent
    // next to it.
    EXPECT_EQ(seen.HeaderCount("Accept"), 1);
    EXPECT_EQ(seen.Header("User-Agent"), c.userAgent);
    EXPECT_EQ(seen.HeaderCount("User-Agent"), 1);
  }
}

TEST_F(HttpClientTest, PostsSendNoExpectUnlessTheRequestNamesOne) {
  HttpClient client(options);
  auto big = MakeRequest("POST", stub.Url("/big"));
  // libcurl adds an Expect header on its own to large HTTP/1.1 bodies; 2 MiB is above its
  // threshold, so the header's absence is the client's doing.
  big.body.assign(2 * 1024 * 1024, 'b');
  EXPECT_TRUE(Run(client, big).ok);
  const StubRequest seen = Recorded("/big");
  EXPECT_EQ(seen.bodyLength, 2u * 1024 * 1024);
  EXPECT_EQ(seen.Header("Expect"), "<none>");

  auto own = MakeRequest("POST", stub.Url("/own-expect"));
  own.body = "abc";
  own.headers = {{"EXPECT", "100-continue"}};
  EXPECT_TRUE(Run(client, own).ok);
  EXPECT_EQ(Recorded("/own-expect").Header("Expect"), "100-continue");
  EXPECT_EQ(Recorded("/own-expect").bodyLength, 3u);
}

TEST_F(HttpClientTest, RequestBodyFollowsTheMethod) {
  struct Case {
    const char* method;
    std::string body;
    std::string contentLength;  // "<none>": no body announced
    std::string transferEncoding;
  };
  // An empty body is announced with length 0 for "POST" and "PUT" but not at all for "DELETE" or
  // the lower-case "post". A body that is not empty gets its length under each of the methods:
  // "DELETE" with "abc" announces 3.
  const Case cases[] = {
      {"POST", "", "0", "<none>"},   {"PUT", "", "0", "<none>"},
      {"DELETE", "", "<none>", "<none>"}, {"DELETE", "abc", "3", "<none>"},
      {"post", "", "<none>", "<none>"},   {"post", "xy", "2", "<none>"},
      {"PATCH", "p", "1", "<none>"},
  };
  HttpClient client(options);
  int index = 0;
  for (const Case& c : cases) {
    const std::string path = "/m/" + std::to_string(index++);
    SCOPED_TRACE(std::string(c.method) + " " + path);
    auto request = MakeRequest(c.method, stub.Url(path));
    request.body = c.body;
    const auto response = Run(client, request);
    EXPECT_EQ(response.status, 200);
    const StubRequest seen = Recorded(path);
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.Header("Content-Length"), c.contentLength);
    EXPECT_EQ(seen.Header("Transfer-Encoding"), c.transferEncoding);
    EXPECT_EQ(seen.body, c.body);
    // Only the exact "POST" and "PUT" carry the empty Expect line, which
    // never reaches the wire.
    EXPECT_EQ(seen.Header("Expect"), "<none>");
  }
  // A HEAD answer has no body whatever its headers announce, so the client must finish without
  // waiting for one.
  const auto head = Run(client, MakeRequest("HEAD", stub.Url("/head")));
  EXPECT_TRUE(head.ok);
  EXPECT_TRUE(head.body.empty());
  EXPECT_EQ(Recorded("/head").method, "HEAD");
}

TEST_F(HttpClientTest, RedirectKeepsTheHeadersOfBothResponses) {
  const auto response = Run(MakeRequest("GET", stub.Url("/redirect")));
  EXPECT_TRUE(response.ok);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "");
  EXPECT_EQ(response.primaryIp, "127.0.0.1");
  int lengths = 0;
  bool hop = false;
  bool location = false;
  for (const auto& [name, value] : response.headers) {
    // Adds one for each content-length header: one from the 302 answer and one from the 200 answer
    // make the two expected below.
    lengths += name == "content-length";
    hop = hop || (name == "x-hop" && value == "first");
    location = location || (name == "location" && value == "/status/200");
  }
  EXPECT_EQ(lengths, 2);
  EXPECT_TRUE(hop);
  EXPECT_TRUE(location);
  EXPECT_GT(response.totalTime, 0.0);
  // libcurl measures both times from the start of the transfer, so the total cannot be the smaller
  // one.
  EXPECT_GE(response.totalTime, response.connectTime);
}

TEST_F(HttpClientTest, EachResponseStartsWithItsStatusBeforeItsHeaders) {
  // The worker alone calls both callbacks: no lock needed until the end.
  std::vector<std::string> calls;
  auto request = MakeRequest("GET", stub.Url("/redirect"));
  // The callbacks capture locals by reference, which works because Run waits for the response and
  // destroys the client before these locals go out of scope.
  request.onResponseStart = [&](int32_t status) { calls.push_back(std::to_string(status)); };
  request.onHeader = [&](const std::string& name, const std::string&) {
    // Other headers the stub may send are left out, so that the exact list below depends only on
    // these two names.
    if (name == "x-hop" || name == "content-length") calls.push_back(name);
  };
  EXPECT_TRUE(Run(request).ok);
  EXPECT_THAT(calls, ::testing::ElementsAre("302", "x-hop", "content-length", "200",
                                            "content-length"));
}

TEST_F(HttpClientTest, LowSpeedLimitEndsAStalledBody) {
  auto request = MakeRequest("GET", stub.Url("/stall"));
  // Less than 1000 bytes per second for one second ends the transfer with libcurl's timeout code
  // 28.
  request.lowSpeedBytesPerSecond = 1000;
  request.lowSpeedTimeSeconds = 1;
  const auto start = std::chrono::steady_clock::now();
  const auto response = Run(request);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(response.curlCode, 28) << response.error;
  // The status shows that the headers had arrived and that it was the body that stalled.
  EXPECT_EQ(response.status, 200);
  // The lower bound leaves some slack below the one second. The upper bound stays under the 15 s
  // of Await, so the limit itself must have ended the transfer.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 10s);
}

TEST_F(HttpClientTest, DownloadBufferSizeBoundsEachBodyBlock) {
  size_t largest = 0;
  size_t total = 0;
  auto request = MakeRequest("GET", stub.Url("/bytes/50000"));
  request.downloadBufferSize = 1024;
  request.onData = [&](const char*, size_t size, bool&) {
    // Tracks the largest block and the sum: 50000 bytes in blocks of at most 1024 need at least 49
    // calls.
    largest = std::max(largest, size);
    total += size;
    return true;
  };
  EXPECT_TRUE(Run(request).ok);
  EXPECT_EQ(total, 50000u);
  EXPECT_LE(largest, 1024u);
}

TEST_F(HttpClientTest, RedirectsStayOnHttpAndEndAfterTenHops) {
  ScratchFolder folder;
  const std::string secret = folder.File("secret.txt");
  // The temporary stream closes at the end of this statement, so the file is complete before a
  // redirect points at it.
  std::ofstream(secret) << "local secret";
  HttpClient client(options);
  // curl code 1: unsupported protocol.
  for (const std::string& location :
       {"file://" + secret, "ftp://127.0.0.1:" + std::to_string(Testing::RefusedPort()) + "/x"}) {
    SCOPED_TRACE(location);
    const auto moved = Run(client, MakeRequest("GET", stub.Url("/redirect-to?location=" + location)));
    EXPECT_FALSE(moved.ok);
    EXPECT_EQ(moved.curlCode, 1) << moved.error;
    // The status is still that of the redirect, as the transfer ends before the new location is
    // opened.
    EXPECT_EQ(moved.status, 302);
    EXPECT_THAT(moved.body, ::testing::Not(HasSubstr("local secret")));
  }

  // curl code 47: too many redirects.
  const auto loop = Run(client, MakeRequest("GET", stub.Url("/loop/0")));
  EXPECT_FALSE(loop.ok);
  EXPECT_EQ(loop.curlCode, 47) << loop.error;
  std::set<std::string> hops;
  // Thirteen requests are the two redirects to other protocols above plus "/loop/0" to "/loop/10".
  for (const auto& request : stub.WaitForRequests(13, 5000)) {
    // rfind with position 0 tests only the beginning of the path, which leaves out the
    // "/redirect-to" requests.
    if (request.path.rfind("/loop/", 0) == 0) hops.insert(request.path);
  }
  // The first request and ten redirects.
  EXPECT_EQ(hops.size(), 11u);
  EXPECT_EQ(hops.count("/loop/11"), 0u);
}

TEST_F(HttpClientTest, RedirectElsewhereDropsTheRequestsOwnHeaders) {
  HttpStub other({"--bind", "127.0.0.2"});
  HttpStub samePortElsewhere;  // 127.0.0.1 too, another port
  HttpClient client(options);
  struct Case {
    const char* name;
    std::string location;  // where stub's first answer sends the client
    HttpStub* landing;
    std::string landed;    // the path recorded there
    bool ownHeaderKept;
  };
  // The last case goes from stub to other and back to stub. Headers dropped on the way must stay
  // dropped, although the final host is the one they were meant for.
  const Case cases[] = {
      {"same origin", "/landed/0", &stub, "/landed/0", true},
      {"another host", other.Url("/landed/1"), &other, "/landed/1", false},
      {"another port", samePortElsewhere.Url("/landed/2"), &samePortElsewhere, "/landed/2", false},
      {"back to the first host through another",
       other.Url("/redirect-to?location=" + stub.Url("/landed/3")), &stub, "/landed/3", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = MakeRequest("GET", stub.Url("/redirect-to?location=" + c.location));
    // Headers given here follow the request to each destination, unlike those in headers, which
    // stay with the original host and port.
    request.protocolHeaders = {{"range", "bytes=0-1"}};
    request.headers = {{"X-Release-Token", "s3cret"}, {"Accept", "text/plain"}};
    const auto response = Run(client, request);
    EXPECT_TRUE(response.ok) << response.error;
    StubRequest seen;
    // Polls like Recorded, which cannot be used here because it looks only at the fixture's own
    // stub, while the landing place varies by case.
    for (int i = 0; i < 100 && seen.path.empty(); ++i) {
      for (auto& recorded : c.landing->Requests()) {
        if (recorded.path == c.landed) seen = recorded;
      }
      if (seen.path.empty()) std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(seen.path, c.landed);
    EXPECT_EQ(seen.Header("X-Release-Token"), c.ownHeaderKept ? "s3cret" : "<none>");
    // The client's own Accept takes the place of the dropped one.
    EXPECT_EQ(seen.Header("Accept"), c.ownHeaderKept ? "text/plain" : "application/json");
    EXPECT_EQ(seen.Header("Range"), "bytes=0-1");
  }
}

// Bodies into the response and into a download file, gzip-decoded or not.
TEST_F(HttpClientTest, BodyLimitCountsDecodedBytes) {
  ScratchFolder folder;
  struct Case {
    const char* name;
    std::string path;
    uint64_t limit;
    bool toFile;
    bool ok;
  };
  // 33554432 in the paths is 32 of these, and 1048576 is exactly one, so the third case ends right
  // at its limit.
  constexpr uint64_t kMiB = 1024 * 1024;
  const Case cases[] = {
      {"gzip answer past the limit", "/gzip/33554432", kMiB, false, false},
      {"gzip answer past the limit, into a file", "/gzip/33554432", kMiB, true, false},
      {"gzip answer at the limit", "/gzip/1048576", kMiB, false, true},
      {"exactly the limit", "/bytes/1000", 1000, false, true},
      {"one byte more", "/bytes/1001", 1000, false, false},
      {"one byte more, into a file", "/bytes/1001", 1000, true, false},
  };
  HttpClient client(options);
  // A first request gets one-time allocations out of the way before the memory baseline is taken.
  EXPECT_TRUE(Run(client, MakeRequest("GET", stub.Url("/bytes/10"))).ok);
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = MakeRequest("GET", stub.Url(c.path));
    request.maxBodyBytes = c.limit;
    // Both file cases write to the same path. The first may leave up to 1 MiB there, so the
    // second, limited to 1000 bytes, passes only if the client truncates the file on opening it.
    const std::string file = folder.File("body.bin");
    if (c.toFile) request.downloadFilePath = file;
    const auto response = Run(client, request);
    EXPECT_EQ(response.ok, c.ok) << response.error;
    EXPECT_EQ(response.status, 200);
    const uint64_t kept = c.toFile ? std::filesystem::file_size(file) : response.body.size();
    if (c.ok) {
      // In the cases that succeed the decoded size equals the limit, 1048576 or 1000, so this also
      // proves that nothing was cut off.
      EXPECT_EQ(kept, c.limit);
    } else {
      // Code 23 is libcurl's write error, here with the client's own text naming the limit. What
      // was kept may be shorter than the limit but never longer.
      EXPECT_EQ(response.curlCode, 23);
      EXPECT_EQ(response.error, "Response body larger than " + std::to_string(c.limit) + " bytes");
      EXPECT_LE(kept, c.limit);
    }
  }
  // The 32 MiB answers never lived in memory.
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  // On Linux ru_maxrss is the peak in KiB and never falls, so the difference is the growth during
  // the cases. The bound of 24 MiB is less than a single decoded 32 MiB body.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 24 * 1024) << "KiB";
}

TEST_F(HttpClientTest, ResolveEntriesReachTheStub) {
  const std::string port = std::to_string(stub.Port());
  // The entry has libcurl's host:port:address form and replaces the name lookup. The port must
  // match the one in the URL, or the entry would not apply.
  options.resolveEntries = {"kest.test:" + port + ":127.0.0.1"};
  const auto response = Run(MakeRequest("GET", "http://kest.test:" + port + "/resolved"));
  EXPECT_TRUE(response.ok) << response.error;
  // The Host header keeps the name from the URL, not the address it was mapped to.
  EXPECT_EQ(Recorded("/resolved").Header("Host"), "kest.test:" + port);
}

TEST_F(HttpClientTest, StatusDecidesOk) {
  HttpClient client(options);
  for (int status : {200, 204, 302, 399, 400, 404, 500}) {
    SCOPED_TRACE(status);
    auto request = MakeRequest("GET", stub.Url("/status/" + std::to_string(status)));
    // Without this the 302 would be followed and its own status could not be seen.
    request.followRedirects = false;
    const auto response = Run(client, request);
    EXPECT_EQ(response.status, status);
    // An HTTP error status is a completed transfer for libcurl, so only ok tells 404 from 200,
    // with the border between 399 and 400.
    EXPECT_EQ(response.curlCode, 0);
    EXPECT_EQ(response.ok, status <= 399);
  }
}

TEST_F(HttpClientTest, GetFailuresCarryTheCodeAndTheText) {
  HttpClient client(options);
  // Get reports failures in two forms: the HTTP status is the code when an answer came, and
  // libcurl's code when none did, as with the refused port below.
  auto notFound = client.Get(stub.Url("/status/404?body=not+found"));
  auto missing = Await(notFound);
  ASSERT_TRUE(missing.IsFailure());
  EXPECT_EQ(missing.GetFailure().code, 404);
  EXPECT_STREQ(missing.GetFailure().GetMessage(),
               "HTTP request failed with response code 404: not found");
  // The status, the body and the code are also there as properties, so a caller need not take the
  // message apart.
  EXPECT_EQ(missing.GetFailure().properties.at("responseCode_int").AsSigned(), 404);
  EXPECT_EQ(missing.GetFailure().properties.at("response").text, "not found");
  EXPECT_EQ(missing.GetFailure().properties.at("failureCode_int").AsSigned(), 404);

  auto refusedFuture =
      client.Get("http://127.0.0.1:" + std::to_string(Testing::RefusedPort()) + "/", {{"X-A", "1"}});
  auto refused = Await(refusedFuture);
  ASSERT_TRUE(refused.IsFailure());
  // libcurl's code 7 means that the connection could not be made.
  EXPECT_EQ(refused.GetFailure().code, 7);
  EXPECT_THAT(refused.GetFailure().GetMessage(),
              StartsWith("HTTP request failed with error code 7: "));
  // Being longer than the prefix shows that an error text follows it. The text itself differs
  // between libcurl versions and is not compared.
  EXPECT_GT(strlen(refused.GetFailure().GetMessage()),
            strlen("HTTP request failed with error code 7: "));

  auto okFuture = client.Get(stub.Url("/bytes/5"), {{"X-Test", "yes"}});
  auto body = Await(okFuture);
  ASSERT_FALSE(body.IsFailure());
  EXPECT_EQ(body.GetValue(), "xxxxx");
  EXPECT_EQ(Recorded("/bytes/5").Header("X-Test"), "yes");

  auto silent = MakeRequest("GET", stub.Url("/silent"));
  // The stub accepts the request without answering, so only this limit ends the transfer.
  silent.timeoutSeconds = 1;
  const auto timedOut = Run(client, silent);
  EXPECT_EQ(timedOut.curlCode, 28);
  EXPECT_THAT(timedOut.error, HasSubstr("timed out"));
}

TEST_F(HttpClientTest, ConnectTimeoutInMillisecondsReplacesTheSeconds) {
  // A listener whose accept queue is full drops further connection attempts.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the kernel picks a free one in bind, and getsockname reads it back for
  // the fillers and the URL.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  // Linux still queues a connection with a backlog of 0, so one filler alone would not be enough.
  // Nothing ever calls accept, so the queue stays full.
  ASSERT_EQ(::listen(listener, 0), 0);
  std::vector<int> fillers;
  for (int i = 0; i < 3; ++i) {
    // Non-blocking, since connect would otherwise hang on the very attempts that the full queue
    // drops.
    fillers.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    ::connect(fillers.back(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  // Gives the fillers time to take their places before the client tries.
  std::this_thread::sleep_for(100ms);
  auto request =
      MakeRequest("GET", "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/");
  request.connectTimeoutMs = 500;
  const auto start = std::chrono::steady_clock::now();
  const auto response = Run(request);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(response.curlCode, 28) << response.error;
  // A little slack below the 500 ms for timer rounding. The upper bound shows that a limit given
  // in whole seconds did not take over.
  EXPECT_GE(took, 450ms);
  EXPECT_LT(took, 10s);
  for (int fd : fillers) ::close(fd);
  ::close(listener);
}

TEST_F(HttpClientTest, IdsCountAcrossSendAndGet) {
  HttpClient client(options);
  auto first = client.Send(MakeRequest("GET", stub.Url("/a")));
  auto body = client.Get(stub.Url("/b"));
  auto third = client.Send(MakeRequest("GET", stub.Url("/c")));
  // Ids start at 1. Get uses up number 2 without returning it, so the second Send gets 3.
  EXPECT_EQ(first.requestId, 1u);
  EXPECT_EQ(third.requestId, 3u);
  EXPECT_TRUE(Await(first.response).ok);
  EXPECT_FALSE(Await(body).IsFailure());
  EXPECT_TRUE(Await(third.response).ok);
}

TEST_F(HttpClientTest, At63RunningTheRestStartInIdOrderAsSlotsFree) {
  // Above the 70 requests, so the limit per host cannot be what holds transfers back.
  options.maxHostConnections = 100;
  HttpClient client(options);
  std::vector<HttpClient::SendResult> sent;
  for (int i = 1; i <= 70; ++i) {
    sent.push_back(client.Send(MakeRequest("GET", stub.Url("/hold/" + std::to_string(i)))));
    EXPECT_EQ(sent.back().requestId, static_cast<uint64_t>(i));
  }
  auto seen = stub.WaitForRequests(63, 10000);
  // The wait gives a 64th request the time to show up if the limit did not hold.
  std::this_thread::sleep_for(300ms);
  seen = stub.Requests();
  ASSERT_EQ(seen.size(), 63u);
  // The 63 run at the same time and may reach the stub in any order, so they are compared as a
  // set.
  std::set<std::string> paths;
  for (const auto& request : seen) paths.insert(request.path);
  for (int i = 1; i <= 63; ++i) EXPECT_TRUE(paths.count("/hold/" + std::to_string(i))) << i;
  // Each release ends one held transfer and frees one slot, so exactly one more request arrives,
  // and it must be the lowest waiting id: the first release brings "/hold/64".
  for (int next = 64; next <= 70; ++next) {
    stub.Release();
    seen = stub.WaitForRequests(static_cast<size_t>(next), 10000);
    ASSERT_EQ(seen.size(), static_cast<size_t>(next));
    EXPECT_EQ(seen.back().path, "/hold/" + std::to_string(next));
  }
  // Seven were released in the loop above; these 63 make up the 70, so each future can complete.
  for (int i = 0; i < 63; ++i) stub.Release();
  for (auto& result : sent) EXPECT_TRUE(Await(result.response).ok);
}

TEST_F(HttpClientTest, MaxActiveTransfersBelow63IsTheLimit) {
  options.maxHostConnections = 100;
  options.maxActiveTransfers = 10;
  HttpClient client(options);
  std::vector<HttpClient::SendResult> sent;
  for (int i = 1; i <= 12; ++i) {
    sent.push_back(client.Send(MakeRequest("GET", stub.Url("/hold/" + std::to_string(i)))));
  }
  stub.WaitForRequests(10, 10000);
  // Time for an eleventh request to arrive if the limit of 10 were exceeded.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(stub.Requests().size(), 10u);
  // Releases for all twelve, including the two that start only when a slot frees.
  for (int i = 0; i < 12; ++i) stub.Release();
  for (auto& result : sent) EXPECT_TRUE(Await(result.response).ok);
}

TEST_F(HttpClientTest, CallbacksTakeOverTheirPartOfTheTransfer) {
  ScratchFolder folder;
  struct Case {
    const char* name;
    // make runs inside the loop, right before the request is sent, so files it creates exist by
    // then. check receives what the future delivered.
    std::function<HttpClient::Request()> make;
    std::function<void(const HttpClient::Response&)> check;
  };
  // The shared pointers are copied into the callbacks, so the data lives as long as the last
  // callback that refers to it.
  auto completed = std::make_shared<HttpClient::Response>();
  auto dataCalls = std::make_shared<std::atomic<int>>(0);
  auto headersSeen = std::make_shared<HttpClient::HeaderList>();
  auto debugLines = std::make_shared<std::vector<std::string>>();
  auto socketCalls = std::make_shared<std::atomic<int>>(0);
  auto progressCalls = std::make_shared<std::atomic<int>>(0);
  const Case cases[] = {
      {"onComplete takes the response",
       [&] {
         auto r = MakeRequest("GET", stub.Url("/bytes/3"));
         // Moving the response out leaves the future with an empty one, which is why the check
         // expects status 0 there and the real answer in completed.
         r.onComplete = [completed](HttpClient::Response& response) {
           *completed = std::move(response);
         };
         return r;
       },
       [&](const HttpClient::Response& r) {
         EXPECT_FALSE(r.ok);
         EXPECT_EQ(r.status, 0);
         EXPECT_TRUE(r.body.empty());
         EXPECT_TRUE(r.headers.empty());
         EXPECT_TRUE(completed->ok);
         EXPECT_EQ(completed->body, "xxx");
         EXPECT_EQ(completed->bytesDownloaded, 3u);
       }},
      {"onData false aborts",
       [&] {
         auto r = MakeRequest("GET", stub.Url("/bytes/100"));
         r.onData = [](const char*, size_t, bool&) { return false; };
         return r;
       },
       [&](const HttpClient::Response& r) {
         EXPECT_EQ(r.curlCode, 23);
         EXPECT_FALSE(r.ok);
         EXPECT_FALSE(r.error.empty());
       }},
      {"onRead supplies a 10-byte upload",
       [&] {
         auto r = MakeRequest("PUT", stub.Url("/upload"));
         r.body = "ignored";
         // On entry length is the room in the buffer, on return the number of bytes written.
         // Clearing more marks these ten bytes as the last, and the request's body is not sent at
         // all.
         r.onRead = [](char* buffer, size_t& length, bool& more) {
           if (length < 10) return false;
           memcpy(buffer, "0123456789", 10);
           length = 10;
           more = false;
           return true;
         };
         return r;
       },
       [&](const HttpClient::Response& r) {
         EXPECT_TRUE(r.ok) << r.error;
         EXPECT_EQ(Recorded("/upload").bodyLength, 10u);
         EXPECT_EQ(Recorded("/upload").body, "0123456789");
         EXPECT_GE(r.bytesUploaded, 10u);  // with the chunk framing
       }},
      {"onSocket false gives the connection up",
       [&] {
         // Another host name: a connection of its own, not a reused one.
         auto r = MakeRequest(
             "GET", "http://localhost:" + std::to_string(stub.Port()) + "/refused-socket");
         r.onSocket = [socketCalls](int socket) {
           ++*socketCalls;
           // False for any real descriptor, so each socket offered is turned down.
           return socket < 0;
         };
         return r;
       },
       [&](const HttpClient::Response& r) {
         EXPECT_FALSE(r.ok);
         EXPECT_NE(r.curlCode, 0);
         // There may be more than one call, since "localhost" can resolve to several addresses and
         // libcurl tries them in turn.
         EXPECT_GE(*socketCalls, 1);
       }},
      {"onHeader leaves headers empty",
       [&] {
         auto r = MakeRequest("GET", stub.Url("/bytes/2"));
         r.onHeader = [headersSeen](const std::string& name, const std::string& value) {
           headersSeen->emplace_back(name, value);
         };
         return r;
       },
       [&](const HttpClient::Response& r) {
         EXPECT_TRUE(r.ok);
         EXPECT_TRUE(r.headers.empty());
         EXPECT_THAT(*headersSeen, ::testing::Contains(std::make_pair(std::string("content-length"),
                                                                      std::string("2"))));
       }},
      {"downloadFilePath wins over onData",
       [&] {
         auto r = MakeRequest("GET", stub.Url("/bytes/1000"));
         r.downloadFilePath = folder.File("body.bin");
         r.onData = [dataCalls](const char*, size_t, bool&) {
           ++*dataCalls;
           return true;
         };
         return r;
       },
       [&](const HttpClient::Response& r) {
         EXPECT_TRUE(r.ok);
         EXPECT_TRUE(r.body.empty());
         // With both set, the callback is not called even once and the bytes go to the file alone.
         EXPECT_EQ(*dataCalls, 0);
         std::ifstream file(folder.File("body.bin"), std::ios::binary);
         std::stringstream text;
         text << file.rdbuf();
         EXPECT_EQ(text.str(), std::string(1000, 'x'));
       }},
      {"download file that cannot be opened",
       [&] {
         auto r = MakeRequest("GET", stub.Url("/never"));
         // The folder "missing" does not exist, so opening the file fails.
         r.downloadFilePath = folder.File("missing/body.bin");
         return r;
       },
       [&](const HttpClient::Response& r) {
         EXPECT_FALSE(r.ok);
         // The failure comes before libcurl starts, so both codes stay 0 and only the error text
         // tells what happened.
         EXPECT_EQ(r.curlCode, 0);
         EXPECT_EQ(r.status, 0);
         EXPECT_THAT(r.error, StartsWith("Error opening download file: No such file"));
       }},
      {"upload file that cannot be opened",
       [&] {
         auto r = MakeRequest("PUT", stub.Url("/never"));
         r.uploadFilePath = folder.File("missing.bin");
         // This path can be opened, so the upload path is the only possible cause of the failure.
         r.downloadFilePath = folder.File("opened.bin");
         return r;
       },
       [&](const HttpClient::Response& r) {
         EXPECT_FALSE(r.ok);
         EXPECT_THAT(r.error, StartsWith("Error opening upload file: "));
       }},
      {"onProgress false aborts",
       [&] {
         auto r = MakeRequest("GET", stub.Url("/bytes/10"));
         r.onProgress = [progressCalls](int64_t, int64_t, int64_t, int64_t) {
           ++*progressCalls;
           return false;
         };
         return r;
       },
       [&](const HttpClient::Response& r) {
         // Code 42 is libcurl's abort by a callback.
         EXPECT_EQ(r.curlCode, 42);
         EXPECT_GE(*progressCalls, 1);
       }},
      {"onDebug gets informational text only",
       [&] {
         auto r = MakeRequest("GET", stub.Url("/bytes/4"));
         // The line is copied into a string, because a string_view does not own its characters.
         r.onDebug = [debugLines](std::string_view line) { debugLines->emplace_back(line); };
         return r;
       },
       [&](const HttpClient::Response& r) {
         EXPECT_TRUE(r.ok);
         ASSERT_FALSE(debugLines->empty());
         bool connected = false;
         for (const auto& line : *debugLines) {
           // libcurl writes this text when it opens a connection, so the check relies on this case
           // not reusing one from the cases before it.
           connected = connected || line.find("Connected to") != std::string::npos;
           // The request line belongs to libcurl's header data, which must not be passed to
           // onDebug.
           EXPECT_EQ(line.find("GET /bytes/4"), std::string::npos) << line;
         }
         EXPECT_TRUE(connected);
       }},
      {"an upload file is sent with its size",
       [&] {
         std::ofstream(folder.File("up.bin"), std::ios::binary) << std::string(3000, 'u');
         auto r = MakeRequest("PUT", stub.Url("/upfile"));
         r.uploadFilePath = folder.File("up.bin");
         return r;
       },
       [&](const HttpClient::Response& r) {
         EXPECT_TRUE(r.ok) << r.error;
         // A file's size is known before sending, so it is announced as a plain length, unlike the
         // chunked upload through onRead.
         EXPECT_EQ(Recorded("/upfile").Header("Content-Length"), "3000");
         EXPECT_EQ(Recorded("/upfile").bodyLength, 3000u);
       }},
  };
  HttpClient client(options);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.check(Run(client, c.make()));
  }
}

TEST_F(HttpClientTest, CredentialsAreSentOnlyWhenBothAreSet) {
  HttpClient client(options);
  auto both = MakeRequest("GET", stub.Url("/auth/both"));
  both.userName = "kest";
  both.password = "secret";
  auto noPassword = MakeRequest("GET", stub.Url("/auth/user"));
  noPassword.userName = "kest";
  auto noUser = MakeRequest("GET", stub.Url("/auth/password"));
  noUser.password = "secret";
  // Each request is copied into Run, so the three variables stay intact while the loop points at
  // them.
  for (auto* request : {&both, &noPassword, &noUser}) EXPECT_TRUE(Run(client, *request).ok);
  EXPECT_EQ(Recorded("/auth/both").Header("Authorization"), "Basic a2VzdDpzZWNyZXQ=");
  // A user name or a password alone has to be held back by the client, since libcurl would send
  // credentials with the other half empty.
  EXPECT_EQ(Recorded("/auth/user").Header("Authorization"), "<none>");
  EXPECT_EQ(Recorded("/auth/password").Header("Authorization"), "<none>");
}

TEST_F(HttpClientTest, PauseFlagOffersTheSameBytesAgainAfterResume) {
  HttpClient client(options);
  struct Seen {
    // The worker appends to pieces while the test thread reads it, so both take the lock.
    std::mutex mutex;
    std::vector<std::string> pieces;
  };
  auto seen = std::make_shared<Seen>();
  auto paused = std::make_shared<std::promise<void>>();
  auto request = MakeRequest("GET", stub.Url("/drip/400"));
  request.onData = [seen, paused](const char* data, size_t size, bool& pause) {
    std::lock_guard<std::mutex> lock(seen->mutex);
    seen->pieces.emplace_back(data, size);
    if (seen->pieces.size() == 1) {
      // Setting the flag tells the client that these bytes were not taken. The block is recorded
      // all the same, so the repetition can be compared later.
      pause = true;
      // Reached only for the first piece, since setting a promise twice would throw.
      paused->set_value();
    }
    return true;
  };
  auto sent = client.Send(std::move(request));
  ASSERT_EQ(paused->get_future().wait_for(kWait), std::future_status::ready);
  // Time for further calls to arrive if the pause did not hold.
  std::this_thread::sleep_for(100ms);
  {
    std::lock_guard<std::mutex> lock(seen->mutex);
    EXPECT_EQ(seen->pieces.size(), 1u);
  }
  client.Resume(sent.requestId);
  const auto response = Await(sent.response);
  EXPECT_TRUE(response.ok) << response.error;
  std::lock_guard<std::mutex> lock(seen->mutex);
  ASSERT_GE(seen->pieces.size(), 2u);
  // Compared as a prefix, because data that came in during the pause may be joined to the repeated
  // bytes.
  EXPECT_EQ(seen->pieces[1].substr(0, seen->pieces[0].size()), seen->pieces[0]);
  size_t total = 0;
  // Starts at the second piece, as the first was offered twice. Pieces of 100, 250 and 150 bytes
  // would add up to 400 this way.
  for (size_t i = 1; i < seen->pieces.size(); ++i) total += seen->pieces[i].size();
  EXPECT_EQ(total, 400u);
}

TEST_F(HttpClientTest, StartPausedWaitsForResume) {
  HttpClient client(options);
  auto request = MakeRequest("GET", stub.Url("/paused"));
  request.startPaused = true;
  auto sent = client.Send(std::move(request));
  // A full second without a response, and no request at the stub, shows that the transfer was held
  // before it sent anything.
  EXPECT_EQ(sent.response.wait_for(1s), std::future_status::timeout);
  EXPECT_TRUE(stub.Requests().empty());
  client.Resume(sent.requestId);
  EXPECT_TRUE(Await(sent.response).ok);
  EXPECT_EQ(stub.WaitForRequests(1, 2000).size(), 1u);
}

TEST_F(HttpClientTest, PausingATransferWaitingForAConnectionHolds) {
  // The second transfer is within the limit of active transfers but has no connection, so it waits
  // inside libcurl rather than in the client's own queue.
  options.maxHostConnections = 1;
  HttpClient client(options);
  auto first = client.Send(MakeRequest("GET", stub.Url("/hold/1")));
  stub.WaitForRequests(1, 10000);
  auto second = client.Send(MakeRequest("GET", stub.Url("/second")));
  // Lets the worker start the second transfer, so that the pause meets it while it waits for the
  // connection.
  std::this_thread::sleep_for(100ms);
  client.Pause(second.requestId);
  client.Cancel(999999);  // returns once the pause ran
  stub.Release();
  EXPECT_TRUE(Await(first.response).ok);
  // The only connection is free by now, so nothing but the pause keeps the second transfer back.
  EXPECT_EQ(second.response.wait_for(500ms), std::future_status::timeout);
  EXPECT_EQ(stub.Requests().size(), 1u);
  client.Resume(second.requestId);
  EXPECT_TRUE(Await(second.response).ok);
  EXPECT_EQ(stub.WaitForRequests(2, 2000).size(), 2u);
}

TEST_F(HttpClientTest, PendingTransfersKeepTheirPauseMark) {
  // With one slot the other two stay in the client's queue, where a pause can only be remembered
  // until they start.
  options.maxActiveTransfers = 1;
  HttpClient client(options);
  auto first = client.Send(MakeRequest("GET", stub.Url("/hold/1")));
  auto resumed = client.Send(MakeRequest("GET", stub.Url("/resumed")));
  auto kept = client.Send(MakeRequest("GET", stub.Url("/kept")));
  stub.WaitForRequests(1, 10000);
  client.Pause(resumed.requestId);
  // The resume takes the mark back before the transfer has started, so it must run as if it had
  // never been paused.
  client.Resume(resumed.requestId);
  client.Pause(kept.requestId);
  // An id that was never issued: the call changes nothing but returns only after the worker has
  // handled the commands before it.
  client.Cancel(999999);
  stub.Release();
  EXPECT_TRUE(Await(first.response).ok);
  EXPECT_TRUE(Await(resumed.response).ok);
  EXPECT_EQ(kept.response.wait_for(500ms), std::future_status::timeout);
  // The two requests are "/hold/1" and "/resumed"; the kept one has not been sent.
  EXPECT_EQ(stub.WaitForRequests(2, 2000).size(), 2u);
  client.Resume(kept.requestId);
  EXPECT_TRUE(Await(kept.response).ok);
}

TEST_F(HttpClientTest, CancelCompletesAsCancelledAndStartsTheNextPending) {
  options.maxActiveTransfers = 1;
  HttpClient client(options);
  // Get does not return its id, so the cancels below use the order of submission: 1 is this one, 2
  // is waiting and 3 is queued.
  auto held = client.Get(stub.Url("/hold/1"));
  auto waiting = client.Send(MakeRequest("GET", stub.Url("/next")));
  auto queued = client.Send(MakeRequest("GET", stub.Url("/never")));
  stub.WaitForRequests(1, 10000);
  client.Cancel(3);  // pending
  // Completes although the only slot is still taken, so a waiting transfer is cancelled without
  // ever starting.
  const auto pendingCancelled = Await(queued.response);
  EXPECT_TRUE(pendingCancelled.cancelled);
  EXPECT_EQ(pendingCancelled.error, "Cancelled");

  client.Cancel(1);  // running Get
  auto body = Await(held);
  ASSERT_TRUE(body.IsFailure());
  // A cancelled Get has neither a status nor a libcurl code to report, which gives code 0 and an
  // empty text after the colon.
  EXPECT_EQ(body.GetFailure().code, 0);
  EXPECT_STREQ(body.GetFailure().GetMessage(), "HTTP request failed with response code 0: ");
  // The cancel freed the only slot, which lets number 2 start.
  const auto next = Await(waiting.response);
  EXPECT_TRUE(next.ok);
  EXPECT_EQ(Recorded("/next").method, "GET");

  client.Cancel(2);   // finished
  client.Cancel(77);  // never issued
  client.Pause(77);
  // Pausing, resuming or cancelling an id that is finished or unknown must have no effect.
  client.Resume(2);
  // The stub still holds its answer to the cancelled "/hold/1", and this lets it go.
  stub.Release();
  // Only "/hold/1" and "/next" were sent; "/never" was cancelled while it waited.
  EXPECT_EQ(stub.Requests().size(), 2u);
}

TEST_F(HttpClientTest, DestructionCompletesEverythingAsCancelled) {
  options.maxActiveTransfers = 4;
  options.maxHostConnections = 4;
  auto completions = std::make_shared<std::atomic<int>>(0);
  std::vector<std::future<HttpClient::Response>> futures;
  std::vector<std::future<HttpClient::BodyResult>> bodies;
  {
    // The inner scope ends the client with 4 transfers running, 10000 waiting and one Get. Its
    // destructor has to complete them all.
    HttpClient client(options);
    for (int i = 0; i < 4; ++i) {
      futures.push_back(client.Send(MakeRequest("GET", stub.Url("/hold/" + std::to_string(i))))
                            .response);
    }
    stub.WaitForRequests(4, 10000);
    for (int i = 0; i < 10000; ++i) {
      auto request = MakeRequest("GET", stub.Url("/queued"));
      // Even numbers get a callback, so 5000 of the waiting requests report through onComplete and
      // 5000 through their future alone.
      if (i % 2 == 0) {
        request.onComplete = [completions](HttpClient::Response& response) {
          if (response.cancelled && response.error == "Cancelled") ++*completions;
        };
      }
      futures.push_back(client.Send(std::move(request)).response);
    }
    bodies.push_back(client.Get(stub.Url("/queued-get")));
  }
  // These come after the client is gone, so its destructor cannot have depended on the held
  // answers.
  for (int i = 0; i < 4; ++i) stub.Release();
  int cancelled = 0;
  for (size_t i = 0; i < futures.size(); ++i) {
    // Waiting for zero seconds checks that the future was already complete when the destructor
    // returned.
    ASSERT_EQ(futures[i].wait_for(0s), std::future_status::ready) << i;
    cancelled += futures[i].get().cancelled;
  }
  // The four running transfers and the 5000 without a callback. Where onComplete was set, the
  // future's response does not carry the cancelled mark, even though this callback leaves the
  // response in place.
  EXPECT_EQ(cancelled, 4 + 5000);
  EXPECT_EQ(*completions, 5000);
  ASSERT_EQ(bodies[0].wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(bodies[0].get().IsFailure());
}

TEST_F(HttpClientTest, ASubmissionWakesAnIdleWorker) {
  options.minWaitMs = 1000;
  HttpClient client(options);
  // Without the wake-up each submission would wait out the 1000 ms wait;
  // the best of three keeps a loaded machine from deciding the result.
  auto best = std::chrono::steady_clock::duration::max();
  for (size_t round = 1; round <= 3; ++round) {
    // Lets the worker fall idle and enter its long wait, so that the submission has something to
    // interrupt.
    std::this_thread::sleep_for(300ms);
    const auto start = std::chrono::steady_clock::now();
    auto sent = client.Send(MakeRequest("GET", stub.Url("/wake")));
    // The stub's record grows by one request in each round, so the round number is also the count
    // to wait for.
    ASSERT_EQ(stub.WaitForRequests(round, 5000).size(), round);
    best = std::min(best, std::chrono::steady_clock::now() - start);
    EXPECT_TRUE(Await(sent.response).ok);
  }
  // Far below the 1000 ms wait, so a worker that merely slept until its timeout could not pass.
  EXPECT_LT(best, 200ms);
}

TEST_F(HttpClientTest, HostileAnswersEndTheTransferNotTheClient) {
  HttpClient client(options);
  const auto huge = Run(client, MakeRequest("GET", stub.Url("/huge-length")));
  EXPECT_FALSE(huge.ok);
  // Code 18 is libcurl's partial file: the connection ended before the announced length was
  // reached. The 16 bytes that did arrive stay in the body.
  EXPECT_EQ(huge.curlCode, 18);
  EXPECT_EQ(huge.body, std::string(16, 'z'));

  const auto cut = Run(client, MakeRequest("GET", stub.Url("/short")));
  EXPECT_EQ(cut.curlCode, 18);

  // libcurl refuses a header line without a colon.
  const auto noColon = Run(client, MakeRequest("GET", stub.Url("/bad-headers")));
  // Code 8 stands for a server reply that libcurl could not parse.
  EXPECT_EQ(noColon.curlCode, 8);

  const auto odd = Run(client, MakeRequest("GET", stub.Url("/long-header")));
  EXPECT_TRUE(odd.ok) << odd.error;
  EXPECT_EQ(odd.body, "ok");
  bool longSeen = false;
  for (const auto& [name, value] : odd.headers) {
    EXPECT_EQ(name.find(' '), std::string::npos);
    // The 100000-character value must arrive whole, without being cut or split into several
    // headers.
    if (name == "x-long") longSeen = value == std::string(100000, 'L');
    if (name == "x-fine") {
      EXPECT_EQ(value, "value");
    }
  }
  EXPECT_TRUE(longSeen);
  // The same client still completes a normal request after the four odd answers.
  EXPECT_TRUE(Run(client, MakeRequest("GET", stub.Url("/after"))).ok);
}

TEST_F(HttpClientTest, AfterAnEarlyWorkerEndCommandsAreAnsweredAtOnce) {
  CapturedLog log;
  HttpClient client(options);
  auto held = client.Send(MakeRequest("GET", stub.Url("/hold/1")));
  stub.WaitForRequests(1, 10000);
  // Makes the worker's loop fail, which ends the worker while the client object lives on.
  ForceHttpClientMultiFailure(client);
  const auto ended = Await(held.response);
  EXPECT_TRUE(ended.cancelled);
  CapturedLog::Line line;
  // Searched as soon as the held future is ready, so the worker has to log the failure before it
  // completes its transfers.
  ASSERT_TRUE(log.Find("HttpClient: curl_multi_perform returned", &line));
  EXPECT_EQ(line.level, kLogError);
  EXPECT_EQ(line.categories, kLogDbg | kLogNet);

  // The worker may still be ending: its shutdown answers this one.
  auto racing = client.Send(MakeRequest("GET", stub.Url("/racing")));
  EXPECT_TRUE(Await(racing.response).cancelled);
  // Now it has ended: the caller's own thread answers.
  auto later = client.Send(MakeRequest("GET", stub.Url("/later")));
  // Zero wait: the answer must be there when Send returns, because no worker is left to give it
  // later.
  ASSERT_EQ(later.response.wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(later.response.get().cancelled);
  auto body = client.Get(stub.Url("/later-get"));
  ASSERT_EQ(body.wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(body.get().IsFailure());
  // Commands must also return with the worker gone; a Cancel that waited for its reply would hang
  // the test here.
  client.Cancel(later.requestId);
  client.Pause(1);
  stub.Release();
  // Only "/hold/1" was ever sent. The requests made after the failure were answered without
  // reaching the network.
  EXPECT_EQ(stub.Requests().size(), 1u);
}

}  // namespace
}  // namespace Kest
