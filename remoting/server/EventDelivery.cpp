#include "remoting/server/EventDelivery.h"

#include <string>

#include "remoting/server/AnswerBudget.h"
#include "remoting/server/RemotingTransport.h"

namespace Kest {

EventWireBytes FiredEvent::WireBytes(const EventForm& form,
                                     const std::function<EventWireBytes()>& make) const {
  MadeForm* entry = nullptr;
  for (MadeForm& made : wire) {
    if (made.form != form) continue;
    if (made.none) return nullptr;
    if (EventWireBytes bytes = made.bytes.lock()) return bytes;
    // Every holder let them go: made again.
    entry = &made;
    break;
  }
  // Without the payload nothing is made: a form not made before is none.
  if (payloadDropped) return nullptr;
  if (entry == nullptr) entry = &wire.emplace_back(MadeForm{form, {}, false});
  EventWireBytes bytes = make();
  entry->none = bytes == nullptr;
  if (bytes != nullptr && budget != nullptr) {
    const size_t size = bytes->size();
    budget->HoldEventBytes(size);
    AnswerBudget* counted = budget;
    // The same bytes, freed and taken off the budget when the last holder
    // goes (the deleter itself lives as long as the weak entry below).
    bytes = EventWireBytes(bytes.get(), [made = bytes, counted, size](
                                            const std::vector<uint8_t>*) mutable {
      made.reset();
      counted->ReleaseEventBytes(size);
    });
  }
  entry->bytes = bytes;
  return bytes;
}

void FiredEvent::DropPayload() {
  payload.Discard();
  payloadDropped = true;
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
