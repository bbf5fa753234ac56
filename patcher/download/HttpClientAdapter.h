// The chunk patcher's HTTP interface, `IHttpClient`, and its implementation
// over the host's HttpClient; and the text functions the downloader applies
// to URLs and response headers (host and port of a URL, the CDN that
// answered, the CDN's own request id, libcurl resolve entries).
//
// Each connection slot owns one IHttpClient, with its own worker thread:
// Send and Cancel are called from the downloader's worker, the request's
// callbacks run on the client's worker. Cancel waits for that worker, so it
// must not be called from one of the client's callbacks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "net/HttpClient.h"

namespace Kest {

class IHttpClient {
 public:
  // Destroying the client stops and joins its worker; transfers still
  // running are completed as cancelled.
  virtual ~IHttpClient() = default;
  // Queues a copy of the request; results arrive only through its
  // callbacks. Returns the client's id of the transfer.
  virtual uint64_t Send(const HttpClient::Request& request) = 0;
  virtual void Pause(uint64_t requestId) = 0;
  virtual void Resume(uint64_t requestId) = 0;
  // Returns once the worker has ended the transfer; its complete callback
  // has then run with the error text "Cancelled".
  virtual void Cancel(uint64_t requestId) = 0;
};

// IHttpClient over exactly one HttpClient.
class HttpClientAdapter final : public IHttpClient {
 public:
  explicit HttpClientAdapter(const HttpClient::Options& options) : client_(options) {}
  uint64_t Send(const HttpClient::Request& request) override;
  void Pause(uint64_t requestId) override { client_.Pause(requestId); }
  void Resume(uint64_t requestId) override { client_.Resume(requestId); }
  void Cancel(uint64_t requestId) override { client_.Cancel(requestId); }

 private:
  HttpClient client_;
};

// A new HttpClient (its worker started) inside an HttpClientAdapter.
std::unique_ptr<IHttpClient> CreateHttpClient(const HttpClient::Options& options);

// The host and port of a URL: 443 for "https://", else 80, unless the
// authority names a port (decimal, cut to 16 bits). A bracketed IPv6 host
// gives the address without brackets ("https://[::1]/x" is "::1", 443).
struct UrlHostPort {
  std::string host;
  uint16_t port = 0;
};
UrlHostPort SplitUrlHostPort(std::string_view url);

// A libcurl resolve entry "host:port:address" that pins connections to
// host and port to the address; an IPv6 address goes in brackets
// ("kest.test:443:[::1]"), which libcurl needs.
std::string MakeResolveEntry(std::string_view host, uint16_t port, std::string_view address);

// The CDN that answered: the lower-cased value of the first "x-kest-cdn"
// header, else the CDN of the first header that names one (CloudFront,
// Akamai, Cloudflare, Highwinds), else "". Names are compared exactly
// (the client lower-cases them).
std::string IdentifyCdn(const HttpClient::HeaderList& headers);

// The CDN's id of the request: the first "x-amz-cf-id",
// "x-akamai-request-id", "cf-ray" or "x-hw" value; "unknown" without one.
std::string GetRemoteRequestId(const HttpClient::HeaderList& headers);

}  // namespace Kest
