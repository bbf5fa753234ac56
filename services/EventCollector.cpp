/*
 * Queues events with one promise each and delivers them in batches, from a worker thread or,
 * without one, from the final flush at shutdown. An event is measured outside the lock, checked
 * against the bounds and appended under it; a flush check then moves the oldest events and their
 * promises out together, sends them unlocked and settles the promises. The mutex guards the queue
 * and its counters, while two atomics carry the failed connect and the stop request between
 * threads. Start must come before a send can succeed, and Shutdown joins the worker before it
 * flushes the rest itself.
 */
#include "services/EventCollector.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <iterator>

#include "foundation/Logger.h"
#include "foundation/Thread.h"
#include "platform/Clock.h"
#include "services/EventCollectorHttpSender.h"

namespace Kest {
namespace {

constexpr int64_t kTicksPerSecond = 10'000'000;
constexpr int64_t kTicksPerMillisecond = 10'000;

// The value is set before the promise is destroyed, so the future stays valid and get() returns at
// once instead of throwing broken_promise.
std::future<EventCollectorResult> ReadyFailure(const char* message, int32_t code = 0) {
  std::promise<EventCollectorResult> promise;
  promise.set_value(EventCollectorResult(Failure(code, message)));
  return promise.get_future();
}

}  // namespace

void DefaultEventCollectorLogger::Log(const char* message) {
  // Passing the message through "%s" keeps percent signs in it from being read as format
  // directives.
  LogPrintf(kLogOkay, kLogGen, "%s", message);
}

// A batch size of 0 is raised to 1: with 0, SendBatch would take nothing yet return true, and a
// forced flush would never end.
EventCollector::EventCollector(const EventCollectorConfig& config,
                               std::unique_ptr<IEventCollectorLogger> logger)
    : config_(config), batchSize_(std::max<size_t>(config.maxBatchSize, 1)) {
  if (logger) {
    logger_ = std::move(logger);
  } else {
    logger_ = std::make_shared<DefaultEventCollectorLogger>();
  }
}

EventCollector::~EventCollector() {
  Shutdown();
  // A worker started after Shutdown ran would still be joinable here, and destroying a joinable
  // std::thread terminates anyway.
  if (worker_.joinable()) std::terminate();
}

int64_t EventCollector::Now() const {
  if (clock_) return clock_();
  return static_cast<int64_t>(Platform::GetSystemTimeAsFileTime() -
                              Platform::kFileTimeOfUnixEpoch);
}

bool EventCollector::StartWithHttpSender(const HttpEventSenderOptions& options) {
  return Start(std::make_unique<HttpEventSender>(options, config_.connectTimeoutMs,
                                                 config_.requestTimeoutMs));
}

// The sender must not be null, as it is used at once. It and its logger are set before the thread
// exists, so the worker sees both without a lock. With a worker, true means only that the thread
// runs; the connect happens later.
bool EventCollector::Start(std::unique_ptr<EventSender> sender) {
  sender_ = std::move(sender);
  sender_->SetLogger(logger_);
  if (!config_.asynchronous) return sender_->Connect(config_.connectTimeoutMs);
  if (worker_.joinable()) std::terminate();
  worker_ = std::thread([this] { Run(); });
  return true;
}

std::future<EventCollectorResult> EventCollector::QueueEvent(const char* messageType,
                                                             BindingProperty data) {
  if (notConnected_.load()) {
    return ReadyFailure("Failed to queue event because collector not connected");
  }
  CollectedEvent event;
  // Building a std::string from a null pointer is undefined, so null becomes an empty name.
  event.messageType = messageType != nullptr ? messageType : "";
  event.data = std::move(data);
  event.timestamp = static_cast<uint64_t>(Now() / kTicksPerMillisecond);
  // Measured after the name, data and timestamp are in place, and before the lock, so the work on
  // a large event does not hold up other callers.
  event.bodyBytes = EventBatchJsonBytes(event, config_.applicationName);
  event.heldBytes = sizeof(CollectedEvent) + event.data.TreeBytes() + event.bodyBytes;
  if (sender_) {
    sender_->OnEventQueued(config_.hostName, config_.auxiliaryName, config_.applicationName, event);
  }
  std::unique_lock<std::mutex> lock(mutex_);
  if (pending_.size() >= kMaxPendingEvents) {
    return Drop(lock, "Failed to queue event because the collector holds the most events it may");
  }
  // Subtracting from the limit avoids overflow in a sum, and cannot wrap because heldBytes_ never
  // exceeds the limit. With 10 bytes left, an event of 10 is taken and one of 11 dropped.
  if (event.heldBytes > kMaxPendingEventBytes - heldBytes_) {
    return Drop(lock, "Failed to queue event because the collector holds the most bytes it may");
  }
  dropping_ = false;
  heldBytes_ += event.heldBytes;
  pending_.push_back(std::move(event));
  results_.emplace_back();
  // The future is taken under the lock; once it is released, the worker may move this promise
  // away.
  return results_.back().get_future();
}

// Expects the lock held and releases it before logging. Only the first drop of a run warns; an
// accepted event ends the run.
std::future<EventCollectorResult> EventCollector::Drop(std::unique_lock<std::mutex>& lock,
                                                       const char* message) {
  ++dropped_;
  const bool first = !dropping_;
  dropping_ = true;
  const size_t count = pending_.size();
  const size_t bytes = heldBytes_;
  lock.unlock();
  if (first) {
    LogPrintf(kLogWarn, kLogDbg,
              "EventCollector: %zu events waiting and the batch on its way hold %zu bytes; events "
              "are dropped until a batch leaves (at most %zu events, %zu bytes)",
              count, bytes, kMaxPendingEvents, kMaxPendingEventBytes);
  }
  return ReadyFailure(message, kEventDroppedAtBoundCode);
}

void EventCollector::Run() {
  SetCurrentThreadName(ThreadName("EventCollector"));
  if (!sender_->Connect(config_.connectTimeoutMs)) {
    notConnected_.store(true);
    std::lock_guard<std::mutex> lock(mutex_);
    // The promises stay pending until the collector is destroyed.
    pending_.clear();
    heldBytes_ = 0;
    return;
  }
  while (!stopRequested_.load()) {
    Flush(false);
    std::unique_lock<std::mutex> lock(mutex_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    // Queueing does not notify, so even a full batch can wait up to a second; only a stop wakes
    // the worker early.
    wake_.wait_until(lock, deadline, [this] { return stopRequested_.load(); });
  }
}

void EventCollector::Flush(bool force) {
  const int64_t now = Now();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // With a last flush at 100 s and a delay of 5 s, a check at 105 s still waits and a later one
    // sends. lastFlush_ starts at 0, so on the system clock the first check is overdue.
    const int64_t due = lastFlush_ + static_cast<int64_t>(config_.maxDelaySeconds) * kTicksPerSecond;
    if (!force && pending_.size() < batchSize_ && due >= now) return;
    lastFlush_ = now;
  }
  // The check sends what waits in batches of batchSize_; a smaller rest
  // waits for the next check, unless this is the last.
  while (SendBatch()) {
    if (force) continue;
    // On a stop the rest is left to the forced flush in Shutdown.
    if (stopRequested_.load()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    // With 700 waiting and batches of 300, two go out and 100 stay.
    if (pending_.size() < batchSize_) return;
  }
}

bool EventCollector::SendBatch() {
  std::vector<CollectedEvent> batch;
  std::vector<std::promise<EventCollectorResult>> results;
  size_t bytes = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pending_.empty()) return false;
    const auto count = static_cast<ptrdiff_t>(std::min(pending_.size(), batchSize_));
    batch.assign(std::make_move_iterator(pending_.begin()),
                 std::make_move_iterator(pending_.begin() + count));
    pending_.erase(pending_.begin(), pending_.begin() + count);
    // Promises leave under the same lock and in the same number as the events, which keeps the two
    // vectors matched by index.
    results.assign(std::make_move_iterator(results_.begin()),
                   std::make_move_iterator(results_.begin() + count));
    results_.erase(results_.begin(), results_.begin() + count);
  }
  for (const CollectedEvent& event : batch) bytes += event.heldBytes;
  const bool sent = sender_ && sender_->Send(batch, config_.hostName, config_.auxiliaryName,
                                             config_.applicationName);
  if (!sent) LogPrintf(kLogError, kLogDbg, "Failed to send collected events.");
  // The batch counts until it is gone.
  batch.clear();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    heldBytes_ -= bytes;
  }
  // Settled after the bytes are released and without the lock, so a woken caller can queue again
  // at once.
  for (auto& result : results) {
    if (sent) {
      result.set_value(EventCollectorResult(std::monostate{}));
    } else {
      result.set_value(EventCollectorResult(Failure(0, "Failed to send event.")));
    }
  }
  // True means a batch was taken, even if its send failed; otherwise a failure would end a forced
  // flush with events still waiting.
  return true;
}

void EventCollector::Shutdown() {
  if (shutDown_) return;
  shutDown_ = true;
  const auto start = std::chrono::steady_clock::now();
  // Set before the join, which would otherwise wait for a running send to reach its own time-out.
  if (sender_) sender_->EndSendsBy(start + std::chrono::milliseconds(kShutdownSendMs));
  if (worker_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Set under the mutex so the worker cannot miss the notification between testing the flag
      // and going to sleep.
      stopRequested_.store(true);
    }
    wake_.notify_all();
    worker_.join();
  }
  if (!notConnected_.load()) {
    size_t remaining = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      remaining = pending_.size();
    }
    char line[96];
    std::snprintf(line, sizeof line, "EventCollector: %d events remaining after thread join",
                  static_cast<int>(remaining));
    logger_->Log(line);
    Flush(true);
  }
  if (const uint64_t dropped = DroppedCount(); dropped != 0) {
    char line[128];
    std::snprintf(line, sizeof line, "EventCollector: %" PRIu64 " events dropped at its bounds",
                  dropped);
    logger_->Log(line);
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  char line[96];
  std::snprintf(line, sizeof line, "Shut down EventCollector in %d milliseconds",
                static_cast<int>(elapsed.count()));
  logger_->Log(line);
  // Released last, since the forced flush above still sends through it.
  sender_.reset();
}

size_t EventCollector::PendingCountForTesting() {
  std::lock_guard<std::mutex> lock(mutex_);
  return pending_.size();
}

size_t EventCollector::HeldBytesForTesting() {
  std::lock_guard<std::mutex> lock(mutex_);
  return heldBytes_;
}

uint64_t EventCollector::DroppedCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return dropped_;
}

}  // namespace Kest
