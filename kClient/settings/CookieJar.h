// The cookie jar: an in-memory list of HTTP cookies that the UX and plugins
// share through the local API. Cookies are stored, replaced in place by
// identity and read back; nothing expires and nothing is written to disk.
// Every store is announced on "OnJsonApiEvent" with the whole jar. What one
// cookie and the jar may hold is bounded as common browsers bound it; a list
// that passes a bound is refused whole.
//
// The endpoints run one at a time on the main thread; the jar has no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "foundation/Failure.h"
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

// Bounds of the jar, those common browsers keep (RFC 6265bis parsing rules:
// name and value together at most 4096 bytes, an attribute value at most
// 1024 bytes; a browser's whole store at about 3000 cookies).
inline constexpr size_t kMaxCookieNameValueBytes = 4096;
inline constexpr size_t kMaxCookieAttributeBytes = 1024;  // domain, path
// The URL a cookie came with: the request line that common servers accept
// (8 KiB), so no real cookie comes from a longer one.
inline constexpr size_t kMaxCookieUrlBytes = 8192;
inline constexpr size_t kMaxCookies = 3000;
// All fields of all cookies of the jar (url, name, value, domain, path):
// the jar goes whole into every answer of GET and into the event of every
// store, so its size is what each of them costs. Far above what a browser's
// store holds, far below the count bound times the field bounds (43 MB).
inline constexpr size_t kMaxCookieJarBytes = size_t{4} << 20;

// Registers Api::Cookie as "cookie" ("expires" left out when absent).
void RegisterCookieType(BindingRegistry& registry);

// Same name (case-sensitive), same domain ignoring ASCII case, same path
// (case-sensitive).
bool IsSameCookie(const Api::Cookie& a, const Api::Cookie& b);

// The bytes of a cookie's text fields (url, name, value, domain, path).
size_t CookieBytes(const Api::Cookie& cookie);

class CookieJar {
 public:
  // Registers the cookie type with server, through which changes are fired.
  explicit CookieJar(RemotingServer& server);
  CookieJar(const CookieJar&) = delete;
  CookieJar& operator=(const CookieJar&) = delete;

  // A copy of the jar, in jar order.
  std::vector<Api::Cookie> GetCookies() const { return cookies_; }

  size_t Size() const { return cookies_.size(); }

  // Stores each cookie in order (a stored one of the same identity is
  // overwritten in its place, else it is appended), then fires
  // {"/cookie-jar/v1/cookies", Update, the whole jar} on "OnJsonApiEvent",
  // also for an empty list. Nothing is fired when the jar does not convert.
  // Fails with code 400 and a message naming the bound, storing and firing
  // nothing, when a cookie is larger than the bounds above or the list would
  // take the jar past kMaxCookies (overwrites do not count) or past
  // kMaxCookieJarBytes (an overwritten cookie's bytes count no more).
  Failure StoreCookies(const std::vector<Api::Cookie>& cookies);

 private:
  // Hash and equality of cookie identities (IsSameCookie), over the stored
  // cookies by their place in cookies_ and over cookies given directly.
  struct IdentityHash {
    using is_transparent = void;
    const std::vector<Api::Cookie>* cookies;
    size_t operator()(size_t place) const { return (*this)((*cookies)[place]); }
    size_t operator()(const Api::Cookie& cookie) const;
  };
  struct IdentityEqual {
    using is_transparent = void;
    const std::vector<Api::Cookie>* cookies;
    const Api::Cookie& At(size_t place) const { return (*cookies)[place]; }
    const Api::Cookie& At(const Api::Cookie& cookie) const { return cookie; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return IsSameCookie(At(a), At(b));
    }
  };

  // The first failure of the bounds for cookies, or none.
  Failure CheckBounds(const std::vector<Api::Cookie>& cookies) const;
  // The jar's bytes (CookieBytes of every cookie) once cookies are stored.
  size_t BytesAfter(const std::vector<Api::Cookie>& cookies) const;

  RemotingServer& server_;
  std::vector<Api::Cookie> cookies_;  // insertion order; at most kMaxCookies
  // The place in cookies_ of each stored identity, one entry per cookie.
  std::unordered_set<size_t, IdentityHash, IdentityEqual> index_;
  // CookieBytes of every stored cookie; at most kMaxCookieJarBytes.
  size_t bytes_ = 0;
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
