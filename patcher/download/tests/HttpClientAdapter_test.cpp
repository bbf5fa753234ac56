// The HTTP client adapter against the recording stub, and the URL and
// header functions of the downloader.
#include "patcher/download/HttpClientAdapter.h"

#include <gtest/gtest.h>

#include <future>

#include "services/tests/HttpClientPeers.h"

namespace Kest {
namespace {

using namespace std::chrono_literals;

// Tables of cases pin down the text functions for URLs, resolve entries and CDN headers, which
// need no network. The last test then drives one real client against a local stub, where a promise
// filled by the completion callback carries the response back to the test thread. In this first
// table the authority's port wins over the scheme's default, and brackets around an IPv6 host are
// removed: "[::1]:8080" gives "::1" and 8080.
TEST(SplitUrlHostPortTest, PortFromTheAuthorityOrTheScheme) {
  struct Case {
    const char* url;
    const char* host;
    uint16_t port;
  };
  const Case cases[] = {
      {"https://cdn.example.com:8443/bundles/A.bundle", "cdn.example.com", 8443},
      {"http://cdn.example.com/bundles/A.bundle", "cdn.example.com", 80},
      {"https://cdn.example.com", "cdn.example.com", 443},
      {"http://cdn.example.com:65537/x", "cdn.example.com", 1},  // cut to 16 bits
      {"https://[::1]/x", "::1", 443},
      {"http://[::1]:8080/x", "::1", 8080},
      {"https://[2001:db8::7]", "2001:db8::7", 443},
      {"cdn.example.com:81/x", "cdn.example.com", 81},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const UrlHostPort split = SplitUrlHostPort(c.url);
    EXPECT_EQ(split.host, c.host);
    EXPECT_EQ(split.port, c.port);
  }
}

TEST(ResolveEntryTest, BracketsIpv6Addresses) {
  EXPECT_EQ(MakeResolveEntry("kest.test", 443, "127.0.0.2"), "kest.test:443:127.0.0.2");
  EXPECT_EQ(MakeResolveEntry("kest.test", 8443, "::1"), "kest.test:8443:[::1]");
  // Colons separate the entry's fields, so a bare IPv6 address gains brackets; one that already
  // has them must not get a second pair.
  EXPECT_EQ(MakeResolveEntry("kest.test", 80, "[::1]"), "kest.test:80:[::1]");
}

TEST(CdnIdentityTest, KnownHeadersNameTheCdnAndTheRequestId) {
  using Headers = HttpClient::HeaderList;
  struct Case {
    const char* name;
    Headers headers;
    const char* cdn;
    const char* remoteId;
  };
  // The own header names the CDN wherever it stands, in lower case, while the request id still
  // comes from the vendor's header. Among vendor headers the earlier in the list decides.
  // "akamaighost" names a CDN but carries no id, so the id is taken from the "x-hw" after it.
  const Case cases[] = {
      {"none", {{"server", "nginx"}, {"content-length", "5"}}, "", "unknown"},
      {"own header wins", {{"x-amz-cf-id", "cf1"}, {"x-kest-cdn", "My-CDN"}}, "my-cdn", "cf1"},
      {"first own header", {{"x-kest-cdn", "One"}, {"x-kest-cdn", "Two"}}, "one", "unknown"},
      {"earlier header decides", {{"cf-ray", "ray"}, {"x-amz-cf-id", "amz"}}, "cloudflare", "ray"},
      {"cloudfront first", {{"x-amz-cf-id", "amz"}, {"cf-ray", "ray"}}, "cloudfront", "amz"},
      {"akamai ghost has no id", {{"akamaighost", "1"}, {"x-hw", "hw1"}}, "akamai", "hw1"},
      {"akamai request id", {{"x-akamai-request-id", "ak"}}, "akamai", "ak"},
      {"highwinds", {{"x-hw", "hw"}}, "highwinds", "hw"},
      {"names compare exactly", {{"X-Amz-Cf-Id", "amz"}}, "", "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IdentifyCdn(c.headers), c.cdn);
    EXPECT_EQ(GetRemoteRequestId(c.headers), c.remoteId);
  }
}

TEST(HttpClientAdapterTest, SendReturnsIdsAndCancelCompletesAsCancelled) {
  Testing::HttpStub stub;
  std::unique_ptr<IHttpClient> client = CreateHttpClient({});
  // Shared, because a promise cannot be copied and the callback that captures it must stay
  // copyable; the callback also keeps it alive.
  auto done = std::make_shared<std::promise<HttpClient::Response>>();
  auto future = done->get_future();
  HttpClient::Request request;
  request.method = "GET";
  request.url = stub.Url("/hold/1");
  request.onComplete = [done](HttpClient::Response& response) { done->set_value(response); };
  const uint64_t first = client->Send(request);
  // Cancelling only after the stub has seen the request makes this a cancel of a transfer under
  // way.
  ASSERT_FALSE(stub.WaitForRequests(1, 10000).empty());
  client->Cancel(first);
  // A wait of zero: the completion must already have run when Cancel returns.
  ASSERT_EQ(future.wait_for(0s), std::future_status::ready);
  const HttpClient::Response cancelled = future.get();
  EXPECT_FALSE(cancelled.ok);
  EXPECT_EQ(cancelled.error, "Cancelled");

  auto second = std::make_shared<std::promise<HttpClient::Response>>();
  auto secondFuture = second->get_future();
  request.url = stub.Url("/bytes/3");
  request.onComplete = [second](HttpClient::Response& response) { second->set_value(response); };
  // Ids rise by one for each Send, and the cancelled request's id is not given out again. The same
  // client must still serve requests after a cancel.
  EXPECT_EQ(client->Send(request), first + 1);
  ASSERT_EQ(secondFuture.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(secondFuture.get().body, "xxx");
  stub.Release();
}

}  // namespace
}  // namespace Kest
