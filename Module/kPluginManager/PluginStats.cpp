/*
 * Samples the allocation counters of eligible plugins, keeps the current and previous values with
 * their differences, and adds up totals. Each update first shifts current into previous, then
 * writes the new values, then computes the deltas; another order would lose the earlier sample.
 * The log tables and TotalsToValue only read what the last Collect left behind.
 */
#include "Module/kPluginManager/PluginStats.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "Module/kPluginManager/PluginBinding.h"
#include "Module/kPluginManager/PluginLog.h"
#include "foundation/Format.h"

namespace Kest::Client {
namespace {

using S = PluginAllocationStats;

// getStats is asked only of plugins of this interface version or later.
const SemanticVersion kStatsApiVersion(16, 1, 0);

// kSeventh is index 8, so loops up to this bound cover indexes 0 to 7. A new summed value has to
// be placed before kSeventh in the enum.
constexpr size_t kCountedValues = S::kSeventh;  // the values that are summed and diffed

// The values are 64-bit: "ll" keeps the formatter from cutting them to 32.
constexpr char kTotalsRow[] =
    "%1$38s %2$10lld %3$8lld %4$10lld %5$8lld %6$10lld %7$8lld %8$10lld %9$8lld";
constexpr char kDeltasRow[] =
    "%1$38s %2$10lld %3$10lld %4$10lld %5$10lld %6$10lld %7$10lld %8$10lld %9$10lld";

bool AtLeast(const SemanticVersion& version, const SemanticVersion& floor) {
  if (version.major != floor.major) return version.major > floor.major;
  if (version.minor != floor.minor) return version.minor > floor.minor;
  return version.patch >= floor.patch;
}

// Must run before current is overwritten. On a record's first update previous becomes all zeros,
// so the first delta equals the full value.
void BeginUpdate(S& stats, int64_t now) {
  std::copy(std::begin(stats.current), std::end(stats.current), stats.previous);
  stats.previousSampleTime = stats.sampleTime;
  stats.sampleTime = now;
}

void ApplyCounters(S& stats, const PluginAllocationCounters& counters, int64_t now) {
  BeginUpdate(stats, now);
  auto value = [](uint64_t v) { return static_cast<int64_t>(v); };
  stats.current[S::kAllocatedBytes] = value(counters.allocatedBytes);
  stats.current[S::kAllocatedCount] = value(counters.allocatedCount);
  stats.current[S::kFreedBytes] = value(counters.freedBytes);
  stats.current[S::kFreedCount] = value(counters.freedCount);
  // Two's complement without overflow checks, as the counters are reported.
  stats.current[S::kOutstandingBytes] = static_cast<int64_t>(
      counters.allocatedBytes - counters.freedBytes);
  // More freed than allocated comes out negative: 3 allocated and 5 freed wrap to 2^64 - 2, which
  // the cast turns into -2.
  stats.current[S::kOutstandingCount] = static_cast<int64_t>(
      counters.allocatedCount - counters.freedCount);
  stats.current[S::kMaxOutstandingBytes] = value(counters.maxOutstandingBytes);
  stats.current[S::kMaxOutstandingCount] = value(counters.maxOutstandingCount);
  stats.current[S::kSeventh] = value(counters.reserved);
  ComputeStatsDeltas(stats);
}

// Rows other than the totals, ordered by key (largest first).
template <typename Key>
std::vector<std::pair<std::string_view, const S*>> SortedRows(
    const std::unordered_map<std::string, S>& plugins, Key key) {
  // The rows hold views and pointers into the map rather than copies, so they are valid only while
  // the map is left unchanged.
  std::vector<std::pair<std::string_view, const S*>> rows;
  rows.reserve(plugins.size());
  for (const auto& [name, stats] : plugins) rows.emplace_back(name, &stats);
  std::stable_sort(rows.begin(), rows.end(),
                   [&](const auto& a, const auto& b) { return key(*a.second) > key(*b.second); });
  return rows;
}

void TotalsRow(std::string_view name, const S& s) {
  const int64_t* c = s.current;
  PluginLog(kLogAlways, Format(kTotalsRow, name, c[S::kMaxOutstandingBytes],
                               c[S::kMaxOutstandingCount], c[S::kOutstandingBytes],
                               c[S::kOutstandingCount], c[S::kAllocatedBytes],
                               c[S::kAllocatedCount], c[S::kFreedBytes], c[S::kFreedCount]));
}

// Shows bytes only, each current value followed by its change since the previous sample; the
// counts appear in the totals table.
void DeltasRow(std::string_view name, const S& s) {
  const int64_t* c = s.current;
  const int64_t* d = s.delta;
  PluginLog(kLogAlways,
            Format(kDeltasRow, name, c[S::kMaxOutstandingBytes], d[S::kMaxOutstandingBytes],
                   c[S::kOutstandingBytes], d[S::kOutstandingBytes], c[S::kAllocatedBytes],
                   d[S::kAllocatedBytes], c[S::kFreedBytes], d[S::kFreedBytes]));
}

}  // namespace

// Subtracting as unsigned wraps where signed overflow would be undefined. A value going from 140
// to 100 still gives -40 after the cast.
void ComputeStatsDeltas(PluginAllocationStats& stats) {
  for (size_t i = 0; i < kCountedValues; ++i) {
    stats.delta[i] = static_cast<int64_t>(static_cast<uint64_t>(stats.current[i]) -
                                          static_cast<uint64_t>(stats.previous[i]));
  }
  stats.delta[S::kSeventh] = stats.current[S::kSeventh];
}

void PluginStatsTable::Collect(const std::vector<std::unique_ptr<PluginBinding>>& bindings,
                               int64_t now) {
  for (const std::unique_ptr<PluginBinding>& binding : bindings) {
    const PluginInterface& record = binding->pluginInterface;
    // The lifecycle pointer is tested first because the getStats test reads through it. A skipped
    // plugin keeps whatever record it already has.
    if (record.lifecycle == nullptr || record.lifecycle->getStats == nullptr ||
        !AtLeast(binding->apiVersion, kStatsApiVersion)) {
      continue;
    }
    // Zeroed first, so a counter the plugin does not fill in reads as 0.
    PluginAllocationCounters counters{};
    record.lifecycle->getStats(record.context, &counters);
    ApplyCounters(plugins_[binding->Name().shortName], counters, now);
  }
  // The old totals have to be saved before the next line clears them for summing.
  BeginUpdate(totals_, now);
  std::fill(std::begin(totals_.current), std::end(totals_.current), 0);
  // Sums the stored records, not the bindings, so a plugin that was not sampled this time still
  // counts with its last values. The maxima are summed too: peaks of 10 and 20 reached at
  // different times give 30, an upper bound rather than a real joint peak.
  for (const auto& [name, stats] : plugins_) {
    for (size_t i = 0; i < kCountedValues; ++i) {
      totals_.current[i] = static_cast<int64_t>(static_cast<uint64_t>(totals_.current[i]) +
                                                static_cast<uint64_t>(stats.current[i]));
    }
  }
  ComputeStatsDeltas(totals_);
}

void PluginStatsTable::LogTotals() const {
  // The rule spans a totals row: 38 for the name plus four pairs of 11 and 9 characters, spaces
  // included, makes 118.
  PluginLog(kLogAlways, std::string(118, '='));
  PluginLog(kLogAlways,
            "Name                                   Max Outstanding     Outstanding         "
            "Allocated           Freed");
  PluginLog(kLogAlways,
            "                                       Bytes      Count    Bytes      Count    "
            "Bytes      Count    Bytes      Count");
  TotalsRow("plugin totals", totals_);
  for (const auto& [name, stats] :
       SortedRows(plugins_, [](const S& s) { return s.current[S::kMaxOutstandingBytes]; })) {
    TotalsRow(name, *stats);
  }
}

void PluginStatsTable::LogDeltas() const {
  // A name of 38 and eight columns of 11 characters, spaces included, make 126.
  PluginLog(kLogAlways, std::string(126, '='));
  PluginLog(kLogAlways,
            "Name                                   Max Outstanding       Outstanding           "
            "Allocated             Freed");
  PluginLog(kLogAlways,
            "                                       Bytes      Delta      Bytes      Delta      "
            "Bytes      Delta      Bytes      Delta");
  DeltasRow("plugin deltas", totals_);
  // Ordered by growth in outstanding bytes, so plugins whose memory use rose most come first and
  // shrinking ones last.
  for (const auto& [name, stats] :
       SortedRows(plugins_, [](const S& s) { return s.delta[S::kOutstandingBytes]; })) {
    DeltasRow(name, *stats);
  }
}

BindingProperty PluginStatsTable::TotalsToValue() const {
  BindingProperty value;
  value.MakeStructure();
  const int64_t* c = totals_.current;
  value["maxOutstandingBytes"] = c[S::kMaxOutstandingBytes];
  value["maxOutstandingCount"] = c[S::kMaxOutstandingCount];
  value["outstandingBytes"] = c[S::kOutstandingBytes];
  value["outstandingCount"] = c[S::kOutstandingCount];
  value["allocatedBytes"] = c[S::kAllocatedBytes];
  value["allocatedCount"] = c[S::kAllocatedCount];
  value["freedBytes"] = c[S::kFreedBytes];
  value["freedCount"] = c[S::kFreedCount];
  return value;
}

}  // namespace Kest::Client
