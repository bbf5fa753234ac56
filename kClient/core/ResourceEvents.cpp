/*
 * Builds one payload from the uri, event type and data and hands that same object to the registry
 * up to twice, the uri's own topic before the general event.
 */
#include "kClient/core/ResourceEvents.h"

#include <string>

#include "kClient/core/JsonApiEvent.h"
#include "remoting/binding/Registry.h"

namespace Kest::Client {

void FireResourceEvent(BindingRegistry& registry, std::string_view uri,
                       PluginResourceEventType eventType, const BindingProperty& data,
                       bool ownTopic, bool general) {
  PluginResourceEvent payload;
  payload.uri = std::string(uri);
  payload.eventType = eventType;
  payload.data = data;
  if (ownTopic) {
    const std::string topic = MakeJsonApiEventName(uri);
    // Declaring comes before the lookup so that a uri's first event finds its description; if
    // there is still none, this firing is skipped and the general one below still runs.
    if (!registry.HasEvent(topic)) DeclareResourceTopic(registry, uri);
    if (const EventDescription* event = registry.FindEvent(topic)) {
      registry.FireEvent(*event, &payload, 0);
    }
  }
  if (!general) return;
  if (!registry.HasEvent(kJsonApiEventName)) DeclareGeneralResourceEvent(registry);
  if (const EventDescription* event = registry.FindEvent(kJsonApiEventName)) {
    registry.FireEvent(*event, &payload, 0);
  }
}

}  // namespace Kest::Client
