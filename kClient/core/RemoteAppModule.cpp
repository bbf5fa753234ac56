/*
 * Gives a module its working parts on top of the host: jobs and timers, in-process requests, event
 * subscriptions, resource handlers and service-proxy answers. A request becomes a scheduler job
 * that the caller waits for in QueueJobAndWait. A delivered event also becomes a job, which
 * reaches the stored handler through DispatchTyped. RegisterPluginTypes has to run before events
 * are used, because it sets the registry, and SetUpServiceProxy before typed subscriptions,
 * because it sets the subscriber id they are filed under. Handlers, proxy data and timers each
 * have a mutex of their own.
 */
#include "kClient/core/RemoteAppModule.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "foundation/FatalReport.h"
#include "foundation/Format.h"
#include "foundation/Logger.h"
#include "kClient/core/JsonApiEvent.h"
#include "kClient/core/ModuleHost.h"
#include "remoting/binding/Registry.h"
#include "remoting/binding/ValueConversion.h"
#include "remoting/server/InProcessCall.h"
#include "remoting/server/RemotingServer.h"
#include "services/Tracing.h"

namespace Kest::Client {
namespace {

// Matches the general event and its topics alike, and is used to keep both out of the event trace;
// the longer prefix below matches topics only.
constexpr std::string_view kJsonApiPrefix = "OnJsonApiEvent";
constexpr std::string_view kJsonApiTopicPrefix = "OnJsonApiEvent_";
constexpr std::string_view kLcdsTopicPrefix = "OnLcdsEvent_";
constexpr const char* kTelemetryEventsPath = "/telemetry/v1/events/";
constexpr const char* kModuleTypeTag = "kclient";
// How long a thread without a dispatcher sleeps between looks at a stop.
constexpr auto kOtherThreadWaitStep = std::chrono::milliseconds(10);
constexpr int64_t kMainThreadWaitStepMs = 1;

bool StartsWith(std::string_view text, std::string_view prefix) {
  // substr clips to the length of text, so a text shorter than the prefix compares unequal.
  return text.substr(0, prefix.size()) == prefix;
}

// The text between the leading "/" and the next one; empty without a
// further "/".
std::string_view FirstSegment(std::string_view path) {
  // For example "/telemetry/v1/events/x" gives "telemetry", while "/telemetry" gives an empty
  // result.
  if (path.empty() || path[0] != '/') return {};
  const size_t next = path.find('/', 1);
  if (next == std::string_view::npos) return {};
  return path.substr(1, next - 1);
}

std::string_view CallMethodName(const PluginCall& call) {
  if (call.method == static_cast<int32_t>(HttpMethod::Other))
    return call.methodText != nullptr ? std::string_view(call.methodText) : std::string_view();
  // Checked before the cast, so a number outside 1 to 7 gives an empty name and never reaches
  // HttpMethodName.
  if (call.method < 1 || call.method > 7) return {};
  return HttpMethodName(static_cast<HttpMethod>(call.method));
}

// Frees a response, closing a streamed body nobody read.
void DiscardResponse(PluginResponse& response) {
  // The stream is closed before the response is freed, because the callback and its context are
  // read from the response itself.
  if (response.closeBody != nullptr && response.bodyContext != nullptr)
    response.closeBody(response.bodyContext);
  FreePluginResponse(&response);
}

void SetShuttingDown(PluginResponse& response) {
  PluginResponseSetError(&response, kShuttingDownText);
  response.httpStatus = kShuttingDownStatus;
}

// One queued job between the waiting thread and the job that runs it. The
// job touches the waiter's data only after marking itself started, and a
// waiter gives up only on a job that has not started, so the waiter's data
// is never touched after the waiter has returned.
struct JobWaitState {
  std::mutex mutex;
  std::condition_variable ended;
  bool started = false;    // guarded by mutex
  bool finished = false;   // the job has left, with or without completing
  bool completed = false;  // the body returned normally
  bool abandoned = false;  // the waiter left before the job started
};

// A true answer is final, since finished is never reset; a false one may be out of date as soon as
// the lock is released.
bool Finished(JobWaitState& state) {
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.finished;
}

// Gives up on a job that has not started (true); waits for a started one
// to end (false). lock holds state.mutex.
bool AbandonOrAwaitEnd(JobWaitState& state, std::unique_lock<std::mutex>& lock) {
  // The job tests abandoned and sets started under this same mutex, so exactly one side wins:
  // either the job sees the mark and does nothing, or the waiter sees it started and stays.
  if (!state.started) {
    state.abandoned = true;
    return true;
  }
  // A started job may be using references into the waiter's stack frame, so even a stop has to
  // wait here until the job has left.
  state.ended.wait(lock, [&] { return state.finished; });
  return false;
}

bool AbandonOrAwaitEnd(JobWaitState& state) {
  std::unique_lock<std::mutex> lock(state.mutex);
  return AbandonOrAwaitEnd(state, lock);
}

// The text form of a delivered resource event's type: names stay, numbers
// get their names.
std::string EventTypeText(const BindingProperty& value) {
  // A publisher may send the type as text, as an enum value or as a plain number: "Update", enum
  // value 1 and number 1 all give "Update".
  if (value.IsString()) return value.AsString();
  if (const BindingEnumValue* number = value.AsEnum()) return ResourceEventTypeName(number->value);
  return ResourceEventTypeName(static_cast<int32_t>(value.ToInt64()));
}

// Converts a delivered value to T through the registry; false when it does
// not convert.
template <typename T>
bool ConvertPayload(T& out, const BindingProperty& payload, const BindingRegistry* registry) {
  BindingResult status;
  ValueToNative(status, out, payload, "<event>", nullptr, registry, 0);
  return status.Succeeded();
}

}  // namespace

std::string MakeEventJobName(const std::string& eventName, const BindingProperty& payload) {
  std::string name = "Event: " + eventName;
  // Only the general event needs the details, as in "Event: OnJsonApiEvent (Update
  // /kestclient/region-locale)"; a resource topic already names its resource.
  if (eventName == kJsonApiEventName) {
    name += Format(" (%1 %2)", EventTypeText(payload.GetMember("eventType")),
                   payload.GetMember("uri").AsString());
  } else if (eventName == kLcdsEventName) {
    name += Format(" (%1)", payload.GetMember("typeName").AsString());
  }
  return name;
}

// callerId_ is computed from name_, not from the moved-from parameter, so name_ has to stay
// declared before callerId_ in the class.
RemoteAppModule::RemoteAppModule(IModuleHost& host, std::string name, ThreadingModel model)
    : host_(host),
      name_(std::move(name)),
      callerId_(host.Scheduler().GetCallerId(CallerKind::kModule, name_, model)) {}

// The registry's handlers hold this module's address as their context, so they are removed before
// the members are destroyed.
RemoteAppModule::~RemoteAppModule() { ReleaseSubscriptions(); }

// Trace forwards.

void RemoteAppModule::TraceEvent(std::string_view name, std::string_view source,
                                 std::string_view destination, std::string_view tags,
                                 std::string_view details) {
  host_.GetTracing().AddEvent(name, source, destination, tags, details);
}

void RemoteAppModule::TracePhaseBegin(std::string_view name, int32_t importance) {
  host_.GetTracing().AddPhaseBegin(name, importance);
}

void RemoteAppModule::TracePhaseEnd(std::string_view name) {
  host_.GetTracing().AddPhaseEnd(name);
}

void RemoteAppModule::TraceSubscribe(std::string_view name, uint32_t moduleId) {
  host_.GetTracing().AddSubscribe(name, moduleId);
}

void RemoteAppModule::TraceUnsubscribe(std::string_view name, uint32_t moduleId) {
  host_.GetTracing().AddUnsubscribe(name, moduleId);
}

void RemoteAppModule::TraceEventFired(std::string_view name, uint32_t moduleId) {
  host_.GetTracing().AddEventFired(name, moduleId);
}

void RemoteAppModule::TraceLocalRequest(uint64_t requestId, uint32_t moduleId,
                                        std::string_view destination,
                                        std::string_view methodName, uint32_t count) {
  host_.GetTracing().AddLocalRequest(requestId, moduleId, destination, methodName, count);
}

void RemoteAppModule::TraceLocalResponse(uint64_t requestId, std::string_view resultType,
                                         uint8_t isError, uint8_t status,
                                         std::string_view message) {
  host_.GetTracing().AddLocalResponse(requestId, resultType, isError, status, message);
}

void RemoteAppModule::TraceProxyRequest(uint64_t requestId, uint32_t moduleId,
                                        std::string_view serviceName,
                                        std::string_view methodName) {
  host_.GetTracing().AddProxyRequest(requestId, moduleId, serviceName, methodName);
}

void RemoteAppModule::TraceProxyResponse(uint64_t requestId, uint32_t size,
                                         std::string_view status, std::string_view error) {
  host_.GetTracing().AddProxyResponse(requestId, size, status, error);
}

// Lifecycle defaults.

ModuleResult RemoteAppModule::Initialize() { return {}; }
ModuleResult RemoteAppModule::Start() { return {}; }
void RemoteAppModule::ExtraHook() {}
void RemoteAppModule::Stop() {}
void RemoteAppModule::OnRegionLocaleChanged(const std::string&, const std::string&) {}
void RemoteAppModule::RegisterApi(RemotingServer&) {}

// Unlike the empty defaults above, reaching this body is reported as a fatal assertion.
void RemoteAppModule::ExternalRequestInternal() {
  FatalAssertionFailure("ALE-7DD9FB78", "RemoteAppModule::ExternalRequestInternal unimplemented");
}

// Jobs and timers.

int32_t RemoteAppModule::QueueJob(const std::string& name, JobCallback callback, void* context,
                                  double delaySeconds, bool system) {
  // The scheduler counts in nanoseconds: a delay of 0.5 becomes a due time 500,000,000 after now.
  const int64_t due = AppScheduler::Now() + static_cast<int64_t>(delaySeconds * 1e9);
  // Only the context pointer is captured, so what it points to must stay valid until the job has
  // run. The module is both owner and caller of the job.
  return host_.Scheduler().QueueJob(
      name_, name_, name, [callback, context] { callback(context); }, due, system, false);
}

void RemoteAppModule::PumpMainThreadJobs() { host_.Scheduler().PumpMainThreadJobs(); }

void RemoteAppModule::TraceJobPause(std::string_view reason, uint32_t id) {
  host_.Scheduler().TraceJobPause(reason, id);
}

void RemoteAppModule::TraceJobResume() { host_.Scheduler().TraceJobResume(); }

int32_t RemoteAppModule::QueueTimedJob(const std::string& name, std::function<void()> body,
                                       int64_t due) {
  // The reverse of the conversion in QueueJob: a due time 250,000,000 ns ahead becomes 0.25
  // seconds, and one already past runs without delay.
  double delay = static_cast<double>(due - AppScheduler::Now()) * 1e-9;
  if (delay < 0) delay = 0;
  TimerEntry* entry;
  uint64_t id;
  {
    // The entry is stored before the job is queued, because the job may start on another thread at
    // once. The lock ends before QueueJob, since RunTimer takes the same mutex. Holding the entry
    // by unique_ptr keeps its address fixed while the map changes.
    std::lock_guard<std::mutex> lock(timerMutex_);
    id = nextTimerId_++;
    auto owned = std::make_unique<TimerEntry>(TimerEntry{this, id, std::move(body)});
    entry = owned.get();
    timers_.emplace(id, std::move(owned));
  }
  const int32_t jobId = QueueJob(name, &RemoteAppModule::RunTimer, entry, delay, false);
  // A refused job never reaches RunTimer, which otherwise removes the entry, so it is removed
  // here.
  if (jobId == 0) {
    std::lock_guard<std::mutex> lock(timerMutex_);
    timers_.erase(id);
  }
  return jobId;
}

void RemoteAppModule::RunTimer(void* context) {
  auto* entry = static_cast<TimerEntry*>(context);
  RemoteAppModule& module = *entry->module;
  const uint64_t id = entry->id;
  // Removes the entry once the body has ended, also when it leaves by an exception; until then the
  // entry keeps the running body alive. The body's captures are destroyed while timerMutex_ is
  // held, so their destructors must not queue timed jobs.
  struct Erase {
    RemoteAppModule& module;
    uint64_t id;
    ~Erase() {
      std::lock_guard<std::mutex> lock(module.timerMutex_);
      module.timers_.erase(id);
    }
  } erase{module, id};
  if (entry->body) entry->body();
}

// In-process requests.

JobWaitResult QueueJobAndWait(AppScheduler& scheduler, std::string_view owner,
                              std::string_view caller, const std::string& jobName,
                              std::function<void()> body, bool system, bool inlineAllowed) {
  // Shared, because an abandoned job can stay queued after the waiter has returned and must still
  // be able to read the abandoned mark.
  auto state = std::make_shared<JobWaitState>();
  auto job = [state, body = std::move(body)] {
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      // Leaves without calling the body, whose captured references may no longer be valid.
      if (state->abandoned) return;
      state->started = true;
    }
    // Marks the end even when a stop unwinds the body.
    struct End {
      JobWaitState& state;
      bool completed = false;
      // Runs on a normal return and on unwinding alike. If the body throws, completed stays false,
      // so the waiter wakes but does not take the result for a full one.
      ~End() {
        {
          std::lock_guard<std::mutex> lock(state.mutex);
          state.finished = true;
          state.completed = completed;
        }
        state.ended.notify_all();
      }
    } end{*state};
    body();
    end.completed = true;
  };
  const int32_t jobId = scheduler.QueueJob(owner, caller, jobName, std::move(job),
                                           AppScheduler::Now(), system, inlineAllowed);
  if (jobId == 0) return JobWaitResult::kRefused;

  bool abandoned = false;
  // The job may already be done, either run inline by QueueJob or finished on another thread; then
  // there is no wait and no pause in the trace.
  if (!Finished(*state)) {
    scheduler.TraceJobPause("Wait: " + jobName, static_cast<uint32_t>(jobId));
    if (scheduler.IsMainThread()) {
      // Only the main thread runs main-thread jobs while it waits.
      for (;;) {
        // If the awaited job belongs to the main thread, this call is what runs it; simply
        // blocking here would wait forever.
        scheduler.PumpMainThreadJobs();
        // Looked at before the stop, so a job that finished during the pump still counts as
        // completed when the scheduler is stopping.
        if (Finished(*state)) break;
        if (scheduler.IsStopping()) {
          abandoned = AbandonOrAwaitEnd(*state);
          break;
        }
        scheduler.WaitForMainThreadJobs(kMainThreadWaitStepMs);
      }
    } else if (scheduler.CurrentDispatcher() != nullptr) {
      // A dispatcher lets other work of its module run; a stop ends its job.
      while (!Finished(*state)) {
        try {
          scheduler.Yield();
        } catch (const AppScheduler::TaskStopException&) {
          // The result does not matter because the stop is passed on, but the wait does: unwinding
          // past a started job would destroy data it still uses.
          AbandonOrAwaitEnd(*state);
          throw;
        }
      }
    } else {
      std::unique_lock<std::mutex> lock(state->mutex);
      while (!state->finished) {
        if (scheduler.IsStopping()) {
          abandoned = AbandonOrAwaitEnd(*state, lock);
          break;
        }
        // The job's end wakes this wait early. A stop does not signal the condition variable, so
        // the time limit is what brings the loop back to IsStopping.
        state->ended.wait_for(lock, kOtherThreadWaitStep);
      }
    }
    scheduler.TraceJobResume();
  }
  std::lock_guard<std::mutex> lock(state->mutex);
  // A job that started but was cut short is not abandoned in the state, yet completed is false, so
  // it is reported as kAbandoned too.
  return !abandoned && state->completed ? JobWaitResult::kCompleted : JobWaitResult::kAbandoned;
}

void RemoteAppModule::ExecuteRequest(PluginResponse& response, const PluginCall& request) {
  // The first path segment becomes the job's owner and this module its caller: a request for
  // /telemetry/v1/events/x is filed under "telemetry".
  ExecuteRequestAs(host_, name_, FirstSegment(request.path != nullptr ? request.path : ""),
                   response, request);
}

void ExecuteRequestAs(IModuleHost& host, std::string_view caller, std::string_view owner,
                      PluginResponse& response, const PluginCall& request,
                      const std::string* jobName) {
  // Frees what the response holds from earlier use, so the caller must pass either a zeroed
  // response or a validly filled one.
  DiscardResponse(response);
  const std::string_view path = request.path != nullptr ? request.path : "";
  const std::string name =
      jobName != nullptr ? *jobName : Format("%1 %2", CallMethodName(request), path);
  IModuleHost* owned = &host;
  // Freed here unless handed over: a call cut short by a stop may have left
  // part of an answer.
  struct Answer {
    PluginResponse value{};
    ~Answer() { DiscardResponse(value); }
  } answer;
  // The job refers to answer and request on this stack frame. That works only because
  // QueueJobAndWait does not return or throw while a started job is still running, and a job given
  // up on never touches them.
  const JobWaitResult result = QueueJobAndWait(
      host.Scheduler(), owner, caller, name,
      [owned, &answer, &request] {
        // Fetched when the job runs, not when it is queued, so a refresh in between is picked up.
        // The local reference keeps this table alive for the whole call.
        const std::shared_ptr<const RestRouteTable> routes = owned->InProcessRoutes();
        CallRemotingFunction(&owned->Server(), &answer.value, &request, *routes);
      },
      false, true);
  // A refused job and one cut short look the same to the caller: both give the shutting-down
  // error.
  if (result != JobWaitResult::kCompleted) {
    SetShuttingDown(response);
    return;
  }
  // The bytes are moved together with the ownership of what they point to. Clearing answer
  // afterwards keeps its destructor from freeing memory that now belongs to response.
  std::memcpy(&response, &answer.value, sizeof response);
  std::memset(&answer.value, 0, sizeof answer.value);
}

bool RemoteAppModule::ConvertRequestArguments(PluginVariant& out, const BindingProperty& arguments,
                                              std::string& error) {
  if (ValueToPluginVariant(out, arguments, registry_)) return true;
  error = "Out of memory";
  return false;
}

Failure RemoteAppModule::Request(HttpMethod method, const std::string& url,
                                 const std::map<std::string, BindingProperty>& arguments) {
  const std::string methodName(HttpMethodName(method));
  BindingProperty object;
  object.MakeStructure();
  // Collected into one structure so that a single conversion covers the whole argument list.
  for (const auto& [name, value] : arguments) object[name].Assign(value);

  PluginVariantOwner converted;
  std::string error;
  // On failure no call is made, and the caller gets code 400 as if the server had turned the
  // request down.
  if (!ConvertRequestArguments(converted.Get(), object, error)) {
    Failure failure("Request not sent: Error converting parameters for {method} {url}: {error}",
                    methodName, url, error);
    failure.SetFailureCode(400);
    return failure;
  }

  // Flattens the converted structure into the name and value list a call takes. The converted
  // structure still owns the data behind the entries, so it has to outlive ExecuteRequest. No
  // arguments leave the list empty, and the call then gets a null pointer and count 0.
  std::vector<PluginNamedValue> values;
  const PluginVariant& structure = converted.Get();
  if (structure.type == kPluginVariantStructure && structure.payload.data.pointer != nullptr) {
    const auto* members = static_cast<const PluginStructMember*>(structure.payload.data.pointer);
    values.reserve(structure.payload.data.count);
    for (uint32_t i = 0; i < structure.payload.data.count; ++i)
      values.push_back(PluginNamedValue{members[i].name, members[i].value});
  }
  PluginCall call{};
  call.method = static_cast<int32_t>(method);
  call.path = url.c_str();
  call.arguments = values.empty() ? nullptr : values.data();
  call.argumentCount = static_cast<uint32_t>(values.size());
  call.connectionId = subscriberId_;

  PluginResponse response{};
  ExecuteRequest(response, call);
  Failure result;
  // The error text alone marks a failure; a successful answer's body is dropped unread. The text
  // is copied into a string before DiscardResponse frees it.
  if (response.errorText != nullptr) {
    result = Failure("Error response for {method} {url}: {error}", methodName, url,
                     std::string(response.errorText));
    result.SetFailureCode(response.httpStatus);
  }
  DiscardResponse(response);
  return result;
}

std::future<Failure> RemoteAppModule::PostTelemetry(
    const std::string& eventName, const std::map<std::string, BindingProperty>& body) {
  std::promise<Failure> promise;
  // The request runs to its end here, so the caller blocks for it and the returned future is
  // already fulfilled.
  promise.set_value(Request(HttpMethod::Post, kTelemetryEventsPath + eventName, body));
  return promise.get_future();
}

// Events.

void RemoteAppModule::DeclareEvent(const std::string& name) {
  // Creates a topic on first use, whether the publisher or the subscriber comes first. Names
  // without one of the two topic prefixes, the general event included, are not added here and rely
  // on being registered elsewhere.
  if (registry_ == nullptr) return;
  if (StartsWith(name, kJsonApiTopicPrefix)) {
    if (!registry_->HasEvent(name)) {
      RegisterPluginResourceTypes(*registry_);
      registry_->AddEvent(name, registry_->FindType(StaticType::Get<PluginResourceEvent>()));
    }
  } else if (StartsWith(name, kLcdsTopicPrefix)) {
    GetOrAddGenericEvent(*registry_, name);
  }
}

void RemoteAppModule::FireEvent(const PluginEvent& event) {
  // Without a name or before RegisterPluginTypes has set the registry, the event is dropped
  // silently.
  if (event.name == nullptr || registry_ == nullptr) return;
  const std::string name(event.name);
  DeclareEvent(name);
  if (!StartsWith(name, kJsonApiPrefix)) TraceEventFired(name, static_cast<uint32_t>(callerId_));
  FireRemotingEvent(*registry_, &event);
}

void RemoteAppModule::SubscribeEvent(const std::string& name, uint32_t subscriberId,
                                     EventTrampoline trampoline, void* context, bool system) {
  if (registry_ == nullptr) return;
  DeclareEvent(name);
  if (!StartsWith(name, kJsonApiPrefix)) TraceSubscribe(name, static_cast<uint32_t>(callerId_));
  // The handler outlives this call, so it keeps its own copies of the strings and the scheduler
  // pointer, which lasts as long as the host.
  AppScheduler* scheduler = &host_.Scheduler();
  const std::string owner = name_;
  registry_->SetEventHandler(
      name, subscriberId,
      [scheduler, owner, name, trampoline, context, system](const BindingProperty& payload) {
        // The publisher's thread only queues the delivery; the trampoline runs later in a job
        // owned by this module, with its own copy of the name and payload.
        scheduler->QueueJob(
            owner, owner, MakeEventJobName(name, payload),
            [trampoline, context, name, payload] { trampoline(context, name, payload); },
            AppScheduler::Now(), system, false);
      });
}

void RemoteAppModule::UnsubscribeEvent(const std::string& name, uint32_t subscriberId) {
  if (!StartsWith(name, kJsonApiPrefix)) TraceUnsubscribe(name, static_cast<uint32_t>(callerId_));
  if (registry_ != nullptr) registry_->RemoveEventHandler(name, subscriberId);
}

void RemoteAppModule::DispatchTyped(void* context, const std::string& eventName,
                                    const BindingProperty& payload) {
  auto& module = *static_cast<RemoteAppModule*>(context);
  std::shared_ptr<ValueHandler> handler;
  {
    std::lock_guard<std::mutex> lock(module.handlerMutex_);
    auto found = module.eventHandlers_.find(eventName);
    // Ends the delivery quietly when the handler was erased after the event job had been queued.
    if (found == module.eventHandlers_.end()) return;
    // The shared reference keeps the handler alive while it runs outside the lock, so it may
    // subscribe or unsubscribe, even itself, without a deadlock.
    handler = found->second;
  }
  (*handler)(payload);
}

void RemoteAppModule::SubscribeValueHandler(const std::string& name, ValueHandler handler,
                                            bool system) {
  {
    // Stored before the subscription is made, so the first delivery finds it. There is one handler
    // per name: subscribing to the same name again replaces the earlier one.
    std::lock_guard<std::mutex> lock(handlerMutex_);
    eventHandlers_[name] = std::make_shared<ValueHandler>(std::move(handler));
  }
  SubscribeEvent(name, subscriberId_, &RemoteAppModule::DispatchTyped, this, system);
}

template <typename T>
void RemoteAppModule::SubscribeConverted(const std::string& name,
                                         std::function<void(const T&)> handler, bool system) {
  SubscribeValueHandler(
      name,
      [this, handler = std::move(handler)](const BindingProperty& payload) {
        T value;
        // A payload that does not convert is skipped without a message, and the handler is not
        // called.
        if (ConvertPayload(value, payload, registry_)) handler(value);
      },
      system);
}

void RemoteAppModule::SubscribeTyped(const std::string& name, ResourceHandler handler,
                                     bool system) {
  SubscribeConverted(name, std::move(handler), system);
}

void RemoteAppModule::SubscribeTyped(const std::string& name, ProxyHandler handler, bool system) {
  SubscribeConverted(name, std::move(handler), system);
}

Failure RemoteAppModule::PostEvent(const std::string& eventName, const PluginResourceEvent& event,
                                   int32_t value) {
  BindingResult converted;
  NativeToValue(converted, event, nullptr, registry_);
  // Both conversions come before the first FireEvent, so a failure means that nothing was
  // published.
  if (!converted.Succeeded()) return Failure("{message}", converted.GetErrorMessage());
  const std::string topic = MakeJsonApiEventName(event.uri);
  PluginVariantOwner payload;
  if (!ValueToPluginVariant(payload.Get(), converted.value, registry_))
    return Failure("Out of memory");
  // Borrows the topic text and the payload, which stay alive for both firings. An event for
  // /a/b/c/d goes out on OnJsonApiEvent_a_b_c first and then on eventName.
  PluginEvent fired{topic.c_str(), payload.Get(), static_cast<uint32_t>(value)};
  FireEvent(fired);
  // Keeps subscribers from getting the event twice when eventName is the topic itself.
  if (eventName != topic) {
    fired.name = eventName.c_str();
    FireEvent(fired);
  }
  return Failure();
}

// Resources.

void RemoteAppModule::SubscribeResource(const std::string& uri) {
  const std::string topic = MakeJsonApiEventName(uri);
  int32_t previous;
  {
    std::lock_guard<std::mutex> lock(handlerMutex_);
    // Counted by topic, not by URI: /a/b/c/d and /a/b/c/e share OnJsonApiEvent_a_b_c, so the
    // second call only raises the count to 2.
    previous = resourceCounts_[topic]++;
  }
  if (previous != 0) return;
  // Traced here under the URI, because SubscribeEvent leaves resource topics out of the trace.
  TraceSubscribe(uri, subscriberId_);
  SubscribeTyped(
      topic, ResourceHandler([this](const PluginResourceEvent& event) { DispatchResource(event); }),
      false);
}

void RemoteAppModule::UnsubscribeResource(const std::string& uri) {
  const std::string topic = MakeJsonApiEventName(uri);
  int32_t previous;
  {
    std::lock_guard<std::mutex> lock(handlerMutex_);
    int32_t& count = resourceCounts_[topic];
    previous = count;
    // The count stops at 0, so an unsubscribe without a matching subscribe does no harm to later
    // ones.
    if (count > 0) --count;
  }
  // Only the step from 1 to 0 removes the subscription; 0 means there was none, and a higher count
  // means others still use the topic.
  if (previous != 1) return;
  TraceUnsubscribe(uri, subscriberId_);
  UnsubscribeEvent(topic, subscriberId_);
  std::lock_guard<std::mutex> lock(handlerMutex_);
  eventHandlers_.erase(topic);
}

void RemoteAppModule::AddResourceHandler(const std::string& uriOrPattern,
                                         ResourceHandler handler) {
  // Adding a handler does not subscribe: events arrive only once SubscribeResource covers the
  // topic. A second handler for the same key replaces the first, and an exact key needs its
  // leading "/" to be found.
  std::lock_guard<std::mutex> lock(handlerMutex_);
  if (uriOrPattern.find('*') != std::string::npos)
    patternResourceHandlers_[uriOrPattern] = std::move(handler);
  else
    exactResourceHandlers_[uriOrPattern] = std::move(handler);
}

void RemoteAppModule::DispatchResource(const PluginResourceEvent& event) {
  // Handlers see the URI with its leading "/"; only a URI without one makes
  // a copy of the event (and of its data).
  std::optional<PluginResourceEvent> rooted;
  if (event.uri.empty() || event.uri[0] != '/') {
    rooted.emplace(event);
    rooted->uri.insert(0, 1, '/');
  }
  const PluginResourceEvent& routed = rooted ? *rooted : event;
  std::vector<ResourceHandler> handlers;
  {
    std::lock_guard<std::mutex> lock(handlerMutex_);
    auto exact = exactResourceHandlers_.find(routed.uri);
    if (exact != exactResourceHandlers_.end()) handlers.push_back(exact->second);
    for (const auto& [pattern, handler] : patternResourceHandlers_) {
      if (MatchResourcePattern(pattern, routed.uri)) handlers.push_back(handler);
    }
  }
  for (const ResourceHandler& handler : handlers) handler(routed);
}

void RemoteAppModule::ReleaseSubscriptions() {
  std::vector<std::string> names;
  {
    // The names are copied because UnsubscribeEvent works on the registry and is called without
    // the lock. Registry handlers go first, so no new deliveries are queued while the maps are
    // emptied.
    std::lock_guard<std::mutex> lock(handlerMutex_);
    names.reserve(eventHandlers_.size());
    for (const auto& [name, handler] : eventHandlers_) names.push_back(name);
  }
  for (const std::string& name : names) UnsubscribeEvent(name, subscriberId_);
  {
    std::lock_guard<std::mutex> lock(handlerMutex_);
    eventHandlers_.clear();
  }
  {
    // Taken only after handlerMutex_ is released, so the two locks are never nested here.
    std::lock_guard<std::mutex> lock(proxyMutex_);
    pendingProxyRequests_.clear();
    asyncProxyHandlers_.clear();
    proxyResponses_.clear();
  }
  std::lock_guard<std::mutex> lock(handlerMutex_);
  exactResourceHandlers_.clear();
  patternResourceHandlers_.clear();
}

// Registration and the service proxy.

void RemoteAppModule::RegisterPluginTypes(BindingRegistry& registry) {
  // Kept for the module's later event work, including the removal of handlers in the destructor,
  // so the registry has to outlive the module.
  registry_ = &registry;
  RegisterPluginManagerTypes(registry, kModuleTypeTag);
  RegisterPluginResourceTypes(registry, kModuleTypeTag);
  RegisterPluginLcdsEventType(registry, kModuleTypeTag);
  RegisterPluginLcdsResponseType(registry, kModuleTypeTag);
  RegisterPluginServiceProxyResponseType(registry, kModuleTypeTag);
  DeclareGeneralResourceEvent(registry, kModuleTypeTag);
  // These lookups depend on the registrations above, since the events need their payload types to
  // exist.
  const TypeDescription* lcds = registry.FindType(StaticType::Get<PluginLcdsEvent>());
  const TypeDescription* proxy = registry.FindType(StaticType::Get<PluginServiceProxyResponse>());
  registry.AddEvent(kLcdsEventName, lcds)
      .SetDescription("Fired when a message is received over the LCDS connection.")
      .AddTag(kModuleTypeTag);
  registry.AddEvent(kServiceProxyUuidEventName, proxy)
      .SetDescription("Fired when a uuid-based service proxy message is received.")
      .AddTag(kModuleTypeTag);
  registry.AddEvent(kServiceProxyMethodEventName, proxy)
      .SetDescription("Fired when a method-based service proxy message is received.")
      .AddTag(kModuleTypeTag);
  registry.AddEvent(kServiceProxyAsyncEventName, proxy)
      .SetDescription("Fired when an async service proxy message is received.")
      .AddTag(kModuleTypeTag);
}

void RemoteAppModule::SetUpServiceProxy(uint32_t moduleId, const std::string& name,
                                        const std::string& source) {
  // Set before the subscriptions below, which are filed under this id. They also need the registry
  // from RegisterPluginTypes; without it SubscribeEvent does nothing.
  subscriberId_ = moduleId;
  // The module id fills the upper 32 bits and counting starts at 1, so id 3 starts at 12884901889
  // and modules with different ids start in separate ranges. The cast comes first because shifting
  // a 32-bit value by 32 is undefined.
  proxyRequestCounter_.store((static_cast<uint64_t>(moduleId) << 32) | 1u);
  proxyName_ = name;
  proxySource_ = source;
  SubscribeTyped(
      kServiceProxyUuidEventName,
      ProxyHandler([this](const PluginServiceProxyResponse& response) {
        StoreProxyResponse(response.uuid, response);
      }),
      true);
  SubscribeTyped(
      kServiceProxyMethodEventName,
      ProxyHandler([this](const PluginServiceProxyResponse& response) {
        // Answers without a uuid are filed as "service.method", in the same map as the uuid
        // answers, so a pending request must use the same form of key.
        StoreProxyResponse(Format("%1.%2", response.serviceName, response.methodName), response);
      }),
      true);
  SubscribeTyped(
      kServiceProxyAsyncEventName,
      ProxyHandler(
          [this](const PluginServiceProxyResponse& response) { OnAsyncProxyResponse(response); }),
      true);
}

void RemoteAppModule::AddPendingProxyRequest(const std::string& key, ProxyHandler handler) {
  std::lock_guard<std::mutex> lock(proxyMutex_);
  pendingProxyRequests_[key] = std::move(handler);
  // The answer may have arrived before the request was added, so stored answers are checked at
  // once; the handler can therefore run inside this call.
  FulfilProxyRequests();
}

void RemoteAppModule::AddAsyncProxyHandler(const std::string& key, ProxyHandler handler) {
  std::lock_guard<std::mutex> lock(proxyMutex_);
  asyncProxyHandlers_[key] = std::move(handler);
}

void RemoteAppModule::StoreProxyResponse(std::string key,
                                         const PluginServiceProxyResponse& response) {
  std::lock_guard<std::mutex> lock(proxyMutex_);
  // A newer answer replaces an unclaimed one under the same key.
  proxyResponses_[std::move(key)] = response;
  FulfilProxyRequests();
}

void RemoteAppModule::OnAsyncProxyResponse(const PluginServiceProxyResponse& response) {
  const std::string key = Format("%1.%2", response.serviceName, response.methodName);
  std::lock_guard<std::mutex> lock(proxyMutex_);
  auto found = asyncProxyHandlers_.find(key);
  if (found == asyncProxyHandlers_.end()) {
    LogPrintf(kLogError, kLogDbg,
              "%s: Could not find registered handler for async service proxy event %s",
              name_.c_str(), key.c_str());
    return;
  }
  // Unlike a pending request, this handler stays registered for further answers. It runs with
  // proxyMutex_ held, so it must not call back into functions that take that mutex.
  found->second(response);
}

void RemoteAppModule::FulfilProxyRequests() {
  // The caller must hold proxyMutex_. Running after either side is added makes the order of
  // request and answer irrelevant.
  for (auto it = proxyResponses_.begin(); it != proxyResponses_.end();) {
    auto pending = pendingProxyRequests_.find(it->first);
    if (pending == pendingProxyRequests_.end()) {
      // An answer nobody has asked for yet stays stored for a later request.
      ++it;
      continue;
    }
    // Taken out of the map before the call, so one request gets one answer. The handler runs under
    // proxyMutex_ and must not add proxy requests or handlers.
    ProxyHandler handler = std::move(pending->second);
    pendingProxyRequests_.erase(pending);
    if (handler) handler(it->second);
    LogPrintf(kLogAlways, kLogDbg, "%s: Fulfilled service proxy request: %s", name_.c_str(),
              it->first.c_str());
    // Erased last, because the handler and the log line still read the entry; erase returns the
    // next position, so the loop does not advance again.
    it = proxyResponses_.erase(it);
  }
}

}  // namespace Kest::Client
