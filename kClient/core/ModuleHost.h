// IModuleHost: what a module (RemoteAppModule) needs of the process that runs
// it: the job scheduler with its caller registry, the trace service, the
// local API server, and the host's shared copy of the server's REST route
// table through which in-process requests are resolved.
//
// The Application implements it; tests use a small host of their own.
// Scheduler, tracing and server live as long as the host; the route table
// copy is replaced on the main thread and read from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include "remoting/server/RestRoutes.h"

namespace Kest {
class RemotingServer;
class Tracing;
}  // namespace Kest

namespace Kest::Client {

class AppScheduler;

// The host's copy of the server's REST routes: published as one shared,
// immutable table under a mutex; readers keep their reference for as long as
// a call needs it, so a refresh never pulls a table from under a caller.
class SharedRouteTable {
 public:
  SharedRouteTable() : table_(std::make_shared<const RestRouteTable>()) {}

  std::shared_ptr<const RestRouteTable> Get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return table_;
  }
  void Publish(std::shared_ptr<const RestRouteTable> table) {
    if (!table) return;
    std::lock_guard<std::mutex> lock(mutex_);
    table_ = std::move(table);
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const RestRouteTable> table_;  // never null; guarded by mutex_
};

class IModuleHost {
 public:
  virtual ~IModuleHost() = default;

  // The scheduler; it exists from the host's construction on and holds the
  // caller registry, so modules may register before the run starts.
  virtual AppScheduler& Scheduler() = 0;
  virtual Tracing& GetTracing() = 0;
  // The local API server, which is also the registry of functions, types and
  // events.
  virtual RemotingServer& Server() = 0;
  // The current in-process route table (never null).
  virtual std::shared_ptr<const RestRouteTable> InProcessRoutes() const = 0;
  // Rebuilds the in-process route table from the server's functions and
  // routes and publishes it. Main thread.
  virtual void RefreshInProcessRoutes() = 0;
};

// Builds a route table of every function and route of server (base path
// "/", no redirects), as in-process callers resolve them.
std::shared_ptr<const RestRouteTable> BuildInProcessRoutes(RemotingServer& server);

}  // namespace Kest::Client
