// SchedulerTraceWriter: the scheduler's trace (a JSON timeline of queues,
// jobs, pauses, wakes, phases and flows in the viewer's event format) and
// the remoting trace (one JSON record per local API request and reply).
//
// Any thread may call every public operation. Job operations, ProcessName,
// ThreadName, Wake, the remoting record writers and Close take the writer's
// recursive lock; PhaseEvent, InstantEvent, WriteMetadata and
// WriteAsyncEvent take none: their callers hold Lock() (or run before the
// writer is shared).
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "services/TraceFlow.h"

namespace Kest {

struct HttpResponseData;
struct HttpRequestContext;

enum class JobQueueMode : uint32_t {
  Internal = 0,   // bookkeeping and inline jobs: no queue-wait span
  Immediate = 1,  // queued to run now
  Delayed = 2,    // queued with a later due time
};

// What the remoting trace records of one WebSocket message and its reply.
struct WebSocketExchange {
  // When the message arrived: 100-nanosecond units since 1970-01-01 UTC.
  int64_t messageStartTicks = 0;
  // The message as received.
  std::string_view messageText;
  // 0 no reply, 1 a text reply, 2 a binary reply.
  int32_t replyKind = 0;
  // The reply's text or bytes (kinds 1 and 2).
  std::span<const uint8_t> replyBytes;
};

class SchedulerTraceWriter {
 public:
  // Opens each file whose path is not empty (a file that cannot be created
  // stays closed, silently) and writes the headers, "StartOfTracing" and the
  // metadata of the two fixed pseudo-processes. The remoting file is created
  // mode 0600.
  SchedulerTraceWriter(const std::string& schedulerPath, const std::string& remotingPath,
                       bool quieter);
  SchedulerTraceWriter(const SchedulerTraceWriter&) = delete;
  SchedulerTraceWriter& operator=(const SchedulerTraceWriter&) = delete;
  ~SchedulerTraceWriter();

  // Microseconds since construction, on the monotonic clock.
  uint64_t Now() const;

  bool SchedulerFileOpen();
  bool RemotingFileOpen();

  // The writer's lock, for callers of the unlocked line writers.
  std::recursive_mutex& Lock() { return mutex_; }

  // Unlocked line writers; texts are JSON-escaped, lines end with ",\n".
  void WriteMetadata(std::string_view line);
  void PhaseEvent(std::string_view name, std::string_view ph, uint64_t ts, uint32_t pid,
                  uint32_t tid);
  void InstantEvent(std::string_view name, uint64_t ts);
  void WriteAsyncEvent(std::string_view name, std::string_view ph, uint64_t ts, uint32_t pid,
                       uint32_t tid, uint64_t id);

  void ProcessName(uint32_t queueId, std::string_view name);
  void ThreadName(uint32_t queueId, uint32_t threadId, std::string_view name);
  // Nothing (and no wake id used) when quieter.
  void Wake(std::string_view name, uint32_t pid, uint32_t tid);

  // Job life cycle. An operation on a job id not in the table does nothing.
  // label: JSON members for the span of a job that opens a flow (see
  // CallerFlowLabel), or null.
  void JobQueued(uint32_t queueId, uint32_t jobId, std::string_view name, uint32_t parentJobId,
                 bool inheritFlow, JobQueueMode mode, const char* label);
  void JobStarted(uint32_t jobId, uint32_t threadId);
  void PauseJob(uint32_t jobId, std::string_view reason);
  void ResumeJob(uint32_t jobId);
  void JobFinished(uint32_t jobId);

  // Finishes every started job (resuming paused ones first), writes the
  // footers and closes both files. A second call writes nothing.
  void Close();

  // Remoting records (defined in RemotingTrace.cpp). Nothing is written
  // when the remoting file is closed; the record count still grows.
  void WriteHttpExchange(const HttpResponseData& response, const HttpRequestContext& context);
  void WriteWebSocketExchange(const WebSocketExchange& exchange);

  // Records appended to the remoting file so far.
  uint32_t RemotingRecordCount();

 private:
  struct TracedJob {
    std::string name;
    uint32_t jobId = 0;
    uint32_t parentJobId = 0;
    uint32_t queueId = 0;
    uint32_t threadId = 0;  // 0 until started
    uint32_t flowId = 0;
    uint32_t parentFlowId = 0;
    uint64_t startTime = 0;
    uint64_t segmentStart = 0;
    std::string pauseReason;  // empty when not paused
    uint64_t pauseStart = 0;
    uint32_t pauseCount = 0;
    JobQueueMode mode = JobQueueMode::Internal;
    bool quiet = false;
  };

  void WriteScheduler(std::string_view text);
  // Appends one record with its separator; called with mutex_ held.
  void AppendRemotingRecord(std::string_view record);
  void WriteSpan(std::string_view name, uint64_t ts, uint64_t dur, uint32_t pid, uint32_t tid,
                 std::string_view members);
  void WriteShiftedSpan(std::string_view name, uint64_t ts, uint64_t dur, uint32_t pid,
                        uint32_t tid);
  void AppendStep(uint32_t flowId, int32_t kind, const TracedJob& job, uint64_t ts);
  void WriteFlow(TraceFlow& flow);
  void FlushIfDue(uint64_t ts);
  void ResumeJobAt(uint32_t jobId, uint64_t now);
  void JobFinishedAt(uint32_t jobId, uint64_t now);

  // All below guarded by mutex_ (recursive: Close re-enters job operations).
  std::recursive_mutex mutex_;
  FILE* schedulerFile_ = nullptr;
  FILE* remotingFile_ = nullptr;
  const bool quieter_;
  uint32_t remotingRecordCount_ = 0;
  uint32_t nextFlowId_ = 1;
  uint32_t nextWakeId_ = 1;
  uint64_t nextFlushPoint_ = 0;
  bool closed_ = false;
  std::unordered_map<uint32_t, TracedJob> jobs_;
  std::unordered_map<uint32_t, TraceFlow> flows_;
  // Monotonic clock at construction, nanoseconds; immutable.
  const int64_t originNs_;
};

}  // namespace Kest
