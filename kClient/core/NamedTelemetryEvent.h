// Sending a telemetry event that carries only its name. Any thread that may
// use the event context.
#pragma once

#include <future>
#include <string>

#include "foundation/TelemetryEventContext.h"

namespace Kest::Client {

// Emits an event of kind "event" whose only value is "event_name" = name.
// Returns the context's future, which callers may drop at once.
std::future<EventCollectorResult> SendNamedTelemetryEvent(TelemetryEventContext& context,
                                                          const std::string& name);

}  // namespace Kest::Client
