#include "kClient/ux/PendingUxRequests.h"

namespace Kest::Client {

uint32_t PendingUxRequests::Register(std::function<void()> action) {
  const uint32_t id = nextId_.fetch_add(1, std::memory_order_relaxed);
  if (runAtOnce_) {
    if (action) action();
    return id;
  }
  if (pending_.size() >= kMaxPendingUxRequests) {
    // Ids above the new one were given before the counter wrapped: the
    // oldest is the least of those, else the least of all.
    auto oldest = pending_.upper_bound(id);
    if (oldest == pending_.end()) oldest = pending_.begin();
    pending_.erase(oldest);
  }
  pending_[id] = std::move(action);
  return id;
}

bool PendingUxRequests::Complete(uint32_t id) {
  std::lock_guard<std::mutex> guard(lock_);
  const auto found = pending_.find(id);
  if (found == pending_.end()) return false;
  if (found->second) found->second();
  pending_.erase(found);
  return true;
}

size_t PendingUxRequests::PendingCount() {
  std::lock_guard<std::mutex> guard(lock_);
  return pending_.size();
}

bool PendingUxRequests::IsPending(uint32_t id) {
  std::lock_guard<std::mutex> guard(lock_);
  return pending_.count(id) != 0;
}

}  // namespace Kest::Client
