#include "kClient/api/MetricEndpoints.h"

#include "foundation/Logger.h"
#include "kClient/process/CrashReporter.h"
#include "foundation/JsonEscape.h"
#include "services/MetricsSystem.h"

namespace Kest::Client {
namespace {

// How much of a refused path the log line shows.
constexpr size_t kShownPathBytes = 260;

}  // namespace

void AddOrUpdateMetric(MetricsSystem& metrics, const std::string& group, const std::string& object,
                       const std::string& name, uint64_t value) {
  const std::string fullName = group + "." + object + "." + name;
  Metric* metric = metrics.Find(fullName);
  if (metric == nullptr) {
    Metric* made = MakeValueMetric(fullName);
    if (!metrics.Register(fullName, made)) made->release(made);  // added meanwhile
    metric = metrics.Find(fullName);
  }
  if (metric != nullptr) metric->value.store(value);
}

void AddCrashReportLog(const std::string& logFilePath, const std::string& logsFolder) {
  if (AddCrashReportLogFromCaller(logFilePath, logsFolder)) return;
  const std::string shown = EscapeControlCharacters(logFilePath.substr(0, kShownPathBytes));
  LogPrintf(kLogWarn, kLogGen,
            "AddCrashReportLog: '%s' is not stored: only a path under %s is attached",
            shown.c_str(), logsFolder.c_str());
}

}  // namespace Kest::Client
