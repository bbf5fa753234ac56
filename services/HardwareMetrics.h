// The "hw." and "perf." metric texts of the host's hardware report: the
// performance samplers' figures and the survey's records under fixed names.
// Read by the shut-down telemetry event and the system-information module's
// summary.
#pragma once

#include <cstdint>
#include <string>

#include "services/HardwareKeyValues.h"
#include "services/TelemetrySampler.h"

namespace Kest {

class SysInfo;

// The MiB of a text's leading decimal integer (blanks and a sign allowed; 0
// without digits), in metric notation: "4294967296" gives "4096.000".
std::string BytesTextToMiBText(const std::string& text);

// What the survey names of the report are made of.
struct SurveyFigures {
  HardwareKeyValueList pairs;  // the survey's records, in list order
  int32_t measuredMhz = 0;
  int32_t instructionSetLevel = 0;
  uint64_t physicalMemory = 0;  // bytes
};

// Adds the survey names: the mapped record keys (the last pair of a key
// counts), "hw.cpu.speed", "hw.cpu.sseversion", the four display sizes
// (empty when absent) and "hw.memory.total" (MiB). Present names keep
// their values.
void AddSurveyMetrics(MetricTextMap& metrics, const SurveyFigures& figures);

// The global sampler's report, then, with `full`, the survey names of
// `info` (the record names only once its survey is ready; the physical
// memory may wait for the survey, up to 4000 ms).
void CollectHardwarePerformanceMetrics(MetricTextMap& metrics, bool full, const SysInfo& info);
// The same over the process's survey.
void CollectHardwarePerformanceMetrics(MetricTextMap& metrics, bool full);

}  // namespace Kest
