/*
 * Keeps an in-process registry of event providers, trace sessions and written events, all guarded
 * by one mutex. Providers are keyed by handle and sessions by GUID, so a session can exist before
 * its provider and outlast it. Enable callbacks can be triggered from either side: EventRegister
 * looks for a waiting session, and SetEventSession looks for providers already registered. Both
 * copy what they need under the lock and call back after releasing it.
 */
#include "platform/EventTracing.h"

#include <algorithm>
#include <map>
#include <mutex>

namespace Kest::Platform {
namespace {

constexpr uint32_t kErrorInvalidHandleCode = 6;

struct Provider {
  EventGuid guid{};
  EventEnableCallback callback = nullptr;
  void* context = nullptr;
};

struct Session {
  uint8_t level = 0;
  uint64_t matchAny = 0;
  uint64_t matchAll = 0;
};

struct Registry {
  std::mutex lock;
  // Counting starts at 1, so 0 is not handed out, and numbers are not reused: a handle that was
  // unregistered stays invalid.
  uint64_t nextHandle = 1;
  std::map<uint64_t, Provider> providers;  // by handle, in registration order
  // Unregistering a provider leaves its session here, so registering the same GUID again enables
  // it again.
  std::map<EventGuid, Session> sessions;
  std::vector<WrittenEvent> written;
};

Registry& GetRegistry() {
  static auto* registry = new Registry;  // never destroyed: providers unregister at exit
  return *registry;
}

// Calls a provider's callback outside the registry's lock.
void Notify(const Provider& provider, uint32_t code, const Session& session) {
  // A provider may register without a callback; it can still write events.
  if (provider.callback != nullptr)
    provider.callback(provider.guid, code, session.level, session.matchAny, session.matchAll,
                      provider.context);
}

}  // namespace

uint32_t EventRegister(const EventGuid& guid, EventEnableCallback callback, void* context,
                       uint64_t* handle) {
  Registry& registry = GetRegistry();
  Provider provider{guid, callback, context};
  bool enable = false;
  Session session;
  {
    // The handle is stored before the callback below runs, so a callback can already use it.
    std::lock_guard<std::mutex> lock(registry.lock);
    *handle = registry.nextHandle++;
    registry.providers[*handle] = provider;
    const auto it = registry.sessions.find(guid);
    if (it != registry.sessions.end()) {
      enable = true;
      session = it->second;
    }
  }
  // The mutex is not recursive: a callback that calls EventWrite would deadlock if the lock were
  // still held here.
  if (enable) Notify(provider, kEventControlEnable, session);
  return 0;
}

uint32_t EventWrite(uint64_t handle, const EventDescriptor& descriptor,
                    const std::vector<std::string>& data) {
  Registry& registry = GetRegistry();
  std::lock_guard<std::mutex> lock(registry.lock);
  const auto it = registry.providers.find(handle);
  if (it == registry.providers.end()) return kErrorInvalidHandleCode;
  // The GUID is copied into the event, so the event stays readable after its provider unregisters.
  // A session is not required for an event to be recorded.
  WrittenEvent event{it->second.guid, descriptor, {}};
  // Piece boundaries are not kept: "ab" and "c" are stored as "abc".
  for (const std::string& piece : data) event.data += piece;
  registry.written.push_back(std::move(event));
  return 0;
}

uint32_t EventUnregister(uint64_t handle) {
  Registry& registry = GetRegistry();
  std::lock_guard<std::mutex> lock(registry.lock);
  return registry.providers.erase(handle) == 1 ? 0 : kErrorInvalidHandleCode;
}

std::vector<EventGuid> RegisteredEventProviders() {
  Registry& registry = GetRegistry();
  std::lock_guard<std::mutex> lock(registry.lock);
  std::vector<EventGuid> guids;
  for (const auto& [handle, provider] : registry.providers) guids.push_back(provider.guid);
  return guids;
}

std::vector<WrittenEvent> TakeWrittenEvents() {
  Registry& registry = GetRegistry();
  std::lock_guard<std::mutex> lock(registry.lock);
  std::vector<WrittenEvent> events;
  // Swapping empties the registry's list in the same step, so an event is handed out once.
  events.swap(registry.written);
  return events;
}

void SetEventSession(const EventGuid& guid, uint8_t level, uint64_t matchAny,
                     uint64_t matchAll) {
  {
    std::lock_guard<std::mutex> lock(GetRegistry().lock);
    GetRegistry().sessions[guid] = Session{level, matchAny, matchAll};
  }
  // This takes the lock again itself, which is why the block above must end first.
  ControlEventProvider(guid, kEventControlEnable, level, matchAny, matchAll);
}

void ControlEventProvider(const EventGuid& guid, uint32_t controlCode, uint8_t level,
                          uint64_t matchAny, uint64_t matchAll) {
  // Several providers may share a GUID, and each match gets the code. The sessions map is
  // untouched, so sending a disable does not stop a later registration from being enabled.
  std::vector<Provider> targets;
  {
    std::lock_guard<std::mutex> lock(GetRegistry().lock);
    for (const auto& [handle, provider] : GetRegistry().providers)
      if (provider.guid == guid) targets.push_back(provider);
  }
  for (const Provider& provider : targets)
    Notify(provider, controlCode, Session{level, matchAny, matchAll});
}

}  // namespace Kest::Platform
