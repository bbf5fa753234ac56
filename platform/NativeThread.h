// Operating-system threads: start, timed join, naming and thread ids.
//
// A NativeThread is the handle of one pthread; waits on it may be bounded. Naming and
// ids apply to the calling thread. All functions are thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace Kest::Platform {

using NativeThreadEntry = void (*)(void* argument);

class NativeThread;
// Dropping the last reference closes the handle: an ended thread is joined,
// a running one runs on detached.
using NativeThreadRef = std::shared_ptr<NativeThread>;

enum class NativeJoinResult { kJoined, kTimedOut, kFailed };

inline constexpr uint32_t kNoTimeLimit = 0xFFFFFFFFu;

// Starts a thread running entry(argument). A stack size of 0 takes the
// default; a smaller size than the system's minimum is raised to it. Returns
// null and sets the last error when the thread cannot be created.
NativeThreadRef StartNativeThread(NativeThreadEntry entry, void* argument, size_t stackSize = 0);

// Waits up to timeoutMs (kNoTimeLimit: without limit) for the thread to end.
// Several threads may wait at once; the handle stays valid.
NativeJoinResult WaitNativeThread(const NativeThread& thread, uint32_t timeoutMs);

// True when called on the thread the handle stands for.
bool IsCurrentNativeThread(const NativeThread& thread);

// The kernel id of the thread (set before StartNativeThread returns).
uint32_t NativeThreadId(const NativeThread& thread);

// The kernel id of the calling thread.
uint32_t CurrentNativeThreadId();

// Names the calling thread for debuggers and /proc; the kernel keeps at most
// 15 bytes, so longer names are cut at a character boundary.
void SetCurrentNativeThreadName(const char* name);

// Sleeps the calling thread.
void SleepMilliseconds(uint32_t ms);

}  // namespace Kest::Platform
