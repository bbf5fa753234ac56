// The local API's own TLS credentials: a server certificate for 127.0.0.1
// and "localhost" issued by an authority made for this installation, and
// the PEM readers the host loads them with.
//
// Files in the credentials folder: "ca.pem" (the authority's certificate,
// which clients trust; its key is not kept), "server.pem" (the server
// certificate) and "server-key.pem" (its key, mode 0600).
//
// Any thread; nothing is shared.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>

namespace Kest {

inline constexpr const char* kTlsAuthorityFileName = "ca.pem";
inline constexpr const char* kTlsCertificateFileName = "server.pem";
inline constexpr const char* kTlsKeyFileName = "server-key.pem";

// Makes the folder and a new set of the three files in it unless all three
// are there and load as a set (the certificates and the key read, the key
// the server certificate's): such a set is kept. One or two of them alone
// (what a cut or failed run leaves), or three that do not load (an empty or
// cut file), are removed, with a warning, and a new set made.
// The authority and the server key are RSA 2048-bit; the server certificate
// is X.509 v3 with common name "kclient", the alternative names IP 127.0.0.1
// and DNS "localhost", extended key usage server authentication, signed with
// SHA-256 and valid for ten years. The files are written under temporary
// names ("<name>.<pid>.tmp", swept at the next call), each synced, renamed
// into place once all three are on disk, and the folder synced, all through
// the file-system layer (Platform::GetFileSystem); processes calling at once
// for one folder take turns (a lock on the folder, waited for at most 30 s).
// False (after logging the file and the system's reason) when a step fails;
// none of the three files is left then.
bool GenerateLocalTlsCredentials(const std::string& folder);

struct X509Deleter {
  void operator()(X509* certificate) const;
};
struct EvpPkeyDeleter {
  void operator()(EVP_PKEY* key) const;
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyDeleter>;

// The first certificate of a PEM file, or null after logging why.
X509Ptr ReadPemCertificate(const std::string& path);
// The private key of a PEM file (unencrypted), or null after logging why.
EvpPkeyPtr ReadPemPrivateKey(const std::string& path);

}  // namespace Kest
