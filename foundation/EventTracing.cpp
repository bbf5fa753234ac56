/*
 * Keeps a fixed table of four tracing providers, registers them with the platform and remembers
 * which of their events a controller has enabled. Registration hands each table entry to the
 * platform as callback context; EnableCallback then turns the controller's level and keyword masks
 * into one bit per event, which IsTraceEventEnabled reads without a lock. Handles, flags and the
 * registration order are guarded by g_registrationLock, and the first registration also installs
 * an exit handler that undoes it.
 */
#include "foundation/EventTracing.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/NativeThread.h"

namespace Kest {
namespace {

using Platform::EventDescriptor;
using Platform::EventGuid;

// Takes hexadecimal digits only: setting bit 0x20 makes a letter lower case, so 'F' and 'f' both
// give 15.
constexpr uint8_t HexValue(char c) {
  return static_cast<uint8_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
}

// "2F9EFE86-4AF7-4F37-A40F-94B909A157D6" as 16 bytes in text order.
constexpr EventGuid ParseGuid(const char* text) {
  EventGuid guid{};
  size_t byte = 0;
  for (size_t i = 0; text[i] != 0 && byte < guid.size();) {
    if (text[i] == '-') {
      ++i;
      continue;
    }
    // "2F" gives 2 << 4 | 15 = 0x2F. Digits must come in pairs, since text[i + 1] is read
    // unchecked.
    guid[byte++] = static_cast<uint8_t>(HexValue(text[i]) << 4 | HexValue(text[i + 1]));
    i += 2;
  }
  return guid;
}

constexpr uint8_t kLevelInformational = 4;

// The thread-naming event of the second provider.
constexpr EventDescriptor kThreadNameEvent{103, 0, 0, kLevelInformational, 14, 2, 1};

constexpr EventDescriptor kFirstProviderEvents[] = {{100, 0, 0, kLevelInformational, 0, 1, 1}};
constexpr EventDescriptor kSecondProviderEvents[] = {kThreadNameEvent};
constexpr EventDescriptor kThirdProviderEvents[] = {{101, 0, 0, kLevelInformational, 0, 1, 1}};
constexpr EventDescriptor kFourthProviderEvents[] = {{102, 0, 0, kLevelInformational, 0, 1, 1},
                                                     {104, 0, 0, 2, 0, 2, 2}};

struct ProviderState {
  EventGuid guid;
  const EventDescriptor* events;
  size_t eventCount;
  uint64_t handle = 0;                // guarded by g_registrationLock
  bool registered = false;            // guarded by g_registrationLock
  std::atomic<uint32_t> enabled{0};   // bit i: event i is enabled
};

// The position in this table is the provider number used by the public functions. Each count must
// match its event array and stay within the 32 bits of `enabled`.
constinit ProviderState g_providers[kEventProviderCount] = {
    {ParseGuid("2F9EFE86-4AF7-4F37-A40F-94B909A157D6"), kFirstProviderEvents, 1},
    {ParseGuid("EA08C559-95A8-4AA2-AFA6-18738EEC6D37"), kSecondProviderEvents, 1},
    {ParseGuid("10F6728C-EF92-4BF1-8397-49E693A6EB74"), kThirdProviderEvents, 1},
    {ParseGuid("46DD7F96-60CB-416B-8085-DA5CD8F491DD"), kFourthProviderEvents, 2},
};

constinit std::mutex g_registrationLock;
// Indices of the registered providers in registration order; plain arrays,
// so nothing is destroyed before the exit handler unregisters them.
size_t g_registrationOrder[kEventProviderCount];  // guarded by g_registrationLock
size_t g_registeredCount = 0;                     // guarded by g_registrationLock

// Level 0 means no level limit; otherwise an event of level 4 passes at 4 or above and fails at 3.
// An event without keywords ignores both masks; one with keywords must share a bit with `any` and
// contain every bit of `all`.
bool EventIsEnabled(const EventDescriptor& event, uint8_t level, uint64_t any, uint64_t all) {
  if (level != 0 && level < event.level) return false;
  if (event.keyword == 0) return true;
  return (event.keyword & any) != 0 && (event.keyword & all) == all;
}

// The control callback of generated provider code: enable recomputes every
// event's bit, disable clears them, other codes change nothing.
void EnableCallback(const EventGuid&, uint32_t controlCode, uint8_t level, uint64_t any,
                    uint64_t all, void* context) {
  auto* provider = static_cast<ProviderState*>(context);
  if (controlCode == Platform::kEventControlEnable) {
    uint32_t bits = 0;
    for (size_t i = 0; i < provider->eventCount; ++i)
      if (EventIsEnabled(provider->events[i], level, any, all)) bits |= 1u << i;
    // The mask is built aside and stored in one step, so a concurrent reader sees the old set or
    // the new one, never a mixture.
    provider->enabled.store(bits);
  } else if (controlCode == Platform::kEventControlDisable) {
    provider->enabled.store(0);
  }
}

// The caller must hold g_registrationLock, which guards the handle read here.
void WriteThreadName(ProviderState& provider, const char* name) {
  const uint32_t id = Platform::CurrentNativeThreadId();
  std::string idBytes(4, '\0');
  // Lowest byte first whatever the machine's byte order: id 0x1234 becomes 34 12 00 00.
  for (int i = 0; i < 4; ++i) idBytes[i] = static_cast<char>(id >> (8 * i));
  const char* text = name != nullptr ? name : "NULL";
  // The terminating zero is part of the payload: "Main thread" is written as 12 bytes.
  Platform::EventWrite(provider.handle, kThreadNameEvent,
                       {idBytes, std::string(text, std::strlen(text) + 1)});
}

}  // namespace

const Platform::EventGuid& GetEventProviderGuid(size_t provider) {
  return g_providers[provider < kEventProviderCount ? provider : 0].guid;
}

void RegisterEventProviders() {
  static std::once_flag atExit;
  // Installed once however often registration is repeated. The handler takes g_registrationLock
  // itself.
  std::call_once(atExit, [] { std::atexit(UnregisterEventProviders); });
  std::lock_guard<std::mutex> lock(g_registrationLock);
  for (size_t i = 0; i < kEventProviderCount; ++i) {
    ProviderState& provider = g_providers[i];
    if (provider.registered) continue;
    // A provider that fails stays unregistered and the loop goes on; a later call tries it again.
    // EnableCallback takes no lock, so it may run inside this call and have the bits set by the
    // time they are tested below.
    if (Platform::EventRegister(provider.guid, EnableCallback, &provider, &provider.handle) != 0)
      continue;
    provider.registered = true;
    g_registrationOrder[g_registeredCount++] = i;
    if (i == 1 && (provider.enabled.load() & 1u) != 0) WriteThreadName(provider, "Main thread");
  }
}

void UnregisterEventProviders() {
  std::lock_guard<std::mutex> lock(g_registrationLock);
  // Counting down to 0 makes a second call do nothing and lets a new registration fill the order
  // array from the start.
  while (g_registeredCount > 0) {
    ProviderState& provider = g_providers[g_registrationOrder[--g_registeredCount]];
    Platform::EventUnregister(provider.handle);
    provider.registered = false;
    // Cleared after unregistering, so bits set by the controller earlier do not outlive the
    // registration.
    provider.enabled.store(0);
  }
}

bool IsTraceEventEnabled(size_t provider, size_t event) {
  if (provider >= kEventProviderCount || event >= g_providers[provider].eventCount) return false;
  return (g_providers[provider].enabled.load() >> event & 1u) != 0;
}

}  // namespace Kest
