/*
 * Decides which job lines are written at once and which wait in held_. AppendJob puts a recurring
 * job there and AppendJobEvent collects its events; the entry leaves either printed, when a
 * non-recurring child arrives, or dropped at its finish.
 */
#include "services/TraceRecurringJobFilter.h"

namespace Kest {

RecurringJobFilter::RecurringJobFilter(std::span<const std::string_view> names) {
  for (std::string_view name : names) names_.emplace(name);
}

bool RecurringJobFilter::IsRecurring(std::string_view name) const {
  if (name.empty()) return false;
  // "clientsysinfo12" gives the key "clientsysinfo"; a name of digits alone has no such position
  // and stays whole.
  const size_t lastNonDigit = name.find_last_not_of("1234567890");
  std::string_view key = name;
  if (lastNonDigit != std::string_view::npos) key = name.substr(0, lastNonDigit + 1);
  return names_.find(key) != names_.end();
}

void RecurringJobFilter::AppendJob(std::string& out, const JobRecord& job,
                                        const TraceLineContext& context) {
  if (IsRecurring(job.name)) {
    held_[job.jobId].record = job;
    return;
  }
  auto parent = held_.find(job.parentJobId);
  if (parent != held_.end()) {
    AppendTraceLine(out, parent->second.record, context);
    for (const JobEventRecord& event : parent->second.events) AppendTraceLine(out, event, context);
    // With the entry gone, later events of the parent are written directly and a second child does
    // not print it again.
    held_.erase(parent);
  }
  AppendTraceLine(out, job, context);
}

void RecurringJobFilter::AppendJobEvent(std::string& out, const JobEventRecord& event,
                                             const TraceLineContext& context) {
  auto found = held_.find(event.jobId);
  if (found == held_.end()) {
    AppendTraceLine(out, event, context);
  } else if (event.type == kJobEventFinished) {
    held_.erase(found);
  } else {
    found->second.events.push_back(event);
  }
}

}  // namespace Kest
