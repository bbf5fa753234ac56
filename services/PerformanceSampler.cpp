/*
 * Tracks processor and memory figures of processes in one or more samplers and sums them into
 * metric texts. Samplers join a shared list through RegisterSampler or CreatePerformanceSampler;
 * SampleRegisteredSamplers must then be called repeatedly to take the CPU samples that are due and
 * to drop ended processes. Memory figures are read when a process is first tracked and on Restart.
 * One recursive lock guards the list and the samplers' processes.
 */
#include "services/PerformanceSampler.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <iomanip>
#include <sstream>

#include "foundation/Clock.h"
#include "foundation/Memory.h"
#include "foundation/Process.h"

namespace Kest {
namespace {

// Byte counts to MiB.
constexpr double kBytesToMiB = 9.5367431640625e-07;

// GetMemoryCounter indices read for a tracked process.
constexpr uint32_t kWorkingSetIndex = 10;
constexpr uint32_t kPeakPagedPoolIndex = 11;
constexpr uint32_t kPagedPoolIndex = 12;
constexpr uint32_t kPrivateUsageIndex = 17;

std::atomic<SamplerClock> gClock{nullptr};
std::atomic<MemoryCounterSource> gMemory{nullptr};
std::atomic<ProcessRunningSource> gRunning{nullptr};

uint32_t NowMilliseconds() {
  const SamplerClock clock = gClock.load(std::memory_order_acquire);
  const double ms = clock != nullptr ? clock() : GetElapsedMilliseconds();
  // Goes through 64 bits because converting a double too large for uint32_t straight to that type
  // is undefined; this way the value wraps at 2^32 ms, about 49.7 days.
  return uint32_t(uint64_t(ms));
}

uint64_t MemoryCounter(uint32_t processId, uint32_t index) {
  const MemoryCounterSource source = gMemory.load(std::memory_order_acquire);
  return source != nullptr ? source(processId, index) : GetMemoryCounter(processId, index);
}

void ReadMiB(uint32_t processId, uint32_t index, float* field) {
  const uint64_t bytes = MemoryCounter(processId, index);
  // A reading of 0 leaves the field as it was, so the last figure stays. 52428800 bytes give 50
  // MiB.
  if (bytes != 0) *field = float(double(bytes) * kBytesToMiB);
}

// True when the window's newest sample read nothing: a process that can no
// longer be read gives all times 0, which no running process and no system
// gives.
bool NewestSampleEmpty(const CpuWindow& window) {
  const std::vector<CpuSample>& ring = window.Ring();
  if (ring.empty()) return false;
  // Expects at least one sample to have been taken, as the caller has just done. With 20 slots and
  // counter 21 the index is 20 % 20, slot 0.
  const CpuSample& newest = ring[(window.Counter() - 1) % ring.size()];
  return (newest.processUser | newest.processKernel | newest.systemUser |
          newest.systemBusyKernel | newest.systemIdle) == 0;
}

// Processes tracked by the sampler besides this one.
size_t OtherProcesses(const PerformanceSampler& sampler, uint32_t self) {
  return sampler.processes.size() - sampler.processes.count(self);
}

}  // namespace

void ProcessCounters::Init(uint32_t processId, uint32_t slotCount) {
  // A smaller window gets a new ring: resizing keeps the old allocation.
  if (cpu.Ring().size() > std::max<uint32_t>(slotCount, 1)) cpu = CpuWindow();
  cpu.Init(processId, slotCount);
  const uint32_t id = cpu.ProcessId();
  ReadMiB(id, kWorkingSetIndex, &workingSetMiB);
  ReadMiB(id, kPagedPoolIndex, &pagedPoolMiB);
  ReadMiB(id, kPeakPagedPoolIndex, &peakPagedPoolMiB);
  ReadMiB(id, kPrivateUsageIndex, &privateMiB);
}

std::recursive_mutex& PerformanceSamplerLock() {
  // Never destroyed: samplers that are static objects leave the list at exit.
  static auto* lock = new std::recursive_mutex;
  return *lock;
}

std::vector<PerformanceSampler*>& RegisteredSamplers() {
  static auto* samplers = new std::vector<PerformanceSampler*>;
  return *samplers;
}

PerformanceSampler::PerformanceSampler(uint32_t count, uint32_t length)
    : sampleCount(count), sampleLength(length) {}

PerformanceSampler::~PerformanceSampler() {
  std::lock_guard<std::recursive_mutex> lock(PerformanceSamplerLock());
  auto& samplers = RegisteredSamplers();
  auto found = std::find(samplers.begin(), samplers.end(), this);
  if (found != samplers.end()) samplers.erase(found);
  processes.clear();
}

void PerformanceSampler::Restart(uint32_t length, uint32_t count) {
  std::lock_guard<std::recursive_mutex> lock(PerformanceSamplerLock());
  sampleLength = length;
  sampleCount = count;
  lastSampleTime = NowMilliseconds();
  for (auto& [id, counters] : processes) counters.Init(counters.cpu.ProcessId(), sampleCount);
}

void PerformanceSampler::Report(MetricTextMap& metrics, bool full) {
  // Sums by name: primary then secondary, suffixes in table order.
  static constexpr const char* kSuffixes[] = {"sysavg",    "cpuavg",      "memoryuse",
                                              "memorypvt", "memorypaged", "memorypagedpeak"};
  // The present flags are kept apart from the sums so that a metric whose sum is 0 is still
  // reported, while one that nothing contributed to is left out.
  float sums[2][6] = {};
  bool present[2][6] = {};
  std::lock_guard<std::recursive_mutex> lock(PerformanceSamplerLock());
  const uint32_t self = uint32_t(::getpid());
  for (auto& [id, counters] : processes) {
    const int side = id == self ? 0 : 1;
    auto add = [&](int suffix, float value) {
      sums[side][suffix] += value;
      present[side][suffix] = true;
    };
    // The system average describes the whole machine, so it is taken once, from the own process;
    // adding it per process would multiply it.
    if (side == 0) add(0, counters.cpu.CpuAvgSystemTotal());
    add(1, counters.cpu.CpuAvgTotal());
    add(2, counters.workingSetMiB);
    if (full) {
      add(3, counters.privateMiB);
      add(4, counters.pagedPoolMiB);
      add(5, counters.peakPagedPoolMiB);
    }
  }
  for (int side = 0; side < 2; ++side) {
    const std::string prefix = side == 0 ? "perf.primary." : "perf.secondary.";
    for (int suffix = 0; suffix < 6; ++suffix) {
      if (present[side][suffix])
        metrics.emplace(prefix + kSuffixes[suffix], FormatMetricValue(sums[side][suffix]));
    }
  }
}

PerformanceSampler& GlobalPerformanceSampler() {
  // 20 samples of 6 seconds each make a window of about two minutes.
  static PerformanceSampler sampler(20, 6);
  return sampler;
}

void RegisterSampler(PerformanceSampler* sampler) {
  std::lock_guard<std::recursive_mutex> lock(PerformanceSamplerLock());
  RegisteredSamplers().push_back(sampler);
}

// A count of 0 keeps the new sampler from taking samples until Restart gives it one. One lock
// covers copying the process list and registering, so a process registered by another thread can't
// be missed in between.
std::unique_ptr<PerformanceSampler> CreatePerformanceSampler() {
  auto sampler = std::make_unique<PerformanceSampler>(0, 0);
  std::lock_guard<std::recursive_mutex> lock(PerformanceSamplerLock());
  for (const auto& [id, counters] : GlobalPerformanceSampler().processes)
    sampler->processes[id].Init(id, 0);
  RegisteredSamplers().push_back(sampler.get());
  return sampler;
}

bool RegisterPerformanceProcess(uint32_t processId) {
  std::lock_guard<std::recursive_mutex> lock(PerformanceSamplerLock());
  auto& samplers = RegisteredSamplers();
  const uint32_t self = uint32_t(::getpid());
  // Tests the limit in the registered samplers before the loop below adds anything, so a refusal
  // leaves them unchanged. The own process is exempt, and an id already tracked in a sampler
  // passes there.
  if (processId != self) {
    for (const PerformanceSampler* sampler : samplers) {
      if (sampler->processes.count(processId) == 0 &&
          OtherProcesses(*sampler, self) >= kMaxTrackedProcesses)
        return false;
    }
  }
  const size_t count = samplers.size();
  for (size_t i = 0; i < count && i < samplers.size(); ++i) {
    PerformanceSampler* sampler = samplers[i];
    // try_emplace keeps an existing entry, so registering twice doesn't reset a running window.
    auto [entry, added] = sampler->processes.try_emplace(processId);
    if (added) entry->second.Init(processId, sampler->sampleCount);
  }
  return true;
}

bool PerformanceProcessRunning(uint32_t processId) {
  if (processId == 0 || processId == uint32_t(::getpid())) return true;
  const ProcessRunningSource source = gRunning.load(std::memory_order_acquire);
  return source != nullptr ? source(processId) : IsProcessRunning(processId);
}

// The lock is released on return, so a caller must hold it itself for as long as it uses the
// reference.
ProcessCounters& GetGlobalProcessCounters(uint32_t processId) {
  std::lock_guard<std::recursive_mutex> lock(PerformanceSamplerLock());
  PerformanceSampler& global = GlobalPerformanceSampler();
  auto [entry, added] = global.processes.try_emplace(processId);
  if (added) entry->second.Init(processId, global.sampleCount);
  return entry->second;
}

void SampleRegisteredSamplers() {
  std::lock_guard<std::recursive_mutex> lock(PerformanceSamplerLock());
  auto& samplers = RegisteredSamplers();
  // Collected first, since erasing inside the loop over processes would break it and the other
  // samplers must drop the id too. An id listed twice is harmless: the second erase finds nothing.
  std::vector<uint32_t> ended;
  const size_t count = samplers.size();
  for (size_t i = 0; i < count && i < samplers.size(); ++i) {
    PerformanceSampler* sampler = samplers[i];
    if (sampler->sampleCount == 0) continue;
    const uint32_t now = NowMilliseconds();
    // Due once the length has passed: a last sample at 10000 ms and length 6 mean 16000 ms. A late
    // call takes one sample and doesn't make up for missed ones.
    if (now < sampler->sampleLength * 1000u + sampler->lastSampleTime) continue;
    for (auto& [id, counters] : sampler->processes) {
      counters.cpu.Sample();
      // The look at the sample comes first, so the running test is made just for processes whose
      // reading came back empty. A process that still runs stays tracked.
      if (NewestSampleEmpty(counters.cpu) && !PerformanceProcessRunning(id)) ended.push_back(id);
    }
    sampler->lastSampleTime = now;
  }
  // Every sampler tracks the same processes, also those never sampled.
  for (uint32_t id : ended) {
    for (PerformanceSampler* sampler : samplers) sampler->processes.erase(id);
  }
}

// Fixed notation with three decimals: 12.5 gives "12.500".
std::string FormatMetricValue(float value) {
  std::ostringstream text;
  text << std::fixed << std::setprecision(3) << value;
  return text.str();
}

void SetSamplerClockForTesting(SamplerClock clock) {
  gClock.store(clock, std::memory_order_release);
}

void SetMemoryCounterSourceForTesting(MemoryCounterSource source) {
  gMemory.store(source, std::memory_order_release);
}

void SetProcessRunningSourceForTesting(ProcessRunningSource source) {
  gRunning.store(source, std::memory_order_release);
}

}  // namespace Kest
