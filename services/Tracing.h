// The process-wide trace record service. Producers on any thread hand
// records to the Add operations, which only append to the live batch under
// one lock; the worker thread "Tracing" swaps the batch out every 100 ms and
// passes it to its writers (one CompactJsonWriter when enabled), which write
// "<log directory><date-time>_<pid>_<stem>-tracing.json".
//
// The creator destroys the service only after every producer has stopped;
// records enqueued before destruction are written by the worker's last pass.
//
// The records waiting for the worker are held to kHostTraceRecordBytes
// (remoting/server/AnswerBudget.h): past it a record is dropped and counted,
// with one warning a run of drops, and the count goes into the trace as an
// "e1" record named kDroppedRecordsEventName in the next batch written.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "services/TraceRecords.h"
#include "services/TracingApi.h"
#include "services/TracingWriter.h"

namespace Kest {

class Thread;

// The size cap of a run's trace file unless a setting gives another: the
// run log's, so that the ten trace files kept take no more disk than the
// ten run logs, while a run's own records (a few hundred bytes a job) fit
// hours of work.
inline constexpr uint32_t kDefaultTraceFileMaximumSize = 256u << 20;
// The most bytes of each text of a record the tracing API makes (names,
// modules, tags, details): enough for any name and a message, while a
// caller's record stays a few KiB in the batch and in the file.
inline constexpr size_t kMaxTraceApiTextBytes = 4096;

struct TracingSettings {
  bool enabled = true;           // "enabled" of "vantor_client_tracing"
  int32_t maxTraceFileCount = 10;  // "max_log_count"; trace files kept, the new one included
  // "max_log_size": bytes of the run's trace file at most; 0: no bound.
  uint32_t maxTraceFileBytes = kDefaultTraceFileMaximumSize;
  std::string logDirectoryName;  // resolved through GetLogDirectory
  std::string fileNameStem;      // the application's name in its log files
  std::string buildInfo;         // a JSON object, written verbatim as "BuildInfo"
};

// How long the worker sleeps between batches.
inline constexpr uint32_t kTracingBatchIntervalMs = 100;
// The name of the "e1" record that tells, in its details, how many records
// were dropped since the batch before.
inline constexpr std::string_view kDroppedRecordsEventName = "TraceRecordsDropped";

class Tracing {
 public:
  // Takes the time base and starts the worker.
  explicit Tracing(TracingSettings settings);
  // Stops the worker after its last pass and waits for it.
  ~Tracing();
  Tracing(const Tracing&) = delete;
  Tracing& operator=(const Tracing&) = delete;

  // The steady clock in microseconds. Any thread; needs no service.
  static uint64_t NowMicroseconds();
  // Wall-clock microseconds since 1970 to the steady base: the call's steady
  // time less the event's age; a time in the future gives now, an age beyond
  // the steady time gives 0.
  static uint64_t WallClockToTraceTime(uint64_t wallMicroseconds);

  const TraceTimeBase& TimeBase() const { return timeBase_; }

  // Stamped with NowMicroseconds at the call.
  void AddEvent(std::string_view name, std::string_view sourceModule,
                std::string_view destinationModule, std::string_view tags,
                std::string_view details);
  void AddPhaseBegin(std::string_view name, int32_t importance);
  void AddPhaseEnd(std::string_view name);
  void AddSubscribe(std::string_view eventName, uint32_t moduleId);
  void AddUnsubscribe(std::string_view eventName, uint32_t moduleId);
  void AddEventFired(std::string_view eventName, uint32_t moduleId);
  void AddLocalRequest(uint64_t requestId, uint32_t moduleId, std::string_view destination,
                       std::string_view methodName, uint32_t count);
  void AddLocalResponse(uint64_t requestId, std::string_view resultType, uint8_t isError,
                        uint8_t status, std::string_view message);
  void AddProxyRequest(uint64_t requestId, uint32_t moduleId, std::string_view serviceName,
                       std::string_view methodName);
  void AddProxyResponse(uint64_t requestId, uint32_t size, std::string_view status,
                        std::string_view error);

  // Records completed by the producer (with their times where they have one).
  void AddModule(ModuleRecord record);
  void AddDispatcherInfo(DispatcherInfoRecord record);
  void AddDispatcherWake(DispatcherWakeRecord record);
  // The job's record and its first event go into the same batch.
  void AddJobRecord(JobRecord record, JobEventRecord firstEvent);
  void AddJobEvent(JobEventRecord record);
  void AddRequestRecord(ExternalRequestRecord record);
  void AddExternalResponse(ExternalResponseRecord record);

  // The tracing API's values, with "when" converted by WallClockToTraceTime
  // and each text cut to kMaxTraceApiTextBytes (on a character's start).
  void RecordApiEvent(TracingEventV1 value);
  void RecordApiPhaseBegin(TracingPhaseBeginV1 value);
  void RecordApiPhaseEnd(TracingPhaseEndV1 value);
  void RecordApiModule(TracingModuleV1 value);

  // Bytes of the records waiting for the worker's next pass. Any thread.
  size_t HeldBytes();
  // Records dropped at the bound since the start. Any thread.
  uint64_t DroppedRecords();

 private:
  template <typename Record>
  void Enqueue(TraceQueue<Record> TraceRecordBatch::*queue, std::unique_ptr<Record> record);
  // Counts bytes of records into the live batch when they fit under the
  // bound; otherwise counts count records as dropped. Under batchLock_;
  // true when the caller logs the start of a run of drops.
  bool Admit(size_t bytes, size_t count, bool& admitted);
  void LogDropsBegin();
  // Swaps the live batch with local and adds the record of the drops
  // since the last swap, if any. Worker thread.
  void TakeBatch(TraceRecordBatch& local);

  void WorkerMain();
  // Steps before the batch loop: the path, pruning, the writer.
  void SetUpWriters();
  void CloseWriters();

  TraceRecordBatch batch_;              // the live batch; guarded by batchLock_
  // Bytes of batch_'s records (RecordBytes each), at most
  // kHostTraceRecordBytes; guarded by batchLock_.
  size_t heldBytes_ = 0;
  // Records dropped since the worker last took the batch, and since the
  // start; guarded by batchLock_.
  uint64_t droppedSinceTaken_ = 0;
  uint64_t droppedRecords_ = 0;
  // A run of drops is going on (logged once when it starts): from a drop
  // until a worker pass that took none; guarded by batchLock_.
  bool dropping_ = false;
  std::mutex batchLock_;
  const TracingSettings settings_;
  const TraceTimeBase timeBase_;        // read by the writers
  std::vector<std::unique_ptr<TracingWriter>> writers_;  // worker thread only
  std::atomic<bool> stop_{false};       // set once by the destructor
  std::unique_ptr<Thread> worker_;      // null when it could not be started
};

}  // namespace Kest
