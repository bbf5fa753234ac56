/*
 * Describes the host's resource events, plugin manager state, process status, locale and build
 * info to a BindingRegistry, and declares the topics on which resource events are published. Each
 * type goes through AddHostType, and its members are filled in only when the returned builder is
 * not already registered, so the functions can be called repeatedly and in overlapping
 * combinations. The Declare functions first register the event payload type and then look it up by
 * its StaticType, an order they depend on. All state lives in the registry passed in.
 */
#include "kClient/core/HostApiTypes.h"

#include <memory>

#include "kClient/core/JsonApiEvent.h"
#include "remoting/binding/Registry.h"
#include "remoting/binding/ValueConversion.h"

namespace Kest::Client {
namespace {

// restart-countdown-seconds: an empty value leaves it absent; anything else
// must read as a float. Written only when present (the field's omit-zero flag
// then also leaves out a countdown of 0).
class OptionalFloatBinder final : public FieldBinder {
 public:
  // The cast relies on native pointing at a std::optional<float>; the field's declared type is
  // plain float, so only this binder knows about the optional.
  void ValueToNative(BindingResult& status, void* native, const BindingProperty& value,
                     const char* name, const TypeDescription*, const BindingRegistry* registry,
                     int passThrough) const override {
    auto& target = *static_cast<std::optional<float>*>(native);
    // Clearing first means that a failed conversion leaves the countdown absent instead of keeping
    // an earlier number.
    target.reset();
    // Returns with status untouched, so a missing countdown is not an error.
    if (value.IsEmpty()) return;
    float number = 0;
    Kest::ValueToNative(status, number, value, name, nullptr, registry, passThrough);
    if (status.Succeeded()) target = number;
  }
  void NativeToValue(BindingResult& out, const void* native, const TypeDescription*,
                     const BindingRegistry*, int, int) const override {
    const auto& source = *static_cast<const std::optional<float>*>(native);
    out.Reset();
    // An absent countdown leaves the value as Reset made it. A present one is widened to double:
    // 2.5f stays 2.5, while 0.1f becomes about 0.100000001.
    if (source) out.value = static_cast<double>(*source);
  }
};

// Registers T under the "#%08X" name of its identity.
template <typename T>
TypeBuilder AddHostType(BindingRegistry& registry, bool isEnum) {
  const StaticType& type = StaticType::Get<T>();
  return registry.AddType(static_cast<int32_t>(sizeof(T)), type.name, type, isEnum);
}

// Topics of the resources the host declares before any publisher runs.
constexpr const char* kHostResourcePaths[] = {
    "/kestclient/region-locale/request", "/kestclient/region-locale",
    "/kestclient/ux-state/request",      "/kestclient/pre-shutdown/begin",
    "/kestclient/new-args",              "/process-control/v1/process",
    "/kestclient/v1/bugsplat/platform-id",
};

}  // namespace

// The tag is applied only by the call that first registers a type; a later call with another tag
// skips the whole block.
void RegisterPluginResourceTypes(BindingRegistry& registry, std::string_view tag) {
  if (TypeBuilder b = AddHostType<PluginResourceEventType>(registry, true);
      !b.AlreadyRegistered()) {
    // These numbers are literals, not taken from the enumerators, so they must be kept in step
    // with PluginResourceEventType.
    b.AddEnumValue("Create", 0).AddEnumValue("Update", 1).AddEnumValue("Delete", 2);
    b.AddTag(std::string(tag));
  }
  if (TypeBuilder b = AddHostType<PluginResourceEvent>(registry, false); !b.AlreadyRegistered()) {
    using T = PluginResourceEvent;
    b.AddMember("uri", "", &T::uri).AddMember("eventType", "", &T::eventType)
        .AddMember("data", "", &T::data);
    b.AddTag(std::string(tag));
  }
}

void RegisterPluginManagerTypes(BindingRegistry& registry, std::string_view tag) {
  if (TypeBuilder b = AddHostType<PluginManagerState>(registry, true); !b.AlreadyRegistered()) {
    b.AddEnumValue("NotReady", 0).AddEnumValue("PluginsInitialized", 1);
    b.AddTag(std::string(tag));
  }
  if (TypeBuilder b = AddHostType<PluginManagerResource>(registry, false);
      !b.AlreadyRegistered()) {
    b.AddMember("state", "", &PluginManagerResource::state);
    b.AddTag(std::string(tag));
  }
}

void RegisterProcessControlProcessType(BindingRegistry& registry) {
  if (TypeBuilder b = AddHostType<ProcessControlProcess>(registry, false);
      !b.AlreadyRegistered()) {
    using T = ProcessControlProcess;
    // The countdown needs AddField because its storage, an optional, differs from the float it is
    // declared as; the binder given here bridges the two.
    b.AddMember("status", "", &T::status)
        .AddField("restart-countdown-seconds", "", MemberOffset(&T::restartCountdownSeconds),
                  StaticType::Get<float>(), TypeIdentifier{BindingTypeKind::Float},
                  TypeIdentifier{}, kFieldOmitZero, std::make_unique<OptionalFloatBinder>(),
                  true);
  }
}

void RegisterRegionLocaleType(BindingRegistry& registry) {
  if (TypeBuilder b = AddHostType<RegionLocale>(registry, false); !b.AlreadyRegistered()) {
    using T = RegionLocale;
    b.AddMember("region", "", &T::region)
        .AddMember("locale", "", &T::locale)
        .AddMember("webRegion", "", &T::webRegion)
        .AddMember("webLanguage", "", &T::webLanguage);
  }
}

void RegisterBuildInfoType(BindingRegistry& registry) {
  if (TypeBuilder b = AddHostType<BuildInfo>(registry, false); !b.AlreadyRegistered()) {
    using T = BuildInfo;
    b.AddMember("contentBuildId", "", &T::contentBuildId)
        .AddMember("codeBuildId", "", &T::codeBuildId)
        .AddMember("gameDataBuildId", "", &T::gameDataBuildId)
        .AddMember("branch", "", &T::branch)
        .AddMember("branchFull", "", &T::branchFull)
        .AddMember("gameBranch", "", &T::gameBranch)
        .AddMember("gameBranchFull", "", &T::gameBranchFull)
        .AddMember("patchline", "", &T::patchline)
        .AddMember("version", "", &T::version)
        .AddMember("patchlineVisibleName", "", &T::patchlineVisibleName);
  }
}

// Declares the one event that is not bound to a resource path; the tag goes on the event as well
// as on newly registered payload types.
void DeclareGeneralResourceEvent(BindingRegistry& registry, std::string_view tag) {
  RegisterPluginResourceTypes(registry, tag);
  registry
      .AddEvent(kJsonApiEventName, registry.FindType(StaticType::Get<PluginResourceEvent>()))
      .SetDescription(kJsonApiEventDescription)
      .AddTag(std::string(tag));
}

// Each path gets its own event name but shares the PluginResourceEvent payload. No tag is passed
// on, so the types get the default one if this call is the first to register them.
void DeclareResourceTopic(BindingRegistry& registry, std::string_view resourcePath) {
  RegisterPluginResourceTypes(registry);
  registry.AddEvent(MakeJsonApiEventName(resourcePath),
                    registry.FindType(StaticType::Get<PluginResourceEvent>()));
}

void DeclareHostResourceEvents(BindingRegistry& registry) {
  RegisterPluginResourceTypes(registry);
  DeclareGeneralResourceEvent(registry);
  for (const char* path : kHostResourcePaths) DeclareResourceTopic(registry, path);
}

}  // namespace Kest::Client
