// Registering a native callable as a function of the server with a REST
// route entry (path, method and argument locations set through the returned
// definition). First-wins: a name registered before keeps its function and
// route, and the definition's setters then change nothing.
#pragma once

#include <string>
#include <utility>

#include "foundation/Failure.h"
#include "remoting/server/RemotingServer.h"
#include "remoting/server/RestRoutes.h"

namespace Kest::Client {

template <typename F>
FunctionDefinition AddRoutedFunction(RemotingServer& server, const std::string& name,
                                     F&& callable) {
  FunctionBuilder builder = server.AddNativeFunction(name, std::forward<F>(callable));
  FunctionDescription* function = builder.Description();
  if (function == nullptr) return FunctionDefinition(builder, nullptr, true, &server);
  const bool existed = builder.AlreadyRegistered() || server.FindRestRoute(function) != nullptr;
  RestRoute* route = server.GetOrAddRestRoute(function);
  return FunctionDefinition(builder, route, existed, &server);
}

// AddRoutedFunction under the name that method and path give, with both set.
template <typename F>
FunctionDefinition AddRoute(RemotingServer& server, HttpMethod method, const std::string& path,
                            F&& callable) {
  FunctionDefinition definition =
      AddRoutedFunction(server, MakeRestFunctionName(method, path), std::forward<F>(callable));
  definition.Path(path).Method(method);
  return definition;
}

// The answer of an endpoint whose work returns a Failure: no body when it
// has no message, else the refusal, its code the HTTP status.
inline RemotingResult RefusalResult(const Failure& refused) {
  RemotingResult result;
  if (refused.HasMessage()) {
    result.SetError(refused.GetMessage());
    result.http.status = refused.code;
  }
  return result;
}

}  // namespace Kest::Client
