/*
 * Turns telemetry API requests into calls on the sender. Event data is first flattened into name
 * and text pairs, while common data and the start time pass straight through. No state is kept
 * here.
 */
#include "services/TelemetryEndpoints.h"

#include "remoting/binding/JsonWriter.h"

namespace Kest {

TelemetryEventData EventDataToStrings(const BindingProperty& eventData) {
  TelemetryEventData out;
  const BindingMembers* members = eventData.Members();
  // Null means the value is no structure; the event is still sent, only without data of its own.
  if (members == nullptr) return out;
  out.reserve(members->size());
  for (const auto& [name, value] : *members) {
    // A string skips WriteJson, which would add quotes and escapes to it.
    out.emplace(name->text,
                value.IsString() ? value.AsString() : WriteJson(value, nullptr, nullptr));
  }
  return out;
}

void TelemetryPostEvent(TelemetrySender& sender, const std::string& eventType,
                        const BindingProperty& eventData) {
  sender.CommonData().SendEvent(eventType, EventDataToStrings(eventData));
}

Failure TelemetryPostCommonData(TelemetrySender& sender, const std::string& key,
                                const std::string& value) {
  return sender.SetCommonData(key, value);
}

uint64_t TelemetryGetApplicationStartTime(const TelemetrySender& sender) {
  return static_cast<uint64_t>(sender.ApplicationStartTime());
}

void TelemetryPostEventWithPerfInfo(TelemetrySender& sender, const std::string& eventType,
                                    const BindingProperty& eventData) {
  sender.SendEventWithPerfInfo(eventType, EventDataToStrings(eventData));
}

}  // namespace Kest
