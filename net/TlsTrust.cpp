#include "net/TlsTrust.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "foundation/Crypto.h"

namespace Kest {
namespace {

CURLcode AddTrustToContext(CURL*, void* context, void* trust) {
  AddTlsTrust(static_cast<SSL_CTX*>(context), *static_cast<const TlsTrust*>(trust));
  return CURLE_OK;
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
  if (!trust.defaultAuthorities) {
    set(CURLOPT_CAINFO, static_cast<const char*>(nullptr), "CURLOPT_CAINFO");
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr), "CURLOPT_CAPATH");
  } else if (trust.bundlePath != nullptr && trust.bundlePath[0] != '\0') {
    set(CURLOPT_CAINFO, trust.bundlePath, "CURLOPT_CAINFO");
  }
  set(CURLOPT_SSL_VERIFYPEER, trust.verifyPeer ? 1L : 0L, "CURLOPT_SSL_VERIFYPEER");
  set(CURLOPT_SSL_VERIFYHOST, trust.verifyPeer ? 2L : 0L, "CURLOPT_SSL_VERIFYHOST");
  return allSet;
}

void AddTlsTrust(SSL_CTX* context, const TlsTrust& trust) {
  if (context == nullptr) return;
  for (X509* certificate : trust.certificates) {
    if (certificate != nullptr) AddCertificateToStore(context, certificate);
  }
  if (!trust.verifyPeer || trust.hostNames.empty()) return;
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  X509_VERIFY_PARAM* parameters = SSL_CTX_get0_param(context);
  X509_VERIFY_PARAM_set_hostflags(parameters, 0);
  for (const std::string& name : trust.hostNames) {
    X509_VERIFY_PARAM_add1_host(parameters, name.c_str(), name.size());
  }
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
