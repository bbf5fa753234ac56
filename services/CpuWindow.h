// A ring of processor-time samples of one process and of the whole system,
// and the load percentages derived from it.
//
// A window has no lock: its owner (the performance sampler) uses it from one
// thread at a time. The sample source can be replaced by tests.
#pragma once

#include <cstdint>
#include <vector>

namespace Kest {

// Processor times in 100-ns units.
struct CpuSample {
  uint64_t processUser = 0;
  uint64_t processKernel = 0;
  uint64_t systemUser = 0;
  uint64_t systemBusyKernel = 0;  // kernel time less idle time
  uint64_t systemIdle = 0;

  // a - b, each field in 64-bit wrap-around arithmetic.
  static CpuSample Subtract(const CpuSample& a, const CpuSample& b);
};

// The times of process `processId` (0: this one) and of the system; all
// zero (system times too) when the process cannot be read.
CpuSample TakeCpuSample(uint32_t processId);

// Replaces TakeCpuSample and the processor count for windows initialised
// afterwards (null: the real ones again). Tests only.
using CpuSampleSource = CpuSample (*)(uint32_t processId);
void SetCpuSampleSourceForTesting(CpuSampleSource source, uint32_t processorCount);

// The four percentages of a window against one fresh sample.
struct CpuAverages {
  float total = 0;
  float period = 0;
  float sample = 0;
  float systemTotal = 0;
};

class CpuWindow {
 public:
  // Processor count, process id (0: this process), a ring of `size` slots
  // (1 when 0; old samples keep their places), a first sample in slot 0 and
  // the counter back at 0.
  void Init(uint32_t processId, uint32_t size);
  // Writes ring[counter mod size] and counts it.
  void Sample();

  // Processor use of the process, 100 = one processor, against the oldest
  // sample of the ring (CpuAvgTotal and CpuAvgPeriod) or the one written two
  // samples ago (CpuAvgSample); 0 when no system time passed.
  float CpuAvgTotal();
  float CpuAvgPeriod();
  float CpuAvgSample();
  // Busy share of the whole system in percent, against the oldest sample.
  float CpuAvgSystemTotal();
  // All four against one fresh sample (one reading instead of four).
  CpuAverages Averages();

  uint32_t ProcessId() const { return processId_; }
  uint32_t ProcessorCount() const { return processorCount_; }
  uint32_t Counter() const { return counter_; }
  const std::vector<CpuSample>& Ring() const { return ring_; }

  // The ring slots the percentages take as reference.
  uint32_t TotalReference() const;
  uint32_t SampleReference() const;

 private:
  float ProcessShare(const CpuSample& now, uint32_t reference) const;
  float SystemShare(const CpuSample& now) const;

  std::vector<CpuSample> ring_;  // at least one slot after Init
  uint32_t counter_ = 0;         // samples written since Init, wrapping
  uint32_t processorCount_ = 0;
  uint32_t processId_ = 0;
};

}  // namespace Kest
