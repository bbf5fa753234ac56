// A module host for tests: a tracing service that writes nothing, a
// scheduler created on the test's thread (its main thread) with the host's
// own owners registered, and a server with its built-ins.
#pragma once

#include <chrono>
#include <memory>
#include <thread>

#include "kClient/core/AppScheduler.h"
#include "kClient/core/ModuleHost.h"
#include "remoting/server/RemotingServer.h"
#include "services/Tracing.h"

namespace Kest::Client::Testing {

inline TracingSettings QuietTracing() {
  TracingSettings settings;
  settings.enabled = false;
  settings.fileNameStem = "kestclient";
  settings.buildInfo = "{}";
  return settings;
}

class TestModuleHost : public IModuleHost {
 public:
  TestModuleHost() : tracing_(QuietTracing()), scheduler_(AppScheduler::Settings{}, tracing_) {
    server_.RegisterBuiltins();
    for (const char* owner : {"foundation", "unspecified", "kestclient"})
      scheduler_.GetCallerId(CallerKind::kHost, owner, ThreadingModel::kNone);
  }
  ~TestModuleHost() override { scheduler_.Stop(); }

  AppScheduler& Scheduler() override { return scheduler_; }
  Tracing& GetTracing() override { return tracing_; }
  RemotingServer& Server() override { return server_; }
  std::shared_ptr<const RestRouteTable> InProcessRoutes() const override { return routes_.Get(); }
  void RefreshInProcessRoutes() override { routes_.Publish(BuildInProcessRoutes(server_)); }

  void StartScheduler() { scheduler_.Start(scheduler_.ScheduledDescriptors()); }

  // Pumps the main-thread queue until done() holds, for at most ten seconds.
  template <typename Predicate>
  bool PumpUntil(Predicate done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      scheduler_.PumpMainThreadJobs();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

 private:
  Tracing tracing_;
  AppScheduler scheduler_;
  RemotingServer server_;
  SharedRouteTable routes_;
};

}  // namespace Kest::Client::Testing
