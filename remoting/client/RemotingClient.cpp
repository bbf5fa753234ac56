/*
 * Sends calls and topic subscriptions as collections led by a type number, and sorts what comes
 * back. OnMessage handles what arrives: an answer fulfils the promise of its entry in pending_, an
 * event joins events_. SendAndWait receives and feeds OnMessage until its own future is ready, so
 * events that arrive during a call only pile up. Poll receives the same way but also runs handlers
 * between receives, from lists already taken out of the members, because a handler may call back
 * in and change them. connected_ is refreshed from the transport after a send or receive.
 */
#include "remoting/client/RemotingClient.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "foundation/Clock.h"
#include "foundation/Format.h"
#include "foundation/Logger.h"
#include "foundation/PlatformServices.h"
#include "remoting/binding/BindingResult.h"
#include "remoting/client/ClientWebSocketTransport.h"

namespace Kest {

namespace {

// Wraps after about 49.7 days, so readings are only subtracted, never compared. The differences
// are read as signed, which limits a usable time span to less than 2^31 ms.
uint32_t NowMs() { return static_cast<uint32_t>(static_cast<uint64_t>(GetElapsedMilliseconds())); }

bool IsInteger(const BindingProperty& value) {
  return value.GetKind() == BindingPropertyKind::Signed ||
         value.GetKind() == BindingPropertyKind::Unsigned;
}

// The id after the first character of a call id text ("#0000002a").
uint32_t ParseCallId(const std::string& text) {
  // "#0000002a" gives 42. Text without hex digits after the first character gives 0, an id that
  // NextCallId never hands out, so it matches no call made here.
  if (text.empty()) return 0;
  return static_cast<uint32_t>(std::strtoul(text.c_str() + 1, nullptr, 16));
}

void SetElement(BindingProperty& message, size_t index, BindingProperty&& value) {
  message[index] = std::move(value);
}

// Heap bytes a queued event keeps: its slot, its topic's text and its
// payload's tree.
template <typename Event>
size_t QueuedEventBytes(const Event& event) {
  // Counts the topic's capacity, not its length, because the capacity is what the string really
  // holds.
  return sizeof(Event) + event.topic.capacity() + event.payload.TreeBytes();
}

}  // namespace

RemotingClient::RemotingClient() {
  std::random_device device;
  // The generator works modulo 0x7FFFFFFF and only multiplies, so a state of 0 would repeat for
  // ever; hence the remainder and the replacement of 0 by 1.
  const uint32_t seed = device() % 0x7FFFFFFFu;
  generator_.seed(seed == 0 ? 1 : seed);
}

RemotingClient::~RemotingClient() { Disconnect(); }

bool RemotingClient::Connect(const std::string& url, const std::string& origin,
                             BindingRegistry* registry, RemotingClientOptions options) {
  std::string scheme;
  std::string host;
  std::string path;
  int port = 0;
  if (!SplitUrl(url, scheme, host, port, path)) return false;
  sockaddr_in address{};
  const uint32_t resolved = ResolveIPv4Address(address, host.c_str(), static_cast<uint16_t>(port));
  if (resolved != 0) {
    LogPrintf(kLogError, kLogDbg | kLogNet,
              "RemotingClient: Failed to resolve host:port '%s:%d' to an ipv4 address. "
              "getaddrinfo returned: %d",
              host.c_str(), port, resolved);
    return false;
  }
  // The new transport is opened while the old one is still in place; only a successful Open
  // reaches SetTransport, which drops the old one.
  auto transport = std::make_unique<RemotingClientWebSocketTransport>();
  if (!transport->Open(options, address, url, origin, registry)) return false;
  SetTransport(std::move(transport));
  maxQueuedEventBytes_ = options.maxTreeBytes;
  return true;
}

void RemotingClient::SetTransport(std::unique_ptr<RemotingClientTransport> transport) {
  Disconnect();
  transport_ = std::move(transport);
  // Disconnect leaves events_ alone, so the queue and its counters are reset here; otherwise
  // events of the old connection could reach handlers subscribed on the new one.
  pending_.clear();
  events_.clear();
  queuedEventBytes_ = 0;
  droppedEvents_ = 0;
  subscriptions_.clear();
  connected_ = true;
}

void RemotingClient::Disconnect() {
  transport_.reset();
  // Destroying an unfulfilled promise makes its shared future ready with a broken_promise error,
  // which a holder of that future gets from get().
  pending_.clear();
  subscriptions_.clear();
  connected_ = false;
}

BindingRegistry* RemotingClient::Registry() const {
  return transport_ != nullptr ? transport_->Registry() : nullptr;
}

uint32_t RemotingClient::NextCallId() {
  std::uniform_int_distribution<uint32_t> draw;
  for (;;) {
    const uint32_t id = draw(generator_);
    // 0 is refused because ParseCallId returns it for unreadable text, and an id still pending is
    // refused because two calls would then share one entry.
    if (id != 0 && pending_.find(id) == pending_.end()) return id;
  }
}

void RemotingClient::BuildCall(BindingProperty& message, HttpMethod method,
                               const std::string& path, uint32_t& id) {
  id = NextCallId();
  message.MakeCollection();
  // Element 3 is sent only when the caller gave arguments: a procedure
  // without parameters refuses a null one.
  while (message.Size() < 3) message.Append();
  BindingProperty type;
  type = static_cast<int64_t>(WampMessageType::Call);
  SetElement(message, 0, std::move(type));
  char idText[16];
  // Eight hex digits after a '#', the form ParseCallId reads back: id 42 becomes "#0000002a".
  std::snprintf(idText, sizeof idText, "#%08x", id);
  BindingProperty idValue;
  idValue = idText;
  SetElement(message, 1, std::move(idValue));
  BindingProperty procedure;
  if (method == HttpMethod::None) {
    procedure = path;
  } else {
    procedure = std::string(HttpMethodName(method)) + " " + path;
  }
  SetElement(message, 2, std::move(procedure));
}

bool RemotingClient::SendRequest(RemotingClientResult& result, const BindingProperty& message) {
  if (transport_ == nullptr || !transport_->Send(message)) {
    // A failed send may have closed the connection, so the state is read again on this path too.
    if (transport_ != nullptr) connected_ = transport_->IsConnected();
    result = Failure("Transport failed to send call request.");
    return false;
  }
  connected_ = transport_->IsConnected();
  return true;
}

// Registers the call, sends it and pumps the transport until the answer, a transport failure or
// the deadline. No handler runs in here.
void RemotingClient::SendAndWait(RemotingClientResult& result, BindingProperty& message,
                                 uint32_t id, std::optional<uint32_t> deadlineMs) {
  PendingCall& entry = pending_[id];
  entry.callId = id;
  entry.future = entry.promise.get_future().share();
  const std::shared_future<RemotingClientResult> future = entry.future;
  if (SendRequest(result, message)) {
    const uint32_t start = NowMs();
    for (;;) {
      // Checked before the deadline, so an answer already taken in wins even when the time has
      // just run out.
      if (future.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
        result = future.get();
        break;
      }
      int32_t wait = -1;
      if (deadlineMs) {
        // Time left after the send: with a deadline of 5000 and 1200 ms gone, 3800. It is worked
        // out anew each round, so unrelated messages do not extend the wait.
        const int32_t left = static_cast<int32_t>(*deadlineMs - (NowMs() - start));
        if (left <= 0) {
          result = Failure("Call timed out");
          break;
        }
        wait = left;
      }
      RemotingClientResult received{Failure()};
      transport_->Receive(received, wait);
      connected_ = transport_->IsConnected();
      if (received.IsFailure()) {
        // The empty failure is a wait that ran out (only with a deadline).
        if (!received.GetFailure().HasMessage()) continue;
        result = std::move(received);
        break;
      }
      // This may be the awaited answer or something else; the next round finds out by looking at
      // the future.
      OnMessage(received.GetValue());
    }
  }
  // Done on success, failure and timeout alike. An answer that comes after a timeout then finds no
  // entry and is ignored.
  pending_.erase(id);
}

void RemotingClient::Call(RemotingClientResult& result, HttpMethod method, const std::string& path,
                          BindingProperty& message, std::optional<uint32_t> deadlineMs) {
  // Held for the whole wait, so a Poll on another thread may use up its time on the lock and
  // return without delivering anything.
  std::lock_guard<std::recursive_timed_mutex> guard(lock_);
  uint32_t id = 0;
  BuildCall(message, method, path, id);
  SendAndWait(result, message, id, deadlineMs);
}

// Messages of an unexpected shape or type, and answers to unknown ids, are dropped silently.
void RemotingClient::OnMessage(const BindingProperty& message) {
  if (!message.IsCollection() || message.Size() == 0) return;
  const BindingProperty& first = message.GetElement(0);
  if (!IsInteger(first)) return;
  // An unsigned type above INT64_MAX is clamped, since a plain cast would turn it negative; the
  // clamped value matches no message type.
  const int64_t type = first.GetKind() == BindingPropertyKind::Signed
                           ? first.AsInt64()
                           : static_cast<int64_t>(std::min<uint64_t>(first.AsUInt64(), INT64_MAX));
  if (type == static_cast<int64_t>(WampMessageType::CallResult) ||
      type == static_cast<int64_t>(WampMessageType::CallError)) {
    if (message.Size() < 2 || !message.GetElement(1).IsString()) return;
    const auto found = pending_.find(ParseCallId(message.GetElement(1).AsString()));
    if (found == pending_.end()) return;
    PendingCall& call = found->second;
    // A second answer to the same id must stop here, because set_value on a fulfilled promise
    // throws.
    if (call.future.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return;
    if (type == static_cast<int64_t>(WampMessageType::CallResult)) {
      BindingProperty value;
      if (message.Size() > 2) value = message.GetElement(2);
      call.promise.set_value(RemotingClientResult(std::move(value)));
    } else {
      // An error without a text at element 3 leaves the failure's text empty. SendAndWait takes it
      // from the future, so it is not mistaken for a wait that ran out.
      Failure failure(0, "");
      std::string text;
      if (message.Size() > 3 && message.GetElement(3).IsString()) {
        text = message.GetElement(3).AsString();
      }
      failure.message = FailureMessage(std::move(text));
      call.promise.set_value(RemotingClientResult(std::move(failure)));
    }
  } else if (type == static_cast<int64_t>(WampMessageType::Event)) {
    QueuedEvent event;
    if (message.Size() > 1) event.topic = message.GetElement(1).AsString();
    if (message.Size() > 2) event.payload = message.GetElement(2);
    const size_t bytes = QueuedEventBytes(event);
    // An empty queue takes any one event: its tree is within the message's.
    if (!events_.empty() && queuedEventBytes_ + bytes > maxQueuedEventBytes_) {
      // Only the first drop is logged here; DispatchEvents logs the total and resets the count.
      if (droppedEvents_++ == 0) {
        LogPrintf(kLogWarn, kLogDbg | kLogNet,
                  "RemotingClient: Events past %zu bytes queued before the next poll are dropped.",
                  maxQueuedEventBytes_);
      }
      return;
    }
    queuedEventBytes_ += bytes;
    events_.push_back(std::move(event));
  }
}

// The id must not be pending already: get_future throws when called twice on one promise.
std::shared_future<RemotingClientResult> RemotingClient::AddPendingForTesting(uint32_t id) {
  PendingCall& entry = pending_[id];
  entry.callId = id;
  entry.future = entry.promise.get_future().share();
  return entry.future;
}

// Takes no lock itself; Subscribe calls it with the lock held. The local entry goes first, so the
// handler is gone even if the send fails.
void RemotingClient::Unsubscribe(const std::string& topic) {
  const auto found = subscriptions_.find(topic);
  if (found == subscriptions_.end()) return;
  subscriptions_.erase(found);
  BindingProperty message;
  message.MakeCollection();
  message.Append().SetEnum(static_cast<int32_t>(WampMessageType::Unsubscribe),
                           StaticType::Get<WampMessageType>());
  message.Append() = topic;
  RemotingClientResult ignored{Failure()};
  SendRequest(ignored, message);
}

void RemotingClient::Subscribe(RemotingClientResult& result, const std::string& topic,
                               std::unique_ptr<FunctionBinding> handler) {
  std::lock_guard<std::recursive_timed_mutex> guard(lock_);
  // A topic has one handler at most. If the send below fails, the old subscription is already gone
  // and the new handler is destroyed too.
  Unsubscribe(topic);
  BindingProperty message;
  message.MakeCollection();
  message.Append() = static_cast<int64_t>(WampMessageType::Subscribe);
  message.Append() = topic;
  if (!SendRequest(result, message)) return;
  subscriptions_[topic] = Subscription{topic, std::move(handler)};
  // Success means the request was sent; no acknowledgement is awaited.
  result = BindingProperty();
}

void RemotingClient::Poll(uint32_t ms) {
  // Taken before the lock, so time spent waiting for the lock counts towards ms.
  const uint32_t deadline = NowMs() + ms;
  std::unique_lock<std::recursive_timed_mutex> guard(lock_, std::defer_lock);
  if (!guard.try_lock_for(std::chrono::milliseconds(ms))) return;
  RemotingClientResult received{Failure()};
  // First takes in what has already arrived, without waiting, so Poll(0) still delivers. A
  // failure, be it an empty wait or a real error, ends the loop.
  while (connected_ && transport_ != nullptr) {
    DispatchCompletedCalls();
    DispatchEvents();
    // A handler may have called Disconnect, which frees the transport.
    if (transport_ == nullptr) break;
    transport_->Receive(received, 0);
    connected_ = transport_->IsConnected();
    if (received.IsFailure()) break;
    OnMessage(received.GetValue());
  }
  // Five milliseconds past the deadline the unsigned difference is 4294967291, which reads as -5
  // and skips the loop.
  int32_t left = static_cast<int32_t>(deadline - NowMs());
  while (connected_ && transport_ != nullptr && left > 0) {
    DispatchCompletedCalls();
    DispatchEvents();
    if (transport_ == nullptr) break;
    transport_->Receive(received, left);
    connected_ = transport_->IsConnected();
    if (received.IsFailure()) break;
    OnMessage(received.GetValue());
    // An event taken in as the time runs out stays queued for the next Poll.
    left = static_cast<int32_t>(deadline - NowMs());
  }
}

void RemotingClient::DispatchEvents() {
  std::vector<QueuedEvent> events;
  // Events that arrive while a handler makes a call go into the now empty member, not into the
  // vector being walked.
  events.swap(events_);
  queuedEventBytes_ = 0;
  if (droppedEvents_ != 0) {
    LogPrintf(kLogWarn, kLogDbg | kLogNet, "RemotingClient: Dropped %zu events.", droppedEvents_);
    droppedEvents_ = 0;
  }
  for (QueuedEvent& event : events) {
    // Looked up for each event, since an earlier handler may have changed the subscriptions.
    const auto found = subscriptions_.find(event.topic);
    if (found == subscriptions_.end() || found->second.handler == nullptr) continue;
    const FunctionBinding& handler = *found->second.handler;
    const BindingProperty* values[] = {&event.payload};
    BindingResult status;
    void* prepared = handler.ConvertArguments(status, values, 0);
    if (status.Succeeded()) {
      BindingResult ignored;
      handler.Invoke(ignored, prepared, nullptr);
    }
    // Runs whether or not the conversion succeeded; a payload that does not convert skips the
    // handler without a log.
    handler.DestroyArguments(prepared);
  }
}

void RemotingClient::DispatchCompletedCalls() {
  // Finished calls leave pending_ before any callback runs, because a callback that makes a call
  // inserts there and could invalidate the iterator.
  std::vector<PendingCall> done;
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->second.future.valid() &&
        it->second.future.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      done.push_back(std::move(it->second));
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
  for (PendingCall& call : done) {
    // The reference points into the shared state, which call.future keeps alive through the
    // callbacks.
    const RemotingClientResult& outcome = call.future.get();
    if (outcome.IsFailure()) {
      if (call.onError) {
        const char* text = outcome.GetFailure().GetMessage();
        call.onError(call.callId, text != nullptr ? text : "");
      }
      continue;
    }
    if (call.onResult == nullptr) continue;
    BindingProperty id;
    id = static_cast<uint64_t>(call.callId);
    // The order is fixed: onResult gets the call id first, then the value.
    const BindingProperty* values[] = {&id, &outcome.GetValue()};
    BindingResult status;
    void* prepared = call.onResult->ConvertArguments(status, values, 0);
    if (status.Succeeded()) {
      BindingResult ignored;
      // An answer that does not convert to the handler's parameters is reported through onError,
      // like a failed call.
      call.onResult->Invoke(ignored, prepared, nullptr);
    } else if (call.onError) {
      call.onError(call.callId, status.GetErrorMessage());
    }
    call.onResult->DestroyArguments(prepared);
  }
}

}  // namespace Kest
