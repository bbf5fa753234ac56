// Process performance figures for the host's run, read from /proc, until the
// system-information subsystem supplies its survey and samplers.
//
// StartPerformanceModule begins tracking this process; the report adds its
// processor and memory use since then under "perf.primary." names and, in
// full, what /proc and /sys tell of the machine under "hw." names. Called on
// the main thread; the report may also be read from other threads.
#pragma once

#include <string>

#include "services/TelemetrySampler.h"

namespace Kest {
class BindingRegistry;
}

namespace Kest::Client {

// Starts tracking this process (the reference point of the processor
// averages). Once per process; later calls do nothing. The registry (may be
// null) gets no endpoints from this stand-in.
void StartPerformanceModule(BindingRegistry* registry);

// Adds, keeping values already present: "perf.primary.sysavg", "cpuavg" and
// "memoryuse" (with `full` also "memorypvt", "memorypaged",
// "memorypagedpeak") once tracking started; with `full` the machine's
// "hw.cpu.description", "hw.cpu.speed", "hw.system.manufacturer",
// "hw.system.model" where readable, "hw.memory.total" (MiB) and the four
// display sizes (always present, empty here).
void CollectHardwarePerformanceMetrics(MetricTextMap& metrics, bool full);

}  // namespace Kest::Client
