// What the host's metric and crash-report log endpoints do, apart from the
// Application that forwards to them: a named 64-bit client metric in the
// metrics system, and a caller's log file added to the crash report's
// attachments. Both run on the main thread; the metric's value is written
// and sampled atomically.
#pragma once

#include <cstdint>
#include <string>

namespace Kest {
class MetricsSystem;
}

namespace Kest::Client {

// Sets the metric group + "." + object + "." + name (no escaping) to value,
// creating and adding it on first use.
void AddOrUpdateMetric(MetricsSystem& metrics, const std::string& group, const std::string& object,
                       const std::string& name, uint64_t value);

// Adds a caller's log file to the crash report when it is an absolute path
// without ".." under logsFolder (see AddCrashReportLogFromCaller); any other
// path is logged at WARN and not stored. Never fails the call.
void AddCrashReportLog(const std::string& logFilePath, const std::string& logsFolder);

}  // namespace Kest::Client
