/*
 * Holds the server's TLS context with its application protocol choice, matches peer keys against a
 * user's keys, and derives Base64 password keys with PBKDF2. Initialize comes first, since
 * SetApplicationProtocols works on the context it creates. The handshake callbacks get the
 * provider itself as their argument and read its protocol entries, so it must stay at its address
 * while connections use the context. Password derivation is separate from TLS: it draws on a pool
 * of contexts per digest name, guarded by kdfMutex_.
 */
#include "remoting/server/CryptoProvider.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <cstring>
#include <vector>

#include "foundation/Base64.h"
#include "remoting/server/Authorization.h"

namespace Kest {

// Adopts the caller's reference without raising the count; the caller must not free it afterwards.
// Null leaves the object empty.
RemotingPublicKey::RemotingPublicKey(EVP_PKEY* key) {
  if (key != nullptr) key_.reset(key, EVP_PKEY_free);
}

// Raises the count first because the constructor adopts a reference, so the caller still owns and
// frees its own. If that fails, the result is empty.
RemotingPublicKey RemotingPublicKey::Share(EVP_PKEY* key) {
  if (key == nullptr || EVP_PKEY_up_ref(key) != 1) return RemotingPublicKey();
  return RemotingPublicKey(key);
}

namespace {

// Bytes of the session id context drawn at random.
constexpr size_t kSessionIdContextSize = 32;

int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outLength,
               const unsigned char* in, unsigned int inLength, void* argument) {
  const auto* provider = static_cast<const OpenSslCryptoProvider*>(argument);
  const uint8_t* selected = nullptr;
  uint8_t length = 0;
  if (!provider->SelectProtocol(in, inLength, selected, length)) {
    // Fatal, not "no acknowledgement": the peer gets no_application_protocol.
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  *out = selected;
  *outLength = length;
  return SSL_TLSEXT_ERR_OK;
}

int AdvertiseNpn(SSL*, const unsigned char** out, unsigned int* outLength, void* argument) {
  const auto* provider = static_cast<const OpenSslCryptoProvider*>(argument);
  *out = provider->ProtocolList().data();
  *outLength = static_cast<unsigned int>(provider->ProtocolList().size());
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

// Frees only idle contexts. One that DeriveKey has taken out is not in the list, so no derivation
// may still be running here.
OpenSslCryptoProvider::~OpenSslCryptoProvider() {
  SSL_CTX_free(context_);
  for (auto& [name, contexts] : kdfContexts_) {
    for (EVP_KDF_CTX* context : contexts.idle) EVP_KDF_CTX_free(context);
  }
}

bool OpenSslCryptoProvider::Initialize(const std::vector<std::string>& protocolNames) {
  for (const std::string& name : protocolNames) {
    // The wire format stores each length in one byte and forbids empty names, hence 1 to 255.
    // Checking before anything changes leaves an earlier context in place on failure.
    if (name.empty() || name.size() > 255) return false;
  }
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (context == nullptr) {
    ERR_clear_error();
    return false;
  }
  // The old context goes only once its replacement exists. Connections already created from it
  // hold their own reference.
  SSL_CTX_free(context_);
  context_ = context;
  SSL_CTX_set_session_cache_mode(context_, SSL_SESS_CACHE_OFF);
  unsigned char sessionIdContext[kSessionIdContextSize];
  RAND_bytes(sessionIdContext, sizeof sessionIdContext);
  SSL_CTX_set_session_id_context(context_, sessionIdContext, sizeof sessionIdContext);
  SetApplicationProtocols(protocolNames);
  ERR_clear_error();
  return true;
}

void OpenSslCryptoProvider::SetApplicationProtocols(const std::vector<std::string>& protocolNames) {
  protocolEntries_.clear();
  protocolList_.clear();
  for (const std::string& name : protocolNames) {
    // Each entry is a length byte followed by the name, so "h2" becomes 02 68 32. The list is
    // these entries joined together, while the separate entries keep the server's order of
    // preference.
    std::string entry(1, static_cast<char>(name.size()));
    entry += name;
    protocolList_.insert(protocolList_.end(), entry.begin(), entry.end());
    protocolEntries_.push_back(std::move(entry));
  }
  SSL_CTX_set_alpn_protos(context_, protocolList_.data(),
                          static_cast<unsigned int>(protocolList_.size()));
  SSL_CTX_set_alpn_select_cb(context_, SelectAlpn, this);
  SSL_CTX_set_next_protos_advertised_cb(context_, AdvertiseNpn, this);
}

// The server's order wins because its entries form the outer loop: with "h2" before "http/1.1"
// here, a client listing "http/1.1" first still gets "h2". The selected pointer refers into
// clientList and is valid only as long as that buffer.
bool OpenSslCryptoProvider::SelectProtocol(const uint8_t* clientList, size_t clientLength,
                                           const uint8_t*& selected,
                                           uint8_t& selectedLength) const {
  // Walks the client's elements, so that a name found inside another
  // element is never selected.
  for (const std::string& entry : protocolEntries_) {
    size_t at = 0;
    while (at < clientLength) {
      const size_t length = clientList[at];
      // Rejects an empty element or one running past the end, such as length 5 with 3 bytes left.
      // The subtraction cannot wrap, because at is below clientLength.
      if (length == 0 || length > clientLength - at - 1) return false;
      if (length + 1 == entry.size() &&
          std::memcmp(clientList + at, entry.data(), entry.size()) == 0) {
        selected = clientList + at + 1;
        selectedLength = static_cast<uint8_t>(length);
        return true;
      }
      at += length + 1;
    }
  }
  return false;
}

bool OpenSslCryptoProvider::MatchesPublicKey(const RemotingUser& user, const EVP_PKEY* key) const {
  if (key == nullptr) return false;
  for (const RemotingPublicKey& candidate : user.publicKeys) {
    // EVP_PKEY_eq compares the key type and the public components only.
    if (candidate && EVP_PKEY_eq(candidate.Get(), key) == 1) return true;
  }
  // OpenSSL's error queue belongs to the thread; entries left by failed comparisons could be
  // mistaken for the error of a later TLS call.
  ERR_clear_error();
  return false;
}

int OpenSslCryptoProvider::DigestSize(const char* digestName) {
  EVP_MD* digest = EVP_MD_fetch(nullptr, digestName, nullptr);
  if (digest == nullptr) {
    ERR_clear_error();
    return 0;
  }
  const int size = EVP_MD_get_size(digest);
  EVP_MD_free(digest);
  // A key never exceeds EVP_MAX_MD_SIZE, the room DeriveKey has for it.
  return size > 0 && size <= EVP_MAX_MD_SIZE ? size : 0;
}

EVP_KDF_CTX* OpenSslCryptoProvider::NewKdfContext(const char* digestName) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_PBKDF2, nullptr);
  EVP_KDF_CTX* context = kdf != nullptr ? EVP_KDF_CTX_new(kdf) : nullptr;
  // The context keeps its own reference to the algorithm, so this one can go at once. Freeing null
  // is harmless.
  EVP_KDF_free(kdf);
  // The salt and key length of the host's settings lie below SP 800-132's
  // minimums, so the checks of that standard are turned off.
  int pkcs5 = 1;
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(digestName), 0),
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_PKCS5, &pkcs5),
      OSSL_PARAM_construct_end(),
  };
  if (context != nullptr && EVP_KDF_CTX_set_params(context, params) != 1) {
    EVP_KDF_CTX_free(context);
    context = nullptr;
  }
  return context;
}

// Derives outside the lock, so threads work in parallel, each with a context of its own. An empty
// string means that no key was derived.
std::string OpenSslCryptoProvider::DeriveKey(const RemotingUser& user, std::string_view password,
                                             const char* digestName, int32_t iterations) const {
  if (digestName == nullptr || iterations <= 0) return {};
  // Fetching the digest and the derivation costs more than a derivation of
  // few rounds: contexts with the digest set are kept for reuse.
  // Entries are never removed, so the pointer stays valid.
  KdfContexts* contexts = nullptr;
  int size = 0;
  EVP_KDF_CTX* context = nullptr;
  {
    std::lock_guard lock(kdfMutex_);
    auto found = kdfContexts_.find(digestName);
    if (found == kdfContexts_.end()) {
      // An unknown digest is stored too, with size 0, so later calls with that name fail without
      // another fetch.
      found = kdfContexts_.emplace(digestName, KdfContexts{DigestSize(digestName), {}}).first;
    }
    contexts = &found->second;
    size = contexts->size;
    if (size > 0 && !contexts->idle.empty()) {
      context = contexts->idle.back();
      // Taking the context out of the list gives this call sole use of it; two derivations on one
      // context would overwrite each other's parameters.
      contexts->idle.pop_back();
    }
  }
  if (size <= 0) return {};
  if (context == nullptr) context = NewKdfContext(digestName);

  std::string result;
  if (context != nullptr) {
    // The parameter array stores the address of this variable, not its value, so it must live
    // until the derivation has run.
    unsigned int rounds = static_cast<unsigned int>(iterations);
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD,
                                          const_cast<char*>(password.data()), password.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                          const_cast<uint8_t*>(user.salt.data()),
                                          user.salt.size()),
        OSSL_PARAM_construct_uint(OSSL_KDF_PARAM_ITER, &rounds),
        OSSL_PARAM_construct_end(),
    };
    unsigned char key[EVP_MAX_MD_SIZE];
    // The key is as long as the digest, for example 32 bytes for SHA-256.
    if (EVP_KDF_derive(context, key, static_cast<size_t>(size), params) == 1) {
      result = Base64Encode(key, static_cast<size_t>(size));
    }
    // The kept context must not hold the password: an empty one replaces it.
    char none = 0;
    const OSSL_PARAM clear[] = {
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, &none, 0),
        OSSL_PARAM_construct_end(),
    };
    // Only a context that derived a key and then accepted the empty password returns to the pool;
    // otherwise it is freed, and a later call builds a new one if none is idle.
    if (result.empty() || EVP_KDF_CTX_set_params(context, clear) != 1) {
      EVP_KDF_CTX_free(context);
    } else {
      std::lock_guard lock(kdfMutex_);
      contexts->idle.push_back(context);
    }
  }
  if (result.empty()) ERR_clear_error();
  return result;
}

}  // namespace Kest
