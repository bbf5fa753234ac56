// VCDIFF patches from the server against a fixed 64 KiB source: any bytes
// decode or fail with a message, and the result does not depend on how the
// input is split.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "KUPS/Common/VcdiffDecoder.h"
#include "fuzz/PatchFuzzSource.h"

namespace {

using namespace Kest::KUPS::Common;

using FixedSource = Kest::Fuzz::PatternSource<65536>;
using Kest::Fuzz::DigestSink;

struct Outcome {
  bool ok;
  uint64_t digest, count;
  VcdiffDecoder::Error error;
  std::string message;
};

Outcome Run(FixedSource& source, const uint8_t* data, size_t size, size_t split) {
  DigestSink sink;
  VcdiffDecoder decoder(&source, sink);
  bool ok = decoder.Feed({data, split}) && decoder.Feed({data + split, size - split}) &&
            decoder.Finish();
  if (!ok && decoder.Message().empty()) std::abort();
  if (decoder.TargetBytes() != sink.count) std::abort();
  return {ok, sink.digest, sink.count, decoder.GetError(), decoder.Message()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FixedSource source;
  const Outcome whole = Run(source, data, size, size);
  const Outcome split = Run(source, data, size, size / 3);
  if (whole.ok != split.ok || whole.digest != split.digest || whole.count != split.count ||
      whole.error != split.error || whole.message != split.message)
    std::abort();
  return 0;
}
