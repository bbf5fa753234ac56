// The process-wide handler of fatal signals, standing in for structured
// exceptions.
//
// SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGTRAP are turned into a record with
// the matching Windows exception record (platform/ExceptionRecord.h) and handed to one callback on the faulting thread;
// then the signal goes on to the handler installed before ours (for example
// AddressSanitizer's), or to the default action, so the process still ends
// as it would have. The callback must not return control elsewhere.
#pragma once

#include <cstdint>

#include "platform/ExceptionRecord.h"

namespace Kest::Platform {

struct FatalSignalRecord {
  int signal = 0;
  uint32_t exceptionCode = 0;
  uint64_t exceptionAddress = 0;  // the faulting instruction
  uint32_t parameterCount = 0;
  uint64_t parameters[2] = {};
};

using FatalSignalCallback = void (*)(const FatalSignalRecord& record);

// Installs the handler (once per process; later calls only change the
// callback). Thread-safe.
void InstallFatalSignalHandler(FatalSignalCallback callback);

}  // namespace Kest::Platform
