/*
 * Keeps an ordered list of function pointers and offers each SIGTRAP to them from slot 0 until one
 * returns kExceptionContinueExecution. Adding and removing take g_mutex, while the signal handler
 * reads the atomic slots without it, since a trap may interrupt the thread that holds it. A trap
 * that no handler claims goes to the action saved in g_previous.
 */
#include "platform/VectoredExceptionHandler.h"

#include <signal.h>

#include <atomic>
#include <mutex>

#include "platform/ExceptionRecord.h"
#include "platform/SignalChain.h"

namespace Kest::Platform {
namespace {

constexpr int kMaxHandlers = 8;
// Slots read by the signal handler without a lock; changed under g_mutex.
std::atomic<VectoredExceptionHandler> g_handlers[kMaxHandlers];
std::mutex g_mutex;
struct sigaction g_previous;

void OnTrap(int sig, siginfo_t* info, void* context) {
  ExceptionPointers pointers;
  pointers.exceptionCode = ExceptionRecordOfSignal(sig, info, context).code;
  pointers.exceptionAddress = FaultingInstructionAddress(info, context);
  pointers.signal = sig;
  for (auto& slot : g_handlers) {
    VectoredExceptionHandler handler = slot.load();
    if (handler != nullptr && handler(&pointers) == kExceptionContinueExecution) return;
  }
  ChainToPreviousHandler(g_previous, sig, info, context);
}

void InstallTrapHandler() {
  struct sigaction action {};
  action.sa_sigaction = OnTrap;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  // A fault raised by a handler (a fatal report) must reach its own handler.
  sigemptyset(&action.sa_mask);
  sigaction(SIGTRAP, &action, &g_previous);
}

}  // namespace

void* AddVectoredExceptionHandler(uint32_t first, VectoredExceptionHandler handler) {
  if (handler == nullptr) return nullptr;
  std::lock_guard<std::mutex> lock(g_mutex);
  int count = 0;
  while (count < kMaxHandlers && g_handlers[count].load() != nullptr) ++count;
  if (count == kMaxHandlers) return nullptr;
  if (count == 0) {
    static std::once_flag once;
    // Must not run again after the list was emptied: a second sigaction would save OnTrap itself
    // in g_previous, and unclaimed traps would chain back to it.
    std::call_once(once, InstallTrapHandler);
  }
  int at = count;
  if (first != 0) {
    // Shifts from the end, so a trap arriving midway may see one handler twice but misses none
    // already listed.
    for (int i = count; i > 0; --i) g_handlers[i].store(g_handlers[i - 1].load());
    at = 0;
  }
  g_handlers[at].store(handler);
  return reinterpret_cast<void*>(handler);
}

bool RemoveVectoredExceptionHandler(void* handle) {
  std::lock_guard<std::mutex> lock(g_mutex);
  for (int i = 0; i < kMaxHandlers; ++i) {
    // The handle is the function pointer itself, so a handler added twice is removed one entry at
    // a time, lowest slot first.
    if (reinterpret_cast<void*>(g_handlers[i].load()) != handle || handle == nullptr) continue;
    for (int j = i; j + 1 < kMaxHandlers; ++j) g_handlers[j].store(g_handlers[j + 1].load());
    g_handlers[kMaxHandlers - 1].store(nullptr);
    return true;
  }
  return false;
}

}  // namespace Kest::Platform
