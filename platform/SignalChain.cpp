#include "platform/SignalChain.h"

#include <ucontext.h>

#include "platform/FatalSignal.h"

namespace Kest::Platform {

uint64_t FaultingInstructionAddress(siginfo_t* info, void* context) {
#if defined(__x86_64__)
  if (context != nullptr)
    return static_cast<uint64_t>(static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP]);
#endif
  return info != nullptr ? reinterpret_cast<uint64_t>(info->si_addr) : 0;
}

void ChainToPreviousHandler(const struct sigaction& previous, int sig, siginfo_t* info,
                            void* context) {
  if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
    previous.sa_sigaction(sig, info, context);
    return;
  }
  if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN &&
      previous.sa_handler != nullptr) {
    previous.sa_handler(sig);
    return;
  }
  // Default action: restore it; a fault then recurs on return, a sent
  // signal or a trap is raised again.
  signal(sig, SIG_DFL);
  if (info == nullptr || info->si_code <= 0 || sig == SIGTRAP) raise(sig);
}

}  // namespace Kest::Platform
