/*
 * Collects trace records from the producers' threads and writes them on one worker thread. A
 * producer builds its record outside the lock; Enqueue, or AddJobRecord for a pair, measures it,
 * asks Admit whether the byte budget allows it and appends it to batch_. WorkerMain exchanges that
 * batch for an empty one through TakeBatch, offers it to the writers and clears it. batchLock_
 * guards the live batch together with the byte and drop counters. Destruction sets stop_ and joins
 * the worker, which makes one last pass before it closes the writers.
 */
#include "services/Tracing.h"

#include <chrono>
#include <thread>

#include "foundation/FileLog.h"
#include "foundation/Format.h"
#include "foundation/InstallLayout.h"
#include "foundation/Logger.h"
#include "foundation/TextCodec.h"
#include "foundation/Thread.h"
#include "platform/NativeProcess.h"
#include "remoting/server/AnswerBudget.h"
#include "services/CompactJsonFormat.h"
#include "services/CompactJsonWriter.h"

namespace Kest {
namespace {

constexpr LogCategory kDbgGen = kLogDbg | kLogGen;

// Cuts a caller's text to kMaxTraceApiTextBytes; a cut text gives back the
// rest of the request's buffer, so the batch keeps only what is written.
std::string CutApiText(std::string& text) {
  const size_t length = Utf8CutLength(text, kMaxTraceApiTextBytes);
  if (length < text.size()) {
    text.resize(length);
    text.shrink_to_fit();
  }
  // The text is moved out of the caller's string, so a field can be passed here only once.
  return std::move(text);
}

// Heap bytes of a text kept in a record: none while it fits inside the
// string object.
size_t TextBytes(const std::string& text) {
  // The capacity of an empty string is what fits inside the object. If that is 15, a text with
  // capacity 31 counts as 32 bytes, terminator included.
  static const size_t inlineCapacity = std::string().capacity();
  return text.capacity() > inlineCapacity ? text.capacity() + 1 : 0;
}

// What a queued record holds: its queue slot, the record and its texts.
template <typename Record, typename... Texts>
size_t HeldBytes(const Record&, const Texts&... texts) {
  // The size_t{0} gives the sum a value for records without texts. Spare room in the queue's own
  // array is not counted.
  return sizeof(std::unique_ptr<Record>) + sizeof(Record) + (TextBytes(texts) + ... + size_t{0});
}

// Each overload has to pass every string member of its record: a text left out would take memory
// without being charged to the budget.
size_t RecordBytes(const TraceEventRecord& r) {
  return HeldBytes(r, r.name, r.sourceModule, r.destinationModule, r.tags, r.details);
}
size_t RecordBytes(const PhaseBeginRecord& r) { return HeldBytes(r, r.name); }
size_t RecordBytes(const PhaseEndRecord& r) { return HeldBytes(r, r.name); }
size_t RecordBytes(const ModuleRecord& r) { return HeldBytes(r, r.name); }
size_t RecordBytes(const ModuleEventRecord& r) { return HeldBytes(r, r.eventName); }
size_t RecordBytes(const DispatcherInfoRecord& r) { return HeldBytes(r, r.name); }
size_t RecordBytes(const DispatcherWakeRecord& r) { return HeldBytes(r); }
size_t RecordBytes(const JobRecord& r) { return HeldBytes(r, r.name, r.details); }
size_t RecordBytes(const JobEventRecord& r) { return HeldBytes(r); }
size_t RecordBytes(const ExternalRequestRecord& r) { return HeldBytes(r, r.url); }
size_t RecordBytes(const ExternalResponseRecord& r) { return HeldBytes(r); }
size_t RecordBytes(const LocalRequestRecord& r) {
  return HeldBytes(r, r.destination, r.methodName);
}
size_t RecordBytes(const LocalResponseRecord& r) {
  return HeldBytes(r, r.resultType, r.message);
}
size_t RecordBytes(const ProxyRequestRecord& r) {
  return HeldBytes(r, r.serviceName, r.methodName);
}
size_t RecordBytes(const ProxyResponseRecord& r) { return HeldBytes(r, r.status, r.error); }

}  // namespace

Tracing::Tracing(TracingSettings settings)
    : settings_(std::move(settings)), timeBase_(TraceTimeBase::Now()) {
  LogPrintf(kLogAlways, kDbgGen, "Tracing started");
  // Started in the body, once settings_ and timeBase_ are set, because SetUpWriters reads both on
  // the new thread.
  worker_ = Thread::Start([this] { WorkerMain(); }, ThreadName("Tracing"));
}

Tracing::~Tracing() {
  LogPrintf(kLogAlways, kDbgGen, "Tracing stopping");
  // Has to come before the join, or WorkerMain would not leave its loop. The flag does not
  // interrupt the worker's sleep, so the join can last a batch interval plus the final writes.
  stop_.exchange(true);
  if (worker_) {
    LogPrintf(kLogAlways, kDbgGen, "Joining tracing worker thread.");
    worker_->Join();
  }
  LogPrintf(kLogAlways, kDbgGen, "Tracing stopped");
}

uint64_t Tracing::NowMicroseconds() { return SteadyMicroseconds(); }

uint64_t Tracing::WallClockToTraceTime(uint64_t wallMicroseconds) {
  const uint64_t wallNow = WallClockTicksSince1970() / 10;
  // A time in the future gets age 0 and becomes the present; an age beyond the steady clock's own
  // reading becomes 0. With wallNow 5,000,000, steadyNow 90,000 and a time of 4,999,200, the age
  // is 800 and the result 89,200.
  const uint64_t age = wallMicroseconds < wallNow ? wallNow - wallMicroseconds : 0;
  const uint64_t steadyNow = NowMicroseconds();
  return age < steadyNow ? steadyNow - age : 0;
}

// Call with batchLock_ held. The result does not tell whether the record may be queued, admitted
// does: true means that this is the first drop of a run, and that the caller should log it after
// releasing the lock.
bool Tracing::Admit(size_t bytes, size_t count, bool& admitted) {
  // heldBytes_ stays within the budget, so the difference cannot wrap and no sum can overflow.
  // With 100 bytes left, a record of 100 is admitted and one of 101 is dropped.
  admitted = bytes <= kHostTraceRecordBytes - heldBytes_;
  if (admitted) {
    heldBytes_ += bytes;
    return false;
  }
  // Two counts for two reports: droppedSinceTaken_ returns to 0 at each TakeBatch and feeds the
  // trace event, droppedRecords_ keeps growing for the log line at the worker's exit.
  droppedSinceTaken_ += count;
  droppedRecords_ += count;
  const bool first = !dropping_;
  dropping_ = true;
  return first;
}

void Tracing::LogDropsBegin() {
  LogPrintf(kLogWarn, kDbgGen,
            "Tracing: the records waiting for the tracing worker hold %zu bytes; records are "
            "dropped and counted until it takes them.",
            kHostTraceRecordBytes);
}

// The member pointer picks the queue of batch_. The subscribes, unsubscribes and eventsFired
// queues share one type, so the compiler cannot notice when a caller names the wrong one of them.
template <typename Record>
void Tracing::Enqueue(TraceQueue<Record> TraceRecordBatch::*queue, std::unique_ptr<Record> record) {
  // Measured before locking: no other thread can see the record yet, and producers hold the lock
  // for less time.
  const size_t bytes = RecordBytes(*record);
  bool admitted = false;
  bool first = false;
  {
    std::lock_guard<std::mutex> lock(batchLock_);
    first = Admit(bytes, 1, admitted);
    if (admitted) (batch_.*queue).push_back(std::move(record));
  }
  // The record goes, if dropped, outside the lock.
  if (first) LogDropsBegin();
}

// Covers the live batch only. Records the worker has taken no longer count, although they exist
// until it clears them.
size_t Tracing::HeldBytes() {
  std::lock_guard<std::mutex> lock(batchLock_);
  return heldBytes_;
}

uint64_t Tracing::DroppedRecords() {
  std::lock_guard<std::mutex> lock(batchLock_);
  return droppedRecords_;
}

// The time is read before Enqueue takes the lock, so records of two threads can stand in a queue
// slightly out of time order. The texts are copied, so the views need to be valid only during the
// call. The same holds for the Add methods below that read the clock.
void Tracing::AddEvent(std::string_view name, std::string_view sourceModule,
                       std::string_view destinationModule, std::string_view tags,
                       std::string_view details) {
  Enqueue(&TraceRecordBatch::events,
          std::make_unique<TraceEventRecord>(TraceEventRecord{
              NowMicroseconds(), std::string(name), std::string(sourceModule),
              std::string(destinationModule), std::string(tags), std::string(details)}));
}

void Tracing::AddPhaseBegin(std::string_view name, int32_t importance) {
  Enqueue(&TraceRecordBatch::phaseBegins, std::make_unique<PhaseBeginRecord>(PhaseBeginRecord{
                                              NowMicroseconds(), std::string(name), importance}));
}

void Tracing::AddPhaseEnd(std::string_view name) {
  Enqueue(&TraceRecordBatch::phaseEnds,
          std::make_unique<PhaseEndRecord>(PhaseEndRecord{NowMicroseconds(), std::string(name)}));
}

void Tracing::AddSubscribe(std::string_view eventName, uint32_t moduleId) {
  Enqueue(&TraceRecordBatch::subscribes,
          std::make_unique<ModuleEventRecord>(
              ModuleEventRecord{NowMicroseconds(), std::string(eventName), moduleId}));
}

void Tracing::AddUnsubscribe(std::string_view eventName, uint32_t moduleId) {
  Enqueue(&TraceRecordBatch::unsubscribes,
          std::make_unique<ModuleEventRecord>(
              ModuleEventRecord{NowMicroseconds(), std::string(eventName), moduleId}));
}

void Tracing::AddEventFired(std::string_view eventName, uint32_t moduleId) {
  Enqueue(&TraceRecordBatch::eventsFired,
          std::make_unique<ModuleEventRecord>(
              ModuleEventRecord{NowMicroseconds(), std::string(eventName), moduleId}));
}

void Tracing::AddLocalRequest(uint64_t requestId, uint32_t moduleId, std::string_view destination,
                              std::string_view methodName, uint32_t count) {
  Enqueue(&TraceRecordBatch::localRequests,
          std::make_unique<LocalRequestRecord>(
              LocalRequestRecord{NowMicroseconds(), requestId, moduleId, std::string(destination),
                                 std::string(methodName), count}));
}

void Tracing::AddLocalResponse(uint64_t requestId, std::string_view resultType, uint8_t isError,
                               uint8_t status, std::string_view message) {
  Enqueue(&TraceRecordBatch::localResponses,
          std::make_unique<LocalResponseRecord>(
              LocalResponseRecord{NowMicroseconds(), requestId, std::string(resultType), isError,
                                  status, std::string(message)}));
}

void Tracing::AddProxyRequest(uint64_t requestId, uint32_t moduleId, std::string_view serviceName,
                              std::string_view methodName) {
  Enqueue(&TraceRecordBatch::proxyRequests,
          std::make_unique<ProxyRequestRecord>(
              ProxyRequestRecord{NowMicroseconds(), requestId, moduleId, std::string(serviceName),
                                 std::string(methodName)}));
}

void Tracing::AddProxyResponse(uint64_t requestId, uint32_t size, std::string_view status,
                               std::string_view error) {
  Enqueue(&TraceRecordBatch::proxyResponses,
          std::make_unique<ProxyResponseRecord>(ProxyResponseRecord{
              NowMicroseconds(), requestId, size, std::string(status), std::string(error)}));
}

// From here to AddExternalResponse the caller hands over a finished record: a time in it is the
// caller's own, and texts are not cut.
void Tracing::AddModule(ModuleRecord record) {
  Enqueue(&TraceRecordBatch::modules, std::make_unique<ModuleRecord>(std::move(record)));
}

void Tracing::AddDispatcherInfo(DispatcherInfoRecord record) {
  Enqueue(&TraceRecordBatch::dispatcherInfos,
          std::make_unique<DispatcherInfoRecord>(std::move(record)));
}

void Tracing::AddDispatcherWake(DispatcherWakeRecord record) {
  Enqueue(&TraceRecordBatch::dispatcherWakes, std::make_unique<DispatcherWakeRecord>(record));
}

void Tracing::AddJobRecord(JobRecord record, JobEventRecord firstEvent) {
  auto job = std::make_unique<JobRecord>(std::move(record));
  auto event = std::make_unique<JobEventRecord>(firstEvent);
  // The pair is judged by its sum and counts as 2 when dropped. Pushing both under one lock also
  // keeps TakeBatch from putting a job and its first event into different batches.
  const size_t bytes = RecordBytes(*job) + RecordBytes(*event);
  bool admitted = false;
  bool first = false;
  {
    // Both or neither.
    std::lock_guard<std::mutex> lock(batchLock_);
    first = Admit(bytes, 2, admitted);
    if (admitted) {
      batch_.jobs.push_back(std::move(job));
      batch_.jobEvents.push_back(std::move(event));
    }
  }
  if (first) LogDropsBegin();
}

void Tracing::AddJobEvent(JobEventRecord record) {
  Enqueue(&TraceRecordBatch::jobEvents, std::make_unique<JobEventRecord>(record));
}

void Tracing::AddRequestRecord(ExternalRequestRecord record) {
  Enqueue(&TraceRecordBatch::externalRequests,
          std::make_unique<ExternalRequestRecord>(std::move(record)));
}

void Tracing::AddExternalResponse(ExternalResponseRecord record) {
  Enqueue(&TraceRecordBatch::externalResponses, std::make_unique<ExternalResponseRecord>(record));
}

// CutApiText empties the texts of value, which belongs to this call. Cutting happens before
// Enqueue measures the record, so only the shortened texts are charged. The wall-clock time is
// mapped to the steady clock, which makes it comparable with the times of the Add methods.
void Tracing::RecordApiEvent(TracingEventV1 value) {
  Enqueue(&TraceRecordBatch::events,
          std::make_unique<TraceEventRecord>(TraceEventRecord{
              WallClockToTraceTime(value.when), CutApiText(value.name), CutApiText(value.src),
              CutApiText(value.dest), CutApiText(value.tags), CutApiText(value.details)}));
}

void Tracing::RecordApiPhaseBegin(TracingPhaseBeginV1 value) {
  Enqueue(&TraceRecordBatch::phaseBegins,
          std::make_unique<PhaseBeginRecord>(
              PhaseBeginRecord{WallClockToTraceTime(value.when), CutApiText(value.name),
                               static_cast<int32_t>(value.importance)}));
}

void Tracing::RecordApiPhaseEnd(TracingPhaseEndV1 value) {
  Enqueue(&TraceRecordBatch::phaseEnds,
          std::make_unique<PhaseEndRecord>(
              PhaseEndRecord{WallClockToTraceTime(value.when), CutApiText(value.name)}));
}

void Tracing::RecordApiModule(TracingModuleV1 value) {
  Enqueue(&TraceRecordBatch::modules,
          std::make_unique<ModuleRecord>(ModuleRecord{
              value.moduleId, CutApiText(value.name), static_cast<int32_t>(value.type),
              static_cast<int32_t>(value.threadingModel)}));
}

void Tracing::SetUpWriters() {
  const std::string directory = GetLogDirectory(settings_.logDirectoryName.c_str());
  DateTime now;
  GetLocalDateTime(&now);
  char dateTime[32];
  const size_t length = FormatDateTimeForFileName(dateTime, sizeof dateTime, now);
  const std::string_view dateTimeText(dateTime, length);
  const std::string prefix = Format("%1_%2_", dateTimeText, Platform::CurrentProcessId());
  // Kept apart from the prefix because the deletion below is given the suffix alone: date and
  // process id differ from run to run.
  const std::string suffix = settings_.fileNameStem + std::string(kTraceFileSuffix);
  const std::string path = directory + prefix + suffix;

  LogPrintf(kLogAlways, kLogDbg, "Keeping up to %d tracing logs.", settings_.maxTraceFileCount);
  // Old files go before Init is called for the new one, and also when tracing is disabled. A
  // negative limit is passed as 0, since the cast would turn it into a huge count.
  if (!directory.empty()) {
    const int32_t keep = settings_.maxTraceFileCount;
    DeleteOldLogFiles(directory, suffix, keep > 0 ? static_cast<uint32_t>(keep) : 0);
  }

  if (settings_.enabled) {
    auto writer = std::make_unique<CompactJsonWriter>(timeBase_);
    writer->SetMaximumSize(settings_.maxTraceFileBytes);
    if (writer->Init(path, settings_.buildInfo, dateTimeText)) {
      LogPrintf(kLogAlways, kLogDbg, "Tracing %s at %s", writer->GetName().c_str(), path.c_str());
      writers_.push_back(std::move(writer));
    } else {
      // The failed writer is destroyed at the end of this block. The worker runs on without it and
      // still empties batch_, so producers get their budget back.
      LogPrintf(kLogError, kDbgGen, "Failed to Init %s at %s.", writer->GetName().c_str(),
                path.c_str());
    }
  } else {
    LogPrintf(kLogAlways, kLogDbg, "Tracing is disabled.");
  }
  if (writers_.empty()) LogPrintf(kLogAlways, kLogDbg, "No tracing writers.");
}

void Tracing::CloseWriters() {
  for (const auto& writer : writers_) {
    // A failure is only logged, so the remaining writers are still closed.
    if (!writer->Uninit()) {
      LogPrintf(kLogError, kDbgGen, "Failed to uninit the %s.", writer->GetName().c_str());
    }
  }
  writers_.clear();
}

void Tracing::WorkerMain() {
  LogPrintf(kLogAlways, kLogDbg, "Tracing worker thread running.");
  // Runs on the worker, so the constructor does not wait for file work. Records added meanwhile
  // collect in batch_, within the budget.
  SetUpWriters();

  // Has to be empty at each TakeBatch, because its content becomes the live batch. Since Clear
  // keeps capacity, the two batches keep exchanging the same arrays.
  TraceRecordBatch local;
  bool lastPass = false;
  for (;;) {
    TakeBatch(local);
    if (!local.IsEmpty()) {
      for (const auto& writer : writers_) {
        // A batch that a writer fails to add is not offered to it again, but the other writers
        // still get it, and the next batch goes to all of them.
        if (!writer->Add(local)) {
          LogPrintf(kLogError, kDbgGen, "Failed to add tracing data to the %s.",
                    writer->GetName().c_str());
        }
      }
    }
    local.Clear();
    if (lastPass) break;
    // Checked before and after the sleep. Once stop_ is seen, one more round runs, because records
    // may have arrived since the last take; that round picks up what was queued before the flag
    // was set.
    if (!stop_.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kTracingBatchIntervalMs));
      if (!stop_.load()) continue;
    }
    lastPass = true;
  }

  CloseWriters();
  if (const uint64_t dropped = DroppedRecords(); dropped != 0) {
    LogPrintf(kLogWarn, kDbgGen,
              "Tracing: %llu trace records were dropped while the tracing worker was behind.",
              static_cast<unsigned long long>(dropped));
  }
  LogPrintf(kLogAlways, kDbgGen, "Tracing worker thread exiting.");
}

void Tracing::TakeBatch(TraceRecordBatch& local) {
  uint64_t dropped = 0;
  {
    std::lock_guard<std::mutex> lock(batchLock_);
    batch_.Swap(local);
    // Producers get the whole budget back while local is still being written, so records worth up
    // to two budgets can exist at once.
    heldBytes_ = 0;
    dropped = droppedSinceTaken_;
    droppedSinceTaken_ = 0;
    // A run of drops ends with a pass that found none: small records that
    // still fit between dropped ones do not end it.
    if (dropped == 0) dropping_ = false;
  }
  // The report goes straight into local, past Admit, so a full budget cannot drop it, and its text
  // is formatted without holding up producers.
  if (dropped == 0) return;
  // Written after the records that were kept: the drops came after them.
  local.events.push_back(std::make_unique<TraceEventRecord>(TraceEventRecord{
      NowMicroseconds(), std::string(kDroppedRecordsEventName), "Tracing", "Tracing", "",
      Format("%1 trace records were dropped: the records waiting for the tracing worker held "
             "%2 bytes.",
             dropped, kHostTraceRecordBytes)}));
}

}  // namespace Kest
