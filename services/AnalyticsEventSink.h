// TelvarEventSink: logs a telemetry event and queues it into the event
// collector. It takes no lock of its own; the collector's queue is
// thread-safe.
#pragma once

#include <future>
#include <string>
#include <unordered_map>

#include "foundation/TelemetryEventSink.h"
#include "services/EventCollector.h"

namespace Kest {

class TelvarEventSink : public TelemetryEventSink {
 public:
  // `collector` is borrowed and may be null (the collector failed to start):
  // events are then logged as lost and not queued.
  explicit TelvarEventSink(EventCollector* collector) : collector_(collector) {}

  // Logs the event, queues it as a structure of text members and returns
  // the collector's future. When the collector refused the event at once
  // the failure is logged (unless it was dropped at the collector's
  // bounds, which the collector logs) and the returned future is empty.
  // Without a collector: the failure is logged and the future holds it.
  std::future<EventCollectorResult> Send(const std::string& eventName,
                                         const TelemetryEventData& data) override;

 private:
  EventCollector* collector_;
};

}  // namespace Kest
