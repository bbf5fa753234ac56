// RemoteAppModule: the base of every module the host runs. It gives a module
// a name and a caller id in the scheduler's caller registry, the operations
// the host calls during its run (initialize, start, stop, region change, API
// registration), forwards to the trace service, and the means to queue its
// own jobs and timed work, to call the local API in-process and wait for the
// answer, to fire and subscribe to events (typed handlers run as jobs of the
// module), to follow resources by URI, and to receive service-proxy answers.
//
// Threads: lifecycle and registration run on the main thread; the module's
// jobs run on the main thread (models 0 and 1) or on its dispatchers. The
// timer table, the proxy maps and the handler maps each have their own lock.
// A module fires and subscribes only after RegisterPluginTypes and
// SetUpServiceProxy.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "foundation/Failure.h"
#include "kClient/core/AppScheduler.h"
#include "kClient/core/HostApiTypes.h"
#include "kClient/core/ModuleEventTypes.h"
#include "remoting/binding/PluginValues.h"
#include "remoting/server/RestRoutes.h"

namespace Kest {
class BindingProperty;
class BindingRegistry;
class RemotingServer;
}  // namespace Kest

namespace Kest::Client {

class IModuleHost;

// What a module's Initialize and Start return: code 0 (with an empty message)
// success, 2 bad data, 3 corrupt data, anything else a plain failure.
struct ModuleResult {
  std::string message;
  int32_t code = 0;
};

inline constexpr int32_t kModuleBadData = 2;
inline constexpr int32_t kModuleCorruptData = 3;

// The answer of an in-process request the scheduler did not queue.
inline constexpr const char* kShuttingDownText = "Shutting down";
inline constexpr int32_t kShuttingDownStatus = 503;

// The source name the host gives every module's service proxy.
inline constexpr const char* kServiceProxySource = "KestClient";

// The name of the job that delivers an event: "Event: %1", with " (%1 %2)"
// (event type and uri) for "OnJsonApiEvent" and " (%1)" (typeName) for
// "OnLcdsEvent".
std::string MakeEventJobName(const std::string& eventName, const BindingProperty& payload);

// How a job queued by QueueJobAndWait ended for its waiter.
enum class JobWaitResult {
  kRefused,    // the scheduler did not queue it
  kCompleted,  // its body returned normally
  kAbandoned,  // a stop came first: the body never ran or was cut short
};

// Queues body as the job jobName of owner for caller, due now, and waits
// for it: the main thread pumps main-thread jobs, a dispatcher yields to
// other work of its module, any other thread sleeps in short steps. A stop
// ends the wait; on a dispatcher by rethrowing AppScheduler::TaskStopException
// once a started body has ended. body runs at most once and only while the
// waiter waits, so it may use the waiter's locals.
JobWaitResult QueueJobAndWait(AppScheduler& scheduler, std::string_view owner,
                              std::string_view caller, const std::string& jobName,
                              std::function<void()> body, bool system, bool inlineAllowed);

// An in-process request run as a job of owner for caller and waited for
// (RemoteAppModule::ExecuteRequest with the names given). jobName replaces
// the default "METHOD path" when not null. response is freed first and
// always answers; "Shutting down" (503) when the job was refused or cut
// short.
void ExecuteRequestAs(IModuleHost& host, std::string_view caller, std::string_view owner,
                      PluginResponse& response, const PluginCall& request,
                      const std::string* jobName = nullptr);

class RemoteAppModule {
 public:
  // Called by a subscription's job with the event's name, its payload and the
  // context given at subscription.
  using EventTrampoline = void (*)(void* context, const std::string& eventName,
                                   const BindingProperty& payload);
  using ResourceHandler = std::function<void(const PluginResourceEvent&)>;
  using ProxyHandler = std::function<void(const PluginServiceProxyResponse&)>;
  using JobCallback = void (*)(void* context);

  // Registers the module as a caller (kind 1, name, model). host is borrowed
  // and outlives the module.
  RemoteAppModule(IModuleHost& host, std::string name, ThreadingModel model);
  RemoteAppModule(const RemoteAppModule&) = delete;
  RemoteAppModule& operator=(const RemoteAppModule&) = delete;

  // The operations in their fixed order.
  // Reference-counted per topic: the first subscription of a topic subscribes
  // the resource dispatcher, the last unsubscription removes it. Callers pair
  // every unsubscription with an earlier subscription.
  virtual void SubscribeResource(const std::string& uri);
  virtual void UnsubscribeResource(const std::string& uri);
  // Releases every subscription.
  virtual ~RemoteAppModule();
  // Forwards to the host's trace service unchanged.
  virtual void TraceEvent(std::string_view name, std::string_view source,
                          std::string_view destination, std::string_view tags,
                          std::string_view details);
  virtual void TracePhaseBegin(std::string_view name, int32_t importance);
  virtual void TracePhaseEnd(std::string_view name);
  virtual void TraceSubscribe(std::string_view name, uint32_t moduleId);
  virtual void TraceUnsubscribe(std::string_view name, uint32_t moduleId);
  virtual void TraceEventFired(std::string_view name, uint32_t moduleId);
  virtual void TraceLocalRequest(uint64_t requestId, uint32_t moduleId,
                                 std::string_view destination, std::string_view methodName,
                                 uint32_t count);
  virtual void TraceLocalResponse(uint64_t requestId, std::string_view resultType,
                                  uint8_t isError, uint8_t status, std::string_view message);
  virtual void TraceProxyRequest(uint64_t requestId, uint32_t moduleId,
                                 std::string_view serviceName, std::string_view methodName);
  virtual void TraceProxyResponse(uint64_t requestId, uint32_t size, std::string_view status,
                                  std::string_view error);
  // Unsubscribes every event of the handler map and clears it, the proxy
  // maps and the resource handlers.
  virtual void ReleaseSubscriptions();
  // Runs request through the host's in-process route table as a job of the
  // request path's first segment and waits for it. response is freed first
  // and always answers; "Shutting down" (503) when the job was not queued or
  // the scheduler stopped first. On a dispatcher thread a stop while waiting
  // ends the calling job with AppScheduler::TaskStopException. The caller
  // owns request and its payloads.
  virtual void ExecuteRequest(PluginResponse& response, const PluginCall& request);
  // Not implemented: a fatal report.
  virtual void ExternalRequestInternal();
  // Declares the event when its name asks for it (OnJsonApiEvent_...,
  // OnLcdsEvent_...), traces it unless it is a JSON-API event, and fires it
  // through the server. Unknown names are not fired.
  virtual void FireEvent(const PluginEvent& event);
  // Declares OnJsonApiEvent_... and OnLcdsEvent_... names when missing.
  void DeclareEvent(const std::string& name);
  // Installs under (name, subscriberId) a handler that queues one job per
  // delivery on this module, which calls trampoline(context, name, payload).
  virtual void SubscribeEvent(const std::string& name, uint32_t subscriberId,
                              EventTrampoline trampoline, void* context, bool system);
  virtual void UnsubscribeEvent(const std::string& name, uint32_t subscriberId);
  // Queues callback(context) on the module itself after delaySeconds.
  // Returns the job id, 0 when it was not queued.
  virtual int32_t QueueJob(const std::string& name, JobCallback callback, void* context,
                           double delaySeconds, bool system);
  virtual void PumpMainThreadJobs();
  virtual void TraceJobPause(std::string_view reason, uint32_t id);
  virtual void TraceJobResume();
  virtual ModuleResult Initialize();
  virtual ModuleResult Start();
  virtual void ExtraHook();
  virtual void Stop();
  virtual void OnRegionLocaleChanged(const std::string& region, const std::string& locale);
  // Registers the module's endpoints, types and events.
  virtual void RegisterApi(RemotingServer& server);

  // Runs body once at the steady-clock instant due (AppScheduler::Now base;
  // a past instant runs at once) as a job of the module. Returns the job id,
  // 0 when it was not queued (the body is then dropped).
  int32_t QueueTimedJob(const std::string& name, std::function<void()> body, int64_t due);

  // A typed in-process request: the arguments become the call's named values.
  // Returns no failure on success; code 400 "Request not sent: Error
  // converting parameters for {method} {url}: {error}" when the arguments do
  // not convert; the response's status with "Error response for {method}
  // {url}: {error}" when the call failed.
  Failure Request(HttpMethod method, const std::string& url,
                  const std::map<std::string, BindingProperty>& arguments);
  // POST "/telemetry/v1/events/" + eventName with body's members as
  // arguments, run at once; the future is already fulfilled.
  std::future<Failure> PostTelemetry(const std::string& eventName,
                                     const std::map<std::string, BindingProperty>& body);

  // Installs a typed handler under name (replacing one) and subscribes it
  // with the module's subscriber id. Payloads that do not convert to the
  // handler's type are dropped.
  void SubscribeTyped(const std::string& name, ResourceHandler handler, bool system);
  void SubscribeTyped(const std::string& name, ProxyHandler handler, bool system);

  // Fires the resource event on the topic of its URI, then again under
  // eventName when that differs. value travels with the payload as the
  // target of the delivery. Fails with the converter's message.
  Failure PostEvent(const std::string& eventName, const PluginResourceEvent& event,
                    int32_t value);

  // Stores the registry and registers the plugin-facing types and the five
  // module events on it.
  void RegisterPluginTypes(BindingRegistry& registry);
  // Stores the id as subscriber id, seeds the proxy request counter and
  // subscribes the three service-proxy events.
  void SetUpServiceProxy(uint32_t moduleId, const std::string& name, const std::string& source);

  // Resource handlers: a URI with "*" is a pattern (MatchResourcePattern),
  // any other an exact URI (with a leading "/"). Replaces a handler of the
  // same key.
  void AddResourceHandler(const std::string& uriOrPattern, ResourceHandler handler);
  // Service-proxy consumers: a pending request waits for the one response of
  // its key (a uuid, or "service.method"); an async handler receives every
  // async response of its "service.method" key and stays registered.
  void AddPendingProxyRequest(const std::string& key, ProxyHandler handler);
  void AddAsyncProxyHandler(const std::string& key, ProxyHandler handler);
  // The next proxy request id: the module id in the upper 32 bits.
  uint64_t NextProxyRequestId() { return proxyRequestCounter_.fetch_add(1); }

  // Set by the host before RegisterApi; null before.
  void SetRemotingServer(RemotingServer* server) { server_ = server; }
  RemotingServer* GetRemotingServer() const { return server_; }
  BindingRegistry* Registry() const { return registry_; }

  const std::string& Name() const { return name_; }
  int32_t CallerId() const { return callerId_; }
  uint32_t SubscriberId() const { return subscriberId_; }
  IModuleHost& Host() const { return host_; }

 protected:
  // Turns the request's arguments (one object value) into a plugin value;
  // false with error set when it cannot. Tests replace it to reach the
  // conversion failure.
  virtual bool ConvertRequestArguments(PluginVariant& out, const BindingProperty& arguments,
                                       std::string& error);

 private:
  struct TimerEntry {
    RemoteAppModule* module = nullptr;
    uint64_t id = 0;
    std::function<void()> body;
  };
  // A typed handler: takes the delivered value and calls its handler when
  // the value converts.
  using ValueHandler = std::function<void(const BindingProperty&)>;

  static void RunTimer(void* context);
  static void DispatchTyped(void* context, const std::string& eventName,
                            const BindingProperty& payload);
  void SubscribeValueHandler(const std::string& name, ValueHandler handler, bool system);
  // Subscribes handler with the payloads that convert to T; others are dropped.
  template <typename T>
  void SubscribeConverted(const std::string& name, std::function<void(const T&)> handler,
                          bool system);
  void DispatchResource(const PluginResourceEvent& event);
  void StoreProxyResponse(std::string key, const PluginServiceProxyResponse& response);
  void OnAsyncProxyResponse(const PluginServiceProxyResponse& response);
  // Hands stored responses to their pending requests; proxyMutex_ held.
  void FulfilProxyRequests();

  IModuleHost& host_;
  const std::string name_;
  const int32_t callerId_;
  RemotingServer* server_ = nullptr;       // main thread, before the module's jobs
  BindingRegistry* registry_ = nullptr;    // set by RegisterPluginTypes
  uint32_t subscriberId_ = 0;              // set by SetUpServiceProxy

  // Timers waiting for their job; keyed by a 64-bit id from 1 on.
  std::mutex timerMutex_;
  std::unordered_map<uint64_t, std::unique_ptr<TimerEntry>> timers_;
  uint64_t nextTimerId_ = 1;  // guarded by timerMutex_

  // Event handlers, resource counts and resource handlers.
  std::mutex handlerMutex_;
  std::unordered_map<std::string, std::shared_ptr<ValueHandler>> eventHandlers_;
  std::unordered_map<std::string, int32_t> resourceCounts_;  // topic -> subscriptions
  std::unordered_map<std::string, ResourceHandler> exactResourceHandlers_;
  std::unordered_map<std::string, ResourceHandler> patternResourceHandlers_;

  // Service proxy; the three maps under proxyMutex_, whose holders call the
  // handlers (which must not come back into these maps).
  std::mutex proxyMutex_;
  std::unordered_map<std::string, ProxyHandler> pendingProxyRequests_;
  std::unordered_map<std::string, ProxyHandler> asyncProxyHandlers_;
  std::unordered_map<std::string, PluginServiceProxyResponse> proxyResponses_;
  std::string proxyName_;
  std::string proxySource_;
  // Atomic: request ids are drawn from any thread.
  std::atomic<uint64_t> proxyRequestCounter_{0};
};

}  // namespace Kest::Client
