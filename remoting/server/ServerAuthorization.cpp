// The server's and the transports' operations of authentication and
// authorization, over the decisions of Authorization.h.
#include <arpa/inet.h>

#include <algorithm>

#include "foundation/Logger.h"
#include "remoting/server/Authorization.h"
#include "remoting/server/RemotingConnection.h"
#include "remoting/server/RemotingServer.h"
#include "remoting/server/RemotingTransport.h"
#include "remoting/server/RestRoutes.h"

namespace Kest {

namespace {

// The WAMP CALLERROR [4, call id, error URI, description] as a failed status.
void FailWampCall(BindingResult& status, const std::string& callId, std::string_view text) {
  BindingProperty value;
  value.MakeCollection();
  value.Append() = int64_t{4};
  value.Append() = callId;
  value.Append() = kUnauthorizedErrorName;
  value.Append() = text;
  status.value = std::move(value);
  status.success = false;
}

// The JSON-RPC error response of a refused call, as a failed status.
void FailRpcCall(BindingResult& status, const BindingProperty& id, std::string_view text) {
  BindingProperty value;
  value.MakeStructure();
  BindingProperty& error = value["error"];
  error.MakeStructure();
  error["code"] = int64_t{kUnauthorizedRpcCode};
  error["message"] = kUnauthorizedErrorName;
  error["data"] = text;
  value["jsonrpc"] = "2.0";
  value["id"] = id;
  status.value = std::move(value);
  status.success = false;
}

}  // namespace

// Collects the links from the given transport outwards, then merges them in reverse, so identities
// are listed outermost first, duplicates included. The privilege is the highest of the chain and
// one authenticated link is enough: an outer link with privilege 2 and an inner one with 5 give 5.
CallerCredentials CallerOfTransport(RemotingTransport& transport) {
  CallerCredentials caller;
  std::vector<RemotingTransport*> chain;
  for (RemotingTransport* link = &transport; link != nullptr; link = link->Outer()) {
    chain.push_back(link);
  }
  for (auto link = chain.rbegin(); link != chain.rend(); ++link) {
    caller.privilege = std::max(caller.privilege, (*link)->GetPrivilege());
    const std::vector<std::string>& identities = (*link)->GetIdentities();
    caller.identities.insert(caller.identities.end(), identities.begin(), identities.end());
    caller.authenticated = caller.authenticated || (*link)->IsAuthenticated();
  }
  return caller;
}

AccessDecision CheckTransportAccess(RemotingTransport& transport, const RestRoute* route) {
  RemotingServer* server = transport.Server();
  // Without a server there are no settings to judge by, so the transport is refused with 401
  // whatever the route.
  if (server == nullptr) return AccessDecision{false, kNotAuthorizedMessage, 401, true};
  return CheckAccess(server->AuthSettings(), server->AdmitWithoutSettings(), route,
                     CallerOfTransport(transport));
}

bool RemotingServer::SetAuthSettings(const RemotingAuthSettings& settings) {
  if (authSettings_ == nullptr) authSettings_ = std::make_shared<RemotingAuthSettings>(settings);
  return true;
}

std::string RemotingServer::HashPassword(std::string_view userName, std::string_view password) {
  return HashPasswordWith(authSettings_.get(), userName, password);
}

bool RemotingServer::Authenticate(uint8_t& privilege, std::vector<std::string>& identities,
                                  std::string_view userName, std::string_view password,
                                  const EVP_PKEY* publicKey, RemotingTransport& transport) {
  // Both outputs are emptied before the first exit, so a transport without a connection cannot
  // keep the privilege or identities of an earlier login.
  privilege = 0;
  identities.clear();
  RemotingConnection* connection = FindConnection(transport);
  if (connection == nullptr) return false;
  std::string name;
  const bool success = AuthenticateWith(authSettings_.get(), admitWithoutSettings_, privilege,
                                        identities, userName, password, publicKey,
                                        IsLocalConnection(connection->connectionId), &name);
  // The connection takes the name AuthenticateWith reported, not the userName argument, and a
  // failed attempt leaves the previous name in place.
  if (success) connection->userName = name;
  return success;
}

bool RemotingServer::RefusesPlainConnection(bool secureOnly, bool allowLocal,
                                            const RemotingTransport* outer,
                                            uint32_t connectionId, std::string_view protocol) {
  if (!secureOnly || outer != nullptr || (allowLocal && IsLocalConnection(connectionId))) {
    return false;
  }
  // A string_view need not end in a null character, which %s requires, hence the copy.
  const std::string name(protocol);
  LogPrintf(kLogWarn, kLogDbg | kLogNet,
            "RemotingServer: Refusing %s connection because only secured %s connections are "
            "allowed.",
            name.c_str(), name.c_str());
  return true;
}

bool RemotingServer::IsLocalConnection(uint32_t connectionId) {
  const RemotingConnection* connection = FindConnectionById(connectionId);
  if (connection == nullptr) return false;
  const in_addr_t peer = connection->peerAddress.sin_addr.s_addr;
  if (peer == htonl(INADDR_LOOPBACK)) return true;
  for (const sockaddr_in& local : localAddresses_) {
    if (local.sin_addr.s_addr == peer) return true;
  }
  return false;
}

// The server writes privilege and identities straight into this transport's members. With no
// server they are cleared and the login fails.
bool RemotingTransport::Authenticate(std::string_view userName, std::string_view password,
                                     const EVP_PKEY* publicKey) {
  if (server_ == nullptr) {
    callerPrivilege_ = 0;
    callerIdentities_.clear();
    return false;
  }
  const bool success = server_->Authenticate(callerPrivilege_, callerIdentities_, userName,
                                             password, publicKey, *this);
  // An empty or anonymous user name can succeed and receive a privilege, yet it does not mark the
  // transport as authenticated. A failure leaves userName_ and authenticated_ as they were;
  // ResetRequestCaller is what clears them.
  if (success && !userName.empty() && userName != kAnonymousUser) {
    userName_ = userName;
    authenticated_ = true;
  }
  return success;
}

bool RemotingTransport::AuthenticateCertificate(std::string_view userName,
                                                std::string_view password,
                                                const EVP_PKEY* publicKey) {
  const bool success = Authenticate(userName, password, publicKey);
  // The extra test of authenticated_ keeps a success that names no real user from setting the
  // mark, which would make ResetRequestCaller keep that caller.
  if (success && authenticated_) certificateAuthenticated_ = true;
  return success;
}

// Drops the caller of the previous request so that its rights do not carry over to the next. A
// certificate login survives, and only this link's own mark is consulted, not those of outer
// transports.
void RemotingTransport::ResetRequestCaller() {
  if (certificateAuthenticated_) return;
  callerPrivilege_ = 0;
  callerIdentities_.clear();
  userName_.clear();
  authenticated_ = false;
}

// Unlike ResetRequestCaller this looks at the whole chain, so a certificate accepted by an outer
// transport counts for the ones layered on it.
bool RemotingTransport::IsCertificateAuthenticated() const {
  for (const RemotingTransport* link = this; link != nullptr; link = link->outer_) {
    if (link->certificateAuthenticated_) return true;
  }
  return false;
}

// Judges the request's own function and each of its RPC calls, writing every refusal into the
// matching status. False means at least one was refused, not that all were.
bool RemotingTransport::AuthorizeRequest(RemotingRequest& request) {
  const RemotingAuthSettings* settings = server_ != nullptr ? server_->AuthSettings() : nullptr;
  const bool admit = server_ != nullptr && server_->AdmitWithoutSettings();
  // Privilege and identities are those stored in the request, while the authenticated flag is read
  // from the transport chain at this moment.
  const CallerCredentials caller{request.callerPrivilege, request.callerIdentities,
                                 CallerOfTransport(*this).authenticated};
  bool authorized = true;
  // Functions without a route are held to the settings' route requirements.
  if (request.function != nullptr && request.result.Succeeded()) {
    const AccessDecision decision = CheckAccess(settings, admit, request.route, caller);
    if (!decision.allowed) {
      authorized = false;
      // A WAMP caller gets the refusal as a message carrying its call id; the HTTP status and
      // challenge are set only for the other requests.
      if (!request.wampCallId.empty()) {
        FailWampCall(request.result.status, request.wampCallId, decision.message);
      } else {
        request.result.SetError(decision.message);
        request.result.http.status = decision.httpStatus;
        if (decision.challenge) {
          request.result.http.headers["WWW-Authenticate"] = std::string(kBasicChallenge);
        }
      }
    }
  }
  // Calls are judged one by one: if the second of three is refused, only that one gets an error,
  // the others keep their status, and the result is false. Calls that will not run are passed over
  // and keep the status they have.
  for (RpcCall& call : request.calls) {
    if (!call.WillRun()) continue;
    const AccessDecision decision = CheckAccess(settings, admit, call.route, caller);
    if (!decision.allowed) {
      authorized = false;
      FailRpcCall(call.status, call.id, decision.message);
    }
  }
  return authorized;
}

}  // namespace Kest
