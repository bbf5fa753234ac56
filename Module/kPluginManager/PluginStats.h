// Plugin allocation statistics: what each backend plugin reports through its
// lifecycle table's getStats, kept per plugin (by short name) and in total,
// with the values of the previous collection and the difference, written to
// the log as two fixed-width tables.
//
// Main thread only (the statistics endpoint and the module's stop); not
// locked.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "remoting/binding/BindingProperty.h"

namespace Kest::Client {

struct PluginBinding;

// One statistics record. The arrays hold, in order: allocatedBytes,
// allocatedCount, freedBytes, freedCount, outstandingBytes,
// outstandingCount, maxOutstandingBytes, maxOutstandingCount and the
// plugin's seventh (unused) counter.
struct PluginAllocationStats {
  enum Index : size_t {
    kAllocatedBytes,
    kAllocatedCount,
    kFreedBytes,
    kFreedCount,
    kOutstandingBytes,
    kOutstandingCount,
    kMaxOutstandingBytes,
    kMaxOutstandingCount,
    kSeventh,
    kValueCount
  };
  int64_t current[kValueCount] = {};
  int64_t previous[kValueCount] = {};
  // The first eight as current - previous; the ninth a copy of current's.
  int64_t delta[kValueCount] = {};
  int64_t sampleTime = 0;          // steady nanoseconds of the latest update
  int64_t previousSampleTime = 0;  // and of the one before
};

// Fills the delta group.
void ComputeStatsDeltas(PluginAllocationStats& stats);

class PluginStatsTable {
 public:
  // Asks every eligible binding (initialized, interface 16.1.0 or later,
  // with getStats) in order, updates its entry, then the totals.
  void Collect(const std::vector<std::unique_ptr<PluginBinding>>& bindings, int64_t now);

  // The totals table and the deltas table, each line through PluginLog at
  // level ALWAYS.
  void LogTotals() const;
  void LogDeltas() const;

  // The eight current totals as a structure value.
  BindingProperty TotalsToValue() const;

  const PluginAllocationStats& Totals() const { return totals_; }
  const std::unordered_map<std::string, PluginAllocationStats>& Plugins() const {
    return plugins_;
  }

 private:
  std::unordered_map<std::string, PluginAllocationStats> plugins_;  // by short name
  PluginAllocationStats totals_;
};

}  // namespace Kest::Client
