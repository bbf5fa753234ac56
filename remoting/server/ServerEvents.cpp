// The server's fired-event queue, fan-out to connection queues, delivery
// and subscription bookkeeping, and the transports' base operations of it.
#include <algorithm>
#include <deque>
#include <mutex>
#include <utility>

#include "foundation/Logger.h"
#include "remoting/server/EventDelivery.h"
#include "remoting/server/RemotingConnection.h"
#include "remoting/server/RemotingServer.h"
#include "remoting/server/RemotingTransport.h"

namespace Kest {

namespace {

// What the connection holds for its peer with the event bytes its
// transports were given and did not copy to the output yet.
size_t HeldWithEvents(const RemotingConnection& connection) {
  return connection.Held() +
         (connection.transport != nullptr ? connection.transport->EventBytesPending() : 0);
}

// The peer took its last event: none waits in the queue or the transports,
// and a send moved bytes since the last one entered the output.
bool TookLastEvent(const RemotingConnection& connection) {
  return connection.tookSinceEvent && connection.events.empty() &&
         (connection.transport == nullptr || connection.transport->EventBytesPending() == 0);
}

}  // namespace

void RemotingServer::QueueFiredEvent(const EventDescription& event, const BindingProperty& payload,
                                     uint32_t subscriber) {
  // After Stop every connection is closed, so nobody could receive the event;
  // dropping it keeps publishers from waiting on a queue nobody takes.
  if (stopFlag_.load()) return;
  auto fired = std::make_shared<FiredEvent>(FiredEvent{&event, payload, subscriber});
  fired->queuedBytes = sizeof(FiredEvent) + fired->payload.TreeBytes();
  // Its bytes, made on the server thread, count in the host's budget.
  fired->budget = &heldAnswers_;
  bool wake = false;
  {
    std::unique_lock lock(firedEventMutex_);
    while (FiredQueueFull(fired->queuedBytes)) {
      if (IsServerThread()) {
        // The server thread cannot wait for itself: it takes the queue here.
        lock.unlock();
        DispatchFiredEvents();
        lock.lock();
        continue;
      }
      // Events are not dropped here: every subscriber able to take one gets
      // it, so the publisher waits for the server thread instead.
      firedEventTaken_.wait(lock);
      if (stopFlag_.load()) return;
    }
    // Only the first event of a batch wakes the loop: it takes the whole
    // queue at once, and a later event finds the queue empty again.
    wake = firedEvents_.empty();
    firedEventBytes_ += fired->queuedBytes;
    firedEvents_.push_back(std::move(fired));
  }
  if (wake) WakeServerThread();
}

bool RemotingServer::FiredQueueFull(size_t bytes) const {
  if (firedEvents_.size() >= kMaxQueuedEvents) return true;
  // An empty queue takes any one event, however large.
  return takingFiredEvents_ && !firedEvents_.empty() &&
         (firedEventBytes_ > kHostFiredEventBytes || bytes > kHostFiredEventBytes - firedEventBytes_);
}

void RemotingServer::SetTakingFiredEvents(bool taking) {
  {
    std::lock_guard lock(firedEventMutex_);
    takingFiredEvents_ = taking;
  }
  // Publishers waiting for bytes no thread will take go on.
  firedEventTaken_.notify_all();
}

std::deque<std::shared_ptr<FiredEvent>> RemotingServer::TakeFiredEvents() {
  std::deque<std::shared_ptr<FiredEvent>> taken;
  {
    std::lock_guard lock(firedEventMutex_);
    taken.swap(firedEvents_);
    firedEventBytes_ = 0;
  }
  firedEventTaken_.notify_all();
  return taken;
}

void RemotingServer::DispatchFiredEvents() {
  std::deque<std::shared_ptr<FiredEvent>> taken = TakeFiredEvents();
  for (std::shared_ptr<FiredEvent>& fired : taken) {
    const auto subscribers = subscribers_.find(fired->event);
    if (subscribers == subscribers_.end()) continue;
    // A queue whose transport makes the message as it sends it needs the
    // payload then.
    bool payloadNeeded = false;
    for (RemotingConnection* connection : subscribers->second) {
      // Bytes are made only for a connection that may queue them, once per
      // form; the other subscribers of the form share them.
      const char* full = nullptr;
      if (connection->events.size() >= kMaxConnectionEvents) {
        full = "its queue holds";
      } else if (heldAnswers_.CountedPastBudget() && !TookLastEvent(*connection)) {
        // Past the budget a peer that has not taken its last event gets no
        // new one.
        full = "the host is past its answer budget, and its peer has not taken its last "
               "event; its queue holds";
      }
      EventWireBytes bytes;
      if (full == nullptr && connection->transport != nullptr) {
        bytes = connection->transport->WireBytesOf(*fired);
        // Nothing would go out.
        if (bytes == nullptr && !connection->transport->MakesEventsWhenSent()) continue;
      }
      const size_t size = bytes != nullptr ? bytes->size() : 0;
      if (full == nullptr && size > kMaxConnectionEventBytes - connection->eventBytes) {
        full = "its queue holds";
      }
      if (full != nullptr) {
        // The event is lost for that connection only.
        if (!connection->lostEventLogged) {
          connection->lostEventLogged = true;
          LogPrintf(kLogWarn, kLogNet | kLogDbg,
                    "RemotingServer: Dropping events for the connection from %s: %s %zu events "
                    "of %zu bytes (at most %zu events, %zu bytes).",
                    connection->peer.c_str(), full, connection->events.size(),
                    connection->eventBytes, kMaxConnectionEvents, kMaxConnectionEventBytes);
        }
        continue;
      }
      payloadNeeded = payloadNeeded || bytes == nullptr;
      connection->events.push_back(QueuedEvent{fired, std::move(bytes)});
      connection->eventBytes += size;
    }
    // The queues hold the counted bytes of their forms; the payload tree,
    // counted nowhere and often many times larger, goes.
    if (!payloadNeeded) fired->DropPayload();
  }
}

void RemotingServer::DeliverQueuedEvents(RemotingTransport& transport) {
  RemotingConnection* connection = FindConnection(transport);
  if (connection == nullptr || connection->transport == nullptr) return;
  DispatchFiredEvents();
  RemotingTransport& outermost = *connection->transport;
  // As answers do, events stop at the connection's output bound (what it
  // holds, with the bytes of events that did not reach its output); past the
  // host's answer budget, also while the peer took nothing since the last
  // event. The rest stays queued, in order, until the peer takes what it
  // was sent.
  while (!connection->events.empty() && HeldWithEvents(*connection) < kMaxUnsentOutput &&
         (!heldAnswers_.CountedPastBudget() || connection->tookSinceEvent)) {
    QueuedEvent event = std::move(connection->events.front());
    connection->events.pop_front();
    // Exactly what was counted for it comes off.
    connection->eventBytes -= event.Size();
    if (!outermost.IsReading()) continue;
    const size_t held = connection->Held();
    if (event.bytes != nullptr) {
      outermost.SendEventBytes(std::move(event.bytes));
    } else {
      outermost.SendQueuedEvent(*event.fired);
    }
    if (connection->Held() > held) connection->tookSinceEvent = false;
  }
}

void RemotingServer::NotifySubscription(const EventDescription& event, uint32_t connectionId,
                                        bool subscribed) {
  std::lock_guard lock(observerMutex_);
  if (subscriptionObserver_) {
    subscriptionObserver_(SubscriptionNotice{this, event.name, connectionId, subscribed});
  }
}

bool RemotingServer::AddSubscriber(const EventDescription& event, RemotingConnection& connection) {
  std::vector<RemotingConnection*>& list = subscribers_[&event];
  if (std::find(list.begin(), list.end(), &connection) != list.end()) return false;
  list.push_back(&connection);
  connection.subscriptions.push_back(&event);
  return true;
}

void RemotingServer::RemoveSubscriber(const EventDescription& event,
                                      RemotingConnection& connection) {
  if (const auto list = subscribers_.find(&event); list != subscribers_.end()) {
    std::erase(list->second, &connection);
  }
  std::erase(connection.subscriptions, &event);
}

void RemotingServer::WithdrawSubscriptions(RemotingConnection& connection) {
  const std::vector<const EventDescription*> subscriptions = std::move(connection.subscriptions);
  connection.subscriptions.clear();
  for (const EventDescription* event : subscriptions) {
    if (const auto list = subscribers_.find(event); list != subscribers_.end()) {
      std::erase(list->second, &connection);
      if (list->second.empty()) subscribers_.erase(list);
    }
    NotifySubscription(*event, connection.connectionId, false);
  }
}

void RemotingTransport::Subscribe(const EventDescription& event,
                                  const SubscriptionOptions& /*options*/) {
  if (server_ == nullptr) return;
  RemotingConnection* connection = server_->FindConnection(*this);
  if (connection == nullptr) return;
  if (server_->AddSubscriber(event, *connection)) {
    server_->NotifySubscription(event, connectionId_, true);
  }
}

void RemotingTransport::Unsubscribe(const EventDescription& event) {
  if (server_ == nullptr) return;
  RemotingConnection* connection = server_->FindConnection(*this);
  if (connection == nullptr) return;
  server_->RemoveSubscriber(event, *connection);
  server_->NotifySubscription(event, connectionId_, false);
}

bool RemotingTransport::SendEvent(const FiredEvent& event, int32_t deliveryMode, int32_t format,
                                  bool consoleFlag, RemotingRequestContext* context) {
  EventMessage message = MakeEventMessage(event.event->name, event.payload, deliveryMode);
  RemotingResult result(message.value);
  return SendResult(result, message.kind, format, consoleFlag, context);
}

}  // namespace Kest
