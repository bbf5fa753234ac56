// The values of the local API's tracing functions ("tracingEvent",
// "phaseBegin", "phaseEnd", "module"), their enumerations and type
// identities. Times ("when") are wall-clock microseconds since 1970-01-01
// UTC; Tracing converts them to its steady base. Plain values; any thread.
#pragma once

#include <cstdint>
#include <string>

#include "remoting/binding/StaticType.h"

namespace Kest {

class BindingRegistry;

enum class TracingPhaseImportanceV1 : int32_t {
  kTrivial = 0,  // "trivial"
  kMinor = 1,    // "minor"
  kMajor = 2,    // "major"
};

enum class TracingModuleTypeV1 : int32_t {
  kUnknown = 0,
  kRemoteAppModule = 1,
  kBackEndPlugin = 2,
  kBackendOther = 3,
  kFrontEndPlugin = 4,
  kRemotingSource = 5,
};

enum class TracingModuleThreadingModelV1 : int32_t {
  kNone = 0,
  kMainThread = 1,
  kDedicated = 2,
  kSequential = 3,
  kConcurrent = 4,
  kParallel = 5,
};

struct TracingEventV1 {
  uint64_t when = 0;
  std::string name;
  std::string src;
  std::string dest;
  std::string tags;
  std::string details;
};

struct TracingPhaseBeginV1 {
  uint64_t when = 0;
  std::string name;
  TracingPhaseImportanceV1 importance = TracingPhaseImportanceV1::kMajor;
};

struct TracingPhaseEndV1 {
  uint64_t when = 0;
  std::string name;
};

struct TracingModuleV1 {
  uint32_t moduleId = 0;
  std::string name;
  TracingModuleTypeV1 type = TracingModuleTypeV1::kUnknown;
  TracingModuleThreadingModelV1 threadingModel = TracingModuleThreadingModelV1::kNone;
};

template <>
struct StaticTypeId<TracingEventV1> {
  static constexpr uint32_t kId = StaticTypeIds::kTracingEventV1;
};
template <>
struct StaticTypeId<TracingModuleV1> {
  static constexpr uint32_t kId = StaticTypeIds::kTracingModuleV1;
};
template <>
struct StaticTypeId<TracingPhaseBeginV1> {
  static constexpr uint32_t kId = StaticTypeIds::kTracingPhaseBeginV1;
};
template <>
struct StaticTypeId<TracingPhaseEndV1> {
  static constexpr uint32_t kId = StaticTypeIds::kTracingPhaseEndV1;
};
template <>
struct StaticTypeId<TracingModuleThreadingModelV1> {
  static constexpr uint32_t kId = StaticTypeIds::kTracingModuleThreadingModelV1;
};
template <>
struct StaticTypeId<TracingModuleTypeV1> {
  static constexpr uint32_t kId = StaticTypeIds::kTracingModuleTypeV1;
};
template <>
struct StaticTypeId<TracingPhaseImportanceV1> {
  static constexpr uint32_t kId = StaticTypeIds::kTracingPhaseImportanceV1;
};

// Registers the three enumerations and the four value types (enumerations
// first, so the members can name them). Registering twice changes nothing.
void RegisterTracingApiTypes(BindingRegistry& registry);

}  // namespace Kest
