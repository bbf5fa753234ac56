// Alternate signal stacks, so that a handler of a fault caused by a stack
// overflow still has room to run.
//
// Once enabled, every thread started through StartNativeThread gets its own
// stack at start and frees it at its end; EnsureAlternateSignalStack gives
// one to the calling thread (the main thread, for instance). A thread that
// already has an alternate stack (a sanitizer's) keeps it.
#pragma once

#include <cstddef>

namespace Kest::Platform {

// Size of each stack: room for a report written with the C library.
inline constexpr size_t kAlternateSignalStackSize = 256 * 1024;

// Gives the calling thread an alternate stack when it has none. Thread-safe.
void EnsureAlternateSignalStack();

// From now on, threads started through StartNativeThread get one at start.
void EnableAlternateSignalStacks();
bool AlternateSignalStacksEnabled();

}  // namespace Kest::Platform
