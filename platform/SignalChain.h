// Passing a signal on to the handler that was installed before ours, the way
// every fatal-signal handler of the process does, so that several of them
// (ours, a sanitizer's, the crash reporter's) all run, in either install
// order, and the process still ends by the signal's default action.
#pragma once

#include <signal.h>

#include <cstdint>

namespace Kest::Platform {

// The faulting instruction's address (the fault address where the context
// holds none).
uint64_t FaultingInstructionAddress(siginfo_t* info, void* context);

// Calls the previous handler; for the default action it restores it and, for
// a sent signal (or a trap, which does not recur), raises the signal again so
// it is delivered once the handler returns. A fault recurs on return.
void ChainToPreviousHandler(const struct sigaction& previous, int sig, siginfo_t* info,
                            void* context);

}  // namespace Kest::Platform
