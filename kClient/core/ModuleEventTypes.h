// The payloads of the events every module registers besides the resource
// events: messages of the LCDS connection and answers of service-proxy
// requests, each registered under the "#%08X" name of its fixed identity.
//
// Registration runs on the thread that populates the registry; a type or
// event registered before keeps its first declaration.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "remoting/binding/BindingProperty.h"
#include "remoting/binding/StaticType.h"

namespace Kest {

class BindingRegistry;
struct EventDescription;

namespace Client {

struct PluginLcdsEvent {
  std::string clientId;
  std::string subtopic;
  std::string typeName;
  BindingProperty body;
};

struct PluginLcdsResponse {
  std::string typeName;
  BindingProperty body;
};

struct PluginServiceProxyResponse {
  std::string uuid;
  std::string serviceName;
  std::string methodName;
  std::string payload;
  std::string status;
  std::string error;
};

// The module events and their descriptions.
inline constexpr const char* kLcdsEventName = "OnLcdsEvent";
inline constexpr const char* kServiceProxyUuidEventName = "OnServiceProxyUuidEvent";
inline constexpr const char* kServiceProxyMethodEventName = "OnServiceProxyMethodEvent";
inline constexpr const char* kServiceProxyAsyncEventName = "OnServiceProxyAsyncEvent";

// Each registers its type when missing, with tag when not empty.
void RegisterPluginLcdsEventType(BindingRegistry& registry, std::string_view tag = {});
void RegisterPluginLcdsResponseType(BindingRegistry& registry, std::string_view tag = {});
void RegisterPluginServiceProxyResponseType(BindingRegistry& registry, std::string_view tag = {});

// The event of that name with the PluginLcdsEvent payload (registered first
// when missing), or the event already registered under the name, whatever
// its payload. Null only when the registry refuses the name.
const EventDescription* GetOrAddGenericEvent(BindingRegistry& registry, const std::string& name);

}  // namespace Client

template <>
struct StaticTypeId<Client::PluginLcdsEvent> {
  static constexpr uint32_t kId = StaticTypeIds::kPluginLcdsEvent;
};
template <>
struct StaticTypeId<Client::PluginLcdsResponse> {
  static constexpr uint32_t kId = StaticTypeIds::kPluginLcdsResponse;
};
template <>
struct StaticTypeId<Client::PluginServiceProxyResponse> {
  static constexpr uint32_t kId = StaticTypeIds::kPluginServiceProxyResponse;
};

}  // namespace Kest
