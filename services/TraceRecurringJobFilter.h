// The recurring job filter of the compact JSON trace writer: lines of jobs
// whose names are on a fixed list of periodic jobs are held back and dropped
// when the job finishes, unless the job queued a job that is not recurring
// itself; then the held lines go out just before that job's line.
//
// Used by the writer's thread only.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "services/CompactJsonFormat.h"
#include "services/TraceRecords.h"

namespace Kest {

// Names of the periodic jobs that the host queues again and again. An entry
// ending in "-" matches that entry followed by a running number.
inline constexpr std::array<std::string_view, 1> kRecurringJobNames = {
    "clientsysinfo",  // the system-information module's 500 ms poll
};

class RecurringJobFilter {
 public:
  explicit RecurringJobFilter(std::span<const std::string_view> names = kRecurringJobNames);

  // The key is the whole name, or, for a name ending in decimal digits after
  // some other character, the name without those digits. An empty name is
  // not recurring; the test is exact and case-sensitive.
  bool IsRecurring(std::string_view name) const;

  // The entries in ascending byte order.
  const TraceNameSet& Names() const { return names_; }

  // Appends the "sd1" lines due for one job: a recurring job is held; any
  // other job first releases its held parent (record, then events), then
  // gets its line. The records of a batch pass in order.
  void AppendJob(std::string& out, const JobRecord& job, const TraceLineContext& context);
  // Appends the "se1" line due for one event: events of held jobs are held,
  // a finish drops the held job with everything it held.
  void AppendJobEvent(std::string& out, const JobEventRecord& event,
                           const TraceLineContext& context);

  size_t HeldJobCount() const { return held_.size(); }

 private:
  struct HeldJob {
    JobRecord record;
    std::vector<JobEventRecord> events;  // in arrival order
  };

  TraceNameSet names_;
  std::unordered_map<uint64_t, HeldJob> held_;  // by job id; kept across batches
};

}  // namespace Kest
