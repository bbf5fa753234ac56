/*
 * Lets the fault handler name the guarded body that was running, through a thread-local pointer to
 * the innermost scope's text. Scopes nest: each saves the previous pointer and restores it on
 * destruction, so they must end in reverse order on their own thread.
 */
#include "foundation/GuardedThreadBody.h"

#include "foundation/StructuredExceptionReport.h"
#include "platform/FatalSignal.h"

namespace Kest::internal {
namespace {

// The extra text of the guarded body running on this thread, if any.
thread_local const std::string* t_guardedExtra = nullptr;

void OnFatalSignal(const Platform::FatalSignalRecord& signal) {
  const std::string* extra = t_guardedExtra;
  // A fault on a thread outside guarded bodies adds no report here.
  if (extra == nullptr) return;
  ExceptionRecord record;
  record.code = signal.exceptionCode;
  record.address = signal.exceptionAddress;
  LogStructuredExceptionReport(record, extra->c_str());
}

}  // namespace

GuardedBodyScope::GuardedBodyScope(const ThreadName& name)
    : extra_(FormatThreadName(name)), previous_(t_guardedExtra) {
  Platform::InstallFatalSignalHandler(OnFatalSignal);
  t_guardedExtra = &extra_;
}

GuardedBodyScope::~GuardedBodyScope() { t_guardedExtra = previous_; }

void GuardedBodyScope::ReportEscapedException() const {
  ExceptionRecord record;
  record.code = kCppExceptionCode;
  LogStructuredExceptionReport(record, extra_.c_str());
}

}  // namespace Kest::internal
