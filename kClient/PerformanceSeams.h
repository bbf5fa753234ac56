// Puts the performance module (PerformanceModule.h) into the Application's
// run: its start, the "hardware_performance" values and the two process
// texts logged at the end of a run.
#pragma once

#include "kClient/Application.h"

namespace Kest::Client {

// Replaces the seams StartPerformanceModule (with the server as registry),
// CollectHardwarePerformanceMetrics (the full report), FormatProcessMemory
// and FormatProcessInfo. Call before constructing the Application.
void InstallPerformanceSeams(Application::Seams& seams);

}  // namespace Kest::Client
