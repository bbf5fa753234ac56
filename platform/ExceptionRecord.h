// The Windows exception record that stands for a fatal signal: its code and
// up to two parameters, read from the signal's siginfo_t and context.
//
// Async-signal-safe: no lock, no allocation.
#pragma once

#include <signal.h>

#include <cstdint>

namespace Kest::Platform {

inline constexpr uint32_t kExceptionDatatypeMisalignment = 0x80000002u;
inline constexpr uint32_t kExceptionBreakpoint = 0x80000003u;
inline constexpr uint32_t kExceptionSingleStep = 0x80000004u;
inline constexpr uint32_t kExceptionAccessViolation = 0xC0000005u;
inline constexpr uint32_t kExceptionInPageError = 0xC0000006u;
inline constexpr uint32_t kExceptionIllegalInstruction = 0xC000001Du;
inline constexpr uint32_t kExceptionFltDivideByZero = 0xC000008Eu;
inline constexpr uint32_t kExceptionFltInexactResult = 0xC000008Fu;
inline constexpr uint32_t kExceptionFltInvalidOperation = 0xC0000090u;
inline constexpr uint32_t kExceptionFltOverflow = 0xC0000091u;
inline constexpr uint32_t kExceptionFltUnderflow = 0xC0000093u;
inline constexpr uint32_t kExceptionArrayBoundsExceeded = 0xC000008Cu;
inline constexpr uint32_t kExceptionIntegerDivideByZero = 0xC0000094u;
inline constexpr uint32_t kExceptionIntegerOverflow = 0xC0000095u;
inline constexpr uint32_t kExceptionPrivilegedInstruction = 0xC0000096u;
inline constexpr uint32_t kExceptionStackOverflow = 0xC00000FDu;

// Access kinds of an access violation's first parameter.
inline constexpr uint64_t kFaultRead = 0;
inline constexpr uint64_t kFaultWrite = 1;
inline constexpr uint64_t kFaultExecute = 8;

// A fault this close to the stack pointer, on either side, is a stack
// overflow.
inline constexpr uint64_t kStackOverflowReach = 64 * 1024;

struct ExceptionRecord {
  uint32_t code = 0;
  uint32_t parameterCount = 0;
  uint64_t parameters[2] = {};
};

// SIGSEGV: access violation {access kind, address}, or stack overflow near
// the stack pointer. SIGBUS: misalignment, else in-page error {0, address}.
// SIGILL: privileged instruction or illegal instruction. SIGFPE: by si_code.
// SIGTRAP: single step for a trace trap, else breakpoint. Other signals: an
// access violation without parameters. Info and context may be null.
ExceptionRecord ExceptionRecordOfSignal(int sig, const siginfo_t* info, const void* context);

}  // namespace Kest::Platform
