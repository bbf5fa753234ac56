/*
 * Tests password hashing, key comparison, authentication, identity matching, Basic header parsing
 * and route access, mostly with tables of cases. Hashes are compared with those of Python's
 * hashlib, a second implementation of the same derivation. HostSettings supplies the base record
 * for the hashing and authentication tests, which change copies of it. Authentication yields a
 * privilege and a list of identities, and the access tests start from such values to decide
 * whether a route may be called.
 */
#include "remoting/server/Authorization.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdio>
#include <string>
#include <vector>

#include "foundation/Base64.h"
#include "remoting/server/CryptoProvider.h"
#include "remoting/server/RestRoutes.h"

namespace Kest {
namespace {

std::string Hex(const std::vector<uint8_t>& bytes) {
  std::string text;
  // Room for two digits and the closing null. The fixed width matters: bytes.fromhex needs two
  // digits for each byte, so 0x0a must give "0a".
  char digits[3];
  for (uint8_t byte : bytes) {
    std::snprintf(digits, sizeof digits, "%02x", byte);
    text += digits;
  }
  return text;
}

// base64(hashlib.pbkdf2_hmac(digest, password, salt, iterations)) from Python.
std::string PythonPbkdf2(const std::string& digest, const std::string& password,
                         const std::vector<uint8_t>& salt, int iterations) {
  // The salt travels as hex because it contains a zero byte and quote characters, which a
  // command-line argument could not carry unchanged.
  const std::string command =
      "/usr/bin/python3 -c \"import base64,hashlib,sys; print(base64.b64encode("
      "hashlib.pbkdf2_hmac(sys.argv[1], sys.argv[2].encode(), bytes.fromhex(sys.argv[3]), "
      "int(sys.argv[4]))).decode())\" " +
      digest + " '" + password + "' " + Hex(salt) + " " + std::to_string(iterations);
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "popen failed";
  std::string output;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  pclose(pipe);
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
  return output;
}

// The host's settings: user "kest" with a 16-byte salt, SHA-256, one round.
RemotingAuthSettings HostSettings(const RemotingCryptoProvider* provider) {
  RemotingAuthSettings settings;
  settings.routePrivilege = 127;
  settings.digestName = "sha256";
  settings.iterations = 1;
  settings.cryptoProvider = provider;
  RemotingUser user;
  user.privilege = 127;
  // The first byte is 0, so code that treated the salt as a C string would see it as empty and the
  // comparison with Python would fail. Bytes above 0x7f, line breaks and quotes are included too.
  user.salt = {0x00, 0x01, 0x7f, 0x80, 0xff, 0x10, 0x20, 0x30,
               0x40, 0x50, 0x60, 0x70, 0x0a, 0x0d, 0x22, 0x27};
  settings.users["kest"] = user;
  return settings;
}

TEST(HashPassword, MatchesPythonPbkdf2) {
  const OpenSslCryptoProvider provider;
  RemotingAuthSettings settings = HostSettings(&provider);
  const std::vector<uint8_t>& salt = settings.users["kest"].salt;
  const std::string token = "Zm9vYmFyLXRva2VuLTEyMzQ1Njc4OTA";

  const std::string digest = HashPasswordWith(&settings, "kest", token);
  // SHA-256 gives 32 bytes, and Base64 turns each started group of 3 into 4 characters: 11 groups
  // make 44.
  EXPECT_EQ(digest.size(), 44u);
  EXPECT_EQ(digest, PythonPbkdf2("sha256", token, salt, 1));

  // Changing the digest name and the rounds together shows that both are read from the settings
  // and not fixed in the code.
  settings.digestName = "sha1";
  settings.iterations = 1000;
  EXPECT_EQ(HashPasswordWith(&settings, "kest", token), PythonPbkdf2("sha1", token, salt, 1000));
}

TEST(HashPassword, EmptyWithoutEverythingItNeeds) {
  const OpenSslCryptoProvider provider;
  const RemotingAuthSettings good = HostSettings(&provider);
  struct Case {
    const char* name;
    bool withSettings;
    // A plain function pointer is enough, since the lambdas in the table capture nothing.
    void (*change)(RemotingAuthSettings&);
    const char* user;
    const char* password;
  };
  const Case cases[] = {
      {"no settings", false, [](RemotingAuthSettings&) {}, "kest", "t"},
      {"empty password", true, [](RemotingAuthSettings&) {}, "kest", ""},
      {"unknown user", true, [](RemotingAuthSettings&) {}, "other", "t"},
      {"no salt", true, [](RemotingAuthSettings& s) { s.users["kest"].salt.clear(); }, "kest",
       "t"},
      {"no provider", true, [](RemotingAuthSettings& s) { s.cryptoProvider = nullptr; }, "kest",
       "t"},
      {"unknown digest", true, [](RemotingAuthSettings& s) { s.digestName = "nodigest"; }, "kest",
       "t"},
      {"no rounds", true, [](RemotingAuthSettings& s) { s.iterations = 0; }, "kest", "t"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case changes its own copy, so a cleared salt or provider does not carry over to the
    // next one.
    RemotingAuthSettings settings = good;
    c.change(settings);
    EXPECT_EQ(HashPasswordWith(c.withSettings ? &settings : nullptr, c.user, c.password), "");
  }
  // The unchanged settings do produce a digest, so the empty results above come from what each
  // case took away.
  EXPECT_NE(HashPasswordWith(&good, "kest", "t"), "");
}

TEST(AuthSettings, NewRecordDoesNotTrustLocalConnections) {
  const RemotingAuthSettings settings;
  EXPECT_EQ(settings.trustLocalConnections, 0);
  EXPECT_EQ(settings.iterations, 1000);
  EXPECT_EQ(settings.routePrivilege, 0);
}

// Owned EVP_PKEY handles for the key tests.
struct KeyPair {
  RemotingPublicKey key;
  // The same public key read back from its DER form: a separate object.
  RemotingPublicKey copy;
};

KeyPair MakeKey(const char* type) {
  // The key size goes through a variadic parameter that OpenSSL reads as size_t, so a plain int
  // literal would have the wrong type. Any type other than "RSA" gives a P-256 key.
  EVP_PKEY* key = std::string(type) == "RSA" ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{1024})
                                             : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  // With a null pointer, i2d_PUBKEY allocates the buffer itself, and OPENSSL_free must release it.
  unsigned char* der = nullptr;
  const int length = i2d_PUBKEY(key, &der);
  // d2i_PUBKEY moves the pointer it is given past the bytes it has read. The separate cursor keeps
  // der at the start of the buffer for the free below.
  const unsigned char* cursor = der;
  EVP_PKEY* copy = d2i_PUBKEY(nullptr, &cursor, length);
  OPENSSL_free(der);
  return KeyPair{RemotingPublicKey(key), RemotingPublicKey(copy)};
}

TEST(CryptoProvider, ComparesPublicComponentsOfTheUsersKeys) {
  const OpenSslCryptoProvider provider;
  const KeyPair rsa = MakeKey("RSA");
  const KeyPair ec = MakeKey("EC");
  const KeyPair otherEc = MakeKey("EC");
  ASSERT_TRUE(rsa.copy && ec.copy && otherEc.key);
  RemotingUser user;
  // The user holds two keys of different types, so finding the EC key requires going on past an
  // RSA key that does not match.
  user.publicKeys = {rsa.key, ec.key};
  EXPECT_TRUE(provider.MatchesPublicKey(user, rsa.copy.Get()));
  EXPECT_TRUE(provider.MatchesPublicKey(user, ec.copy.Get()));
  EXPECT_FALSE(provider.MatchesPublicKey(user, otherEc.key.Get()));
  // A null key matches nobody, and a user without keys is matched by no key.
  EXPECT_FALSE(provider.MatchesPublicKey(user, nullptr));
  EXPECT_FALSE(provider.MatchesPublicKey(RemotingUser{}, rsa.key.Get()));
}

TEST(Authenticate, DecidesAsTheSettingsSay) {
  const OpenSslCryptoProvider provider;
  const KeyPair key = MakeKey("EC");
  const KeyPair stranger = MakeKey("EC");
  RemotingAuthSettings users = HostSettings(&provider);
  users.localIdentity = "local.me";
  RemotingUser& alice = users.users["alice"];
  alice.passwordDigest = "digest-of-alice";
  alice.hasPasswordDigest = 1;
  alice.privilege = 200;
  alice.identities = {"team.a"};
  alice.publicKeys = {key.key};
  // No digest is ever marked as set for bob, so his case with an empty password must be refused
  // and not count as a match.
  RemotingUser& nodigest = users.users["bob"];
  nodigest.privilege = 100;
  // The two variants are copied only after alice and bob are complete, so they contain both users.
  RemotingAuthSettings trusting = users;
  trusting.trustLocalConnections = 1;
  RemotingAuthSettings validating = users;
  // The validator keeps a reference to this string, which is read again after the table has run.
  std::string seenName;
  validating.validator = [&seenName](uint8_t& privilege, std::vector<std::string>&,
                                     const std::string& name, const std::string& password,
                                     const EVP_PKEY* publicKey) {
    seenName = name;
    if (password != "token-digest" || publicKey != nullptr) {
      privilege = 99;  // reset by the caller on refusal
      return false;
    }
    privilege = 127;
    return true;
  };

  struct Case {
    const char* name;
    const RemotingAuthSettings* settings;
    bool admit;
    const char* user;
    const char* password;
    const EVP_PKEY* publicKey;
    bool local;
    bool expected;
    uint8_t privilege;
    std::vector<std::string> identities;
  };
  // A null settings record admits nobody unless the test switch is on, which then grants 254 and
  // the empty identity, one that covers every name. Local trust also grants 254, but with the
  // configured local identity, and only to local callers. A validator replaces the stored users
  // altogether: alice is refused there although her digest is right.
  const Case cases[] = {
      {"no settings: nobody", nullptr, false, "alice", "digest-of-alice", nullptr, true, false, 0,
       {}},
      {"no settings, test switch", nullptr, true, "", "", nullptr, false, true, 254, {""}},
      {"password digest", &users, false, "alice", "digest-of-alice", nullptr, false, true, 200,
       {"team.a"}},
      {"wrong digest", &users, false, "alice", "nope", nullptr, false, false, 0, {}},
      {"digest not set", &users, false, "bob", "", nullptr, false, false, 0, {}},
      {"public key", &users, false, "alice", "", key.copy.Get(), false, true, 200, {"team.a"}},
      {"foreign key", &users, false, "alice", "", stranger.key.Get(), false, false, 0, {}},
      {"unknown user", &users, false, "carol", "digest-of-alice", nullptr, false, false, 0, {}},
      {"anonymous", &users, false, "", "", nullptr, true, false, 0, {}},
      {"trusted local", &trusting, false, "", "", nullptr, true, true, 254, {"local.me"}},
      {"trusting but remote", &trusting, false, "", "", nullptr, false, false, 0, {}},
      {"validator accepts", &validating, false, "kest", "token-digest", nullptr, false, true, 127,
       {}},
      {"validator refuses", &validating, false, "kest", "other", nullptr, true, false, 0, {}},
      {"validator alone decides", &validating, false, "alice", "digest-of-alice", nullptr, false,
       false, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The outputs start with values that no case expects, so a call that leaves them untouched
    // fails. A refusal has to reset them to 0 and an empty list.
    uint8_t privilege = 7;
    std::vector<std::string> identities = {"stale"};
    std::string effective = "unset";
    EXPECT_EQ(AuthenticateWith(c.settings, c.admit, privilege, identities, c.user, c.password,
                               c.publicKey, c.local, &effective),
              c.expected);
    EXPECT_EQ(privilege, c.privilege);
    EXPECT_EQ(identities, c.identities);
    // The effective name is checked only on success, where an empty user name must come back as
    // "anonymous".
    if (c.expected) {
      EXPECT_EQ(effective, *c.user != '\0' ? c.user : "anonymous");
    }
  }
  uint8_t privilege = 0;
  std::vector<std::string> identities;
  AuthenticateWith(&validating, false, privilege, identities, "", "token-digest", nullptr, false);
  // The validator is given the replaced name too, not the empty string that was passed in.
  EXPECT_EQ(seenName, "anonymous");
}

// An identity covers itself and the names below it, and the character after the prefix must be a
// dot: "a" covers "a.b" but not "ab". For the same reason "a." does not cover "a.b", as "b"
// follows the prefix. The empty identity covers everything.
TEST(Identities, CoverDottedNames) {
  EXPECT_TRUE(IdentityCovers("a", "a"));
  EXPECT_TRUE(IdentityCovers("a", "a.b"));
  EXPECT_TRUE(IdentityCovers("a.b", "a.b.c"));
  EXPECT_TRUE(IdentityCovers("", "anything"));
  EXPECT_FALSE(IdentityCovers("a", "ab"));
  EXPECT_FALSE(IdentityCovers("a.b", "a"));
  EXPECT_FALSE(IdentityCovers("a.", "a.b"));
}

TEST(Identities, AlternativesAndTheirText) {
  // One complete inner list is enough, in any order: "a" alone fails, while "b" with "a" passes.
  const RemotingIdentityAlternatives required = {{"a", "b"}, {"c"}};
  EXPECT_TRUE(HasRequiredIdentities({"c"}, required));
  EXPECT_FALSE(HasRequiredIdentities({"a"}, required));
  EXPECT_TRUE(HasRequiredIdentities({"b", "a"}, required));
  // The empty identity held by the caller satisfies "x.y", which "c.d" does not.
  EXPECT_TRUE(HasRequiredIdentities({"c.d", ""}, {{"x.y"}}));
  EXPECT_FALSE(HasRequiredIdentities({}, required));
  // No alternatives at all and a single empty alternative both demand nothing, so a caller without
  // identities passes.
  EXPECT_TRUE(HasRequiredIdentities({}, {}));
  EXPECT_TRUE(HasRequiredIdentities({}, {{}}));
  // Parentheses appear only around a group of several names, so "c" stands bare.
  EXPECT_EQ(FormatIdentityExpression(required), "(a AND b) OR c");
  EXPECT_EQ(FormatIdentityExpression({{"a"}}), "a");
  EXPECT_EQ(FormatIdentityExpression({}), "");
}

TEST(BasicAuthorization, SplitsUserAndPassword) {
  struct Case {
    const char* name;
    std::string header;
    bool parsed;
    const char* user;
    const char* password;
  };
  // The scheme is matched in any case, and the blanks after it may be tabs or absent. The decoded
  // text needs exactly one colon: ":" gives two empty parts, while "kest" and "kest:to:ken" are
  // refused.
  const Case cases[] = {
      {"plain", "Basic " + Base64Encode("kest:token"), true, "kest", "token"},
      {"any case, tabs", "bAsIc\t \t" + Base64Encode("kest:token"), true, "kest", "token"},
      {"no blank", "BASIC" + Base64Encode("u:p"), true, "u", "p"},
      {"empty parts", "Basic " + Base64Encode(":"), true, "", ""},
      {"colon in password", "Basic " + Base64Encode("kest:to:ken"), false, "", ""},
      {"no colon", "Basic " + Base64Encode("kest"), false, "", ""},
      {"other scheme", "Bearer " + Base64Encode("kest:token"), false, "", ""},
      {"too short", "Bas", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<BasicCredentials> credentials = ParseBasicAuthorization(c.header);
    // ASSERT ends the test on a mismatch, so the fields are read only for headers that were
    // expected to parse.
    ASSERT_EQ(credentials.has_value(), c.parsed);
    if (!credentials) continue;
    EXPECT_EQ(credentials->userName, c.user);
    EXPECT_EQ(credentials->password, c.password);
  }
}

TEST(CheckAccess, RouteAndSettingsRequirements) {
  RemotingAuthSettings settings;
  settings.routePrivilege = 127;
  FunctionDescription function;
  RestRoute route(&function);
  route.privilege = 127;
  route.requiredIdentities = {{"team"}};
  // This route keeps its defaults, and a caller with privilege 0 may use it although the settings
  // ask for 127. The settings' value applies only where there is no route.
  RestRoute open(&function);

  struct Case {
    const char* name;
    const RemotingAuthSettings* settings;
    bool admit;
    const RestRoute* route;
    CallerCredentials caller;
    bool allowed;
    std::string_view message;
    int status;
    bool challenge;
  };
  // A missing identity gives 401 with a challenge to a caller who has not authenticated, and 403
  // without one to a caller who has. Identities come before privilege, so a caller lacking both
  // gets the 401. Too little privilege is a 403 without a challenge in either case, and the limit
  // is inclusive: 127 passes and 126 does not. Without settings even privilege 255 is refused.
  const Case cases[] = {
      {"no settings refuses", nullptr, false, &open, {255, {""}, false}, false,
       kNotAuthorizedMessage, 401, true},
      {"no settings refuses the authenticated", nullptr, false, &open, {255, {""}, true}, false,
       kNotAuthorizedMessage, 403, false},
      {"no settings, test switch", nullptr, true, nullptr, {0, {}, false}, true, {}, 0, false},
      {"route met", &settings, false, &route, {127, {"team"}, true}, true, {}, 0, false},
      {"identity missing, anonymous", &settings, false, &route, {254, {"other"}, false}, false,
       kNotAuthorizedMessage, 401, true},
      {"identity missing, authenticated", &settings, false, &route, {254, {"teams"}, true},
       false, kNotAuthorizedMessage, 403, false},
      {"privilege too low", &settings, false, &route, {126, {"team"}, true}, false,
       kInsufficientPrivilegeMessage, 403, false},
      {"identities checked first", &settings, false, &route, {0, {}, false}, false,
       kNotAuthorizedMessage, 401, true},
      {"open route", &settings, false, &open, {0, {}, false}, true, {}, 0, false},
      {"no route: settings require 127", &settings, false, nullptr, {0, {}, false}, false,
       kInsufficientPrivilegeMessage, 403, false},
      {"no route: privilege enough", &settings, false, nullptr, {127, {}, true}, true, {}, 0,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AccessDecision decision = CheckAccess(c.settings, c.admit, c.route, c.caller);
    EXPECT_EQ(decision.allowed, c.allowed);
    EXPECT_EQ(decision.message, c.message);
    EXPECT_EQ(decision.httpStatus, c.status);
    EXPECT_EQ(decision.challenge, c.challenge);
  }
}

}  // namespace
}  // namespace Kest
