// The 32-bit result codes of the legacy patcher's low-level functions, the
// codes of its error chains (`PatchResult`), and the two conversions.
#pragma once

#include <cstdint>

namespace Kest::KUPS {

using HRESULT = int32_t;

inline constexpr HRESULT kSOk = 0;
inline constexpr HRESULT kEFail = static_cast<HRESULT>(0x80004005u);
inline constexpr HRESULT kEAbort = static_cast<HRESULT>(0x80004004u);
inline constexpr HRESULT kEDiskFull = static_cast<HRESULT>(0x80070070u);

// A Win32 error number as a result: 0x8007xxxx for a positive number; 0 and
// negative values stay as they are.
constexpr HRESULT HResultFromWin32(int64_t error) {
  return error > 0 ? static_cast<HRESULT>(0x80070000u | (static_cast<uint32_t>(error) & 0xFFFFu))
                   : static_cast<HRESULT>(error);
}

// The code of every error chain the legacy patcher creates; success is the
// absence of a chain, so no failure carries 0. There is no 5.
enum class PatchResult : int32_t {
  Failed = 1,
  Cancelled = 2,
  ReleaseEnumerationFailed = 3,
  ConfigurationReadFailed = 4,
  ConfigurationProjectsFailed = 6,
  ConnectionCreateFailed = 7,
  HostNotResolved = 8,
  ConnectFailed = 9,
  SendFailed = 10,
  ReceiveFailed = 11,
  TimedOut = 12,
  FileNotFound = 13,
  DiskFull = 14,
};

constexpr int32_t ToCode(PatchResult result) { return static_cast<int32_t>(result); }

// The message of every cancellation failure.
inline constexpr const char* kCancelledMessage = "Cancellation request detected, aborting";

namespace Common {

// E_ABORT for PatchResult::Cancelled, E_FAIL for every other code.
constexpr HRESULT ToHResult(int32_t patchResult) {
  return patchResult == ToCode(PatchResult::Cancelled) ? kEAbort : kEFail;
}

// 2 for E_ABORT, 14 for the disk-full result, 1 for any other value. A value
// of 0 or above is no failure: it is reported as assertion "ALE-10000012"
// (logged; the process goes on) and gives 1.
int32_t ToPatchResult(HRESULT failure);

}  // namespace Common
}  // namespace Kest::KUPS
