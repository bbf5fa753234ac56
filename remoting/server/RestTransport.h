// RestTransport: what the HTTP transports share once a request is framed:
// resolving the target against the base path and the route table,
// negotiating the response format, checking credentials, binding the
// arguments of a REST call (query, path, headers, typed, form and multipart
// bodies) and submitting it, handing bodies that are no REST call to the
// message dispatcher, and turning a call's outcome or an error into a
// response through WriteResult and WriteResponse, which the concrete
// transport implements.
//
// Also here: the settings a host fills for its HTTP transports and the
// request context that carries one request through all of this.
//
// Server thread only, like every transport; a context is read by the job
// thread that runs its call while the request is in flight.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/HttpFields.h"
#include "remoting/server/ArgumentBinding.h"
#include "remoting/server/HttpResponse.h"
#include "remoting/server/RemotingTransport.h"
#include "remoting/server/RequestContext.h"
#include "remoting/server/RestRoutes.h"

namespace Kest {

struct HttpRequestContext;

// Filled by the host before the server starts; copied into the factory and
// again into every transport.
struct RestTransportSettings {
  // Input buffer of a connection: also the largest buffered request and the
  // largest accepted chunk.
  int32_t receiveBufferSize = 65536;
  // Most bytes pulled from a streamed response body in one pump.
  int32_t responsePumpLimit = 65535;
  // Prefix of every REST route; made to start and end with "/".
  std::string basePath = "/";
  // Prefix of the API documents; empty for none.
  std::string docsPath = "/swagger";
  // zlib level of negotiated response compression; 0 negotiates none.
  int32_t compressionLevel = 0;
  // Path template -> redirect location.
  std::map<std::string, std::string> redirects;
  // Announced in "alt-svc".
  std::vector<std::string> altSvcProtocols;
  // CORS origins; lower-cased by every transport.
  std::vector<std::string> allowedOrigins{"*"};
  // "cache-control" of result responses that set none.
  std::string cacheControl;
  // Asked first about every request; a non-zero status answers it with the
  // body given or, when there is none but a message, with the error answer
  // of errorCode and message in the request's format.
  std::function<void(HttpResponseData&, HttpRequestContext&)> preRouteHook;
  // Sees every response before it is written and may change it.
  std::function<void(HttpResponseData&, HttpRequestContext&)> responseHook;
  // Carried along; never called by the transports.
  std::function<void()> thirdCallback;
  // Answers requests no route resolves; true when it produced a response.
  std::function<bool(HttpResponseData&, HttpRequestContext&)> fallbackHandler;
};

// The part of a request context shared by the HTTP requests and in-process
// REST calls.
struct RestRequestContext : RemotingRequestContext {
  // Names lower-cased.
  HttpFieldMap headers;
  // Decoded query parameters.
  HttpFieldMap query;
  // The whole body when it was buffered.
  std::string body;
  // RemotingSerializedFormat code chosen from "accept".
  int32_t responseFormat = 1;
};

struct HttpRequestContext : RestRequestContext {
  PathValues pathParameters;
  // Argument name -> header value.
  HttpFieldMap headerArguments;
  // Methods of the path, filled when the method did not match.
  std::vector<std::string> allowedMethods;
  FunctionDescription* function = nullptr;
  RestRoute* route = nullptr;
  // The route's fields as they were when the request was resolved.
  bool streamsRequestBody = false;
  HttpMethod routeMethod = HttpMethod::None;
  std::string redirectLocation;
  // The content coding chosen for the response.
  std::string contentEncoding;
  // Set when an asynchronous function answered with its operation id.
  uint64_t asyncOperationId = 0;
  bool useFallback = false;
  int32_t headLength = 0;
  uint64_t bodyLength = 0;
  bool chunked = false;
  // "connection" is exactly "close".
  bool closeRequested = false;
  // The text after the first '?' of the target.
  std::string queryText;
  // A route error ResolveUri found (404 or 405), answered only once the
  // access decision let the request through; 0 for none.
  int32_t routeStatus = 0;
  std::string_view routeErrorCode;
  std::string_view routeErrorMessage;
  // The digest of the password of "authorization" as it read when the
  // digest was made (digestSource): a request is judged more than once
  // (from its head, then as it is dispatched), its password hashed once.
  std::string digestSource;
  std::string passwordDigest;
  bool digestMade = false;
  // Set once the access decision let the caller in by its credentials (a
  // stranger's preflight, answered all the same, never sets it).
  bool callerPassed = false;
};

template <>
struct StaticTypeId<HttpRequestContext> {
  static constexpr uint32_t kId = StaticTypeIds::kHttpRequestContext;
};

class RestTransport : public RemotingTransport {
 public:
  RestTransport() = default;

  // Writes a call's result; source is the streamed body or null. The context
  // stays the caller's.
  virtual void WriteResult(HttpRequestContext& context, RemotingResult& result,
                           std::span<const uint8_t> body, std::unique_ptr<BodyStream> source) = 0;
  // Writes a call's result whose body was written whole, and takes the body
  // over; by default as WriteResult writes a view of it.
  virtual void WriteOwnedResult(HttpRequestContext& context, RemotingResult& result,
                                WrittenResult&& body);
  // Writes an answer the transport makes itself.
  virtual void WriteResponse(HttpRequestContext& context, int32_t status,
                             std::span<const uint8_t> body, const HttpFieldMap& headers,
                             std::string_view errorCode, std::string_view message) = 0;

  // HTTP carries no pushed events.
  bool MakesEventsWhenSent() const override { return false; }
  bool SendStream(RemotingResult& result, BodyStream& stream,
                  RemotingRequestContext* context) override;
  bool SendBytes(RemotingResult& result, std::span<const uint8_t> bytes,
                 RemotingRequestContext* context) override;
  bool SendText(RemotingResult& result, std::string_view text,
                RemotingRequestContext* context) override;
  // Hands the answer to WriteOwnedResult.
  bool SendWritten(RemotingResult& result, WrittenResult&& written,
                   RemotingRequestContext* context) override;
  // The outcome of a call: results as they are, failures as the error
  // answer {errorCode "RPC_ERROR", httpStatus, message, implementationDetails}.
  bool SendResult(RemotingResult& result, int32_t kind, int32_t format, bool consoleFlag,
                  RemotingRequestContext* context) override;

  const RestTransportSettings& Settings() const { return settings_; }

  // The error answer {httpStatus, errorCode, message} in the context's
  // response format.
  void WriteError(HttpRequestContext& context, int32_t status, std::string_view errorCode,
                  std::string_view message, const HttpFieldMap& headers = {});
  void WriteEmptyResponse(HttpRequestContext& context, int32_t status,
                          const HttpFieldMap& headers);

 protected:
  // Copies the settings (normalising the paths and lower-casing the origins).
  void InitRestTransport(const RestTransportSettings& settings);

  // Steps of a request. The ones taking the owning pointer leave it null
  // when the context went to a submitted (or already answered) request.
  // False: the request ends here (its answer is written unless fallback).
  bool ResolveUri(HttpRequestContext& context);
  bool MatchRoute(HttpRequestContext& context);
  bool FindFunctionByPath(HttpRequestContext& context);
  // The access decision, the one place it is made: the pre-route hook,
  // then (unless the fallback takes the request) the response format and
  // the credentials. A preflight without valid credentials is refused too
  // (it never admits) and answered with AnswerStrangerPreflight. answer: a
  // refusal is answered (the hook's answer, 406, 401, that preflight
  // answer); else nothing is written. The caller it logs in counts for
  // this request only.
  bool JudgeAccess(HttpRequestContext& context, bool answer);
  // What DispatchRequest asks of a request before its body matters:
  // JudgeAccess, answering a refusal. False once the request is answered.
  // A transport that looks early dispatches through DispatchRequest, which
  // looks again (the password's digest is made once).
  bool PassesAccess(HttpRequestContext& context) { return JudgeAccess(context, true); }
  void DispatchRequest(std::unique_ptr<HttpRequestContext>& context);
  void RouteRequest(std::unique_ptr<HttpRequestContext>& context);
  void AnswerOptions(HttpRequestContext& context);
  // 204 to a preflight whose caller the access decision did not let in:
  // every method the transports take, whatever the route, so that it
  // tells nothing of which routes exist and a browser's preflight (sent
  // without credentials) still passes.
  void AnswerStrangerPreflight(HttpRequestContext& context);
  // Browsers send a preflight without credentials: one refused for want of
  // them gets AnswerStrangerPreflight. False, nothing written, for any
  // other request.
  bool AnswerRefusedPreflight(HttpRequestContext& context);
  void CallFunction(std::unique_ptr<HttpRequestContext>& context);
  void BindBody(std::unique_ptr<HttpRequestContext>& context);
  void BindTypedBody(std::unique_ptr<HttpRequestContext>& context);
  void BindMultipartBody(std::unique_ptr<HttpRequestContext>& context);
  void BindFormBody(std::unique_ptr<HttpRequestContext>& context);
  // Submits the request (function, route and prepared arguments set) with
  // the caller's credentials and the context.
  void SubmitCall(std::unique_ptr<HttpRequestContext>& context,
                  std::unique_ptr<RemotingRequest> request);
  // False after answering 406 (when answer).
  bool NegotiateResponseFormat(HttpRequestContext& context, bool answer);
  // JudgeAccess of a resolved head, made without an answer and leaving no
  // caller state: true when it passes and the caller may call its route, so
  // that the request runs once its body is read (a failure of the body
  // aside).
  bool HeadPassesAccess(HttpRequestContext& context);
  // A request whose body could not be read (413 and the like): answered
  // with that failure once JudgeAccess let it through, else with the
  // refusal.
  void AnswerBodyFailure(HttpRequestContext& context, int32_t status, std::string_view errorCode,
                         std::string_view message);
  // An OPTIONS request that no OPTIONS route takes: answered by
  // AnswerOptions, whatever its body.
  static bool IsPreflight(const HttpRequestContext& context);

  // The local port of the connection's socket (the outermost transport's
  // connection), for "alt-svc"; 0 when there is none.
  uint16_t LocalPort();

  // The status and headers of a call's result, the same for every protocol:
  // the result's own status, or when it has none 400 for a failure and the
  // default of its kind for a success (DefaultSuccessStatus); a status the
  // wire cannot carry becomes 500 (SendableStatus). The headers are
  // ResultResponseHeaders' for a body of bodyLength bytes, or a streamed one.
  HttpResponseData ResultHead(const HttpRequestContext& context, const RemotingResult& result,
                              size_t bodyLength, bool streamed);

  // What the shared response header helpers need.
  ResponseHeaderSettings& HeaderSettings() { return headerSettings_; }

  RestTransportSettings settings_;
  ResponseHeaderSettings headerSettings_;
  uint32_t contextType_ = StaticTypeId<HttpRequestContext>::kId;
  RestRouteTable routes_;

 private:
  // Logs the caller in by the request's credentials, or as the anonymous
  // caller; false when neither is accepted. No answer.
  bool LogsCallerIn(HttpRequestContext& context);
  // Records a route error for ResolveUri to answer.
  static void NoteRouteError(HttpRequestContext& context, int32_t status,
                             std::string_view errorCode, std::string_view message);
  // Answers the route error ResolveUri found.
  void WriteRouteError(HttpRequestContext& context);
  // Binds the non-body arguments from query (or the given form values), path
  // and headers; answers 400 and false on failure.
  bool BindNonBodyArguments(HttpRequestContext& context, const HttpFieldMap& query);
  // Converts context.arguments into the native pack and submits; answers 400
  // when conversion fails.
  void ConvertAndSubmit(std::unique_ptr<HttpRequestContext>& context);
};

// The context of an HTTP transport's request, or null.
HttpRequestContext* AsHttpRequestContext(RemotingRequestContext* context);

}  // namespace Kest
