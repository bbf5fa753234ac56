// Event delivery: FiredEvent, one event dispatched by the registry and queued
// for remote subscribers, and the message forms in which transports send
// events. The server's queue, fan-out and subscription bookkeeping are
// RemotingServer members (QueueFiredEvent on any thread, the rest on the
// server thread).
//
// A FiredEvent is shared (std::shared_ptr) by the connection queues holding
// it; its use count is the number of queues, and the last release destroys
// it. Its fields never change after it is queued.
#pragma once

#include <cstdint>
#include <string_view>

#include "remoting/binding/BindingProperty.h"
#include "remoting/binding/Registry.h"

namespace Kest {

struct FiredEvent {
  // The registered event; never null.
  const EventDescription* event = nullptr;
  // A copy of the dispatched value.
  BindingProperty payload;
  // 0 for every subscriber, else the id of the one connection meant.
  uint32_t subscriber = 0;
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
