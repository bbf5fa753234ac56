#include "platform/WaitObject.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>

#include "platform/Win32Error.h"

namespace Kest::Platform {
namespace {

using Clock = std::chrono::steady_clock;

// Waits on several objects sleep on one process-wide mutex and condition
// variable, never destroyed: events may still be set while static objects
// go away.
struct MultiWait {
  std::mutex mutex;
  std::condition_variable changed;
};
MultiWait& Multi() {
  static auto* multi = new MultiWait;
  return *multi;
}
// Counts those waits, so that a state change takes the shared mutex only
// while one is in progress. Sequentially consistent: a setter either sees
// the waiter or the waiter sees the new state (see WaitForMultipleObjects).
std::atomic<int> g_multiWaiters{0};

Clock::time_point DeadlineAfter(uint32_t milliseconds) {
  return Clock::now() + std::chrono::milliseconds(milliseconds);
}

}  // namespace

uint32_t WaitObject::Wait(uint32_t milliseconds) {
  std::unique_lock lock(mutex_);
  auto signalled = [this] { return IsSignalledLocked(); };
  if (milliseconds == kInfinite) {
    changed_.wait(lock, signalled);
  } else if (!changed_.wait_until(lock, DeadlineAfter(milliseconds), signalled)) {
    return kWaitTimeout;
  }
  AcquireLocked();
  return kWaitObject0;
}

void WaitObject::NotifyLocked(bool all) {
  if (all)
    changed_.notify_all();
  else
    changed_.notify_one();
}

void WaitObject::WakeMultiWaiters() {
  if (g_multiWaiters.load() == 0) return;
  MultiWait& multi = Multi();
  std::lock_guard lock(multi.mutex);
  multi.changed.notify_all();
}

void Event::Set() {
  {
    std::lock_guard lock(mutex_);
    set_ = true;
    NotifyLocked(manualReset_);
  }
  WakeMultiWaiters();
}

void Event::Reset() {
  std::lock_guard lock(mutex_);
  set_ = false;
}

void Event::AcquireLocked() {
  if (!manualReset_) set_ = false;
}

uint32_t WaitForMultipleObjects(std::span<WaitObject* const> objects, bool waitAll,
                                uint32_t milliseconds) {
  if (objects.empty() || objects.size() > kMaximumWaitObjects) {
    SetLastError(kErrorInvalidParameter);
    return kWaitFailed;
  }
  // Wait-all locks every object at once, in address order, so it can take
  // them together; an object listed twice cannot be taken twice.
  std::array<WaitObject*, kMaximumWaitObjects> sorted{};
  std::copy(objects.begin(), objects.end(), sorted.begin());
  auto end = sorted.begin() + objects.size();
  std::sort(sorted.begin(), end);
  if (sorted[0] == nullptr) {
    SetLastError(kErrorInvalidHandle);
    return kWaitFailed;
  }
  if (waitAll && std::adjacent_find(sorted.begin(), end) != end) {
    SetLastError(kErrorInvalidParameter);
    return kWaitFailed;
  }

  auto tryTake = [&]() -> uint32_t {
    if (!waitAll) {
      for (size_t i = 0; i < objects.size(); ++i) {
        std::lock_guard lock(objects[i]->mutex_);
        if (objects[i]->IsSignalledLocked()) {
          objects[i]->AcquireLocked();
          return kWaitObject0 + uint32_t(i);
        }
      }
      return kWaitTimeout;
    }
    for (auto it = sorted.begin(); it != end; ++it) (*it)->mutex_.lock();
    bool all = std::all_of(sorted.begin(), end, [](WaitObject* o) { return o->IsSignalledLocked(); });
    if (all)
      for (auto it = sorted.begin(); it != end; ++it) (*it)->AcquireLocked();
    for (auto it = sorted.begin(); it != end; ++it) (*it)->mutex_.unlock();
    return all ? kWaitObject0 : kWaitTimeout;
  };

  // Registered before the first look at the states: a setter that changes a
  // state after that look sees the count and notifies under the shared mutex,
  // which this thread holds until it sleeps.
  g_multiWaiters.fetch_add(1);
  MultiWait& multi = Multi();
  uint32_t result;
  {
    std::unique_lock lock(multi.mutex);
    Clock::time_point deadline = DeadlineAfter(milliseconds == kInfinite ? 0 : milliseconds);
    while ((result = tryTake()) == kWaitTimeout) {
      if (milliseconds == kInfinite) {
        multi.changed.wait(lock);
      } else if (multi.changed.wait_until(lock, deadline) == std::cv_status::timeout) {
        result = tryTake();
        break;
      }
    }
  }
  g_multiWaiters.fetch_sub(1);
  return result;
}

}  // namespace Kest::Platform
