/*
 * Exercises the OpenSSL provider without a network: matching a presented public key against a
 * user's registered ones, deriving token keys, and setting up the TLS context with its protocol
 * list. Keys are generated on each run. The context and the protocol list exist only after a
 * successful Initialize, which the selection test therefore calls first.
 */
#include "remoting/server/CryptoProvider.h"

#include <gtest/gtest.h>
#include <openssl/dsa.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "remoting/server/Authorization.h"

namespace Kest {
namespace {

// DSA needs two steps: parameters are generated first, then a key from them. If a step fails, key
// stays null and the caller's ASSERT reports it.
EVP_PKEY* MakeDsaKey() {
  EVP_PKEY* parameters = nullptr;
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr);
  if (EVP_PKEY_paramgen_init(context) == 1 &&
      EVP_PKEY_CTX_set_dsa_paramgen_bits(context, 1024) == 1 &&
      EVP_PKEY_paramgen(context, &parameters) == 1) {
    EVP_PKEY_CTX* keyContext = EVP_PKEY_CTX_new_from_pkey(nullptr, parameters, nullptr);
    if (EVP_PKEY_keygen_init(keyContext) == 1) EVP_PKEY_keygen(keyContext, &key);
    EVP_PKEY_CTX_free(keyContext);
  }
  EVP_PKEY_free(parameters);
  EVP_PKEY_CTX_free(context);
  return key;
}

// The public half of key as a separate object.
RemotingPublicKey PublicCopy(const RemotingPublicKey& key) {
  // A null pointer makes i2d_PUBKEY allocate the buffer, which is freed below.
  unsigned char* der = nullptr;
  const int length = i2d_PUBKEY(key.Get(), &der);
  // d2i_PUBKEY moves the pointer it is given, so a second one keeps der valid for OPENSSL_free.
  const unsigned char* cursor = der;
  EVP_PKEY* copy = length > 0 ? d2i_PUBKEY(nullptr, &cursor, length) : nullptr;
  OPENSSL_free(der);
  return RemotingPublicKey(copy);
}

TEST(CryptoProviderTest, MatchesOnlyARegisteredKeyOfTheSameType) {
  const OpenSslCryptoProvider provider;
  const RemotingPublicKey rsa(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{1024}));
  const RemotingPublicKey ec(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  const RemotingPublicKey otherEc(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  const RemotingPublicKey dsa(MakeDsaKey());
  const RemotingPublicKey otherDsa(MakeDsaKey());
  ASSERT_TRUE(rsa && ec && otherEc && dsa && otherDsa);
  struct Case {
    const char* name;
    std::vector<RemotingPublicKey> registered;
    // PublicCopy gives a separate object without the private half, so a match has to come from the
    // key's value, not from its address.
    RemotingPublicKey presented;
    bool matches;
  } cases[] = {
      {"RSA", {ec, rsa}, PublicCopy(rsa), true},
      {"EC", {rsa, ec}, PublicCopy(ec), true},
      {"DSA", {dsa}, PublicCopy(dsa), true},
      {"another EC key", {ec}, otherEc, false},
      {"another DSA key", {dsa}, otherDsa, false},
      {"EC against RSA", {rsa}, ec, false},
      {"RSA against DSA", {dsa}, rsa, false},
      {"no key", {rsa, ec}, RemotingPublicKey(), false},
      {"no registered key", {}, rsa, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RemotingUser user;
    user.publicKeys = c.registered;
    EXPECT_EQ(provider.MatchesPublicKey(user, c.presented.Get()), c.matches);
  }
}

TEST(CryptoProviderTest, DerivesABase64KeyAsLongAsTheDigest) {
  const OpenSslCryptoProvider provider;
  RemotingUser user;
  user.salt.assign(16, 0x5A);
  // Base64 turns each started group of 3 bytes into 4 characters: 32 bytes of sha256 give 44, 64
  // of sha512 give 88, 20 of sha1 give 28. An empty or unknown digest, or zero iterations, gives
  // an empty key.
  struct Case {
    const char* digest;
    int32_t iterations;
    size_t length;
  } cases[] = {
      {"sha256", 1, 44}, {"sha512", 1, 88}, {"sha1", 1000, 28},
      {"", 1, 0},        {"nodigest", 1, 0}, {"sha256", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.digest) + " " + std::to_string(c.iterations));
    EXPECT_EQ(provider.DeriveKey(user, "token", c.digest, c.iterations).size(), c.length);
  }
  EXPECT_NE(provider.DeriveKey(user, "token", "sha256", 1),
            provider.DeriveKey(user, "token2", "sha256", 1));
  // Every byte counts, a NUL and what follows it too.
  using namespace std::string_view_literals;
  // The sv suffix keeps the full length of 9; a C string would end after T and make both tokens
  // equal.
  EXPECT_NE(provider.DeriveKey(user, "T\0garbage"sv, "sha256", 1),
            provider.DeriveKey(user, "T"sv, "sha256", 1));
}

TEST(CryptoProviderTest, InitializeMakesTheContextAndTheProtocolList) {
  OpenSslCryptoProvider provider;
  EXPECT_EQ(provider.Context(), nullptr);
  // A name's length is sent in one byte and may not be 0, so an empty name and one of 256 bytes
  // are refused.
  EXPECT_FALSE(provider.Initialize({"h2", ""}));
  EXPECT_FALSE(provider.Initialize({std::string(256, 'x')}));
  // The earlier refusals must not keep the same provider from being initialized.
  ASSERT_TRUE(provider.Initialize({"h2", "http/1.1"}));
  ASSERT_NE(provider.Context(), nullptr);
  const std::string wire(provider.ProtocolList().begin(), provider.ProtocolList().end());
  // Each name follows its length byte: 2 and "h2", then 8 and "http/1.1", 12 bytes in all.
  EXPECT_EQ(wire, std::string("\x02h2\x08http/1.1"));
  EXPECT_EQ(SSL_CTX_get_session_cache_mode(provider.Context()), SSL_SESS_CACHE_OFF);
}

TEST(CryptoProviderTest, SelectsTheServersFirstProtocolAmongTheClientsElements) {
  OpenSslCryptoProvider provider;
  ASSERT_TRUE(provider.Initialize({"h2", "http/1.1"}));
  struct Case {
    const char* name;
    // Names with their length bytes. "\x03" "foo" is split because f would be read as a hex digit.
    // In "\x04\x02h2x" the bytes of an h2 element lie inside a 4-byte name, so a plain search
    // would wrongly find them. The offer with a NUL needs its size given.
    std::string offer;
    const char* selected;  // null: refused
  } cases[] = {
      {"h2 first", std::string("\x02h2\x08http/1.1"), "h2"},
      {"h2 last", std::string("\x08http/1.1\x02h2"), "h2"},
      {"http/1.1 only", std::string("\x08http/1.1"), "http/1.1"},
      {"among unknown names", std::string("\x03" "foo\x08http/1.1\x03" "bar"), "http/1.1"},
      {"unknown only", std::string("\x03" "foo"), nullptr},
      {"h2 inside another name", std::string("\x04\x02h2x"), nullptr},
      {"h2 as a prefix", std::string("\x03h2c"), nullptr},
      {"length past the end", std::string("\x09http/1.1"), nullptr},
      {"empty element", std::string("\x00\x02h2", 4), nullptr},
      {"empty", std::string(), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint8_t* selected = nullptr;
    uint8_t length = 0;
    const bool found = provider.SelectProtocol(reinterpret_cast<const uint8_t*>(c.offer.data()),
                                               c.offer.size(), selected, length);
    // Stops before selected is read when nothing was chosen.
    ASSERT_EQ(found, c.selected != nullptr);
    if (found) {
      // The choice is a pointer and a length, so the text is built from both.
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(selected), length), c.selected);
    }
  }
}

}  // namespace
}  // namespace Kest
