// The Authenticode check of a PE image from memory: headers, certificate
// table, PKCS#7 and the image digest's ranges. With no trust anchors every
// input is refused, with exactly one line and no read outside the bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Module/kPluginManager/CodeSigning.h"
#include "fuzz/PeSignatureInput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Kest::Client::SignedFileBytes file;
  Kest::Fuzz::BindSignedFileBytes(file, data, size);
  const Kest::Client::CodeSigningTrust none;
  if (Kest::Client::VerifyPeSignature(file, "fuzz.dll", none)) std::abort();
  return 0;
}
