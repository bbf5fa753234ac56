// Critical sections created on the heap, events shared between owners, and
// the waits on them with Win32 results.
//
// Critical sections are recursive mutexes; events are a mutex and a
// condition variable with manual or automatic reset. All thread-safe.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/CriticalSection.h"
#include "platform/WaitObject.h"

namespace Kest {

using CriticalSection = Platform::CriticalSection;

// Wait results and the endless time-out.
inline constexpr uint32_t kWaitSignalled = Platform::kWaitObject0;
inline constexpr uint32_t kWaitTimedOut = Platform::kWaitTimeout;
inline constexpr uint32_t kWaitFailed = Platform::kWaitFailed;
inline constexpr uint32_t kWaitInfinite = Platform::kInfinite;

// Allocates a critical section through the program's allocator and
// initialises it; *out is null when the allocation fails. The caller
// releases it with DestroyCriticalSection.
void CreateCriticalSection(CriticalSection** out);
void DestroyCriticalSection(CriticalSection* section);

// Initialises a critical section in caller storage (at least
// sizeof(CriticalSection) bytes, suitably aligned) and returns it;
// DeleteCriticalSectionObject ends it without freeing the storage.
CriticalSection* InitializeCriticalSectionObject(void* storage);
void DeleteCriticalSectionObject(CriticalSection* section);

// One event, always handled through a shared pointer.
class SyncEvent {
 public:
  SyncEvent(bool manualReset, bool initiallySet) : event_(manualReset, initiallySet) {}

  void Set() { event_.Set(); }
  void Reset() { event_.Reset(); }
  // kWaitSignalled, or kWaitTimedOut after milliseconds (kWaitInfinite: none).
  uint32_t Wait(uint32_t milliseconds) { return event_.Wait(milliseconds); }

  Platform::Event* Handle() { return &event_; }

 private:
  Platform::Event event_;
};

// A new unnamed event; empty when it cannot be created.
std::shared_ptr<SyncEvent> CreateSyncEvent(bool manualReset, bool initiallySet);

// Waits for any (kWaitSignalled + index of the first signalled event in array
// order) or all (kWaitSignalled) of count events; kWaitTimedOut after the
// time-out; kWaitFailed for a count of 0 or above 64, or an empty pointer.
uint32_t WaitForEvents(uint32_t count, const std::shared_ptr<SyncEvent>* events, bool waitAll,
                       uint32_t milliseconds);

}  // namespace Kest
