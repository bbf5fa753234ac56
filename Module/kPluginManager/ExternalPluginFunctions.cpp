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
                          const BindingRegistry* registry) {
  if (reply.ok) {
    enum class Format { Json, Yaml, MsgPack } format = Format::Json;
    for (const auto& [name, value] : reply.headers) {
      if (strcasecmp(name.c_str(), "content-type") != 0) continue;
      if (StartsWithNoCase(value, "application/json")) {
        format = Format::Json;
      } else if (StartsWithNoCase(value, "text/x-yaml") ||
                 StartsWithNoCase(value, "application/x-yaml")) {
        format = Format::Yaml;
      } else if (StartsWithNoCase(value, "application/x-msgpack")) {
        format = Format::MsgPack;  // also "application/x-msgpack-ext"
      } else {
        continue;
      }
      break;
    }
    BindingResult parsed;
    if (format == Format::MsgPack) {
      uint32_t consumed = 0;
      ParseMessagePack(parsed, consumed, reinterpret_cast<const uint8_t*>(reply.body.data()),
                       static_cast<uint32_t>(reply.body.size()), kForwardedAnswerTreeBytes);
    } else {
      const std::string_view text(reply.body.c_str());
      parsed = format == Format::Yaml ? ParseYaml(text, kForwardedAnswerTreeBytes)
                                      : ParseJson(text, kForwardedAnswerTreeBytes);
    }
    bool converted = false;
    if (!parsed.Succeeded()) {
      SetError(out, parsed.GetErrorMessage());
    } else if (!ValueToPluginVariant(out.body, parsed.value, registry)) {
      SetError(out, "Out of memory converting the reply");
    } else {
      converted = true;
    }
    // An answer this host cannot read is no success of its own.
    out.httpStatus = converted ? reply.status : kUnreadableReplyStatus;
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
  FillExternalResponse(*out, reply, target.module->Registry());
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
