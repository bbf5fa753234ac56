// The "$builtin" functions every remoting server offers (help, event
// subscription, control of asynchronous operations, closing the
// connection), the built-in REST endpoints of an HTTP transport factory (API
// documents and the HTTP form of the asynchronous-operation control), and
// the transport's view of the registry that they use.
//
// Handlers run on job threads. What changes the server thread's state
// (subscribing, unsubscribing, closing) is queued on the request context and
// applied by the server thread before the request completes.
#pragma once

#include <string>
#include <string_view>

#include "remoting/binding/Registry.h"
#include "remoting/server/RemotingServer.h"

namespace Kest {

class RemotingTransport;

// Registers "Help", "Subscribe", "Unsubscribe", "Cancel", "AsyncStatus",
// "AsyncResult", "AsyncDelete" and "Exit"; names registered before are left
// unchanged.
void RegisterBuiltinFunctions(RemotingServer& server);

// A path with a leading and a final "/"; the empty text stays empty when
// keepEmpty is set.
std::string NormalizeEndpointPath(std::string_view path, bool keepEmpty);

// The endpoints of one HTTP transport factory, named prefix + "ApiDocsV1",
// ...; the four document endpoints only when docsPath is not empty. Both
// paths are normalised here.
void RegisterTransportBuiltins(RemotingServer& server, const std::string& prefix,
                               std::string_view docsPath, std::string_view basePath);

// Lookups as the calling transport sees names: exact for transports that
// keep exact names, else case-insensitive in the registry's order.
bool TransportUsesExactNames(const RemotingTransport& transport);
const FunctionDescription* FindFunctionFor(const RemotingTransport& transport,
                                           std::string_view name);
const TypeDescription* FindTypeFor(const RemotingTransport& transport, std::string_view name);
const EventDescription* FindEventFor(const RemotingTransport& transport, std::string_view name);

// "%1/%2async/v1/%3/%4": server URL, base path without its leading "/",
// kind ("status" or "result"), token.
std::string AsyncOperationUrl(const RemotingServer& server, std::string_view basePath,
                              std::string_view kind, uint32_t token);

}  // namespace Kest
