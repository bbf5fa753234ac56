/*
 * Registers the core logging, memory and metric bindings and runs the single log target behind the
 * logging calls. CoreApiModule::Initialize does the registration once, while RegisterLoggingRpc
 * repeats the logging group on a server, where new functions also get routes. LoggingStart builds
 * the target with the registry stored by the last RegisterCoreTypes, so that call has to come
 * first; LoggingGetEntries takes the buffered entries and LoggingStop destroys the target. The
 * module keeps bare registry pointers, so a registry must go through ForgetCoreApiRegistry before
 * it is destroyed.
 */
#include "kClient/api/CoreApiModule.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "foundation/Logger.h"
#include "remoting/binding/Registry.h"
#include "remoting/server/RemotingServer.h"

namespace Kest::Client {
namespace {

// Module-wide state. The registry of the last RegisterCoreTypes is read by
// LoggingStart; the target pointer and its life are guarded by g_loggingMutex,
// which serialises the three logging functions.
std::atomic<BindingRegistry*> g_coreRegistry{nullptr};
std::mutex g_loggingMutex;
std::unique_ptr<RemoteLogTarget> g_target;  // guarded by g_loggingMutex

// The registry given to Initialize. It is kept apart from g_coreRegistry because RegisterCoreTypes
// can also be called alone, with another registry.
std::atomic<BindingRegistry*> g_moduleRegistry{nullptr};
std::atomic<bool> g_initialised{false};
// Held through the whole registration, so a second caller of Initialize waits until the first has
// finished and then finds the work done.
std::mutex g_initialiseMutex;

// Registers a function of a core group; with a server, a new function also
// gets its route entry.
template <typename F>
FunctionBuilder AddCoreFunction(BindingRegistry& registry, RemotingServer* server,
                                const char* name, const char* group, F&& callable) {
  FunctionBuilder builder = registry.AddNativeFunction(name, std::forward<F>(callable));
  // Only a function that is new to the registry gets a route, so registering a name again does not
  // ask for a second one.
  if (server != nullptr && !builder.AlreadyRegistered() && builder.Description() != nullptr)
    server->GetOrAddRestRoute(builder.Description());
  builder.AddTags("core", group);
  return builder;
}

// The callables return a generic BindingProperty, so the object result type is set by hand. A
// function that was registered earlier keeps its type.
void SetObjectResult(FunctionBuilder& builder) {
  if (!builder.AlreadyRegistered() && builder.Description() != nullptr)
    builder.Description()->returnType = TypeIdentifier{BindingTypeKind::Object};
}

void RegisterLogging(BindingRegistry& registry, RemotingServer* server) {
  AddCoreFunction(registry, server, "LoggingStart", "logging", LoggingStart)
      .SetDescription("Initializes the logging system.")
      .AddArgument("buffered", "Specifies whether logs will be buffered for LoggingGetEntries to work")
      .AddArgument("severity", "Minimum severity level to fire a log event");
  AddCoreFunction(registry, server, "LoggingGetEntries", "logging", LoggingGetEntries)
      .SetDescription("Gets all buffered log entries since the last call.");
  AddCoreFunction(registry, server, "LoggingStop", "logging", LoggingStop)
      .SetDescription("Finalizes the logging system.");
  FunctionBuilder metrics =
      AddCoreFunction(registry, server, "LoggingMetrics", "logging", LoggingMetrics);
  // The thread-safe mark holds because both metric functions build a fresh value and touch no
  // shared state.
  metrics.SetDescription("Returns all metrics").SetThreadSafe();
  SetObjectResult(metrics);
  FunctionBuilder metadata = AddCoreFunction(registry, server, "LoggingMetricsMetadata",
                                             "logging", LoggingMetricsMetadata);
  metadata.SetDescription("Returns metadata for all metrics").SetThreadSafe();
  SetObjectResult(metadata);
}

// Gives callers an empty list to iterate over rather than a property without a kind.
BindingProperty EmptyCollection() {
  BindingProperty value;
  value.MakeCollection();
  return value;
}

}  // namespace

CoreApiModule& CoreApiModule::Get() {
  // As the object is never destroyed, code that runs during process exit can still call it. The
  // language makes the first initialisation thread-safe.
  static auto* module = new CoreApiModule;  // lives for the whole process
  return *module;
}

void CoreApiModule::Initialize(BindingRegistry& registry) {
  std::lock_guard<std::mutex> lock(g_initialiseMutex);
  // A second call does nothing, even when it passes a different registry.
  if (g_initialised.load()) return;
  g_moduleRegistry.store(&registry);
  // The types come first because the logging functions use LogEvent and LogSeverityLevels in their
  // signatures.
  RegisterCoreTypes(registry);
  RegisterLoggingFunctions(registry);
  RegisterMemoryFunctions(registry);
  // Set last, so that IsInitialized, which takes no lock, turns true only after everything is
  // registered.
  g_initialised.store(true);
}

bool CoreApiModule::IsInitialized() const { return g_initialised.load(); }
BindingRegistry* CoreApiModule::Registry() const { return g_moduleRegistry.load(); }

void RegisterCoreTypes(BindingRegistry& registry) {
  // Stored even when the types are already registered, so the latest caller wins. A target that is
  // already running keeps the registry it was built with.
  g_coreRegistry.store(&registry);
  // The check keeps a repeated call from adding the values twice. The numbers matter beyond the
  // binding: LoggingStart casts the severity straight to the log target's level.
  if (auto b = AddCoreType<LogSeverityLevels>(registry, "LogSeverityLevels", true);
      !b.AlreadyRegistered()) {
    b.SetDescription("Allowable severity levels for log events.");
    b.AddEnumValue("Okay", 0, "Progress nominal (used for INFO and TRACE)")
        .AddEnumValue("Warning", 1, "Progress expected to continue, despite issues")
        .AddEnumValue("Error", 2, "Critical failure; thread may terminate")
        .AddEnumValue("Always", 3, "Always logged, regardless of program's state");
  }
  RegisterMetricEnums(registry);
  if (auto b = AddCoreType<LogEvent>(registry, "LogEvent", false); !b.AlreadyRegistered()) {
    b.SetDescription("Describes a log entry.");
    b.AddMember("severity", "", &LogEvent::severity, kFieldRequired)
        .AddMember("message", "", &LogEvent::message, kFieldRequired);
  }
  RegisterMetricStructures(registry);
  // The payload type is looked up in the registry, so LogEvent must have been registered above
  // before the event is added.
  registry.AddEvent(kOnLogEventName, registry.FindType(StaticType::Get<LogEvent>()))
      .SetDescription("Fired when a entry of sufficient severity is logged.")
      .AddTags("core", "logging");
}

// Without a server no route entries are made.
void RegisterLoggingFunctions(BindingRegistry& registry) { RegisterLogging(registry, nullptr); }

// The server is passed twice: as the registry that receives the functions and as the owner of
// their routes.
void RegisterLoggingRpc(RemotingServer& server) { RegisterLogging(server, &server); }

void RegisterMemoryFunctions(BindingRegistry& registry) {
  // The callables in this group hold no state and do not use their arguments: the stats are a
  // default property, usage and pools an empty collection, and the filter functions return
  // nothing.
  FunctionBuilder stats = AddCoreFunction(registry, nullptr, "MemoryStats", "memory",
                                          [] { return BindingProperty(); });
  stats.SetDescription("Returns aggregate information about memory usage")
      .SetUsage("'allocation_count' is deprecated, use 'allocated_count' instead.");
  SetObjectResult(stats);
  FunctionBuilder usage = AddCoreFunction(
      registry, nullptr, "MemoryUsage", "memory",
      [](std::optional<uint32_t>, std::optional<uint32_t>) { return EmptyCollection(); });
  usage.SetDescription("Returns current memory usage by callstack site")
      .AddArgument("minSize",
                   "Minimum size of total allocations at call site in order to print (optional: "
                   "MEMORYUSAGE_MINSIZE default)")
      .AddArgument("minCount",
                   "Minimum count of total allocations at call site in order to print "
                   "(optional: MEMORYUSAGE_MINCOUNT default)");
  SetObjectResult(usage);
  FunctionBuilder pools =
      AddCoreFunction(registry, nullptr, "MemoryPools", "memory",
                      [](std::optional<std::string>) { return EmptyCollection(); });
  pools.SetDescription("Returns current pool usage")
      .AddArgument("contextName", "Name of the context to find (optional)");
  SetObjectResult(pools);
  AddCoreFunction(registry, nullptr, "MemoryFilterEnable", "memory",
                  [](std::optional<int32_t>) {})
      .SetDescription(
          "Memory filter prints to the log when memory is allocated or freed that matches the "
          "filter parameters set in MemoryFilterSet")
      .AddArgument("enable", "Enable/disable the memory filter");
  AddCoreFunction(registry, nullptr, "MemoryFilterSet", "memory",
                  [](std::optional<uint32_t>, std::optional<uint32_t>, std::optional<std::string>,
                     std::optional<std::string>) {})
      .SetDescription(
          "Sets the filter parameters for when to print to the log. Use MemoryFilterEnable to "
          "start/stop the print outs")
      .AddArgument("minSize", "Optional filter for minimum size to output")
      .AddArgument("maxSize", "Optional filter for maximum size to output")
      .AddArgument("minAddress", "Optional filter for minimum address in hex to output")
      .AddArgument("maxAddress", "Optional filter for maximum address in hex to output");
}

void LoggingStart(std::optional<bool> buffered, std::optional<LogSeverityLevels> severity) {
  std::lock_guard<std::mutex> lock(g_loggingMutex);
  // Only the first start creates a target and decides on buffering; later ones just configure it
  // again. After a start with buffered true, a start with buffered false and Error still buffers
  // and only raises the level to 2.
  if (g_target == nullptr) {
    // Taken once for each target and given back in StopTarget. Outside this branch, repeated
    // starts would acquire more often than they release.
    AcquireLogger();
    g_target = std::make_unique<RemoteLogTarget>(g_coreRegistry.load(), buffered.value_or(false));
  }
  LogTargetSettings settings;
  // Without a severity the level is Warning.
  settings.level = static_cast<int32_t>(severity.value_or(LogSeverityLevels::Warning));
  settings.included = 0;
  settings.excluded = 0;
  settings.lineTemplate = "#M";
  g_target->Configure(settings);
}

std::vector<LogEvent> LoggingGetEntries() {
  std::lock_guard<std::mutex> lock(g_loggingMutex);
  // Before a start and after a stop the answer is an empty list, not an error.
  if (g_target == nullptr) return {};
  return g_target->TakeEntries();
}

namespace {

// Under g_loggingMutex. The target detaches itself as it goes.
void StopTarget() {
  // Makes repeated stops harmless: without a target there is no logger to give back.
  if (g_target == nullptr) return;
  // Must come before ReleaseLogger, because the target still detaches itself from the logger while
  // it is destroyed.
  g_target.reset();
  ReleaseLogger();
}

}  // namespace

void LoggingStop() {
  std::lock_guard<std::mutex> lock(g_loggingMutex);
  StopTarget();
}

void ForgetCoreApiRegistry(BindingRegistry& registry) {
  std::lock_guard<std::mutex> lock(g_loggingMutex);
  // A target that was built with another registry keeps running.
  if (g_target != nullptr && g_target->Registry() == &registry) StopTarget();
  BindingRegistry* expected = &registry;
  // Clears the pointer only while it still names this registry. If A and then B were registered,
  // forgetting A leaves B in place.
  g_coreRegistry.compare_exchange_strong(expected, nullptr);
  // A failed exchange writes the current pointer into expected, so it has to be set again before
  // the second one.
  expected = &registry;
  g_moduleRegistry.compare_exchange_strong(expected, nullptr);
}

void ResetCoreApiModuleForTesting() {
  {
    // The block releases the logging lock before the other mutex is taken, so the two are never
    // held together and no lock order arises.
    std::lock_guard<std::mutex> lock(g_loggingMutex);
    StopTarget();
    g_coreRegistry.store(nullptr);
  }
  std::lock_guard<std::mutex> lock(g_initialiseMutex);
  g_moduleRegistry.store(nullptr);
  g_initialised.store(false);
}

BindingProperty LoggingMetrics() {
  BindingProperty value;
  value.MakeStructure();
  return value;
}

BindingProperty LoggingMetricsMetadata() { return LoggingMetrics(); }

// The pointer is borrowed and the lock covers only reading it. It is valid until LoggingStop,
// ForgetCoreApiRegistry or the reset for tests destroys the target.
RemoteLogTarget* GetRemoteLogTarget() {
  std::lock_guard<std::mutex> lock(g_loggingMutex);
  return g_target.get();
}

}  // namespace Kest::Client
