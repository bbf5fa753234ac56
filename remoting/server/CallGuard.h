// CallGuard: the gate in front of a plugin's code. Every call into the
// plugin (its remoting handlers, streamed-body reads, callbacks the host
// holds for it) runs inside a Scope; Disable waits until none is in flight
// and shuts the gate, so the plugin can be unloaded while calls arrive.
// GuardedCallback is one C callback of a plugin behind such a guard.
//
// Any thread. Calls enter and leave through one atomic word without a lock
// (so calls on many threads do not queue behind each other); the mutex and
// condition variable serve only Disable's wait. Plugin code always runs
// outside the mutex.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace Kest {

class CallGuard {
 public:
  CallGuard() = default;
  CallGuard(const CallGuard&) = delete;
  CallGuard& operator=(const CallGuard&) = delete;

  // Counts one call in flight for its lifetime; Active tells whether the
  // gate was open when it started (then the call may go into the plugin).
  class Scope {
   public:
    explicit Scope(CallGuard& guard) : guard_(guard), active_(guard.Enter()) {}
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    ~Scope() { guard_.Leave(); }
    bool Active() const { return active_; }

   private:
    CallGuard& guard_;
    bool active_;
  };

  // Waits until no call is in flight, then shuts the gate for good. A call
  // that started before (even while Disable waits) runs to its end first.
  void Disable();
  bool Enabled() const;

 private:
  // One more call in flight; whether the gate is open.
  bool Enter();
  // One call fewer; wakes Disable when none is left.
  void Leave();

  // Bit 0: the gate is shut (set once, by Disable when no call is in
  // flight); the bits above: calls in flight, 2 per call. Every change is
  // sequentially consistent, so a Leave that empties the count either comes
  // before Disable's check or sees disabling_ set and wakes it.
  std::atomic<uint32_t> state_{0};
  // Set by Disable before it first checks state_.
  std::atomic<bool> disabling_{false};
  std::condition_variable idle_;
  std::mutex mutex_;
};

// The state a plugin's functions and streamed bodies share: the same gate.
using BindingModuleState = CallGuard;

// One C callback of a plugin: function(context, a, b, c) -> nonzero for
// true, with an optional release(context) run when the callback is dropped.
// Both run only while the guard is open.
template <typename A, typename B, typename C>
class GuardedCallback {
 public:
  using Function = uint8_t (*)(void* context, A a, B b, C c);
  using Release = void (*)(void* context);

  GuardedCallback(Function function, void* context, Release release,
                  std::shared_ptr<CallGuard> guard)
      : function_(function), context_(context), release_(release), guard_(std::move(guard)) {}
  GuardedCallback(const GuardedCallback&) = delete;
  GuardedCallback& operator=(const GuardedCallback&) = delete;

  // Calls the plugin when the guard is open; false when it is shut or the
  // function is null.
  bool Call(A a, B b, C c) {
    CallGuard::Scope scope(*guard_);
    if (!scope.Active() || function_ == nullptr) return false;
    return function_(context_, a, b, c) != 0;
  }

  // Releases the context once: only while the guard is open, since a shut
  // guard means the plugin's code may be gone.
  ~GuardedCallback() {
    if (release_ == nullptr) return;
    CallGuard::Scope scope(*guard_);
    if (scope.Active()) release_(context_);
  }

  const std::shared_ptr<CallGuard>& Guard() const { return guard_; }

 private:
  Function function_;
  void* context_;
  Release release_;
  std::shared_ptr<CallGuard> guard_;
};

}  // namespace Kest
