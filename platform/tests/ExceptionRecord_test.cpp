/*
 * Checks how a signal's number, code, fault address and saved registers become a Windows exception
 * record. Each table row is written into hand-filled siginfo_t and ucontext_t structures, passed
 * to ExceptionRecordOfSignal and compared with the expected record. A second test passes null for
 * both structures.
 */
#include "platform/ExceptionRecord.h"

#include <gtest/gtest.h>
#include <ucontext.h>

#include <cstring>

namespace Kest::Platform {
namespace {

// The inputs come first, then the expected record. The access field is compared only when
// parameterCount is 2; other rows leave it 0.
struct SignalCase {
  const char* name;
  int signal;
  int code;
  uint64_t address;
  uint64_t pageFaultError;  // REG_ERR
  uint64_t stackPointer;    // REG_RSP
  uint32_t exceptionCode;
  uint32_t parameterCount;
  uint64_t access;
};

TEST(ExceptionRecordTest, SignalsBecomeWindowsRecords) {
  // The stack rows are placed around this value: faults 0x1000 below and 0x10000 above it count as
  // stack overflow, while 0x10001 below is one byte too far and stays an access violation.
  const uint64_t stack = 0x7ffc00100000ull;
  // The page-fault error values follow the x86 bits: 0x2 marks a write and 0x10 an instruction
  // fetch. So 0x4 is a read, 0x6 a write and 0x15 an execute fault.
  const SignalCase cases[] = {
      {"read", SIGSEGV, SEGV_MAPERR, 0x10, 0x4, stack, kExceptionAccessViolation, 2, kFaultRead},
      {"write", SIGSEGV, SEGV_ACCERR, 0x20, 0x6, stack, kExceptionAccessViolation, 2, kFaultWrite},
      {"instruction fetch", SIGSEGV, SEGV_ACCERR, 0x30, 0x15, stack, kExceptionAccessViolation, 2,
       kFaultExecute},
      {"below the stack pointer", SIGSEGV, SEGV_MAPERR, stack - 0x1000, 0x6, stack,
       kExceptionStackOverflow, 2, kFaultWrite},
      {"64 KiB above it", SIGSEGV, SEGV_MAPERR, stack + 0x10000, 0x4, stack, kExceptionStackOverflow,
       2, kFaultRead},
      {"just out of reach", SIGSEGV, SEGV_MAPERR, stack - 0x10001, 0x4, stack,
       kExceptionAccessViolation, 2, kFaultRead},
      {"misaligned", SIGBUS, BUS_ADRALN, 0x41, 0, stack, kExceptionDatatypeMisalignment, 0, 0},
      {"paging error", SIGBUS, BUS_ADRERR, 0x7000, 0, stack, kExceptionInPageError, 2, 0},
      {"privileged opcode", SIGILL, ILL_PRVOPC, 0, 0, stack, kExceptionPrivilegedInstruction, 0, 0},
      {"privileged register", SIGILL, ILL_PRVREG, 0, 0, stack, kExceptionPrivilegedInstruction, 0, 0},
      {"illegal opcode", SIGILL, ILL_ILLOPN, 0, 0, stack, kExceptionIllegalInstruction, 0, 0},
      {"integer division", SIGFPE, FPE_INTDIV, 0, 0, stack, kExceptionIntegerDivideByZero, 0, 0},
      {"integer overflow", SIGFPE, FPE_INTOVF, 0, 0, stack, kExceptionIntegerOverflow, 0, 0},
      {"float division", SIGFPE, FPE_FLTDIV, 0, 0, stack, 0xC000008Eu, 0, 0},
      {"float overflow", SIGFPE, FPE_FLTOVF, 0, 0, stack, 0xC0000091u, 0, 0},
      {"float underflow", SIGFPE, FPE_FLTUND, 0, 0, stack, 0xC0000093u, 0, 0},
      {"inexact", SIGFPE, FPE_FLTRES, 0, 0, stack, 0xC000008Fu, 0, 0},
      {"invalid", SIGFPE, FPE_FLTINV, 0, 0, stack, 0xC0000090u, 0, 0},
      {"subscript", SIGFPE, FPE_FLTSUB, 0, 0, stack, 0xC000008Cu, 0, 0},
      {"trace trap", SIGTRAP, TRAP_TRACE, 0, 0, stack, kExceptionSingleStep, 0, 0},
      {"int3", SIGTRAP, SI_KERNEL, 0, 0, stack, kExceptionBreakpoint, 0, 0},
      {"breakpoint", SIGTRAP, TRAP_BRKPT, 0, 0, stack, kExceptionBreakpoint, 0, 0},
  };
  for (const SignalCase& c : cases) {
    // Names the row in failure messages, since all rows share the same checks.
    SCOPED_TRACE(c.name);
    siginfo_t info;
    // Cleared first, so that fields the row does not set are zero instead of stack leftovers.
    memset(&info, 0, sizeof info);
    info.si_signo = c.signal;
    info.si_code = c.code;
    info.si_addr = reinterpret_cast<void*>(c.address);
    ucontext_t context;
    memset(&context, 0, sizeof context);
#if defined(__x86_64__)
    // These register indexes exist only on x86-64; elsewhere the context stays all zero.
    context.uc_mcontext.gregs[REG_ERR] = greg_t(c.pageFaultError);
    context.uc_mcontext.gregs[REG_RSP] = greg_t(c.stackPointer);
#endif
    const ExceptionRecord record = ExceptionRecordOfSignal(c.signal, &info, &context);
    EXPECT_EQ(record.code, c.exceptionCode);
    EXPECT_EQ(record.parameterCount, c.parameterCount);
    // Records with two parameters carry the access kind first and the fault address second.
    if (c.parameterCount == 2) {
      EXPECT_EQ(record.parameters[0], c.access);
      EXPECT_EQ(record.parameters[1], c.address);
    }
  }
}

TEST(ExceptionRecordTest, MissingInfoAndContext) {
  // Without info there is no signal code to refine the result, so the signal number alone must
  // select the exception code.
  EXPECT_EQ(ExceptionRecordOfSignal(SIGSEGV, nullptr, nullptr).code, kExceptionAccessViolation);
  // With no fault address available, the address parameter is 0.
  EXPECT_EQ(ExceptionRecordOfSignal(SIGSEGV, nullptr, nullptr).parameters[1], 0u);
  EXPECT_EQ(ExceptionRecordOfSignal(SIGTRAP, nullptr, nullptr).code, kExceptionBreakpoint);
  EXPECT_EQ(ExceptionRecordOfSignal(SIGABRT, nullptr, nullptr).parameterCount, 0u);
}

}  // namespace
}  // namespace Kest::Platform
