// The performance sampler as the telemetry sender uses it: a window of
// process figures that is restarted and reported.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

namespace Kest {

// Metric name to value text; inserting a present name keeps its value.
using MetricTextMap = std::unordered_map<std::string, std::string>;

class IPerformanceSampler {
 public:
  virtual ~IPerformanceSampler() = default;
  // Starts a new measurement window.
  virtual void Restart(uint32_t sampleLength, uint32_t sampleCount) = 0;
  // Adds the current window's figures under "perf.primary." and
  // "perf.secondary." names.
  virtual void Report(MetricTextMap& metrics, bool full) = 0;
};

}  // namespace Kest
