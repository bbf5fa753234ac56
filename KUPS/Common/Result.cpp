/*
 * Narrows a low-level result to an error-chain code: abort and disk-full keep their own code,
 * other values become Failed.
 */
#include "KUPS/Common/Result.h"

#include "foundation/FatalReport.h"

namespace Kest::KUPS::Common {

int32_t ToPatchResult(HRESULT failure) {
  if (failure >= 0) AssertFailed("ALE-10000012");
  if (failure == kEAbort) return ToCode(PatchResult::Cancelled);
  if (failure == kEDiskFull) return ToCode(PatchResult::DiskFull);
  return ToCode(PatchResult::Failed);
}

}  // namespace Kest::KUPS::Common
