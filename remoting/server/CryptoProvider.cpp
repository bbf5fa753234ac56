#include "remoting/server/CryptoProvider.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <cstring>
#include <vector>

#include "foundation/Base64.h"
#include "remoting/server/Authorization.h"

namespace Kest {

RemotingPublicKey::RemotingPublicKey(EVP_PKEY* key) {
  if (key != nullptr) key_.reset(key, EVP_PKEY_free);
}

RemotingPublicKey RemotingPublicKey::Share(EVP_PKEY* key) {
  if (key == nullptr || EVP_PKEY_up_ref(key) != 1) return RemotingPublicKey();
  return RemotingPublicKey(key);
}

bool OpenSslCryptoProvider::CompareKey(const RemotingUser& user, const EVP_PKEY* key) const {
  if (key == nullptr) return false;
  for (const RemotingPublicKey& candidate : user.publicKeys) {
    // EVP_PKEY_eq compares the key type and the public components only.
    if (candidate && EVP_PKEY_eq(candidate.Get(), key) == 1) return true;
  }
  ERR_clear_error();
  return false;
}

std::string OpenSslCryptoProvider::DerivePassword(const RemotingUser& user, const char* password,
                                                  const char* digestName,
                                                  int32_t iterations) const {
  if (password == nullptr || digestName == nullptr || iterations <= 0) return {};
  EVP_MD* digest = EVP_MD_fetch(nullptr, digestName, nullptr);
  if (digest == nullptr) {
    ERR_clear_error();
    return {};
  }
  const int size = EVP_MD_get_size(digest);
  EVP_MD_free(digest);
  if (size <= 0) return {};

  std::string result;
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_PBKDF2, nullptr);
  EVP_KDF_CTX* context = kdf != nullptr ? EVP_KDF_CTX_new(kdf) : nullptr;
  if (context != nullptr) {
    std::vector<unsigned char> salt(user.salt.begin(), user.salt.end());
    unsigned int rounds = static_cast<unsigned int>(iterations);
    // The salt and key length of the host's settings lie below SP 800-132's
    // minimums, so the checks of that standard are turned off.
    int pkcs5 = 1;
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD,
                                          const_cast<char*>(password), std::strlen(password)),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt.data(), salt.size()),
        OSSL_PARAM_construct_uint(OSSL_KDF_PARAM_ITER, &rounds),
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(digestName), 0),
        OSSL_PARAM_construct_int(OSSL_KDF_PARAM_PKCS5, &pkcs5),
        OSSL_PARAM_construct_end(),
    };
    std::vector<unsigned char> key(static_cast<size_t>(size));
    if (EVP_KDF_derive(context, key.data(), key.size(), params) == 1) {
      result = Base64Encode(key.data(), key.size());
    }
  }
  EVP_KDF_CTX_free(context);
  EVP_KDF_free(kdf);
  if (result.empty()) ERR_clear_error();
  return result;
}

}  // namespace Kest
