/*
 * Fills four Application seams with callables that forward to the performance functions. None
 * captures anything, so the seams can outlive this call.
 */
#include "kClient/PerformanceSeams.h"

#include "kClient/api/PerformanceModule.h"
#include "services/CrashReportLog.h"
#include "services/HardwareMetrics.h"

namespace Kest::Client {

void InstallPerformanceSeams(Application::Seams& seams) {
  seams.StartPerformanceModule = [](Application& app) { StartPerformanceModule(&app.Server()); };
  seams.CollectHardwarePerformanceMetrics = [](Application&) {
    TelemetryEventData metrics;
    // The Kest:: qualifier reaches the outer namespace's function; true asks for the full report.
    Kest::CollectHardwarePerformanceMetrics(metrics, true);
    return metrics;
  };
  seams.FormatProcessMemory = [] { return ProcessMemoryText(); };
  seams.FormatProcessInfo = [] { return ProcessInfoText(); };
}

}  // namespace Kest::Client
