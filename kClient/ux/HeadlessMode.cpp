#include "kClient/ux/HeadlessMode.h"

#include <atomic>

namespace Kest::Client {
namespace {

// Only ever goes from false to true; readers need no other ordering.
std::atomic<bool> g_headless{false};

}  // namespace

void SetHeadlessMode() { g_headless.store(true, std::memory_order_relaxed); }

bool IsHeadlessMode() { return g_headless.load(std::memory_order_relaxed); }

}  // namespace Kest::Client
