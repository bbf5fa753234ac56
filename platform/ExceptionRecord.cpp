/*
 * Translates a signal number, its siginfo_t and the saved registers into a Windows-style exception
 * code with parameters. ExceptionRecordOfSignal picks the branch by signal; the helpers build
 * either a bare code or a code with access kind and address. Everything works on values and the
 * pointers passed in, as a signal handler requires.
 */
#include "platform/ExceptionRecord.h"

#include <ucontext.h>

namespace Kest::Platform {
namespace {

uint64_t FaultAddress(const siginfo_t* info) {
  return info != nullptr ? reinterpret_cast<uint64_t>(info->si_addr) : 0;
}

ExceptionRecord WithAddress(uint32_t code, uint64_t access, uint64_t address) {
  ExceptionRecord record;
  record.code = code;
  record.parameterCount = 2;
  record.parameters[0] = access;
  record.parameters[1] = address;
  return record;
}

ExceptionRecord Plain(uint32_t code) {
  ExceptionRecord record;
  record.code = code;
  return record;
}

ExceptionRecord OfSegmentationFault(const siginfo_t* info, const void* context) {
  const uint64_t address = FaultAddress(info);
  // Read is the fallback when there is no context or the processor is not x86; the stack overflow
  // test is skipped then as well.
  uint64_t access = kFaultRead;
#if defined(__x86_64__) || defined(__i386__)
  if (context != nullptr) {
    const auto* ucontext = static_cast<const ucontext_t*>(context);
    // Page-fault error code: bit 1 a write, bit 4 an instruction fetch.
    const uint64_t error = uint64_t(ucontext->uc_mcontext.gregs[REG_ERR]);
    // An instruction fetch is tested first, so it wins over the write bit: error 0x14 gives
    // execute, 0x6 gives write and 0x4 stays a read.
    if (error & 0x10)
      access = kFaultExecute;
    else if (error & 0x2)
      access = kFaultWrite;
#if defined(__x86_64__)
    const uint64_t stack = uint64_t(ucontext->uc_mcontext.gregs[REG_RSP]);
#else
    const uint64_t stack = uint64_t(uint32_t(ucontext->uc_mcontext.gregs[REG_ESP]));
#endif
    // Subtracting the smaller from the larger keeps the unsigned result from wrapping. With the
    // stack pointer at 0x20000, a fault at 0x1fff8 is 8 bytes away and counts as stack overflow,
    // while one at 0x8000 is 0x18000 away, beyond the 0x10000 reach.
    const uint64_t distance = address > stack ? address - stack : stack - address;
    if (stack != 0 && distance <= kStackOverflowReach)
      return WithAddress(kExceptionStackOverflow, access, address);
  }
#endif
  return WithAddress(kExceptionAccessViolation, access, address);
}

uint32_t FloatingPointCode(int code) {
  switch (code) {
    case FPE_INTDIV: return kExceptionIntegerDivideByZero;
    case FPE_INTOVF: return kExceptionIntegerOverflow;
    case FPE_FLTDIV: return kExceptionFltDivideByZero;
    case FPE_FLTOVF: return kExceptionFltOverflow;
    case FPE_FLTUND: return kExceptionFltUnderflow;
    case FPE_FLTRES: return kExceptionFltInexactResult;
    case FPE_FLTINV: return kExceptionFltInvalidOperation;
    case FPE_FLTSUB: return kExceptionArrayBoundsExceeded;
    default: return kExceptionIntegerDivideByZero;
  }
}

}  // namespace

ExceptionRecord ExceptionRecordOfSignal(int sig, const siginfo_t* info, const void* context) {
  // Without info the code is 0, which matches none of the specific cases below, so each signal
  // gets its general result: SIGTRAP a breakpoint, SIGFPE an integer division by zero.
  const int code = info != nullptr ? info->si_code : 0;
  switch (sig) {
    case SIGSEGV: return OfSegmentationFault(info, context);
    case SIGBUS:
      if (code == BUS_ADRALN) return Plain(kExceptionDatatypeMisalignment);
      return WithAddress(kExceptionInPageError, 0, FaultAddress(info));
    case SIGILL:
      if (code == ILL_PRVOPC || code == ILL_PRVREG) return Plain(kExceptionPrivilegedInstruction);
      return Plain(kExceptionIllegalInstruction);
    case SIGFPE: return Plain(FloatingPointCode(code));
    case SIGTRAP:
      return Plain(code == TRAP_TRACE ? kExceptionSingleStep : kExceptionBreakpoint);
    default: return Plain(kExceptionAccessViolation);
  }
}

}  // namespace Kest::Platform
