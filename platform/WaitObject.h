// Waitable object stand-ins: events, and the waits on one or several of
// them, with the Win32 wait results.
//
// Each object keeps its state under its own mutex and wakes single waiters
// through its own condition variable. Waits on several objects sleep on one
// process-wide condition variable that every state change also notifies
// while such a wait is in progress. All operations are thread-safe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>

namespace Kest::Platform {

// Wait results and limits.
inline constexpr uint32_t kInfinite = 0xFFFFFFFF;
inline constexpr uint32_t kWaitObject0 = 0;
inline constexpr uint32_t kWaitTimeout = 258;
inline constexpr uint32_t kWaitFailed = 0xFFFFFFFF;
inline constexpr uint32_t kMaximumWaitObjects = 64;

class WaitObject {
 public:
  WaitObject() = default;
  WaitObject(const WaitObject&) = delete;
  WaitObject& operator=(const WaitObject&) = delete;
  virtual ~WaitObject() = default;

  // Waits until the object is signalled and takes it (an auto-reset event
  // is reset). Returns kWaitObject0 or,
  // after the time-out in milliseconds (kInfinite: none), kWaitTimeout.
  uint32_t Wait(uint32_t milliseconds);

 protected:
  // Both are called with mutex_ held.
  virtual bool IsSignalledLocked() const = 0;
  virtual void AcquireLocked() = 0;

  // Wakes one or all single waiters; called with mutex_ held, right after the
  // state change, because a woken waiter may destroy the object as soon as
  // the mutex is free.
  void NotifyLocked(bool all);
  // Wakes waits on several objects; called after mutex_ is released.
  static void WakeMultiWaiters();

  std::mutex mutex_;

 private:
  friend uint32_t WaitForMultipleObjects(std::span<WaitObject* const> objects, bool waitAll,
                                         uint32_t milliseconds);
  std::condition_variable changed_;
};

// An event with manual or automatic reset. An auto-reset event releases one
// waiter and resets itself; a manual-reset event stays set until Reset.
class Event final : public WaitObject {
 public:
  Event(bool manualReset, bool initiallySet) : manualReset_(manualReset), set_(initiallySet) {}

  void Set();
  void Reset();

 private:
  bool IsSignalledLocked() const override { return set_; }
  void AcquireLocked() override;

  const bool manualReset_;
  bool set_;  // guarded by mutex_
};

// Waits for any (kWaitObject0 + index of the first signalled, in array
// order) or all (kWaitObject0, taking all at once) of 1 to 64 objects.
// kWaitTimeout after the time-out; kWaitFailed with last error 87 for an
// empty or too long list, 6 for a null entry.
uint32_t WaitForMultipleObjects(std::span<WaitObject* const> objects, bool waitAll,
                                uint32_t milliseconds);

}  // namespace Kest::Platform
