// The request gate of the local API: the pre-route hook that every HTTP
// request (HTTP/1.1 or HTTP/2, plain or through TLS) passes before routing,
// and the gate of every WebSocket upgrade.
// It refuses plain requests on a secured server, requests addressed to
// another host than this server's loopback address and port, and requests
// without Basic credentials of the local user, and hands the password on to
// the handlers as the request header "session". The credentials themselves
// are checked afterwards by the server's validator (MakeHostCredentialValidator
// over the host's token set).
//
// The settings are fixed before the server thread starts; the gate runs on
// the server thread and never logs.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "remoting/server/HttpResponse.h"
#include "remoting/server/RestTransport.h"

namespace Kest::Client {

// Error code of a request that names another host than the server's
// address and port; the message names the one expected.
inline constexpr std::string_view kWrongHostCode = "WRONG_HOST";

struct RequestGateSettings {
  // Plain HTTP allowed (system.yaml "use_http").
  bool useHttp = false;
  // The address the server is bound to; only "127.0.0.1" checks the host.
  std::string listenAddress = "127.0.0.1";
  // The bound port.
  uint16_t port = 0;
};

// Leaves response.status at 0 to let the request go on, else sets 401 (with
// "www-authenticate") or 403; a 403 for the host also sets the error code
// and the message that say why. On success the request header "session"
// holds the password in clear, replacing any the caller sent.
void FilterRemotingRequest(const RequestGateSettings& settings, HttpResponseData& response,
                           HttpRequestContext& request);

// The pre-route hook over a copy of settings.
std::function<void(HttpResponseData&, HttpRequestContext&)> MakeRequestGate(
    RequestGateSettings settings);

}  // namespace Kest::Client
