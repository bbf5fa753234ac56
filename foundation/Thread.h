// Threads with a short and a long name, joins with result codes, thread
// names for debuggers, and thread-local storage slots.
//
// A Thread is owned by whoever started it; Join and destruction may run on
// any other thread. The started thread owns its start record.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/Sync.h"
#include "platform/NativeThread.h"

namespace Kest {

inline constexpr uint32_t kInfiniteTimeout = 0xFFFFFFFFu;

// A thread's names. The short name holds at most 15 characters; a name of 16
// or more leaves it empty. Callers that want a longer name set longName.
struct ThreadName {
  ThreadName() = default;
  explicit ThreadName(std::string_view name);

  // longName when it is not empty, else shortName.
  const char* EffectiveName() const;

  char shortName[16] = {};  // zero-terminated
  std::string longName;     // may be empty
};

// Result codes of Thread::Join.
enum ThreadJoinResult : int {
  kJoinSucceeded = 0,
  kJoinTimedOut = 1,
  kJoinInvalidHandle = 2,
  kJoinFromSelf = 3,
  kJoinOtherFailure = 4,
};

// "success", "timed-out", "error", or "unknown" for any other value.
const char* WaitResultName(int result);

// "Thread name: " followed by the effective name.
std::string FormatThreadName(const ThreadName& name);

// Names the calling thread (cut to 15 bytes by the system) with the
// effective name. Nothing is reported when it fails.
void SetCurrentThreadName(const ThreadName& name);

class Thread {
 public:
  using Entry = void (*)(void* argument);

  // Starts a thread that names itself, runs entry(argument) and ends. Null
  // when the thread cannot be created (the last error says why). stackSize
  // is the stack reservation in bytes: 0 takes the default, a size below the
  // system's minimum is raised to it.
  static std::unique_ptr<Thread> Start(Entry entry, void* argument, const ThreadName& name,
                                       size_t stackSize = 0);

  // Starts a thread that runs `body` through RunGuardedThreadBody, so that a
  // fault or exception escaping it is reported with the thread's name.
  static std::unique_ptr<Thread> Start(std::function<void()> body, const ThreadName& name,
                                       size_t stackSize = 0);

  // Closes a handle still held without waiting; the thread runs on.
  ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Waits up to timeoutMs (kInfiniteTimeout: no limit); ThreadJoinResult
  // codes. On success the handle is closed and the id cleared.
  int Join(uint32_t timeoutMs);
  int Join() { return Join(kInfiniteTimeout); }

  // The system id of the thread; 0 once joined.
  uint32_t GetThreadId() const;
  // True when called on this thread.
  bool IsCurrent() const;
  const ThreadName& GetName() const { return name_; }

 private:
  Thread(Platform::NativeThreadRef handle, const ThreadName& name);

  mutable CriticalSection lock_;      // guards handle_ and threadId_
  Platform::NativeThreadRef handle_;  // null once joined
  uint32_t threadId_ = 0;             // 0 once joined
  const ThreadName name_;
};

// Thread-local storage slots. TlsSlotAllocate returns a new slot, or
// 0xFFFFFFFF when none is left; TlsSlotSet is true on success; TlsSlotGet
// stores the calling thread's value (null when unset) and is true when the
// system reported no error.
uint32_t TlsSlotAllocate();
bool TlsSlotSet(uint32_t index, void* value);
bool TlsSlotGet(uint32_t index, void** value);
void TlsSlotFree(uint32_t index);

}  // namespace Kest
