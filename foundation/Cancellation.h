// A cooperative cancellation flag: one thread cancels, long operations poll
// it between steps and end with a failure once it is set. Any thread may use
// it; the flag carries no data with it.
#pragma once

#include <atomic>

namespace Kest {

class CancellationToken {
 public:
  // Sets the flag; returns whether it was already set.
  bool Cancel() { return cancelled_.exchange(true); }
  bool IsCancelled() const { return cancelled_.load(); }

 private:
  std::atomic<bool> cancelled_{false};
};

}  // namespace Kest
