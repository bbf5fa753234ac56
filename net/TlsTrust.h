// What an outgoing TLS connection trusts, in one place for every libcurl
// user: the handle's verification and authority options, and the
// certificates and names each handshake's context adds to them. Each caller
// describes its own trust; nothing here widens or narrows it. Any thread.
#pragma once

#include <curl/curl.h>
#include <openssl/types.h>

#include <functional>
#include <span>
#include <string>

namespace Kest {

// A view of a caller's trust settings; the caller keeps what it points to
// alive while handles use it.
struct TlsTrust {
  // Off: neither the peer's chain nor its host name is checked.
  bool verifyPeer = true;
  // On: libcurl's built-in bundle (parsed once per process) and folder of
  // authorities are trusted too. Off: only `certificates` are.
  bool defaultAuthorities = true;
  // With defaultAuthorities: a PEM bundle used in place of libcurl's own
  // (null or empty keeps libcurl's).
  const char* bundlePath = nullptr;
  // Added to the certificate store of every handshake.
  std::span<X509* const> certificates;
  // With verifyPeer, the peer's certificate must also match one of these
  // names (libcurl checks the URL's host in any case); a leading "."
  // accepts any name below that domain. Empty: the URL's host only.
  std::span<const std::string> hostNames;
};

// Sets the verification and authority options of `easy` from `trust`.
// Every option is tried; `onFailure` (when given) hears the name of each one
// libcurl refuses. False when any was refused.
bool SetTlsTrustOptions(CURL* easy, const TlsTrust& trust,
                        const std::function<void(const char* option)>& onFailure = {});

// Adds `trust`'s authorities, certificates and names to a handshake's
// context; called from a CURLOPT_SSL_CTX_FUNCTION. A certificate already in
// the store counts as added; any other refusal is logged. False when the
// bundle of default authorities cannot be read: the handshake must fail
// (CURLE_SSL_CACERT_BADFILE), as libcurl fails it.
bool AddTlsTrust(SSL_CTX* context, const TlsTrust& trust);

// SetTlsTrustOptions, and a context callback that calls AddTlsTrust with
// `trust`, which must outlive the handle's transfers.
bool SetTlsTrust(CURL* easy, const TlsTrust& trust,
                 const std::function<void(const char* option)>& onFailure = {});

}  // namespace Kest
