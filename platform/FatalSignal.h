// The process-wide handler of fatal signals, standing in for structured
// exceptions.
//
// SIGSEGV, SIGILL and SIGFPE are turned into a record with the matching
// Windows exception code and handed to one callback on the faulting thread;
// then the signal goes on to the handler installed before ours (for example
// AddressSanitizer's), or to the default action, so the process still ends
// as it would have. The callback must not return control elsewhere.
#pragma once

#include <cstdint>

namespace Kest::Platform {

inline constexpr uint32_t kExceptionAccessViolation = 0xC0000005u;
inline constexpr uint32_t kExceptionIllegalInstruction = 0xC000001Du;
inline constexpr uint32_t kExceptionIntegerDivideByZero = 0xC0000094u;
inline constexpr uint32_t kExceptionBreakpoint = 0x80000003u;

struct FatalSignalRecord {
  int signal = 0;
  uint32_t exceptionCode = 0;
  uint64_t exceptionAddress = 0;  // the faulting instruction
};

using FatalSignalCallback = void (*)(const FatalSignalRecord& record);

// Installs the handler (once per process; later calls only change the
// callback). Thread-safe.
void InstallFatalSignalHandler(FatalSignalCallback callback);

}  // namespace Kest::Platform
