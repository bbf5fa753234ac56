/*
 * Records corrupt data in telemetry and the log, shows a message box unless headless, and in
 * legacy mode then launches a soft repair. Recording comes first, so the finding is kept even if
 * the launch fails and ends in FatalAssertionFailure.
 */
#include "kClient/update/CorruptDataReport.h"

#include "KUPS/Common/KupsErrors.h"
#include "foundation/ErrorChain.h"
#include "foundation/FatalReport.h"
#include "foundation/Logger.h"
#include "foundation/TelemetryEventContext.h"

namespace Kest::Client {

void ShowCorruptDataMessage(bool legacyMode, LegacyTextSource texts) {
  ShowLegacyMessageBox(0xE1E90009, legacyMode ? 0xE1E90008 : 0xE1E90007,
                       {"ALE-36D9FF64", "ALE-36D9FF65", "ALE-36D9FF66", "ALE-36D9FF67"}, texts);
}

// Uses the KUPS error texts; the other overload lets the caller supply its own source.
void ShowCorruptDataMessage(bool legacyMode) {
  ShowCorruptDataMessage(legacyMode, KUPS::GetKupsErrorText);
}

void ReportCorruptData(TelemetryEventContext* telemetry, bool legacyMode, const char* eventName,
                       bool headless, const ProductIdentity& identity,
                       std::span<const std::string> arguments,
                       const DeadMansSwitch& deadMansSwitch) {
  if (telemetry != nullptr) telemetry->SendEvent(kCorruptDataEvent, {{"event_name", eventName}});
  LogPrintf(kLogError, kLogDbg, "Corrupt data found: %s", eventName);
  if (!headless) ShowCorruptDataMessage(legacyMode);
  if (!legacyMode) return;
  // A null result means there is no error to report; otherwise the whole error chain goes into the
  // fatal report.
  if (std::unique_ptr<CodedError> error =
          LaunchSoftRepair(identity, arguments, deadMansSwitch.tagDirectory)) {
    const std::string chain = ErrorChainText(*error);
    FatalAssertionFailure("ALE-288833B8", chain.c_str());
  }
}

}  // namespace Kest::Client
