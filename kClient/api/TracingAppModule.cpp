/*
 * Connects the tracing POST routes to a Tracing object: each handler takes one typed record and
 * moves it into the matching Record call. RegisterTracingApi registers the record types first,
 * then the routes that take them as bodies. The module adds only its start and stop log lines
 * around this.
 */
#include "kClient/api/TracingAppModule.h"

#include "foundation/Logger.h"
#include "kClient/api/RouteRegistration.h"
#include "services/Tracing.h"
#include "services/TracingApi.h"

namespace Kest::Client {

TracingAppModule::TracingAppModule(IModuleHost& host, Tracing& tracing)
    : RemoteAppModule(host, "tracing", ThreadingModel::kParallel), tracing_(tracing) {
  // Logged by the constructor, so the line marks the creation of the module object and can appear
  // before any route exists.
  LogPrintf(kLogAlways, kLogDbg | kLogGen, "%s", "TracingAppModule started");
}

TracingAppModule::~TracingAppModule() {
  LogPrintf(kLogAlways, kLogDbg | kLogGen, "%s", "TracingAppModule stopped");
}

void TracingAppModule::RegisterApi(RemotingServer& server) { RegisterTracingApi(server, tracing_); }

void RegisterTracingApi(RemotingServer& server, Tracing& tracing) {
  RegisterTracingApiTypes(server);
  // The handlers copy this pointer. Capturing the local variable by reference would leave them
  // dangling once the function returns.
  Tracing* trace = &tracing;
  AddRoute(server, HttpMethod::Post, "/tracing/v1/trace/event",
           [trace](TracingEventV1 value) { trace->RecordApiEvent(std::move(value)); })
      .BodyParameter("tracingEvent", "")
      .Description("Record a tracing event.")
      .Tag("Tracing");
  AddRoute(server, HttpMethod::Post, "/tracing/v1/trace/phase/begin",
           [trace](TracingPhaseBeginV1 value) { trace->RecordApiPhaseBegin(std::move(value)); })
      .BodyParameter("phaseBegin", "")
      .Description("Record a tracing phase beginning.")
      .Tag("Tracing");
  AddRoute(server, HttpMethod::Post, "/tracing/v1/trace/phase/end",
           [trace](TracingPhaseEndV1 value) { trace->RecordApiPhaseEnd(std::move(value)); })
      .BodyParameter("phaseEnd", "")
      .Description("Record a tracing phase ending.")
      .Tag("Tracing");
  AddRoute(server, HttpMethod::Post, "/tracing/v1/trace/module",
           [trace](TracingModuleV1 value) { trace->RecordApiModule(std::move(value)); })
      .BodyParameter("module", "")
      .Description("Record a module description.")
      .Tag("Tracing");
}

}  // namespace Kest::Client
