/*
 * Builds the host's HTTP routes and binds each to the object that does the work: the UX
 * supervisor, the run information, the region and locale control or the cookie jar. Where such an
 * owner is absent, most rows are still registered, with the same arguments and result, but answer
 * 501; a few are served by HostRunInformation itself. RegisterHostEndpoints runs the groups in
 * turn and then notifies the server once, while the cookie rows are registered by a call of their
 * own. Handlers keep plain pointers and references, so the owners must outlive the routes.
 */
#include "kClient/api/HostEndpoints.h"

#include "kClient/settings/CookieJar.h"
#include "kClient/api/RegionLocaleControl.h"
#include "kClient/api/RouteRegistration.h"
#include "kClient/process/RunInformation.h"
#include "kClient/ux/UxSupervisor.h"

#include "remoting/server/EndpointRegistration.h"
#include "remoting/server/RestTransport.h"

namespace Kest::Client {
namespace {

using M = HttpMethod;
constexpr ArgumentLocation kAny = ArgumentLocation::Automatic;

// A row whose handler comes later: its final arguments (optional ones as
// const pointers) and declared result, answering 501 "Not implemented".
template <typename Context, typename... A>
FunctionDefinition AddPlaceholder(RemotingServer& server, HttpMethod method, std::string_view path,
                                  const TypeIdentifier& result) {
  // The handler ignores its arguments; they are there so that the route takes the same parameter
  // types as the real one. The names and descriptions chained on afterwards then fit both
  // variants.
  FunctionDefinition definition =
      server.AddEndpoint(method, path, [](Context*, A...) -> RemotingResult {
        RemotingResult answer;
        answer.SetError(kNotImplementedText);
        answer.http.status = kNotImplementedStatus;
        return answer;
      });
  // A route that was registered before keeps the result type it has; only a new definition with a
  // function behind it is given the declared one.
  if (!definition.AlreadyRegistered() && definition.Function() != nullptr) {
    definition.Function()->returnType = result;
  }
  return definition;
}

// Fixes the context type to RemotingRequestContext, which suits the rows here except the auth
// token ones; those call AddPlaceholder directly.
template <typename... A>
FunctionDefinition Placeholder(RemotingServer& server, HttpMethod method, std::string_view path,
                               const TypeIdentifier& result = {}) {
  return AddPlaceholder<RemotingRequestContext, A...>(server, method, path, result);
}

// A row answered by handler when its owner is set, else a placeholder with
// the arguments A and the declared result.
template <typename... A, typename Handler>
FunctionDefinition Row(RemotingServer& server, const void* owner, HttpMethod method,
                       std::string_view path, Handler handler, const TypeIdentifier& result = {}) {
  // The owner is tested once, at registration. An owner that appears later does not turn a
  // placeholder into a live row, and a handler that captured a null pointer is dropped here
  // without being called. The result argument matters to the placeholder only. The types A must be
  // written out at each call and have to match the handler's own arguments, since nothing compares
  // the two.
  if (owner != nullptr) return server.AddEndpoint(method, path, std::move(handler));
  return Placeholder<A...>(server, method, path, result);
}

template <typename T>
TypeIdentifier Declared(const RemotingServer& server) {
  // Resolved against this server, so the rows that declare a structure come after the call that
  // registers its type.
  return TypeIdentifierOf<T>(&server);
}

// What a handler returning a RemotingResult declares.
TypeIdentifier ObjectResult() { return {BindingTypeKind::Object, BindingTypeKind::None, nullptr}; }

// Rows 3 to 6: process control.
void RegisterProcessControlRows(RemotingServer& server, UxSupervisor* ux) {
  Row<>(server, ux, M::Post, "/process-control/v1/process/quit", [ux] { ux->Quit(); })
      .Description("Quits the application.");
  // Kept in a variable because the live handler returns a RemotingResult and its declared type is
  // corrected below, which the chained calls alone do not do.
  FunctionDefinition restart = Row<uint32_t, const uint32_t*>(
      server, ux, M::Post, "/process-control/v1/process/restart",
      [ux](RemotingRequestContext*, uint32_t delaySeconds,
           const uint32_t* restartVersion) -> RemotingResult {
        // A null pointer means the caller gave no version and becomes an empty optional, while a
        // given 0 stays a value: a delay of 5 without a version calls RestartEndpoint(5, nullopt),
        // with version 0 it calls RestartEndpoint(5, 0). The number is copied, so the pointer is
        // not needed after the call.
        ux->RestartEndpoint(delaySeconds, restartVersion != nullptr
                                              ? std::optional<uint32_t>(*restartVersion)
                                              : std::nullopt);
        return {};
      })
      .Parameter("delaySeconds", "", kAny)
      .Parameter("restartVersion", "", kAny)
      .Description(
          "Restarts the application.  Does nothing if there is already a waiting delayed "
          "restart.  Optionally accepts specific version to restart.");
  // Declared like the placeholder: nothing comes back.
  if (ux != nullptr && !restart.AlreadyRegistered() && restart.Function() != nullptr)
    restart.Function()->returnType = {};
  Row<>(server, ux, M::Post, "/process-control/v1/process/restart-to-repair",
        [ux] { ux->RestartToRepair(); })
      .Description(
          "Restarts the application in order to perform a full repair (including self repair).");
  Row<uint32_t, const std::string&>(
      server, ux, M::Post, "/process-control/v1/process/restart-to-update",
      [ux](uint32_t delaySeconds, const std::string& selfUpdateUrl) {
        ux->RestartToUpdate(delaySeconds, selfUpdateUrl);
      })
      .Parameter("delaySeconds", "", kAny)
      .Parameter("selfUpdateUrl", "", kAny)
      .Description("Restarts the application in order to perform a self-update.");
  // Has to precede the next row, whose placeholder declares ProcessControlProcess as its result.
  RegisterProcessControlProcessType(server);
  Row<>(server, ux, M::Get, "/process-control/v1/process", [ux] { return ux->GetProcessState(); },
        Declared<ProcessControlProcess>(server))
      .Description("Returns information about the process-control.");
}

// Rows 18 to 22: region and locale (501 without a control).
void RegisterRegionLocaleRows(RemotingServer& server, RegionLocaleControl* control) {
  Row<const std::string&, const std::string&>(
      server, control, M::Post, "/kestclient/set_region_locale",
      [control](const std::string& region, const std::string& locale) {
        // The same call as the PUT on region-locale makes; the two routes differ only in how
        // region and locale arrive, as two parameters here and as one structure there.
        control->RequestChange(region, locale);
      })
      .Parameter("region", "Name of the region.", kAny)
      .Parameter("locale", "Name of the locale.", kAny)
      .Description("Update the region and locale.");
  // Ahead of the rows that use RegionLocale: the two GET rows declare it as their result and the
  // PUT row takes it as its body.
  RegisterRegionLocaleType(server);
  // Two addresses for one answer; a change to the handler or its result reaches both.
  for (const char* path : {"/kestclient/get_region_locale", "/kestclient/region-locale"}) {
    Row<>(server, control, M::Get, path, [control] { return control->Get(); },
          Declared<RegionLocale>(server))
        .Description("Get the current region and locale.");
  }
  Row<const RegionLocale&>(
      server, control, M::Put, "/kestclient/region-locale",
      [control](const RegionLocale& data) { control->RequestChange(data.region, data.locale); })
      .BodyParameter("data", "Region and locale resource.")
      .Description("Update the region and locale.");
  // Takes the bare request number as the whole body, not a structure around it.
  Row<uint32_t>(server, control, M::Put, "/kestclient/region-locale/ack",
                [control](uint32_t requestId) { control->Acknowledge(requestId); })
      .BodyParameter("requestId",
                     "The region and locale change requestId that is being acknowledged.")
      .Description("Ux acknowledges the update to the region and locale.");
}

// Rows 8 to 23: UX control, new arguments, metrics, region and locale, logs.
void RegisterUxAndRegionRows(RemotingServer& server, HostRunInformation& info) {
  // Copied out of info so that the handlers capture the pointers themselves. Changing info.ux or
  // info.run after registration has no effect on the rows built from these copies.
  UxSupervisor* const ux = info.ux;
  RunInformation* const run = info.run;
  Row<>(server, ux, M::Post, "/kestclient/unload", [ux] { ux->UnloadUx(); })
      .Description("Unloads the UX process");
  Row<>(server, ux, M::Post, "/kestclient/ux-show", [ux] { ux->UxShow(); })
      .Description("Shows the ux process if it exists; create and show if it does not.");
  // Depends on run and not on ux like its neighbours, so it can be live while the UX rows answer
  // 501, or the reverse.
  Row<const std::vector<std::string>&>(
      server, run, M::Post, "/kestclient/new-args",
      [run](const std::vector<std::string>& args) { run->TakeNewArguments(args); })
      .Parameter("args", "Vector of new command line arguments", kAny)
      .Description("Endpoint for passing in new data.");
  Row<>(server, ux, M::Post, "/kestclient/ux-minimize", [ux] { ux->UxMinimize(); })
      .Description(
          "Minimize the ux process and all its windows if it exists. This does not kill the ux.");
  Row<>(server, ux, M::Post, "/kestclient/kill-and-restart-ux", [ux] { ux->RestartUx(); })
      .Description("Kills the ux process and restarts it. Used only when the ux process crashes.");
  Row<>(server, ux, M::Post, "/kestclient/kill-ux", [ux] { ux->KillUx(); }).Description("Kills the ux process.");
  Row<>(server, ux, M::Post, "/kestclient/launch-ux", [ux] { ux->LaunchUxEndpoint(); }).Description("Launches the ux process.");
  Row<>(server, ux, M::Post, "/kestclient/ux-flash", [ux] { ux->UxFlash(); })
      .Description("Flash the ux process' main window and the taskbar/dock icon, if they exist.");
  Row<>(server, ux, M::Put, "/kestclient/ux-load-complete", [ux] { ux->UxLoadComplete(); })
      .Description("Ux notification that it has completed loading the main window.");
  // Registered as a placeholder whatever owners are set, so it answers 501 in every setup; its
  // four arguments still appear in the route's description.
  Placeholder<const std::string&, const std::string&, const std::string&, uint64_t>(
      server, M::Post, "/kestclient/addorupdatemetric")
      .Parameter("group", "Name of metric group", kAny)
      .Parameter("object", "Name of metric object", kAny)
      .Parameter("name", "Name of metric item", kAny)
      .Parameter("value", "Value to store", kAny)
      .Description("Adds or Updates a Metric")
      .ThreadSafe()
      .Tags("core", "logging");
  RegisterRegionLocaleRows(server, info.regionLocale);
  Placeholder<const std::string&>(server, M::Post, "/kestclient/v1/bugsplat/logs")
      .BodyParameter("logFilePath", "Full path to the log file.")
      .Description("Adds the enclosed log to the app's bugsplat report.");
}

// Rows 29 and 30: adding or removing an auth token, which sees the caller's
// context.
FunctionDefinition AuthTokenRow(RemotingServer& server, RunInformation* run, HttpMethod method,
                                RemotingResult (RunInformation::*change)(RemotingRequestContext*,
                                                                         const std::string&)) {
  constexpr std::string_view path = "/kestclient/v1/auth-tokens/{authToken}";
  // Row cannot be used here because its placeholder has a RemotingRequestContext, while this one
  // is declared with HttpRequestContext. The result is declared as an object to match the live
  // handler, which returns a RemotingResult.
  if (run == nullptr) {
    return AddPlaceholder<HttpRequestContext, const std::string&>(server, method, path,
                                                                  ObjectResult());
  }
  // The member pointer picks the action, so adding and removing share this code and differ only in
  // the HTTP method and the function passed in. The context is handed on because the change
  // depends on who is calling.
  return server.AddEndpoint(
      method, path, [run, change](RemotingRequestContext* context, const std::string& authToken) {
        return (run->*change)(context, authToken);
      });
}

// Rows 24 to 33: crash-report identifier, port, tokens, trace, arguments,
// builds.
void RegisterRunInformationRows(RemotingServer& server, HostRunInformation& info) {
  UxSupervisor* const ux = info.ux;
  RunInformation* const run = info.run;
  // Chooses on each call, unlike Row: the handler holds info by reference and looks at info.run
  // every time. Without a run the identifier comes from info, so this row never answers 501, while
  // the PUT below does.
  server
      .AddEndpoint(M::Get, "/kestclient/v1/bugsplat/platform-id",
                   [&info] { return info.run != nullptr ? info.run->GetPlatformId()
                                                        : info.GetPlatformId(); })
      .Description("Get the bugsplat platform id.");
  Row<const std::string&>(server, run, M::Put, "/kestclient/v1/bugsplat/platform-id",
                          [run](const std::string& platformId) { run->SetPlatformId(platformId); })
      .BodyParameter("platformId", "The platform id that should be reported to bugsplat.")
      .Description("Tags the bugsplat with a platform id so it can be filtered more easily.");
  Row<>(server, ux, M::Get, "/kestclient/ux-crash-count", [ux] { return ux->GetUxCrashCount(); },
        Declared<uint32_t>(server))
      .Description("Returns whether the ux has crashed or not");
  // This row and the next are bound to info itself and need neither ux nor run, so they are live
  // in every setup.
  server.AddEndpoint(M::Get, "/kestclient/app-port", &info, &HostRunInformation::GetAppPort)
      .Description("Get the TCP port number that the remoting server is listening on.");
  server.AddEndpoint(M::Get, "/kestclient/auth-token", &info, &HostRunInformation::GetAuthToken)
      .Description("Return the auth token used by the remoting server");
  AuthTokenRow(server, run, M::Put, &RunInformation::AddAuthToken)
      .PathParameter("authToken", "Authentication token to add.")
      .Description(
          "Register an auth token.  This is any alpha-numeric string that will be used as a "
          "password with the `kest` user when making requests.");
  AuthTokenRow(server, run, M::Delete, &RunInformation::RemoveAuthToken)
      .PathParameter("authToken", "")
      .Description("Unregister an existing auth token.");
  // GetTrace is static and the handler captures nothing; run only decides whether the row is live
  // or a placeholder.
  Row<>(server, run, M::Get, "/kestclient/trace", [] { return RunInformation::GetTrace(); },
        ObjectResult())
      .Description("Retrieves a completed scheduler trace.");
  server.AddEndpoint(M::Get, "/kestclient/command-line-args",
                     [&info] { return info.GetCommandLineArgs(); })
      .Description("Get the command line parameters for the application");
  // Registered before the builds row, whose handler returns this information.
  RegisterBuildInfoType(server);
  server.AddEndpoint(M::Get, "/system/v1/builds", [&info] { return info.GetBuilds(); })
      .Description("Information about the current artifacts that make up this build");
}

// Rows 34 to 40: UX state, swagger, splash, machine and application names.
void RegisterUxStateRows(RemotingServer& server, HostRunInformation& info) {
  UxSupervisor* const ux = info.ux;
  Row<>(server, ux, M::Get, "/kestclient/ux-state", [ux] { return ux->GetUxState(); },
        Declared<std::string>(server))
      .Description("Get the current Ux state.");
  Row<uint32_t>(server, ux, M::Put, "/kestclient/ux-state/ack",
                [ux](uint32_t requestId) { ux->AckUxState(requestId); })
      .BodyParameter("requestId", "The ux change requestId that is being acknowledged.")
      .Description("Ux acknowledges the update to the Ux state.");
  // The port is read from info when the route is called, not when it is registered, so a port
  // settled in between is the one used. For this the handler needs both the supervisor and info to
  // be alive.
  Row<>(server, ux, M::Post, "/kestclient/show-swagger",
        [ux, &info] { ux->ShowSwagger(info.GetAppPort()); })
      .Description("Open swagger in the default browser.");
  Row<>(server, ux, M::Put, "/kestclient/splash", [ux] { ux->ShowSplash(); })
      .Description("Show the splash screen.");
  Row<>(server, ux, M::Delete, "/kestclient/splash", [ux] { ux->HideSplash(); })
      .Description("Hide the splash screen.");
  // Answered by info like the port and the token, so the machine and application names need no
  // owner.
  server.AddEndpoint(M::Get, "/kestclient/machine-id", [&info] { return info.GetMachineId(); })
      .Description("Base64 encoded uuid identifying the user's machine");
  server.AddEndpoint(M::Get, "/kestclient/app-name", [&info] { return info.GetAppName(); })
      .Description("Application name without file extension");
}

// Rows 41 to 45 with their two topics.
void RegisterZoomAndAffinityRows(RemotingServer& server, RunInformation* run) {
  // Both topics are declared even when run is null, so they exist beside rows that only answer
  // 501.
  DeclareResourceTopic(server, "/kestclient/zoom-scale");
  DeclareResourceTopic(server, "/kestclient/affinity");
  Row<double>(server, run, M::Post, "/kestclient/zoom-scale",
              [run](double newZoomScale) { run->SetZoomScale(newZoomScale); })
      .Parameter("newZoomScale", "The new value of the zoom scale.", kAny)
      .Description("Handles changing the zoom scale value.");
  Row<>(server, run, M::Get, "/kestclient/zoom-scale", [run] { return run->GetZoomScale(); },
        Declared<double>(server))
      .Description("Gets the last known posted zoom-scale value.");
  Row<const std::string&>(server, run, M::Post, "/kestclient/affinity",
                          [run](const std::string& newAffinity) { run->SetAffinity(newAffinity); })
      .Parameter("newAffinity", "The new affinity to use.", kAny)
      .Description("Sets the current runtime affinity of the application.");
  Row<>(server, run, M::Delete, "/kestclient/affinity", [run] { run->DeleteAffinity(); })
      .Description("Deletes the current runtime affinity of the application.");
  // Wrapping the affinity in a RemotingResult makes the live row declare an object, the same as
  // ObjectResult() gives the placeholder.
  Row<>(server, run, M::Get, "/kestclient/affinity",
        [run] { return RemotingResult(run->GetAffinity()); }, ObjectResult())
      .Description("Get the current runtime affinity of the application.");
}

}  // namespace

// Registers the read and write routes of the cookie list. Both exist without a jar and then answer
// 501. The POST is built by hand, not with Row, because its description is edited after
// registration. Unlike RegisterHostEndpoints, this function does not notify the server itself.
void RegisterCookieJarEndpoints(RemotingServer& server, CookieJar* jar) {
  // Without a jar (and its cookie type) the rows declare vectors of
  // structures without a description.
  const TypeIdentifier cookies{BindingTypeKind::Vector, BindingTypeKind::Struct, nullptr};
  // The count bound of a posted list, for the API documents.
  BindingAnnotations listBounds;
  listBounds["maxItems"] = static_cast<int64_t>(kMaxCookies);
  Row<>(server, jar, M::Get, "/cookie-jar/v1/cookies", [jar] { return jar->GetCookies(); }, cookies)
      .Description("Get all cookies.");
  // The two variants take different element types: Api::Cookie with a jar, plain BindingProperty
  // without one, so the placeholder does not depend on the cookie type.
  FunctionDefinition post =
      jar != nullptr
          ? server.AddEndpoint(M::Post, "/cookie-jar/v1/cookies",
                               [jar](const std::vector<Api::Cookie>& cookie) {
                                 // The whole list goes to the jar in one call, so it is accepted
                                 // or refused as a unit and not cookie by cookie.
                                 return RefusalResult(jar->StoreCookies(cookie));
                               })
          : Placeholder<const std::vector<BindingProperty>&>(server, M::Post,
                                                             "/cookie-jar/v1/cookies");
  // Applied to whichever variant was registered, so the documents show the same parameter and
  // count bound with or without a jar.
  post.Parameter("cookie", "Cookie to set", ArgumentLocation::Body, nullptr, &listBounds)
      .Description("Set a cookie.");
  // Guards the dereference below and leaves the annotations of an earlier registration as they
  // were.
  if (post.AlreadyRegistered() || post.Function() == nullptr) return;
  // A stored list is answered with 204 and no body; the documents list the
  // refusals beside it.
  FunctionDescription& function = *post.Function();
  function.returnType = {};
  // A reference into the function's own annotations, so the entries written below stay with the
  // route. It is made a structure first and then keyed by status code as text.
  BindingProperty& responses = function.annotations["responses"];
  responses.MakeStructure();
  // These texts only document the answers; the limits themselves are enforced elsewhere, so a
  // changed bound has to be repeated here by hand.
  responses["400"]["description"] =
      "The body is not a list of cookies, or the list passes a bound of a cookie or of the jar; "
      "nothing is stored";
  responses["413"]["description"] =
      "The body passes the host's bound of 65536 bytes (over HTTP/1.1, head and body together)";
}

// Resource events and plugin manager types go in before the groups of rows. The process and UX
// state groups, the zoom and affinity group and the run information group each cope with a null
// owner on their own, so a host may set only some of them.
void RegisterHostEndpoints(RemotingServer& server, HostRunInformation& info) {
  DeclareHostResourceEvents(server);
  RegisterPluginManagerTypes(server);
  RegisterProcessControlRows(server, info.ux);
  RegisterUxAndRegionRows(server, info);
  RegisterRunInformationRows(server, info);
  RegisterUxStateRows(server, info);
  RegisterZoomAndAffinityRows(server, info.run);
  // Called once after the last group, so the server is told about the finished set of routes and
  // not about each row.
  server.NotifyChanged();
}

}  // namespace Kest::Client
