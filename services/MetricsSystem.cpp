/*
 * Keeps named metrics and samples them on a thread of its own. Register places a metric in the map
 * and, if it has a sample function, in the ordered sample list; the thread walks that list, then
 * waits for the next deadline. Sample, value and statistics functions run with the registry mutex
 * held, so they must not call back into the registry. Stop joins the thread before it releases the
 * metrics.
 */
#include "services/MetricsSystem.h"

#include <algorithm>
#include <cstdlib>

#include "foundation/Thread.h"

namespace Kest {
namespace {

// Guards the creation of the process's registry.
std::mutex MetricsMutex;
// Null before the first Instance call and after the exit handler has run; read and written under
// MetricsMutex.
MetricsSystem* processRegistry = nullptr;

// Deleting joins the sampling thread while MetricsMutex is held, so a sample function must not
// call Instance.
void DestroyProcessRegistry() {
  std::lock_guard lock(MetricsMutex);
  delete processRegistry;
  processRegistry = nullptr;
}

StructuredLogging::Field ValueOf(Metric& metric) {
  return StructuredLogging::Field::Unsigned(metric.value.load(std::memory_order_relaxed));
}

void DeleteMetric(Metric* metric) { delete metric; }

}  // namespace

// With no sample function the metric never enters the sample list. DeleteMetric matches the plain
// new used here.
Metric* MakeValueMetric(std::string name) {
  auto* metric = new Metric;
  metric->name = std::move(name);
  metric->getValue = ValueOf;
  metric->type = &StaticType::Get<MetricValueType>();
  metric->release = DeleteMetric;
  return metric;
}

MetricsSystem& MetricsSystem::Instance() {
  std::lock_guard lock(MetricsMutex);
  if (processRegistry == nullptr) {
    processRegistry = new MetricsSystem;
    std::atexit(DestroyProcessRegistry);
    processRegistry->Start();
  }
  return *processRegistry;
}

MetricsSystem::MetricsSystem()
    : nextSample_(std::chrono::steady_clock::now() + std::chrono::milliseconds(periodMs_)) {}

MetricsSystem::~MetricsSystem() {
  Stop();
  // Metadata records are not released a second time.
  metadata_.clear();
}

bool MetricsSystem::Register(const std::string& name, Metric* metric) {
  std::lock_guard lock(mutex_);
  // The limit is tested before the name, and owner is set only after a successful insert, so a
  // refused metric goes back to the caller untouched.
  if (metrics_.size() >= kMaxMetrics) return false;
  if (!metrics_.emplace(name, metric).second) return false;
  metric->owner = this;
  if (metric->sample == nullptr) return true;
  // The metric goes in front of the first listed one that names it as a dependency, otherwise at
  // the end. With C listed and depending on B, registering B gives B, C.
  auto dependent = std::find_if(sampleList_.begin(), sampleList_.end(), [&](Metric* listed) {
    return listed->dependencies[0] == metric || listed->dependencies[1] == metric;
  });
  sampleList_.insert(dependent, metric);
  return true;
}

Metric* MetricsSystem::Find(const std::string& name) {
  std::lock_guard lock(mutex_);
  auto found = metrics_.find(name);
  return found == metrics_.end() ? nullptr : found->second;
}

// The mutex keeps the set of metrics fixed, but posted values can still change between two reads.
// A metric without getValue must have getStatistics.
MetricsSnapshot MetricsSystem::Snapshot() {
  MetricsSnapshot snapshot;
  std::lock_guard lock(mutex_);
  snapshot.values.reserve(metrics_.size());
  snapshot.statistics.reserve(metrics_.size());
  for (const auto& [name, metric] : metrics_) {
    if (metric->getValue != nullptr) {
      snapshot.values[name] = metric->getValue(*metric);
    } else {
      snapshot.statistics[name] = metric->getStatistics(*metric);
    }
  }
  return snapshot;
}

void MetricsSystem::Start() {
  std::lock_guard lock(mutex_);
  if (!enabled_ || thread_.joinable() || stopping_) return;
  thread_ = std::thread([this] { Run(); });
}

void MetricsSystem::Stop() {
  std::unique_lock lock(mutex_);
  if (thread_.joinable()) {
    stopping_ = true;
    wake_.notify_all();
    std::thread thread = std::move(thread_);
    // Run needs the mutex to wake from its wait and see stopping_, so joining with it held would
    // never end.
    lock.unlock();
    thread.join();
    lock.lock();
  }
  for (auto& [name, metric] : metrics_) metric->release(metric);
  for (auto& [name, registrations] : metadata_) {
    for (auto& [record, release] : registrations) release(record);
  }
  metadata_.clear();
  metrics_.clear();
  // The list holds the same pointers as metrics_, already released above, so it is only emptied.
  // stopping_ stays set, which keeps Start from running the thread again.
  sampleList_.clear();
}

void MetricsSystem::SetSamplingPeriod(int64_t milliseconds) {
  std::lock_guard lock(mutex_);
  // A period of 0 or less becomes 1; otherwise the deadline would already have passed and the loop
  // would sample without pause.
  periodMs_ = std::max<int64_t>(1, milliseconds);
}

uint64_t MetricsSystem::SamplePasses() {
  std::lock_guard lock(mutex_);
  return samplePasses_;
}

void MetricsSystem::SampleAll() {
  for (Metric* metric : sampleList_) metric->sample(*metric);
  ++samplePasses_;
  // Counted from the end of the pass: at a period of 1000 ms, a pass taking 200 ms puts the starts
  // about 1200 ms apart.
  nextSample_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(periodMs_);
}

// The first pass runs at once. Other threads get the mutex while this one waits, since it is held
// through each pass.
void MetricsSystem::Run() {
  SetCurrentThreadName(Kest::ThreadName("MetricsSystem"));
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    SampleAll();
    if (stopping_) break;
    // The steady clock: a deadline on the system clock stalls when that
    // clock is set back.
    wake_.wait_until(lock, nextSample_, [this] { return stopping_; });
  }
}

}  // namespace Kest
