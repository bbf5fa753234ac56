// The code-signing check of plugin library files. The scheme is chosen by
// the file's first bytes:
//   "MZ"       Authenticode: the PKCS#7 SignedData in the PE certificate
//              table covers the image digest of the file;
//   "\x7fELF"  a detached DER PKCS#7 SignedData in "<path>.p7s" over the
//              library's whole bytes (made by scripts/sign_plugin.sh);
//   others     refused as not signed.
// Every signer must be one of the trusted signer certificates (SHA-256 of
// their DER) and chain to a trusted root; an expired certificate is still
// accepted, so shipped plugins keep loading. A refusal logs one ERROR line
// "Code signing (<path>): <reason>" in category DBG.
//
// Each call is independent and may run on any thread; the trust anchors are
// read-only while checks run.
#pragma once

#include <openssl/types.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace Kest {
class BindingProperty;
}

namespace Kest::Client {

// The largest detached signature file accepted.
inline constexpr uint64_t kMaxDetachedSignatureSize = 1048576;

// The OID of Authenticode's SpcIndirectDataContent.
inline constexpr char kSpcIndirectDataOid[] = "1.3.6.1.4.1.311.2.1.4";

using CertificateFingerprint = std::array<uint8_t, 32>;

// Trusted roots (owned) and the fingerprints of the allowed signers. The
// store of the roots that checks verify against is built with them, once.
class CodeSigningTrust {
 public:
  CodeSigningTrust();
  CodeSigningTrust(const CodeSigningTrust&) = delete;
  CodeSigningTrust& operator=(const CodeSigningTrust&) = delete;
  CodeSigningTrust(CodeSigningTrust&& other) noexcept;
  CodeSigningTrust& operator=(CodeSigningTrust&& other) noexcept;
  ~CodeSigningTrust();

  // Takes ownership of certificate.
  void AddRoot(X509* certificate);
  void AddSigner(const CertificateFingerprint& fingerprint) { signers_.push_back(fingerprint); }

  const std::vector<X509*>& Roots() const { return roots_; }
  const std::vector<CertificateFingerprint>& Signers() const { return signers_; }
  // The store holding every root; null when it could not be built, with
  // StoreError() saying why.
  X509_STORE* Store() const { return storeError_.empty() ? store_ : nullptr; }
  const std::string& StoreError() const { return storeError_; }

 private:
  void Release();

  std::vector<X509*> roots_;
  std::vector<CertificateFingerprint> signers_;
  X509_STORE* store_ = nullptr;
  std::string storeError_;
};

// Reads the anchors from the "plugins" section of the system settings:
// "code_signing_roots", a PEM file of certificates relative to installRoot
// (absolute paths and ".." refused), and "code_signing_signers", one text or
// a list of texts of 64 hex digits. A missing section gives no anchors (every
// check then fails). False, with an ERROR line, for a setting present but
// unusable.
bool LoadCodeSigningTrust(const BindingProperty& systemSettings, const std::string& installRoot,
                          CodeSigningTrust& trust);

// Checks the file at path.
bool VerifyCodeSignature(const char* path, const CodeSigningTrust& trust);
// Checks the file open at descriptor (borrowed; the loader then loads the
// same file); path names it in messages and locates its ".p7s".
bool VerifyCodeSignature(int descriptor, const char* path, const CodeSigningTrust& trust);
// Copies the file open at descriptor (borrowed) into sealed memory and
// checks the copy, so what passed cannot change before it is loaded; path
// names the file in messages and locates its ".p7s". On success *copy is the
// copy's descriptor (the caller's, see Platform::SealedCopyOf), else -1.
// afterCopy, when set, runs between the copy and its check (tests change the
// file there).
bool VerifySealedCopy(int descriptor, const char* path, const CodeSigningTrust& trust, int* copy,
                      const std::function<void()>& afterCopy = nullptr);

// A file's bytes for the checks: a view of the whole file and a reader of
// ranges (false with the last error set when a range cannot be read).
struct SignedFileBytes {
  const uint8_t* data = nullptr;
  uint64_t size = 0;
  std::function<bool(uint64_t offset, void* buffer, size_t length)> read;
};

// The Authenticode check of a PE image.
bool VerifyPeSignature(const SignedFileBytes& file, const char* path,
                       const CodeSigningTrust& trust);
// The detached check of content against the DER bytes of its signature.
bool VerifyDetachedSignature(const SignedFileBytes& content, const uint8_t* signature,
                             size_t signatureSize, const char* path, const CodeSigningTrust& trust);

// The certificate-verification callback of the trusted store: an expired
// certificate (error 10) passes, anything else keeps ok.
int AcceptExpiredCertificate(int ok, X509_STORE_CTX* context);

}  // namespace Kest::Client
