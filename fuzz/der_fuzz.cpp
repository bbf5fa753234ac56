// DER certificates and keys from files and peers: every reader refuses
// damaged bytes without leaving errors queued or objects behind.
#include <openssl/err.h>

#include <cstdint>
#include <cstdlib>

#include "foundation/Crypto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const uint8_t kEmpty = 0;
  const uint8_t* bytes = data != nullptr ? data : &kEmpty;
  Kest::FreeX509(Kest::ReadDerCertificate(bytes, size));
  Kest::FreeEvpPkey(Kest::ReadDerPublicKey(bytes, size));
  Kest::FreeEvpPkey(Kest::ReadDerPrivateKey(bytes, size));
  if (ERR_peek_error() != 0) std::abort();
  return 0;
}
