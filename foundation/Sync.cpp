/*
 * Builds critical sections in two layers, construction in given storage and heap allocation around
 * it, and creates shared events and waits on arrays of them. The event functions report failure
 * through their result and the Win32 last error.
 */
#include "foundation/Sync.h"

#include <new>

#include "foundation/Memory.h"
#include "platform/Win32Error.h"

namespace Kest {

void CreateCriticalSection(CriticalSection** out) {
  void* storage = AllocateMemory(sizeof(CriticalSection));
  *out = storage ? InitializeCriticalSectionObject(storage) : nullptr;
}

void DestroyCriticalSection(CriticalSection* section) {
  if (!section) return;
  // The section was constructed in place, so its destructor must run before the memory is freed.
  DeleteCriticalSectionObject(section);
  FreeMemory(section);
}

CriticalSection* InitializeCriticalSectionObject(void* storage) {
  return new (storage) CriticalSection();
}

void DeleteCriticalSectionObject(CriticalSection* section) {
  if (section) section->~CriticalSection();
}

std::shared_ptr<SyncEvent> CreateSyncEvent(bool manualReset, bool initiallySet) {
  try {
    return std::make_shared<SyncEvent>(manualReset, initiallySet);
  } catch (const std::bad_alloc&) {
    Platform::SetLastError(Platform::kErrorNotEnoughMemory);
    return nullptr;
  }
}

uint32_t WaitForEvents(uint32_t count, const std::shared_ptr<SyncEvent>* events, bool waitAll,
                       uint32_t milliseconds) {
  // Checked before the loop below, because the handle array has room for exactly
  // kMaximumWaitObjects entries.
  if (!events || count == 0 || count > Platform::kMaximumWaitObjects) {
    Platform::SetLastError(Platform::kErrorInvalidParameter);
    return kWaitFailed;
  }
  Platform::WaitObject* handles[Platform::kMaximumWaitObjects];
  // These raw pointers hold no reference, so the caller's shared pointers must last for the whole
  // wait. An empty one keeps its place as null.
  for (uint32_t i = 0; i < count; ++i) handles[i] = events[i] ? events[i]->Handle() : nullptr;
  return Platform::WaitForMultipleObjects({handles, count}, waitAll, milliseconds);
}

}  // namespace Kest
