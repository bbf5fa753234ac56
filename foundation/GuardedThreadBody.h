// The guarded runner of thread bodies: runs a callable so that a fault or an
// exception escaping it is first reported to the log with the thread's name,
// then continues to the next handler (the process's crash handling).
//
// Faults (SIGSEGV, SIGILL, SIGFPE) are caught by one process-wide handler that
// chains to the one installed before it; exceptions by catch (...), which
// rethrows. Used on the thread that runs the body.
#pragma once

#include <utility>

#include "foundation/Thread.h"

namespace Kest {
namespace internal {

// Marks the calling thread as running a guarded body for its lifetime, so the
// fault handler reports with the body's thread name.
class GuardedBodyScope {
 public:
  explicit GuardedBodyScope(const ThreadName& name);
  ~GuardedBodyScope();
  GuardedBodyScope(const GuardedBodyScope&) = delete;
  GuardedBodyScope& operator=(const GuardedBodyScope&) = delete;

  // Logs the report of a C++ exception escaping the body.
  void ReportEscapedException() const;

 private:
  std::string extra_;  // FormatThreadName of the body's name
  const std::string* previous_;
};

}  // namespace internal

// Runs callable() and returns what it returns.
template <class Callable>
decltype(auto) RunGuardedThreadBody(const ThreadName& name, Callable&& callable) {
  internal::GuardedBodyScope scope(name);
  try {
    return std::forward<Callable>(callable)();
  } catch (...) {
    scope.ReportEscapedException();
    throw;
  }
}

}  // namespace Kest
