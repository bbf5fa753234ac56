// The redirect rules of every outgoing transfer of the host: the schemes a
// redirect may lead to and the most hops followed. Never from https to http
// is each client's own check (libcurl has no option for it).
#pragma once

namespace Kest {

inline constexpr const char* kRedirectProtocols = "http,https";  // CURLOPT_REDIR_PROTOCOLS_STR
inline constexpr long kMaxRedirects = 10;                        // CURLOPT_MAXREDIRS

}  // namespace Kest
