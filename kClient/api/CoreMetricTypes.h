// The metric types of the core API: enumerations and structures that
// describe metrics and their alerts. Declared on the registry for the API's
// help and descriptions; no function of this system fills them. Plain
// values; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "remoting/binding/Registry.h"
#include "remoting/binding/StaticType.h"

namespace Kest::Client {

enum class MetricPriority : int32_t { Low = 0, Medium = 1, High = 2 };
enum class MetricType : int32_t { Unknown = 0, Percentage = 1, Count = 2, Duration = 3, Rate = 4 };
enum class MetricDataType : int32_t {
  Unknown = 0,
  Int = 1,
  UInt = 2,
  Float = 3,
  Bool = 4,
  String = 5,
};
enum class AggregationType : int32_t { None = 0, Sum = 1, Average = 2 };

struct MetricMetadataPagerDutyNotification {
  std::string apikey;
};

struct MetricMetadataHipchatNotification {
  std::string roomid;
  std::string tags;
};

struct MetricMetadataNotify {
  std::vector<std::string> email;
  std::vector<MetricMetadataHipchatNotification> hipchat;
  std::vector<MetricMetadataPagerDutyNotification> pagerduty;
};

struct MetricMetadataAlert {
  std::string level;
  double min = 0;
  double max = 0;
  MetricMetadataNotify notify;
  std::string prettyName;  // "pretty_name"
  std::string description;
  std::string info;
};

struct MetricMetadata {
  uint32_t sampleWindowMs = 0;  // "sample_window_ms"
  MetricType type = MetricType::Unknown;
  MetricDataType dataType = MetricDataType::Unknown;  // "data_type"
  std::vector<MetricMetadataAlert> alerts;
  MetricMetadataNotify notify;
  std::string units;
  std::string prettyName;  // "pretty_name"
  std::string category;
  std::string description;
  std::string destination;
  std::string info;
  AggregationType transientAggregation = AggregationType::None;
  MetricPriority priority = MetricPriority::Low;
  uint32_t period = 0;
};

// Registers T under name with the tags "core" and "logging"; inert when the
// name is registered already.
template <typename T>
TypeBuilder AddCoreType(BindingRegistry& registry, const char* name, bool isEnum) {
  TypeBuilder builder =
      registry.AddType(static_cast<int32_t>(sizeof(T)), name, StaticType::Get<T>(), isEnum);
  builder.AddTags("core", "logging");
  return builder;
}

// The four enumerations, in the order the core types declare them.
void RegisterMetricEnums(BindingRegistry& registry);
// The five structures, each after the types its fields name.
void RegisterMetricStructures(BindingRegistry& registry);

}  // namespace Kest::Client

namespace Kest {
#define KEST_CORE_METRIC_TYPE_ID(Type, Id)        \
  template <>                                     \
  struct StaticTypeId<Type> {                     \
    static constexpr uint32_t kId = StaticTypeIds::Id; \
  };
KEST_CORE_METRIC_TYPE_ID(Client::MetricPriority, kMetricPriority)
KEST_CORE_METRIC_TYPE_ID(Client::MetricType, kMetricType)
KEST_CORE_METRIC_TYPE_ID(Client::MetricDataType, kMetricDataType)
KEST_CORE_METRIC_TYPE_ID(Client::AggregationType, kAggregationType)
KEST_CORE_METRIC_TYPE_ID(Client::MetricMetadataPagerDutyNotification,
                         kMetricMetadataPagerDutyNotification)
KEST_CORE_METRIC_TYPE_ID(Client::MetricMetadataHipchatNotification,
                         kMetricMetadataHipchatNotification)
KEST_CORE_METRIC_TYPE_ID(Client::MetricMetadataNotify, kMetricMetadataNotify)
KEST_CORE_METRIC_TYPE_ID(Client::MetricMetadataAlert, kMetricMetadataAlert)
KEST_CORE_METRIC_TYPE_ID(Client::MetricMetadata, kMetricMetadata)
KEST_CORE_METRIC_TYPE_ID(std::vector<Client::MetricMetadataPagerDutyNotification>,
                         kMetricMetadataPagerDutyNotificationVector)
KEST_CORE_METRIC_TYPE_ID(std::vector<Client::MetricMetadataHipchatNotification>,
                         kMetricMetadataHipchatNotificationVector)
KEST_CORE_METRIC_TYPE_ID(std::vector<Client::MetricMetadataAlert>, kMetricMetadataAlertVector)
#undef KEST_CORE_METRIC_TYPE_ID
}  // namespace Kest
