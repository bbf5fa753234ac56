#include "kClient/api/RemoteLogTarget.h"

#include <chrono>
#include <cstring>

#include "foundation/TextCodec.h"
#include "remoting/binding/Registry.h"

namespace Kest::Client {
namespace {

// How long the delivery thread lets events gather once woken: the most an
// event waits for its turn beyond the firing of those before it.
constexpr std::chrono::milliseconds kDeliveryGatherTime{2};

// Room the two FIFO texts start with, so that a burst does not grow them
// step by step.
constexpr size_t kPendingReserve = 1024 * 1024;

// Set on the delivery thread while it fires: what it logs then is not fired.
thread_local bool t_firing = false;

bool IsLineBreak(char c) { return c == '\r' || c == '\n'; }

}  // namespace

std::string_view LogEventMessage(const char* text, size_t length, char (&scratch)[kLogLineSize]) {
  if (!IsValidUtf8(text, length)) {
    char16_t wide[kLogLineSize];
    const int units = AnsiToWide(text, static_cast<int>(length), wide, kLogLineSize);
    length = static_cast<size_t>(ConvertUtf16ToUtf8(wide, units, scratch, kLogLineSize));
    text = scratch;
  }
  size_t end = length;
  while (end > 0 && IsLineBreak(text[end - 1])) --end;
  return std::string_view(text, end > 0 ? end : length);
}

LogEvent MakeLogEvent(int32_t level, const char* text, size_t length) {
  char scratch[kLogLineSize];
  LogEvent event;
  event.severity = static_cast<LogSeverityLevels>(level);
  event.message = LogEventMessage(text, length, scratch);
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
    pending_.clear();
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
  char scratch[kLogLineSize];
  const size_t length = FormatLine(line, entry);
  const std::string_view message = LogEventMessage(line, length, scratch);
  if (buffered_) {
    std::lock_guard<std::mutex> lock(bufferMutex_);
    if (buffer_.size() >= kMaxBufferedLogEvents) buffer_.clear();
    buffer_.push_back({static_cast<LogSeverityLevels>(entry.level), std::string(message)});
  }
  if (!t_firing && OnLogEvent() != nullptr) Enqueue(entry.level, message);
  return true;
}

void RemoteLogTarget::Enqueue(int32_t level, std::string_view message) {
  const uint32_t size = static_cast<uint32_t>(message.size());
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    if (stopping_) return;
    if (pending_.size() + sizeof level + sizeof size + size > kMaxPendingLogBytes) {
      ++dropped_;
      return;
    }
    if (pending_.capacity() < kPendingReserve) pending_.reserve(kPendingReserve);
    pending_.append(reinterpret_cast<const char*>(&level), sizeof level);
    pending_.append(reinterpret_cast<const char*>(&size), sizeof size);
    pending_.append(message);
    if (!deliveryThread_) {
      deliveryThread_ = Thread::Start([this] { DeliveryLoop(); }, ThreadName("RemoteLogEvents"));
      if (!deliveryThread_) {
        pending_.clear();  // no thread, no delivery
        return;
      }
    }
    // Only the first event after the thread went idle wakes it; it then
    // gathers a batch before firing (kDeliveryGatherTime).
    wake = idle_ && pending_.size() == sizeof level + sizeof size + size;
  }
  if (wake) workQueued_.notify_one();
}

void RemoteLogTarget::DeliveryLoop() {
  t_firing = true;
  std::string batch;
  LogEvent event;
  std::unique_lock<std::mutex> lock(queueMutex_);
  for (;;) {
    idle_ = true;
    workQueued_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
    idle_ = false;
    if (stopping_) break;
    // Let a burst gather, then take the whole FIFO at once: loggers then
    // rarely meet this thread on the lock or have to wake it.
    workQueued_.wait_for(lock, kDeliveryGatherTime, [this] { return stopping_; });
    if (stopping_) break;
    batch.swap(pending_);
    delivering_ = true;
    lock.unlock();
    const EventDescription* onLog = OnLogEvent();
    for (size_t at = 0; at + 8 <= batch.size();) {
      int32_t level;
      uint32_t size;
      std::memcpy(&level, batch.data() + at, sizeof level);
      std::memcpy(&size, batch.data() + at + sizeof level, sizeof size);
      at += sizeof level + sizeof size;
      event.severity = static_cast<LogSeverityLevels>(level);
      event.message.assign(batch, at, size);
      at += size;
      if (onLog != nullptr) registry_->FireEvent(*onLog, &event, 0);
    }
    batch.clear();
    lock.lock();
    delivering_ = false;
    if (pending_.empty()) queueDrained_.notify_all();
  }
  delivering_ = false;
  queueDrained_.notify_all();
}

bool RemoteLogTarget::WaitUntilDelivered(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(queueMutex_);
  return queueDrained_.wait_for(lock, timeout,
                                [this] { return stopping_ || (pending_.empty() && !delivering_); });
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
