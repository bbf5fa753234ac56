// The 32-bit result codes of the legacy patcher's low-level functions.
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

}  // namespace Kest::KUPS
