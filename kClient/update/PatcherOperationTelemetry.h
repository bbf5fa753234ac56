// The record of one chunk-patcher operation (self-update, self-repair, game
// repair) that the client patcher sends once the operation has ended. A pure
// function of what the operation saw; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/Failure.h"
#include "patcher/ProgressAggregator.h"
#include "services/AnalyticsEventSink.h"

namespace Kest {
class TelemetryEventContext;
}  // namespace Kest

namespace Kest::Client {

// What an operation works on.
inline constexpr int32_t kPatcherOperationClient = 0;
inline constexpr int32_t kPatcherOperationGame = 1;

// The event type, without the sender's prefix.
inline constexpr const char* kPatcherOperationEvent = "kups__patcher_operation";

struct PatcherOperation {
  int32_t kind = kPatcherOperationClient;
  bool repair = false;
  // The manifest URL the operation was given; empty for the published one.
  std::string_view manifestUrl;
  std::string_view patchline;
  std::string_view locale;
  // Steady-clock nanoseconds. `downloadFinishedAt` 0: not reached, the finish
  // time stands in for it.
  int64_t startedAt = 0;
  int64_t finishedAt = 0;
  int64_t downloadFinishedAt = 0;
  // The progress record the patcher copied last; none without progress
  // (a headless run).
  std::optional<ProgressState> progress;
};

// The leading hexadecimal digits of the URL's last "/"-separated part as
// sixteen upper-case digits; "0000000000000000" when there are none.
std::string ReleaseIdText(std::string_view manifestUrl);

// The record's fields. `result` without a message is a success. The
// failure's named properties are added under their own names but never
// replace a field of the record.
TelemetryEventData MakePatcherOperationRecord(const PatcherOperation& operation,
                                              const Failure& result);

// Sends the record as kPatcherOperationEvent. Never fails the caller.
void SendPatcherOperationTelemetry(TelemetryEventContext& telemetry,
                                   const PatcherOperation& operation, const Failure& result);

}  // namespace Kest::Client
