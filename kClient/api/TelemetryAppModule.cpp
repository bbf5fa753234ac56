/*
 * Exposes a telemetry sender as REST routes whose handlers keep a plain pointer to it and forward
 * each call. The two event routes share one handler factory, which checks the body and then calls
 * the post function it was given. The common-data route turns the sender's outcome into the
 * caller's answer and adds the size limits to the endpoint's documentation. The module itself only
 * hands its sender to RegisterTelemetryApi, which does the registration.
 */
#include "kClient/api/TelemetryAppModule.h"

#include "foundation/Format.h"
#include "kClient/api/RouteRegistration.h"
#include "remoting/server/EndpointRegistration.h"
#include "services/TelemetryEndpoints.h"
#include "services/TelemetrySender.h"

namespace Kest::Client {
namespace {

// The event data's declared type: a map of text to any value.
const TypeIdentifier kEventDataType{BindingTypeKind::Map, BindingTypeKind::Object, nullptr};

using PostEventFunction = void (*)(TelemetrySender&, const std::string&, const BindingProperty&);

// The handler of an event route: the body must be a map (a JSON object);
// anything else is refused before the sender sees it.
auto EventHandler(TelemetrySender* telemetry, PostEventFunction post) {
  // Both captures are copies, so the handler stays usable after this factory has returned.
  return [telemetry, post](std::string eventType, BindingProperty eventData) {
    BindingResult status;
    if (!eventData.IsStructure()) {
      status.SetError(
          "Couldn't assign value to 'eventData' of type map because the input not a map.");
      return status;
    }
    // The post function returns nothing, so a status without an error means only that the body was
    // a map and was handed over, not that an event was sent.
    post(*telemetry, eventType, eventData);
    return status;
  };
}

constexpr const char* kEventDescription =
    "Adds a new event to be sent to Telvar and/or other analytics/monitoring data sinks. All "
    "events will have their eventType prefixed with \"%1\"";
constexpr const char* kPerfEventDescription =
    "Adds a new event to be sent to Telvar and/or other analytics/monitoring data sinks. This "
    "will include current performance information along with the passed in data. Each call will "
    "record the performance counters then reset them for use in the next call. All events will "
    "have their eventType prefixed with \"%1\"";

// A stored value is answered with 204 and no body; the documents list the
// refusal past the bounds beside it.
void DescribeCommonDataAnswers(FunctionDefinition& definition) {
  // An endpoint registered earlier is left as it is, and one without a function object has nothing
  // to annotate and would be a null dereference below.
  if (definition.AlreadyRegistered() || definition.Function() == nullptr) return;
  FunctionDescription& function = *definition.Function();
  function.returnType = {};
  BindingProperty& responses = function.annotations["responses"];
  // Made a structure before it is indexed, so that the entry for the status code can be added by
  // key.
  responses.MakeStructure();
  responses["413"]["description"] = Format(
      "The key passes %1 bytes, the value %2 bytes, or the key is new and callers added %3 keys "
      "already; nothing is stored",
      kMaxCommonDataKeyBytes, kMaxCommonDataValueBytes, kMaxCommonDataKeys);
}

}  // namespace

TelemetryAppModule::TelemetryAppModule(IModuleHost& host, TelemetrySender& sender)
    : RemoteAppModule(host, "telemetry", ThreadingModel::kMainThread), sender_(sender) {}

TelemetryAppModule::~TelemetryAppModule() = default;

void TelemetryAppModule::RegisterApi(RemotingServer& server) {
  RegisterTelemetryApi(server, sender_);
}

void RegisterTelemetryApi(RemotingServer& server, TelemetrySender& sender) {
  TelemetrySender* telemetry = &sender;
  // The descriptions are formatted during registration, so they show the prefix the sender has at
  // this moment. It takes the place of %1 in both event texts.
  const std::string& prefix = sender.EventTypePrefix();
  AddRoute(server, HttpMethod::Post, "/telemetry/v1/events/{eventType}",
           EventHandler(telemetry, &TelemetryPostEvent))
      .PathParameter("eventType", "The name of the event type")
      .BodyParameter("eventData", "A map of event data", &kEventDataType)
      .Description(Format(kEventDescription, prefix));
  // Kept in a variable, unlike the other routes, because DescribeCommonDataAnswers still has to
  // edit the definition after the parameters are described.
  FunctionDefinition commonData =
      server.AddEndpoint(HttpMethod::Post, "/telemetry/v1/common-data/{key}",
                         [telemetry](const std::string& key, const std::string& value) {
                           // Unlike the event post functions, this call reports an outcome, which
                           // becomes the answer to the caller.
                           return RefusalResult(TelemetryPostCommonData(*telemetry, key, value));
                         });
  commonData.PathParameter("key", "The name of the common data key")
      .BodyParameter("value", "The value of the common data key")
      .Description(
          "Adds/updates a common data key and value to be sent with every subsequent event.");
  DescribeCommonDataAnswers(commonData);
  AddRoute(server, HttpMethod::Get, "/telemetry/v1/application-start-time",
           [telemetry]() { return TelemetryGetApplicationStartTime(*telemetry); })
      .Description("Gets the millisecond UNIX timestamp of when the application was started.");
  AddRoute(server, HttpMethod::Post, "/telemetry/v1/events-with-perf-info/{eventType}",
           EventHandler(telemetry, &TelemetryPostEventWithPerfInfo))
      .PathParameter("eventType", "The name of the event type")
      .BodyParameter("eventData", "A map of event data", &kEventDataType)
      .Description(Format(kPerfEventDescription, prefix));
}

}  // namespace Kest::Client
