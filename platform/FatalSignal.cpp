/*
 * Catches the fatal signals, reports each to one callback as an exception record, then passes the
 * signal to the handler that was there before. Installation saves the previous actions in
 * g_previous, in the same order as kSignals, so a signal's index finds its old handler.
 */
#include "platform/FatalSignal.h"

#include <signal.h>

#include <atomic>
#include <mutex>

#include "platform/SignalChain.h"

namespace Kest::Platform {
namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP};
constexpr int kSignalCount = int(sizeof kSignals / sizeof kSignals[0]);
struct sigaction g_previous[kSignalCount];
// Written before the handler is installed, read from the handler: atomic so
// a changed callback is seen whole.
std::atomic<FatalSignalCallback> g_callback{nullptr};
thread_local bool t_inHandler = false;

int SlotOf(int sig) {
  for (int i = 0; i < kSignalCount; ++i)
    if (kSignals[i] == sig) return i;
  return -1;
}

void Chain(int sig, siginfo_t* info, void* context) {
  ChainToPreviousHandler(g_previous[SlotOf(sig)], sig, info, context);
}

void Handler(int sig, siginfo_t* info, void* context) {
  // Other signals are not blocked while this runs, so a callback that faults with a different one
  // re-enters here. The flag then skips the callback and goes straight to the previous handler,
  // which prevents endless recursion.
  if (!t_inHandler) {
    t_inHandler = true;
    if (FatalSignalCallback callback = g_callback.load()) {
      FatalSignalRecord record;
      record.signal = sig;
      const ExceptionRecord exception = ExceptionRecordOfSignal(sig, info, context);
      record.exceptionCode = exception.code;
      record.exceptionAddress = FaultingInstructionAddress(info, context);
      record.parameterCount = exception.parameterCount;
      record.parameters[0] = exception.parameters[0];
      record.parameters[1] = exception.parameters[1];
      callback(record);
    }
    t_inHandler = false;
  }
  Chain(sig, info, context);
}

}  // namespace

void InstallFatalSignalHandler(FatalSignalCallback callback) {
  static std::once_flag once;
  // Stored before installation, so the first signal caught already finds the callback.
  g_callback.store(callback);
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_sigaction = Handler;
    // SA_ONSTACK uses the thread's alternate stack if it has one; after a stack overflow the
    // normal stack has no room for a handler.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int i = 0; i < kSignalCount; ++i) sigaction(kSignals[i], &action, &g_previous[i]);
  });
}

}  // namespace Kest::Platform
