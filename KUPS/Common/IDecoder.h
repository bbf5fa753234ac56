// The interface of the two delta patch decoders (VCDIFF and JojoDiff): turn
// a source file and a patch into the patched file.
#pragma once

#include <cstdint>
#include <variant>

#include "foundation/Failure.h"

namespace Kest::KUPS::Common {

// Nothing on success; otherwise a failure (code 0) whose message says why.
using DecodeResult = MaybeType<Failure, std::monostate>;

// No bound on the bytes a decode writes.
inline constexpr uint64_t kNoOutputLimit = UINT64_MAX;

class IDecoder {
 public:
  // Applies `patch` to `source` and writes `patched` (created or truncated;
  // left as far as it was written when decoding fails). A patch that would
  // make more than `outputLimit` bytes fails, its output never much longer
  // than the limit.
  virtual DecodeResult Decode(const char* source, const char* patch, const char* patched,
                              uint64_t outputLimit = kNoOutputLimit) = 0;
  virtual ~IDecoder() = default;
};

}  // namespace Kest::KUPS::Common
