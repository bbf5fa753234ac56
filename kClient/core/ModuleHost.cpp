/*
 * Builds a new, separate route table on each call, so tables handed out earlier stay unchanged.
 */
#include "kClient/core/ModuleHost.h"

#include "remoting/server/RemotingServer.h"

namespace Kest::Client {

std::shared_ptr<const RestRouteTable> BuildInProcessRoutes(RemotingServer& server) {
  auto table = std::make_shared<RestRouteTable>();
  table->Refresh(server, "/", {});
  return table;
}

}  // namespace Kest::Client
