// Event delivery: FiredEvent, one event dispatched by the registry and queued
// for remote subscribers, and the message forms in which transports send
// events. The server's queue, fan-out and subscription bookkeeping are
// RemotingServer members (QueueFiredEvent on any thread, the rest on the
// server thread).
//
// A FiredEvent is shared (std::shared_ptr) by the connection queues holding
// it; its use count is the number of queues, and the last release destroys
// it. Its event, payload and subscriber never change after it is queued; its
// wire bytes are made on the server thread, the only one that touches a
// queued event. The bytes of each form are held by the queue entries and
// transports that will send them, not by the event: they are counted in the
// server's answer budget once, from when they are made until the last holder
// lets them go. Once the forms its queues need are made, the event lets its
// payload go (DropPayload), so that a queue holds only the counted bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "remoting/binding/BindingProperty.h"
#include "remoting/binding/Registry.h"

namespace Kest {

class AnswerBudget;

// The bytes a transport sends for one event in one form; made once per fired
// event and form, shared by every subscriber of that form, never changed.
using EventWireBytes = std::shared_ptr<const std::vector<uint8_t>>;

// What decides the wire bytes of an event for a subscriber: the delivery
// mode and format it asked for, and what the transport's framing depends on
// (its frame size, its flags), as the transport words them.
struct EventForm {
  int32_t deliveryMode = 0;
  int32_t format = 0;
  uint64_t framing = 0;
  bool operator==(const EventForm&) const = default;
};

struct FiredEvent {
  FiredEvent(const EventDescription* event, BindingProperty payload, uint32_t subscriber)
      : event(event), payload(std::move(payload)), subscriber(subscriber) {}

  // The bytes of form: those made for an earlier subscriber of that form
  // while anything still holds them, else make's, offered to the next one;
  // with a budget they count in it while they live. Server thread.
  EventWireBytes WireBytes(const EventForm& form, const std::function<EventWireBytes()>& make) const;
  // Frees the payload once every queue holding the event holds its bytes;
  // no form is made after it. Server thread.
  void DropPayload();

  // The registered event; never null.
  const EventDescription* event = nullptr;
  // A copy of the dispatched value; empty once dropped.
  BindingProperty payload;
  bool payloadDropped = false;
  // 0 for every subscriber, else the id of the one connection meant.
  uint32_t subscriber = 0;
  // What the event counts in the server's fired-event queue while it waits
  // there: its payload tree (TreeBytes) and the event itself.
  size_t queuedBytes = 0;
  // Where the bytes made for the event are counted while they live (the
  // server's answer budget, set when the event is queued); null: nowhere.
  AnswerBudget* budget = nullptr;
  // The wire bytes made so far, one entry per form; server thread only.
  struct MadeForm {
    EventForm form;
    std::weak_ptr<const std::vector<uint8_t>> bytes;
    // Nothing is sent in that form.
    bool none = false;
  };
  mutable std::vector<MadeForm> wire;
};

// Delivery modes of a subscription.
inline constexpr int32_t kEventAsStructure = 0;  // {event name: payload}
inline constexpr int32_t kEventAsWamp = 1;       // [8, event name, payload]

// The WAMP EVENT message type.
inline constexpr int64_t kWampEventMessage = 8;

// The value and message kind in which an event is sent: mode 0 a structure
// with one member named after the event (kind 0), mode 1 the WAMP EVENT
// collection (kind 2), any other mode an empty value (kind 0).
struct EventMessage {
  BindingProperty value;
  int32_t kind = 0;
};
EventMessage MakeEventMessage(std::string_view eventName, const BindingProperty& payload,
                              int32_t deliveryMode);

}  // namespace Kest
