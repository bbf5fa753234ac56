// A telemetry sink that records every event it is handed, for the tests of
// any layer that sends telemetry.
#pragma once

#include <future>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "foundation/TelemetryEventSink.h"

namespace Kest::TelemetryTesting {

class RecordingSink : public TelemetryEventSink {
 public:
  std::future<EventCollectorResult> Send(const std::string& eventName,
                                         const TelemetryEventData& data) override {
    std::lock_guard<std::mutex> lock(mutex);
    events.emplace_back(eventName, data);
    return {};
  }
  std::mutex mutex;
  std::vector<std::pair<std::string, TelemetryEventData>> events;
};

}  // namespace Kest::TelemetryTesting
