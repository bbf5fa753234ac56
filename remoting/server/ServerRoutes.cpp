// The server's route map and the collection of routes for route tables.
#include "remoting/server/RemotingServer.h"
#include "remoting/server/RestRegistration.h"
#include "remoting/server/RestRoutes.h"

namespace Kest {

// Null when the function has no route. The lock covers only the lookup: the raw pointer does not
// keep the route alive past RemoveFunction.
RestRoute* RemotingServer::FindRestRoute(const FunctionDescription* function) {
  std::lock_guard lock(routeMutex_);
  const auto found = restRoutes_.find(function);
  return found == restRoutes_.end() ? nullptr : found->second.get();
}

RestRoute* RemotingServer::GetOrAddRestRoute(FunctionDescription* function) {
  std::lock_guard lock(routeMutex_);
  // A new function gets an empty entry here, filled in place through the reference; later calls
  // return that same route.
  std::shared_ptr<RestRoute>& route = restRoutes_[function];
  if (route == nullptr) {
    route = std::make_shared<RestRoute>(function);
    // Copied only as the route is made: settings changed later do not reach it through here.
    if (const RemotingAuthSettings* settings = authSettings_.get(); settings != nullptr) {
      route->privilege = settings->routePrivilege;
      route->requiredIdentities = settings->routeIdentities;
    }
  }
  return route.get();
}

std::unordered_map<const FunctionDescription*, RestRoute*> RemotingServer::GetRestRoutes() {
  std::lock_guard lock(routeMutex_);
  std::unordered_map<const FunctionDescription*, RestRoute*> routes;
  routes.reserve(restRoutes_.size());
  for (const auto& [function, route] : restRoutes_) routes.emplace(function, route.get());
  return routes;
}

void RemotingServer::RemoveFunction(FunctionDescription* function) {
  if (function == nullptr) return;
  std::shared_ptr<RestRoute> route;
  {
    std::lock_guard lock(routeMutex_);
    if (const auto found = restRoutes_.find(function); found != restRoutes_.end()) {
      // Moved out so that, if this was the last reference, the route is destroyed after
      // routeMutex_ is released.
      route = std::move(found->second);
      restRoutes_.erase(found);
    }
  }
  route.reset();
  BindingRegistry::RemoveFunction(function);
}

// Gives one source per function, in the order given; one without a route keeps a null route and
// default fields.
std::vector<RestRouteSource> CollectRestRouteSources(
    RemotingServer& server, std::span<FunctionDescription* const> functions) {
  std::vector<RestRouteSource> sources;
  sources.reserve(functions.size());
  for (FunctionDescription* function : functions) {
    RestRouteSource source;
    source.function = function;
    source.route = server.FindRestRoute(function);
    if (source.route != nullptr) source.fields = source.route->Snapshot();
    sources.push_back(std::move(source));
  }
  return sources;
}

bool RestRouteTable::Refresh(RemotingServer& server, std::string_view basePath,
                             const std::map<std::string, std::string>& redirects) {
  // Read before the functions: if a change moves version 7 to 8 during the build, the table is
  // marked 7 and the next call rebuilds it. Read afterwards, 8 could mark a table lacking that
  // change.
  const uint32_t version = server.Version();
  // Only the version counts: another basePath or other redirects alone rebuild nothing.
  if (hasGeneration_ && generation_ == version) return false;
  const FunctionTable table = server.GetFunctions();
  std::vector<FunctionDescription*> functions;
  functions.reserve(table.size());
  for (const auto& [name, function] : table) functions.push_back(function);
  Build(basePath, redirects, CollectRestRouteSources(server, functions));
  SetGeneration(version);
  return true;
}

}  // namespace Kest
