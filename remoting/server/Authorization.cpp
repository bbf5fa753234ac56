/*
 * Decides who a caller is and what that caller may call. AuthenticateWith turns a name, password
 * or public key into a privilege and a list of identities; CheckAccess later holds those against a
 * route's requirements, or the settings' own when there is no route, through DecideAccess.
 * HashPasswordWith derives a password text with a user's salt, the form that AuthenticateWith
 * compares with a user record. Nothing is stored here: settings are passed in and results go out
 * through parameters and return values.
 */
#include "remoting/server/Authorization.h"

#include <cctype>

#include "foundation/Base64.h"
#include "remoting/server/RestRoutes.h"

namespace Kest {

bool IdentityCovers(std::string_view caller, std::string_view required) {
  if (caller.empty() || caller == required) return true;
  // The size test comes first so that indexing at caller.size() stays in range. "ops" covers
  // "ops.read" because a '.' follows the prefix, but not "opsroom"; "ops.read" does not cover
  // "ops".
  return required.size() > caller.size() && required.starts_with(caller) &&
         required[caller.size()] == '.';
}

bool HasRequiredIdentities(const std::vector<std::string>& callerIdentities,
                           const RemotingIdentityAlternatives& required) {
  if (required.empty()) return true;
  for (const std::vector<std::string>& alternative : required) {
    bool met = true;
    for (const std::string& name : alternative) {
      bool covered = false;
      // Different names of one alternative may be covered by different identities of the caller.
      for (const std::string& identity : callerIdentities) {
        if (IdentityCovers(identity, name)) {
          covered = true;
          break;
        }
      }
      if (!covered) {
        met = false;
        break;
      }
    }
    if (met) return true;
  }
  return false;
}

std::string FormatIdentityExpression(const RemotingIdentityAlternatives& required) {
  std::string text;
  for (size_t i = 0; i < required.size(); ++i) {
    if (i != 0) text += " OR ";
    const std::vector<std::string>& alternative = required[i];
    const bool group = alternative.size() > 1;
    if (group) text += '(';
    for (size_t j = 0; j < alternative.size(); ++j) {
      if (j != 0) text += " AND ";
      text += alternative[j];
    }
    if (group) text += ')';
  }
  return text;
}

std::optional<BasicCredentials> ParseBasicAuthorization(std::string_view headerValue) {
  constexpr std::string_view kScheme = "basic";
  if (headerValue.size() < kScheme.size()) return std::nullopt;
  for (size_t i = 0; i < kScheme.size(); ++i) {
    // The cast matters because tolower is undefined for negative char values other than EOF.
    if (std::tolower(static_cast<unsigned char>(headerValue[i])) != kScheme[i]) {
      return std::nullopt;
    }
  }
  size_t start = kScheme.size();
  while (start < headerValue.size() && (headerValue[start] == ' ' || headerValue[start] == '\t')) {
    ++start;
  }
  const std::string decoded = Base64Decode(headerValue.substr(start));
  const size_t colon = decoded.find(':');
  // "ann:x" splits into "ann" and "x", while "ann:x:y" is refused at its second colon.
  if (colon == std::string::npos || decoded.find(':', colon + 1) != std::string::npos) {
    return std::nullopt;
  }
  return BasicCredentials{decoded.substr(0, colon), decoded.substr(colon + 1)};
}

AccessDecision DecideAccess(uint8_t requiredPrivilege, const RemotingIdentityAlternatives& required,
                            const CallerCredentials& caller) {
  AccessDecision decision;
  // An unmet identity gives 401 with a challenge to a caller who has not authenticated, and 403 to
  // one who has, since logging in again as the same user would not help. Too low a privilege gives
  // 403 either way.
  if (!HasRequiredIdentities(caller.identities, required)) {
    decision.allowed = false;
    decision.message = kNotAuthorizedMessage;
    decision.httpStatus = caller.authenticated ? 403 : 401;
    decision.challenge = !caller.authenticated;
  } else if (caller.privilege < requiredPrivilege) {
    decision.allowed = false;
    decision.message = kInsufficientPrivilegeMessage;
    decision.httpStatus = 403;
  }
  return decision;
}

std::string HashPasswordWith(const RemotingAuthSettings* settings, std::string_view userName,
                             std::string_view password) {
  if (settings == nullptr || password.empty() || settings->cryptoProvider == nullptr) return {};
  const auto user = settings->users.find(std::string(userName));
  if (user == settings->users.end() || user->second.salt.empty()) return {};
  return settings->cryptoProvider->DeriveKey(user->second, password,
                                             settings->digestName.c_str(), settings->iterations);
}

bool AuthenticateWith(const RemotingAuthSettings* settings, bool admitWithoutSettings,
                      uint8_t& privilege, std::vector<std::string>& identities,
                      std::string_view userName, std::string_view password,
                      const EVP_PKEY* publicKey, bool peerIsLocal, std::string* effectiveName) {
  privilege = 0;
  identities.clear();
  const std::string name(userName.empty() ? kAnonymousUser : userName);
  const std::string passwordText(password);
  bool success = false;
  if (settings == nullptr) {
    // Fails closed; only the in-process test switch admits.
    if (admitWithoutSettings) {
      privilege = static_cast<uint8_t>(RemotingPrivilege::Admin);
      // The empty identity covers every required name, so this caller passes identity checks as
      // well as privilege checks.
      identities.emplace_back();
      success = true;
    }
  } else if (settings->validator) {
    // A validator replaces the local trust and user table checks below. It may have written to the
    // outputs before refusing, so they are reset on failure.
    success = settings->validator(privilege, identities, name, passwordText, publicKey);
    if (!success) {
      privilege = 0;
      identities.clear();
    }
  } else if (settings->trustLocalConnections != 0 && peerIsLocal) {
    privilege = static_cast<uint8_t>(RemotingPrivilege::Admin);
    identities.push_back(settings->localIdentity);
    success = true;
  } else if (const auto user = settings->users.find(name); user != settings->users.end()) {
    const RemotingUser& record = user->second;
    // The password text must already be in derived form, as it is compared directly with the
    // stored digest. A matching public key is enough by itself, so a user without a digest can
    // still be accepted.
    success = (record.hasPasswordDigest != 0 && !passwordText.empty() &&
               passwordText == record.passwordDigest) ||
              (publicKey != nullptr && settings->cryptoProvider != nullptr &&
               settings->cryptoProvider->MatchesPublicKey(record, publicKey));
    if (success) {
      privilege = record.privilege;
      identities = record.identities;
    }
  }
  // On failure effectiveName keeps its earlier value.
  if (success && effectiveName != nullptr) *effectiveName = name;
  return success;
}

AccessDecision CheckAccess(const RemotingAuthSettings* settings, bool admitWithoutSettings,
                           const RestRoute* route, const CallerCredentials& caller) {
  if (settings == nullptr && !admitWithoutSettings) {
    return AccessDecision{false, kNotAuthorizedMessage, caller.authenticated ? 403 : 401,
                          !caller.authenticated};
  }
  // A route's requirements replace those of the settings; the two are not combined.
  if (route != nullptr) return DecideAccess(route->privilege, route->requiredIdentities, caller);
  if (settings == nullptr) return AccessDecision{};
  return DecideAccess(settings->routePrivilege, settings->routeIdentities, caller);
}

}  // namespace Kest
