#include "platform/FatalSignal.h"

#include <signal.h>
#include <ucontext.h>

#include <atomic>
#include <mutex>

namespace Kest::Platform {
namespace {

constexpr int kSignals[] = {SIGSEGV, SIGILL, SIGFPE};
struct sigaction g_previous[3];
// Written before the handler is installed, read from the handler: atomic so
// a changed callback is seen whole.
std::atomic<FatalSignalCallback> g_callback{nullptr};
thread_local bool t_inHandler = false;

int SlotOf(int sig) {
  for (int i = 0; i < 3; ++i)
    if (kSignals[i] == sig) return i;
  return -1;
}

uint32_t CodeOf(int sig) {
  switch (sig) {
    case SIGILL: return kExceptionIllegalInstruction;
    case SIGFPE: return kExceptionIntegerDivideByZero;
    default: return kExceptionAccessViolation;
  }
}

uint64_t InstructionAddress(siginfo_t* info, void* context) {
#if defined(__x86_64__)
  if (context != nullptr)
    return static_cast<uint64_t>(static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP]);
#endif
  return reinterpret_cast<uint64_t>(info->si_addr);
}

void Chain(int sig, siginfo_t* info, void* context) {
  int slot = SlotOf(sig);
  const struct sigaction& previous = g_previous[slot];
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
  // signal is raised again.
  signal(sig, SIG_DFL);
  if (info == nullptr || info->si_code <= 0) raise(sig);
}

void Handler(int sig, siginfo_t* info, void* context) {
  if (!t_inHandler) {
    t_inHandler = true;
    if (FatalSignalCallback callback = g_callback.load()) {
      FatalSignalRecord record;
      record.signal = sig;
      record.exceptionCode = CodeOf(sig);
      record.exceptionAddress = InstructionAddress(info, context);
      callback(record);
    }
    t_inHandler = false;
  }
  Chain(sig, info, context);
}

}  // namespace

void InstallFatalSignalHandler(FatalSignalCallback callback) {
  static std::once_flag once;
  g_callback.store(callback);
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_sigaction = Handler;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int i = 0; i < 3; ++i) sigaction(kSignals[i], &action, &g_previous[i]);
  });
}

}  // namespace Kest::Platform
