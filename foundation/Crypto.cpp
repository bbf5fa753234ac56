/*
 * Turns OpenSSL calls into results a caller can test: an owned object or null, a bool, or digest
 * bytes. Certificates of the system bundle pass through ReadPemCertificateFile, which unwraps the
 * PEM blocks and hands their DER bytes to ReadDerCertificate. When a decoder rejects its input,
 * the thread's error queue is emptied, either silently or into a log line through
 * MakeOpenSslFailure, so that later checks of the queue do not see stale errors. The MD5 functions
 * share the context inside the caller's Md5Digest, whereas SHA-1 is computed in one call.
 */
#include "foundation/Crypto.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <climits>
#include <cstring>

#include "foundation/Failure.h"
#include "foundation/Logger.h"
#include "platform/RootCertificates.h"

namespace Kest {
namespace {

// Room for one error text, as the library's own buffers allow.
constexpr size_t kErrorTextSize = 1024;

struct DrainedErrors {
  unsigned long firstCode = 0;
  std::string text;  // the texts joined by "|"; empty for an empty queue
};

// Removes every error queued on this thread, in order.
DrainedErrors DrainErrorQueue() {
  DrainedErrors drained;
  // Peeked before the loop, because ERR_get_error removes entries, oldest first. An empty queue
  // gives 0, which also ends the loop at once.
  drained.firstCode = ERR_peek_error();
  while (unsigned long code = ERR_get_error()) {
    char text[kErrorTextSize];
    ERR_error_string_n(code, text, sizeof text);
    if (!drained.text.empty()) drained.text += '|';
    drained.text += text;
  }
  return drained;
}

// d2i_* take a long length.
bool FitsDerLength(const uint8_t* bytes, size_t length) {
  // A larger size_t would not survive the callers' cast to long. Where long has 32 bits the limit
  // is 2147483647 bytes.
  return bytes != nullptr && length <= static_cast<size_t>(LONG_MAX);
}

// Type-by-type attempts first (raw RSA, EC and DSA keys), then the
// SubjectPublicKeyInfo form, which is what OpenSSL 3 can decode without
// parameters known in advance.
EVP_PKEY* DecodePublicKey(const uint8_t* bytes, long length) {
  for (int type : {EVP_PKEY_RSA, EVP_PKEY_EC, EVP_PKEY_DSA}) {
    // The d2i functions may advance the pointer they are given, so each attempt starts from its
    // own copy.
    const unsigned char* p = bytes;
    if (EVP_PKEY* key = d2i_PublicKey(type, nullptr, &p, length)) return key;
  }
  const unsigned char* p = bytes;
  return d2i_PUBKEY(nullptr, &p, length);
}

}  // namespace

Failure MakeOpenSslFailure() {
  DrainedErrors drained = DrainErrorQueue();
  if (drained.text.empty()) return Failure("unknown error");
  Failure failure;
  failure.message = FailureMessage(std::move(drained.text));
  failure.SetFailureCode(static_cast<int32_t>(drained.firstCode));
  return failure;
}

bool AddCertificateToStore(SSL_CTX* context, X509* certificate) {
  X509_STORE* store = context != nullptr ? SSL_CTX_get_cert_store(context) : nullptr;
  if (store == nullptr) return false;
  if (X509_STORE_add_cert(store, certificate) == 1) return true;
  // A duplicate may be reported as an error, which is told apart here by library and reason.
  // ERR_peek_error gives the oldest entry, so the test relies on the queue holding nothing from
  // before the call. It also leaves the entry queued, so MakeOpenSslFailure can still report it
  // below.
  const unsigned long code = ERR_peek_error();
  if (ERR_GET_LIB(code) == ERR_LIB_X509 &&
      ERR_GET_REASON(code) == X509_R_CERT_ALREADY_IN_HASH_TABLE) {
    DrainErrorQueue();
    return true;
  }
  LogPrintf(kLogError, kLogDbg | kLogNet,
            "Unable to add certificate to SSL context's certificate store. "
            "X509_STORE_add_cert returned: %s",
            MakeOpenSslFailure().GetMessage());
  return false;
}

X509* ReadDerCertificate(const uint8_t* bytes, size_t length) {
  if (!FitsDerLength(bytes, length)) return nullptr;
  const unsigned char* p = bytes;
  X509* certificate = d2i_X509(nullptr, &p, static_cast<long>(length));
  if (certificate == nullptr) {
    // The temporary Failure lives until the end of this statement, so its message text stays valid
    // while LogPrintf reads it. Building it also drains the queue.
    LogPrintf(kLogError, kLogDbg | kLogNet,
              "Unable to read DER certificate. d2i_X509 returned: %s",
              MakeOpenSslFailure().GetMessage());
  }
  return certificate;
}

EVP_PKEY* ReadDerPrivateKey(const uint8_t* bytes, size_t length) {
  if (!FitsDerLength(bytes, length)) return nullptr;
  const unsigned char* p = bytes;
  EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(length));
  if (key == nullptr) DrainErrorQueue();
  return key;
}

EVP_PKEY* ReadDerPublicKey(const uint8_t* bytes, size_t length) {
  if (!FitsDerLength(bytes, length)) return nullptr;
  // The failed attempts before a successful one leave errors behind; they
  // must not reach the next caller that reads the queue.
  ERR_set_mark();
  EVP_PKEY* key = DecodePublicKey(bytes, static_cast<long>(length));
  // On success only the errors since the mark are dropped, and those the caller had queued earlier
  // stay. On failure the mark is removed and the whole queue is emptied, earlier errors included.
  if (key != nullptr) {
    ERR_pop_to_mark();
  } else {
    ERR_clear_last_mark();
    DrainErrorQueue();
  }
  return key;
}

EVP_PKEY* ReadPemPublicKey(const std::string& pemTextOrPath) {
  // A memory BIO reads the string in place without copying it, so it must be freed before
  // pemTextOrPath goes away. Text without a BEGIN line is taken as a path.
  BIO* source = pemTextOrPath.find("-----BEGIN ") != std::string::npos
                    ? BIO_new_mem_buf(pemTextOrPath.data(), static_cast<int>(pemTextOrPath.size()))
                    : BIO_new_file(pemTextOrPath.c_str(), "rb");
  EVP_PKEY* key = nullptr;
  if (source != nullptr) {
    key = PEM_read_bio_PUBKEY(source, nullptr, nullptr, nullptr);
    BIO_free(source);
  }
  if (key == nullptr) {
    DrainErrorQueue();
  } else {
    ERR_clear_error();
  }
  return key;
}

bool ImportRootCertificates(std::vector<X509*>& out) {
  return ReadPemCertificateFile(Platform::RootCertificateBundlePath(), out);
}

bool ReadPemCertificateFile(const std::string& path, std::vector<X509*>& out) {
  BIO* bundle = BIO_new_file(path.c_str(), "rb");
  if (bundle == nullptr) {
    DrainErrorQueue();
    return false;
  }
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* der = nullptr;
    long length = 0;
    if (PEM_read_bio(bundle, &name, &header, &der, &length) != 1) {
      // The end of the file shows as "no start line"; a damaged block is
      // skipped, since the reader has moved past it.
      unsigned long code = ERR_peek_last_error();
      // Evaluated before the queue is drained. The BIO_eof test also ends the loop when a damaged
      // last block has used up the file. The three output pointers are still null after a failed
      // read, so nothing needs freeing on this path.
      bool end = BIO_eof(bundle) || (ERR_GET_LIB(code) == ERR_LIB_PEM &&
                                     ERR_GET_REASON(code) == PEM_R_NO_START_LINE);
      DrainErrorQueue();
      if (end) break;
      continue;
    }
    // Other kinds of PEM block, such as keys, are passed over, but their buffers are still freed
    // below.
    if (std::strcmp(name, PEM_STRING_X509) == 0 || std::strcmp(name, PEM_STRING_X509_OLD) == 0) {
      if (X509* certificate = ReadDerCertificate(der, static_cast<size_t>(length))) {
        out.push_back(certificate);
      }
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(der);
  }
  BIO_free(bundle);
  return true;
}

void FreeX509(X509* certificate) { X509_free(certificate); }

void FreeEvpPkey(EVP_PKEY* key) { EVP_PKEY_free(key); }

void Md5Digest::ContextDeleter::operator()(EVP_MD_CTX* context) const {
  EVP_MD_CTX_free(context);
}

bool Md5Init(Md5Digest& digest) {
  std::memset(digest.digest, 0, sizeof digest.digest);
  digest.context.reset(EVP_MD_CTX_new());
  if (digest.context == nullptr || EVP_DigestInit_ex(digest.context.get(), EVP_md5(), nullptr) != 1) {
    // Without a context, later Md5Update calls do nothing and Md5Final returns false, so a failed
    // start cannot yield a digest that looks valid.
    digest.context.reset();
    DrainErrorQueue();
    return false;
  }
  return true;
}

void Md5Update(Md5Digest& digest, const void* bytes, size_t length) {
  if (digest.context == nullptr || length == 0) return;
  EVP_DigestUpdate(digest.context.get(), bytes, length);
}

bool Md5Final(Md5Digest& digest) {
  std::memset(digest.digest, 0, sizeof digest.digest);
  if (digest.context == nullptr) return false;
  unsigned int size = 0;
  bool ok = EVP_DigestFinal_ex(digest.context.get(), digest.digest, &size) == 1 &&
            size == sizeof digest.digest;
  // Frees the context even when finishing failed. A second Md5Final therefore finds none, zeroes
  // the digest and returns false, so the result must be read before that.
  digest.context.reset();
  if (!ok) {
    std::memset(digest.digest, 0, sizeof digest.digest);
    DrainErrorQueue();
  }
  return ok;
}

void Sha1Digest(std::vector<uint8_t>& out, std::string_view text) {
  out.resize(20);
  unsigned int size = 0;
  if (EVP_Digest(text.data(), text.size(), out.data(), &size, EVP_sha1(), nullptr) != 1) {
    std::fill(out.begin(), out.end(), 0);
    DrainErrorQueue();
  }
}

namespace {

// Expects 16 digits, indexed by nibble: 0x3C gives 3 and 12, hence "3c" with the lower-case set.
std::string HexEncode(std::span<const uint8_t> bytes, const char* digits) {
  std::string text(bytes.size() * 2, '\0');
  char* out = text.data();
  for (uint8_t b : bytes) {
    *out++ = digits[b >> 4];
    *out++ = digits[b & 0xF];
  }
  return text;
}

}  // namespace

std::string HexEncodeLower(std::span<const uint8_t> bytes) {
  return HexEncode(bytes, "0123456789abcdef");
}

std::string HexEncodeUpper(std::span<const uint8_t> bytes) {
  return HexEncode(bytes, "0123456789ABCDEF");
}

}  // namespace Kest
