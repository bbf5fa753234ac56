#include "kClient/PerformanceSeams.h"

#include "kClient/PerformanceStandIn.h"

namespace Kest::Client {

void InstallPerformanceSeams(Application::Seams& seams) {
  seams.StartPerformanceModule = [](Application& app) { StartPerformanceModule(&app.Server()); };
  seams.CollectHardwarePerformanceMetrics = [](Application&) {
    TelemetryEventData metrics;
    CollectHardwarePerformanceMetrics(metrics, true);
    return metrics;
  };
  seams.FormatProcessMemory = [] { return FormatProcessMemory(); };
  seams.FormatProcessInfo = [] { return FormatProcessInfo(); };
}

}  // namespace Kest::Client
