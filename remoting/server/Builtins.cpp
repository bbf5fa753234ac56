/*
 * Registers the functions a server offers about itself: help, event subscription, control of
 * asynchronous operations, closing a connection, and the HTTP endpoints for API documents and
 * operation status. Handlers fill a RemotingResult, and those that act on the caller's connection
 * first obtain its transport through CallingTransport. Work that changes subscriptions or
 * connections is queued in the request context for the server thread instead of being done in the
 * handler. The plain and the HTTP forms of the asynchronous functions share the same helpers, with
 * the HTTP forms adding status codes and headers. Handlers that capture the server hold it by
 * reference, so it must outlive its registered endpoints.
 */
#include "remoting/server/Builtins.h"

#include <functional>
#include <utility>
#include <vector>

#include "foundation/TextCodec.h"
#include "net/HttpFields.h"
#include "remoting/binding/BuiltinTypes.h"
#include "remoting/server/HelpGenerator.h"
#include "remoting/server/OpenApi.h"
#include "remoting/server/RestRegistration.h"
#include "remoting/server/RestRoutes.h"
#include "remoting/server/Swagger.h"

namespace Kest {

namespace {

constexpr const char* kUnknownOperation = "Unknown asynchronous operation.";
constexpr const char* kOperationCancelled = "The asynchronous operation was cancelled.";
constexpr const char* kOperationRunning = "The asynchronous operation is still in progress.";

// These are the states that let an operation's record be removed instead of cancelled, and that
// make the HTTP status endpoint redirect to the result. Cancelled counts as final although it has
// no result to copy, so code that fetches results tests for it first.
bool IsFinal(int32_t state) {
  return state == static_cast<int32_t>(BindingAsyncState::Cancelled) ||
         state == static_cast<int32_t>(BindingAsyncState::Succeeded) ||
         state == static_cast<int32_t>(BindingAsyncState::Failed);
}

// The handler's transport; null (with the result failed) for an in-process
// call.
RemotingTransport* CallingTransport(RemotingRequestContext* context, RemotingResult& result) {
  // On null the result already holds the error and the 404 status, so a handler only has to return
  // it. A missing context and a context without a transport are treated alike.
  if (context != nullptr && context->transport != nullptr) return context->transport;
  result.SetError("This function in unavailable from this transport");
  result.http.status = 404;
  return nullptr;
}

std::vector<FunctionDescription*> FunctionList(const BindingRegistry& registry) {
  std::vector<FunctionDescription*> list;
  for (const auto& [name, function] : registry.GetFunctions()) list.push_back(function);
  return list;
}

// Exact transports use the table's own lookup. The others compare each key in turn ignoring case,
// so the first match in table order wins when two names differ only in case. The pointer is copied
// out of the table, so the result does not depend on the table object staying alive.
template <typename Table>
auto FindIn(const Table& table, const RemotingTransport& transport, std::string_view name)
    -> decltype(table.begin()->second) {
  if (TransportUsesExactNames(transport)) {
    const auto found = table.find(name);
    return found != table.end() ? found->second : nullptr;
  }
  for (const auto& [key, value] : table) {
    if (EqualsIgnoringCase(key, name)) return value;
  }
  return nullptr;
}

void CopyStoredResult(RemotingResult& result, AsyncOperation& operation) {
  // The lock is held while the stored value is assigned, so that a holder of the same mutex cannot
  // change it halfway. The callers check beforehand that the state is final and not Cancelled.
  std::lock_guard lock(operation.mutex);
  result.status.value.Assign(operation.result);
  // A failed operation still hands over its stored value; only the success flag differs.
  result.status.success =
      operation.state.load() != static_cast<int32_t>(BindingAsyncState::Failed);
}

RemotingResult AsyncStatusOf(RemotingServer& server, uint32_t token) {
  RemotingResult result;
  AsyncOperationRef operation = server.FindAsyncOperation(token);
  if (!operation) {
    result.SetError(kUnknownOperation);
    return result;
  }
  BindingProperty& value = result.status.value;
  value["asyncToken"] = static_cast<uint64_t>(token);
  // The state is stored as a typed enum and not as a bare number, because the HTTP status endpoint
  // reads it back with AsEnum to choose its status code.
  value["state"].SetEnum(operation->state.load(), StaticType::Get<BindingAsyncState>());
  return result;
}

RemotingResult AsyncResultOf(RemotingServer& server, uint32_t token) {
  RemotingResult result;
  AsyncOperationRef operation = server.FindAsyncOperation(token);
  if (!operation) {
    result.SetError(kUnknownOperation);
    return result;
  }
  // The state is loaded once so that all the branches judge the same value, even if the operation
  // finishes meanwhile. Cancelled must be tested before IsFinal, which is also true for it;
  // otherwise a cancelled operation would be reported as a success by CopyStoredResult.
  const int32_t state = operation->state.load();
  if (state == static_cast<int32_t>(BindingAsyncState::Cancelled)) {
    result.SetError(kOperationCancelled);
  } else if (IsFinal(state)) {
    CopyStoredResult(result, *operation.Get());
  } else {
    result.SetError(kOperationRunning);
  }
  return result;
}

enum class DeleteOutcome { Unknown, Removed, Cancelled };

// Forgets a finished operation, cancels a running one.
DeleteOutcome DeleteAsyncOperation(RemotingServer& server, uint32_t token) {
  AsyncOperationRef operation = server.FindAsyncOperation(token);
  if (!operation) return DeleteOutcome::Unknown;
  // The outcome follows the state at this load. It is read before the reference is given up, since
  // the removal and the cancellation below work from the token alone.
  const bool final = IsFinal(operation->state.load());
  operation.Release();
  if (final) {
    server.RemoveAsyncOperation(token);
    return DeleteOutcome::Removed;
  }
  server.CancelAsyncOperation(token);
  return DeleteOutcome::Cancelled;
}

// The registry's own help of one item: its epytext, or its help record as a
// value.
template <typename Epytext, typename Describe>
void RegistryHelp(RemotingResult& result, const RemotingServer& server, bool epytext,
                  Epytext epytextOf, Describe describe) {
  // The two forms are passed as callables so that only the requested one is built.
  if (epytext) {
    result.status.value = epytextOf();
    return;
  }
  const auto record = describe();
  // The record's type is looked up in the server's registry from its static type, with const and
  // reference stripped because record is declared const.
  server.StructToValue(result.status, &record,
                       server.FindType(StaticType::Get<std::remove_cvref_t<decltype(record)>>()));
}

// Queues action for the server thread, which owns subscriptions and
// connections.
void OnServerThread(RemotingRequestContext& context,
                    std::function<void(RemotingTransport&)> action) {
  // The action runs after the handler has built its result, so it must capture by value what it
  // needs; references to the handler's locals would dangle. A success result from such a handler
  // means the work was queued, not that it is done.
  context.serverActions.push_back(std::move(action));
}

}  // namespace

bool TransportUsesExactNames(const RemotingTransport& transport) {
  return transport.SetupFlag();
}

const FunctionDescription* FindFunctionFor(const RemotingTransport& transport,
                                           std::string_view name) {
  const RemotingServer* server = transport.Server();
  return server != nullptr ? FindIn(server->GetFunctions(), transport, name) : nullptr;
}

const TypeDescription* FindTypeFor(const RemotingTransport& transport, std::string_view name) {
  const RemotingServer* server = transport.Server();
  return server != nullptr ? FindIn(server->GetTypes(), transport, name) : nullptr;
}

const EventDescription* FindEventFor(const RemotingTransport& transport, std::string_view name) {
  const RemotingServer* server = transport.Server();
  return server != nullptr ? FindIn(server->GetEvents(), transport, name) : nullptr;
}

// Formats of two enums share one number range: values below RemotingHelpFormat::Brief are read as
// BindingHelpFormat, the rest as RemotingHelpFormat. Without a name the whole API is described, in
// Brief form by default. With a name the default is Console, and functions are searched before
// types and types before events, so a function hides a type or event of the same name.
RemotingResult RemotingTransport::GetHelp(std::string_view name, std::optional<int32_t> format) {
  RemotingResult result;
  if (server_ == nullptr) {
    result.SetError("This function in unavailable from this transport");
    return result;
  }
  RemotingServer& server = *server_;
  BindingProperty& value = result.status.value;
  if (name.empty()) {
    const int32_t chosen = format.value_or(static_cast<int32_t>(RemotingHelpFormat::Brief));
    const std::vector<FunctionDescription*> functions = FunctionList(server);
    const TypeTable types = server.GetTypes();
    const EventTable events = server.GetEvents();
    // The registry formats go to DescribeApi, which takes lists of const pointers, so the
    // functions and events are copied into new vectors here.
    if (chosen < static_cast<int32_t>(RemotingHelpFormat::Brief)) {
      std::vector<const FunctionDescription*> f(functions.begin(), functions.end());
      std::vector<const TypeDescription*> t(TypesByName(types));
      std::vector<const EventDescription*> e;
      for (const auto& [eventName, event] : events) e.push_back(event);
      DescribeApi(value, f, t, e, static_cast<BindingHelpFormat>(chosen));
      return result;
    }
    const auto help = static_cast<RemotingHelpFormat>(chosen);
    DescribeApiHelp(value, functions, server.GetRestRoutes(), types, events, help);
    if (help == RemotingHelpFormat::Console) {
      BindingMembers* members = value["functions"].Members();
      for (const FunctionDescription* function : functions) {
        // Only functions that DescribeApiHelp put into the value get a usage line. Without the
        // membership test, indexing by name would add an entry for a function that was left out.
        if (members != nullptr && value["functions"].HasMember(function->name)) {
          value["functions"][function->name]["usage"] = UsageLine(*function);
        }
      }
    }
    return result;
  }
  const int32_t chosen = format.value_or(static_cast<int32_t>(RemotingHelpFormat::Console));
  // Unlike the listing above, one item can be asked for as epytext or as a structured record. All
  // other registry formats yield the record.
  const bool registryHelp = chosen < static_cast<int32_t>(RemotingHelpFormat::Brief);
  const bool epytext = chosen == static_cast<int32_t>(BindingHelpFormat::Epytext);
  const auto help = static_cast<RemotingHelpFormat>(chosen);
  if (const FunctionDescription* function = FindFunctionFor(*this, name)) {
    if (registryHelp) {
      RegistryHelp(result, server, epytext, [&] { return EpytextOfFunction(*function); },
                   [&] { return Kest::DescribeFunction(*function); });
    } else if (help == RemotingHelpFormat::Brief) {
      value[function->name] = function->description;
    } else {
      RestRoute* route = server.FindRestRoute(function);
      DescribeFunctionConsole(value, *function, route);
      value[function->name]["usage"] = UsageLine(*function);
    }
    return result;
  }
  if (const TypeDescription* type = FindTypeFor(*this, name)) {
    if (registryHelp) {
      RegistryHelp(result, server, epytext, [&] { return EpytextOfType(*type); },
                   [&] { return Kest::DescribeType(*type); });
    } else {
      DescribeType(value, *type, help);
    }
    return result;
  }
  if (const EventDescription* event = FindEventFor(*this, name)) {
    if (registryHelp) {
      RegistryHelp(result, server, epytext, [&] { return EpytextOfEvent(*event); },
                   [&] { return Kest::DescribeEvent(*event); });
    } else {
      DescribeEvent(value, *event, help);
    }
    return result;
  }
  // Reached only when all three lookups have failed. The name comes from the request, so it is
  // quoted before it goes into the error text.
  result.SetError("Unknown function, type or event '" + QuoteInputText(name) + "'.");
  return result;
}

// These functions have no explicit path and are meant for calls that arrive through a transport;
// in-process calls get the error from CallingTransport. Optional arguments are taken as pointers,
// where null means the caller left them out.
void RegisterBuiltinFunctions(RemotingServer& server) {
  constexpr const char* kToken = "asyncToken";
  server
      .AddRestEndpoint("Help",
                       [](RemotingRequestContext* context, const std::string* target,
                          const RemotingHelpFormat* format) {
                         RemotingResult result;
                         RemotingTransport* transport = CallingTransport(context, result);
                         if (transport == nullptr) return result;
                         // An omitted format is passed on as nullopt, not as a number, because
                         // GetHelp picks a different default depending on whether a target is
                         // named.
                         std::optional<int32_t> chosen;
                         if (format != nullptr) chosen = static_cast<int32_t>(*format);
                         return transport->GetHelp(target != nullptr ? *target : std::string(),
                                                   chosen);
                       })
      .Parameter("target", "Name of the function or type to describe", ArgumentLocation::Automatic)
      .Parameter("format", "Format for returned information", ArgumentLocation::Automatic)
      .Description("Returns information on available functions and types")
      .Usage("With no arguments, returns a list of all available functions and types along with "
             "a short description. If a function or type is specified, returns detailed "
             "information about it.")
      .Tag("$builtin")
      .ThreadSafe();

  server
      .AddRestEndpoint(
          "Subscribe",
          [](RemotingRequestContext* context, const std::string& eventName,
             const RemotingSerializedFormat* format) {
            RemotingResult result;
            RemotingTransport* transport = CallingTransport(context, result);
            if (transport == nullptr) return result;
            // The event is looked up in the handler so that an unknown name is answered at once;
            // an error found in the queued action could no longer reach this result.
            const EventDescription* event = FindEventFor(*transport, eventName);
            if (event == nullptr) {
              result.SetError("Unknown event: " + QuoteInputText(eventName));
              return result;
            }
            SubscriptionOptions options;
            // An omitted format is stored as 0. The options are then captured by value, since the
            // queued action outlives this local variable.
            options.format = format != nullptr ? static_cast<int32_t>(*format) : 0;
            OnServerThread(*context, [event, options](RemotingTransport& t) {
              t.Subscribe(*event, options);
            });
            return result;
          })
      .Parameter("eventName", "Name of the event to subscribe to", ArgumentLocation::Automatic)
      .Parameter("format",
                 "Desired format to receive events in. If unspecified, events will be sent in the "
                 "active result format at the time.",
                 ArgumentLocation::Automatic)
      .Description("Subscribes to a given event")
      .Tag("$builtin")
      .ThreadSafe();

  server
      .AddRestEndpoint("Unsubscribe",
                       [](RemotingRequestContext* context, const std::string& eventName) {
                         RemotingResult result;
                         RemotingTransport* transport = CallingTransport(context, result);
                         if (transport == nullptr) return result;
                         const EventDescription* event = FindEventFor(*transport, eventName);
                         if (event == nullptr) {
                           result.SetError("Unknown event: " + QuoteInputText(eventName));
                           return result;
                         }
                         // Only the event pointer is captured, so the event's description must
                         // still exist when the server thread runs the action.
                         OnServerThread(*context,
                                        [event](RemotingTransport& t) { t.Unsubscribe(*event); });
                         return result;
                       })
      .Parameter("eventName", "Name of the event to unsubscribe from", ArgumentLocation::Automatic)
      .Description("Unsubscribes from a given event")
      .Tag("$builtin")
      .ThreadSafe();

  // The operations on asynchronous-operation records, by token.
  struct TokenFunction {
    const char* name;
    const char* argument;
    const char* description;
    // A plain function pointer accepts both the named helpers and the lambdas in the table, as
    // those capture nothing. The server is therefore passed as a parameter.
    RemotingResult (*run)(RemotingServer&, uint32_t);
  };
  const TokenFunction tokenFunctions[] = {
      {"Cancel", "Operation to cancel", "Attempts to cancel an asynchronous operation",
       [](RemotingServer& s, uint32_t token) {
         // The token is not checked here, so the reply is a success whatever the token;
         // AsyncDelete is the one that reports an unknown token.
         s.CancelAsyncOperation(token);
         return RemotingResult();
       }},
      {"AsyncStatus", "ID of the asynchronous operation to check",
       "Retrieves details on the current state of an asynchronous operation.", AsyncStatusOf},
      {"AsyncResult", "ID of the asynchronous operation to check",
       "Retrieves the result of a completed asynchronous operation.", AsyncResultOf},
      {"AsyncDelete", "ID of the asynchronous operation to remove",
       "Cancels the asynchronous operation or removes its completion status.",
       [](RemotingServer& s, uint32_t token) {
         RemotingResult result;
         if (DeleteAsyncOperation(s, token) == DeleteOutcome::Unknown) {
           result.SetError(kUnknownOperation);
         }
         return result;
       }},
  };
  for (const TokenFunction& f : tokenFunctions) {
    server
        .AddRestEndpoint(f.name,
                         [&server, run = f.run](RemotingRequestContext* context, uint32_t token) {
                           RemotingResult result;
                           // The transport itself is not used; the call only turns away in-process
                           // callers, as the other functions here do.
                           if (CallingTransport(context, result) == nullptr) return result;
                           return run(server, token);
                         })
        .Parameter(kToken, f.argument, ArgumentLocation::Automatic)
        .Description(f.description)
        .Tags("$builtin", "async")
        .ThreadSafe();
  }

  server
      .AddRestEndpoint("Exit",
                       [](RemotingRequestContext* context) {
                         RemotingResult result;
                         if (CallingTransport(context, result) == nullptr) return result;
                         // The connection belongs to the server thread, so reading is stopped
                         // there and not in the handler.
                         OnServerThread(*context, [](RemotingTransport& t) { t.StopReading(); });
                         return result;
                       })
      .Description("Closes the connection.")
      .Tag("$builtin")
      .ThreadSafe();
}

// Gives a path exactly one added slash at an end that lacks it: "docs" becomes "/docs/", "/docs"
// becomes "/docs/" and "/" stays as it is. An empty path becomes "/", or stays empty with
// keepEmpty, which RegisterTransportBuiltins uses to tell that no documentation is wanted.
std::string NormalizeEndpointPath(std::string_view path, bool keepEmpty) {
  if (path.empty() && keepEmpty) return {};
  std::string text(path);
  if (text.empty() || text.front() != '/') text.insert(text.begin(), '/');
  // Calling back() is valid here because the step above has made the text at least one character
  // long.
  if (text.back() != '/') text += '/';
  return text;
}

std::string AsyncOperationUrl(const RemotingServer& server, std::string_view basePath,
                              std::string_view kind, uint32_t token) {
  // Normalizing without keepEmpty guarantees a leading slash, which substr(1) drops because one is
  // added after the server URL. Base "/api/", kind "status" and token 7 give the server URL
  // followed by "/api/async/v1/status/7"; base "/" gives "/async/v1/status/7".
  const std::string base = NormalizeEndpointPath(basePath, false);
  return server.GetApiInfo().serverUrl + "/" + base.substr(1) + "async/v1/" + std::string(kind) +
         "/" + std::to_string(token);
}

// The prefix goes in front of each function name, so that several transports can register their
// own set on one server without name clashes. These handlers do not ask for a transport, so they
// also answer in-process calls.
void RegisterTransportBuiltins(RemotingServer& server, const std::string& prefix,
                               std::string_view docsPathText, std::string_view basePathText) {
  const std::string docs = NormalizeEndpointPath(docsPathText, true);
  const std::string base = NormalizeEndpointPath(basePathText, false);
  // An empty documentation path leaves out the four documentation endpoints; the asynchronous ones
  // below are registered regardless.
  if (!docs.empty()) {
    server
        .AddRestEndpoint(prefix + "ApiDocsV1",
                         [&server](RemotingRequestContext*) {
                           RemotingResult result;
                           // The listing is built anew for each request, so functions registered
                           // after this endpoint are included.
                           BuildSwaggerResourceListing(result.status.value, FunctionList(server),
                                                       server.GetRestRoutes(), server.GetApiInfo());
                           return result;
                         })
        .Path(docs + "v1/api-docs")
        .Method(HttpMethod::Get)
        .Description("Retrieves the API documentation resource listing")
        .Tags("$builtin", "http")
        .ThreadSafe();
    server
        .AddRestEndpoint(prefix + "ApiDeclarationV1",
                         [&server](RemotingRequestContext*, const std::string& api) {
                           RemotingResult result;
                           BuildSwaggerApiDeclaration(result.status.value, api,
                                                      FunctionList(server), server.GetRestRoutes(),
                                                      server.GetTypes(), server.GetApiInfo());
                           return result;
                         })
        .Path(docs + "v1/api-docs/{api}")
        .Method(HttpMethod::Get)
        .Parameter("api", "API to get a declaration for", ArgumentLocation::Automatic)
        .Description("Retrieves the API declaration for a supported API")
        .Tags("$builtin", "http")
        .ThreadSafe();
    // Whole-API documents: built from the server's current functions, routes and types.
    auto wholeDocument = [&server](auto build) {
      return [&server, build](RemotingRequestContext*) {
        RemotingResult result;
        build(result.status.value, FunctionList(server), server.GetRestRoutes(), server.GetTypes(),
              server.GetApiInfo());
        return result;
      };
    };
    server
        .AddRestEndpoint(prefix + "ApiDocsV2", wholeDocument([](auto&&... args) {
                           BuildSwagger2Document(std::forward<decltype(args)>(args)...);
                         }))
        .Path(docs + "v2/swagger.json")
        .Method(HttpMethod::Get)
        .Description("Retrieves the API documentation")
        .Tags("$builtin", "http")
        .ThreadSafe();
    server
        .AddRestEndpoint(prefix + "ApiDocsV3", wholeDocument([](auto&&... args) {
                           BuildOpenApiDocument(std::forward<decltype(args)>(args)...);
                         }))
        .Path(docs + "v3/openapi.json")
        .Method(HttpMethod::Get)
        .Description("Retrieves the API documentation")
        .Tags("$builtin", "http")
        .ThreadSafe();
  }

  server
      .AddRestEndpoint(prefix + "AsyncStatus",
                       [&server, base](RemotingRequestContext*, uint32_t token) {
                         RemotingResult result = AsyncStatusOf(server, token);
                         if (!result.Succeeded()) {
                           result.http.status = 404;
                           return result;
                         }
                         // The result address is sent for every known operation, but only a final
                         // state turns it into a redirect with 303. A running operation keeps the
                         // default status, so a client can poll here and already knows where the
                         // result will be. Cancelled is final too, so it also redirects, and the
                         // result endpoint then reports the cancellation.
                         result.http.headers["Location"] = AsyncOperationUrl(server, base, "result", token);
                         const auto& state = result.status.value.GetMember("state");
                         if (state.AsEnum() != nullptr && IsFinal(state.AsEnum()->value)) {
                           result.http.status = 303;
                         }
                         return result;
                       })
      .Path(base + "async/v1/status/{asyncToken}")
      .Method(HttpMethod::Get)
      .Parameter("asyncToken", "ID of the asynchronous operation to check",
                 ArgumentLocation::Automatic)
      .Description("Retrieves details on the current state of an asynchronous operation.")
      .Tags("$builtin", "http", "async")
      .ThreadSafe();

  server
      .AddRestEndpoint(prefix + "AsyncDelete",
                       [&server](RemotingRequestContext*, uint32_t token) {
                         RemotingResult result;
                         // An unknown token is answered with 404 alone, without an error text.
                         // Cancelling gives 202 because the operation was only asked to stop, and
                         // its record is not removed by this call. Removing a finished record
                         // keeps the default status.
                         switch (DeleteAsyncOperation(server, token)) {
                           case DeleteOutcome::Unknown:
                             result.http.status = 404;
                             break;
                           case DeleteOutcome::Cancelled:
                             result.http.status = 202;
                             break;
                           case DeleteOutcome::Removed:
                             break;
                         }
                         return result;
                       })
      .Path(base + "async/v1/status/{asyncToken}")
      .Method(HttpMethod::Delete)
      .Parameter("asyncToken", "ID of the asynchronous operation to remove",
                 ArgumentLocation::Automatic)
      .Description("Cancels the asynchronous operation or removes its completion status.")
      .Tags("$builtin", "http", "async")
      .ThreadSafe();

  server
      .AddRestEndpoint(prefix + "AsyncResult",
                       [&server, base](RemotingRequestContext*, uint32_t token) {
                         // Follows the same order of tests as AsyncResultOf, but needs its own
                         // branches to set HTTP status and headers for an unknown or running
                         // operation.
                         RemotingResult result;
                         AsyncOperationRef operation = server.FindAsyncOperation(token);
                         if (!operation) {
                           result.http.status = 404;
                           return result;
                         }
                         const int32_t state = operation->state.load();
                         if (state == static_cast<int32_t>(BindingAsyncState::Cancelled)) {
                           result.SetError(kOperationCancelled);
                         } else if (IsFinal(state)) {
                           CopyStoredResult(result, *operation.Get());
                         } else {
                           result.SetError(kOperationRunning);
                           // A request made too early is sent back to the status endpoint, which
                           // redirects here once the state is final. The two endpoints thus lead a
                           // client to the result from either side.
                           result.http.headers["location"] = AsyncOperationUrl(server, base, "status", token);
                           result.http.status = 303;
                         }
                         return result;
                       })
      .Path(base + "async/v1/result/{asyncToken}")
      .Method(HttpMethod::Get)
      .Parameter("asyncToken", "ID of the asynchronous operation to check",
                 ArgumentLocation::Automatic)
      .Description("Retrieves the result of a completed asynchronous operation.")
      .Tags("$builtin", "http", "async")
      .ThreadSafe();
}

}  // namespace Kest
