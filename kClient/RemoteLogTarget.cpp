/*
 * Turns log entries into events, keeps them in a buffer if asked, and fires them to subscribers
 * from a separate thread. Write formats on the logging thread and queues the event; the delivery
 * thread, started by the first queued event, swaps out the whole queue and fires it without
 * holding the lock. The buffer and the queue have their own mutexes and limits, so taking entries
 * never waits on delivery. Destruction detaches first, then stops and joins the thread, discarding
 * what is still queued.
 */
#include "kClient/RemoteLogTarget.h"

#include <cstring>

#include "foundation/TextCodec.h"
#include "remoting/binding/Registry.h"

namespace Kest::Client {
namespace {

// Set on the delivery thread while it fires: what it logs then is not fired.
thread_local bool t_firing = false;

bool IsLineBreak(char c) { return c == '\r' || c == '\n'; }

}  // namespace

LogEvent MakeLogEvent(int32_t level, const char* text, size_t length) {
  LogEvent event;
  event.severity = static_cast<LogSeverityLevels>(level);
  if (IsValidUtf8(text, length)) {
    event.message.assign(text, length);
  } else {
    // Text that isn't valid UTF-8 is taken as ANSI and converted through UTF-16, since events
    // carry UTF-8. Both steps are bounded by kLogLineSize.
    char16_t wide[kLogLineSize];
    const int units = AnsiToWide(text, static_cast<int>(length), wide, kLogLineSize);
    char utf8[kLogLineSize];
    const int bytes = ConvertUtf16ToUtf8(wide, units, utf8, kLogLineSize);
    event.message.assign(utf8, static_cast<size_t>(bytes));
  }
  std::string& message = event.message;
  size_t end = message.size();
  while (end > 0 && IsLineBreak(message[end - 1])) --end;
  // Text made up only of line breaks is left as it is rather than emptied: "a\r\n" becomes "a",
  // but "\r\n" stays.
  if (end > 0) message.resize(end);
  return event;
}

RemoteLogTarget::RemoteLogTarget(BindingRegistry* registry, bool buffered)
    : registry_(registry), buffered_(buffered) {}

RemoteLogTarget::~RemoteLogTarget() {
  // Once detached, no Write runs (the logger's lock is taken to detach).
  Detach();
  std::unique_ptr<Thread> thread;
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    stopping_ = true;
    queue_.clear();
    // Moved out under the lock but joined after it is released, because the delivery thread needs
    // that lock to see stopping_ and leave.
    thread = std::move(deliveryThread_);
  }
  workQueued_.notify_all();
  queueDrained_.notify_all();
  if (thread) thread->Join();
}

const EventDescription* RemoteLogTarget::OnLogEvent() {
  if (registry_ == nullptr) return nullptr;
  // Registered events stay until the registry goes, so once found the event
  // is kept; until then each entry looks again.
  const EventDescription* event = onLog_.load(std::memory_order_acquire);
  if (event == nullptr) {
    event = registry_->FindEvent(kOnLogEventName);
    if (event != nullptr) onLog_.store(event, std::memory_order_release);
  }
  return event;
}

bool RemoteLogTarget::Write(const LogEntry& entry) {
  char line[kLogLineSize];
  const size_t length = FormatLine(line, entry);
  LogEvent event = MakeLogEvent(entry.level, line, length);
  const bool fire = !t_firing && OnLogEvent() != nullptr;
  if (buffered_) {
    std::lock_guard<std::mutex> lock(bufferMutex_);
    // A full buffer is emptied at once, so it holds the newest run of entries; the queue does the
    // opposite and refuses new ones.
    if (buffer_.size() >= kMaxBufferedLogEvents) buffer_.clear();
    if (fire)
      buffer_.push_back(event);
    else
      buffer_.push_back(std::move(event));
  }
  if (fire) Enqueue(std::move(event));
  return true;
}

void RemoteLogTarget::Enqueue(LogEvent event) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    if (stopping_) return;
    if (queue_.size() >= kMaxPendingLogEvents) {
      ++dropped_;
      return;
    }
    queue_.push_back(std::move(event));
    if (!deliveryThread_) {
      deliveryThread_ = Thread::Start([this] { DeliveryLoop(); }, ThreadName("RemoteLogEvents"));
      if (!deliveryThread_) {
        queue_.clear();  // no thread, no delivery
        return;
      }
    }
    // Read under the lock. A delivery thread that isn't idle checks the queue again before it
    // waits, so skipping the notification loses nothing.
    wake = idle_;
  }
  if (wake) workQueued_.notify_one();
}

void RemoteLogTarget::DeliveryLoop() {
  t_firing = true;
  std::deque<LogEvent> batch;
  std::unique_lock<std::mutex> lock(queueMutex_);
  for (;;) {
    idle_ = true;
    workQueued_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    idle_ = false;
    if (stopping_) break;
    // The whole FIFO at once: loggers then rarely meet this thread on the lock.
    batch.swap(queue_);
    // Tells WaitUntilDelivered that an empty queue does not yet mean the swapped-out batch has
    // been fired.
    delivering_ = true;
    lock.unlock();
    const EventDescription* onLog = OnLogEvent();
    for (LogEvent& event : batch) {
      if (onLog != nullptr) registry_->FireEvent(*onLog, &event, 0);
    }
    batch.clear();
    lock.lock();
    delivering_ = false;
    if (queue_.empty()) queueDrained_.notify_all();
  }
  delivering_ = false;
  queueDrained_.notify_all();
}

// True also when the target is stopping, whether or not everything was fired. Called from an event
// handler on the delivery thread, it can only time out, as delivering_ stays set until that batch
// ends.
bool RemoteLogTarget::WaitUntilDelivered(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(queueMutex_);
  return queueDrained_.wait_for(lock, timeout,
                                [this] { return stopping_ || (queue_.empty() && !delivering_); });
}

uint64_t RemoteLogTarget::DroppedEvents() const {
  std::lock_guard<std::mutex> lock(queueMutex_);
  return dropped_;
}

std::vector<LogEvent> RemoteLogTarget::TakeEntries() {
  std::vector<LogEvent> taken;
  std::lock_guard<std::mutex> lock(bufferMutex_);
  taken.swap(buffer_);
  return taken;
}

}  // namespace Kest::Client
