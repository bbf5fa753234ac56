// TelemetryEventSink: where a telemetry event goes once its common values
// are merged in (the host's event collector, or a recorder in tests). Which
// threads may send is the implementation's to say.
#pragma once

#include <future>
#include <string>
#include <unordered_map>
#include <variant>

#include "foundation/Failure.h"

namespace Kest {

// Event data between context and sink: key to value text, no order.
using TelemetryEventData = std::unordered_map<std::string, std::string>;

// Success (no value) or a failure with code 0 and a literal message.
using EventCollectorResult = MaybeType<Failure, std::monostate>;

class TelemetryEventSink {
 public:
  virtual ~TelemetryEventSink() = default;

  // Hands on the event under its full name; the future holds the outcome of
  // its delivery (an empty future: no outcome will come).
  virtual std::future<EventCollectorResult> Send(const std::string& eventName,
                                                 const TelemetryEventData& data) = 0;
};

}  // namespace Kest
