/*
 * Creates each module on the heap and registers it with the application straight after, so
 * construction and registration follow one order. The application receives raw pointers, while
 * ownership goes back to the caller in the returned struct.
 */
#include "apps/host/BuiltInModules.h"

#include <utility>

namespace Kest::Host {

BuiltInModules AddBuiltInModules(Client::Application& application, Tracing& tracing,
                                 TelemetrySender& telemetry, Client::InstallSettings& settings,
                                 Client::PluginManagerOptions pluginManagerOptions) {
  BuiltInModules modules;
  modules.tracing = std::make_unique<Client::TracingAppModule>(application, tracing);
  application.AddModule(modules.tracing.get());
  modules.telemetry = std::make_unique<Client::TelemetryAppModule>(application, telemetry);
  application.AddModule(modules.telemetry.get());
  modules.dataStore = std::make_unique<Client::DataStoreAppModule>(application, settings);
  application.AddModule(modules.dataStore.get());
  modules.systemInfo = std::make_unique<Client::SystemInfoModule>(application);
  application.AddModule(modules.systemInfo.get());
  modules.pluginManager = std::make_unique<Client::PluginManagerAppModule>(
      application, &settings, std::move(pluginManagerOptions));
  application.AddModule(modules.pluginManager.get());
  // Returning moves the unique_ptrs, not the modules, so the addresses registered above stay valid
  // for as long as the caller keeps the struct.
  return modules;
}

}  // namespace Kest::Host
