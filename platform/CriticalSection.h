// Critical section stand-in: a recursive mutex.
//
// The owning thread may enter it again; each Enter needs one Leave. Meets
// the standard Lockable requirements, so std::lock_guard and
// std::unique_lock work with it. Thread-safe.
#pragma once

#include <mutex>

namespace Kest::Platform {

class CriticalSection {
 public:
  CriticalSection() = default;
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;

  void Enter() { mutex_.lock(); }
  void Leave() { mutex_.unlock(); }
  // True when the section was entered without waiting.
  bool TryEnter() { return mutex_.try_lock(); }

  void lock() { Enter(); }
  void unlock() { Leave(); }
  bool try_lock() { return TryEnter(); }

 private:
  std::recursive_mutex mutex_;
};

}  // namespace Kest::Platform
