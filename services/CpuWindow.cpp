/*
 * Turns processor-time readings of one process and of the whole system into load percentages. Init
 * takes a baseline reading and Sample fills the ring; an average takes a fresh reading, picks a
 * reference slot and divides the differences between the two. Init must come first: until then
 * Sample does nothing and the averages are 0. Readings come from the platform unless a replacement
 * source is set.
 */
#include "services/CpuWindow.h"

#include <unistd.h>

#include <atomic>

#include "platform/ProcessTimes.h"

namespace Kest {
namespace {

std::atomic<CpuSampleSource> gSampleSource{nullptr};
std::atomic<uint32_t> gProcessorCount{0};

// The source is looked up at each reading, so a replacement also reaches windows already running,
// while their processor count stays as Init took it.
CpuSample ReadSample(uint32_t processId) {
  const CpuSampleSource source = gSampleSource.load(std::memory_order_acquire);
  return source != nullptr ? source(processId) : TakeCpuSample(processId);
}

// 64-bit counts are converted as signed integers.
double AsDouble(uint64_t value) { return double(int64_t(value)); }

}  // namespace

CpuSample CpuSample::Subtract(const CpuSample& a, const CpuSample& b) {
  CpuSample d;
  d.processUser = a.processUser - b.processUser;
  d.processKernel = a.processKernel - b.processKernel;
  d.systemUser = a.systemUser - b.systemUser;
  d.systemBusyKernel = a.systemBusyKernel - b.systemBusyKernel;
  d.systemIdle = a.systemIdle - b.systemIdle;
  return d;
}

CpuSample TakeCpuSample(uint32_t processId) {
  CpuSample sample;
  if (!Platform::GetProcessTimes(processId, &sample.processUser, &sample.processKernel))
    return CpuSample{};
  Platform::GetSystemTimes(&sample.systemUser, &sample.systemBusyKernel, &sample.systemIdle);
  return sample;
}

void SetCpuSampleSourceForTesting(CpuSampleSource source, uint32_t processorCount) {
  gProcessorCount.store(source != nullptr ? processorCount : 0, std::memory_order_release);
  gSampleSource.store(source, std::memory_order_release);
}

void CpuWindow::Init(uint32_t processId, uint32_t size) {
  const uint32_t testCount = gProcessorCount.load(std::memory_order_acquire);
  processorCount_ = testCount != 0 ? testCount : Platform::GetOnlineProcessorCount();
  processId_ = processId != 0 ? processId : uint32_t(::getpid());
  // A second Init can leave old samples in the slots past 0. They do not serve as a reference,
  // because both reference methods stay on slots written since that Init.
  ring_.resize(size == 0 ? 1 : size);
  ring_[0] = ReadSample(processId_);
  counter_ = 0;
}

void CpuWindow::Sample() {
  if (ring_.empty()) return;  // not initialised
  ring_[counter_ % ring_.size()] = ReadSample(processId_);
  ++counter_;
}

uint32_t CpuWindow::TotalReference() const {
  const uint32_t n = uint32_t(ring_.size());
  // Once the ring is full this is the slot after the one Sample overwrites next: size 4 and
  // counter 6 give 7 % 4 = 3. The sum is 64-bit so that the largest counter does not wrap to 0
  // first.
  return counter_ < n ? 0 : uint32_t((uint64_t(counter_) + 1) % n);
}

uint32_t CpuWindow::SampleReference() const {
  const uint32_t n = uint32_t(ring_.size());
  if (uint64_t(counter_) >= uint64_t(n) + 1) return (counter_ - 2) % n;
  return counter_ < 2 ? 0 : counter_ - 2;
}

float CpuWindow::ProcessShare(const CpuSample& now, uint32_t reference) const {
  const CpuSample d = CpuSample::Subtract(now, ring_[reference]);
  const uint64_t total = d.systemUser + d.systemBusyKernel + d.systemIdle;
  if (total == 0) return 0;
  const float share = float(AsDouble(d.processUser + d.processKernel) * 100.0 / AsDouble(total));
  // The system times add up all processors, so the share is scaled by their count: 10 of 40 units
  // on 4 processors is 25 * 4 = 100.
  return float(processorCount_) * share;
}

float CpuWindow::SystemShare(const CpuSample& now) const {
  const CpuSample d = CpuSample::Subtract(now, ring_[TotalReference()]);
  const uint64_t total = d.systemUser + d.systemBusyKernel + d.systemIdle;
  if (total == 0) return 0;
  return float(AsDouble(d.systemUser + d.systemBusyKernel) * 100.0 / AsDouble(total));
}

float CpuWindow::CpuAvgTotal() {
  return ring_.empty() ? 0 : ProcessShare(ReadSample(processId_), TotalReference());
}
float CpuWindow::CpuAvgPeriod() { return CpuAvgTotal(); }
float CpuWindow::CpuAvgSample() {
  return ring_.empty() ? 0 : ProcessShare(ReadSample(processId_), SampleReference());
}
float CpuWindow::CpuAvgSystemTotal() { return ring_.empty() ? 0 : SystemShare(ReadSample(processId_)); }

CpuAverages CpuWindow::Averages() {
  CpuAverages averages;
  if (ring_.empty()) return averages;
  const CpuSample now = ReadSample(processId_);
  averages.total = ProcessShare(now, TotalReference());
  averages.period = averages.total;
  averages.sample = ProcessShare(now, SampleReference());
  averages.systemTotal = SystemShare(now);
  return averages;
}

}  // namespace Kest
