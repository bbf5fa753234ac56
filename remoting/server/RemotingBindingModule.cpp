/*
 * Turns a plugin's table of C records into functions and REST routes of the server, and carries
 * each call across that boundary. Registration checks the table, then adds types, events and
 * functions, giving every new function two bindings that share one Caller. On a call, the route's
 * binding lets the function's binding build the argument pack; the Caller turns the pack into
 * plugin values, runs the handler and converts its response into a result. The module, its Callers
 * and body streams share one CallGuard, which the module's destructor disables.
 */
#include "remoting/server/RemotingBindingModule.h"

#include <algorithm>
#include <cfloat>
#include <cstdint>
#include <utility>

#include "foundation/StringUtil.h"
#include "remoting/binding/Registry.h"
#include "remoting/server/PluginApiTables.h"
#include "remoting/server/RemotingServer.h"
#include "remoting/server/RestRegistration.h"
#include "remoting/server/RestRoutes.h"
#include "remoting/server/RestTransport.h"

namespace Kest {

namespace {

using ArgumentPack = std::vector<BindingProperty>;
using SharedCaller = std::shared_ptr<const RemotingBindingModule::Caller>;

// out = value in the form its argument's declared kind gives it.
void NormaliseArgument(BindingResult& status, BindingProperty& out, const BindingProperty& value,
                       const ArgumentDescription& argument) {
  const char* name = argument.name.c_str();
  const BindingTypeKind kind = argument.declaredType.kind;
  const char* typeName = BindingTypeKindName(kind);
  // Keeps the declared width as a range check alone: an Int8 argument must lie in -128..127 but is
  // stored as int64_t. out is written even when the conversion fails, so status has to be looked
  // at before the pack is used.
  auto signedWithin = [&](int64_t min, int64_t max) {
    int64_t number = 0;
    ValueToNativeSigned(status, number, value, name, min, max, typeName);
    out = number;
  };
  auto unsignedWithin = [&](uint64_t max) {
    uint64_t number = 0;
    ValueToNativeUnsigned(status, number, value, name, max, typeName);
    out = number;
  };
  switch (kind) {
    case BindingTypeKind::Bool: {
      bool flag = false;
      ConvertArgumentToBool(status, flag, value, name);
      out = flag;
      return;
    }
    case BindingTypeKind::Int8:
      return signedWithin(INT8_MIN, INT8_MAX);
    case BindingTypeKind::UInt8:
      return unsignedWithin(UINT8_MAX);
    case BindingTypeKind::Int16:
      return signedWithin(INT16_MIN, INT16_MAX);
    case BindingTypeKind::UInt16:
      return unsignedWithin(UINT16_MAX);
    case BindingTypeKind::Int32:
      return signedWithin(INT32_MIN, INT32_MAX);
    case BindingTypeKind::UInt32:
      return unsignedWithin(UINT32_MAX);
    case BindingTypeKind::Int64:
      return signedWithin(INT64_MIN, INT64_MAX);
    case BindingTypeKind::UInt64:
      return unsignedWithin(UINT64_MAX);
    case BindingTypeKind::Float:
    case BindingTypeKind::Double: {
      double number = 0;
      ValueToNativeDouble(status, number, value, name, -DBL_MAX, DBL_MAX, typeName);
      out = number;
      return;
    }
    // A number or a name is first converted to the enumerator's number, then mapped back to a
    // name, so the plugin sees one form. With Off = 0 and On = 1, both 1 and "On" arrive as "On".
    case BindingTypeKind::Enum: {
      const TypeDescription* type = argument.declaredType.type;
      // A type reference that did not resolve to a registered enum gives nothing to look up, so
      // the value passes through unchanged.
      if (type == nullptr || !type->isEnum) break;
      int32_t number = 0;
      ValueToNativeEnum(status, number, value, name, type);
      if (!status.Succeeded()) return;
      // Where several enumerators share a number, the first one met in values gives the name,
      // which may differ from the name the caller sent.
      for (const auto& [enumerator, entry] : type->values) {
        if (entry.value == number) {
          out = entry.name;
          return;
        }
      }
      // A number that the conversion accepts but that no enumerator carries stays a number.
      out = static_cast<int64_t>(number);
      return;
    }
    // Kinds without a case here are handed on as they came; no check against the declared type
    // takes place.
    default:
      break;
  }
  out = value;
}

// The registry's binding of a plugin function: the values themselves are
// the argument pack.
class PluginFunctionBinding final : public FunctionBinding {
 public:
  PluginFunctionBinding(FunctionDescription* description, BindingRegistry* registry,
                        SharedCaller caller)
      : FunctionBinding(description, registry), caller_(std::move(caller)) {}

  // Copies the values; those of scalar and enum arguments are checked and
  // normalised to their declared kind (texts of a query become numbers,
  // enum numbers and names become names). A missing required value fails.
  void* ConvertArguments(BindingResult& status, std::span<const BindingProperty* const> values,
                         int) const override {
    // The pack has one entry per declared argument, whatever the number of values. It is returned
    // even after a failure, so the caller owns it in either case and must release it through
    // DestroyArguments.
    auto* pack = new ArgumentPack(description_->arguments.size());
    for (size_t i = 0; i < pack->size() && status.Succeeded(); ++i) {
      const ArgumentDescription& argument = description_->arguments[i];
      const BindingProperty* value = i < values.size() ? values[i] : nullptr;
      if (value == nullptr || value->IsEmpty()) {
        // An argument whose declared kind is None may also be missing without failing the call.
        if (!argument.optional && argument.declaredType.kind != BindingTypeKind::None) {
          status.SetError(RequiredValueMessage(argument.name.c_str()));
        }
        // The entry stays a default BindingProperty, which keeps later arguments at their own
        // positions: with the second of three missing, the third is still entry 2.
        continue;
      }
      NormaliseArgument(status, (*pack)[i], *value, argument);
    }
    return pack;
  }

  // callContext must be null or point to a RemotingRequestContext, since the cast cannot check it.
  // Of the outcome just the status part, with value or error, is passed on; the HTTP status,
  // headers and any streamed body are dropped here.
  void Invoke(BindingResult& result, void* tuple, void* callContext) const override {
    if (tuple == nullptr) {
      result.SetError("Missing arguments");
      return;
    }
    RemotingResult outcome = (*caller_)(static_cast<RemotingRequestContext*>(callContext),
                                        *static_cast<ArgumentPack*>(tuple), registry_);
    result = std::move(outcome.status);
  }

  void DestroyArguments(void* tuple) const override { delete static_cast<ArgumentPack*>(tuple); }
  // The function's and the route's binding hold the same Caller, so both report the same address.
  const void* Callable() const override { return caller_.get(); }

 private:
  // Shared with the route's binding; the Caller lives until the last of its holders is gone.
  SharedCaller caller_;
};

// The route's binding: the same pack, with the request context.
class PluginRestBinding final : public RestFunctionBinding {
 public:
  PluginRestBinding(RestRoute* route, BindingRegistry* registry, SharedCaller caller)
      : RestFunctionBinding(route, registry), caller_(std::move(caller)) {}

  // Delegates to the function's binding so that REST and in-process calls check arguments alike.
  // Invoke and FreeArguments cast the result to ArgumentPack, so the function behind this route
  // must keep a binding that builds that type.
  void* PrepareArguments(BindingResult& status, std::span<const BindingProperty* const> values,
                         int flags) const override {
    const FunctionBinding* binding = route_->function->binding.get();
    return binding != nullptr ? binding->ConvertArguments(status, values, flags) : nullptr;
  }

  void Invoke(RemotingResult& out, RemotingRequestContext* context, void* pack) const override {
    // PrepareArguments gives null when the function has no binding.
    if (pack == nullptr) {
      out.SetError("Missing arguments");
      return;
    }
    out = (*caller_)(context, *static_cast<ArgumentPack*>(pack), registry_);
  }

  void FreeArguments(void* pack) const override { delete static_cast<ArgumentPack*>(pack); }
  const void* GetCallable() const override { return caller_.get(); }
  const StaticType& GetContextType() const override { return CallContextStaticType(); }

 private:
  SharedCaller caller_;
};

// Codes outside 1..8 become None rather than being cast to a value the enum does not name; 9 and
// -1 both give None.
HttpMethod RouteMethod(int32_t code) {
  return code >= 1 && code <= 8 ? static_cast<HttpMethod>(code) : HttpMethod::None;
}

// Codes outside 1..5 fall back to Automatic, so an unknown location does not refuse the function.
ArgumentLocation LocationOfCode(int32_t code) {
  return code >= 1 && code <= 5 ? static_cast<ArgumentLocation>(code) : ArgumentLocation::Automatic;
}

}  // namespace

// argumentNames must be in declaration order: the name at index i is paired with the value at
// index i of each call.
RemotingBindingModule::Caller::Caller(void* userData, PluginFunctionHandler handler,
                                      std::vector<std::string> argumentNames,
                                      std::shared_ptr<CallGuard> state)
    : userData_(userData),
      handler_(handler),
      argumentNames_(std::move(argumentNames)),
      state_(std::move(state)) {}

// Builds a PluginCall out of borrowed pointers, runs the handler and copies its response into the
// result. The names, path, method text and headers point into this Caller, the context and locals,
// so they are good for the duration of the handler call.
RemotingResult RemotingBindingModule::Caller::operator()(RemotingRequestContext* context,
                                                         const std::vector<BindingProperty>& values,
                                                         const BindingRegistry* registry) const {
  RemotingResult result;
  // Declared before the argument and response owners, hence destroyed after them: the module's
  // destructor cannot get past its wait until they are released too.
  CallGuard::Scope scope(*state_);
  if (!scope.Active() || handler_ == nullptr) {
    result.SetError(kFunctionUnavailableText);
    result.http.status = kFunctionUnavailableStatus;
    return result;
  }

  PluginNamedValueListOwner arguments;
  std::vector<PluginNamedValue>& list = arguments.Get();
  // Pairs values with names up to the shorter list, so three values with two names pass two.
  // Entries start zeroed, which leaves those not yet converted empty if the loop below returns
  // early.
  list.resize(std::min(values.size(), argumentNames_.size()), PluginNamedValue{});
  for (size_t i = 0; i < list.size(); ++i) {
    list[i].name = argumentNames_[i].c_str();
    if (!ValueToPluginVariant(list[i].value, values[i], registry)) {
      result.SetError("Out of memory passing the arguments");
      return result;
    }
  }

  // Headers of HTTP requests only; borrowed from the context.
  std::vector<PluginHeader> headers;
  if (const HttpRequestContext* http = AsHttpRequestContext(context)) {
    headers.reserve(http->headers.size());
    for (const auto& [name, value] : http->headers)
      headers.push_back({name.c_str(), value.c_str()});
  }

  PluginCall call{};
  if (context != nullptr) {
    // The method code must fit the ABI's 0..8; anything above 8 is passed as 0.
    call.method = static_cast<int32_t>(context->method <= 8 ? context->method : 0);
    call.path = context->target.c_str();
    call.connectionId = context->connectionId;
    call.methodText = context->methodText.c_str();
  } else {
    // Without a context the path is an empty text rather than null; the other request fields stay
    // zero from the initialiser.
    call.path = "";
  }
  // An empty list is passed as null with a count of 0, here and for the headers.
  call.arguments = list.empty() ? nullptr : list.data();
  call.argumentCount = static_cast<uint32_t>(list.size());
  call.userData = userData_;
  call.headers = headers.empty() ? nullptr : headers.data();
  call.headerCount = static_cast<uint32_t>(headers.size());

  PluginResponseOwner response;
  // The handler returns nothing; success, error and body are all read from the response it fills.
  handler_(&response.Get(), &call);
  PluginResponseToResult(result, response.Get(), state_);
  return result;
}

// The guard is shared because functions stay registered after the module is gone, and their
// Callers still have to ask it whether they may run.
RemotingBindingModule::RemotingBindingModule() : state_(std::make_shared<CallGuard>()) {}

RemotingBindingModule::~RemotingBindingModule() { state_->Disable(); }

PluginBodyStream::PluginBodyStream(PluginReadBodyFunction read, PluginCloseBodyFunction close,
                                   uint64_t size, void* context, std::shared_ptr<CallGuard> state)
    : read_(read, context, close, std::move(state)), size_(size) {}

// length is the buffer's room on entry and the bytes read on return. On failure length and more
// keep their entry values, since the plugin writes to local copies first.
bool PluginBodyStream::Read(uint8_t* buffer, uint32_t& length, bool& more) {
  const uint32_t room = length;
  uint32_t count = room;
  uint8_t moreByte = more ? 1 : 0;
  if (!read_.Call(buffer, &count, &moreByte)) return false;
  // A reader that claims more than it was given room for has overrun the
  // buffer or lies: nothing of it is used.
  if (count > room) return false;
  // A count of 0 with more still set is passed on as a successful read.
  length = count;
  more = moreByte != 0;
  return true;
}

std::string PluginTableRefusalText(std::string_view reason) {
  return "Refused the plugin's API table: " + std::string(reason) + ".";
}

std::unique_ptr<RemotingBindingModule> RegisterPluginApi(
    RemotingServer& server, const PluginApiTable* table,
    const std::function<void(std::string_view)>& log) {
  // The module exists before the check so that a refusal can be returned in it; callers look at
  // Refusal() to tell the cases apart.
  auto module = std::make_unique<RemotingBindingModule>();
  std::string refusal = CheckPluginApiTable(table);
  if (!refusal.empty()) {
    if (log) log(PluginTableRefusalText(refusal));
    module->refusal_ = std::move(refusal);
    return module;
  }
  // The check accepts a null table as an empty one, so null has to be caught here before the table
  // is dereferenced.
  if (table == nullptr) return module;
  // Types go first because function records resolve their type references against the registry.
  // Were functions registered earlier, an enum argument would keep a null type and its values
  // would pass unnormalised.
  RegisterPluginTypes(server, *table);
  RegisterPluginEvents(server, *table);
  RegisterPluginFunctions(server, *module, *table);
  return module;
}

void RegisterPluginFunctions(RemotingServer& server, RemotingBindingModule& module,
                             const PluginApiTable& table) {
  const PluginFunctionRecord* record = table.functions;
  for (uint32_t i = 0; i < table.functionCount && record != nullptr; ++i, record = record->next) {
    // The first holder of a name keeps it, be it the server or an earlier record of this table; a
    // later record with that name is skipped whole.
    if (server.HasFunction(record->name)) continue;
    FunctionDescription* function = server.AddFunction(record->name, record->argumentCount);
    if (function == nullptr) continue;

    std::vector<std::string> names;
    names.reserve(record->argumentCount);
    const PluginArgumentRecord* argument = record->arguments;
    // The walk follows next without a null test, relying on the table check having refused lists
    // that end before their count.
    for (uint32_t a = 0; a < record->argumentCount; ++a, argument = argument->next) {
      // Packed fields are copied out before they are passed on.
      const char* name = argument->name;
      names.emplace_back(name);
    }
    void* userData = record->userData;
    const PluginFunctionHandler handler = record->handler;
    // One Caller serves both bindings. It holds the names as copies and the module's guard, so the
    // table's argument texts are not needed after registration.
    auto caller = std::make_shared<const RemotingBindingModule::Caller>(
        userData, handler, std::move(names), module.State());
    function->binding = std::make_unique<PluginFunctionBinding>(function, &server, caller);

    RestRoute* route = server.GetOrAddRestRoute(function);
    {
      std::lock_guard lock(route->fieldsMutex);
      route->binding = std::make_unique<PluginRestBinding>(route, &server, caller);
    }
    FunctionDefinition definition(FunctionBuilder(function, false), route, false, &server);
    RegisterPluginFunction(definition, *record, server);
  }
  // Called once after the whole list rather than per function.
  server.NotifyChanged();
}

// Reads argument and location lists without null tests, so the record must come from a checked
// table and function.arguments must have been sized from this record's argumentCount.
void RegisterPluginFunction(FunctionDefinition& definition, const PluginFunctionRecord& record,
                            const BindingRegistry& types) {
  FunctionDescription& function = *definition.Function();
  RestRoute& route = *definition.Route();

  // Privilege and identities first: transports read them without a lock.
  route.privilege = record.privilege;
  const PluginIdentityList* list = record.identityLists;
  for (uint32_t i = 0; i < record.identityListCount && list != nullptr; ++i, list = list->next) {
    std::vector<std::string>& names = route.requiredIdentities.emplace_back();
    names.reserve(list->count);
    for (uint32_t n = 0; n < list->count; ++n) names.emplace_back(list->names[n]);
  }

  function.threadSafe = record.threadSafe != 0;
  // A null text leaves what the description already holds, unlike an argument's description below,
  // which becomes empty.
  if (record.nameSpace != nullptr) function.nameSpace = record.nameSpace;
  if (record.description != nullptr) function.description = record.description;
  if (record.usage != nullptr) function.usage = record.usage;

  // Collected outside the lock and moved into the route at the end, so fieldsMutex is held just
  // for the assignments.
  std::vector<ArgumentLocation> locations(function.arguments.size());
  const PluginArgumentRecord* argument = record.arguments;
  const PluginArgumentLocation* location = record.argumentLocations;
  for (size_t a = 0; a < function.arguments.size(); ++a) {
    ArgumentDescription& out = function.arguments[a];
    out.name = argument->name;
    // The hash is derived from the name and has to be set anew whenever the name changes.
    out.nameHash = BindingTextHash(out.name);
    out.description = argument->description != nullptr ? argument->description : "";
    out.optional = argument->optional != 0;
    // Declared and shown (help, API documents) alike: there is no native type.
    out.declaredType = ResolvePluginTypeRef(argument->type, types);
    out.type = out.declaredType;
    out.owner = &function;
    locations[a] = LocationOfCode(location->location);
    argument = argument->next;
    location = location->next;
  }
  function.returnType = ResolvePluginTypeRef(record.returnType, types);

  function.tags.emplace_back(kRemotingBindingModuleTag);
  for (uint32_t t = 0; t < record.tagCount; ++t) function.tags.emplace_back(record.tags[t]);

  std::lock_guard lock(route.fieldsMutex);
  route.fields.path = record.path != nullptr ? record.path : "";
  route.fields.method = RouteMethod(record.method);
  // Cleared first, so a route that already existed does not keep an earlier custom text. The
  // record's text is taken up for method Other alone; with GET it is ignored.
  route.fields.customMethod.clear();
  if (route.fields.method == HttpMethod::Other && record.methodText != nullptr) {
    route.fields.customMethod = record.methodText;
  }
  route.fields.argumentLocations = std::move(locations);
}

// The error or body is settled first; format, status, headers and stream are then applied in both
// cases, so a plugin's error can carry its own status and headers.
void PluginResponseToResult(RemotingResult& result, const PluginResponse& response,
                            const std::shared_ptr<CallGuard>& state) {
  if (response.errorText != nullptr) {
    result.SetError(response.errorText);
  } else {
    // Converted in place: a failure replaces what was converted.
    PluginValueResultOwner error;
    if (!PluginVariantToValue(error.Get(), result.status.value, response.body, "<result>")) {
      result.SetError(error.ErrorText());
    }
  }
  if (response.hasFormat != 0) {
    // A format outside 1..3 is set as 0; without hasFormat the result's format is left alone.
    result.SetFormat(response.format >= 1 && response.format <= 3 ? response.format : 0);
  }
  result.http.status = response.httpStatus;
  if (response.contentType != nullptr && response.contentType[0] != '\0') {
    result.http.headers.insert_or_assign("content-type", std::string(response.contentType));
  }
  // Runs after contentType and stores under lower-cased names, so a header "Content-Type" replaces
  // the value set just above.
  for (uint32_t i = 0; response.headers != nullptr && i < response.headerCount; ++i) {
    const char* name = response.headers[i].name;
    const char* value = response.headers[i].value;
    // An entry without a name is skipped, while one without a value is kept with an empty text.
    if (name == nullptr) continue;
    result.http.headers.insert_or_assign(ToLowerCopy(name),
                                         std::string(value != nullptr ? value : ""));
  }
  if (response.readBody != nullptr) {
    // The stream takes over the body's context and close function, and holds the guard itself
    // because it is read after the call's own scope has ended.
    result.stream.reset(new PluginBodyStream(response.readBody, response.closeBody,
                                             response.bodySize, response.bodyContext, state));
  }
}

}  // namespace Kest
