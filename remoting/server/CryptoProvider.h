// RemotingCryptoProvider: password derivation and public-key comparison for
// the server's authentication. The host creates and owns the provider and
// lends it to the authentication settings.
//
// OpenSslCryptoProvider holds no mutable state; its operations may run on any
// thread (OpenSSL's error queue is per thread).
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <string>

namespace Kest {

struct RemotingUser;

// A shared reference to a public key (EVP_PKEY); copies share one key.
class RemotingPublicKey {
 public:
  RemotingPublicKey() = default;
  // Takes over one reference of key (may be null).
  explicit RemotingPublicKey(EVP_PKEY* key);
  // Adds a reference to key, which stays owned by the caller.
  static RemotingPublicKey Share(EVP_PKEY* key);

  EVP_PKEY* Get() const { return key_.get(); }
  explicit operator bool() const { return key_ != nullptr; }

 private:
  std::shared_ptr<EVP_PKEY> key_;
};

class RemotingCryptoProvider {
 public:
  virtual ~RemotingCryptoProvider() = default;

  // True when one of user.publicKeys has the type and the public components
  // of key.
  virtual bool CompareKey(const RemotingUser& user, const EVP_PKEY* key) const = 0;

  // PBKDF2-HMAC over password (up to its NUL) with user.salt, `iterations`
  // rounds and the digest named digestName, as long as the digest's output,
  // in standard base64. Empty when the digest is unknown, the iteration count
  // is not positive or the derivation fails.
  virtual std::string DerivePassword(const RemotingUser& user, const char* password,
                                     const char* digestName, int32_t iterations) const = 0;
};

// The provider over OpenSSL 3's EVP key derivation and key comparison.
class OpenSslCryptoProvider final : public RemotingCryptoProvider {
 public:
  bool CompareKey(const RemotingUser& user, const EVP_PKEY* key) const override;
  std::string DerivePassword(const RemotingUser& user, const char* password,
                             const char* digestName, int32_t iterations) const override;
};

}  // namespace Kest
