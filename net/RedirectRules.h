// The redirect rules of every outgoing transfer of the host: the schemes a
// redirect may lead to, the most hops followed, and never from https to
// http (libcurl has no option for it: each client checks a redirect's
// target with IsRedirectDowngrade before following it).
#pragma once

#include <string>

namespace Kest {

inline constexpr const char* kRedirectProtocols = "http,https";  // CURLOPT_REDIR_PROTOCOLS_STR
inline constexpr long kMaxRedirects = 10;                        // CURLOPT_MAXREDIRS
inline constexpr const char* kRefusedDowngrade = "Refused redirect from https to http";

// The parts of a URL that make its origin; empty texts when it does not parse.
struct UrlOrigin {
  std::string scheme;
  std::string host;
  std::string port;

  bool operator==(const UrlOrigin& other) const;
};

// The origin of `location` read relative to `base` (either may be null),
// as libcurl reads a redirect's target.
UrlOrigin OriginOf(const char* base, const char* location);

// Whether a redirect from `current` to `location` (read relative to it)
// leads from https to http.
bool IsRedirectDowngrade(const char* current, const char* location);

}  // namespace Kest
