/*
 * Forwards requests to the wrapped client and holds stateless text helpers for URLs, resolve
 * entries and response headers. SplitUrlHostPort takes a URL apart with the help of ReadPort, and
 * MakeResolveEntry joins a host, port and address into one string. The two header functions walk
 * the response headers in order and match their names against constant tables.
 */
#include "patcher/download/HttpClientAdapter.h"

#include <array>
#include <utility>

#include "foundation/Format.h"
#include "foundation/StringUtil.h"

namespace Kest {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kCdnHeaders = {{
    {"x-amz-cf-id", "cloudfront"},
    {"akamaighost", "akamai"},
    {"x-akamai-request-id", "akamai"},
    {"cf-ray", "cloudflare"},
    {"x-hw", "highwinds"},
}};

constexpr std::array<std::string_view, 4> kRequestIdHeaders = {"x-amz-cf-id", "x-akamai-request-id",
                                                               "cf-ray", "x-hw"};

// Stops at the first character that is not a digit, so "8080?x" gives 8080 and an empty text gives
// 0.
uint16_t ReadPort(std::string_view text) {
  uint32_t port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    port = port * 10 + static_cast<uint32_t>(c - '0');
  }
  return static_cast<uint16_t>(port);
}

}  // namespace

uint64_t HttpClientAdapter::Send(const HttpClient::Request& request) {
  // The result comes through the request's callbacks; the future is dropped.
  return client_.Send(request).requestId;
}

std::unique_ptr<IHttpClient> CreateHttpClient(const HttpClient::Options& options) {
  return std::make_unique<HttpClientAdapter>(options);
}

UrlHostPort SplitUrlHostPort(std::string_view url) {
  UrlHostPort result;
  result.port = url.substr(0, 8) == "https://" ? 443 : 80;
  const size_t scheme = url.find("://");
  std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  rest = rest.substr(0, rest.find('/'));
  // Brackets come before the colon search, because the address itself contains colons:
  // "[::1]:8080" gives "::1" and 8080.
  if (!rest.empty() && rest.front() == '[') {
    const size_t close = rest.find(']');
    if (close != std::string_view::npos) {
      result.host = std::string(rest.substr(1, close - 1));
      if (rest.substr(close + 1, 1) == ":") result.port = ReadPort(rest.substr(close + 2));
      return result;
    }
  }
  const size_t colon = rest.rfind(':');
  if (colon != std::string_view::npos) {
    result.port = ReadPort(rest.substr(colon + 1));
    rest = rest.substr(0, colon);
  }
  result.host = std::string(rest);
  return result;
}

std::string MakeResolveEntry(std::string_view host, uint16_t port, std::string_view address) {
  // The search runs first, so front() is not called on an empty address.
  const bool bracket = address.find(':') != std::string_view::npos && address.front() != '[';
  return bracket ? Format("%1:%2:[%3]", host, port, address) : Format("%1:%2:%3", host, port, address);
}

std::string IdentifyCdn(const HttpClient::HeaderList& headers) {
  // A pass of its own lets this header win even when "cf-ray" stands before it.
  for (const auto& [name, value] : headers) {
    if (name == "x-kest-cdn") return ToLowerCopy(value);
  }
  // The order of the response's headers decides, not that of the table.
  for (const auto& [name, value] : headers) {
    for (const auto& [header, cdn] : kCdnHeaders) {
      if (name == header) return std::string(cdn);
    }
  }
  return {};
}

std::string GetRemoteRequestId(const HttpClient::HeaderList& headers) {
  // A matching header with an empty value gives that empty value, not "unknown".
  for (const auto& [name, value] : headers) {
    for (std::string_view header : kRequestIdHeaders) {
      if (name == header) return value;
    }
  }
  return "unknown";
}

}  // namespace Kest
