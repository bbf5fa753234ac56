/*
 * Holds the state of the running client that others may read or change over HTTP: platform id,
 * zoom scale, affinity, auth tokens and newly passed arguments. AddRunInformationEndpoints binds
 * each route to a method of one RunInformation. The setters store the value first and then fire a
 * resource event, so a subscriber that reads back on the event finds the new value. Tokens are not
 * kept here: they are hashed and handed to the callbacks in the settings, which the Application
 * points at its own token set.
 */
#include "kClient/RunInformation.h"

#include "foundation/CommandLineOptions.h"
#include "foundation/Logger.h"
#include "foundation/PlatformServices.h"
#include "kClient/HostApiTypes.h"
#include "kClient/ResourceEvents.h"
#include "remoting/server/AcceptedDigests.h"  // kHostUserName
#include "remoting/server/EndpointRegistration.h"
#include "remoting/server/RemotingServer.h"

namespace Kest::Client {
namespace {

// Sets the HTTP status after SetError, so the given status is the one that stands.
RemotingResult Error(int32_t status, const char* message) {
  RemotingResult result;
  result.SetError(message);
  result.http.status = status;
  return result;
}

// Calls over a connection carry their transport; a plugin's in-process call
// has a context without one. A missing context is not trusted.
bool IsInProcessCall(const RemotingRequestContext* context) {
  // A null context counts as external, so a caller that passes none is refused.
  return context != nullptr && context->transport == nullptr;
}

std::vector<std::string> OwnArguments() {
  std::vector<std::string> arguments;
  const std::unique_ptr<CommandLineArgs> args = GetCommandLineArgsUtf8();
  if (args == nullptr) return arguments;
  // Starts at 1 to skip the program name.
  for (int i = 1; i < args->count(); ++i) arguments.emplace_back((*args)[i]);
  return arguments;
}

}  // namespace

RunInformation::RunInformation(RemotingServer& server, RunInformationSettings settings)
    : server_(server), settings_(std::move(settings)) {
  // The starting id is the bare crash-report identifier; the parent client's suffix is added only
  // by SetPlatformId, and no event is fired here.
  platformId_ = settings_.crashReportAppIdentifier;
  // Arguments supplied in the settings win; the process's own command line is only the fallback.
  // SetPlatformId searches this list later.
  if (settings_.processArguments.empty()) settings_.processArguments = OwnArguments();
}

RemotingResult RunInformation::AddAuthToken(RemotingRequestContext* context,
                                            const std::string& authToken) {
  // Checked before any hashing, so a call that came over a connection gets 403 whether or not the
  // token exists.
  if (!IsInProcessCall(context)) return Error(403, "External requests are unauthorized.");
  const std::string derived = server_.HashPassword(kHostUserName, authToken);
  // The callback's false covers every refusal to insert. With the Application's InsertAuthToken
  // that is a duplicate or an empty derived password, and both are reported as 409.
  if (!settings_.insertToken(derived)) return Error(409, "AuthToken already exists.");
  return RemotingResult();
}

RemotingResult RunInformation::RemoveAuthToken(RemotingRequestContext* context,
                                               const std::string& authToken) {
  if (!IsInProcessCall(context)) return Error(403, "External requests are unauthorized.");
  // Must derive with the same user name as AddAuthToken; otherwise the erase would look for a
  // different string and answer 404 for a registered token.
  const std::string derived = server_.HashPassword(kHostUserName, authToken);
  if (!settings_.eraseToken(derived)) return Error(404, "AuthToken not found.");
  return RemotingResult();
}

void RunInformation::TakeNewArguments(const std::vector<std::string>& args) {
  LogPrintf(kLogOkay, kLogGen, "Processing %u new args", static_cast<unsigned>(args.size()));
  // Needs both the option and a callback, as showUx may be unset. It runs before the event is
  // fired, so the request to show the UX precedes any subscriber's reaction to the arguments.
  if (settings_.launchUx && settings_.showUx) settings_.showUx();
  BindingProperty list;
  // Made a collection before the loop, so that an empty argument list is still published as a list
  // and not as an unset value.
  list.MakeCollection();
  for (const std::string& arg : args) list.Append() = arg;
  FireResourceEvent(server_, kNewArgsResourcePath, PluginResourceEventType::Update, list);
}

// Answers 404 on every call; it uses no state, which is why its endpoint captures nothing.
RemotingResult RunInformation::GetTrace() { return Error(404, "Tracing not enabled"); }

void RunInformation::SetPlatformId(const std::string& platformId) {
  // Starts from the caller's id and not from platformId_, so repeated calls don't pile up
  // suffixes. With "--parent-client" naming "b", id "a" becomes "a_b" and an empty id becomes "b".
  std::string id = platformId;
  const std::optional<std::string> parent =
      GetOptionValue("parent-client", settings_.processArguments);
  if (parent && !parent->empty()) {
    if (!id.empty()) id += "_";
    id += *parent;
  }
  platformId_ = id;
  // The crash reporter gets the combined id, the same string that is stored and published, so the
  // three agree. The callback is optional.
  if (settings_.setCrashReporterAppIdentifier) settings_.setCrashReporterAppIdentifier(id);
  BindingProperty data;
  data = id;
  FireResourceEvent(server_, kPlatformIdResourcePath, PluginResourceEventType::Update, data);
}

// Stores and publishes any number as given, without a range check, and fires even when the value
// is unchanged.
void RunInformation::SetZoomScale(double newZoomScale) {
  zoomScale_ = newZoomScale;
  BindingProperty data;
  data = newZoomScale;
  FireResourceEvent(server_, kZoomScaleResourcePath, PluginResourceEventType::Update, data);
}

BindingProperty RunInformation::GetAffinity() const {
  BindingProperty value;
  // Wraps the value in an object, whereas the update event in SetAffinity carries the bare string.
  // Subscribers and readers of the endpoint therefore parse different shapes.
  value["currentAffinity"] = affinity_;
  return value;
}

void RunInformation::SetAffinity(const std::string& newAffinity) {
  affinity_ = newAffinity;
  BindingProperty data;
  data = newAffinity;
  FireResourceEvent(server_, kAffinityResourcePath, PluginResourceEventType::Update, data);
}

// Clears before firing, so a read prompted by the event already sees the empty string. Afterwards
// GetAffinity still returns an object, with "currentAffinity" empty, and not an error. The event
// is fired even if no affinity was set.
void RunInformation::DeleteAffinity() {
  affinity_.clear();
  FireResourceEvent(server_, kAffinityResourcePath, PluginResourceEventType::Delete,
                    BindingProperty());
}

void AddRunInformationEndpoints(RemotingServer& server, RunInformation& run) {
  // The handlers copy this pointer, so run must outlive every call the server can still make to
  // them. The setters take no lock and no endpoint here is marked ThreadSafe; check the fields a
  // method touches before marking one.
  RunInformation* r = &run;
  server
      .AddEndpoint(HttpMethod::Post, "/kestclient/new-args",
                   [r](RemotingRequestContext*, const std::vector<std::string>& args) {
                     r->TakeNewArguments(args);
                     return RemotingResult();
                   })
      .Parameter("args", "Vector of new command line arguments", ArgumentLocation::Automatic)
      .Description("Endpoint for passing in new data.");
  // The platform id, zoom scale and affinity routes use the same path constants as their events,
  // so a client subscribes under the path it reads. Changing a constant moves both together.
  server
      .AddEndpoint(HttpMethod::Get, kPlatformIdResourcePath,
                   [r](RemotingRequestContext*) {
                     BindingProperty id;
                     id = r->GetPlatformId();
                     return RemotingResult(id);
                   })
      .Description("Get the bugsplat platform id.");
  server
      .AddEndpoint(HttpMethod::Put, kPlatformIdResourcePath,
                   [r](RemotingRequestContext*, const std::string& platformId) {
                     r->SetPlatformId(platformId);
                     return RemotingResult();
                   })
      .BodyParameter("platformId", "The platform id that should be reported to bugsplat.")
      .Description("Tags the bugsplat with a platform id so it can be filtered more easily.");
  server
      .AddEndpoint(HttpMethod::Put, "/kestclient/v1/auth-tokens/{authToken}",
                   [r](RemotingRequestContext* context, const std::string& authToken) {
                     // The context is passed on here, unlike in the other handlers, because the
                     // token methods decide from it whether the call came from inside the process.
                     return r->AddAuthToken(context, authToken);
                   })
      .PathParameter("authToken", "Authentication token to add.")
      .Description(
          "Register an auth token.  This is any alpha-numeric string that will be used as a "
          "password with the `kest` user when making requests.");
  server
      .AddEndpoint(HttpMethod::Delete, "/kestclient/v1/auth-tokens/{authToken}",
                   [r](RemotingRequestContext* context, const std::string& authToken) {
                     return r->RemoveAuthToken(context, authToken);
                   })
      .PathParameter("authToken", "")
      .Description("Unregister an existing auth token.");
  server
      .AddEndpoint(HttpMethod::Get, "/kestclient/trace",
                   [](RemotingRequestContext*) { return RunInformation::GetTrace(); })
      .Description("Retrieves a completed scheduler trace.");
  server
      .AddEndpoint(HttpMethod::Post, kZoomScaleResourcePath,
                   [r](RemotingRequestContext*, double newZoomScale) {
                     r->SetZoomScale(newZoomScale);
                     return RemotingResult();
                   })
      .Parameter("newZoomScale", "The new value of the zoom scale.", ArgumentLocation::Automatic)
      .Description("Handles changing the zoom scale value.");
  server
      .AddEndpoint(HttpMethod::Get, kZoomScaleResourcePath,
                   [r](RemotingRequestContext*) {
                     BindingProperty scale;
                     scale = r->GetZoomScale();
                     return RemotingResult(scale);
                   })
      .Description("Gets the last known posted zoom-scale value.");
  server
      .AddEndpoint(HttpMethod::Post, kAffinityResourcePath,
                   [r](RemotingRequestContext*, const std::string& newAffinity) {
                     r->SetAffinity(newAffinity);
                     return RemotingResult();
                   })
      .Parameter("newAffinity", "The new affinity to use.", ArgumentLocation::Automatic)
      .Description("Sets the current runtime affinity of the application.");
  server
      .AddEndpoint(HttpMethod::Delete, kAffinityResourcePath,
                   [r](RemotingRequestContext*) {
                     r->DeleteAffinity();
                     return RemotingResult();
                   })
      .Description("Deletes the current runtime affinity of the application.");
  server
      .AddEndpoint(HttpMethod::Get, kAffinityResourcePath,
                   [r](RemotingRequestContext*) { return RemotingResult(r->GetAffinity()); })
      .Description("Get the current runtime affinity of the application.");
  // Only zoom scale and affinity are declared as topics here; the events for new arguments and the
  // platform id are fired without a declaration in this function.
  DeclareResourceTopic(server, kZoomScaleResourcePath);
  DeclareResourceTopic(server, kAffinityResourcePath);
}

}  // namespace Kest::Client
