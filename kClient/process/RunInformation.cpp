/*
 * Serves the run endpoints: a setter stores its value first and then fires the matching resource
 * event, so a listener that reads back on the event finds the new state. Token calls take another
 * path: the caller is checked, the password is derived by the server, and a callback from the
 * settings changes the set and reports whether it did. The stored values have no lock and rely on
 * the handlers running one after another.
 */
#include "kClient/process/RunInformation.h"

#include "foundation/CommandLineOptions.h"
#include "foundation/Logger.h"
#include "foundation/PlatformServices.h"
#include "kClient/core/HostApiTypes.h"
#include "kClient/core/ResourceEvents.h"
#include "remoting/server/AcceptedDigests.h"  // kHostUserName
#include "remoting/server/RemotingServer.h"

namespace Kest::Client {
namespace {

RemotingResult Error(int32_t status, const char* message) {
  RemotingResult result;
  result.SetError(message);
  result.http.status = status;
  return result;
}

// Calls over a connection carry their transport; a plugin's in-process call
// has a context without one. A missing context is not trusted.
bool IsInProcessCall(const RemotingRequestContext* context) {
  return context != nullptr && context->transport == nullptr;
}

std::vector<std::string> OwnArguments() {
  std::vector<std::string> arguments;
  const std::unique_ptr<CommandLineArgs> args = GetCommandLineArgsUtf8();
  if (args == nullptr) return arguments;
  for (int i = 1; i < args->count(); ++i) arguments.emplace_back((*args)[i]);
  return arguments;
}

}  // namespace

RunInformation::RunInformation(RemotingServer& server, RunInformationSettings settings)
    : server_(server), settings_(std::move(settings)) {
  // Reads settings_ because the parameter has been moved from. The identifier starts without the
  // parent-client part, which SetPlatformId adds, and no event is fired here.
  platformId_ = settings_.crashReportAppIdentifier;
  if (settings_.processArguments.empty()) settings_.processArguments = OwnArguments();
}

RemotingResult RunInformation::AddAuthToken(RemotingRequestContext* context,
                                            const std::string& authToken) {
  if (!IsInProcessCall(context)) return Error(403, "External requests are unauthorized.");
  // The set holds derived passwords, so adding and removing must derive with the same user name,
  // or a removal would not find its entry.
  const std::string derived = server_.HashPassword(kHostUserName, authToken);
  if (!settings_.insertToken(derived)) return Error(409, "AuthToken already exists.");
  return RemotingResult();
}

RemotingResult RunInformation::RemoveAuthToken(RemotingRequestContext* context,
                                               const std::string& authToken) {
  if (!IsInProcessCall(context)) return Error(403, "External requests are unauthorized.");
  const std::string derived = server_.HashPassword(kHostUserName, authToken);
  if (!settings_.eraseToken(derived)) return Error(404, "AuthToken not found.");
  return RemotingResult();
}

void RunInformation::TakeNewArguments(const std::vector<std::string>& args) {
  LogPrintf(kLogOkay, kLogGen, "Processing %u new args", static_cast<unsigned>(args.size()));
  if (settings_.launchUx && settings_.showUx) settings_.showUx();
  BindingProperty list;
  // Made a collection before the loop, so that this does not depend on there being an argument to
  // append.
  list.MakeCollection();
  for (const std::string& arg : args) list.Append() = arg;
  FireResourceEvent(server_, kNewArgsResourcePath, PluginResourceEventType::Update, list);
}

RemotingResult RunInformation::GetTrace() { return Error(404, "Tracing not enabled"); }

void RunInformation::SetPlatformId(const std::string& platformId) {
  // Builds on the given text, not on platformId_, so repeated calls do not stack suffixes. With
  // "--parent-client=abc", "win" becomes "win_abc" and an empty text becomes "abc" without a
  // leading underscore.
  std::string id = platformId;
  const std::optional<std::string> parent =
      GetOptionValue("parent-client", settings_.processArguments);
  if (parent && !parent->empty()) {
    if (!id.empty()) id += "_";
    id += *parent;
  }
  platformId_ = id;
  if (settings_.setCrashReporterAppIdentifier) settings_.setCrashReporterAppIdentifier(id);
  BindingProperty data;
  data = id;
  FireResourceEvent(server_, kPlatformIdResourcePath, PluginResourceEventType::Update, data);
}

void RunInformation::SetZoomScale(double newZoomScale) {
  zoomScale_ = newZoomScale;
  BindingProperty data;
  data = newZoomScale;
  FireResourceEvent(server_, kZoomScaleResourcePath, PluginResourceEventType::Update, data);
}

BindingProperty RunInformation::GetAffinity() const {
  BindingProperty value;
  value["currentAffinity"] = affinity_;
  return value;
}

void RunInformation::SetAffinity(const std::string& newAffinity) {
  affinity_ = newAffinity;
  BindingProperty data;
  data = newAffinity;
  FireResourceEvent(server_, kAffinityResourcePath, PluginResourceEventType::Update, data);
}

void RunInformation::DeleteAffinity() {
  // Reading afterwards gives an empty currentAffinity, the same as after setting empty text; only
  // the event type tells the two apart.
  affinity_.clear();
  FireResourceEvent(server_, kAffinityResourcePath, PluginResourceEventType::Delete,
                    BindingProperty());
}

}  // namespace Kest::Client
