// The table of requests the host made to the UX and keeps the action of until
// the UX acknowledges them by id (UX state and region-locale requests).
//
// Any thread. Registration needs the table's lock held by the caller (so a
// request's registration and its publication form one step); completion takes
// it itself and runs the action under it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace Kest::Client {

// Requests kept for the UX at most. Each asks for a state or a region and
// locale, and a later one supersedes an earlier, so past the bound the oldest
// is let go (its action never runs; its acknowledgement is logged as no
// longer pending): a UX that never answers keeps the table at this size.
inline constexpr size_t kMaxPendingUxRequests = 64;

class PendingUxRequests {
 public:
  // runAtOnce (the headless host, which has no UX to acknowledge): actions
  // run when registered and nothing is stored.
  explicit PendingUxRequests(bool runAtOnce) : runAtOnce_(runAtOnce) {}
  PendingUxRequests(const PendingUxRequests&) = delete;
  PendingUxRequests& operator=(const PendingUxRequests&) = delete;

  // Guards the table, and the UX state text its actions write.
  std::mutex& Lock() { return lock_; }

  // Stores action under the next id (the first is 0; the counter wraps at
  // 2^32), letting the oldest pending request go once kMaxPendingUxRequests
  // are pending, and returns the id. The caller holds Lock(). The action runs later
  // with Lock() held and must not register a request.
  uint32_t Register(std::function<void()> action);

  // Runs and removes the action of id; false when id is not pending.
  bool Complete(uint32_t id);

  // Ids still pending, in order (tests).
  size_t PendingCount();
  bool IsPending(uint32_t id);

 private:
  std::mutex lock_;
  // Guarded by lock_; at most kMaxPendingUxRequests. Ids are given in turn
  // (modulo 2^32), so the oldest is the one furthest behind nextId_.
  std::map<uint32_t, std::function<void()>> pending_;
  // Atomic so ids stay unique even for a caller that forgot the lock.
  std::atomic<uint32_t> nextId_{0};
  const bool runAtOnce_;
};

}  // namespace Kest::Client
