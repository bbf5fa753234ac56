#include "services/PerformanceSampler.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <iomanip>
#include <sstream>

#include "foundation/Clock.h"
#include "foundation/Memory.h"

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

uint32_t NowMilliseconds() {
  const SamplerClock clock = gClock.load(std::memory_order_acquire);
  const double ms = clock != nullptr ? clock() : GetElapsedMilliseconds();
  return uint32_t(uint64_t(ms));
}

uint64_t MemoryCounter(uint32_t processId, uint32_t index) {
  const MemoryCounterSource source = gMemory.load(std::memory_order_acquire);
  return source != nullptr ? source(processId, index) : GetMemoryCounter(processId, index);
}

void ReadMiB(uint32_t processId, uint32_t index, float* field) {
  const uint64_t bytes = MemoryCounter(processId, index);
  if (bytes != 0) *field = float(double(bytes) * kBytesToMiB);
}

}  // namespace

void ProcessCounters::Init(uint32_t processId, uint32_t slotCount) {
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
  static PerformanceSampler sampler(20, 6);
  return sampler;
}

void RegisterSampler(PerformanceSampler* sampler) {
  std::lock_guard<std::recursive_mutex> lock(PerformanceSamplerLock());
  RegisteredSamplers().push_back(sampler);
}

std::unique_ptr<PerformanceSampler> CreatePerformanceSampler() {
  auto sampler = std::make_unique<PerformanceSampler>(0, 0);
  std::lock_guard<std::recursive_mutex> lock(PerformanceSamplerLock());
  for (const auto& [id, counters] : GlobalPerformanceSampler().processes)
    sampler->processes[id].Init(id, 0);
  RegisteredSamplers().push_back(sampler.get());
  return sampler;
}

void RegisterPerformanceProcess(uint32_t processId) {
  std::lock_guard<std::recursive_mutex> lock(PerformanceSamplerLock());
  auto& samplers = RegisteredSamplers();
  const size_t count = samplers.size();
  for (size_t i = 0; i < count && i < samplers.size(); ++i) {
    PerformanceSampler* sampler = samplers[i];
    auto [entry, added] = sampler->processes.try_emplace(processId);
    if (added) entry->second.Init(processId, sampler->sampleCount);
  }
}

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
  const size_t count = samplers.size();
  for (size_t i = 0; i < count && i < samplers.size(); ++i) {
    PerformanceSampler* sampler = samplers[i];
    if (sampler->sampleCount == 0) continue;
    const uint32_t now = NowMilliseconds();
    if (now < sampler->sampleLength * 1000u + sampler->lastSampleTime) continue;
    for (auto& [id, counters] : sampler->processes) counters.cpu.Sample();
    sampler->lastSampleTime = now;
  }
}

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

}  // namespace Kest
