// Thread-local storage slots addressed by index (a pthread key each).
// Allocation and freeing are process-wide; values are per thread.
#pragma once

#include <cstdint>

namespace Kest::Platform {

inline constexpr uint32_t kInvalidTlsSlot = 0xFFFFFFFFu;

// A new slot whose value is null on every thread; kInvalidTlsSlot (and the
// last error) when none is left.
uint32_t AllocateTlsSlot();

// False (last error: invalid parameter) for a slot that cannot be set.
bool SetTlsSlotValue(uint32_t slot, void* value);

// The calling thread's value; null when never set. Clears the last error.
void* GetTlsSlotValue(uint32_t slot);

bool FreeTlsSlot(uint32_t slot);

}  // namespace Kest::Platform
