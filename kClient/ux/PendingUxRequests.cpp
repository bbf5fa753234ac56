#include "kClient/ux/PendingUxRequests.h"

namespace Kest::Client {

uint32_t PendingUxRequests::Register(std::function<void()> action) {
  const uint32_t id = nextId_.fetch_add(1, std::memory_order_relaxed);
  if (runAtOnce_) {
    if (action) action();
    return id;
  }
  if (pending_.size() >= kMaxPendingUxRequests) {
    auto oldest = pending_.begin();
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      if (static_cast<uint32_t>(id - it->first) > static_cast<uint32_t>(id - oldest->first))
        oldest = it;
    }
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
