#include "kClient/ux/PendingUxRequests.h"

namespace Kest::Client {

uint32_t PendingUxRequests::Register(std::function<void()> action) {
  const uint32_t id = nextId_.fetch_add(1, std::memory_order_relaxed);
  if (runAtOnce_) {
    if (action) action();
    return id;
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
