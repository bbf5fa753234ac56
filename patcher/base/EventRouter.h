// The patch log sink and its event router. The sink sits between the
// patcher's loggers and the caller's log callback: it offers each structured
// event to the one handler subscribed to its name, and forwards to the
// caller only what the caller's verbosity admits. Typed subscriptions turn
// an event's unsigned 64-bit fields into the members of a plain struct
// before their callback sees it.
//
// Thread-safe: events arrive from every stage thread. The subscription map
// is guarded by the router's mutex; handlers and the caller's callback run
// outside it, so a handler may take the mutex again.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/StructuredField.h"
#include "patcher/base/PatchLogger.h"

namespace Kest {

// Stores one field of an event into an event struct; false rejects the event.
using EventFieldExtractor = std::function<bool(void* event, const StructuredLogging::Field& field)>;

struct EventFieldBinding {
  std::string fieldName;
  EventFieldExtractor extractor;
};

// Receives a subscribed event's fields and message.
using EventHandler = std::function<void(const LogFields& fields, const std::string& message)>;

// Owned by one owner at a time; never copied.
class EventRouter {
 public:
  EventRouter(PatchLogCallback callback, int maxVerbosity);
  EventRouter(const EventRouter&) = delete;
  EventRouter& operator=(const EventRouter&) = delete;

  // Makes `handler` the one handler of `name` (replacing an earlier one) and
  // adds the bindings; a binding for a field that already has one is dropped.
  void Subscribe(const std::string& name, std::vector<EventFieldBinding> bindings,
                 EventHandler handler);

  // Applies the bindings of `name`'s subscription to the fields, in the
  // fields' order, storing into `event`. False as soon as one extractor
  // rejects its field (or when `name` has no subscription).
  bool ApplyEventFieldBindings(const std::string& name, void* event, const LogFields& fields);

  // The sink's log callback: offers a named event to its handler (first),
  // then forwards the report to the caller's callback within verbosity. A
  // named event without a message goes no further than its handler.
  void Log(int level, LogFields& fields, std::string& message);

  int MaxVerbosity() const { return maxVerbosity_; }

 private:
  struct Subscription {
    std::unordered_map<std::string, EventFieldBinding> bindings;
    // Replaced, never changed, so the sink copies the pointer under the
    // mutex and calls the handler outside it.
    std::shared_ptr<const EventHandler> handler;
  };

  const PatchLogCallback callback_;  // the caller's; may be empty
  const int maxVerbosity_;           // the caller's verbosity
  std::mutex mutex_;                 // guards subscriptions_
  std::unordered_map<std::string, Subscription> subscriptions_;
};

// What a typed subscription's handler holds.
template <class Event>
struct EventSubscription {
  EventRouter* router;
  std::string eventName;
  std::function<void(const Event& event, const std::string& message)> callback;
};

// Stores an unsigned 64-bit field (kind 3) into `member` of the struct at
// `event`; any other kind stores nothing and returns false.
template <class Event>
bool ExtractEventField(uint64_t Event::*member, void* event,
                       const StructuredLogging::Field& field) {
  if (field.kind != StructuredLogging::kFieldUnsigned) return false;
  static_cast<Event*>(event)->*member = field.AsUnsigned();
  return true;
}

template <class Event>
EventFieldBinding MakeEventFieldBinding(std::string fieldName, uint64_t Event::*member) {
  return EventFieldBinding{std::move(fieldName),
                           [member](void* event, const StructuredLogging::Field& field) {
                             return ExtractEventField<Event>(member, event, field);
                           }};
}

// Subscribes `callback` to `name`: each event becomes a zeroed Event filled
// through the bindings; an event whose bound field has the wrong kind is
// dropped, a missing bound field leaves its member 0.
template <class Event>
void SubscribeTypedEvent(
    EventRouter& router, const std::string& name, std::vector<EventFieldBinding> bindings,
    std::function<void(const Event& event, const std::string& message)> callback) {
  auto subscription = std::make_shared<const EventSubscription<Event>>(
      EventSubscription<Event>{&router, name, std::move(callback)});
  router.Subscribe(name, std::move(bindings),
                   [subscription](const LogFields& fields, const std::string& message) {
                     Event event{};
                     if (!subscription->router->ApplyEventFieldBindings(subscription->eventName,
                                                                        &event, fields)) {
                       return;
                     }
                     if (subscription->callback) subscription->callback(event, message);
                   });
}

// The router (to be owned by the progress aggregation) and a logger of
// verbosity 2 whose callback is the router's Log; the router must outlive
// every copy of the logger.
struct PatchLogSink {
  std::unique_ptr<EventRouter> router;
  PatchLogger logger;
};

PatchLogSink MakePatchLogSink(PatchLogCallback callback, int verbosity);

}  // namespace Kest
