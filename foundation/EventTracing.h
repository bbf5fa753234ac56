// The program's event-tracing providers: four manifest-style providers
// registered once at start-up and unregistered at exit, the last first.
// Each keeps, per event, whether a trace controller enabled it. On Linux they
// register with the stand-in registry of platform/EventTracing.h.
// Thread-safe.
#pragma once

#include <cstddef>

#include "platform/EventTracing.h"

namespace Kest {

inline constexpr size_t kEventProviderCount = 4;

// The providers' identifiers, in registration order.
const Platform::EventGuid& GetEventProviderGuid(size_t provider);

// Registers every provider not yet registered. When the thread-naming event
// of the second provider is enabled right after its registration, it is
// written once for the calling thread ("Main thread").
void RegisterEventProviders();
// Unregisters the registered providers, the last registered first.
void UnregisterEventProviders();

// Whether a controller enabled event `event` of provider `provider`.
bool IsTraceEventEnabled(size_t provider, size_t event);

}  // namespace Kest
