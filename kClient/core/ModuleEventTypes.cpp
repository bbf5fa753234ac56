/*
 * Enters the LCDS and service-proxy payload structs in the binding registry and creates events
 * that carry the LCDS payload on demand. The registration functions go through AddStructType and
 * add members and the tag only when the builder reports a new type, so a repeated call leaves the
 * first declaration alone. GetOrAddGenericEvent builds on this: it can register its payload type
 * without checking first.
 */
#include "kClient/core/ModuleEventTypes.h"

#include "remoting/binding/Registry.h"

namespace Kest::Client {
namespace {

// Passes on the size and fixed identity of T; the returned builder also tells the caller whether
// the type existed before.
template <typename T>
TypeBuilder AddStructType(BindingRegistry& registry) {
  const StaticType& type = StaticType::Get<T>();
  return registry.AddType(static_cast<int32_t>(sizeof(T)), type.name, type, false);
}

}  // namespace

void RegisterPluginLcdsEventType(BindingRegistry& registry, std::string_view tag) {
  if (TypeBuilder b = AddStructType<PluginLcdsEvent>(registry); !b.AlreadyRegistered()) {
    using T = PluginLcdsEvent;
    b.AddMember("clientId", "", &T::clientId)
        .AddMember("subtopic", "", &T::subtopic)
        .AddMember("typeName", "", &T::typeName)
        .AddMember("body", "", &T::body);
    b.AddTag(std::string(tag));
  }
}

void RegisterPluginLcdsResponseType(BindingRegistry& registry, std::string_view tag) {
  if (TypeBuilder b = AddStructType<PluginLcdsResponse>(registry); !b.AlreadyRegistered()) {
    using T = PluginLcdsResponse;
    b.AddMember("typeName", "", &T::typeName).AddMember("body", "", &T::body);
    b.AddTag(std::string(tag));
  }
}

void RegisterPluginServiceProxyResponseType(BindingRegistry& registry, std::string_view tag) {
  if (TypeBuilder b = AddStructType<PluginServiceProxyResponse>(registry);
      !b.AlreadyRegistered()) {
    using T = PluginServiceProxyResponse;
    b.AddMember("uuid", "", &T::uuid)
        .AddMember("serviceName", "", &T::serviceName)
        .AddMember("methodName", "", &T::methodName)
        .AddMember("payload", "", &T::payload)
        .AddMember("status", "", &T::status)
        .AddMember("error", "", &T::error);
    b.AddTag(std::string(tag));
  }
}

const EventDescription* GetOrAddGenericEvent(BindingRegistry& registry, const std::string& name) {
  if (const EventDescription* existing = registry.FindEvent(name)) return existing;
  // Must come before AddEvent, whose payload type is looked up in the registry.
  RegisterPluginLcdsEventType(registry);
  return registry.AddEvent(name, registry.FindType(StaticType::Get<PluginLcdsEvent>()))
      .Description();
}

}  // namespace Kest::Client
