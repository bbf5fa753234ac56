// JojoDiff patches as jpatch.exe's core reads them, against a fixed 4 KiB
// source: any bytes apply or end with an exit code from the tool's table,
// and the result does not depend on how the patch is split.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "KUPS/Common/JojoPatch.h"
#include "fuzz/PatchFuzzSource.h"

namespace {

using namespace Kest::KUPS::Common;

using FixedSource = Kest::Fuzz::PatternSource<4096>;
using Kest::Fuzz::DigestSink;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FixedSource source;
  DigestSink whole, parts;
  JojoPatchDecoder a(source, whole), b(source, parts);
  a.Feed({data, size});
  const int exitWhole = a.Finish();
  const size_t split = size / 2;
  if (b.Feed({data, split}) == kJPatchSuccess) b.Feed({data + split, size - split});
  const int exitParts = b.Finish();
  if (exitWhole < kJPatchSuccess || exitWhole > kJPatchRead || exitWhole == kJPatchBadArguments ||
      (exitWhole >= kJPatchSourceOpen && exitWhole <= kJPatchOutputOpen))
    std::abort();
  if (exitWhole != exitParts || whole.digest != parts.digest || whole.count != parts.count)
    std::abort();
  return 0;
}
