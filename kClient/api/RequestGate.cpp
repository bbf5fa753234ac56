/*
 * Decides whether an HTTP request may go on, checking the transport, then the host header, then
 * the Basic credentials; the first check that fails fills the response and returns. A request that
 * passes leaves the response untouched and carries the decoded password in its headers.
 */
#include "kClient/api/RequestGate.h"

#include <string_view>

#include "foundation/Base64.h"
#include "remoting/server/AcceptedDigests.h"
#include "remoting/server/RemotingTransport.h"

namespace Kest::Client {
namespace {

constexpr std::string_view kBasicPrefix = "Basic ";
constexpr std::string_view kLoopback = "127.0.0.1";

// The TLS transport names itself after the transport it wraps plus "+SSL".
bool IsSecured(const HttpRequestContext& request) {
  // Follows the chain of outer transports, so TLS is found at any layer; a null transport counts
  // as plain.
  for (const RemotingTransport* transport = request.transport; transport != nullptr;
       transport = transport->Outer()) {
    if (transport->ProtocolName().find("+SSL") != std::string::npos) return true;
  }
  return false;
}

const std::string* FindHeader(const HttpRequestContext& request, const char* name) {
  const auto found = request.headers.find(name);
  return found != request.headers.end() ? &found->second : nullptr;
}

}  // namespace

void FilterRemotingRequest(const RequestGateSettings& settings, HttpResponseData& response,
                           HttpRequestContext& request) {
  if (!settings.useHttp && !IsSecured(request)) {
    response.status = 403;
    return;
  }
  if (settings.listenAddress == kLoopback) {
    const std::string* host = FindHeader(request, ":authority");
    if (host == nullptr) host = FindHeader(request, "host");
    const std::string expected = std::string(kLoopback) + ":" + std::to_string(settings.port);
    if (host == nullptr || *host != expected) {
      response.status = 403;
      response.errorCode = kWrongHostCode;
      response.message = "Requests must name the host " + expected;
      return;
    }
  }
  const std::string* authorization = FindHeader(request, "authorization");
  if (authorization == nullptr) {
    response.headers["www-authenticate"] = kBasicChallenge;
    response.status = 401;
    return;
  }
  if (authorization->compare(0, kBasicPrefix.size(), kBasicPrefix) != 0) {
    response.status = 403;
    return;
  }
  std::string decoded = Base64Decode(std::string_view(*authorization).substr(kBasicPrefix.size()));
  const size_t userLength = kHostUserName.size();
  // The size test comes first to keep decoded[userLength] in range: a four-letter user name needs
  // at least five decoded bytes.
  if (decoded.size() <= userLength || decoded.compare(0, userLength, kHostUserName) != 0 ||
      decoded[userLength] != ':') {
    response.status = 403;
    return;
  }
  // Cuts just the user name and the colon after it, so a password may itself contain colons.
  decoded.erase(0, userLength + 1);
  request.headers["session"] = std::move(decoded);
}

std::function<void(HttpResponseData&, HttpRequestContext&)> MakeRequestGate(
    RequestGateSettings settings) {
  return [settings = std::move(settings)](HttpResponseData& response,
                                          HttpRequestContext& request) {
    FilterRemotingRequest(settings, response, request);
  };
}

}  // namespace Kest::Client
