// The types and events the host declares on the local API registry: the
// payload of JSON-API resource events, the plugin manager's state record, and
// the result and argument types of the host's endpoints. Each type is
// registered under the "#%08X" name of its fixed identity.
//
// Registration runs on the thread that populates the registry; a type or
// event already registered keeps its first declaration.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "remoting/binding/BindingProperty.h"
#include "remoting/binding/StaticType.h"

namespace Kest {

class BindingRegistry;

namespace Client {

enum class PluginResourceEventType : int32_t { Create = 0, Update = 1, Delete = 2 };

// The payload of every JSON-API resource event.
struct PluginResourceEvent {
  // Path of the resource that changed, such as "/kestclient/region-locale".
  std::string uri;
  PluginResourceEventType eventType = PluginResourceEventType::Create;
  // The resource's value as the publisher passes it.
  BindingProperty data;
};

enum class PluginManagerState : int32_t { NotReady = 0, PluginsInitialized = 1 };

struct PluginManagerResource {
  PluginManagerState state = PluginManagerState::NotReady;
};

// The result of GET /process-control/v1/process.
struct ProcessControlProcess {
  std::string status;
  // Seconds until a delayed restart; absent (and left out when 0) when none
  // is waiting.
  std::optional<float> restartCountdownSeconds;
};

struct RegionLocale {
  std::string region;
  std::string locale;
  std::string webRegion;
  std::string webLanguage;
};

struct BuildInfo {
  int32_t contentBuildId = 0;
  int32_t codeBuildId = 0;
  int32_t gameDataBuildId = 0;
  std::string branch;
  std::string branchFull;
  std::string gameBranch;
  std::string gameBranchFull;
  std::string patchline;
  std::string version;
  std::string patchlineVisibleName;
};

// Description of the general resource event.
inline constexpr const char* kJsonApiEventDescription = "Fired when a resource is changed.";

// PluginResourceEventType and PluginResourceEvent, each with tag when it is
// not empty.
void RegisterPluginResourceTypes(BindingRegistry& registry, std::string_view tag = {});
// PluginManagerState and PluginManagerResource, each with tag when not empty.
void RegisterPluginManagerTypes(BindingRegistry& registry, std::string_view tag = {});
void RegisterProcessControlProcessType(BindingRegistry& registry);
void RegisterRegionLocaleType(BindingRegistry& registry);
void RegisterBuildInfoType(BindingRegistry& registry);

// "OnJsonApiEvent" with its description (and tag when not empty), payload
// PluginResourceEvent (registered first when missing).
void DeclareGeneralResourceEvent(BindingRegistry& registry, std::string_view tag = {});
// The topic of resourcePath (MakeJsonApiEventName), payload
// PluginResourceEvent, no description.
void DeclareResourceTopic(BindingRegistry& registry, std::string_view resourcePath);
// The resource types, the general event and the host's seven topics of
// pre-declared resources, in that order.
void DeclareHostResourceEvents(BindingRegistry& registry);

}  // namespace Client

template <>
struct StaticTypeId<Client::PluginResourceEventType> {
  static constexpr uint32_t kId = StaticTypeIds::kPluginResourceEventType;
};
template <>
struct StaticTypeId<Client::PluginResourceEvent> {
  static constexpr uint32_t kId = StaticTypeIds::kPluginResourceEvent;
};
template <>
struct StaticTypeId<Client::PluginManagerState> {
  static constexpr uint32_t kId = StaticTypeIds::kPluginManagerState;
};
template <>
struct StaticTypeId<Client::PluginManagerResource> {
  static constexpr uint32_t kId = StaticTypeIds::kPluginManagerResource;
};
template <>
struct StaticTypeId<Client::ProcessControlProcess> {
  static constexpr uint32_t kId = StaticTypeIds::kProcessControlProcess;
};
template <>
struct StaticTypeId<Client::RegionLocale> {
  static constexpr uint32_t kId = StaticTypeIds::kRegionLocale;
};
template <>
struct StaticTypeId<Client::BuildInfo> {
  static constexpr uint32_t kId = StaticTypeIds::kBuildInfo;
};

}  // namespace Kest
