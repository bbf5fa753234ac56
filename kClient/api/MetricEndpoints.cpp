/*
 * Stores callers' metric values and passes callers' log files on to the crash report. Both
 * functions return nothing: a refusal shows only as a warning in the log, with the caller's text
 * cut and escaped by Shown.
 */
#include "kClient/api/MetricEndpoints.h"

#include "foundation/Logger.h"
#include "kClient/process/CrashReporter.h"
#include "foundation/JsonEscape.h"
#include "services/MetricsSystem.h"

namespace Kest::Client {
namespace {

// How much of a refused path or name the log line shows.
constexpr size_t kShownPathBytes = 260;

// A caller's text as a refusal's log line shows it: one line, cut.
std::string Shown(const std::string& text) {
  // Cut before escaping, so the result can exceed 260 bytes when control characters expand.
  return EscapeControlCharacters(text.substr(0, kShownPathBytes));
}

}  // namespace

void AddOrUpdateMetric(MetricsSystem& metrics, const std::string& group, const std::string& object,
                       const std::string& name, uint64_t value) {
  // Group "a", object "b" and name "c" give "a.b.c"; the two dots count towards the 256-byte
  // limit, and a name of exactly 256 bytes is accepted.
  const std::string fullName = group + "." + object + "." + name;
  Metric* metric = nullptr;
  if (fullName.size() <= kMaxMetricNameBytes) {
    metric = metrics.Find(fullName);
    if (metric == nullptr) {
      // A metric that Register refuses still belongs to this function and is released. The second
      // Find then returns the one in the registry, or null when it was full.
      Metric* made = MakeValueMetric(fullName);
      // Added meanwhile, or the registry is full.
      if (!metrics.Register(fullName, made)) made->release(made);
      metric = metrics.Find(fullName);
    }
  }
  if (metric == nullptr) {
    LogPrintf(kLogWarn, kLogGen,
              "AddOrUpdateMetric: '%s' is not stored: at most %zu metrics of names up to %zu "
              "bytes are kept",
              Shown(fullName).c_str(), kMaxMetrics, kMaxMetricNameBytes);
    return;
  }
  metric->value.store(value);
}

void AddCrashReportLog(const std::string& logFilePath, const std::string& logsFolder) {
  const CallerCrashLog outcome = AddCrashReportLogFromCaller(logFilePath, logsFolder);
  if (outcome == CallerCrashLog::kStored) return;
  if (outcome == CallerCrashLog::kTooMany) {
    LogPrintf(kLogWarn, kLogGen,
              "AddCrashReportLog: '%s' is not stored: callers may add at most %zu logs",
              Shown(logFilePath).c_str(), kMaxCallerCrashLogs);
    return;
  }
  LogPrintf(kLogWarn, kLogGen,
            "AddCrashReportLog: '%s' is not stored: only a path under %s is attached",
            Shown(logFilePath).c_str(), logsFolder.c_str());
}

}  // namespace Kest::Client
