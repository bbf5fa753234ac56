// Trace records: the seventeen kinds of small records that producers hand to
// the tracing service, the batch that holds one queue per kind, and the time
// base the service takes when it starts.
//
// Records are plain values; each is allocated on its own and owned by the
// queue that holds it. Times are steady-clock microseconds (see
// Tracing::NowMicroseconds). Records and batches are not thread-safe; the
// service guards its live batch with its lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Kest {

// "e1": a named event between two modules.
struct TraceEventRecord {
  uint64_t time = 0;
  std::string name;
  std::string sourceModule;       // written as "sm" (id) or "sn" (name)
  std::string destinationModule;  // written as "dm" (id) or "dn" (name)
  std::string tags;
  std::string details;
};

// "pb1": a phase begins.
struct PhaseBeginRecord {
  uint64_t time = 0;
  std::string name;
  int32_t importance = 0;  // 0 trivial, 1 minor, 2 major
};

// "pe1": a phase ends.
struct PhaseEndRecord {
  uint64_t time = 0;
  std::string name;
};

// "sm1": description of a module or caller (no time).
struct ModuleRecord {
  uint32_t moduleId = 0;
  std::string name;
  int32_t moduleType = 0;
  int32_t threadingModel = 0;
};

// "su1", "un1", "ns1": a module subscribes to, unsubscribes from or fires an
// event.
struct ModuleEventRecord {
  uint64_t time = 0;
  std::string eventName;
  uint32_t moduleId = 0;
};

// "di1": a dispatcher thread and its name (no time).
struct DispatcherInfoRecord {
  uint32_t dispatcherId = 0;
  std::string name;
};

// "dw1": one dispatcher wakes another.
struct DispatcherWakeRecord {
  uint64_t time = 0;
  uint32_t wakingDispatcherId = 0;  // 0 when the waker is no dispatcher
  uint32_t wokenDispatcherId = 0;
};

// "sd1": a job was queued (no time; its first JobEventRecord carries it).
struct JobRecord {
  uint64_t jobId = 0;
  uint64_t parentJobId = 0;  // the job running on the queuing thread, 0 for none
  std::string name;
  uint32_t sourceId = 0;
  uint32_t destinationModuleId = 0;
  std::string details;
};

// Event types of a JobEventRecord.
inline constexpr int32_t kJobEventQueued = 0;
inline constexpr int32_t kJobEventStarted = 1;  // dispatcherId is set
inline constexpr int32_t kJobEventPaused = 4;   // waitTarget is set
inline constexpr int32_t kJobEventResumed = 5;
inline constexpr int32_t kJobEventFinished = 6;

// "se1": a step in a job's life.
struct JobEventRecord {
  uint64_t time = 0;
  uint64_t jobId = 0;
  uint64_t waitTarget = 0;  // what a paused job waits for
  uint32_t dispatcherId = 0;
  int32_t type = kJobEventQueued;
};

// "er1": an outgoing HTTP request made for a module.
struct ExternalRequestRecord {
  uint64_t time = 0;
  uint64_t requestId = 0;
  uint32_t moduleId = 0;
  int32_t method = 0;  // HTTP method code
  std::string url;
  uint32_t headerCount = 0;
  uint32_t bodyLength = 0;  // bytes
  uint32_t to = 0;          // the producer's value, carried through
  uint8_t isAsync = 0;      // 0 or 1
};

// "re1": the answer to an "er1" request.
struct ExternalResponseRecord {
  uint64_t time = 0;
  uint64_t requestId = 0;
  int32_t clientResult = 0;  // -1 when the request failed
  int32_t responseCode = 0;
  uint32_t headerCount = 0;
  uint32_t bodyLength = 0;  // bytes
};

// "lr1": a module-to-module request.
struct LocalRequestRecord {
  uint64_t time = 0;
  uint64_t requestId = 0;
  uint32_t moduleId = 0;
  std::string destination;
  std::string methodName;
  uint32_t count = 0;  // the producer's count, carried through
};

// "rl1": the result of an "lr1" request.
struct LocalResponseRecord {
  uint64_t time = 0;
  uint64_t requestId = 0;
  std::string resultType;
  uint8_t isError = 0;  // 0 or 1
  uint8_t status = 0;   // the producer's status, carried through
  std::string message;
};

// "pr1": a call through a service proxy.
struct ProxyRequestRecord {
  uint64_t time = 0;
  uint64_t requestId = 0;
  uint32_t moduleId = 0;
  std::string serviceName;
  std::string methodName;
};

// "rp1": the answer to a "pr1" call.
struct ProxyResponseRecord {
  uint64_t time = 0;
  uint64_t requestId = 0;
  uint32_t size = 0;  // the producer's size value, carried through
  std::string status;
  std::string error;
};

// One queue of a batch: records in the order they were enqueued.
template <typename Record>
using TraceQueue = std::vector<std::unique_ptr<Record>>;

// One queue per kind. Movable, not copyable.
class TraceRecordBatch {
 public:
  TraceRecordBatch() = default;
  TraceRecordBatch(TraceRecordBatch&&) noexcept = default;
  TraceRecordBatch& operator=(TraceRecordBatch&&) noexcept = default;
  TraceRecordBatch(const TraceRecordBatch&) = delete;
  TraceRecordBatch& operator=(const TraceRecordBatch&) = delete;

  // Exchanges every queue with the other batch's (array headers only).
  void Swap(TraceRecordBatch& other) noexcept;
  // True when all seventeen queues are empty.
  bool IsEmpty() const;
  // Destroys every record; the queues keep their capacity.
  void Clear();
  // Records over all queues.
  size_t RecordCount() const;

  TraceQueue<TraceEventRecord> events;                  // "e1"
  TraceQueue<PhaseBeginRecord> phaseBegins;             // "pb1"
  TraceQueue<PhaseEndRecord> phaseEnds;                 // "pe1"
  TraceQueue<ModuleRecord> modules;                     // "sm1"
  TraceQueue<ModuleEventRecord> subscribes;             // "su1"
  TraceQueue<ModuleEventRecord> unsubscribes;           // "un1"
  TraceQueue<ModuleEventRecord> eventsFired;            // "ns1"
  TraceQueue<DispatcherInfoRecord> dispatcherInfos;     // "di1"
  TraceQueue<DispatcherWakeRecord> dispatcherWakes;     // "dw1"
  TraceQueue<JobRecord> jobs;                           // "sd1"
  TraceQueue<JobEventRecord> jobEvents;                 // "se1"
  TraceQueue<ExternalRequestRecord> externalRequests;   // "er1"
  TraceQueue<ExternalResponseRecord> externalResponses; // "re1"
  TraceQueue<LocalRequestRecord> localRequests;         // "lr1"
  TraceQueue<LocalResponseRecord> localResponses;       // "rl1"
  TraceQueue<ProxyRequestRecord> proxyRequests;         // "pr1"
  TraceQueue<ProxyResponseRecord> proxyResponses;       // "rp1"

  // Calls f(queue) on each queue in declaration order.
  template <typename F>
  void ForEachQueue(F&& f) {
    ForEachQueueOf(*this, f);
  }
  template <typename F>
  void ForEachQueue(F&& f) const {
    ForEachQueueOf(*this, f);
  }

 private:
  template <typename Self, typename F>
  static void ForEachQueueOf(Self& b, F& f) {
    f(b.events), f(b.phaseBegins), f(b.phaseEnds), f(b.modules), f(b.subscribes);
    f(b.unsubscribes), f(b.eventsFired), f(b.dispatcherInfos), f(b.dispatcherWakes);
    f(b.jobs), f(b.jobEvents), f(b.externalRequests), f(b.externalResponses);
    f(b.localRequests), f(b.localResponses), f(b.proxyRequests), f(b.proxyResponses);
  }
};

// The clock readings taken once when the service starts; writers hold a
// read-only reference.
struct TraceTimeBase {
  uint64_t steadyStartNs = 0;
  uint64_t steadyStartUs = 0;      // steadyStartNs / 1000
  uint64_t wallStartTicks = 0;     // 100-ns units since 1970-01-01 00:00 UTC
  uint64_t wallStartUs = 0;        // wallStartTicks / 10

  // Reads both clocks now.
  static TraceTimeBase Now();
};

// The steady clock: performance counter converted to nanoseconds and
// microseconds (truncated). Any thread.
uint64_t SteadyNanoseconds();
inline uint64_t SteadyMicroseconds() { return SteadyNanoseconds() / 1000; }

// The system time in 100-ns units since 1970-01-01 UTC. Any thread.
uint64_t WallClockTicksSince1970();

// A record time relative to the start: 0 when not later than the start.
inline uint64_t RelativeTraceTime(uint64_t time, uint64_t startUs) {
  return time > startUs ? time - startUs : 0;
}

}  // namespace Kest
