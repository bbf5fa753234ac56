/*
 * Describes the tracing API's enumerations and value structs to a BindingRegistry. Each type goes
 * through AddApiType, which hands over its name, size and StaticType and returns a builder; the
 * caller then lists values or members on that builder only when AlreadyRegistered is false, so a
 * repeated call adds no second set. The lists are written by hand: a value or field added in
 * TracingApi.h is not described until it is added here as well.
 */
#include "services/TracingApi.h"

#include "remoting/binding/Registry.h"

namespace Kest {
namespace {

// Every type carries the tag "Tracing"; every field is required.
template <typename T>
TypeBuilder AddApiType(BindingRegistry& registry, const char* name, bool isEnum) {
  // Size and type identity both come from T, so they cannot disagree; the name is passed
  // separately and has to be matched to T by hand.
  TypeBuilder builder =
      registry.AddType(static_cast<int32_t>(sizeof(T)), name, StaticType::Get<T>(), isEnum);
  builder.AddTag("Tracing");
  return builder;
}

constexpr uint32_t kRequired = kFieldRequired;

void RegisterEnumerations(BindingRegistry& registry) {
  if (auto b = AddApiType<TracingPhaseImportanceV1>(registry, "TracingPhaseImportanceV1", true);
      !b.AlreadyRegistered()) {
    // The numbers must equal the enumerators' values in TracingApi.h, as nothing ties the two
    // lists together at compile time: "major" is 2 because kMajor is 2. The texts are lower case,
    // unlike the k-names of the two enumerations below.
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
    // The pointer to member carries the field's type, so renaming a field stops the build here,
    // while the quoted name is free text and would stay as it was.
    b.AddMember("when", "timestamp in microseconds of when the event occurred", &T::when, kRequired)
        .AddMember("name", "event name", &T::name, kRequired)
        .AddMember("src", "source module name", &T::src, kRequired)
        .AddMember("dest", "destination module name", &T::dest, kRequired)
        .AddMember("tags", "a list of tags associated with this event", &T::tags, kRequired)
        .AddMember("details", "event specific details", &T::details, kRequired);
  }
  if (auto b = AddApiType<TracingPhaseBeginV1>(registry, "TracingPhaseBeginV1", false);
      !b.AlreadyRegistered()) {
    using T = TracingPhaseBeginV1;
    b.AddMember("when", "timestamp in microseconds of when the phase began", &T::when, kRequired)
        .AddMember("name", "phase name", &T::name, kRequired)
        .AddMember("importance", "relative importance of this phase", &T::importance,
                   kRequired);
  }
  if (auto b = AddApiType<TracingPhaseEndV1>(registry, "TracingPhaseEndV1", false);
      !b.AlreadyRegistered()) {
    using T = TracingPhaseEndV1;
    b.AddMember("when", "timestamp in microseconds of when the phase ended", &T::when, kRequired)
        .AddMember("name", "phase name", &T::name, kRequired);
  }
  if (auto b = AddApiType<TracingModuleV1>(registry, "TracingModuleV1", false);
      !b.AlreadyRegistered()) {
    using T = TracingModuleV1;
    b.AddMember("moduleId", "", &T::moduleId, kRequired)
        .AddMember("name", "", &T::name, kRequired)
        .AddMember("type", "", &T::type, kRequired)
        .AddMember("threadingModel", "", &T::threadingModel, kRequired);
  }
}

}  // namespace Kest
