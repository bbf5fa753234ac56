#include "remoting/server/EventDelivery.h"

#include <string>

#include "remoting/server/RemotingTransport.h"

namespace Kest {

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
