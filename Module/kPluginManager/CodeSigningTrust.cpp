// The trust anchors of the code-signing check, read from system.yaml.
#include <cctype>
#include <string>
#include <vector>

#include "Module/kPluginManager/CodeSigning.h"
#include "foundation/Crypto.h"
#include "foundation/Logger.h"
#include "kClient/api/LocalApi.h"
#include "remoting/binding/BindingProperty.h"

namespace Kest::Client {
namespace {

// Fills a CodeSigningTrust from two optional settings: certificates read from a PEM file enter
// through AddRoot, and hex texts turned into bytes by ParseFingerprint enter through AddSigner.
// The roots are handled first, then the signers, and the first unusable setting logs one error and
// ends the load with false. Nothing is rolled back, so after false the trust may already hold the
// roots and the signers listed before the bad one.
bool ParseFingerprint(const std::string& text, CertificateFingerprint& out) {
  // This check makes the indexes below valid: 32 bytes need 64 digits, so the last one read is
  // text[63]. A fingerprint written with colons fails here.
  if (text.size() != 2 * out.size()) return false;
  for (size_t i = 0; i < out.size(); ++i) {
    uint8_t byte = 0;
    for (char c : {text[2 * i], text[2 * i + 1]}) {
      const int lower = std::tolower(static_cast<unsigned char>(c));
      int digit = -1;
      if (lower >= '0' && lower <= '9') digit = lower - '0';
      if (lower >= 'a' && lower <= 'f') digit = lower - 'a' + 10;
      if (digit < 0) return false;
      // The first digit moves up as the second arrives: "a3" gives 0x0a, then 0x0a << 4 | 3 =
      // 0xa3.
      byte = static_cast<uint8_t>(byte << 4 | digit);
    }
    out[i] = byte;
  }
  return true;
}

}  // namespace

bool LoadCodeSigningTrust(const BindingProperty& systemSettings, const std::string& installRoot,
                          CodeSigningTrust& trust) {
  const BindingProperty& plugins = systemSettings.GetMember("plugins");
  if (plugins.HasMember("code_signing_roots")) {
    const BindingProperty& setting = plugins.GetMember("code_signing_roots");
    std::string path;
    std::vector<X509*> roots;
    if (!setting.IsString() || !ResolveUnderRoot(installRoot, setting.AsString(), path) ||
        !ReadPemCertificateFile(path, roots) || roots.empty()) {
      // Until AddRoot takes them the certificates belong to this function, so whatever the vector
      // holds at a refusal is freed here.
      for (X509* root : roots) FreeX509(root);
      LogPrintf(kLogError, kLogDbg,
                "Code signing: plugins.code_signing_roots names no readable certificate file "
                "under the install root.");
      return false;
    }
    for (X509* root : roots) trust.AddRoot(root);
  }
  if (plugins.HasMember("code_signing_signers")) {
    const BindingProperty& setting = plugins.GetMember("code_signing_signers");
    std::vector<const BindingProperty*> texts;
    // A single text is treated as a list of one; an empty list adds no signer and is no error.
    if (setting.IsCollection()) {
      for (const BindingProperty& item : setting.Elements()) texts.push_back(&item);
    } else {
      texts.push_back(&setting);
    }
    for (const BindingProperty* text : texts) {
      CertificateFingerprint fingerprint{};
      if (!text->IsString() || !ParseFingerprint(text->AsString(), fingerprint)) {
        LogPrintf(kLogError, kLogDbg,
                  "Code signing: plugins.code_signing_signers holds an entry that is not a "
                  "SHA-256 fingerprint of 64 hex digits.");
        return false;
      }
      trust.AddSigner(fingerprint);
    }
  }
  return true;
}

}  // namespace Kest::Client
