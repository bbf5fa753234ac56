// A detached signature file (".p7s") from memory over a fixed library: DER
// decoding, the SignedData and padding checks and the signer lookup. With no
// trust anchors every input is refused.
#include <cstdint>
#include <cstdlib>

#include "Module/kPluginManager/CodeSigning.h"
#include "foundation/Logger.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    Kest::SetMinimumLogLevel(Kest::kLogAlways + 1);
    return true;
  }();
  (void)quiet;
  static const uint8_t kLibrary[] =
      "\x7f"
      "ELF library bytes";
  Kest::Client::SignedFileBytes content;
  content.data = kLibrary;
  content.size = sizeof kLibrary - 1;
  const Kest::Client::CodeSigningTrust none;
  if (Kest::Client::VerifyDetachedSignature(content, data, data != nullptr ? size : 0, "fuzz.so",
                                            none)) {
    std::abort();
  }
  return 0;
}
