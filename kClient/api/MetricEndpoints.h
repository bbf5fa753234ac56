// What the host's metric and crash-report log endpoints do, apart from the
// Application that forwards to them: a named 64-bit client metric in the
// metrics system, and a caller's log file added to the crash report's
// attachments. Both run on the main thread; the metric's value is written
// and sampled atomically.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Kest {
class MetricsSystem;
}

namespace Kest::Client {

// The longest name (group.object.name) a caller's metric may have; metric
// names are a few dozen bytes.
inline constexpr size_t kMaxMetricNameBytes = 256;

// Sets the metric group + "." + object + "." + name (no escaping) to value,
// creating and adding it on first use. A longer name than
// kMaxMetricNameBytes, or a new one once the registry holds kMaxMetrics, is
// logged at WARN and not stored. Never fails the call.
void AddOrUpdateMetric(MetricsSystem& metrics, const std::string& group, const std::string& object,
                       const std::string& name, uint64_t value);

// Adds a caller's log file to the crash report when it is an absolute path
// without ".." under logsFolder and callers added fewer than
// kMaxCallerCrashLogs (see AddCrashReportLogFromCaller); any other path is
// logged at WARN and not stored. Never fails the call.
void AddCrashReportLog(const std::string& logFilePath, const std::string& logsFolder);

}  // namespace Kest::Client
