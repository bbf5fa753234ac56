#include "net/TlsTrust.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/Crypto.h"
#include "foundation/Failure.h"
#include "foundation/Logger.h"

namespace Kest {
namespace {

// libcurl's built-in bundle and folder of authorities.
struct DefaultAuthorityPaths {
  std::string bundle;
  std::string folder;
};

const DefaultAuthorityPaths& DefaultPaths() {
  static const DefaultAuthorityPaths paths = [] {
    DefaultAuthorityPaths found;
    if (CURL* easy = curl_easy_init()) {
      char* value = nullptr;
      if (curl_easy_getinfo(easy, CURLINFO_CAINFO, &value) == CURLE_OK && value != nullptr) {
        found.bundle = value;
      }
      value = nullptr;
      if (curl_easy_getinfo(easy, CURLINFO_CAPATH, &value) == CURLE_OK && value != nullptr) {
        found.folder = value;
      }
      curl_easy_cleanup(easy);
    }
    return found;
  }();
  return paths;
}

using SharedStore = std::shared_ptr<X509_STORE>;

// A bundle parsed once per process (again when the file changes): parsing
// the system's bundle costs far more than a handshake, and libcurl would do
// it for every connection.
SharedStore ParsedBundle(const std::string& path) {
  struct Entry {
    SharedStore store;
    struct timespec modified {};
    off_t size = -1;
  };
  static std::mutex lock;
  static std::map<std::string, Entry> bundles;
  struct stat info {};
  const bool found = stat(path.c_str(), &info) == 0;
  std::lock_guard<std::mutex> guard(lock);
  Entry& entry = bundles[path];
  if (entry.store != nullptr && found && entry.size == info.st_size &&
      entry.modified.tv_sec == info.st_mtim.tv_sec &&
      entry.modified.tv_nsec == info.st_mtim.tv_nsec) {
    return entry.store;
  }
  SharedStore store(X509_STORE_new(), X509_STORE_free);
  if (store == nullptr) return nullptr;
  if (!found || X509_STORE_load_file(store.get(), path.c_str()) != 1) {
    LogPrintf(kLogError, kLogDbg | kLogNet, "Unable to read the certificate bundle %s: %s",
              path.c_str(), MakeOpenSslFailure().GetMessage());
    bundles.erase(path);
    return nullptr;
  }
  entry = {store, info.st_mtim, info.st_size};
  return store;
}

// The authorities libcurl would read for `trust`: its bundle (or the one
// named) and its folder, which is looked up only when a chain needs it.
// False when the bundle cannot be read, which fails the handshake as
// libcurl would.
bool AddDefaultAuthorities(X509_STORE* store, const TlsTrust& trust) {
  const DefaultAuthorityPaths& defaults = DefaultPaths();
  const std::string bundle = trust.bundlePath != nullptr && trust.bundlePath[0] != '\0'
                                 ? std::string(trust.bundlePath)
                                 : defaults.bundle;
  if (!bundle.empty()) {
    const SharedStore parsed = ParsedBundle(bundle);
    if (parsed == nullptr) return false;
    {
      // The parsed store is never changed once built.
      STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(parsed.get());
      for (int i = 0; objects != nullptr && i < sk_X509_OBJECT_num(objects); ++i) {
        X509_OBJECT* object = sk_X509_OBJECT_value(objects, i);
        if (X509* certificate = X509_OBJECT_get0_X509(object)) {
          X509_STORE_add_cert(store, certificate);
        } else if (X509_CRL* list = X509_OBJECT_get0_X509_CRL(object)) {
          X509_STORE_add_crl(store, list);
        }
      }
      // Duplicates leave errors behind; none may reach the handshake.
      ERR_clear_error();
    }
  }
  if (!defaults.folder.empty()) {
    X509_LOOKUP* lookup = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
    if (lookup != nullptr) X509_LOOKUP_add_dir(lookup, defaults.folder.c_str(), X509_FILETYPE_PEM);
    ERR_clear_error();
  }
  return true;
}

CURLcode AddTrustToContext(CURL*, void* context, void* trust) {
  return AddTlsTrust(static_cast<SSL_CTX*>(context), *static_cast<const TlsTrust*>(trust))
             ? CURLE_OK
             : CURLE_SSL_CACERT_BADFILE;
}

using FailureListener = std::function<void(const char* option)>;

template <typename Value>
bool SetOption(CURL* easy, CURLoption option, Value value, const char* name,
               const FailureListener& onFailure) {
  if (curl_easy_setopt(easy, option, value) == CURLE_OK) return true;
  if (onFailure) onFailure(name);
  return false;
}

}  // namespace

bool SetTlsTrustOptions(CURL* easy, const TlsTrust& trust, const FailureListener& onFailure) {
  bool allSet = true;
  auto set = [&](CURLoption option, auto value, const char* name) {
    allSet = SetOption(easy, option, value, name, onFailure) && allSet;
  };
  // libcurl reads no authorities: AddTlsTrust gives each handshake those
  // the trust names, the defaults from a bundle parsed once.
  set(CURLOPT_CAINFO, static_cast<const char*>(nullptr), "CURLOPT_CAINFO");
  set(CURLOPT_CAPATH, static_cast<const char*>(nullptr), "CURLOPT_CAPATH");
  // libcurl would otherwise keep the first handshake's store, with what
  // AddTlsTrust put in it, for every later connection of the multi handle.
  set(CURLOPT_CA_CACHE_TIMEOUT, 0L, "CURLOPT_CA_CACHE_TIMEOUT");
  set(CURLOPT_SSL_VERIFYPEER, trust.verifyPeer ? 1L : 0L, "CURLOPT_SSL_VERIFYPEER");
  set(CURLOPT_SSL_VERIFYHOST, trust.verifyPeer ? 2L : 0L, "CURLOPT_SSL_VERIFYHOST");
  return allSet;
}

bool AddTlsTrust(SSL_CTX* context, const TlsTrust& trust) {
  if (context == nullptr) return true;
  if (trust.verifyPeer && trust.defaultAuthorities) {
    X509_STORE* store = SSL_CTX_get_cert_store(context);
    if (store != nullptr && !AddDefaultAuthorities(store, trust)) return false;
  }
  for (X509* certificate : trust.certificates) {
    if (certificate != nullptr) AddCertificateToStore(context, certificate);
  }
  if (!trust.verifyPeer || trust.hostNames.empty()) return true;
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  X509_VERIFY_PARAM* parameters = SSL_CTX_get0_param(context);
  X509_VERIFY_PARAM_set_hostflags(parameters, 0);
  for (const std::string& name : trust.hostNames) {
    X509_VERIFY_PARAM_add1_host(parameters, name.c_str(), name.size());
  }
  return true;
}

bool SetTlsTrust(CURL* easy, const TlsTrust& trust, const FailureListener& onFailure) {
  const bool optionsSet = SetTlsTrustOptions(easy, trust, onFailure);
  const bool functionSet = SetOption(easy, CURLOPT_SSL_CTX_FUNCTION, &AddTrustToContext,
                                     "CURLOPT_SSL_CTX_FUNCTION", onFailure);
  const bool dataSet = SetOption(easy, CURLOPT_SSL_CTX_DATA, static_cast<const void*>(&trust),
                                 "CURLOPT_SSL_CTX_DATA", onFailure);
  return optionsSet && functionSet && dataSet;
}

}  // namespace Kest
