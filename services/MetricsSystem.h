// MetricsSystem: the process-wide registry of named metrics. It runs the
// metrics' sample functions once per period on its own thread
// "MetricsSystem" and hands out snapshots of their values and statistics.
//
// Register, Find and Snapshot may be called from any thread; they and the
// sampling loop serialise on the registry mutex. A metric's value is read
// and written atomically without that mutex.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "foundation/StructuredField.h"
#include "remoting/binding/StaticType.h"

namespace Kest {

class MetricsSystem;

struct MetricStatistics {
  double average = 0;
  double standardDeviation = 0;
  double median = 0;
  double p95 = 0;
  double p99 = 0;
  double p999 = 0;
  // StructuredLogging field kind (1 to 4) of min and max.
  uint32_t minMaxKind = 0;
  uint64_t min = 0;
  uint64_t max = 0;
  struct Bin {
    uint64_t lower = 0;
    uint64_t upper = 0;
    uint64_t count = 0;
  };
  std::vector<Bin> bins;
  // The bins and their count are absent.
  bool noBins = false;
};

// Made and owned by its producer until registered; the registry then keeps
// it until Stop calls its release function.
struct Metric {
  std::string name;
  MetricsSystem* owner = nullptr;
  void (*sample)(Metric& metric) = nullptr;
  StructuredLogging::Field (*getValue)(Metric& metric) = nullptr;
  // Used when getValue is null.
  MetricStatistics (*getStatistics)(Metric& metric) = nullptr;
  const StaticType* type = nullptr;
  // Destroys the record; required.
  void (*release)(Metric* metric) = nullptr;
  // Metrics whose sample functions must run before this one's.
  Metric* dependencies[2] = {nullptr, nullptr};
  // Written and read atomically, outside the registry mutex.
  std::atomic<uint64_t> value{0};
};

struct MetricsSnapshot {
  std::unordered_map<std::string, StructuredLogging::Field> values;
  std::unordered_map<std::string, MetricStatistics> statistics;
};

// What the metadata report lists of a metric; nothing registers any yet.
struct MetricMetadata {
  std::string name;
  std::string description;
};

// The identity of the value of a metric made by MakeValueMetric.
struct MetricValueType {};
template <>
struct StaticTypeId<MetricValueType> {
  static constexpr uint32_t kId = StaticTypeIds::kMetricValue;
};

// A metric holding a posted 64-bit value: no sample or statistics function,
// getValue gives a kind-3 field of the value, release deletes it. The caller
// owns it until it is registered.
Metric* MakeValueMetric(std::string name);

// The metrics a registry keeps. Every metric but the host's own few is a
// value a local API caller posted under a name of its choosing
// (POST /kestclient/addorupdatemetric): each is kept until exit, so their
// number is bounded; 1,024 is far more than the client's own metrics.
inline constexpr size_t kMaxMetrics = 1024;

class MetricsSystem {
 public:
  // The registry of the process, made and started on the first call and
  // destroyed at process exit.
  static MetricsSystem& Instance();

  // A registry of its own, not started (Instance makes the process's one).
  MetricsSystem();
  MetricsSystem(const MetricsSystem&) = delete;
  MetricsSystem& operator=(const MetricsSystem&) = delete;
  ~MetricsSystem();

  // Takes ownership of metric unless the name is registered already (the
  // first registration wins) or kMaxMetrics are: then the caller keeps
  // metric and gets false.
  bool Register(const std::string& name, Metric* metric);
  // The registered metric or null.
  Metric* Find(const std::string& name);
  MetricsSnapshot Snapshot();

  // Starts the sampling thread (once) when enabled.
  void Start();
  // Ends the thread and releases every metric. Not from the sampling thread.
  void Stop();

  // At least 1 ms; takes effect after the current wait.
  void SetSamplingPeriod(int64_t milliseconds);
  // Sample passes so far (for tests).
  uint64_t SamplePasses();

 private:
  void Run();
  void SampleAll();

  const bool enabled_ = true;
  std::mutex mutex_;  // the registry mutex; guards everything below
  int64_t periodMs_ = 1000;
  std::thread thread_;
  std::unordered_map<std::string, Metric*> metrics_;
  std::vector<Metric*> sampleList_;  // in sampling order
  std::chrono::steady_clock::time_point nextSample_;
  std::unordered_map<std::string,
                     std::vector<std::pair<MetricMetadata*, void (*)(MetricMetadata*)>>>
      metadata_;
  std::condition_variable wake_;
  bool stopping_ = false;
  uint64_t samplePasses_ = 0;
};

}  // namespace Kest
