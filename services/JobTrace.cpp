/*
 * Reports a job's pause and resume to two independent receivers: the tracing service gets a
 * timestamped event record, the scheduler trace writer a direct call. Either may be absent without
 * silencing the other.
 */
#include "services/JobTrace.h"

#include "services/SchedulerTraceWriter.h"
#include "services/Tracing.h"

namespace Kest {
namespace {

void AddEvent(Tracing* tracing, uint32_t jobId, uint32_t waitTarget, int32_t type) {
  if (tracing == nullptr) return;
  JobEventRecord record;
  record.time = Tracing::NowMicroseconds();
  record.jobId = jobId;
  record.waitTarget = waitTarget;
  record.dispatcherId = 0;
  record.type = type;
  tracing->AddJobEvent(record);
}

}  // namespace

void TraceJobPause(Tracing* tracing, SchedulerTraceWriter* writer, uint32_t jobId,
                   std::string_view reason, uint32_t waitedForJobId) {
  if (jobId == 0) return;
  AddEvent(tracing, jobId, waitedForJobId, kJobEventPaused);
  // The writer is called only while its scheduler file is open; the event above does not depend on
  // that.
  if (writer != nullptr && writer->SchedulerFileOpen()) writer->PauseJob(jobId, reason);
}

void TraceJobResume(Tracing* tracing, SchedulerTraceWriter* writer, uint32_t jobId) {
  if (jobId == 0) return;
  // A resume has no job to wait for, hence the wait target 0.
  AddEvent(tracing, jobId, 0, kJobEventResumed);
  if (writer != nullptr && writer->SchedulerFileOpen()) writer->ResumeJob(jobId);
}

}  // namespace Kest
