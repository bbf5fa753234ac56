#include "remoting/transports/SecureSocketCredentials.h"

#include <fcntl.h>
#include <sys/file.h>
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
#include <iterator>
#include <string_view>
#include <vector>

#include "foundation/Crypto.h"
#include "foundation/Failure.h"
#include "foundation/Logger.h"
#include "platform/FileSystem.h"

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

// The files of a set, in the order they are written.
constexpr const char* kSetFileNames[] = {kTlsAuthorityFileName, kTlsCertificateFileName,
                                         kTlsKeyFileName};
// How long a start waits for another process that makes a set in the same
// folder (two RSA keys: well under a second, a few under a sanitizer).
constexpr int kFolderLockWaitMs = 30000;
constexpr int kFolderLockPauseMs = 10;

// "<name>.<pid>.tmp": a file of the set while it is written.
std::string TemporaryName(const char* name) {
  return std::string(name) + "." + std::to_string(::getpid()) + ".tmp";
}

// Whether entry is a temporary file of the set: "<name>.<digits>.tmp", or
// "<name>.tmp" as earlier versions named it.
bool IsTemporaryFile(std::string_view entry) {
  if (!entry.ends_with(".tmp")) return false;
  entry.remove_suffix(4);
  for (const char* name : kSetFileNames) {
    if (!entry.starts_with(name)) continue;
    std::string_view rest = entry.substr(std::strlen(name));
    if (rest.empty()) return true;
    if (rest.size() < 2 || rest[0] != '.') continue;
    rest.remove_prefix(1);
    if (rest.find_first_not_of("0123456789") == std::string_view::npos) return true;
  }
  return false;
}

void LogSystemFailure(const char* what, const std::string& path, int error) {
  LogPrintf(kLogError, kLogDbg | kLogDsk, "GenerateLocalTlsCredentials: Unable to %s %s: %s",
            what, path.c_str(), std::strerror(error));
}

// The folder held open and locked (flock) against other processes making a
// set in it; the lock ends with the descriptor, also when the process dies.
class FolderLock {
 public:
  explicit FolderLock(const std::string& folder) : fs_(Platform::GetFileSystem()) {
    fd_ = fs_.Open(folder.c_str(), O_RDONLY | O_DIRECTORY, 0);
    int waited = 0;
    while (fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if ((errno != EWOULDBLOCK && errno != EINTR) || waited >= kFolderLockWaitMs) {
        const int error = errno;
        fs_.Close(fd_);
        fd_ = -1;
        errno = error;
        break;
      }
      ::usleep(kFolderLockPauseMs * 1000);
      waited += kFolderLockPauseMs;
    }
    if (fd_ < 0) LogSystemFailure("lock", folder, errno);
  }
  ~FolderLock() {
    if (fd_ >= 0) fs_.Close(fd_);
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  bool Held() const { return fd_ >= 0; }
  // Makes the renames in the folder durable.
  bool Sync() const { return fs_.Sync(fd_); }

 private:
  Platform::FileSystem& fs_;  // the layer in use when the lock was taken
  int fd_ = -1;
};

// Removes what a dead or failed maker left: its temporary files.
void SweepTemporaryFiles(const std::filesystem::path& root) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(root, error)) {
    if (IsTemporaryFile(entry.path().filename().native())) {
      Platform::GetFileSystem().Unlink(entry.path().c_str());
    }
  }
}

// Writes the PEM text that write produces into a new file at path with the
// given mode, synced to disk. False after logging; nothing is left then.
template <typename Writer>
bool WritePemFile(const std::filesystem::path& path, mode_t mode, Writer write) {
  BIO* memory = BIO_new(BIO_s_mem());
  if (memory == nullptr || !write(memory)) {
    BIO_free(memory);
    LogFailure("PEM encoding");
    return false;
  }
  char* data = nullptr;
  const long length = BIO_get_mem_data(memory, &data);
  Platform::FileSystem& fs = Platform::GetFileSystem();
  const int fd = fs.Open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode);
  bool ok = fd >= 0;
  int error = ok ? 0 : errno;
  for (long done = 0; ok && done < length;) {
    const ssize_t written = fs.Write(fd, data + done, static_cast<size_t>(length - done));
    if (written <= 0) {
      error = written < 0 ? errno : EIO;
      ok = false;
    } else {
      done += written;
    }
  }
  if (ok && !fs.Sync(fd)) {
    error = errno;
    ok = false;
  }
  if (fd >= 0 && fs.Close(fd) != 0 && ok) {
    error = errno;
    ok = false;
  }
  BIO_free(memory);
  if (!ok) {
    LogSystemFailure("write", path.string(), error);
    fs.Unlink(path.c_str());
  }
  return ok;
}

// The names of the set that are in root (whatever they name).
std::vector<const char*> PresentFiles(const std::filesystem::path& root) {
  std::vector<const char*> present;
  for (const char* name : kSetFileNames) {
    std::error_code error;
    if (std::filesystem::exists(std::filesystem::symlink_status(root / name, error))) {
      present.push_back(name);
    }
  }
  return present;
}

// The certificate or key in the PEM file at path; null when it does not
// load. Logs nothing.
X509Ptr LoadPemCertificate(const std::string& path) {
  BIO* file = BIO_new_file(path.c_str(), "rb");
  X509Ptr certificate(file != nullptr ? PEM_read_bio_X509(file, nullptr, nullptr, nullptr)
                                      : nullptr);
  BIO_free(file);
  return certificate;
}

EvpPkeyPtr LoadPemPrivateKey(const std::string& path) {
  BIO* file = BIO_new_file(path.c_str(), "rb");
  // No pass phrase: an encrypted key is refused rather than prompted for.
  EvpPkeyPtr key(file != nullptr
                     ? PEM_read_bio_PrivateKey(
                           file, nullptr, [](char*, int, int, void*) { return 0; }, nullptr)
                     : nullptr);
  BIO_free(file);
  return key;
}

// Why the whole set in root cannot be loaded as the local API loads it
// ("server.pem does not load"), or "" when it can. Logs nothing.
std::string Unloadable(const std::filesystem::path& root) {
  const X509Ptr authority = LoadPemCertificate(root / kTlsAuthorityFileName);
  const X509Ptr server = LoadPemCertificate(root / kTlsCertificateFileName);
  const EvpPkeyPtr key = LoadPemPrivateKey(root / kTlsKeyFileName);
  std::string why;
  if (authority == nullptr) {
    why = std::string(kTlsAuthorityFileName) + " does not load";
  } else if (server == nullptr) {
    why = std::string(kTlsCertificateFileName) + " does not load";
  } else if (key == nullptr) {
    why = std::string(kTlsKeyFileName) + " does not load";
  } else if (X509_check_private_key(server.get(), key.get()) != 1) {
    why = std::string(kTlsKeyFileName) + " is not the key of " + kTlsCertificateFileName;
  }
  ERR_clear_error();
  return why;
}

// Removes names of the set from root; false after logging when one stays.
bool RemoveFiles(const std::filesystem::path& root, const std::vector<const char*>& names) {
  bool removed = true;
  for (const char* name : names) {
    const std::filesystem::path path = root / name;
    if (!Platform::GetFileSystem().Unlink(path.c_str()) && errno != ENOENT) {
      LogSystemFailure("remove", path.string(), errno);
      removed = false;
    }
  }
  return removed;
}

// Writes the set under temporary names, then renames the three into place
// (where none of them is) and syncs the folder. False after logging; then
// neither a temporary file nor a file of the set is left.
bool PlaceSet(const std::filesystem::path& root, const FolderLock& lock, EVP_PKEY* serverKey,
              X509* authority, X509* server) {
  bool ok = WritePemFile(root / TemporaryName(kTlsAuthorityFileName), 0644,
                         [&](BIO* out) { return PEM_write_bio_X509(out, authority) == 1; }) &&
            WritePemFile(root / TemporaryName(kTlsCertificateFileName), 0644,
                         [&](BIO* out) { return PEM_write_bio_X509(out, server) == 1; }) &&
            WritePemFile(root / TemporaryName(kTlsKeyFileName), 0600, [&](BIO* out) {
              return PEM_write_bio_PrivateKey(out, serverKey, nullptr, nullptr, 0, nullptr,
                                              nullptr) == 1;
            });
  std::vector<const char*> placed;
  for (const char* name : kSetFileNames) {
    if (!ok) break;
    const std::filesystem::path temporary = root / TemporaryName(name);
    if (!Platform::GetFileSystem().Rename(temporary.c_str(), (root / name).c_str(), true)) {
      LogSystemFailure("rename", temporary.string(), errno);
      ok = false;
    } else {
      placed.push_back(name);
    }
  }
  if (ok && !lock.Sync()) {
    LogSystemFailure("sync", root.string(), errno);
    ok = false;
  }
  if (!ok) {
    for (const char* name : kSetFileNames) {
      Platform::GetFileSystem().Unlink((root / TemporaryName(name)).c_str());
    }
    RemoveFiles(root, placed);
  }
  return ok;
}

}  // namespace

void X509Deleter::operator()(X509* certificate) const { X509_free(certificate); }
void EvpPkeyDeleter::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

bool GenerateLocalTlsCredentials(const std::string& folder) {
  namespace fs = std::filesystem;
  const fs::path root(folder);
  std::error_code error;
  fs::create_directories(root, error);
  if (error) {
    LogPrintf(kLogError, kLogDbg | kLogDsk,
              "GenerateLocalTlsCredentials: Unable to create %s: %s", folder.c_str(),
              error.message().c_str());
    return false;
  }
  // One maker at a time: two starts at once would mix their files.
  const FolderLock lock(folder);
  if (!lock.Held()) return false;
  SweepTemporaryFiles(root);
  const std::vector<const char*> present = PresentFiles(root);
  if (present.size() == std::size(kSetFileNames)) {
    // An empty or cut file (a copy, a disk fault) would keep the local API
    // from ever loading.
    const std::string why = Unloadable(root);
    if (why.empty()) return true;
    LogPrintf(kLogWarn, kLogDbg | kLogDsk,
              "GenerateLocalTlsCredentials: %s holds a set that does not load (%s); making a "
              "new one",
              folder.c_str(), why.c_str());
    if (!RemoveFiles(root, present)) return false;
  } else if (!present.empty()) {
    // What a cut or failed run left: never whole, so never loadable.
    std::string names;
    for (const char* name : present) names += std::string(names.empty() ? "" : ", ") + name;
    LogPrintf(kLogWarn, kLogDbg | kLogDsk,
              "GenerateLocalTlsCredentials: %s holds part of a set (%s); making a new one",
              folder.c_str(), names.c_str());
    if (!RemoveFiles(root, present)) return false;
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
  const bool placed = PlaceSet(root, lock, serverKey.get(), authority.get(), server.get());
  ERR_clear_error();
  return placed;
}

X509Ptr ReadPemCertificate(const std::string& path) {
  X509Ptr certificate = LoadPemCertificate(path);
  if (certificate == nullptr) {
    LogPrintf(kLogError, kLogDbg | kLogNet, "Unable to read PEM certificate %s: %s",
              path.c_str(), MakeOpenSslFailure().GetMessage());
  }
  return certificate;
}

EvpPkeyPtr ReadPemPrivateKey(const std::string& path) {
  EvpPkeyPtr key = LoadPemPrivateKey(path);
  if (key == nullptr) {
    LogPrintf(kLogError, kLogDbg | kLogNet, "Unable to read PEM private key %s: %s",
              path.c_str(), MakeOpenSslFailure().GetMessage());
  }
  return key;
}

}  // namespace Kest
