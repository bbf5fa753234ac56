#include "services/TracingApi.h"

#include "remoting/binding/Registry.h"

namespace Kest {
namespace {

template <typename T>
TypeBuilder AddApiType(BindingRegistry& registry, const char* name, bool isEnum) {
  return registry.AddType(static_cast<int32_t>(sizeof(T)), name, StaticType::Get<T>(), isEnum);
}

void RegisterEnumerations(BindingRegistry& registry) {
  if (auto b = AddApiType<TracingPhaseImportanceV1>(registry, "TracingPhaseImportanceV1", true);
      !b.AlreadyRegistered()) {
    b.AddEnumValue("trivial", 0).AddEnumValue("minor", 1).AddEnumValue("major", 2);
  }
  if (auto b = AddApiType<TracingModuleTypeV1>(registry, "TracingModuleTypeV1", true);
      !b.AlreadyRegistered()) {
    b.AddEnumValue("kUnknown", 0)
        .AddEnumValue("kRemoteAppModule", 1)
        .AddEnumValue("kBackEndPlugin", 2)
        .AddEnumValue("kBackendOther", 3)
        .AddEnumValue("kFrontEndPlugin", 4)
        .AddEnumValue("kRemotingSource", 5);
  }
  if (auto b = AddApiType<TracingModuleThreadingModelV1>(registry,
                                                         "TracingModuleThreadingModelV1", true);
      !b.AlreadyRegistered()) {
    b.AddEnumValue("kNone", 0)
        .AddEnumValue("kMainThread", 1)
        .AddEnumValue("kDedicated", 2)
        .AddEnumValue("kSequential", 3)
        .AddEnumValue("kConcurrent", 4)
        .AddEnumValue("kParallel", 5);
  }
}

}  // namespace

void RegisterTracingApiTypes(BindingRegistry& registry) {
  RegisterEnumerations(registry);
  if (auto b = AddApiType<TracingEventV1>(registry, "TracingEventV1", false);
      !b.AlreadyRegistered()) {
    using T = TracingEventV1;
    b.AddMember("when", "", &T::when)
        .AddMember("name", "", &T::name)
        .AddMember("src", "", &T::src)
        .AddMember("dest", "", &T::dest)
        .AddMember("tags", "", &T::tags)
        .AddMember("details", "", &T::details);
  }
  if (auto b = AddApiType<TracingPhaseBeginV1>(registry, "TracingPhaseBeginV1", false);
      !b.AlreadyRegistered()) {
    using T = TracingPhaseBeginV1;
    b.AddMember("when", "", &T::when)
        .AddMember("name", "", &T::name)
        .AddMember("importance", "", &T::importance);
  }
  if (auto b = AddApiType<TracingPhaseEndV1>(registry, "TracingPhaseEndV1", false);
      !b.AlreadyRegistered()) {
    using T = TracingPhaseEndV1;
    b.AddMember("when", "", &T::when).AddMember("name", "", &T::name);
  }
  if (auto b = AddApiType<TracingModuleV1>(registry, "TracingModuleV1", false);
      !b.AlreadyRegistered()) {
    using T = TracingModuleV1;
    b.AddMember("moduleId", "", &T::moduleId)
        .AddMember("name", "", &T::name)
        .AddMember("type", "", &T::type)
        .AddMember("threadingModel", "", &T::threadingModel);
  }
}

}  // namespace Kest
