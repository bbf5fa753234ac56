/*
 * Implements the functions a backend plugin calls through its C table, and fills the table itself.
 * A slot function first checks its self pointer, then finds the plugin manager and the plugin's
 * binding through the table's two host words. Events take the longest path: Subscribe registers an
 * EventDelivery with the registry, FireEvent runs it on the firing thread, and it queues a job
 * that looks up the subscription again and calls the plugin under its CallGuard. A thread-local
 * slot tells the delivery which plugin is firing. Scheduled jobs go through the same guard, and
 * the remaining slots mostly pass checked arguments to the scheduler, logger or tracing.
 */
#include "Module/kPluginManager/PluginHostCallbacks.h"

#include <cmath>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Module/kPluginManager/PluginBinding.h"
#include "Module/kPluginManager/PluginHttpBridge.h"
#include "Module/kPluginManager/PluginManagerAppModule.h"
#include "foundation/Format.h"
#include "foundation/Logger.h"
#include "kClient/core/Dispatcher.h"
#include "kClient/core/ModuleHost.h"
#include "remoting/binding/Registry.h"
#include "remoting/server/InProcessCall.h"
#include "remoting/server/RemotingServer.h"
#include "remoting/server/RestRequestTarget.h"
#include "remoting/server/RestRoutes.h"
#include "services/Tracing.h"

namespace Kest::Client {
namespace {

// FireEvent, Subscribe and Unsubscribe write no trace record for event names with this prefix; in
// every other way such events are handled alike.
constexpr std::string_view kJsonApiPrefix = "OnJsonApiEvent";
constexpr char kUnknownPlugin[] = "<unknown-plugin>";
// Caller name of a delivery job when the firing thread has no current plugin.
constexpr char kUnknownFirer[] = "unknown";
constexpr int32_t kUndeclaredStatus = 403;
// Longest ScheduleJob delay taken as given (about 31 years); longer ones are
// cut to it, so the due time cannot overflow.
constexpr double kMaxJobDelaySeconds = 1e9;

// Per thread: the binding on whose behalf the thread fires an event.
thread_local PluginBinding* currentPluginSlot = nullptr;

// A string_view must not be built from a null pointer, so null becomes an empty view. The view
// borrows the caller's text and is valid only as long as that text is.
std::string_view Text(const char* text) { return text != nullptr ? text : std::string_view(); }

AppScheduler& SchedulerOf(const PluginHostCallbacks& callbacks) {
  return HostModuleOf(callbacks).Host().Scheduler();
}

Tracing& TracingOf(const PluginHostCallbacks& callbacks) {
  return HostModuleOf(callbacks).Host().GetTracing();
}

uint32_t QueueIdOf(const PluginHostCallbacks& callbacks) {
  return HostBindingOf(callbacks).description.schedulerQueueId;
}

// The first path segment: after the first character up to the next "/" or
// the end.
std::string_view TargetName(std::string_view path) {
  // substr(1) throws on an empty view, hence the early return. "/store/items" gives "store" and
  // "/" gives an empty name. The first character is dropped whatever it is.
  if (path.empty()) return {};
  const std::string_view rest = path.substr(1);
  return rest.substr(0, rest.find('/'));
}

// A built-in backend, a declared dependency or the plugin itself.
bool MayCall(const PluginBinding& binding, std::string_view target) {
  // A path such as "/" names no target and is refused here, before a PluginName is built from an
  // empty text.
  if (target.empty()) return false;
  const PluginName name(target, BackendPluginType);
  if (name == binding.Name() || BuiltInBackendPlugins().count(name) != 0) return true;
  for (const PluginManifestEntry& dependency : binding.description.dependencies) {
    if (dependency.name == name) return true;
  }
  return false;
}

// Compares full names exactly. It works on the list copied into an EventDelivery, so the firing
// thread need not read the subscriber's binding.
bool DeclaresDependencyOn(const std::vector<std::string>& dependencies, const std::string& name) {
  for (const std::string& dependency : dependencies) {
    if (dependency == name) return true;
  }
  return false;
}

// Slot 0.
void Request(PluginHostCallbacks* self, PluginResponse* out, const PluginCall* call) {
  if (self == nullptr || out == nullptr) return;
  // The record goes through FreePluginResponse before anything is written, so the plugin must pass
  // an initialised one. release is set before the first answer, which lets the plugin free error
  // answers the same way as results.
  FreePluginResponse(out);
  out->release = &FreePluginResponse;
  if (call == nullptr) {
    PluginResponseSetError(out, kInvalidFunctionText);
    out->httpStatus = kInvalidFunctionStatus;
    return;
  }
  PluginManagerAppModule& module = HostModuleOf(*self);
  PluginBinding& binding = HostBindingOf(*self);
  const std::string_view path = Text(call->path);
  const std::string_view target = TargetName(path);
  const bool hasMethod = HttpMethodFromCode(static_cast<uint32_t>(call->method)) != 0;
  // The dependency check covers calls whose method code maps to an HTTP method or whose path
  // starts with "/". If a plugin declares only "store", a call to "/billing/x" has the target
  // "billing" and is answered with 403 unless that is a built-in backend or the plugin itself.
  if ((hasMethod || path.starts_with("/")) && !MayCall(binding, target)) {
    PluginResponseSetError(out, Format("Plugin \"%1\" has not declared a dependency upon \"%2\".",
                                       binding.Name().fullName, std::string(path))
                                    .c_str());
    out->httpStatus = kUndeclaredStatus;
    return;
  }
  const std::string assets = std::string("/").append(target).append("/assets/");
  IModuleHost& host = module.Host();
  // Assets and calls of a plugin to itself are served through the in-process route table.
  // "/store/assets/logo.png" takes this way even when "store" is another plugin, while
  // "/store/items" from another plugin goes on to ExecuteRequestAs.
  if (path.starts_with(assets) || target == binding.Name().shortName) {
    // The local shared_ptr keeps this route table alive until the call returns.
    const std::shared_ptr<const RestRouteTable> routes = host.InProcessRoutes();
    CallRemotingFunction(&host.Server(), out, call, *routes);
    return;
  }
  const std::string_view method = HttpMethodName(
      static_cast<HttpMethod>(HttpMethodFromCode(static_cast<uint32_t>(call->method))));
  const std::string jobName = Format("%1 %2", method, path);
  ExecuteRequestAs(host, binding.Name().shortName, target, *out, *call, &jobName);
}

// The registry handler of one subscription: on the firing thread it queues a
// delivery job on the subscriber's queue. It keeps copies of what it needs,
// never the binding, which only the job touches, inside the guard.
struct EventDelivery {
  AppScheduler* scheduler;
  PluginBinding* subscriber;  // touched only while guard is open
  std::shared_ptr<CallGuard> guard;
  std::string fullName;
  std::string shortName;
  std::vector<std::string> dependencies;  // full names
  bool queue;

  // Lets through events fired by the subscriber itself, by a declared dependency, or with no
  // current plugin; others are dropped without a trace. If A depends on B, an event from B is
  // queued with B as the caller and one from C ends at the early return.
  void operator()(const std::string& eventName, const BindingProperty& payload) const {
    const PluginBinding* firer = CurrentPluginSlot();
    std::string caller = kUnknownFirer;
    if (firer != nullptr) {
      if (firer->Name().fullName != fullName &&
          !DeclaresDependencyOn(dependencies, firer->Name().fullName)) {
        return;
      }
      caller = firer->Name().shortName;
    }
    // The job owns copies of the name and payload and a share of the guard, because it may run
    // after the firing call has returned.
    scheduler->QueueJob(
        shortName, caller, MakeEventJobName(eventName, payload),
        [guard = guard, binding = subscriber, eventName, payload] {
          Deliver(*guard, *binding, eventName, payload);
        },
        AppScheduler::Now(), queue, false);
  }

  // Looks up the subscription when the job runs, not when the event was fired. An Unsubscribe in
  // between drops the event, and a newer Subscribe for the same name gets it with its own callback
  // and context.
  static void Deliver(CallGuard& guard, PluginBinding& binding, const std::string& eventName,
                      const BindingProperty& payload) {
    // Entered before the binding is read and held until the callback has returned.
    CallGuard::Scope scope(guard);
    if (!scope.Active()) return;
    // Copied out so that the mutex is free during the callback. The plugin may call Subscribe or
    // Unsubscribe from there, and both lock this same mutex.
    PluginSubscription entry;
    {
      std::lock_guard<std::mutex> lock(binding.subscriptionsMutex);
      auto found = binding.subscriptions.find(eventName);
      if (found == binding.subscriptions.end()) return;
      entry = found->second;
    }
    auto callback = reinterpret_cast<PluginEventCallback>(entry.handler);
    // Subscribe stores the callback unchecked, so a null one is caught here.
    if (callback == nullptr) return;
    PluginVariantOwner converted;
    if (!ValueToPluginVariant(converted.Get(), payload, nullptr)) return;
    // The delivery only points at the name and the converted payload. Both are gone once the job
    // ends, so a plugin must copy what it wants to keep.
    PluginEventDelivery delivery{};
    delivery.event.name = eventName.c_str();
    delivery.event.payload = converted.Get();
    delivery.context = entry.userData;
    callback(&delivery);
  }
};

// Slot 2.
void FireEvent(PluginHostCallbacks* self, const PluginEvent* event) {
  if (self == nullptr || event == nullptr || event->name == nullptr) return;
  PluginManagerAppModule& module = HostModuleOf(*self);
  BindingRegistry* registry = module.Registry();
  const std::string name(event->name);
  // Traced before the registry check, so an event fired while there is no registry still leaves a
  // record.
  if (!name.starts_with(kJsonApiPrefix)) TracingOf(*self).AddEventFired(name, QueueIdOf(*self));
  if (registry == nullptr) return;
  module.DeclareEvent(name);
  // Names this plugin as the firer while the registry runs the handlers; EventDelivery reads it to
  // filter. The destructor puts back the previous value.
  CurrentPluginScope firing(&HostBindingOf(*self));
  FireRemotingEvent(*registry, event);
  // Comes after the firing, when the delivery jobs are already queued.
  if (event->target != 0) module.Host().Scheduler().WakeModule(static_cast<int32_t>(event->target));
}

// Slot 3.
void Subscribe(PluginHostCallbacks* self, const char* eventName, uint32_t subscriptionId,
               PluginEventCallback callback, void* context, uint8_t queue) {
  if (self == nullptr || eventName == nullptr) return;
  PluginManagerAppModule& module = HostModuleOf(*self);
  PluginBinding& binding = HostBindingOf(*self);
  const std::string name(eventName);
  if (!name.starts_with(kJsonApiPrefix)) TracingOf(*self).AddSubscribe(name, QueueIdOf(*self));
  BindingRegistry* registry = module.Registry();
  {
    std::lock_guard<std::mutex> lock(binding.subscriptionsMutex);
    // Keyed by event name alone, so a second Subscribe for a name replaces the callback and
    // context, also for deliveries already queued.
    binding.subscriptions[name] = PluginSubscription{reinterpret_cast<void*>(callback), context};
    // Recorded under name and id before the handler is registered below, so
    // RemovePluginEventHandlers can find every handler that reaches the registry.
    if (registry != nullptr) binding.eventHandlers.emplace(name, subscriptionId);
  }
  if (registry == nullptr) return;
  module.DeclareEvent(name);
  EventDelivery delivery{
      &module.Host().Scheduler(), &binding, binding.callGuard, binding.Name().fullName,
      binding.Name().shortName,   {},       queue != 0};
  for (const PluginManifestEntry& dependency : binding.description.dependencies) {
    delivery.dependencies.push_back(dependency.name.fullName);
  }
  // Called without subscriptionsMutex, as are the removals, so that lock is never held across a
  // call into the registry. The registry passes only the payload, so the event name is bound into
  // the lambda.
  registry->SetEventHandler(name, subscriptionId,
                            [delivery = std::move(delivery), name](const BindingProperty& payload) {
                              delivery(name, payload);
                            });
}

// Slot 4.
void Unsubscribe(PluginHostCallbacks* self, const char* eventName, uint32_t subscriptionId) {
  if (self == nullptr || eventName == nullptr) return;
  PluginBinding& binding = HostBindingOf(*self);
  const std::string name(eventName);
  if (!name.starts_with(kJsonApiPrefix)) TracingOf(*self).AddUnsubscribe(name, QueueIdOf(*self));
  // The registry handler goes first, so later firings queue nothing more for this id. A delivery
  // already queued then finds no entry in Deliver and ends without calling the plugin.
  if (BindingRegistry* registry = HostModuleOf(*self).Registry()) {
    registry->RemoveEventHandler(name, subscriptionId);
  }
  std::lock_guard<std::mutex> lock(binding.subscriptionsMutex);
  binding.subscriptions.erase(name);
  binding.eventHandlers.erase({name, subscriptionId});
}

// Slot 5.
uint32_t ScheduleJob(PluginHostCallbacks* self, const char* jobName, PluginJobFunction function,
                     void* context, double delaySeconds, uint8_t queue) {
  // Zero means that no job was queued, the same reading the HTTP bridge gives to QueueJob's
  // result.
  if (self == nullptr) return 0;
  PluginBinding& binding = HostBindingOf(*self);
  // NaN and negative delays are due now.
  double delay = delaySeconds > 0 ? delaySeconds : 0;
  // Infinity is cut here too. The largest delay is then 1e9 seconds, or 1e18 nanoseconds, against
  // an int64_t maximum of about 9.2e18.
  if (delay > kMaxJobDelaySeconds) delay = kMaxJobDelaySeconds;
  // Due times are in nanoseconds: a delay of 1.5 adds 1500000000 to the current time.
  const int64_t due = AppScheduler::Now() + static_cast<int64_t>(std::llround(delay * 1e9));
  const std::string& owner = binding.Name().shortName;
  // The plugin is both the module the job runs for and its caller. A null function still queues a
  // job, which then does nothing. context is passed on as it is, so the plugin must keep it valid
  // until the job has run.
  const int32_t id = SchedulerOf(*self).QueueJob(
      owner, owner, Text(jobName),
      [guard = binding.callGuard, function, context] {
        CallGuard::Scope scope(*guard);
        if (scope.Active() && function != nullptr) function(context);
      },
      due, queue != 0, false);
  return static_cast<uint32_t>(id);
}

// Slot 6.
void YieldToScheduler(PluginHostCallbacks* self) {
  if (self != nullptr) SchedulerOf(*self).Yield();
}

// Slot 7.
int32_t BeginWait(PluginHostCallbacks* self, const char* reason, uint32_t awaitedJobId) {
  // Writes the start of a pause into the trace and returns; it neither blocks nor yields. Threads
  // that run no job, such as a plugin's own, write nothing. The result is always 0.
  if (self == nullptr) return 0;
  AppScheduler& scheduler = SchedulerOf(*self);
  if (scheduler.CurrentJob() != 0) scheduler.TraceJobPause(Text(reason), awaitedJobId);
  return 0;
}

// Slot 8.
int32_t EndWait(PluginHostCallbacks* self) {
  // Makes the same test as BeginWait, so a thread outside any job writes neither half of the pair.
  if (self == nullptr) return 0;
  AppScheduler& scheduler = SchedulerOf(*self);
  if (scheduler.CurrentJob() != 0) scheduler.TraceJobResume();
  return 0;
}

// Slot 9.
void Log(PluginHostCallbacks* self, uint32_t level, const char* message) {
  // level is unsigned, so a negative value from the plugin arrives as a huge one and is dropped
  // here as well.
  if (self == nullptr || level > kPluginLogAlways) return;
  // The label comes from the job running on this thread, not from self. On a plugin's own thread
  // there is no such job, and the line starts with "<unknown-plugin>", padded from 16 to 26
  // characters.
  std::string name = kUnknownPlugin;
  const Dispatcher* dispatcher = SchedulerOf(*self).CurrentDispatcher();
  if (dispatcher != nullptr && dispatcher->current.id != 0 &&
      dispatcher->current.queue != nullptr && dispatcher->current.queue->module != nullptr) {
    name = dispatcher->current.queue->module->name;
  }
  const LogCategory category = level == kPluginLogOkay ? kLogGen : kLogDbg;
  // The message is an argument and not the format, so a percent sign in it is printed as it
  // stands.
  LogPrintf(static_cast<int32_t>(level), category, "%26s| %s", name.c_str(),
            message != nullptr ? message : "");
}

// Slots 10-12 and 14-20: the texts are copied into the records.
void TraceEvent(PluginHostCallbacks* self, const char* name, const char* source,
                const char* destination, const char* tags, const char* details) {
  if (self == nullptr) return;
  TracingOf(*self).AddEvent(Text(name), Text(source), Text(destination), Text(tags), Text(details));
}

void TracePhaseBegin(PluginHostCallbacks* self, const char* name, uint32_t importance) {
  if (self != nullptr) TracingOf(*self).AddPhaseBegin(Text(name), static_cast<int32_t>(importance));
}

void TracePhaseEnd(PluginHostCallbacks* self, const char* name) {
  if (self != nullptr) TracingOf(*self).AddPhaseEnd(Text(name));
}

// This record and the next two take the module id from the plugin and keep every event name.
// Subscribe, Unsubscribe and FireEvent instead use the binding's own queue id and skip the JSON
// API names.
void TraceSubscribe(PluginHostCallbacks* self, const char* eventName, uint32_t moduleId) {
  if (self != nullptr) TracingOf(*self).AddSubscribe(Text(eventName), moduleId);
}

void TraceUnsubscribe(PluginHostCallbacks* self, const char* eventName, uint32_t moduleId) {
  if (self != nullptr) TracingOf(*self).AddUnsubscribe(Text(eventName), moduleId);
}

void TraceEventFired(PluginHostCallbacks* self, const char* eventName, uint32_t moduleId) {
  if (self != nullptr) TracingOf(*self).AddEventFired(Text(eventName), moduleId);
}

void TraceLocalRequest(PluginHostCallbacks* self, uint64_t requestId, uint32_t moduleId,
                       const char* destination, const char* methodName, uint32_t parameterCount) {
  if (self == nullptr) return;
  TracingOf(*self).AddLocalRequest(requestId, moduleId, Text(destination), Text(methodName),
                                   parameterCount);
}

void TraceLocalResponse(PluginHostCallbacks* self, uint64_t requestId, const char* resultType,
                        uint32_t isError, int32_t status, const char* message) {
  if (self == nullptr) return;
  // Any nonzero isError is recorded as 1.
  TracingOf(*self).AddLocalResponse(requestId, Text(resultType), isError != 0 ? 1 : 0,
                                    static_cast<uint8_t>(status), Text(message));
}

void TraceProxyRequest(PluginHostCallbacks* self, uint64_t requestId, uint32_t moduleId,
                       const char* service, const char* methodName) {
  if (self == nullptr) return;
  TracingOf(*self).AddProxyRequest(requestId, moduleId, Text(service), Text(methodName));
}

void TraceProxyResponse(PluginHostCallbacks* self, uint64_t requestId, uint32_t payloadSize,
                        const char* status, const char* error) {
  if (self == nullptr) return;
  TracingOf(*self).AddProxyResponse(requestId, payloadSize, Text(status), Text(error));
}

}  // namespace

void FillHostCallbacks(PluginManagerAppModule& module, PluginBinding& binding) {
  PluginHostCallbacks& table = binding.hostCallbacks;
  // Clears the whole table first, so a slot without an assignment below is null and not left over
  // from an earlier fill.
  table = PluginHostCallbacks{};
  table.Request = &Request;
  table.HttpRequest = &PluginHttpRequestCallback;
  table.FireEvent = &FireEvent;
  table.Subscribe = &Subscribe;
  table.Unsubscribe = &Unsubscribe;
  table.ScheduleJob = &ScheduleJob;
  table.YieldToScheduler = &YieldToScheduler;
  table.BeginWait = &BeginWait;
  table.EndWait = &EndWait;
  table.Log = &Log;
  table.TraceEvent = &TraceEvent;
  table.TracePhaseBegin = &TracePhaseBegin;
  table.TracePhaseEnd = &TracePhaseEnd;
  table.reserved = nullptr;
  table.TraceSubscribe = &TraceSubscribe;
  table.TraceUnsubscribe = &TraceUnsubscribe;
  table.TraceEventFired = &TraceEventFired;
  table.TraceLocalRequest = &TraceLocalRequest;
  table.TraceLocalResponse = &TraceLocalResponse;
  table.TraceProxyRequest = &TraceProxyRequest;
  table.TraceProxyResponse = &TraceProxyResponse;
  // The slots cast these two words back without a check, so both must be set before the plugin
  // gets the table. The table lies inside the binding it points to, so a filled binding must not
  // be moved or copied to another address.
  table.hostModule = &module;
  table.hostBinding = &binding;
}

// Takes the whole set under the lock and calls the registry after releasing it. A second call
// finds an empty set and removes nothing. The subscriptions map stays as it is, so only the guard
// stops deliveries that are already queued.
void RemovePluginEventHandlers(PluginManagerAppModule& module, PluginBinding& binding) {
  std::set<std::pair<std::string, uint32_t>> handlers;
  {
    std::lock_guard<std::mutex> lock(binding.subscriptionsMutex);
    handlers.swap(binding.eventHandlers);
  }
  BindingRegistry* registry = module.Registry();
  if (registry == nullptr) return;
  for (const auto& [name, id] : handlers) registry->RemoveEventHandler(name, id);
}

// Valid only for a table filled by FillHostCallbacks: the cast relies on the pointer type stored
// there, and an unfilled table would give a null reference.
PluginManagerAppModule& HostModuleOf(const PluginHostCallbacks& callbacks) {
  return *static_cast<PluginManagerAppModule*>(callbacks.hostModule);
}

PluginBinding& HostBindingOf(const PluginHostCallbacks& callbacks) {
  return *static_cast<PluginBinding*>(callbacks.hostBinding);
}

PluginBinding* CurrentPluginSlot() { return currentPluginSlot; }

// Scopes nest. If a handler fires for B while A is firing, the slot goes from A to B and back to
// A. A scope must end on the thread that opened it, because the slot is per thread.
CurrentPluginScope::CurrentPluginScope(PluginBinding* binding) : previous_(currentPluginSlot) {
  currentPluginSlot = binding;
}

CurrentPluginScope::~CurrentPluginScope() { currentPluginSlot = previous_; }

// Compares the address only and reads nothing from the binding; a slot that names another plugin
// is kept.
void ForgetCurrentPlugin(const PluginBinding* binding) {
  if (currentPluginSlot == binding) currentPluginSlot = nullptr;
}

}  // namespace Kest::Client
