// Reporting damaged data found at start-up or at the end of a run: the
// "corrupt_data" event, an error line, a message box for the user and, in a
// legacy installation, a relaunch of the root executable for a soft repair.
// Main thread.
#pragma once

#include <span>
#include <string>

#include "kClient/ux/LegacyMessageBox.h"
#include "kClient/settings/ProductIdentity.h"
#include "kClient/update/VersionLauncher.h"

namespace Kest {
class TelemetryEventContext;
}  // namespace Kest

namespace Kest::Client {

// The event type, without the sender's prefix.
inline constexpr const char* kCorruptDataEvent = "corrupt_data";

// Sends "corrupt_data" with "event_name" (nothing when `telemetry` is null),
// logs "Corrupt data found: <name>" as an error, shows the corrupt-data box
// unless headless, and in legacy mode marks the switch's folder for
// recovery and starts the root executable without the "--release"
// arguments; a failed start is the fatal report "ALE-288833B8".
void ReportCorruptData(TelemetryEventContext* telemetry, bool legacyMode, const char* eventName,
                       bool headless, const ProductIdentity& identity,
                       std::span<const std::string> arguments,
                       const DeadMansSwitch& deadMansSwitch);

// The box "Data is corrupt." whose text says a repair starts (legacy mode)
// or may be needed, in the current legacy-text locale. A text that is
// missing or cannot be converted is fatal ("ALE-36D9FF64".."67").
void ShowCorruptDataMessage(bool legacyMode, LegacyTextSource texts);
void ShowCorruptDataMessage(bool legacyMode);

}  // namespace Kest::Client
