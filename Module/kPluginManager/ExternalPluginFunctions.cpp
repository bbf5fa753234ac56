// Functions of externally served plugins: the document's operations
// registered as plugin functions whose handler forwards each call to the
// external host over HTTPS.
#include "Module/kPluginManager/ExternalPluginFunctions.h"

#include <strings.h>

#include <array>

#include "Module/kPluginManager/PluginHttpBridge.h"
#include "Module/kPluginManager/PluginLog.h"
#include "Module/kPluginManager/PluginManagerAppModule.h"
#include "foundation/Base64.h"
#include "kClient/core/ModuleHost.h"
#include "remoting/binding/JsonReader.h"
#include "remoting/binding/JsonWriter.h"
#include "remoting/binding/MsgPackReader.h"
#include "remoting/binding/PluginValues.h"
#include "remoting/binding/ReaderLimits.h"
#include "remoting/binding/YamlReader.h"
#include "remoting/server/AnswerBudget.h"
#include "remoting/server/PluginApiTables.h"
#include "remoting/server/RemotingServer.h"
#include "remoting/server/RestRoutes.h"

namespace Kest::Client {
namespace {

constexpr int32_t kForwardTimeoutSeconds = 5;
// The status of a successful reply whose body does not parse or convert.
constexpr int32_t kUnreadableReplyStatus = 502;
// The tree a reply is read into: as large as the pool of results waiting to
// be written holds (kHostResultTreeBytes), which the call's result joins;
// past it the reply is refused as it is read (502), before any copy.
constexpr size_t kForwardedAnswerTreeBytes = kHostResultTreeBytes;
// The least a counted reply is first read within.
constexpr size_t kFirstTreeStep = size_t{1} << 20;

enum class ReplyFormat { Json, Yaml, MsgPack };

// Headers a forwarded call never passes on: this host's credentials, those
// that describe the incoming connection, and the hop-by-hop ones.
bool IsDroppedHeader(std::string_view name) {
  static constexpr std::array<std::string_view, 12> kDropped = {
      "authorization", "proxy-authorization", "cookie",
      "host",          "content-length",      "connection",
      "keep-alive",    "proxy-connection",    "te",
      "trailer",       "transfer-encoding",   "upgrade"};
  if (name.starts_with(":")) return true;
  for (std::string_view dropped : kDropped) {
    if (name.size() == dropped.size() &&
        strncasecmp(name.data(), dropped.data(), dropped.size()) == 0) {
      return true;
    }
  }
  return false;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

std::string_view Text(const char* text) { return text != nullptr ? text : ""; }

void SetError(PluginResponse& out, std::string_view text) {
  out.errorText = CopyPluginText(text);
  out.errorOwned = 1;
}

// The format the reply's content type names; JSON when none does.
ReplyFormat FormatOf(const HttpClient::HeaderList& headers) {
  for (const auto& [name, value] : headers) {
    if (strcasecmp(name.c_str(), "content-type") != 0) continue;
    if (StartsWithNoCase(value, "application/json")) return ReplyFormat::Json;
    if (StartsWithNoCase(value, "text/x-yaml") || StartsWithNoCase(value, "application/x-yaml")) {
      return ReplyFormat::Yaml;
    }
    // Also "application/x-msgpack-ext".
    if (StartsWithNoCase(value, "application/x-msgpack")) return ReplyFormat::MsgPack;
  }
  return ReplyFormat::Json;
}

BindingResult Read(ReplyFormat format, const std::string& body, size_t maxTreeBytes) {
  BindingResult parsed;
  if (format == ReplyFormat::MsgPack) {
    uint32_t consumed = 0;
    ParseMessagePack(parsed, consumed, reinterpret_cast<const uint8_t*>(body.data()),
                     static_cast<uint32_t>(body.size()), maxTreeBytes);
    return parsed;
  }
  const std::string_view text(body.c_str());
  return format == ReplyFormat::Yaml ? ParseYaml(text, maxTreeBytes)
                                     : ParseJson(text, maxTreeBytes);
}

// Reads body within what share takes of its pool before the reader may use
// it: four times the body (kFirstTreeStep at the least), twice as much each
// time the tree passes it, up to kForwardedAnswerTreeBytes. The share keeps
// only the tree's bytes of a reply read whole. busy: the pool had not the
// room of a step.
BindingResult ReadCounted(ReplyFormat format, const std::string& body,
                          const std::shared_ptr<ResultTreePool>& pool, ResultTreeShare& share,
                          bool& busy) {
  size_t step = std::min(kForwardedAnswerTreeBytes, std::max(kFirstTreeStep, 4 * body.size()));
  for (;;) {
    if (!share.Take(pool, step - share.Bytes())) {
      busy = true;
      return {};
    }
    BindingResult parsed = Read(format, body, step);
    if (parsed.Succeeded()) {
      const size_t tree = parsed.value.TreeBytes();
      if (tree < share.Bytes()) share.Give(share.Bytes() - tree);
      return parsed;
    }
    if (step == kForwardedAnswerTreeBytes || !IsTreeBoundFailure(parsed.GetErrorMessage())) {
      return parsed;
    }
    step = std::min(kForwardedAnswerTreeBytes, 2 * step);
  }
}

// The release of an answer whose share of the pool rides in bodyContext (it
// streams no body): gives the share back, then frees the record.
void KEST_PLUGIN_CALL ReleaseCountedResponse(PluginResponse* response) {
  if (response == nullptr) return;
  if (response->readBody == nullptr) delete static_cast<ResultTreeShare*>(response->bodyContext);
  FreePluginResponse(response);
}

}  // namespace

bool BuildExternalRequest(const ExternalCallTarget& target, const PluginCall& call,
                          const std::string& baseUri,
                          const std::vector<std::pair<std::string, std::string>>& hostHeaders,
                          HttpClient::Request& out, std::string& error) {
  out.method = call.method == kPluginMethodOther && call.methodText != nullptr
                   ? std::string(call.methodText)
                   : std::string(HttpMethodName(static_cast<HttpMethod>(call.method)));
  std::string contentType = call.contentType != nullptr ? call.contentType : "application/json";
  std::string query;
  std::string body;
  HttpClient::HeaderList argumentHeaders;
  const size_t count = std::min<size_t>(call.argumentCount, target.arguments.size());
  for (size_t i = 0; i < count; ++i) {
    const auto& [name, location] = target.arguments[i];
    // A path argument is already in the path; an absent one (null) is not
    // sent, as "null" is no value of a typed parameter.
    if (location == kExternalArgumentPath || call.arguments[i].value.type == kPluginVariantNull) {
      continue;
    }
    PluginValueResultOwner conversion;
    BindingProperty value;
    if (!PluginVariantToValue(conversion.Get(), value, call.arguments[i].value, name.c_str())) {
      error = std::string(conversion.ErrorText());
      return false;
    }
    std::string json = WriteJson(value, nullptr, nullptr);
    switch (location) {
      case kExternalArgumentForm:
        if (!body.empty()) body += '&';
        body += UrlEncode(name, true) + "=" + UrlEncode(json, true);
        if (contentType.empty()) contentType = "application/x-www-form-urlencoded";
        break;
      case kExternalArgumentHeader:
        argumentHeaders.emplace_back(name, std::move(json));
        break;
      case kExternalArgumentBody:
        body = std::move(json);
        break;
      default:
        if (!query.empty()) query += '&';
        query += UrlEncode(name, true) + "=" + UrlEncode(json, true);
        break;
    }
  }
  // The path's own query already arrived as bound arguments.
  const std::string_view path = Text(call.path);
  out.url = baseUri + std::string(path.substr(0, path.find('?')));
  if (!query.empty()) out.url += "?" + query;
  out.headers.clear();
  if (!contentType.empty()) out.headers.emplace_back("content-type", contentType);
  for (uint32_t i = 0; call.headers != nullptr && i < call.headerCount; ++i) {
    const std::string_view name = Text(call.headers[i].name);
    if (IsDroppedHeader(name)) continue;
    out.headers.emplace_back(std::string(name), std::string(Text(call.headers[i].value)));
  }
  for (auto& header : argumentHeaders) out.headers.push_back(std::move(header));
  for (const auto& header : hostHeaders) out.headers.push_back(header);
  if (call.body != nullptr && call.bodyLength != 0) {
    body.assign(reinterpret_cast<const char*>(call.body), call.bodyLength);
  }
  out.body = std::move(body);
  out.timeoutSeconds = kForwardTimeoutSeconds;
  return true;
}

void FillExternalResponse(PluginResponse& out, const HttpClient::Response& reply,
                          const BindingRegistry* registry,
                          const std::shared_ptr<ResultTreePool>& pool) {
  if (reply.ok) {
    const ReplyFormat format = FormatOf(reply.headers);
    // Declared before the tree, so that it is given back after the tree goes.
    auto share = std::make_unique<ResultTreeShare>();
    bool busy = false;
    BindingResult parsed = pool == nullptr ? Read(format, reply.body, kForwardedAnswerTreeBytes)
                                           : ReadCounted(format, reply.body, pool, *share, busy);
    // The copy is taken before it is made (whether it fits or not when the
    // pool holds nothing else, as the one result kept past its bound); the
    // tree's bytes stay taken for the result the host makes from the copy.
    if (!busy && parsed.Succeeded() && pool != nullptr) {
      const size_t copy = PluginVariantBytes(parsed.value, registry);
      if (pool->Held() == share->Bytes()) {
        share->TakeAnyway(pool, copy);
      } else {
        busy = !share->Take(pool, copy);
      }
    }
    bool converted = false;
    if (busy) {
      SetError(out, kResultPoolBusyMessage);
    } else if (!parsed.Succeeded()) {
      SetError(out, parsed.GetErrorMessage());
    } else if (!ValueToPluginVariant(out.body, parsed.value, registry)) {
      SetError(out, "Out of memory converting the reply");
    } else {
      converted = true;
    }
    // An answer this host cannot read is no success of its own.
    out.httpStatus = converted ? reply.status
                     : busy    ? kResultPoolBusyStatus
                               : kUnreadableReplyStatus;
    if (converted && share->Bytes() != 0) {
      out.bodyContext = share.release();
      out.release = ReleaseCountedResponse;
    }
  } else {
    SetError(out, reply.error.empty() ? std::string_view("Request failed") : reply.error);
    out.httpStatus = reply.status;
  }
  // The external host's CORS headers name its own origin; this host's apply.
  HttpClient::HeaderList headers;
  headers.reserve(reply.headers.size());
  for (const auto& header : reply.headers) {
    if (!StartsWithNoCase(header.first, "access-control-")) headers.push_back(header);
  }
  uint32_t count = 0;  // the record is packed: no reference into it
  out.headers = CopyPluginHeaders(headers, count);
  out.headerCount = count;
}

void KEST_PLUGIN_CALL ForwardExternalOperation(PluginResponse* out, const PluginCall* call) {
  if (out == nullptr) return;
  FreePluginResponse(out);
  out->release = FreePluginResponse;
  if (call == nullptr || call->userData == nullptr) return;
  const auto& target = *static_cast<const ExternalCallTarget*>(call->userData);
  const ExternalPluginHost* host = target.binding->description.externalHost;
  if (host == nullptr) return;
  HttpClient::Request request;
  std::string error;
  if (!BuildExternalRequest(target, *call, host->uri, BuildExternalHostHeaders(*host), request,
                            error)) {
    SetError(*out, error);
    out->httpStatus = 500;
    return;
  }
  HttpClient::Request logged;
  logged.url = request.url;
  const HttpClient::Response reply = target.module->SendAndWaitForReply(std::move(request));
  if (!reply.ok) LogSslFailureCertificates(logged, reply);
  const RemotingServer* server = target.module->GetRemotingServer();
  FillExternalResponse(*out, reply, target.module->Registry(),
                       server != nullptr ? server->SharedResultTrees() : nullptr);
}

void PluginManagerAppModule::RegisterExternalPluginApi(PluginBinding& binding) {
  ExternalPluginHost* host = binding.description.externalHost;
  RemotingServer* server = GetRemotingServer();
  if (host == nullptr || server == nullptr) return;
  std::vector<ExternalOperation> operations =
      ExternalPluginOperations(*host, binding.Name().shortName);
  std::vector<const FunctionDescription*> functions;
  std::vector<const RestRoute*> routes;
  functions.reserve(operations.size());
  routes.reserve(operations.size());
  for (const ExternalOperation& operation : operations) {
    functions.push_back(operation.function.get());
    routes.push_back(operation.route.get());
  }
  std::vector<const TypeDescription*> types;
  types.reserve(host->types.size());
  for (const auto& type : host->types) types.push_back(type.get());
  // One record per route, in the operations' order; the export owns them.
  PluginApiExport table;
  table.Build(routes, functions, types, {});
  auto* record = const_cast<PluginFunctionRecord*>(table.Table().functions);
  for (size_t i = 0; i < operations.size() && record != nullptr;
       ++i, record = const_cast<PluginFunctionRecord*>(record->next)) {
    const ExternalOperation& operation = operations[i];
    auto target = std::make_unique<ExternalCallTarget>();
    target->module = this;
    target->binding = &binding;
    for (size_t a = 0; a < operation.locations.size(); ++a) {
      target->arguments.emplace_back(operation.function->arguments[a].name, operation.locations[a]);
    }
    record->handler = &ForwardExternalOperation;
    record->userData = target.get();
    const std::string key =
        (operation.method == kPluginMethodOther
             ? operation.methodText
             : std::string(HttpMethodName(static_cast<HttpMethod>(operation.method)))) +
        " " + operation.path;
    binding.externalFunctions.insert_or_assign(key, std::move(target));
  }
  binding.bindingModule = RegisterPluginApi(
      *server, &table.Table(), [](std::string_view line) { PluginLog(kLogError, line); });
  server->NotifyChanged();
  Host().RefreshInProcessRoutes();
}

}  // namespace Kest::Client
