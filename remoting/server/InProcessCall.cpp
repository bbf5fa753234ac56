/*
 * Runs a registered function for a caller in the same process and hands the outcome back in C
 * records. CallRemotingFunction splits the path from the query and matches a route; BindCall then
 * fills one value per declared argument, RunBound converts and invokes them, and
 * ResultToPluginResponse copies the outcome into the caller's record. A binding failure skips
 * RunBound but takes the same way out, so error and success answers are built in one place. The
 * answer owns its copies and its body stream, and the caller gives them back through the release
 * callback.
 */
#include "remoting/server/InProcessCall.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/Memory.h"
#include "platform/Clock.h"
#include "remoting/binding/BuiltinTypes.h"
#include "remoting/binding/JsonReader.h"
#include "remoting/binding/MsgPackReader.h"
#include "remoting/binding/Registry.h"
#include "remoting/binding/YamlReader.h"
#include "remoting/server/RemotingServer.h"
#include "remoting/server/RestArgumentBinding.h"
#include "remoting/server/RestRegistration.h"
#include "remoting/server/RestRequestTarget.h"
#include "remoting/server/RestRoutes.h"
#include "remoting/server/RestTransport.h"

namespace Kest {

namespace {

// The content type of an answer that has none; never freed.
const char kNoContentType[] = "";

// Compares just the prefix, so parameters after a media type do not matter. The bytes go through
// unsigned char because std::tolower is undefined for negative values, which a signed char above
// 0x7F would give.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    const auto a = static_cast<unsigned char>(text[i]);
    const auto b = static_cast<unsigned char>(prefix[i]);
    if (std::tolower(a) != std::tolower(b)) return false;
  }
  return true;
}

// The view may lack a terminating NUL, so it is copied into a std::string before it goes to the C
// call.
void SetError(PluginResponse& out, std::string_view text, int32_t status) {
  PluginResponseSetError(&out, std::string(text).c_str());
  out.httpStatus = status;
}

bool HasTag(const FunctionDescription& function, std::string_view tag) {
  return std::find(function.tags.begin(), function.tags.end(), tag) != function.tags.end();
}

// The stream of a result, read by a plugin through its answer.
extern "C" uint8_t ReadResultStream(void* context, uint8_t* buffer, uint32_t* length,
                                    uint8_t* more) {
  // The plugin's flag is a byte and Read takes a bool, so more is converted on the way in and
  // again on the way out, also when the read fails.
  if (context == nullptr || length == nullptr || more == nullptr) return 0;
  bool moreBytes = *more != 0;
  const bool ok = static_cast<BodyStream*>(context)->Read(buffer, *length, moreBytes);
  *more = moreBytes ? 1 : 0;
  return ok ? 1 : 0;
}

// Ends the ownership that ResultToPluginResponse passed to the plugin by releasing the stream into
// bodyContext. The context must not be read after this.
extern "C" void CloseResultStream(void* context) { delete static_cast<BodyStream*>(context); }

// Parses the call's body into target by its content type.
void ReadBody(BindingResult& status, BindingProperty& target, const PluginCall& call) {
  // A null content type counts as an empty one, which yields None and ends in the unsupported type
  // error below.
  const RemotingSerializedFormat format = RequestFormatFromContentType(
      call.contentType != nullptr ? std::string_view(call.contentType) : std::string_view());
  const auto* bytes = call.body;
  const uint32_t length = call.bodyLength;
  BindingResult parsed;
  switch (format) {
    case RemotingSerializedFormat::JSON:
    case RemotingSerializedFormat::YAML: {
      // A text up to its NUL, never past the given length.
      const char* text = reinterpret_cast<const char*>(bytes);
      const std::string body(text, strnlen(text, length));
      parsed = format == RemotingSerializedFormat::JSON ? ParseJson(body) : ParseYaml(body);
      break;
    }
    case RemotingSerializedFormat::MsgPack: {
      uint32_t consumed = 0;
      ParseMessagePack(parsed, consumed, bytes, length);
      // The body must be exactly one MessagePack value: with 10 bytes given and 7 consumed, the 3
      // left over turn a good parse into an error.
      if (parsed.Succeeded() && consumed < length) parsed.SetError(kExtraMessagePackText);
      break;
    }
    default:
      parsed.SetError(kUnsupportedBodyTypeText);
      break;
  }
  // On failure the message alone is passed on and target keeps what it had.
  if (!parsed.Succeeded()) {
    status.SetError(parsed.GetErrorMessage());
    return;
  }
  target = std::move(parsed.value);
}

// Binds the call's path parameters, query, headers, values and body to the
// function's arguments. Failures land in status.
void BindCall(BindingResult& status, std::vector<BindingProperty>& values, const PluginCall& call,
              const RouteMatch& match, std::string_view queryText) {
  // Sources are applied in a fixed order: path, query and headers first, then the call's own
  // arguments, then the body. A later source overwrites the slot an earlier one filled.
  const FunctionDescription& function = *match.function;
  RestValueList headers;
  // A header without a name is skipped; one without a value is bound as empty text.
  for (uint32_t i = 0; call.headers != nullptr && i < call.headerCount; ++i) {
    const PluginHeader& header = call.headers[i];
    if (header.name == nullptr) continue;
    headers.emplace_back(header.name, header.value != nullptr ? header.value : "");
  }
  RestValueList query;
  if (!queryText.empty()) {
    HttpFieldMap parsed;
    ParseQueryString(parsed, queryText);
    query.assign(parsed.begin(), parsed.end());
  }
  // There is one slot per declared argument from here on, so an index below
  // function.arguments.size() is also valid in values.
  values.resize(function.arguments.size());
  BindRestArguments(status, values, function, match.route, query, match.pathParameters, headers);
  if (!status.Succeeded()) return;

  // Unnamed arguments are placed after the path parameters: with 2 of those, the first call
  // argument goes to slot 2. The position counts named arguments too, so an unnamed one that
  // follows a named one lands in slot 3.
  const size_t pathCount = match.pathParameters.size();
  for (uint32_t i = 0; call.arguments != nullptr && i < call.argumentCount; ++i) {
    const PluginNamedValue& named = call.arguments[i];
    // The argument count serves as "not found". It stays for an unknown name as well as for a
    // position past the end, and one check below handles both.
    size_t index = function.arguments.size();
    std::string label;
    if (named.name != nullptr) {
      label = named.name;
      for (size_t a = 0; a < function.arguments.size(); ++a) {
        if (function.arguments[a].name == label) index = a;
      }
    } else {
      const size_t position = i + pathCount;
      label = std::to_string(position);
      if (position < function.arguments.size()) index = position;
    }
    if (index >= function.arguments.size()) {
      status.SetError("Unknown argument '" + label + "' for '" + function.name + "'.");
      return;
    }
    PluginValueResultOwner error;
    if (!PluginVariantToValue(error.Get(), values[index], named.value,
                              function.arguments[index].name.c_str())) {
      status.SetError(error.ErrorText());
      return;
    }
  }

  // The body needs a route, since the route's argument locations tell which argument it belongs
  // to.
  if (call.body == nullptr || match.route == nullptr) return;
  const RestRouteFields fields = match.route->Snapshot();
  // The two lists may differ in length, so the loop stops at the shorter. The first argument
  // located in the body takes the whole of it, and the search ends there.
  for (size_t a = 0; a < fields.argumentLocations.size() && a < values.size(); ++a) {
    if (fields.argumentLocations[a] != ArgumentLocation::Body) continue;
    ReadBody(status, values[a], call);
    return;
  }
}

// Runs the bound function with values and a context made from the call.
void RunBound(RemotingResult& result, BindingRegistry* registry, const PluginCall& call,
              const RouteMatch& match, std::vector<BindingProperty>& values) {
  // A route's own binding is preferred and can receive a request context; without one the
  // function's general binding runs with a null context.
  const FunctionDescription& function = *match.function;
  std::vector<const BindingProperty*> pointers;
  pointers.reserve(values.size());
  // The pointers lead into values, which therefore must not be resized until the call is over.
  for (const BindingProperty& value : values) pointers.push_back(&value);

  const RestFunctionBinding* binding =
      match.route != nullptr ? match.route->binding.get() : nullptr;
  if (binding == nullptr) {
    // A function with no binding at all cannot run and is answered like a path that matched
    // nothing.
    if (function.binding == nullptr) {
      result.SetError(kInvalidFunctionText);
      result.http.status = kInvalidFunctionStatus;
      return;
    }
    BindingResult status;
    // The tuple is destroyed whether or not the conversion succeeded, so both outcomes pass
    // through the same cleanup.
    void* tuple = function.binding->ConvertArguments(status, pointers, 0);
    if (status.Succeeded()) function.binding->Invoke(status, tuple, nullptr);
    function.binding->DestroyArguments(tuple);
    result = std::move(status);
    return;
  }

  BindingResult status;
  // The pack belongs to this method: it is freed here on failure and after Invoke on success.
  void* pack = binding->PrepareArguments(status, pointers, 0);
  if (!status.Succeeded()) {
    binding->FreeArguments(pack);
    result = std::move(status);
    return;
  }
  // The context is built just for functions that accept one of the two types tested below; others
  // get null.
  const uint32_t accepted = binding->GetContextType().id;
  std::unique_ptr<HttpRequestContext> context;
  if (accepted == CallContextStaticType().id ||
      accepted == StaticTypeId<HttpRequestContext>::kId) {
    context = std::make_unique<HttpRequestContext>();
    context->connectionId = call.connectionId;
    context->startTicks = static_cast<int64_t>(Platform::GetSystemTimeAsFileTime() -
                                               Platform::kFileTimeOfUnixEpoch);
    context->target = call.path != nullptr ? call.path : "";
    // The binding's own registry goes before the caller's. The cast leaves server null when that
    // registry is not a RemotingServer.
    BindingRegistry* functionRegistry = binding->Registry() != nullptr ? binding->Registry()
                                                                       : registry;
    context->server = dynamic_cast<RemotingServer*>(functionRegistry);
    context->method = HttpMethodFromCode(static_cast<uint32_t>(call.method));
    if (context->method == static_cast<uint32_t>(HttpMethod::Other) && call.methodText != nullptr) {
      context->methodText = call.methodText;
    }
    for (uint32_t i = 0; call.headers != nullptr && i < call.headerCount; ++i) {
      const PluginHeader& header = call.headers[i];
      if (header.name == nullptr) continue;
      // When a name is repeated, the later header replaces the earlier one.
      context->headers.insert_or_assign(header.name, header.value != nullptr ? header.value : "");
    }
    context->function = match.function;
    context->route = match.route;
    context->pathParameters = match.pathParameters;
  }
  // The context is destroyed when this method returns, so the function must not keep a pointer to
  // it.
  binding->Invoke(result, context.get(), pack);
  binding->FreeArguments(pack);
}

}  // namespace

// As prefixes are compared, "application/json; charset=utf-8" is JSON, and so is
// "application/json-patch+json". An empty type gives None.
RemotingSerializedFormat RequestFormatFromContentType(std::string_view contentType) {
  if (StartsWithNoCase(contentType, "application/x-msgpack")) {
    return RemotingSerializedFormat::MsgPack;
  }
  if (StartsWithNoCase(contentType, "application/json") ||
      StartsWithNoCase(contentType, "application/vnd.api+json")) {
    return RemotingSerializedFormat::JSON;
  }
  if (StartsWithNoCase(contentType, "application/x-yaml")) return RemotingSerializedFormat::YAML;
  return RemotingSerializedFormat::None;
}

void CallBuiltinFunction(BindingRegistry& registry, PluginResponse& out,
                         std::string_view functionName) {
  if (functionName != "Help") {
    SetError(out, kUnsupportedBuiltinText, kBuiltinErrorStatus);
    return;
  }
  // Takes the description type from the table's mapped pointer, so one lambda serves functions,
  // types and events. Sorting by name makes the output independent of the table's iteration order.
  auto sorted = [](const auto& table) {
    using Description = std::remove_pointer_t<typename std::remove_cvref_t<
        decltype(table)>::mapped_type>;
    std::vector<const Description*> list;
    list.reserve(table.size());
    for (const auto& [name, description] : table) list.push_back(description);
    std::sort(list.begin(), list.end(),
              [](const Description* a, const Description* b) { return a->name < b->name; });
    return list;
  };
  BindingProperty description;
  DescribeApi(description, sorted(registry.GetFunctions()), sorted(registry.GetTypes()),
              sorted(registry.GetEvents()), BindingHelpFormat::Full);
  // A failed conversion is reported as lack of memory, with the builtin error status.
  if (!ValueToPluginVariant(out.body, description, &registry)) {
    SetError(out, "Out of memory describing the API", kBuiltinErrorStatus);
  }
}

// Pointers in out are overwritten without being freed, so out must be empty on entry;
// CallRemotingFunction sees to that.
void ResultToPluginResponse(PluginResponse& out, RemotingResult& result,
                            const BindingRegistry* registry) {
  if (!result.Succeeded()) {
    out.errorText = CopyPluginText(result.status.GetErrorMessage());
    // The flag follows the copy: if copying failed there is no text to free and it stays 0.
    out.errorOwned = out.errorText != nullptr ? 1 : 0;
  } else {
    ValueToPluginVariant(out.body, result.status.value, registry);
  }
  const RemotingResult::ExplicitFormat format = result.Format();
  out.hasFormat = format.set ? 1 : 0;
  // Codes outside 1 to 3 become 0: an explicit format of 7 leaves hasFormat at 1 and format at 0.
  out.format = format.format >= 1 && format.format <= 3 ? format.format : 0;
  out.httpStatus = result.http.status;

  // The static empty text stands in first, so contentType is not null when the header is absent or
  // its copy fails.
  out.contentType = kNoContentType;
  const auto type = result.http.headers.find("content-type");
  if (type != result.http.headers.end()) {
    char* copy = CopyPluginText(type->second);
    if (copy != nullptr) out.contentType = copy;
  }
  const auto count = static_cast<uint32_t>(result.http.headers.size());
  if (count != 0) {
    out.headers = static_cast<PluginHeader*>(AllocateZeroed(count, sizeof(PluginHeader)));
    if (out.headers != nullptr) {
      // The count is set once the array exists, so a reader does not walk a null array.
      // "content-type" is among these headers too, besides its own field.
      out.headerCount = count;
      uint32_t i = 0;
      for (const auto& [name, value] : result.http.headers) {
        out.headers[i].name = CopyPluginText(name);
        out.headers[i].value = CopyPluginText(value);
        ++i;
      }
    }
  }
  if (result.stream != nullptr) {
    // The size is read before release() empties result.stream. From then on closeBody is what
    // destroys the stream.
    out.bodySize = result.stream->Size();
    out.bodyContext = result.stream.release();
    out.readBody = &ReadResultStream;
    out.closeBody = &CloseResultStream;
  }
}

void CallRemotingFunction(BindingRegistry* registry, PluginResponse* out, const PluginCall* call,
                          const RestRouteTable& routes) {
  FreePluginResponse(out);
  // Set before the first early return, so an error answer is released the same way as a result.
  out->release = &FreePluginResponse;

  const std::string_view target = call->path != nullptr ? call->path : "";
  const size_t mark = target.find('?');
  // Without a '?' mark is npos and the whole target is the path; "/items?a=1" gives "/items" and
  // "a=1". Both views point into the call's path and last as long as it does.
  const std::string_view path = target.substr(0, mark);
  const std::string_view queryText =
      mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);

  RouteMatch match;
  match.method = static_cast<HttpMethod>(HttpMethodFromCode(static_cast<uint32_t>(call->method)));
  if (match.method == HttpMethod::Other && call->methodText != nullptr) {
    match.methodText = call->methodText;
  }
  match.path = path;
  if (!routes.Match(match, false) || match.function == nullptr) {
    SetError(*out, kInvalidFunctionText, kInvalidFunctionStatus);
    return;
  }
  // Without a registry there is nothing to describe, so a tagged function then goes on as an
  // ordinary one.
  if (registry != nullptr && HasTag(*match.function, "$builtin")) {
    CallBuiltinFunction(*registry, *out, match.function->name);
    return;
  }

  BindingResult status;
  std::vector<BindingProperty> values;
  BindCall(status, values, *call, match, queryText);
  RemotingResult result;
  if (!status.Succeeded()) {
    result = std::move(status);
  } else {
    RunBound(result, registry, *call, match, values);
  }
  // The value is converted against the registry of the route's binding when it has one, the same
  // choice RunBound makes for the context's server.
  const BindingRegistry* functionRegistry = registry;
  if (match.route != nullptr && match.route->binding != nullptr &&
      match.route->binding->Registry() != nullptr) {
    functionRegistry = match.route->binding->Registry();
  }
  ResultToPluginResponse(*out, result, functionRegistry);
}

void FireRemotingEvent(BindingRegistry& registry, const PluginEvent* event) {
  if (event == nullptr || event->name == nullptr) return;
  const EventDescription* description = registry.FindEvent(event->name);
  if (description == nullptr) return;
  // Takes the conversion's error text, which is dropped with it, as firing an event has no answer
  // to carry it.
  PluginValueResultOwner error;
  BindingProperty payload;
  if (!PluginVariantToValue(error.Get(), payload, event->payload, "<event>")) return;
  registry.DispatchEvent(*description, payload, event->target);
}

}  // namespace Kest
