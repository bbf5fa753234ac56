/*
 * Applies a JojoDiff patch by running the external tool and accepts the result only if the tool
 * reports success and the output keeps to the size limit. Each call has its own runner, so calls
 * share no process handle.
 */
#include "KUPS/Common/JojoDecoder.h"

#include "KUPS/Common/JPatchRunner.h"
#include "KUPS/Common/LogError.h"
#include "platform/FileSystem.h"

namespace Kest::KUPS::Common {

DecodeResult JojoDecoder::Decode(const char* source, const char* patch, const char* patched,
                                 uint64_t outputLimit) {
  constexpr const char* kName = "Kest::KUPS::Common::JojoDecoder::Decode";
  LogPrintf(kLogOkay, Log::ProgressCategories(),
            "%s: Applying patch-file (\"%s\") to original-file (\"%s\") to create patched-file "
            "(\"%s\").",
            kName, patch, source, patched);
  JojoDiff::JPatchRunner runner(tool_, cancel_);
  runner.SetOutputLimit(outputLimit);
  if (JojoDiff::GetJPatchResult(runner.ApplyPatch(source, patch, patched)).success) {
    Platform::FileStatus status;
    // The size is checked again after a successful run. With a limit set, a patched file whose
    // status cannot be read is refused too; without one, the file is not looked at.
    if (outputLimit == kNoOutputLimit ||
        (Platform::GetFileSystem().Status(patched, &status) && static_cast<uint64_t>(status.size) <= outputLimit))
      return std::monostate{};
    LogPrintf(kLogError, Log::FailureCategories(),
              "%s: The patched file passes its expected size of %llu bytes", kName,
              static_cast<unsigned long long>(outputLimit));
    return Failure("Error creating patch");
  }
  LogPrintf(kLogError, Log::FailureCategories(), "%s: Error applying patch", kName);
  return Failure("Error creating patch");
}

}  // namespace Kest::KUPS::Common
