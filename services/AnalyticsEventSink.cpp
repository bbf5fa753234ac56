#include "services/AnalyticsEventSink.h"

#include <chrono>

#include "foundation/Logger.h"
#include "foundation/JsonEscape.h"

namespace Kest {

std::future<EventCollectorResult> TelvarEventSink::Send(const std::string& eventName,
                                                        const TelemetryEventData& data) {
  // One line per part; the caller's text cannot add lines or cut the record.
  std::string text = "Event Name: " + EscapeControlCharacters(eventName) + "\n";
  for (const auto& [key, value] : data) {
    text.append(EscapeControlCharacters(key))
        .append(": ")
        .append(EscapeControlCharacters(value))
        .push_back('\n');
  }
  // In full for the log file only: below the level the terminal shows.
  LogPrintf(kLogOkay, kLogDbg, "The following message is prepared to be sent to telvar:\n%s",
            text.c_str());
  if (collector_ == nullptr) {
    LogPrintf(kLogError, kLogDbg, "Failed to queue Telvar event.");
    std::promise<EventCollectorResult> lost;
    lost.set_value(EventCollectorResult(Failure(0, "Failed to queue Telvar event.")));
    return lost.get_future();
  }
  BindingProperty structure;
  structure.MakeStructure();
  for (const auto& [key, value] : data) structure[key] = value;
  std::future<EventCollectorResult> result =
      collector_->QueueEvent(eventName.c_str(), std::move(structure));
  if (result.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
    // Reading the result consumes the future.
    EventCollectorResult early = result.get();
    if (early.IsFailure()) {
      // Drops at the collector's bounds are logged there, not one by one.
      if (early.GetFailure().code != kEventDroppedAtBoundCode) {
        LogPrintf(kLogError, kLogDbg, "Failed to queue Telvar event.");
      }
      return result;
    }
    std::promise<EventCollectorResult> sent;
    sent.set_value(std::move(early));
    result = sent.get_future();
  }
  LogPrintf(kLogAlways, kLogDbg, "Queued Telvar event to be sent.");
  return result;
}

}  // namespace Kest
