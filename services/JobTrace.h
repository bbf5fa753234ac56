// Tracing around a job's blocking waits: reports the pause or resume of the
// calling thread's current job to the tracing service and to the scheduler
// trace. The scheduler wraps these with its current job; any thread may
// call them for the job it runs.
#pragma once

#include <cstdint>
#include <string_view>

namespace Kest {

class Tracing;
class SchedulerTraceWriter;

// jobId is the calling thread's current job, 0 for none (then nothing
// happens). tracing and writer may be null.
void TraceJobPause(Tracing* tracing, SchedulerTraceWriter* writer, uint32_t jobId,
                   std::string_view reason, uint32_t waitedForJobId);
void TraceJobResume(Tracing* tracing, SchedulerTraceWriter* writer, uint32_t jobId);

}  // namespace Kest
