/*
 * Gathers the sampler's figures and the survey's records as texts under fixed metric names. The
 * global sampler reports first, and a report that is not full ends there. Otherwise a
 * SurveyFigures is filled from the SysInfo and handed to the mapping step, which adds names
 * without replacing present ones, so a name the sampler has already written wins.
 */
#include "services/HardwareMetrics.h"

#include <cstdlib>
#include <map>

#include "services/PerformanceSampler.h"
#include "services/SysInfo.h"

namespace Kest {
namespace {

// A null converter means the survey's text is copied unchanged.
struct HardwareMetricMapping {
  std::string (*converter)(const std::string&);
  const char* metricName;
  const char* surveyKey;
};

constexpr HardwareMetricMapping kMappings[] = {
    {nullptr, "hw.graphics.directx", "mDirectXVersionLongEnglish"},
    {nullptr, "hw.system.manufacturer", "mSystemManufacturerEnglish"},
    {nullptr, "hw.system.model", "mSystemModelEnglish"},
    {nullptr, "hw.cpu.description", "mProcessorEnglish"},
    {nullptr, "hw.graphics.modelVersion1", "mDescription00"},
    {nullptr, "hw.graphics.driverVersion1", "mDriverVersion00"},
    {BytesTextToMiBText, "hw.graphics.memory1", "mDisplayMemoryEnglish00"},
    {nullptr, "hw.graphics.modelVersion2", "mDescription01"},
    {nullptr, "hw.graphics.driverVersion2", "mDriverVersion01"},
    {BytesTextToMiBText, "hw.graphics.memory2", "mDisplayMemoryEnglish01"},
};

}  // namespace

// The division runs in double and is narrowed to float only at the end: "1572864" gives 1.5 before
// formatting. strtoll clamps a number too large for long long instead of wrapping.
std::string BytesTextToMiBText(const std::string& text) {
  const long long value = std::strtoll(text.c_str(), nullptr, 10);
  return FormatMetricValue(float(double(value) / 1048576.0));
}

void AddSurveyMetrics(MetricTextMap& metrics, const SurveyFigures& figures) {
  // Holds views into figures.pairs, so the pairs must not change while this map is in use.
  // Assigning through the index lets a later pair replace an earlier one of the same key.
  std::map<std::string_view, std::string_view> values;
  for (const auto& [key, value] : figures.pairs) values[key] = value;
  for (const HardwareMetricMapping& mapping : kMappings) {
    const auto found = values.find(mapping.surveyKey);
    // A mapped key the survey lacks adds no name at all, unlike the display sizes below.
    if (found == values.end()) continue;
    const std::string value(found->second);
    metrics.emplace(mapping.metricName, mapping.converter ? mapping.converter(value) : value);
  }
  metrics.emplace("hw.cpu.speed", std::to_string(figures.measuredMhz));
  metrics.emplace("hw.cpu.sseversion", std::to_string(figures.instructionSetLevel));
  const struct {
    const char* name;
    const char* key;
  } sizes[] = {{"hw.graphics.displaywidth1", "mWidth00"},
               {"hw.graphics.displayheight1", "mHeight00"},
               {"hw.graphics.displaywidth2", "mWidth01"},
               {"hw.graphics.displayheight2", "mHeight01"}};
  for (const auto& size : sizes) {
    const auto found = values.find(size.key);
    metrics.emplace(size.name, found != values.end() ? std::string(found->second) : std::string());
  }
  // The shift drops any part of a MiB: 1572864 bytes give "1".
  metrics.emplace("hw.memory.total", std::to_string(figures.physicalMemory >> 20));
}

void CollectHardwarePerformanceMetrics(MetricTextMap& metrics, bool full, const SysInfo& info) {
  GlobalPerformanceSampler().Report(metrics, full);
  if (!full) return;
  SurveyFigures figures;
  // Nothing before the survey has finished writing its records.
  info.AppendHardwareKeyValues(figures.pairs);
  figures.measuredMhz = info.GetMeasuredCpuMhz();
  figures.instructionSetLevel = GetInstructionSetLevel();
  figures.physicalMemory = info.GetPhysicalMemory();
  AddSurveyMetrics(metrics, figures);
}

void CollectHardwarePerformanceMetrics(MetricTextMap& metrics, bool full) {
  CollectHardwarePerformanceMetrics(metrics, full, SysInfo::Global());
}

}  // namespace Kest
