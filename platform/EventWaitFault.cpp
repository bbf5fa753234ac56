/*
 * Holds a process-wide count of event waits that are to report failure. Setting a count replaces
 * what was left of the previous one.
 */
#include "platform/EventWaitFault.h"

#include <atomic>

namespace Kest::Platform {
namespace {

std::atomic<uint32_t> g_pendingFailures{0};

}  // namespace

void FailNextEventWaits(uint32_t count) { g_pendingFailures.store(count); }

bool ConsumeEventWaitFailure() {
  uint32_t pending = g_pendingFailures.load();
  // A failed exchange reloads pending, so competing threads cannot take the count below zero.
  while (pending > 0)
    if (g_pendingFailures.compare_exchange_weak(pending, pending - 1)) return true;
  return false;
}

uint32_t PendingEventWaitFailures() { return g_pendingFailures.load(); }

}  // namespace Kest::Platform
