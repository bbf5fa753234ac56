// EventCollector: turns single analytics events into batches.
//
// Callers on any thread queue an event and receive a future of its result. A
// worker thread "EventCollector" checks the queue once a second and hands
// everything pending to the sender when the batch is full or overdue. The
// sender's network call runs outside the collector's lock, so queueing never
// waits for the network. A batch carries at most maxBatchSize events. What
// waits and the batch on its way are bounded in number and in bytes; past
// either bound an event is dropped and counted. Destroying the collector
// stops the worker and sends what is left, every send (the one in flight
// included) ending within kShutdownSendMs of the stop.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "foundation/Failure.h"
#include "foundation/TelemetryEventSink.h"
#include "remoting/binding/BindingProperty.h"
#include "remoting/server/AnswerBudget.h"

namespace Kest {

struct HttpEventSenderOptions;

// Events waiting for their batch at most: ten full batches. Callers of the
// local API post events, and while a batch is on its way (up to the request
// time-out) or the worker has not yet looked, the queue only grows; past the
// bound an event is refused at once, as when the worker could not connect.
inline constexpr size_t kMaxPendingEvents = 3000;
// Bytes of the events waiting and of the batch on its way, until its send
// returns (CollectedEvent::heldBytes each): a term of the host's figure.
inline constexpr size_t kMaxPendingEventBytes = kHostTelemetryEventBytes;
// The code of the failure of an event dropped at the bounds (Win32
// ERROR_NOT_ENOUGH_QUOTA). The collector logs such drops itself: a warning
// as they begin, their count at the stop.
inline constexpr int32_t kEventDroppedAtBoundCode = 1816;
// Time the sends of a stop get, the one in flight included: what has not
// reached the collector by then is dropped, so a stalled collector does not
// hold up the host's exit.
inline constexpr uint32_t kShutdownSendMs = 2000;
// docs/configuration.md promises a stop within 2 s of a stalled collector.
static_assert(kShutdownSendMs == 2000, "docs/configuration.md names this figure");

struct EventCollectorConfig {
  bool asynchronous = true;     // run a worker; otherwise send only at shutdown
  std::string hostName;         // handed to the sender with every batch
  std::string auxiliaryName;    // handed to the sender unchanged
  std::string applicationName;  // "application" of every event
  uint32_t maxBatchSize = 300;  // pending count at which a flush check sends
  uint32_t maxDelaySeconds = 5; // age of the last flush after which a check sends
  uint32_t connectTimeoutMs = 30000;
  uint32_t requestTimeoutMs = 5000;
};

struct CollectedEvent {
  std::string messageType;  // the full event name
  BindingProperty data;     // a structure: the event's fields
  uint64_t timestamp = 0;   // wall-clock ms since 1970, taken at queue time
  // Its part of the batch's JSON body (EventBatchJsonBytes), measured as it
  // is queued; 0 when not measured.
  size_t bodyBytes = 0;
  // What the collector counts for the event against kMaxPendingEventBytes:
  // its tree and bodyBytes.
  size_t heldBytes = 0;
};

class IEventCollectorLogger {
 public:
  virtual ~IEventCollectorLogger() = default;
  virtual void Log(const char* message) = 0;
};

// Writes each message at level OKAY in category GEN.
class DefaultEventCollectorLogger : public IEventCollectorLogger {
 public:
  void Log(const char* message) override;
};

// Delivers batches. The collector calls Connect once on the worker (or in
// Start when not asynchronous), Send on the worker or the shutting-down
// thread, and OnEventQueued on the queueing thread.
class EventSender {
 public:
  virtual ~EventSender() = default;
  virtual bool Connect(uint32_t connectTimeoutMs) = 0;
  virtual void Disconnect() = 0;
  virtual bool IsConnected() const = 0;
  // Delivers one batch (queue order) synchronously; true when it arrived.
  virtual bool Send(const std::vector<CollectedEvent>& events, const std::string& hostName,
                    const std::string& auxiliaryName, const std::string& applicationName) = 0;
  virtual void OnEventQueued(const std::string& hostName, const std::string& auxiliaryName,
                             const std::string& applicationName, const CollectedEvent& event) = 0;
  // Makes the Send running now (on another thread) and every later one end
  // by deadline, failing when the batch has not arrived by then. Any thread.
  virtual void EndSendsBy(std::chrono::steady_clock::time_point) {}

  void SetLogger(std::shared_ptr<IEventCollectorLogger> logger) { logger_ = std::move(logger); }

 protected:
  std::shared_ptr<IEventCollectorLogger> logger_;  // set by EventCollector::Start
};

class EventCollector {
 public:
  // Wall clock in 100-ns units since 1970-01-01 UTC.
  using Clock = std::function<int64_t()>;

  // A null logger gives a DefaultEventCollectorLogger. Nothing starts yet.
  EventCollector(const EventCollectorConfig& config, std::unique_ptr<IEventCollectorLogger> logger);
  // Runs Shutdown.
  ~EventCollector();
  EventCollector(const EventCollector&) = delete;
  EventCollector& operator=(const EventCollector&) = delete;

  // Builds the libcurl batch sender and starts with it.
  bool StartWithHttpSender(const HttpEventSenderOptions& options);
  // Makes `sender` the collector's sender and starts: with `asynchronous`
  // the worker runs and true is returned; otherwise the sender's Connect.
  // Throws std::system_error when the worker cannot be created.
  bool Start(std::unique_ptr<EventSender> sender);

  // Queues `data` (a structure) under `messageType`. The future is
  // satisfied when the event's batch was sent or failed; at once with a
  // failure when the worker could not connect, or when kMaxPendingEvents
  // events are waiting or the event would take the bytes held past
  // kMaxPendingEventBytes (the event is dropped and counted; the failure's
  // code is kEventDroppedAtBoundCode). Any thread.
  std::future<EventCollectorResult> QueueEvent(const char* messageType, BindingProperty data);

  // Stops the worker and sends what is left (once; later calls do nothing).
  // The sends end within kShutdownSendMs: what is left then fails.
  void Shutdown();

  // Events dropped at the bounds so far. Any thread.
  uint64_t DroppedCount();

  // Replaces the wall clock (tests); call before Start.
  void SetClockForTesting(Clock clock) { clock_ = std::move(clock); }
  // One flush check as the worker runs it.
  void FlushForTesting(bool force) { Flush(force); }
  size_t PendingCountForTesting();
  // Bytes of the events waiting and of the batch on its way.
  size_t HeldBytesForTesting();

 private:
  void Run();
  void Flush(bool force);
  // Sends the oldest maxBatchSize events waiting (at most); false when none
  // wait.
  bool SendBatch();
  // A refused event: counted, and logged when the refusals begin.
  std::future<EventCollectorResult> Drop(std::unique_lock<std::mutex>& lock, const char* message);
  int64_t Now() const;

  const EventCollectorConfig config_;
  const size_t batchSize_;  // most events a batch carries: maxBatchSize, at least 1
  Clock clock_;  // null: the system clock

  std::mutex mutex_;  // guards pending_, results_, lastFlush_, heldBytes_, dropped_, dropping_
  std::condition_variable wake_;
  std::thread worker_;
  // Set by the worker when Connect failed; read by queueing threads.
  std::atomic<bool> notConnected_{false};
  // Set by Shutdown; read by the worker between flush checks.
  std::atomic<bool> stopRequested_{false};
  int64_t lastFlush_ = 0;  // 100-ns units since 1970, of the last check that took the queue
  std::vector<CollectedEvent> pending_;
  std::vector<std::promise<EventCollectorResult>> results_;  // one per pending event
  // heldBytes of pending_ and of the batch being sent; at most
  // kMaxPendingEventBytes.
  size_t heldBytes_ = 0;
  uint64_t dropped_ = 0;   // events refused at the bounds
  bool dropping_ = false;  // the last event was refused at a bound
  std::unique_ptr<EventSender> sender_;
  std::shared_ptr<IEventCollectorLogger> logger_;
  bool shutDown_ = false;  // Shutdown ran (owner thread only)
};

}  // namespace Kest
