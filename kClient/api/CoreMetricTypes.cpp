/*
 * Describes the metric enumerations and structures to a binding registry, giving each value and
 * field the name the API shows. Both functions work alike: AddCoreType opens a builder for a type,
 * and values or fields are added only when the name was not registered before, so a repeated call
 * adds nothing. Inner structures go in before the ones whose fields hold them. No state is kept
 * here; everything lands in the registry passed in.
 */
#include "kClient/api/CoreMetricTypes.h"

#include "remoting/binding/Registry.h"

namespace Kest::Client {
namespace {

// A member with the optional flag of the help output; the others are required.
template <typename S, typename M>
void Field(TypeBuilder& builder, const char* name, M S::*member, bool optional = false) {
  // One flag drives two arguments, so they cannot disagree: a required field passes kFieldRequired
  // and false, an optional one passes 0 and true.
  builder.AddMember(name, "", member, optional ? 0 : kFieldRequired, optional);
}

}  // namespace

void RegisterMetricEnums(BindingRegistry& registry) {
  // The numbers repeat the header's enumerators by hand, such as "high" and MetricPriority::High,
  // both 2; changing one side alone would make the description differ from the value a field
  // holds.
  if (auto b = AddCoreType<MetricPriority>(registry, "MetricPriority", true);
      !b.AlreadyRegistered()) {
    b.AddEnumValue("low", 0).AddEnumValue("medium", 1).AddEnumValue("high", 2);
  }
  if (auto b = AddCoreType<MetricType>(registry, "MetricType", true); !b.AlreadyRegistered()) {
    b.AddEnumValue("unknown", 0)
        .AddEnumValue("percentage", 1)
        .AddEnumValue("count", 2)
        .AddEnumValue("duration", 3)
        .AddEnumValue("rate", 4);
  }
  if (auto b = AddCoreType<MetricDataType>(registry, "MetricDataType", true);
      !b.AlreadyRegistered()) {
    b.AddEnumValue("unknown", 0)
        .AddEnumValue("int", 1)
        .AddEnumValue("uint", 2)
        .AddEnumValue("float", 3)
        .AddEnumValue("bool", 4)
        .AddEnumValue("string", 5);
  }
  if (auto b = AddCoreType<AggregationType>(registry, "AggregationType", true);
      !b.AlreadyRegistered()) {
    b.AddEnumValue("none", 0).AddEnumValue("sum", 1).AddEnumValue("average", 2);
  }
}

void RegisterMetricStructures(BindingRegistry& registry) {
  if (auto b = AddCoreType<MetricMetadataPagerDutyNotification>(
          registry, "MetricMetadataPagerDutyNotification", false);
      !b.AlreadyRegistered()) {
    Field(b, "apikey", &MetricMetadataPagerDutyNotification::apikey);
  }
  if (auto b = AddCoreType<MetricMetadataHipchatNotification>(
          registry, "MetricMetadataHipchatNotification", false);
      !b.AlreadyRegistered()) {
    using T = MetricMetadataHipchatNotification;
    Field(b, "roomid", &T::roomid);
    Field(b, "tags", &T::tags);
  }
  if (auto b = AddCoreType<MetricMetadataNotify>(registry, "MetricMetadataNotify", false);
      !b.AlreadyRegistered()) {
    using T = MetricMetadataNotify;
    Field(b, "email", &T::email, true);
    Field(b, "hipchat", &T::hipchat, true);
    Field(b, "pagerduty", &T::pagerduty, true);
  }
  if (auto b = AddCoreType<MetricMetadataAlert>(registry, "MetricMetadataAlert", false);
      !b.AlreadyRegistered()) {
    using T = MetricMetadataAlert;
    Field(b, "level", &T::level);
    Field(b, "min", &T::min);
    Field(b, "max", &T::max);
    Field(b, "notify", &T::notify, true);
    Field(b, "pretty_name", &T::prettyName);
    Field(b, "description", &T::description, true);
    Field(b, "info", &T::info, true);
  }
  // Comes last because its fields hold the alert and notify structures above. They also use all
  // four enumerations, so RegisterMetricEnums belongs before this function.
  if (auto b = AddCoreType<MetricMetadata>(registry, "MetricMetadata", false);
      !b.AlreadyRegistered()) {
    using T = MetricMetadata;
    Field(b, "sample_window_ms", &T::sampleWindowMs, true);
    Field(b, "type", &T::type);
    Field(b, "data_type", &T::dataType);
    Field(b, "alerts", &T::alerts, true);
    Field(b, "notify", &T::notify, true);
    Field(b, "units", &T::units, true);
    Field(b, "pretty_name", &T::prettyName);
    Field(b, "category", &T::category, true);
    Field(b, "description", &T::description, true);
    Field(b, "destination", &T::destination, true);
    Field(b, "info", &T::info);
    // Registered in its C++ spelling, unlike sample_window_ms or data_type; the string is the
    // outward name, so renaming the member does not change it.
    Field(b, "transientAggregation", &T::transientAggregation, true);
    Field(b, "priority", &T::priority);
    Field(b, "period", &T::period);
  }
}

}  // namespace Kest::Client
