/*
 * Wraps a bare event name in a one-entry data map and hands it to the telemetry context.
 */
#include "kClient/core/NamedTelemetryEvent.h"

namespace Kest::Client {

std::future<EventCollectorResult> SendNamedTelemetryEvent(TelemetryEventContext& context,
                                                          const std::string& name) {
  return context.SendEvent("event", TelemetryEventData{{"event_name", name}});
}

}  // namespace Kest::Client
