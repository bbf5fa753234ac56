// The Authenticode check of a PE image from memory: headers, certificate
// table, PKCS#7 and the image digest's ranges. With no trust anchors every
// input is refused, with exactly one line and no read outside the bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Module/kPluginManager/CodeSigning.h"
#include "foundation/Logger.h"
#include "platform/Win32Error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    Kest::SetMinimumLogLevel(Kest::kLogAlways + 1);
    return true;
  }();
  (void)quiet;
  Kest::Client::SignedFileBytes file;
  file.data = data;
  file.size = data != nullptr ? size : 0;
  file.read = [&file](uint64_t offset, void* buffer, size_t length) {
    if (offset > file.size || length > file.size - offset) {
      Kest::Platform::SetLastError(Kest::Platform::kErrorHandleEof);
      return false;
    }
    std::memcpy(buffer, file.data + offset, length);
    return true;
  };
  const Kest::Client::CodeSigningTrust none;
  if (Kest::Client::VerifyPeSignature(file, "fuzz.dll", none)) std::abort();
  return 0;
}
