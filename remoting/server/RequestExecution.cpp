// Calls of REST-bound functions on job threads.
#include "remoting/server/RemotingServer.h"
#include "remoting/server/RestRegistration.h"
#include "remoting/server/RestRoutes.h"

namespace Kest {

// Returns false, with result untouched, when the function has no route or the route has no
// binding. True means only that the binding was invoked, not that the call succeeded.
bool RemotingServer::ExecuteRestCall(RemotingResult& result, const FunctionDescription& function,
                                     RemotingRequestContext* context, uint32_t contextTypeId,
                                     void* preparedArguments, uint32_t connectionId) {
  RestRoute* route = FindRestRoute(&function);
  if (route == nullptr || route->binding == nullptr) return false;
  const RestFunctionBinding& binding = *route->binding;
  binding.Invoke(result, ContextForBinding(binding, context, contextTypeId), preparedArguments);
  return true;
}

// Prefers the route already stored in the call and looks one up by function otherwise. Without a
// route, or with an empty path, the function name is the target.
std::string RemotingServer::CallTarget(const RpcCall& call) {
  RestRoute* route = call.route != nullptr ? call.route : FindRestRoute(call.function);
  if (route != nullptr) {
    std::string path = route->Snapshot().path;
    if (!path.empty()) return path;
  }
  return call.function->name;
}

}  // namespace Kest
