// Flows of the scheduler trace: the steps that tie a job to the job that
// queued it and to the jobs sharing its flow, and the pairing that turns
// them into the arrows of the trace viewer. Plain records and stateless
// functions; the scheduler trace writer calls them under its lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Kest {

enum FlowStepKind : int32_t {
  kFlowEmit = 1,       // a job queued a job that opens a new flow
  kFlowBegin = 2,      // written only: a Begin that opens a flow without Emit
  kFlowStepBegin = 3,  // the job starts
  kFlowPause = 4,
  kFlowResume = 5,
  kFlowEnd = 6,
  kFlowFinal = 7,  // written only: the last End of a written flow
};

struct FlowStep {
  int32_t kind = kFlowStepBegin;
  std::string name;  // the job name
  uint64_t ts = 0;   // trace time, microseconds
  uint32_t pid = 0;  // the job's queue id
  uint32_t tid = 0;  // the job's thread id

  // Steps of one job on one thread share a lane.
  bool SameLane(const FlowStep& other) const {
    return pid == other.pid && tid == other.tid && name == other.name;
  }
};

struct TraceFlow {
  uint32_t id = 0;
  std::vector<FlowStep> steps;  // in the order they were appended
  // JSON members written into the span of the job that opened the flow
  // ("\"caller\":\"...\""); may be empty.
  std::string label;
};

// Sorts and pairs the steps of flow `id` for writing: each Begin or Resume
// followed by the Pause or End of its run segment, the first Begin turned
// into kFlowBegin when there is no Emit and the last End into kFlowFinal.
// Returns false when nothing is to be written: 2 steps or fewer (silently),
// or a flow that cannot be paired (logged as an ERROR in DBG).
bool PairFlowSteps(uint32_t id, std::vector<FlowStep>& steps);

// Appends the trace line of `step` (ending in ",\n") with flow id `id`.
void AppendFlowStepLine(std::string& out, uint32_t id, const FlowStep& step);

// `"caller":"<name>"` with the name escaped, the label of a job queued by a
// known module or plugin.
std::string CallerFlowLabel(std::string_view caller);

}  // namespace Kest
