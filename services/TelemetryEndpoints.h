// The handlers of the telemetry endpoints of the local API:
//   POST /telemetry/v1/events/{eventType}
//   POST /telemetry/v1/common-data/{key}
//   GET  /telemetry/v1/application-start-time
//   POST /telemetry/v1/events-with-perf-info/{eventType}
// They run on the telemetry module's dispatcher thread.
#pragma once

#include <cstdint>
#include <string>

#include "remoting/binding/BindingProperty.h"
#include "services/TelemetrySender.h"

namespace Kest {

// The members of a structure as texts: a text as it is, any other value as
// its compact JSON (5 gives 5, true gives true). Anything but a structure
// gives no members.
TelemetryEventData EventDataToStrings(const BindingProperty& eventData);

void TelemetryPostEvent(TelemetrySender& sender, const std::string& eventType,
                        const BindingProperty& eventData);
// As TelemetrySender::SetCommonData: a refusal's code is the HTTP status.
Failure TelemetryPostCommonData(TelemetrySender& sender, const std::string& key,
                                const std::string& value);
uint64_t TelemetryGetApplicationStartTime(const TelemetrySender& sender);
void TelemetryPostEventWithPerfInfo(TelemetrySender& sender, const std::string& eventType,
                                    const BindingProperty& eventData);

}  // namespace Kest
