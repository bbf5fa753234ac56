/*
 * Checks how the steps of one flow are ordered and given their final kinds, and how a step becomes
 * a line of trace JSON. PairFlowSteps works in place on a vector: it returns true with the steps
 * ready to write, or false, with an error logged when the steps do not fit together.
 * AppendFlowStepLine is tested apart from it, on single steps. Both tests are tables, so a new
 * rule usually means a new row.
 */
#include "services/TraceFlow.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/Logger.h"
#include "foundation/tests/CapturedLog.h"

namespace Kest {
namespace {

// The default thread id puts steps on one lane; rows that need a second lane pass 2.
FlowStep Step(int32_t kind, const char* job, uint64_t ts, uint32_t tid = 1) {
  return FlowStep{kind, job, ts, 1, tid};
}

std::vector<int32_t> Kinds(const std::vector<FlowStep>& steps) {
  std::vector<int32_t> kinds;
  for (const auto& step : steps) kinds.push_back(step.kind);
  return kinds;
}

TEST(TraceFlow, PairsStepsOrLogsWhyNot) {
  struct Case {
    const char* name;
    std::vector<FlowStep> steps;
    std::vector<int32_t> kinds;  // written kinds; empty when nothing is written
    const char* error;           // logged text, or null
  };
  // Without an emit, the first begin becomes kFlowBegin; after an emit, which already starts the
  // flow, it stays kFlowStepBegin. The last end becomes kFlowFinal. Input order does not count:
  // times 4, 3, 1, 2 give the same kinds as 1, 2, 3, 4. A lone begin and end link nothing, so that
  // row expects neither output nor an error.
  const Case cases[] = {
      {"begin and end only", {Step(kFlowStepBegin, "a", 1), Step(kFlowEnd, "a", 2)}, {}, nullptr},
      {"emit begin end",
       {Step(kFlowEmit, "p", 1, 9), Step(kFlowStepBegin, "a", 2), Step(kFlowEnd, "a", 3)},
       {kFlowEmit, kFlowStepBegin, kFlowFinal},
       nullptr},
      {"pause and resume",
       {Step(kFlowStepBegin, "a", 1), Step(kFlowPause, "a", 2), Step(kFlowResume, "a", 3),
        Step(kFlowEnd, "a", 4)},
       {kFlowBegin, kFlowPause, kFlowResume, kFlowFinal},
       nullptr},
      {"appended out of order",
       {Step(kFlowEnd, "a", 4), Step(kFlowResume, "a", 3), Step(kFlowStepBegin, "a", 1),
        Step(kFlowPause, "a", 2)},
       {kFlowBegin, kFlowPause, kFlowResume, kFlowFinal},
       nullptr},
      {"two lanes interleaved",
       {Step(kFlowStepBegin, "a", 1), Step(kFlowStepBegin, "b", 2, 2), Step(kFlowPause, "a", 3),
        Step(kFlowEnd, "b", 4, 2), Step(kFlowResume, "a", 5), Step(kFlowEnd, "a", 6)},
       {kFlowBegin, kFlowPause, kFlowStepBegin, kFlowEnd, kFlowResume, kFlowFinal},
       nullptr},
      {"first step unexpected",
       {Step(kFlowPause, "a", 1), Step(kFlowResume, "a", 2), Step(kFlowEnd, "a", 3)},
       {},
       "Could not write flow 5 because the first step event was unexpected: 4"},
      {"next step missing",
       {Step(kFlowStepBegin, "a", 1), Step(kFlowPause, "a", 2), Step(kFlowResume, "a", 3)},
       {},
       "Could not write flow 5 because next step is missing"},
      {"related step missing",
       {Step(kFlowStepBegin, "a", 1), Step(kFlowStepBegin, "b", 2, 2), Step(kFlowEnd, "b", 3, 2)},
       {},
       "Could not write flow 5 because a related step is missing"},
      {"last is a pause",
       {Step(kFlowStepBegin, "a", 1), Step(kFlowEnd, "a", 2), Step(kFlowStepBegin, "a", 3),
        Step(kFlowPause, "a", 4)},
       {},
       "Could not write flow 5 because last event wasn't an end."},
  };
  SetMinimumLogLevel(kLogOkay);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedLog log;
    // A copy, because pairing changes the vector and the table is const. The 5 passed below is the
    // flow id that the expected messages quote.
    std::vector<FlowStep> steps = c.steps;
    const bool written = PairFlowSteps(5, steps);
    EXPECT_EQ(written, !c.kinds.empty());
    if (written) {
      // Order counts as well as kind. With two lanes, "a" pauses at 3 and "b" begins at 2, yet the
      // pause comes first: each segment's closing step directly follows its opening one.
      EXPECT_EQ(Kinds(steps), c.kinds);
    }
    CapturedLog::Line line;
    if (c.error != nullptr) {
      ASSERT_TRUE(log.Find(c.error, &line));
      EXPECT_EQ(line.level, kLogError);
      EXPECT_EQ(line.categories, kLogDbg);
    } else {
      // Tells the silent false of a flow with nothing to link from the false of a broken one.
      EXPECT_FALSE(log.Find("Could not write flow", &line));
    }
  }
}

TEST(TraceFlow, StepLinesShiftTimesInsideTheirSegments) {
  struct Case {
    int32_t kind;
    const char* line;
  };
  // All steps are at time 100. Those that open a segment (emit, begin, resume) move to 100.1 and
  // those that close one (pause, end) to 99.9, so the point falls inside the segment and not on
  // its edge. The phases "s", "t" and "f" start, continue and finish a flow.
  const Case cases[] = {
      {kFlowEmit,
       "{\"name\":\"Emit - j\",\"ph\":\"s\",\"ts\":100.1,\"pid\":1,\"tid\":2,\"id\":3},\n"},
      {kFlowBegin,
       "{\"name\":\"Begin - j\",\"ph\":\"s\",\"ts\":100.1,\"pid\":1,\"tid\":2,\"id\":3},\n"},
      {kFlowStepBegin,
       "{\"name\":\"Begin - j\",\"ph\":\"t\",\"ts\":100.1,\"pid\":1,\"tid\":2,\"id\":3},\n"},
      {kFlowPause,
       "{\"name\":\"Pause - j\",\"ph\":\"t\",\"ts\":99.9,\"pid\":1,\"tid\":2,\"id\":3},\n"},
      {kFlowResume,
       "{\"name\":\"Resume - j\",\"ph\":\"t\",\"ts\":100.1,\"pid\":1,\"tid\":2,\"id\":3},\n"},
      {kFlowEnd, "{\"name\":\"End - j\",\"ph\":\"t\",\"ts\":99.9,\"pid\":1,\"tid\":2,\"id\":3},\n"},
      {kFlowFinal,
       "{\"name\":\"End - j\",\"cat\":\"netlog\",\"ph\":\"f\",\"ts\":99.9,\"pid\":1,\"tid\":2,"
       "\"id\":3,\"bp\":\"e\"},\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    std::string out;
    // Flow 3, process 1 and thread 2 differ from each other, so swapped fields would show in the
    // line.
    AppendFlowStepLine(out, 3, FlowStep{c.kind, "j", 100, 1, 2});
    EXPECT_EQ(out, c.line);
  }
}

}  // namespace
}  // namespace Kest
