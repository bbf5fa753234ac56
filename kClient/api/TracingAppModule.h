// The tracing API ("/tracing/v1/trace/..."): callers add their own events,
// phase beginnings and endings and module descriptions to the process
// trace. The functions may run at the same time on several threads; the
// Tracing service locks its queues.
#pragma once

#include "kClient/core/RemoteAppModule.h"

namespace Kest {
class RemotingServer;
class Tracing;
}  // namespace Kest

namespace Kest::Client {

// The built-in module "tracing" (parallel model) that carries the API. It
// logs "TracingAppModule started" and "... stopped" (ALWAYS, DBG and GEN).
class TracingAppModule final : public RemoteAppModule {
 public:
  // tracing is borrowed and outlives the module.
  TracingAppModule(IModuleHost& host, Tracing& tracing);
  ~TracingAppModule() override;

  void RegisterApi(RemotingServer& server) override;

 private:
  Tracing& tracing_;
};

// Registers the record types and the four REST functions; tracing is
// borrowed and outlives server's use of them.
void RegisterTracingApi(RemotingServer& server, Tracing& tracing);

}  // namespace Kest::Client
