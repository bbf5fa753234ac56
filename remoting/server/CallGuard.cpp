#include "remoting/server/CallGuard.h"

namespace Kest {

bool CallGuard::Enter() {
  std::lock_guard lock(mutex_);
  ++activeCalls_;
  return enabled_;
}

void CallGuard::Leave() {
  // Notified under the lock: the waiter may drop the guard once it returns.
  std::lock_guard lock(mutex_);
  if (--activeCalls_ == 0) idle_.notify_all();
}

void CallGuard::Disable() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return activeCalls_ == 0; });
  enabled_ = false;
}

bool CallGuard::Enabled() const {
  std::lock_guard lock(mutex_);
  return enabled_;
}

}  // namespace Kest
