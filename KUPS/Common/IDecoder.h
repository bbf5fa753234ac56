// The interface of the two delta patch decoders (VCDIFF and JojoDiff): turn
// a source file and a patch into the patched file.
#pragma once

#include <variant>

#include "foundation/Failure.h"

namespace Kest::KUPS::Common {

// Nothing on success; otherwise a failure (code 0) whose message says why.
using DecodeResult = MaybeType<Failure, std::monostate>;

class IDecoder {
 public:
  // Applies `patch` to `source` and writes `patched` (created or truncated;
  // left as far as it was written when decoding fails).
  virtual DecodeResult Decode(const char* source, const char* patch, const char* patched) = 0;
  virtual ~IDecoder() = default;
};

}  // namespace Kest::KUPS::Common
