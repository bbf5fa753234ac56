// Performance samplers: for every tracked process a processor-time window
// and four memory figures, reported as metric texts. Every registered
// sampler tracks every registered process; the host's main loop samples the
// registered samplers once a second.
//
// One recursive mutex (PerformanceSamplerLock) guards RegisteredSamplers and
// every sampler's state: each operation here takes it, so the telemetry
// jobs' Report and Restart may run while the main thread registers and
// samples. A caller that keeps a ProcessCounters reference holds the lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "services/CpuWindow.h"
#include "services/TelemetrySampler.h"

namespace Kest {

// What a sampler keeps for one process.
struct ProcessCounters {
  CpuWindow cpu;
  float workingSetMiB = 0;
  float pagedPoolMiB = 0;
  float peakPagedPoolMiB = 0;
  float privateMiB = 0;

  // Initialises the window and reads the four memory figures; a figure that
  // reads 0 leaves its field as it was.
  void Init(uint32_t processId, uint32_t slotCount);
};

class PerformanceSampler : public IPerformanceSampler {
 public:
  PerformanceSampler(uint32_t sampleCount, uint32_t sampleLength);
  // Leaves RegisteredSamplers (first occurrence), under the lock.
  ~PerformanceSampler() override;
  PerformanceSampler(const PerformanceSampler&) = delete;
  PerformanceSampler& operator=(const PerformanceSampler&) = delete;

  // Stores both settings, notes the time and re-initialises every window
  // with sampleCount slots (memory figures read again).
  void Restart(uint32_t sampleLength, uint32_t sampleCount) override;
  // Adds "perf.primary." names for this process and summed "perf.secondary."
  // names for the others: "sysavg" (primary only), "cpuavg", "memoryuse",
  // and with `full` "memorypvt", "memorypaged", "memorypagedpeak". Present
  // names keep their values. The sampler is not changed.
  void Report(MetricTextMap& metrics, bool full) override;

  // The state below is guarded by PerformanceSamplerLock().
  std::map<uint32_t, ProcessCounters> processes;
  uint32_t sampleCount;   // slots per window; 0 also stops periodic sampling
  uint32_t sampleLength;  // seconds between periodic samples
  uint32_t lastSampleTime = 0;  // elapsed milliseconds (low 32 bits)
};

// The lock of every sampler and of RegisteredSamplers.
std::recursive_mutex& PerformanceSamplerLock();

// The global sampler (20 slots, 6 seconds); not registered until the
// performance module starts.
PerformanceSampler& GlobalPerformanceSampler();

// The registered samplers in order (non-owning). Guarded by the lock.
std::vector<PerformanceSampler*>& RegisteredSamplers();

// Appends a sampler to RegisteredSamplers (the performance module's start
// does this for the global sampler).
void RegisterSampler(PerformanceSampler* sampler);

// A new registered sampler (no slots, no sampling) tracking every process
// of the global sampler. The caller owns it.
std::unique_ptr<PerformanceSampler> CreatePerformanceSampler();

// Most processes a sampler tracks besides this one: each costs a window of
// sampleCount samples and a read of /proc at every sample.
inline constexpr size_t kMaxTrackedProcesses = 64;

// Adds the process to every registered sampler that does not track it.
// False, and nothing added, when one of them tracks kMaxTrackedProcesses
// other processes already.
bool RegisterPerformanceProcess(uint32_t processId);

// True while the process runs; 0 (this process to the samplers) and this
// process's id always do.
bool PerformanceProcessRunning(uint32_t processId);

// The global sampler's entry for the process, added when absent. The
// caller holds PerformanceSamplerLock() while it uses the entry.
ProcessCounters& GetGlobalProcessCounters(uint32_t processId);

// Samples every registered sampler whose interval has passed. A process
// that can no longer be read and no longer runs is dropped from every
// registered sampler.
void SampleRegisteredSamplers();

// The value in fixed notation with three decimals ("12.500").
std::string FormatMetricValue(float value);

// Replaces the clock (milliseconds since start) and the memory figures
// (GetMemoryCounter) of the samplers; null restores them. Tests only.
using SamplerClock = double (*)();
using MemoryCounterSource = uint64_t (*)(uint32_t processId, uint32_t index);
void SetSamplerClockForTesting(SamplerClock clock);
void SetMemoryCounterSourceForTesting(MemoryCounterSource source);
// Replaces the check behind PerformanceProcessRunning for ids other than 0
// and this process's; null restores it. Tests only.
using ProcessRunningSource = bool (*)(uint32_t processId);
void SetProcessRunningSourceForTesting(ProcessRunningSource source);

}  // namespace Kest
