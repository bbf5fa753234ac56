// Certificate, key and digest operations over OpenSSL.
//
// Reads DER certificates and keys, adds certificates to a TLS context's
// trust store, imports the system's root certificates, turns the OpenSSL
// error queue into a failure value, and computes MD5 and SHA-1 digests.
// Every OpenSSL object handed out is owned by the caller and released with
// FreeX509 or FreeEvpPkey. OpenSSL's error queue is per thread, so every
// function may be called from any thread.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Kest {

class Failure;

// Drains the calling thread's OpenSSL error queue into a failure: the texts
// of every queued error joined by "|", with the first error's code as the
// failure code. An empty queue gives "unknown error" with code 0.
Failure MakeOpenSslFailure();

// Adds `certificate` (still owned by the caller) to the certificate store of
// `context`. A certificate already in the store counts as added. False when
// the context has no store or the store refuses the certificate.
bool AddCertificateToStore(SSL_CTX* context, X509* certificate);

// DER decoders. Each returns an owned object, or null (with the error queue
// drained) when the bytes do not decode.
X509* ReadDerCertificate(const uint8_t* bytes, size_t length);
// Any key type the library detects by itself.
EVP_PKEY* ReadDerPrivateKey(const uint8_t* bytes, size_t length);
// An RSA, EC or DSA public key, or a SubjectPublicKeyInfo of any type.
EVP_PKEY* ReadDerPublicKey(const uint8_t* bytes, size_t length);
// A PEM public key ("-----BEGIN PUBLIC KEY-----"): the
// text itself when it holds a PEM block, else the file it names. Null (with
// the error queue drained) when neither yields a key.
EVP_PKEY* ReadPemPublicKey(const std::string& pemTextOrPath);

// Appends the system's root certificates to `out` in store order (owned by
// the caller); entries that do not decode are skipped. False when the store
// cannot be opened.
bool ImportRootCertificates(std::vector<X509*>& out);

// Appends the certificates of a PEM file to `out` in file order (owned by
// the caller); blocks that do not decode are skipped. False when the file
// cannot be opened.
bool ReadPemCertificateFile(const std::string& path, std::vector<X509*>& out);

// Release an object handed out above; null does nothing.
void FreeX509(X509* certificate);
void FreeEvpPkey(EVP_PKEY* key);

// An incremental MD5 computation: Md5Init, any number of Md5Update, then
// Md5Final. One thread at a time.
struct Md5Digest {
  struct ContextDeleter {
    void operator()(EVP_MD_CTX* context) const;
  };
  // Live between Md5Init and Md5Final, null otherwise.
  std::unique_ptr<EVP_MD_CTX, ContextDeleter> context;
  // The result, valid after Md5Final.
  uint8_t digest[16] = {};
};

// Starts a computation; false (and no context) when the library refuses MD5.
bool Md5Init(Md5Digest& digest);
// Feeds bytes; does nothing without a live context.
void Md5Update(Md5Digest& digest, const void* bytes, size_t length);
// Writes the result into `digest.digest` and frees the context. False when
// there was no live context or the library failed; the digest is then zero.
bool Md5Final(Md5Digest& digest);

// `out` resized to 20 bytes holding the SHA-1 of the bytes of `text`.
void Sha1Digest(std::vector<uint8_t>& out, std::string_view text);

// Two characters from "0123456789abcdef" per byte, high nibble first.
std::string HexEncodeLower(std::span<const uint8_t> bytes);
// The same with "0123456789ABCDEF".
std::string HexEncodeUpper(std::span<const uint8_t> bytes);

}  // namespace Kest
