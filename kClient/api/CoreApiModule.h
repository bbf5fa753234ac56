// The core API module: the core types, the "OnLog" event, the logging
// functions with the remote log target behind them, and the metrics and
// memory functions (which have nothing to report in this system).
//
// The functions are registered with an empty namespace and the tag "core".
// The module object and the remote log target are process-wide; the logging
// functions serialise on one mutex and may run on any thread.
#pragma once

#include <optional>
#include <vector>

#include "kClient/api/CoreMetricTypes.h"
#include "kClient/api/RemoteLogTarget.h"
#include "remoting/binding/BindingProperty.h"

namespace Kest {
class BindingRegistry;
class RemotingServer;
}  // namespace Kest

namespace Kest::Client {

class CoreApiModule {
 public:
  // The process's module, made on first use and never destroyed.
  static CoreApiModule& Get();

  // Once: remembers the registry and registers the core types, the logging
  // functions and the memory functions on it. Later calls do nothing.
  void Initialize(BindingRegistry& registry);
  bool IsInitialized() const;
  BindingRegistry* Registry() const;

 private:
  CoreApiModule() = default;
};

// Remembers the registry (OnLog is fired on the last one given) and
// registers the enumerations, structures and the OnLog event; a second call
// adds nothing.
void RegisterCoreTypes(BindingRegistry& registry);
// The five functions of the logging group (tags "core", "logging").
void RegisterLoggingFunctions(BindingRegistry& registry);
// The five functions of the memory group (tags "core", "memory").
void RegisterMemoryFunctions(BindingRegistry& registry);
// The host's registration of the logging functions: the same five, each
// with a route entry (no path, no method), reached by name only.
void RegisterLoggingRpc(RemotingServer& server);

// The logging functions' handlers.
// Creates and attaches the remote log target when there is none (buffered
// as asked, false when absent); always (re)applies the level (Warning when
// absent) with the line template "#M".
void LoggingStart(std::optional<bool> buffered, std::optional<LogSeverityLevels> severity);
// The buffered entries since the last call, oldest first; none without a target.
std::vector<LogEvent> LoggingGetEntries();
// Detaches and destroys the target and drops its logger reference.
void LoggingStop();
// An empty structure (both).
BindingProperty LoggingMetrics();
BindingProperty LoggingMetricsMetadata();

// Before registry goes: stops a remote log target that fires on it and
// forgets it as the module's registry.
void ForgetCoreApiRegistry(BindingRegistry& registry);

// The current target, or null (tests and diagnostics; valid until LoggingStop).
RemoteLogTarget* GetRemoteLogTarget();

// Tests only: stops the target and forgets the registries, so the next
// Initialize registers again, as in a fresh process.
void ResetCoreApiModuleForTesting();

}  // namespace Kest::Client
