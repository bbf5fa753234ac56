/*
 * Turns a chunk's bytes into its 64-bit id: one digest, stretched by PBKDF2 for hash types other
 * than 1 and 2, of which the first eight bytes are read as an integer.
 */
#include "patcher/pipeline/ChunkId.h"

#include <openssl/evp.h>

#include <cstring>

#include "patcher/base/LittleEndian.h"

namespace Kest {
namespace {

// Fetched once: an implicit fetch on every digest costs more than hashing a
// small chunk.
const EVP_MD* Sha256() {
  // The static is initialised once even when several threads arrive together, and the digest is
  // kept for the life of the process.
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

const EVP_MD* Sha512() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA512", nullptr);
  return md;
}

}  // namespace

void Pbkdf2HmacSha256(const void* password, size_t passwordLength, const void* salt, size_t saltLength,
                      uint32_t iterations, uint8_t* output, size_t outputLength) {
  if (outputLength == 0) return;
  static const uint8_t kEmpty = 0;
  PKCS5_PBKDF2_HMAC(password != nullptr ? static_cast<const char*>(password) : reinterpret_cast<const char*>(&kEmpty),
                    static_cast<int>(passwordLength),
                    salt != nullptr ? static_cast<const uint8_t*>(salt) : &kEmpty, static_cast<int>(saltLength),
                    static_cast<int>(iterations), Sha256(), static_cast<int>(outputLength), output);
}

uint64_t ComputeChunkId(const void* data, uint32_t size, uint8_t hashType) {
  static const uint8_t kEmpty = 0;
  // Null data must come with size 0, since the substitute pointer has a single byte behind it.
  if (data == nullptr) data = &kEmpty;
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (hashType == 1) {
    EVP_Digest(data, size, digest, &length, Sha512(), nullptr);
    return LoadLe64(digest);
  }
  EVP_Digest(data, size, digest, &length, Sha256(), nullptr);
  if (hashType == 2) return LoadLe64(digest);
  uint8_t key[8];
  // The first 32 is the length of the SHA-256 digest, the second the iteration count; changing
  // either changes the ids.
  Pbkdf2HmacSha256(digest, 32, nullptr, 0, 32, key, sizeof key);
  return LoadLe64(key);
}

}  // namespace Kest
