// Event-tracing stand-in. There is no system event tracing on Linux: this
// registry records the providers registered, the events written while a
// provider is enabled, and lets tests act as a trace controller (a session
// set up before registration enables the provider at once, as a running
// trace session would). Thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace Kest::Platform {

using EventGuid = std::array<uint8_t, 16>;  // in text order: {00112233-4455-...}

// Control codes passed to enable callbacks.
inline constexpr uint32_t kEventControlDisable = 0;
inline constexpr uint32_t kEventControlEnable = 1;
inline constexpr uint32_t kEventControlCaptureState = 2;

using EventEnableCallback = void (*)(const EventGuid& source, uint32_t controlCode, uint8_t level,
                                     uint64_t matchAnyKeyword, uint64_t matchAllKeyword,
                                     void* context);

struct EventDescriptor {
  uint16_t id = 0;
  uint8_t version = 0;
  uint8_t channel = 0;
  uint8_t level = 0;
  uint8_t opcode = 0;
  uint16_t task = 0;
  uint64_t keyword = 0;
};

struct WrittenEvent {
  EventGuid provider{};
  EventDescriptor descriptor;
  std::string data;  // the payload pieces, concatenated
};

// Registers a provider; 0 and a non-zero handle on success.
uint32_t EventRegister(const EventGuid& provider, EventEnableCallback callback, void* context,
                       uint64_t* handle);
// Records an event with its payload pieces; 0 on success, 6 (invalid handle)
// for an unknown handle.
uint32_t EventWrite(uint64_t handle, const EventDescriptor& descriptor,
                    const std::vector<std::string>& data);
uint32_t EventUnregister(uint64_t handle);

// Test access.
std::vector<EventGuid> RegisteredEventProviders();
std::vector<WrittenEvent> TakeWrittenEvents();
// A session that enables the provider on registration (and at once when it
// is already registered), as a trace controller would.
void SetEventSession(const EventGuid& provider, uint8_t level, uint64_t matchAny,
                     uint64_t matchAll);
// Sends a control code to a registered provider's callback.
void ControlEventProvider(const EventGuid& provider, uint32_t controlCode, uint8_t level,
                          uint64_t matchAny, uint64_t matchAll);

}  // namespace Kest::Platform
