// Test doubles of the telemetry chain: a recording batch sender, a clock
// the test moves, a sampler with counted windows and install settings in
// memory.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "foundation/tests/RecordingTelemetrySink.h"
#include "services/AnalyticsEventSink.h"
#include "services/EventCollector.h"
#include "services/TelemetrySampler.h"
#include "services/TelemetrySettings.h"

namespace Kest::TelemetryTesting {

// The collector takes ownership of its sender, so the sender writes into this shared record, which
// the test keeps and reads. The mutex guards the fields; connects and queued have no locking
// accessor, so lock it to read them while a worker runs.
struct RecordedBatches {
  std::mutex mutex;
  std::vector<std::vector<CollectedEvent>> batches;
  std::vector<std::chrono::steady_clock::time_point> sentAt;  // one per batch
  int connects = 0;
  int queued = 0;

  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex);
    return batches.size();
  }
  // Returns a copy, as a reference into the vector could dangle once another batch is added. An
  // index that has not been sent yet throws std::out_of_range.
  std::vector<CollectedEvent> Batch(size_t i) {
    std::lock_guard<std::mutex> lock(mutex);
    return batches.at(i);
  }
  std::vector<CollectedEvent> AllEvents() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<CollectedEvent> all;
    for (const auto& batch : batches) all.insert(all.end(), batch.begin(), batch.end());
    return all;
  }
};

class RecordingSender : public EventSender {
 public:
  // The two flags fix the answers for the sender's whole life: a false connectResult plays an
  // unreachable server, a false sendResult one that refuses batches.
  explicit RecordingSender(std::shared_ptr<RecordedBatches> record, bool connectResult = true,
                           bool sendResult = true)
      : record_(std::move(record)), connectResult_(connectResult), sendResult_(sendResult) {}

  bool Connect(uint32_t) override {
    std::lock_guard<std::mutex> lock(record_->mutex);
    ++record_->connects;
    connected_ = connectResult_;
    return connectResult_;
  }
  void Disconnect() override { connected_ = false; }
  bool IsConnected() const override { return connected_; }
  // The batch is recorded whatever the answer is, so the record counts attempts, not successes.
  // Batch and time are added under one lock, which keeps the two vectors equally long.
  bool Send(const std::vector<CollectedEvent>& events, const std::string&, const std::string&,
            const std::string&) override {
    std::lock_guard<std::mutex> lock(record_->mutex);
    record_->batches.push_back(events);
    record_->sentAt.push_back(std::chrono::steady_clock::now());
    return sendResult_;
  }
  void OnEventQueued(const std::string&, const std::string&, const std::string&,
                     const CollectedEvent&) override {
    std::lock_guard<std::mutex> lock(record_->mutex);
    ++record_->queued;
  }

 private:
  std::shared_ptr<RecordedBatches> record_;
  bool connectResult_;
  bool sendResult_;
  // Atomic because Disconnect and IsConnected touch it without taking the record's mutex.
  std::atomic<bool> connected_{false};
};

// Counts windows: Report gives "perf.primary.window" = the window number.
class CountingSampler : public IPerformanceSampler {
 public:
  explicit CountingSampler(std::shared_ptr<std::atomic<int>> restarts)
      : restarts_(std::move(restarts)) {}
  void Restart(uint32_t, uint32_t) override { ++*restarts_; }
  void Report(MetricTextMap& metrics, bool) override {
    // The number is the count of Restart calls so far: 0 before the first window, 2 after the
    // second Restart.
    metrics.emplace("perf.primary.window", std::to_string(restarts_->load()));
    metrics.emplace("perf.primary.cpuavg", "1.250");
  }

 private:
  std::shared_ptr<std::atomic<int>> restarts_;
};

class MemoryInstallSettings : public IInstallSettings {
 public:
  MemoryInstallSettings() {
    // Both trees are made structures at once, so that Root can index the install tree by name.
    system.MakeStructure();
    install.MakeStructure();
  }
  const BindingProperty& SystemSettings() const override { return system; }
  // Hands out the "install" member and not the whole tree, whereas Save stores the whole tree;
  // look below "install" in saved as well.
  BindingProperty& Root() override { return install["install"]; }
  std::string GetRegion() const override {
    std::lock_guard<std::mutex> lock(mutex);
    return region;
  }
  std::string GetLocale() const override {
    std::lock_guard<std::mutex> lock(mutex);
    return locale;
  }
  bool Save() override {
    ++saves;
    saved.Assign(install);
    return true;
  }
  void SetRegion(std::string value) {
    std::lock_guard<std::mutex> lock(mutex);
    region = std::move(value);
  }

  BindingProperty system;
  BindingProperty install;
  BindingProperty saved;  // the tree at the last Save
  int saves = 0;
  // Guards region and locale, so a test can change the region while another thread asks for it.
  // The trees and the save counter are not covered. It is mutable because the const getters lock
  // it.
  mutable std::mutex mutex;
  std::string region = "US";
  std::string locale = "en_US";
};

// The text members of an event's data structure.
inline std::string Member(const CollectedEvent& event, const char* name) {
  return event.data.GetMember(name).ToString();
}

}  // namespace Kest::TelemetryTesting
