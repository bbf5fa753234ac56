/*
 * Turns HTTP requests into function calls and function results into HTTP responses. ResolveUri
 * first settles what a target stands for (a function, a redirect, a message endpoint or the
 * fallback); DispatchRequest then checks the caller and leads through RouteRequest and a body
 * binder to ConvertAndSubmit and SubmitCall. On the way back SendResult shapes the result, and the
 * other Send methods pass its bytes or stream to WriteResult. The HttpRequestContext carries all
 * that these steps learn about a request, and its ownership leaves the transport only when a call
 * or message is handed on.
 */
#include "remoting/server/RestTransport.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>

#include "foundation/StringUtil.h"
#include "remoting/binding/JsonReader.h"
#include "remoting/binding/JsonWriter.h"
#include "remoting/binding/MsgPackReader.h"
#include "remoting/binding/MsgPackWriter.h"
#include "remoting/binding/YamlReader.h"
#include "remoting/binding/YamlWriter.h"
#include "remoting/server/Authorization.h"
#include "remoting/server/Builtins.h"
#include "remoting/server/ContentNegotiation.h"
#include "remoting/server/MessageDispatch.h"
#include "remoting/server/RemotingConnection.h"
#include "remoting/server/RemotingServer.h"
#include "remoting/server/RestArgumentBinding.h"
#include "remoting/server/RestErrorAnswer.h"
#include "remoting/server/RestRequestTarget.h"

namespace Kest {

namespace {

constexpr const char* kLineBreak = "\r\n";

// A name-ordered list, so dotted names bind in a stable order.
RestValueList ToValueList(const HttpFieldMap& map) {
  RestValueList list(map.begin(), map.end());
  std::sort(list.begin(), list.end());
  return list;
}

// A view, not a copy: the text has to outlive the span.
std::span<const uint8_t> AsBytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Sets the request's function and route, and what it takes from the route.
void TakeFunction(HttpRequestContext& context, FunctionDescription* function, RestRoute* route) {
  // Both pointers are stored even when null; without a route the streaming flag and route method
  // keep the values they had.
  context.function = function;
  context.route = route;
  if (route == nullptr) return;
  // One snapshot serves both fields, so a registration on another thread cannot leave the flag of
  // one state beside the method of another.
  const RestRouteFields fields = route->Snapshot();
  context.streamsRequestBody = fields.streamsRequestBody;
  context.routeMethod = fields.method;
}

}  // namespace

// 0 stands for every failure: no server, no connection, a closed socket or a failed system call.
uint16_t RestTransport::LocalPort() {
  RemotingConnection* connection = server_ != nullptr ? server_->FindConnection(*this) : nullptr;
  if (connection == nullptr || connection->socket < 0) return 0;
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (::getsockname(connection->socket, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    return 0;
  }
  // The port arrives in network byte order: the bytes 0x1F 0x90 become 8080.
  return ntohs(local.sin_port);
}

// Null for a null context as well as for one of another kind, which lets the senders take any
// context and test just once.
HttpRequestContext* AsHttpRequestContext(RemotingRequestContext* context) {
  return dynamic_cast<HttpRequestContext*>(context);
}

void RestTransport::InitRestTransport(const RestTransportSettings& settings) {
  settings_ = settings;
  settings_.basePath = NormalizeBasePath(settings_.basePath);
  // Has to come before the copy into headerSettings_, which would otherwise keep the origins in
  // their configured case.
  for (std::string& origin : settings_.allowedOrigins) origin = ToLowerCopy(origin);
  headerSettings_.allowedOrigins = settings_.allowedOrigins;
  headerSettings_.altSvcProtocols = settings_.altSvcProtocols;
  headerSettings_.cacheControl = settings_.cacheControl;
  contextType_ = StaticTypeId<HttpRequestContext>::kId;
  // A fresh table carries no entries and no generation, so nothing built for an earlier base path
  // or redirect list stays in use.
  routes_ = RestRouteTable();
}

// Without an HTTP context there is nobody to write to; the call then still reports true.
bool RestTransport::SendStream(RemotingResult& result, BodyStream& stream,
                               RemotingRequestContext* context) {
  HttpRequestContext* http = AsHttpRequestContext(context);
  if (http == nullptr) return true;
  // Only the stream that the result owns can be moved into the response; a stream owned elsewhere
  // is left to the base class.
  if (&stream != result.stream.get()) return RemotingTransport::SendStream(result, stream, context);
  // Ownership moves to WriteResult, so the stream can live on after the result is gone.
  std::unique_ptr<BodyStream> source = std::move(result.stream);
  WriteResult(*http, result, {}, std::move(source));
  return true;
}

bool RestTransport::SendBytes(RemotingResult& result, std::span<const uint8_t> bytes,
                              RemotingRequestContext* context) {
  HttpRequestContext* http = AsHttpRequestContext(context);
  if (http != nullptr) WriteResult(*http, result, bytes, nullptr);
  return true;
}

bool RestTransport::SendText(RemotingResult& result, std::string_view text,
                             RemotingRequestContext* context) {
  return SendBytes(result, AsBytes(text), context);
}

bool RestTransport::SendWritten(RemotingResult& result, WrittenResult&& written,
                                RemotingRequestContext* context) {
  HttpRequestContext* http = AsHttpRequestContext(context);
  if (http != nullptr) WriteOwnedResult(*http, result, std::move(written));
  return true;
}

// Takes the body by rvalue but only views it here, so the bytes are good until this call returns
// and no longer.
void RestTransport::WriteOwnedResult(HttpRequestContext& context, RemotingResult& result,
                                     WrittenResult&& body) {
  WriteResult(context, result, AsBytes(body.Bytes()), nullptr);
}

// Works out the headers and status of a result without sending anything.
HttpResponseData RestTransport::ResultHead(const HttpRequestContext& context,
                                           const RemotingResult& result, size_t bodyLength,
                                           bool streamed) {
  // A format set on the result itself wins over the one negotiated for the request.
  const int32_t format = result.format.set ? result.format.format : context.responseFormat;
  std::string asyncLocation;
  // An operation id of 0 means no asynchronous operation, and the location then stays empty.
  if (context.asyncOperationId != 0 && server_ != nullptr) {
    asyncLocation = AsyncOperationUrl(*server_, settings_.basePath, "status",
                                      static_cast<uint32_t>(context.asyncOperationId));
  }
  HttpResponseData response;
  response.headers =
      ResultResponseHeaders(headerSettings_, context.headers, result.http.headers, format,
                            bodyLength, streamed, context.contentEncoding, asyncLocation);
  response.status = result.http.status;
  // 0 means that the function chose no status. A failure then becomes 400; a success depends on
  // the method, on whether the function is asynchronous and on the body length. A stream's length
  // is not known here, so 1 is passed for it, to count as a body that is not empty.
  if (response.status == 0) {
    response.status = !result.Succeeded()
                          ? 400
                          : DefaultSuccessStatus(
                                context.function != nullptr && context.function->async,
                                context.method, streamed ? 1 : bodyLength);
  }
  response.status = SendableStatus(response.status);
  return response;
}

// Sends successes, and failures of any kind but a plain message, as they are. A failed plain
// message is rebuilt as an error answer with message, httpStatus, errorCode and
// implementationDetails, in the shape REST callers get.
bool RestTransport::SendResult(RemotingResult& result, int32_t kind, int32_t format,
                               bool consoleFlag, RemotingRequestContext* context) {
  HttpRequestContext* http = AsHttpRequestContext(context);
  // The body is written in the request's format; its content type follows.
  if (http != nullptr && format >= 1 && format <= 3) http->responseFormat = format;
  if (result.Succeeded() || kind != kPlainResultMessage) {
    const BindingProperty& value = result.status.value;
    // An asynchronous function returns its operation id as an unsigned number. It is stored before
    // serializing so that ResultHead can turn it into the status location.
    if (http != nullptr && http->function != nullptr && http->function->async &&
        value.GetKind() == BindingPropertyKind::Unsigned) {
      http->asyncOperationId = value.AsUInt64();
    }
    return SerializeResult(result, kind, format, consoleFlag, context);
  }
  const BindingProperty& failed = result.status.value;
  std::string message = result.status.GetErrorMessage();
  BindingProperty details = failed;
  // The value {"error": {"message": "x", "code": 5}} gives the message "x" and the whole inner
  // structure as details. With {"error": "x", "data": 1} the message stays that of GetErrorMessage
  // and the details shrink to {"data": 1}.
  if (details.IsStructure()) {
    // Read from the untouched value, not from details: details is assigned from this reference
    // below and would otherwise be overwritten by a part of itself.
    const BindingProperty& error = failed.GetMember("error");
    if (error.IsStructure()) {
      // A structured error keeps its structure; its message is the answer's.
      message = error.GetMember("message").ToString();
      details = error;
    } else {
      details.RemoveMember("error");
    }
  }
  RemotingResult answer;
  BindingProperty& value = answer.status.value;
  value["message"] = message;
  // The same number goes into the body and the response head. With no status set both say 400.
  const int32_t status = SendableStatus(result.http.status != 0 ? result.http.status : 400);
  value["httpStatus"] = static_cast<int64_t>(status);
  value["errorCode"] = RestErrors::kRpcError;
  value["implementationDetails"] = std::move(details);
  answer.status.success = false;
  answer.format = result.format;
  // Copies the function's response headers too. The status has to be set after this copy, which
  // would overwrite it.
  answer.http = result.http;
  answer.http.status = status;
  return SerializeResult(answer, kPlainResultMessage, format, consoleFlag, context);
}

// Writes the error in the request's response format. With a format other than 1 to 3 the body
// stays empty, but status, code and message still reach WriteResponse.
void RestTransport::WriteError(HttpRequestContext& context, int32_t status,
                               std::string_view errorCode, std::string_view message,
                               const HttpFieldMap& headers) {
  const BindingProperty answer = MakeErrorAnswer(status, errorCode, message);
  std::vector<uint8_t> bytes;
  std::string text;
  switch (context.responseFormat) {
    case 1:
      text = WriteJson(answer, server_, kLineBreak);
      break;
    case 2: {
      MaybeType<Failure, std::string> yaml = WriteYamlText(answer, server_, kLineBreak, false);
      if (yaml.IsFailure()) {
        // The message holds text YAML cannot (bytes that are not UTF-8): the
        // answer keeps its status and code and says why instead.
        yaml = WriteYamlText(MakeErrorAnswer(status, errorCode, yaml.GetFailure().GetMessage()),
                             server_, kLineBreak, false);
      }
      // If the substitute fails as well, text stays empty and the answer goes out without a body.
      if (!yaml.IsFailure()) text = std::move(yaml.GetValue());
      break;
    }
    case 3:
      bytes = WriteMessagePack(answer, server_, true);
      break;
    default:
      break;
  }
  // At most one of the two buffers has been filled. The span only views it, so both are declared
  // outside the switch to last until the response is written.
  std::span<const uint8_t> body = bytes.empty() ? AsBytes(text) : std::span<const uint8_t>(bytes);
  WriteResponse(context, status, body, headers, errorCode, message);
}

void RestTransport::WriteEmptyResponse(HttpRequestContext& context, int32_t status,
                                       const HttpFieldMap& headers) {
  WriteResponse(context, status, {}, headers, {}, {});
}

// True lets the request go on to dispatch, also for a redirect or the fallback; false ends it
// here.
bool RestTransport::ResolveUri(HttpRequestContext& context) {
  // The path is collected in a local because context.target is the very text being split.
  std::string path;
  SplitRequestTarget(context.target, path, context.queryText);
  context.target = std::move(path);
  context.routeStatus = 0;
  bool resolved = false;
  // FindFunctionByPath cuts the base path off by its length, so this test has to come first. The
  // lookup by name runs only when MatchRoute returned true without finding a function or a
  // redirect.
  if (!IsWithinBasePath(context.target, settings_.basePath)) {
    NoteRouteError(context, 404, RestErrors::kEndpointNotFound, RestErrors::kNotWithinBase);
  } else if (MatchRoute(context) &&
             (context.function != nullptr || !context.redirectLocation.empty() ||
              FindFunctionByPath(context))) {
    resolved = true;
  }
  if (resolved) {
    // A redirect and the bare base path resolve without a function, and then have no arguments to
    // collect.
    if (context.function != nullptr) {
      ParseQueryString(context.query, context.queryText);
      // Header arguments: automatic (0) or header (4) locations, or every
      // argument of a function without a route.
      const std::vector<uint8_t> locations = RouteArgumentLocations(context.route);
      const auto& arguments = context.function->arguments;
      for (size_t i = 0; i < arguments.size(); ++i) {
        const uint8_t location = i < locations.size() ? locations[i] : kLocationAny;
        if (context.route != nullptr && location != kLocationAny &&
            location != kLocationHeader) {
          continue;
        }
        // The lookup uses lower case, but the value is kept under the argument's own spelling:
        // argument TraceId finds the header traceid and is stored as TraceId.
        auto header = context.headers.find(ToLowerCopy(arguments[i].name));
        if (header != context.headers.end()) {
          context.headerArguments[arguments[i].name] = header->second;
        }
      }
    }
    return true;
  }
  if (settings_.fallbackHandler) {
    // The fallback takes the request without credentials.
    if (context.routeStatus != 0) WriteRouteError(context);
    context.useFallback = true;
    return true;
  }
  // Which routes exist is told only to a caller the access decision lets
  // through; others get its refusal.
  if (PassesAccess(context)) WriteRouteError(context);
  // The access check may have logged a caller in, and that login must not reach the next request
  // on the connection.
  ResetRequestCaller();
  return false;
}

// Only records the error, so that the access decision can come before anything is told. A status
// other than 0 marks an error as noted.
void RestTransport::NoteRouteError(HttpRequestContext& context, int32_t status,
                                   std::string_view errorCode, std::string_view message) {
  context.routeStatus = status;
  context.routeErrorCode = errorCode;
  context.routeErrorMessage = message;
}

void RestTransport::WriteRouteError(HttpRequestContext& context) {
  // A 405 names the methods that would work, as collected by MatchRoute, for example "GET,
  // OPTIONS". With nothing noted the answer is a general 404.
  if (context.routeStatus == 405) {
    WriteError(context, 405, context.routeErrorCode, context.routeErrorMessage,
               {{"allow", JoinStrings(context.allowedMethods, ", ", 0,
                                      context.allowedMethods.size())}});
  } else if (context.routeStatus != 0) {
    WriteError(context, context.routeStatus, context.routeErrorCode, context.routeErrorMessage);
  } else {
    WriteError(context, 404, RestErrors::kResourceNotFound, RestErrors::kInvalidFunction);
  }
}

// False only for a path that exists under other methods. True does not promise a match: function
// and redirect may both be empty, and ResolveUri then tries the function's name.
bool RestTransport::MatchRoute(HttpRequestContext& context) {
  if (server_ == nullptr) return true;
  // Comes before matching, so that functions registered since the last request are found.
  routes_.Refresh(*server_, settings_.basePath, settings_.redirects);
  RouteMatch match;
  match.method = static_cast<HttpMethod>(context.method);
  match.methodText = context.methodText;
  match.path = context.target;
  if (routes_.Match(match, false)) {
    TakeFunction(context, match.function, match.route);
    context.pathParameters = std::move(match.pathParameters);
    context.redirectLocation = std::move(match.redirectLocation);
    return true;
  }
  // The second search ignores the method, to tell a wrong method from an unknown path. With only
  // GET registered for a path, POST fails the first search, passes this one and gets 405; a path
  // without any entry fails both and returns true.
  RouteMatch any;
  any.method = match.method;
  any.methodText = match.methodText;
  any.path = match.path;
  if (!routes_.Match(any, true)) return true;
  // Needed by both outcomes below: AnswerOptions lists these methods, and the 405 puts them in its
  // Allow header.
  context.allowedMethods = routes_.AllowedMethods(context.target);
  if (context.method == static_cast<uint32_t>(HttpMethod::Options)) {
    TakeFunction(context, any.function, any.route);
    return true;
  }
  NoteRouteError(context, 405, RestErrors::kWrongMethod, RestErrors::kWrongMethodMessage);
  return false;
}

// Treats what follows the base path as a function name: with the base path /kest/ the target
// /kest/GetValue looks up GetValue, while /kest/a/b is turned down for its slash.
bool RestTransport::FindFunctionByPath(HttpRequestContext& context) {
  const std::string_view rest = std::string_view(context.target).substr(settings_.basePath.size());
  // The base path itself is valid without a function; RouteRequest hands a body sent there to
  // DispatchMessage.
  if (rest.empty()) return true;
  if (rest.find('/') != std::string_view::npos) {
    // With a fallback handler no error is noted, because the fallback will give the answer.
    if (!settings_.fallbackHandler) {
      NoteRouteError(context, 404, RestErrors::kResourceNotFound, RestErrors::kInvalidUriFormat);
    }
    return false;
  }
  FunctionDescription* function = server_ != nullptr ? server_->FindFunction(rest) : nullptr;
  if (function == nullptr) {
    if (!settings_.fallbackHandler) {
      NoteRouteError(context, 404, RestErrors::kResourceNotFound, RestErrors::kInvalidFunction);
    }
    return false;
  }
  // A function called by name still gets its route, so its argument locations and streaming flag
  // apply as usual.
  TakeFunction(context, function, server_->FindRestRoute(function));
  return true;
}

// Asks the hook first, then settles the response format, then the login. With answer false it
// decides the same way but writes nothing, for HeadPassesAccess.
bool RestTransport::JudgeAccess(HttpRequestContext& context, bool answer) {
  if (settings_.preRouteHook) {
    HttpResponseData response;
    settings_.preRouteHook(response, context);
    // The hook refuses by setting a status; 0 lets the request continue.
    if (response.status != 0) {
      NoteRequestRefused();
      if (!answer) return false;
      // Browsers send preflights without credentials, so a 401 would block the real request before
      // it could present any.
      if (response.status == 401 && AnswerRefusedPreflight(context)) return false;
      if (response.body.empty() && !response.message.empty()) {
        // A refusal that says why is the transport's error answer.
        WriteError(context, response.status, response.errorCode, response.message,
                   response.headers);
      } else {
        WriteResponse(context, response.status, response.body, response.headers,
                      response.errorCode, response.message);
      }
      return false;
    }
  }
  if (context.useFallback) return true;
  // Comes before the login because the 401 below is written in the negotiated format.
  if (!NegotiateResponseFormat(context, answer)) return false;
  // A login counts for its own request only.
  ResetRequestCaller();
  if (LogsCallerIn(context)) {
    context.callerPassed = true;
    return true;
  }
  NoteRequestRefused();
  if (!answer) return false;
  if (!AnswerRefusedPreflight(context)) {
    WriteError(context, 401, kCredentialsInvalidCode, kCredentialsInvalidMessage,
               {{"www-authenticate", std::string(kBasicChallenge)}});
  }
  return false;
}

// What is wrong with a body is told only to a caller who passes the access check.
void RestTransport::AnswerBodyFailure(HttpRequestContext& context, int32_t status,
                                      std::string_view errorCode, std::string_view message) {
  if (PassesAccess(context)) WriteError(context, status, errorCode, message);
  ResetRequestCaller();
}

// Takes the owning pointer by reference: if it is null afterwards, the context went along with a
// submitted call or message; otherwise it still belongs to the caller.
void RestTransport::DispatchRequest(std::unique_ptr<HttpRequestContext>& context) {
  if (!PassesAccess(*context)) return;
  if (!context->useFallback) {
    RouteRequest(context);
    return;
  }
  HttpResponseData response;
  if (settings_.fallbackHandler(response, *context)) {
    WriteResponse(*context, response.status, response.body, response.headers,
                  response.errorCode, response.message);
  } else {
    WriteError(*context, 404, RestErrors::kResourceNotFound, RestErrors::kEndpointNotRegistered);
  }
}

// The order matters: redirects and preflights end here before a body is looked at. A body without
// a function is a message for the dispatcher, and an empty body leads to CallFunction, which
// answers 404 if there is no function.
void RestTransport::RouteRequest(std::unique_ptr<HttpRequestContext>& context) {
  if (!context->redirectLocation.empty()) {
    HttpFieldMap parameters(context->pathParameters.begin(), context->pathParameters.end());
    WriteEmptyResponse(*context, 302,
                       {{"location", ExpandRedirect(context->redirectLocation, parameters)}});
    return;
  }
  // A preflight runs nothing, whatever its body.
  if (IsPreflight(*context)) {
    AnswerOptions(*context);
    return;
  }
  if (!context->body.empty()) {
    if (context->function != nullptr) {
      BindBody(context);
      return;
    }
    const CallerCredentials caller = CallerOfTransport(*this);
    // The request may be answered, and its context released, inside.
    const std::string message = std::move(context->body);
    // Read before the call below: arguments are evaluated in no fixed order, so context.release()
    // could already have emptied the pointer.
    const int32_t format = context->responseFormat;
    DispatchMessage(*this, message, caller.privilege, caller.identities, format, false,
                    context.release(), contextType_, connectionId_);
    return;
  }
  CallFunction(context);
}

void RestTransport::AnswerOptions(HttpRequestContext& context) {
  WriteEmptyResponse(context, 204, OptionsAnswerHeaders(context.allowedMethods, context.headers));
}

// Names all seven methods instead of the route's own, so a caller without access does not learn
// which ones exist.
void RestTransport::AnswerStrangerPreflight(HttpRequestContext& context) {
  static const std::vector<std::string> kEveryMethod = {"DELETE", "GET",  "HEAD", "OPTIONS",
                                                        "PATCH",  "POST", "PUT"};
  WriteEmptyResponse(context, 204, OptionsAnswerHeaders(kEveryMethod, context.headers));
}

// False means that nothing was written and the refusal is still up to the calling code.
bool RestTransport::AnswerRefusedPreflight(HttpRequestContext& context) {
  if (!IsPreflight(context)) return false;
  AnswerStrangerPreflight(context);
  return true;
}

// The query is a parameter because BindFormBody passes query and form fields together. A failure
// is answered here with 400, so callers only have to stop. The context must have a function.
bool RestTransport::BindNonBodyArguments(HttpRequestContext& context, const HttpFieldMap& query) {
  BindingResult status;
  BindRestArguments(status, context.arguments, *context.function, context.route,
                    ToValueList(query), context.pathParameters,
                    ToValueList(context.headerArguments));
  if (status.Succeeded()) return true;
  WriteError(context, 400, RestErrors::kBadRequest, status.GetErrorMessage());
  return false;
}

void RestTransport::CallFunction(std::unique_ptr<HttpRequestContext>& context) {
  if (context->function == nullptr) {
    WriteError(*context, 404, RestErrors::kResourceNotFound, RestErrors::kInvalidFunction);
    return;
  }
  if (BindNonBodyArguments(*context, context->query)) ConvertAndSubmit(context);
}

void RestTransport::BindBody(std::unique_ptr<HttpRequestContext>& context) {
  auto type = context->headers.find("content-type");
  const std::string_view contentType =
      type != context->headers.end() ? std::string_view(type->second) : std::string_view();
  // Compares only the beginning, so parameters such as "; boundary=x" do not matter. A missing
  // header gives an empty text and ends up in BindTypedBody.
  if (StartsWithIgnoringCase(contentType, "application/x-www-form-urlencoded")) {
    BindFormBody(context);
  } else if (StartsWithIgnoringCase(contentType, "multipart/form-data")) {
    BindMultipartBody(context);
  } else {
    BindTypedBody(context);
  }
}

void RestTransport::BindTypedBody(std::unique_ptr<HttpRequestContext>& context) {
  HttpRequestContext& request = *context;
  // Comes first because the body is afterwards stored by index into the argument list this fills.
  if (!BindNonBodyArguments(request, request.query)) return;
  auto type = request.headers.find("content-type");
  const bool hasType = type != request.headers.end();
  const std::vector<uint8_t> locations = RouteArgumentLocations(request.route);
  // An argument located in the body receives the whole parsed body. If no argument is, the body is
  // never read and even an unknown content type is accepted.
  for (size_t i = 0; i < locations.size() && i < request.arguments.size(); ++i) {
    if (locations[i] != kLocationBody) continue;
    // Without a content type the body is taken to be in the format chosen for the answer.
    const int32_t format = hasType ? FormatOfMediaType(type->second) : request.responseFormat;
    BindingResult read;
    switch (format) {
      case 1:
        read = ParseJson(request.body);
        break;
      case 2:
        read = ParseYaml(request.body);
        break;
      case 3:
        ParseWholeMessagePack(read, reinterpret_cast<const uint8_t*>(request.body.data()),
                              request.body.size());
        break;
      default:
        // A type that is none of the three formats is accepted only as exactly
        // application/octet-stream, whose bytes become a blob unparsed; others get 415.
        if (!hasType || type->second != "application/octet-stream") {
          WriteError(request, 415, RestErrors::kBadRequestFormat,
                     RestErrors::kUnsupportedRequestFormat);
          return;
        }
        read.value.SetBlob(std::vector<uint8_t>(request.body.begin(), request.body.end()));
        break;
    }
    if (!read.Succeeded()) {
      WriteError(request, 400, RestErrors::kBadRequest, read.GetErrorMessage());
      return;
    }
    request.arguments[i] = std::move(read.value);
  }
  ConvertAndSubmit(context);
}

void RestTransport::BindMultipartBody(std::unique_ptr<HttpRequestContext>& context) {
  HttpRequestContext& request = *context;
  if (!BindNonBodyArguments(request, request.query)) return;
  BindingResult status;
  // BindBody chose this path by the content-type header, so the index operator finds an existing
  // entry and inserts none.
  BindMultipartForm(status, request.arguments, *request.function, request.route,
                    request.headers["content-type"], request.body, request.pathParameters,
                    ToValueList(request.headerArguments));
  if (!status.Succeeded()) {
    WriteError(request, 400, RestErrors::kBadRequest, status.GetErrorMessage());
    return;
  }
  ConvertAndSubmit(context);
}

void RestTransport::BindFormBody(std::unique_ptr<HttpRequestContext>& context) {
  // A copy, so the form fields join the query fields without changing the context's own query.
  // From here on they bind like query values.
  HttpFieldMap fields = context->query;
  ParseQueryString(fields, context->body);
  if (BindNonBodyArguments(*context, fields)) ConvertAndSubmit(context);
}

// The last step where a failure can still be answered directly, since the context is not yet
// handed over. A failed conversion drops the request unsubmitted.
void RestTransport::ConvertAndSubmit(std::unique_ptr<HttpRequestContext>& context) {
  auto request = std::make_unique<RemotingRequest>();
  request->function = context->function;
  request->route = context->route;
  BindingResult status;
  ConvertArgumentValues(status, request->preparedArguments, context->arguments,
                        *context->function, connectionId_);
  if (!status.Succeeded()) {
    WriteError(*context, 400, RestErrors::kBadRequest, status.GetErrorMessage());
    return;
  }
  SubmitCall(context, std::move(request));
}

void RestTransport::SubmitCall(std::unique_ptr<HttpRequestContext>& context,
                               std::unique_ptr<RemotingRequest> request) {
  // Copied into the request, because the transport's login is reset between requests while the
  // call may still be waiting.
  const CallerCredentials caller = CallerOfTransport(*this);
  request->callerPrivilege = caller.privilege;
  request->callerIdentities = caller.identities;
  request->responseFormat = context->responseFormat;
  request->connectionId = connectionId_;
  request->contextTypeId = contextType_;
  // Passes ownership on as a raw pointer, with contextTypeId naming its type. The context must not
  // be used after this, so its format was read above.
  request->context = context.release();
  SubmitRequest(std::move(request));
}

bool RestTransport::NegotiateResponseFormat(HttpRequestContext& context, bool answer) {
  auto accept = context.headers.find("accept");
  // A request without an Accept header gets JSON.
  if (accept == context.headers.end()) {
    context.responseFormat = 1;
    return true;
  }
  const int32_t format = ResponseFormatForAccept(accept->second);
  if (format != 0) {
    context.responseFormat = format;
    return true;
  }
  // Set even though the request is refused, so that the 406 itself can be written, as JSON.
  context.responseFormat = 1;
  if (answer) {
    WriteError(context, 406, RestErrors::kBadResponseFormat,
               RestErrors::kUnsupportedResponseFormat);
  }
  return false;
}

// OPTIONS counts as a preflight unless the route was registered for OPTIONS itself. A route that
// takes every method has None here, so its OPTIONS requests are preflights too and do not call the
// function.
bool RestTransport::IsPreflight(const HttpRequestContext& context) {
  return context.method == static_cast<uint32_t>(HttpMethod::Options) &&
         (context.route == nullptr || context.routeMethod != HttpMethod::Options);
}

bool RestTransport::LogsCallerIn(HttpRequestContext& context) {
  bool accepted = false;
  auto header = context.headers.find("authorization");
  if (header != context.headers.end()) {
    if (std::optional<BasicCredentials> credentials = ParseBasicAuthorization(header->second)) {
      // Access can be judged twice for one request, on its head and again at dispatch. The digest
      // is kept with the header it came from, so the password is hashed again only if that header
      // differs.
      if (!context.digestMade || context.digestSource != header->second) {
        context.passwordDigest =
            server_ != nullptr
                ? server_->HashPassword(credentials->userName, credentials->password)
                : std::string();
        context.digestSource = header->second;
        context.digestMade = true;
      }
      accepted = Authenticate(credentials->userName, context.passwordDigest, nullptr);
    }
  } else {
    // Only a client certificate authenticates the connection; a password
    // login counts for its own request.
    accepted = IsCertificateAuthenticated();
  }
  // The last attempt is a login with an empty name and digest, made whenever the steps above
  // accepted nobody.
  if (!accepted) accepted = Authenticate({}, {}, nullptr);
  return accepted;
}

// Judges a request by its head alone and writes nothing; the refusal is left to the full check in
// DispatchRequest.
bool RestTransport::HeadPassesAccess(HttpRequestContext& context) {
  // Nothing runs for a fallback, a redirect or a preflight.
  if (context.useFallback || !context.redirectLocation.empty() || IsPreflight(context)) {
    return false;
  }
  // The route check relies on the caller that JudgeAccess has just logged in, so the order is
  // fixed and the reset has to wait until both are done.
  const bool passed =
      JudgeAccess(context, false) && CheckTransportAccess(*this, context.route).allowed;
  ResetRequestCaller();
  return passed;
}

}  // namespace Kest
