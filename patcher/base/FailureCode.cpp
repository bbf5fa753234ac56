/*
 * Gives failure codes their names and builds and recognises the failure of a cancelled operation.
 */
#include "patcher/base/FailureCode.h"

#include <array>

namespace Kest {
namespace {

// Indexed by the enum's value, so the order must follow FailureCode::Value and a new code needs
// its entry here: 9 gives "DownloadedCorruptData".
constexpr std::array<const char*, 13> kNames = {
    "Unspecified",
    "Cancelled",
    "NotEnoughDiskSpace",
    "AccessDenied",
    "FileNotFound",
    "DownloaderConnection",
    "DownloaderClientError",
    "DownloaderServerError",
    "DownloaderAuthorization",
    "DownloadedCorruptData",
    "CorruptData",
    "AddressResolutionFailed",
    "FileLocked",
};

}  // namespace

const char* FailureCode::Name(int code) {
  if (code < 0 || static_cast<size_t>(code) >= kNames.size()) return "Unknown";
  return kNames[static_cast<size_t>(code)];
}

Failure MakeCancelledFailure() { return Failure(FailureCode::Cancelled, "Cancelled"); }

bool IsCancelledFailure(const Failure& failure) {
  return failure.HasMessage() && failure.code == FailureCode::Cancelled;
}

}  // namespace Kest
