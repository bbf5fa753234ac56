/*
 * Carries out one decoded WAMP v1 message on a transport. HandleWampMessage refreshes the function
 * snapshot, checks the caller of a PREFIX or SUBSCRIBE and then acts by message type. For a CALL,
 * PrepareCall fills in function, route and arguments, and the request is submitted even when that
 * failed, with the error in its status. Other messages finish at once through CompleteRequest. The
 * prefix map lives in the transport, so a PREFIX shapes how ExpandUri reads later topics and
 * procedures.
 */
#include "remoting/server/Wamp.h"

#include "foundation/TextCodec.h"
#include "remoting/binding/FunctionBinding.h"
#include "remoting/binding/Registry.h"
#include "remoting/server/Authorization.h"
#include "remoting/server/MessageDispatch.h"
#include "remoting/server/RemotingRequest.h"
#include "remoting/server/RemotingServer.h"
#include "remoting/server/RemotingTransport.h"
#include "remoting/server/RestRoutes.h"

namespace Kest {

namespace {

// Checks the caller of a SUBSCRIBE or PREFIX against the route
// of the builtin Subscribe function; a refused request fails with the
// decision's message and HTTP status.
bool AdmitSubscription(RemotingTransport& transport, RemotingRequest& request) {
  RemotingServer* server = transport.Server();
  const FunctionDescription* subscribe =
      server != nullptr ? server->FindFunction(kWampSubscribeFunction) : nullptr;
  const RestRoute* route = subscribe != nullptr ? server->FindRestRoute(subscribe) : nullptr;
  // A missing server, builtin or route gives a null route; CheckTransportAccess still makes the
  // decision, the check is not skipped.
  const AccessDecision decision = CheckTransportAccess(transport, route);
  if (decision.allowed) return true;
  request.result.SetError(decision.message);
  request.result.http.status = decision.httpStatus;
  if (decision.challenge) {
    request.result.http.headers["WWW-Authenticate"] = std::string(kBasicChallenge);
  }
  return false;
}

// Stores a PREFIX unless the connection's map would pass either bound.
void StorePrefix(std::map<std::string, std::string>& prefixes, const std::string& prefix,
                 const std::string& uri) {
  size_t bytes = prefix.size() + uri.size();
  bool replaces = false;
  for (const auto& [name, target] : prefixes) {
    // The entry about to be replaced is left out of the sum. Redeclaring "ev" from a 10-byte to a
    // 20-byte URI counts 22 bytes for it, not 34.
    if (name == prefix) {
      replaces = true;
      continue;
    }
    bytes += name.size() + target.size();
  }
  // A redeclared prefix adds no entry, so it passes even with a full map of 256 but must still fit
  // the byte bound.
  if (!replaces && prefixes.size() >= kMaxWampPrefixes) return;
  if (bytes > kMaxWampPrefixBytes) return;
  prefixes[prefix] = uri;
}

}  // namespace

// The array is finished before Reset clears status, so a view of text held in status would stay
// readable while it is copied. Bad arguments in call "7" give [4, "7", "InvalidParams", problem
// text].
void WampProtocol::MakeCallError(BindingResult& status, std::string_view errorUri,
                                 std::string_view description, std::string_view callId) {
  BindingProperty value;
  value.MakeCollection();
  value.Append() = kWampCallError;
  value.Append() = callId;
  value.Append() = errorUri;
  value.Append() = description;
  status.Reset();
  status.value = std::move(value);
  status.success = false;
}

void MakeWampWelcome(BindingProperty& value, std::string_view sessionId,
                     std::string_view serverIdentity) {
  value.Reset();
  value.MakeCollection();
  value.Append() = kWampWelcome;
  value.Append() = sessionId;
  // The protocol version, which is 1 in WAMP v1.
  value.Append() = int64_t{1};
  value.Append() = serverIdentity;
}

// Once "ev" is declared, "ev:Tick" gives "Tick"; before that it stays whole. "a:b:Tick" looks for
// the prefix "a:b". The declared URI does not enter the result, because functions and events are
// looked up by bare name.
std::string WampProtocol::ExpandUri(std::string_view uri) const {
  const size_t colon = uri.rfind(':');
  if (colon == std::string_view::npos || prefixes == nullptr) return std::string(uri);
  if (prefixes->find(std::string(uri.substr(0, colon))) == prefixes->end()) {
    return std::string(uri);
  }
  return std::string(uri.substr(colon + 1));
}

// Null covers both a topic that is not a string and an unknown event name; the caller then changes
// no subscription and still completes the request.
const EventDescription* WampProtocol::FindTopic(
    const BindingProperty& message, const std::vector<const EventDescription*>& events) const {
  const BindingProperty& topic = message.GetElement(1);
  if (!topic.IsString()) return nullptr;
  const std::string name = ExpandUri(topic.AsString());
  for (const EventDescription* event : events) {
    if (event->name == name) return event;
  }
  return nullptr;
}

void WampProtocol::BindCallArguments(BindingResult& status, void*& prepared,
                                     std::vector<BindingProperty>& values,
                                     const FunctionDescription& function, const RestRoute* route,
                                     const BindingProperty& message, std::string_view callId,
                                     const PathValues& pathValues, uint32_t connectionId) {
  const std::vector<uint8_t> locations = RouteArgumentLocations(route);
  std::span<const BindingProperty> elements = message.Elements();
  // For [2, id, uri, 5, 6] the arguments are 5 and 6. The size is checked first because subspan(3)
  // on fewer than three elements is undefined.
  elements = elements.size() > 3 ? elements.subspan(3) : std::span<const BindingProperty>();
  const std::string problem =
      BindPositionalValues(values, function, route != nullptr, locations, elements, pathValues);
  if (!problem.empty()) {
    MakeCallError(status, "InvalidParams", problem, callId);
    return;
  }
  ConvertArgumentValues(status, prepared, values, function, connectionId);
}

void WampProtocol::PrepareCall(RemotingRequest& request, const BindingProperty& message,
                               const FunctionSnapshot& snapshot, uint32_t connectionId) const {
  BindingResult& status = request.result.status;
  const BindingProperty& callId = message.GetElement(1);
  // An id that is not UTF-8 is not echoed: the answer would not be either.
  if (!callId.IsString() ||
      !IsValidUtf8(callId.AsString().data(), callId.AsString().size())) {
    MakeCallError(status, "InvalidRequest", "Invalid WAMP call ID.", "");
    return;
  }
  // Stored before the further checks so that each error below carries the caller's id.
  request.wampCallId = callId.AsString();
  const BindingProperty& procedure = message.GetElement(2);
  if (!procedure.IsString()) {
    MakeCallError(status, "InvalidRequest", "Invalid WAMP call procedure URI.", request.wampCallId);
    return;
  }
  const std::string& uri = procedure.AsString();
  request.function = nullptr;
  request.route = nullptr;
  PathValues pathValues;
  // A URI with a '/' is tried as a path first, which can also yield path values. If nothing
  // matches, the snapshot lookup below still runs, so a function whose own name holds a '/' can be
  // found.
  if (uri.find('/') != std::string::npos && server != nullptr) {
    MatchMethodPath(*server, uri, request.function, request.route, pathValues);
  }
  if (request.function == nullptr) {
    const auto found = snapshot.functions.find(ExpandUri(uri));
    if (found != snapshot.functions.end()) {
      request.function = found->second;
      request.route = server != nullptr ? server->FindRestRoute(found->second) : nullptr;
    }
  }
  if (request.function == nullptr) {
    MakeCallError(status, "MethodNotFound", "Unknown function: " + QuoteInputText(uri),
                  request.wampCallId);
    return;
  }
  if (request.context != nullptr) {
    RemotingRequestContext& context = *request.context;
    // The context is rewritten to describe the called function. Without a route it keeps method 0
    // and the function's name; with one it takes the route's method and, unless empty, its path.
    context.method = 0;
    context.methodText.clear();
    context.target = request.function->name;
    if (request.route != nullptr) {
      const RestRouteFields fields = request.route->Snapshot();
      context.method = static_cast<uint32_t>(fields.method);
      context.methodText = fields.method == HttpMethod::Other
                               ? fields.customMethod
                               : std::string(HttpMethodName(fields.method));
      if (!fields.path.empty()) context.target = fields.path;
    }
  }
  // Values go into the context when there is one and last as long as it does; otherwise they last
  // only until this method returns.
  std::vector<BindingProperty> localValues;
  std::vector<BindingProperty>& values =
      request.context != nullptr ? request.context->arguments : localValues;
  BindCallArguments(status, request.preparedArguments, values, *request.function, request.route,
                    message, request.wampCallId, pathValues, connectionId);
}

bool HandleWampMessage(RemotingTransport& transport, const BindingProperty& message,
                       std::unique_ptr<RemotingRequest> request, int32_t format,
                       uint32_t connectionId) {
  request->responseFormat = format;
  RemotingServer* server = transport.Server();
  std::vector<const EventDescription*> events;
  EventTable eventTable;
  if (server != nullptr) {
    eventTable = server->GetEvents();
    for (const auto& [name, event] : eventTable) events.push_back(event);
  }
  RefreshFunctionSnapshot(transport);
  const WampProtocol protocol{server, &transport.WampPrefixes()};

  const BindingProperty& head = message.GetElement(0);
  const int64_t type = head.GetKind() == BindingPropertyKind::Signed
                           ? head.AsInt64()
                           : static_cast<int64_t>(head.AsUInt64());
  if ((type == kWampPrefix || type == kWampSubscribe) &&
      !AdmitSubscription(transport, *request)) {
    request->wampCallId.clear();
    return transport.CompleteRequest(std::move(request));
  }
  switch (type) {
    case kWampPrefix: {
      const BindingProperty& prefix = message.GetElement(1);
      const BindingProperty& uri = message.GetElement(2);
      if (prefix.IsString() && uri.IsString()) {
        StorePrefix(transport.WampPrefixes(), prefix.AsString(), uri.AsString());
      }
      break;
    }
    case kWampCall:
      protocol.PrepareCall(*request, message, transport.Functions(), connectionId);
      // The request is moved away here, so this case returns instead of going on to the completion
      // below.
      return transport.SubmitRequest(std::move(request));
    case kWampSubscribe:
    case kWampUnsubscribe:
      if (const EventDescription* event = protocol.FindTopic(message, events)) {
        if (type == kWampSubscribe) {
          // The message's own format is kept with the subscription, so its events can go out in
          // the format the client used to subscribe.
          transport.Subscribe(*event, SubscriptionOptions{1, format});
        } else {
          transport.Unsubscribe(*event);
        }
      }
      break;
    default:
      break;
  }
  // PREFIX, SUBSCRIBE, UNSUBSCRIBE and unknown types end here, even when nothing was changed. The
  // id is cleared because it belongs to a CALL only.
  request->wampCallId.clear();
  return transport.CompleteRequest(std::move(request));
}

}  // namespace Kest
