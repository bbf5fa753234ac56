// The cookie jar: an in-memory list of HTTP cookies that the UX and plugins
// share through the local API. Cookies are stored, replaced in place by
// identity and read back; nothing expires and nothing is written to disk.
// Every store is announced on "OnJsonApiEvent" with the whole jar.
//
// The endpoints run one at a time on the main thread; the jar has no lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "remoting/binding/StaticType.h"

namespace Kest {
class BindingRegistry;
class RemotingServer;
}  // namespace Kest

namespace Kest::Client {

namespace Api {

struct Cookie {
  std::string url;  // the URL the cookie was received for
  std::string name;
  std::string value;
  std::string domain;
  std::string path;
  bool secure = false;
  bool httponly = false;
  // Expiry as the client sent it; stored and returned, never interpreted.
  std::optional<int64_t> expires;
};

}  // namespace Api

inline constexpr const char* kCookiesResourcePath = "/cookie-jar/v1/cookies";

// Registers Api::Cookie as "cookie" ("expires" left out when absent).
void RegisterCookieType(BindingRegistry& registry);

// Same name (case-sensitive), same domain ignoring ASCII case, same path
// (case-sensitive).
bool IsSameCookie(const Api::Cookie& a, const Api::Cookie& b);

class CookieJar {
 public:
  // Registers the cookie type with server, through which changes are fired.
  explicit CookieJar(RemotingServer& server);
  CookieJar(const CookieJar&) = delete;
  CookieJar& operator=(const CookieJar&) = delete;

  // A copy of the jar, in jar order.
  std::vector<Api::Cookie> GetCookies() const { return cookies_; }

  // Stores each cookie in order (a stored one of the same identity is
  // overwritten in its place, else it is appended), then fires
  // {"/cookie-jar/v1/cookies", Update, the whole jar} on "OnJsonApiEvent",
  // also for an empty list. Nothing is fired when the jar does not convert.
  void StoreCookies(const std::vector<Api::Cookie>& cookies);

 private:
  RemotingServer& server_;
  std::vector<Api::Cookie> cookies_;  // insertion order
};

}  // namespace Kest::Client

namespace Kest {

// FNV-1a of the type names, kept beside the type.
template <>
struct StaticTypeId<Client::Api::Cookie> {
  static constexpr uint32_t kId = StaticTypeIds::kCookie;
};
template <>
struct StaticTypeId<std::vector<Client::Api::Cookie>> {
  static constexpr uint32_t kId = StaticTypeIds::kCookieVector;
};

}  // namespace Kest
