// Firing the host's JSON-API resource events: {uri, eventType, data} on the
// uri's own topic and then on "OnJsonApiEvent", or on "OnJsonApiEvent" only.
// Any thread that may fire events on the registry.
#pragma once

#include <string_view>

#include "kClient/core/HostApiTypes.h"
#include "remoting/binding/BindingProperty.h"

namespace Kest {
class BindingRegistry;
}

namespace Kest::Client {

// Declares the events when missing and fires to every subscriber: on the
// uri's own topic unless ownTopic is false, then on "OnJsonApiEvent" unless
// general is false.
void FireResourceEvent(BindingRegistry& registry, std::string_view uri,
                       PluginResourceEventType eventType, const BindingProperty& data,
                       bool ownTopic = true, bool general = true);

}  // namespace Kest::Client
