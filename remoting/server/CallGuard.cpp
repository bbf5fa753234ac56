#include "remoting/server/CallGuard.h"

namespace Kest {

namespace {
constexpr uint32_t kShut = 1;
constexpr uint32_t kOneCall = 2;
}  // namespace

bool CallGuard::Enter() { return (state_.fetch_add(kOneCall) & kShut) == 0; }

void CallGuard::Leave() {
  // The last call out while the gate is open wakes a waiting Disable; the
  // notice is given under the lock, so it cannot fall between Disable's
  // check and its wait.
  if (state_.fetch_sub(kOneCall) == kOneCall && disabling_.load()) {
    std::lock_guard lock(mutex_);
    idle_.notify_all();
  }
}

void CallGuard::Disable() {
  std::unique_lock lock(mutex_);
  disabling_.store(true);
  idle_.wait(lock, [this] {
    uint32_t idle = 0;
    return state_.compare_exchange_strong(idle, kShut) || (idle & kShut) != 0;
  });
}

bool CallGuard::Enabled() const { return (state_.load() & kShut) == 0; }

}  // namespace Kest
