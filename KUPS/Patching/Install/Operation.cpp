/*
 * Settles an operation's outcome once and sends its record when a stage ends with the outcome
 * known. SetOutcome therefore has to be called while a StatStage is still alive, or the record
 * waits for the next stage to end.
 */
#include "KUPS/Patching/Install/Operation.h"

#include "foundation/FatalReport.h"

namespace Kest::KUPS::Patching {

void StatReporter::SetOutcome(const CodedError* error, bool executed, bool flag) {
  // The first outcome wins: after Failed, a later call without an error does not turn it into
  // Succeeded.
  if (mOutcome != StatOutcome::None) return;
  if (error != nullptr) {
    mOutcome = error->code == ToCode(PatchResult::Cancelled) ? StatOutcome::Cancelled
                                                             : StatOutcome::Failed;
  } else if (executed) {
    mOutcome = flag ? StatOutcome::SucceededFlagged : StatOutcome::Succeeded;
  }
}

StatStage::StatStage(StatReporter* reporter, const char* stage) : mReporter(reporter) {
  if (mReporter != nullptr) mReporter->BeginStage(stage);
}

StatStage::~StatStage() {
  if (mReporter == nullptr) return;
  mReporter->EndStage();
  if (mReporter->GetOutcome() != StatOutcome::None && !mReporter->IsSent()) {
    mReporter->MarkSent();
    mReporter->Send();
  }
}

NullStatReporter::~NullStatReporter() {
  if (mOutcome == StatOutcome::None) FatalAssertionFailure("ALE-4A32FD7A");
  if (!mSent) FatalAssertionFailure("ALE-4A32FD7B");
}

}  // namespace Kest::KUPS::Patching
