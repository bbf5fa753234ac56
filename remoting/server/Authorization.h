// Authentication settings, user records and the decisions of the server's
// authorization: password derivation (HashPassword), credential checks, the
// identity rules, and the check of a caller against what a function requires.
//
// The server holds the installed settings. They are installed and deleted on
// the host's main thread during set-up and Stop, and read without a lock on
// the server thread (and by HashPassword on the main thread) while the server
// runs. The functions here are stateless; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "remoting/server/CryptoProvider.h"

namespace Kest {

struct RestRoute;
class RemotingTransport;

// Well-known privilege levels; any value 0..255 may be used.
enum class RemotingPrivilege : uint8_t {
  None = 0,
  User = 127,
  Admin = 254,
  Local = 255,
};

// Required identities: alternatives, each a list of identity names that must
// all be covered.
using RemotingIdentityAlternatives = std::vector<std::vector<std::string>>;

struct RemotingUser {
  // The expected derived password (base64), compared when hasPasswordDigest.
  std::string passwordDigest;
  std::vector<uint8_t> salt;
  uint8_t hasPasswordDigest = 0;
  // Keys accepted from client certificates.
  std::vector<RemotingPublicKey> publicKeys;
  uint8_t privilege = 0;
  std::vector<std::string> identities;
};

// (privilege out, identities out, user name, password text, public key or
// null) -> accepted. Runs on the server thread; must not block.
using RemotingCredentialValidator =
    std::function<bool(uint8_t& privilege, std::vector<std::string>& identities,
                       const std::string& userName, const std::string& password,
                       const EVP_PKEY* publicKey)>;

struct RemotingAuthSettings {
  // Identity given to trusted local connections.
  std::string localIdentity;
  // Copied into every new REST route, and required of functions without one.
  uint8_t routePrivilege = 0;
  RemotingIdentityAlternatives routeIdentities;
  std::unordered_map<std::string, RemotingUser> users;
  // OpenSSL name of the derivation's digest.
  std::string digestName;
  int32_t iterations = 1000;
  // Every process of every user of this machine is local to 127.0.0.1, so
  // trusting local connections is off unless a setting turns it on.
  uint8_t trustLocalConnections = 0;
  // Not owned.
  const RemotingCryptoProvider* cryptoProvider = nullptr;
  // When set, it alone decides.
  RemotingCredentialValidator validator;
};

// The user name used when none is given.
inline constexpr std::string_view kAnonymousUser = "anonymous";

// Texts of refused credentials and calls.
inline constexpr std::string_view kCredentialsInvalidCode = "CREDENTIALS_INVALID";
inline constexpr std::string_view kCredentialsInvalidMessage = "Invalid username or password";
inline constexpr std::string_view kBasicChallenge = "Basic realm=\"KestRemoting\"";
inline constexpr std::string_view kNotAuthorizedMessage =
    "You aren't authorized to call this function";
inline constexpr std::string_view kInsufficientPrivilegeMessage =
    "You don't have sufficient privilege to call this function";
// Error name of refused WAMP and JSON-RPC calls.
inline constexpr std::string_view kUnauthorizedErrorName = "Unauthorized";
// JSON-RPC error code of a refused call.
inline constexpr int32_t kUnauthorizedRpcCode = -32000;

// True when the caller identity covers the required name: equal to it, a
// prefix of it ending just before a '.', or empty.
bool IdentityCovers(std::string_view caller, std::string_view required);

// True when some alternative has every name covered by a caller identity; no
// alternatives, or an alternative without names, is always met.
bool HasRequiredIdentities(const std::vector<std::string>& callerIdentities,
                           const RemotingIdentityAlternatives& required);

// Alternatives joined by " OR ", names by " AND ", an alternative of several
// names in parentheses: "(a AND b) OR c".
std::string FormatIdentityExpression(const RemotingIdentityAlternatives& required);

// User name and password of an HTTP "authorization" header value: "Basic"
// (any case), blanks and tabs, then base64 of "user:password". Nothing when
// the scheme differs or the decoded text does not split into exactly two
// parts at ":" (a password holding ":" gives no credentials).
struct BasicCredentials {
  std::string userName;
  std::string password;
};
std::optional<BasicCredentials> ParseBasicAuthorization(std::string_view headerValue);

// The outcome of checking a caller against a function's requirements.
struct AccessDecision {
  bool allowed = true;
  // One of the two refusal texts; empty when allowed.
  std::string_view message;
  // 401 or 403 for answers over HTTP; 0 when allowed.
  int httpStatus = 0;
  // A 401 carries the header "WWW-Authenticate" with kBasicChallenge.
  bool challenge = false;
};

// What the caller's transport chain presents.
struct CallerCredentials {
  uint8_t privilege = 0;
  std::vector<std::string> identities;
  bool authenticated = false;
};

// Authentication and authorization decisions over the installed settings
// (null when none are installed). admitWithoutSettings is the switch of
// in-process tests; without it no settings means nobody is admitted.

// The provider's derivation of password with the user's salt; empty unless
// settings are installed, password is not empty and holds no NUL, the user
// exists with a salt and a provider is set.
std::string HashPasswordWith(const RemotingAuthSettings* settings, std::string_view userName,
                             std::string_view password);

// Authenticates a caller. The outputs are reset first (privilege 0, no
// identities). peerIsLocal tells whether the caller's connection comes from a
// local address. On success *effectiveName (when given) receives the name the
// connection is known by ("anonymous" for an empty name).
bool AuthenticateWith(const RemotingAuthSettings* settings, bool admitWithoutSettings,
                      uint8_t& privilege, std::vector<std::string>& identities,
                      std::string_view userName, std::string_view password,
                      const EVP_PKEY* publicKey, bool peerIsLocal,
                      std::string* effectiveName = nullptr);

// Checks a caller against the route's privilege and identities, or, for a
// function without a route, against the settings' route requirements.
AccessDecision CheckAccess(const RemotingAuthSettings* settings, bool admitWithoutSettings,
                           const RestRoute* route, const CallerCredentials& caller);

// The caller as a transport chain presents it: the highest privilege of the
// transport and its outer transports, their identities outermost first, and
// whether any of them authenticated. Server thread.
CallerCredentials CallerOfTransport(RemotingTransport& transport);

// Checks the caller of a transport chain against route (or, when null, the
// server's route requirements), with the server's settings and test switch.
// For operations that are not submitted requests, such as a WAMP SUBSCRIBE,
// which is held to the route of the "$builtin" Subscribe function. Server
// thread.
AccessDecision CheckTransportAccess(RemotingTransport& transport, const RestRoute* route);

// Identities checked first, then privilege.
AccessDecision DecideAccess(uint8_t requiredPrivilege, const RemotingIdentityAlternatives& required,
                            const CallerCredentials& caller);

}  // namespace Kest
