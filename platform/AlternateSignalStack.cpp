/*
 * Installs a mapped signal stack for the calling thread and leaves its release to a thread_local
 * owner. The process-wide flag is separate: setting it installs nothing here, and
 * EnsureAlternateSignalStack does not consult it.
 */
#include "platform/AlternateSignalStack.h"

#include <signal.h>
#include <sys/mman.h>

#include <atomic>

namespace Kest::Platform {
namespace {

std::atomic<bool> g_enabled{false};

// The stack this thread installed; released (after disabling it) when the
// thread ends.
struct OwnedStack {
  void* memory = nullptr;
  ~OwnedStack() {
    if (memory == nullptr) return;
    // Disabled before the unmapping, so the kernel is not left pointing at released memory.
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    munmap(memory, kAlternateSignalStackSize);
  }
};
thread_local OwnedStack t_stack;

}  // namespace

void EnsureAlternateSignalStack() {
  stack_t current{};
  if (sigaltstack(nullptr, &current) != 0) return;
  if ((current.ss_flags & SS_DISABLE) == 0) return;  // one is installed already
  void* memory = mmap(nullptr, kAlternateSignalStackSize, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return;
  stack_t stack{};
  stack.ss_sp = memory;
  stack.ss_size = kAlternateSignalStackSize;
  if (sigaltstack(&stack, nullptr) != 0) {
    munmap(memory, kAlternateSignalStackSize);
    return;
  }
  // Set only after installation succeeds, so the destructor leaves alone a stack installed
  // elsewhere.
  t_stack.memory = memory;
}

void EnableAlternateSignalStacks() { g_enabled.store(true); }
bool AlternateSignalStacksEnabled() { return g_enabled.load(std::memory_order_relaxed); }

}  // namespace Kest::Platform
