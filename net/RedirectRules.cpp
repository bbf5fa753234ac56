/*
 * Reads URLs with libcurl's own parser and compares their scheme, host and port.
 * IsRedirectDowngrade calls OriginOf twice, for the resolved target and for the current URL.
 */
#include "net/RedirectRules.h"

#include <curl/curl.h>
#include <strings.h>

namespace Kest {

namespace {

std::string UrlPart(CURLU* url, CURLUPart part, unsigned int flags) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK || text == nullptr) return {};
  // The text belongs to libcurl, so it is copied before curl_free releases it.
  std::string copy(text);
  curl_free(text);
  return copy;
}

}  // namespace

bool UrlOrigin::operator==(const UrlOrigin& other) const {
  // An empty scheme equals nothing, so two URLs that failed to parse never share an origin.
  return !scheme.empty() && strcasecmp(scheme.c_str(), other.scheme.c_str()) == 0 &&
         strcasecmp(host.c_str(), other.host.c_str()) == 0 && port == other.port;
}

UrlOrigin OriginOf(const char* base, const char* location) {
  UrlOrigin origin;
  CURLU* url = curl_url();
  if (url == nullptr) return origin;
  constexpr unsigned int kFlags = CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE | CURLU_ALLOW_SPACE;
  const bool read =
      (base == nullptr || curl_url_set(url, CURLUPART_URL, base, kFlags) == CURLUE_OK) &&
      (location == nullptr || curl_url_set(url, CURLUPART_URL, location, kFlags) == CURLUE_OK);
  if (read) {
    origin.scheme = UrlPart(url, CURLUPART_SCHEME, 0);
    origin.host = UrlPart(url, CURLUPART_HOST, 0);
    origin.port = UrlPart(url, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  }
  curl_url_cleanup(url);
  return origin;
}

bool IsRedirectDowngrade(const char* current, const char* location) {
  return strcasecmp(OriginOf(current, location).scheme.c_str(), "http") == 0 &&
         strcasecmp(OriginOf(current, nullptr).scheme.c_str(), "https") == 0;
}

}  // namespace Kest
