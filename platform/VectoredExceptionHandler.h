// Stand-in for vectored exception handlers, limited to the breakpoint
// exception: a handler added here is called on SIGTRAP (an int3, or the
// signal sent) with the exception code 0x80000003. When every handler
// returns kExceptionContinueSearch the signal goes on to the handler
// installed before ours, or to its default action.
#pragma once

#include <cstdint>

namespace Kest::Platform {

struct ExceptionPointers {
  uint32_t exceptionCode = 0;
  uint64_t exceptionAddress = 0;  // the trapping instruction
  int signal = 0;
};

inline constexpr int32_t kExceptionContinueSearch = 0;
inline constexpr int32_t kExceptionContinueExecution = -1;

using VectoredExceptionHandler = int32_t (*)(ExceptionPointers* pointers);

// Adds handler before the others when first is non-zero, else after them;
// installs the SIGTRAP handler on the first call. Returns a handle for
// RemoveVectoredExceptionHandler, or null when the list (8) is full.
void* AddVectoredExceptionHandler(uint32_t first, VectoredExceptionHandler handler);
// False when the handle is unknown.
bool RemoveVectoredExceptionHandler(void* handle);

}  // namespace Kest::Platform
