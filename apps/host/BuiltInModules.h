// The host's built-in modules, made and added to the Application in the
// entry point's order. The kest-host start-up and host-testrun both build
// them here, so the two lists cannot drift apart. Main thread.
#pragma once

#include <memory>

#include "Module/kPluginManager/PluginManagerAppModule.h"
#include "kClient/Application.h"
#include "kClient/api/DataStoreAppModule.h"
#include "kClient/settings/InstallSettings.h"
#include "kClient/api/SystemInfoModule.h"
#include "kClient/api/TelemetryAppModule.h"
#include "kClient/api/TracingAppModule.h"
#include "services/TelemetrySender.h"
#include "services/Tracing.h"

namespace Kest::Host {

// Borrowed by the Application: destroyed before it.
struct BuiltInModules {
  std::unique_ptr<Client::TracingAppModule> tracing;
  std::unique_ptr<Client::TelemetryAppModule> telemetry;
  std::unique_ptr<Client::DataStoreAppModule> dataStore;
  std::unique_ptr<Client::SystemInfoModule> systemInfo;
  std::unique_ptr<Client::PluginManagerAppModule> pluginManager;
};

// Makes every built-in module and adds each to application, in order.
BuiltInModules AddBuiltInModules(Client::Application& application, Tracing& tracing,
                                 TelemetrySender& telemetry, Client::InstallSettings& settings,
                                 Client::PluginManagerOptions pluginManagerOptions);

}  // namespace Kest::Host
