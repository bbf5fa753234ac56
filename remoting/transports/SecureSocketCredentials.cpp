#include "remoting/transports/SecureSocketCredentials.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "foundation/Crypto.h"
#include "foundation/Failure.h"
#include "foundation/Logger.h"

namespace Kest {
namespace {

constexpr unsigned int kRsaBits = 2048;
constexpr long kValiditySeconds = 10L * 365 * 24 * 60 * 60 + 3 * 24 * 60 * 60;
constexpr const char* kAuthorityName = "kclient local authority";
constexpr const char* kServerName = "kclient";
constexpr const char* kServerAlternativeNames = "IP:127.0.0.1,DNS:localhost";

void LogFailure(const char* step) {
  LogPrintf(kLogError, kLogDbg | kLogNet, "GenerateLocalTlsCredentials: %s failed: %s", step,
            MakeOpenSslFailure().GetMessage());
}

bool AddExtension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  const bool added = extension != nullptr && X509_add_ext(certificate, extension, -1) == 1;
  X509_EXTENSION_free(extension);
  return added;
}

// A v3 certificate of key for commonName, signed by issuerKey (the
// certificate is self-signed when issuer is null).
X509Ptr MakeCertificate(EVP_PKEY* key, const char* commonName, X509* issuer,
                        EVP_PKEY* issuerKey, bool authority) {
  X509Ptr certificate(X509_new());
  if (certificate == nullptr) return nullptr;
  X509* c = certificate.get();
  BIGNUM* serial = BN_new();
  bool ok = serial != nullptr && BN_rand(serial, 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
            BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(c)) != nullptr;
  BN_free(serial);
  X509_NAME* name = X509_get_subject_name(c);
  ok = ok && X509_set_version(c, X509_VERSION_3) == 1 &&
       X509_gmtime_adj(X509_getm_notBefore(c), -60) != nullptr &&
       X509_gmtime_adj(X509_getm_notAfter(c), kValiditySeconds) != nullptr &&
       X509_set_pubkey(c, key) == 1 &&
       X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8,
                                  reinterpret_cast<const unsigned char*>(commonName), -1, -1,
                                  0) == 1 &&
       X509_set_issuer_name(c, issuer != nullptr ? X509_get_subject_name(issuer) : name) == 1;
  X509* signer = issuer != nullptr ? issuer : c;
  if (authority) {
    ok = ok && AddExtension(c, signer, NID_basic_constraints, "critical,CA:TRUE") &&
         AddExtension(c, signer, NID_key_usage, "critical,keyCertSign,cRLSign") &&
         AddExtension(c, signer, NID_subject_key_identifier, "hash");
  } else {
    ok = ok && AddExtension(c, signer, NID_basic_constraints, "critical,CA:FALSE") &&
         AddExtension(c, signer, NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
         AddExtension(c, signer, NID_ext_key_usage, "serverAuth") &&
         AddExtension(c, signer, NID_subject_alt_name, kServerAlternativeNames) &&
         AddExtension(c, signer, NID_subject_key_identifier, "hash") &&
         AddExtension(c, signer, NID_authority_key_identifier, "keyid:always");
  }
  ok = ok && X509_sign(c, issuerKey, EVP_sha256()) > 0;
  if (!ok) return nullptr;
  return certificate;
}

// Writes the PEM text that write produces into a memory BIO to path (through
// a temporary file of the given mode, renamed into place).
template <typename Writer>
bool WritePemFile(const std::filesystem::path& path, mode_t mode, Writer write) {
  BIO* memory = BIO_new(BIO_s_mem());
  if (memory == nullptr || !write(memory)) {
    BIO_free(memory);
    return false;
  }
  char* data = nullptr;
  const long length = BIO_get_mem_data(memory, &data);
  const std::string temporary = path.string() + ".tmp";
  ::unlink(temporary.c_str());
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  bool ok = fd >= 0;
  for (long done = 0; ok && done < length;) {
    const ssize_t written = ::write(fd, data + done, static_cast<size_t>(length - done));
    if (written <= 0 && errno != EINTR) ok = false;
    if (written > 0) done += written;
  }
  if (fd >= 0) {
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
  }
  BIO_free(memory);
  ok = ok && ::rename(temporary.c_str(), path.c_str()) == 0;
  if (!ok) {
    LogPrintf(kLogError, kLogDbg | kLogDsk, "GenerateLocalTlsCredentials: Unable to write %s: %s",
              path.c_str(), std::strerror(errno));
    ::unlink(temporary.c_str());
  }
  return ok;
}

}  // namespace

void X509Deleter::operator()(X509* certificate) const { X509_free(certificate); }
void EvpPkeyDeleter::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

bool GenerateLocalTlsCredentials(const std::string& folder) {
  namespace fs = std::filesystem;
  const fs::path root(folder);
  const fs::path certificatePath = root / kTlsCertificateFileName;
  const fs::path keyPath = root / kTlsKeyFileName;
  std::error_code error;
  if (fs::exists(certificatePath, error) && fs::exists(keyPath, error)) return true;
  fs::create_directories(root, error);
  if (error) {
    LogPrintf(kLogError, kLogDbg | kLogDsk,
              "GenerateLocalTlsCredentials: Unable to create %s: %s", folder.c_str(),
              error.message().c_str());
    return false;
  }
  EvpPkeyPtr authorityKey(EVP_RSA_gen(kRsaBits));
  EvpPkeyPtr serverKey(EVP_RSA_gen(kRsaBits));
  if (authorityKey == nullptr || serverKey == nullptr) {
    LogFailure("RSA key generation");
    return false;
  }
  X509Ptr authority =
      MakeCertificate(authorityKey.get(), kAuthorityName, nullptr, authorityKey.get(), true);
  X509Ptr server = authority != nullptr ? MakeCertificate(serverKey.get(), kServerName,
                                                          authority.get(), authorityKey.get(),
                                                          false)
                                        : nullptr;
  if (server == nullptr) {
    LogFailure("Certificate creation");
    return false;
  }
  // The key first: a certificate without its key would count as no pair,
  // while a key alone is replaced next time.
  const bool written =
      WritePemFile(keyPath, 0600,
                   [&](BIO* out) {
                     return PEM_write_bio_PrivateKey(out, serverKey.get(), nullptr, nullptr, 0,
                                                     nullptr, nullptr) == 1;
                   }) &&
      WritePemFile(root / kTlsAuthorityFileName, 0644,
                   [&](BIO* out) { return PEM_write_bio_X509(out, authority.get()) == 1; }) &&
      WritePemFile(certificatePath, 0644,
                   [&](BIO* out) { return PEM_write_bio_X509(out, server.get()) == 1; });
  if (!written) {
    fs::remove(keyPath, error);
    ERR_clear_error();
  }
  return written;
}

X509Ptr ReadPemCertificate(const std::string& path) {
  BIO* file = BIO_new_file(path.c_str(), "rb");
  X509Ptr certificate(file != nullptr ? PEM_read_bio_X509(file, nullptr, nullptr, nullptr)
                                      : nullptr);
  BIO_free(file);
  if (certificate == nullptr) {
    LogPrintf(kLogError, kLogDbg | kLogNet, "Unable to read PEM certificate %s: %s",
              path.c_str(), MakeOpenSslFailure().GetMessage());
  }
  return certificate;
}

EvpPkeyPtr ReadPemPrivateKey(const std::string& path) {
  BIO* file = BIO_new_file(path.c_str(), "rb");
  // No pass phrase: an encrypted key is refused rather than prompted for.
  EvpPkeyPtr key(file != nullptr ? PEM_read_bio_PrivateKey(
                                       file, nullptr,
                                       [](char*, int, int, void*) { return 0; }, nullptr)
                                 : nullptr);
  BIO_free(file);
  if (key == nullptr) {
    LogPrintf(kLogError, kLogDbg | kLogNet, "Unable to read PEM private key %s: %s",
              path.c_str(), MakeOpenSslFailure().GetMessage());
  }
  return key;
}

}  // namespace Kest
