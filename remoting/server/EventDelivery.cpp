#include "remoting/server/EventDelivery.h"

#include <string>

#include "remoting/server/RemotingTransport.h"

namespace Kest {

EventWireBytes FiredEvent::WireBytes(const EventForm& form,
                                     const std::function<EventWireBytes()>& make) const {
  for (const auto& [made, bytes] : wire) {
    if (made == form) return bytes;
  }
  EventWireBytes bytes = make();
  wire.emplace_back(form, bytes);
  return bytes;
}

EventMessage MakeEventMessage(std::string_view eventName, const BindingProperty& payload,
                              int32_t deliveryMode) {
  EventMessage message;
  if (deliveryMode == kEventAsStructure) {
    message.value.MakeStructure();
    message.value[std::string(eventName)] = payload;
  } else if (deliveryMode == kEventAsWamp) {
    message.value.MakeCollection();
    message.value.Append() = kWampEventMessage;
    message.value.Append() = eventName;
    message.value.Append() = payload;
    message.kind = kWampMessage;
  }
  return message;
}

}  // namespace Kest
