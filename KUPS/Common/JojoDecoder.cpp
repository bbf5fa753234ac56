#include "KUPS/Common/JojoDecoder.h"

#include "KUPS/Common/JPatchRunner.h"
#include "KUPS/Common/LogError.h"

namespace Kest::KUPS::Common {

DecodeResult JojoDecoder::Decode(const char* source, const char* patch, const char* patched) {
  constexpr const char* kName = "Kest::KUPS::Common::JojoDecoder::Decode";
  LogPrintf(kLogOkay, Log::ProgressCategories(),
            "%s: Applying patch-file (\"%s\") to original-file (\"%s\") to create patched-file "
            "(\"%s\").",
            kName, patch, source, patched);
  JojoDiff::JPatchRunner runner(tool_, cancel_);
  if (JojoDiff::GetJPatchResult(runner.ApplyPatch(source, patch, patched)).success)
    return std::monostate{};
  LogPrintf(kLogError, Log::FailureCategories(), "%s: Error applying patch", kName);
  return Failure("Error creating patch");
}

}  // namespace Kest::KUPS::Common
