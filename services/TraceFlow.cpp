/*
 * Turns the collected steps of one flow into trace lines. PairFlowSteps has to run first: it
 * reorders the steps in place until the opening and closing of each run segment stand side by
 * side, and marks the first and the last. AppendFlowStepLine then prints a single step, its kind
 * deciding the phase letter and the direction of the time shift. Nothing is kept between calls.
 */
#include "services/TraceFlow.h"

#include <algorithm>

#include "foundation/Logger.h"
#include "foundation/JsonEscape.h"

namespace Kest {
namespace {

bool FailFlow(const char* format, uint32_t id) {
  LogPrintf(kLogError, kLogDbg, format, id);
  return false;
}

// A time stamp printed 0.1 microsecond after itself ("100.1").
void AppendAfter(std::string& out, uint64_t ts) {
  out += std::to_string(ts);
  out += ".1";
}

// A time stamp printed 0.1 microsecond before itself ("99.9"); 0 stays 0.
void AppendBefore(std::string& out, uint64_t ts) {
  // ts is unsigned, so ts - 1 would wrap at 0.
  if (ts == 0) {
    out += '0';
    return;
  }
  out += std::to_string(ts - 1);
  out += ".9";
}

}  // namespace

bool PairFlowSteps(uint32_t id, std::vector<FlowStep>& steps) {
  if (steps.size() <= 2) return false;
  std::stable_sort(steps.begin(), steps.end(),
                   [](const FlowStep& a, const FlowStep& b) { return a.ts < b.ts; });
  // p is the opening step of the segment being paired. An Emit belongs to no segment, so pairing
  // starts behind it.
  size_t p = 0;
  if (steps[0].kind == kFlowEmit) {
    p = 1;
  } else if (steps[0].kind == kFlowStepBegin) {
    steps[0].kind = kFlowBegin;
  } else {
    LogPrintf(kLogError, kLogDbg,
              "Could not write flow %u because the first step event was unexpected: %d", id,
              steps[0].kind);
    return false;
  }
  const size_t n = steps.size();
  // Each round settles the segment p, q and moves on by two. A false return can leave the steps
  // partly reordered.
  for (;;) {
    const size_t q = p + 1;
    if (q >= n) return FailFlow("Could not write flow %u because next step is missing", id);
    if (!steps[q].SameLane(steps[p])) {
      // The nearest later step of this lane moves up to q; the steps it passes shift back by one
      // and keep their order.
      size_t r = q + 1;
      while (r < n && !steps[r].SameLane(steps[p])) ++r;
      if (r == n) {
        return FailFlow("Could not write flow %u because a related step is missing", id);
      }
      std::rotate(steps.begin() + static_cast<ptrdiff_t>(q),
                  steps.begin() + static_cast<ptrdiff_t>(r),
                  steps.begin() + static_cast<ptrdiff_t>(r + 1));
    }
    if (q == n - 1) {
      if (steps[q].kind != kFlowEnd) {
        return FailFlow("Could not write flow %u because last event wasn't an end.", id);
      }
      steps[q].kind = kFlowFinal;
      return true;
    }
    // A step moved up may be later than its new successor, so its time is lowered. A begins 10, B
    // begins 12, A pauses 15, B ends 20 comes out as A 10, A 12, B 12, B 20.
    if (steps[q + 1].ts < steps[q].ts) steps[q].ts = steps[q + 1].ts;
    p = q + 1;
  }
}

void AppendFlowStepLine(std::string& out, uint32_t id, const FlowStep& step) {
  const char* prefix = "Begin - ";
  const char* ph = "t";
  bool before = false;
  switch (step.kind) {
    case kFlowEmit:
      prefix = "Emit - ";
      ph = "s";
      break;
    case kFlowBegin:
      ph = "s";
      break;
    case kFlowPause:
      prefix = "Pause - ";
      before = true;
      break;
    case kFlowResume:
      prefix = "Resume - ";
      break;
    case kFlowEnd:
      prefix = "End - ";
      before = true;
      break;
    case kFlowFinal:
      prefix = "End - ";
      ph = "f";
      before = true;
      break;
    default:
      break;
  }
  out += "{\"name\":\"";
  out += prefix;
  AppendJsonEscaped(out, step.name);
  out += '"';
  if (step.kind == kFlowFinal) out += ",\"cat\":\"netlog\"";
  out += ",\"ph\":\"";
  out += ph;
  out += "\",\"ts\":";
  if (before) {
    AppendBefore(out, step.ts);
  } else {
    AppendAfter(out, step.ts);
  }
  out += ",\"pid\":" + std::to_string(step.pid);
  out += ",\"tid\":" + std::to_string(step.tid);
  out += ",\"id\":" + std::to_string(id);
  if (step.kind == kFlowFinal) out += ",\"bp\":\"e\"";
  out += "},\n";
}

std::string CallerFlowLabel(std::string_view caller) {
  std::string label = "\"caller\":";
  AppendJsonString(label, caller);
  return label;
}

}  // namespace Kest
