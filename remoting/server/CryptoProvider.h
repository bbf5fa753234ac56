// RemotingCryptoProvider: password derivation and public-key comparison for
// the server's authentication, and the server's one TLS context with the
// application protocols that ALPN and NPN negotiate on it. The host creates
// and owns the provider and lends it to the authentication settings and the
// TLS transport's settings.
//
// Initialize runs on the main thread before the server thread starts; the
// provider is not modified afterwards apart from its locked cache of key
// derivations, so its operations may run on any thread (OpenSSL's error
// queue is per thread).
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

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
  virtual bool MatchesPublicKey(const RemotingUser& user, const EVP_PKEY* key) const = 0;

  // PBKDF2-HMAC over all of password's bytes with user.salt, `iterations`
  // rounds and the digest named digestName, as long as the digest's output,
  // in standard base64. Empty when the digest is unknown, the iteration count
  // is not positive or the derivation fails.
  virtual std::string DeriveKey(const RemotingUser& user, std::string_view password,
                                const char* digestName, int32_t iterations) const = 0;
};

// The provider over OpenSSL 3's EVP key derivation and key comparison.
class OpenSslCryptoProvider final : public RemotingCryptoProvider {
 public:
  OpenSslCryptoProvider() = default;
  OpenSslCryptoProvider(const OpenSslCryptoProvider&) = delete;
  OpenSslCryptoProvider& operator=(const OpenSslCryptoProvider&) = delete;
  // Frees the context; connections made from it hold their own references.
  ~OpenSslCryptoProvider() override;

  // Creates the server context (session cache off, a random 32-byte session
  // id context) and sets the application protocols, names in server
  // preference order. False when the context cannot be created or a name is
  // empty or longer than 255 bytes. Main thread, once.
  bool Initialize(const std::vector<std::string>& protocolNames);
  // The context; null until Initialize succeeded.
  SSL_CTX* Context() const { return context_; }
  // The protocols in ALPN wire form: per name one length byte and the name.
  const std::vector<uint8_t>& ProtocolList() const { return protocolList_; }

  // The first of the server's protocols that the client's ALPN list (wire
  // form) holds as a whole element; false when none or the list is malformed.
  bool SelectProtocol(const uint8_t* clientList, size_t clientLength, const uint8_t*& selected,
                      uint8_t& selectedLength) const;

  bool MatchesPublicKey(const RemotingUser& user, const EVP_PKEY* key) const override;
  std::string DeriveKey(const RemotingUser& user, std::string_view password, const char* digestName,
                        int32_t iterations) const override;

 private:
  // The derivations of one digest: the digest's output size (0: unknown
  // digest) and idle PBKDF2 contexts with the digest set and no password.
  struct KdfContexts {
    int size = 0;
    std::vector<EVP_KDF_CTX*> idle;
  };
  // 0 when the digest is unknown.
  static int DigestSize(const char* digestName);
  // Null when PBKDF2 or the digest cannot be set up.
  static EVP_KDF_CTX* NewKdfContext(const char* digestName);
  void SetApplicationProtocols(const std::vector<std::string>& protocolNames);

  // Owned; written by Initialize only.
  SSL_CTX* context_ = nullptr;
  // One entry per protocol (length byte and name), server order.
  std::vector<std::string> protocolEntries_;
  // The entries concatenated.
  std::vector<uint8_t> protocolList_;
  // Digest name to its derivations, made on first use; contexts owned,
  // kdfMutex_ (DeriveKey runs on any thread).
  mutable std::map<std::string, KdfContexts, std::less<>> kdfContexts_;
  mutable std::mutex kdfMutex_;
};

}  // namespace Kest
