// The table of requests the host made to the UX and keeps the action of until
// the UX acknowledges them by id (UX state and region-locale requests).
//
// Any thread. Registration needs the table's lock held by the caller (so a
// request's registration and its publication form one step); completion takes
// it itself and runs the action under it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace Kest::Client {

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
  // 2^32) and returns the id. The caller holds Lock(). The action runs later
  // with Lock() held and must not register a request.
  uint32_t Register(std::function<void()> action);

  // Runs and removes the action of id; false when id is not pending.
  bool Complete(uint32_t id);

  // Ids still pending, in order (tests).
  size_t PendingCount();
  bool IsPending(uint32_t id);

 private:
  std::mutex lock_;
  std::map<uint32_t, std::function<void()>> pending_;  // guarded by lock_
  // Atomic so ids stay unique even for a caller that forgot the lock.
  std::atomic<uint32_t> nextId_{0};
  const bool runAtOnce_;
};

}  // namespace Kest::Client
