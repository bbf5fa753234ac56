// RemoteLogTarget: the log target behind the core API's logging functions.
// Every entry at or above its level becomes a LogEvent {severity, message};
// the entries are kept (when buffered) for LoggingGetEntries, and fired as
// the registry's "OnLog" event.
//
// Threads: Write runs on any logging thread under the logger's lock; it only
// appends to the buffer and to a FIFO of pending events (never waits on a
// sink). One delivery thread fires the FIFO's events in logging order,
// outside the logger's lock; entries logged by that thread while it fires
// are buffered but not fired again. TakeEntries may run on any thread: the
// buffer's append and drain share one mutex.
#pragma once

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <cstdint>
#include <string_view>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/LogTargets.h"
#include "foundation/Thread.h"
#include "remoting/binding/StaticType.h"

namespace Kest {
class BindingRegistry;
struct EventDescription;
}

namespace Kest::Client {

// The logger's levels, as the API names them.
enum class LogSeverityLevels : int32_t {
  Okay = 0,
  Warning = 1,
  Error = 2,
  Always = 3,
};

struct LogEvent {
  LogSeverityLevels severity = LogSeverityLevels::Okay;
  std::string message;  // UTF-8, without the line breaks at its end
};

inline constexpr const char* kOnLogEventName = "OnLog";
// Most entries the buffer holds; the next one discards them all.
inline constexpr size_t kMaxBufferedLogEvents = 1000;
// Most bytes of event text waiting for the delivery thread (at least 4,096
// entries of the longest kind); beyond it new events are not fired (they are
// still buffered) and are counted as dropped.
inline constexpr size_t kMaxPendingLogBytes = 16 * 1024 * 1024;

// The message of one entry: the formatted text, converted from Windows-1252
// into scratch when it is not valid UTF-8, without its trailing CR/LF (a text
// made only of them is kept as it is).
std::string_view LogEventMessage(const char* text, size_t length, char (&scratch)[kLogLineSize]);
LogEvent MakeLogEvent(int32_t level, const char* text, size_t length);

class RemoteLogTarget final : public LogTarget {
 public:
  // registry (borrowed, may be null) receives the OnLog events when it has
  // that event registered.
  RemoteLogTarget(BindingRegistry* registry, bool buffered);
  // Detaches, ends the delivery thread (pending events are dropped) and
  // frees the buffer.
  ~RemoteLogTarget() override;

  const char* GetName() const override { return "RemoteLogTarget"; }
  bool Write(const LogEntry& entry) override;

  // The buffered entries, oldest first; the buffer is empty afterwards.
  std::vector<LogEvent> TakeEntries();
  bool Buffered() const { return buffered_; }
  BindingRegistry* Registry() const { return registry_; }

  // Waits until every event queued so far was fired; false on time-out.
  bool WaitUntilDelivered(std::chrono::milliseconds timeout);
  // Events not fired because the FIFO was full.
  uint64_t DroppedEvents() const;

 private:
  void Enqueue(int32_t level, std::string_view message);
  // The registry's OnLog event, or null while it has none.
  const EventDescription* OnLogEvent();
  void DeliveryLoop();

  BindingRegistry* const registry_;
  std::atomic<const EventDescription*> onLog_{nullptr};
  const bool buffered_;

  std::mutex bufferMutex_;  // guards buffer_
  std::vector<LogEvent> buffer_;

  mutable std::mutex queueMutex_;  // guards everything down to deliveryThread_
  std::condition_variable workQueued_;   // an event or the stop for the thread
  std::condition_variable queueDrained_;  // for WaitUntilDelivered
  // Pending events as records {int32 level, uint32 size, text}. The thread
  // swaps the whole text with its emptied one, so the two buffers keep their
  // capacity and the loggers rarely allocate.
  std::string pending_;
  bool delivering_ = false;  // the thread holds events taken from pending_
  bool idle_ = false;        // the thread waits for work
  bool stopping_ = false;
  uint64_t dropped_ = 0;
  std::unique_ptr<Thread> deliveryThread_;  // started with the first event
};

}  // namespace Kest::Client

namespace Kest {
template <>
struct StaticTypeId<Client::LogSeverityLevels> {
  static constexpr uint32_t kId = StaticTypeIds::kLogSeverityLevels;
};
template <>
struct StaticTypeId<Client::LogEvent> {
  static constexpr uint32_t kId = StaticTypeIds::kLogEvent;
};
}  // namespace Kest
