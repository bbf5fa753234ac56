// Scoped holder of a critical section: enters it on construction and leaves
// it on destruction. Used on the stack of the thread that takes the lock.
#pragma once

#include "foundation/Sync.h"

namespace Kest {

class CriticalSectionLock {
 public:
  explicit CriticalSectionLock(CriticalSection& section) : section_(section) { section_.Enter(); }
  ~CriticalSectionLock() { section_.Leave(); }
  CriticalSectionLock(const CriticalSectionLock&) = delete;
  CriticalSectionLock& operator=(const CriticalSectionLock&) = delete;

 private:
  CriticalSection& section_;
};

}  // namespace Kest
