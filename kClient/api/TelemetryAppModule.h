// The telemetry API ("/telemetry/v1/..."): analytics events, events with the
// current performance figures, common data sent with every later event, and
// the application's start time, all forwarded to the process's telemetry
// sender. The functions run on the main thread; the sender does its own
// locking.
#pragma once

#include "kClient/core/RemoteAppModule.h"

namespace Kest {
class RemotingServer;
class TelemetrySender;
}  // namespace Kest

namespace Kest::Client {

// The built-in module "telemetry" (main-thread model) that carries the API.
class TelemetryAppModule final : public RemoteAppModule {
 public:
  // sender is borrowed and outlives the module.
  TelemetryAppModule(IModuleHost& host, TelemetrySender& sender);
  ~TelemetryAppModule() override;

  void RegisterApi(RemotingServer& server) override;

 private:
  TelemetrySender& sender_;
};

// Registers the four REST functions; sender is borrowed and outlives server.
void RegisterTelemetryApi(RemotingServer& server, TelemetrySender& sender);

}  // namespace Kest::Client
