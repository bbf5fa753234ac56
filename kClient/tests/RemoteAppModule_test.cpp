/*
 * Drives RemoteAppModule through a test host that supplies a remoting server and a scheduler, and
 * covers subscriptions, posted events, service proxy responses, requests and queued jobs. Events
 * and requests become scheduler jobs that run either on the main thread, which here is the test's
 * own thread and must be pumped, or on a dispatcher once the scheduler has been started. Many
 * tests therefore follow one pattern: trigger something, pump until the expected effect shows,
 * then pause and pump once more to catch an effect that should not happen. RecordingModule notes
 * the trace calls, and the fixture's endpoints note how often and on which thread they ran.
 */
#include "kClient/core/RemoteAppModule.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/tests/CapturedLog.h"
#include "kClient/core/JsonApiEvent.h"
#include "kClient/tests/ModuleTestHost.h"
#include "remoting/binding/Registry.h"
#include "remoting/server/RestRegistration.h"
#include "services/tests/WorkingDirectory.h"

namespace Kest::Client {
namespace {

using namespace std::chrono_literals;
using Testing::TestModuleHost;

// Initialised at namespace scope, so the call takes place at start-up and not inside a test.
const auto* const kEnvironment =
    Kest::Testing::InstallWorkingDirectory("kest-module");

// Records its trace slots and can fail the conversion of request arguments.
class RecordingModule : public RemoteAppModule {
 public:
  RecordingModule(IModuleHost& host, const char* name, ThreadingModel model)
      : RemoteAppModule(host, name, model) {}

  // An entry is the two-letter kind and the name, for example "su /a/b". The base class versions
  // are not called.
  void TraceSubscribe(std::string_view name, uint32_t) override { Record("su", name); }
  void TraceUnsubscribe(std::string_view name, uint32_t) override { Record("un", name); }
  void TraceEventFired(std::string_view name, uint32_t) override { Record("ns", name); }

  // Returns a copy made under the lock, so the caller can compare it while other threads go on
  // recording.
  std::vector<std::string> Traces() {
    std::lock_guard<std::mutex> lock(mutex_);
    return traces_;
  }
  // Called after set-up, so that a later comparison sees nothing but the traces of the steps under
  // test.
  void ClearTraces() {
    std::lock_guard<std::mutex> lock(mutex_);
    traces_.clear();
  }

  // Read without a lock, so set it before the request is made.
  std::string conversionError;  // non-empty: argument conversion fails with it

 protected:
  // Returning false with the error filled in is how a conversion reports failure. Without a
  // prepared error the real conversion runs, so other tests are not affected.
  bool ConvertRequestArguments(PluginVariant& out, const BindingProperty& arguments,
                               std::string& error) override {
    if (!conversionError.empty()) {
      error = conversionError;
      return false;
    }
    return RemoteAppModule::ConvertRequestArguments(out, arguments, error);
  }

 private:
  void Record(const char* kind, std::string_view name) {
    std::lock_guard<std::mutex> lock(mutex_);
    traces_.push_back(std::string(kind) + " " + std::string(name));
  }
  std::mutex mutex_;
  std::vector<std::string> traces_;
};

PluginResourceEvent ResourceEvent(std::string uri) {
  PluginResourceEvent event;
  event.uri = std::move(uri);
  event.eventType = PluginResourceEventType::Update;
  // The value 7 is checked again where the event arrives, which shows that the data survives the
  // way through the server.
  event.data["value"] = int64_t{7};
  return event;
}

class RemoteAppModuleTest : public ::testing::Test {
 protected:
  // A module whose API is registered as the host does it.
  std::unique_ptr<RecordingModule> Make(const char* name,
                                        ThreadingModel model = ThreadingModel::kMainThread) {
    auto module = std::make_unique<RecordingModule>(host_, name, model);
    module->SetRemotingServer(&host_.Server());
    module->RegisterPluginTypes(host_.Server());
    module->SetUpServiceProxy(static_cast<uint32_t>(module->CallerId()), module->Name(),
                              kServiceProxySource);
    return module;
  }

  // Endpoints of the "kestclient" owner (main thread) and of "worker"
  // (scheduled); each records the thread it ran on.
  void AddEndpoints() {
    RemotingServer& server = host_.Server();
    server
        .AddRestEndpoint("GetKestclientEcho",
                         [this](RemotingRequestContext*, const std::string& text) {
                           ranOn_ = std::this_thread::get_id();
                           ++calls_;
                           BindingProperty value;
                           value["echo"] = text;
                           return RemotingResult(value);
                         })
        .Path("/kestclient/echo")
        .Method(HttpMethod::Get)
        .Parameter("text", "Text.", ArgumentLocation::Query);
    server
        .AddRestEndpoint("GetKestclientFail",
                         [](RemotingRequestContext*) {
                           RemotingResult result;
                           result.SetError("it broke");
                           // The status must reach the caller as the code of its Failure, next to
                           // the text.
                           result.http.status = 409;
                           return result;
                         })
        .Path("/kestclient/fail")
        .Method(HttpMethod::Get);
    server
        .AddRestEndpoint("GetWorkerPing",
                         [this](RemotingRequestContext*) {
                           ranOn_ = std::this_thread::get_id();
                           ++calls_;
                           return RemotingResult(BindingProperty());
                         })
        .Path("/worker/ping")
        .Method(HttpMethod::Get);
    // The endpoints are added after the host was built, so the server is told of the change and
    // the in-process routes are then rebuilt from it. Tests that add endpoints of their own repeat
    // both steps in this order.
    server.NotifyChanged();
    host_.RefreshInProcessRoutes();
  }

  // The path is stored as a pointer, so its text has to outlive the call. The remaining fields are
  // zeroed.
  PluginCall Get(const char* path) {
    PluginCall call{};
    call.method = static_cast<int32_t>(HttpMethod::Get);
    call.path = path;
    return call;
  }

  // A null error text means success. It is turned into "" because a std::string can't be built
  // from null.
  static std::string ErrorOf(const PluginResponse& response) {
    return response.errorText != nullptr ? response.errorText : "";
  }

  TestModuleHost host_;
  // Both are atomic because "/worker/ping" runs on another thread than the test that reads them.
  // calls_ also serves to prove that an abandoned request did not run.
  std::atomic<std::thread::id> ranOn_{};
  std::atomic<int> calls_{0};
};

// Two modules register on the same server, which must end up with one usable declaration of each
// type and event.
TEST_F(RemoteAppModuleTest, RegistersPluginTypesAndEventsOnce) {
  auto first = Make("first");
  auto second = Make("second");
  const RemotingServer& server = host_.Server();
  for (const char* name : {"#739F2EF4", "#F4476A4F", "#2C5E7588", "#A54F35FD", "#F4E3B901"}) {
    SCOPED_TRACE(name);
    const TypeDescription* type = server.FindTypeByName(name);
    ASSERT_NE(type, nullptr);
    EXPECT_EQ(type->tags, std::vector<std::string>{"kclient"});
  }
  EXPECT_EQ(server.FindTypeByName("#2C5E7588")->fields.size(), 6u);
  EXPECT_EQ(server.FindTypeByName("#739F2EF4")->fields.size(), 4u);
  for (const char* name : {"OnJsonApiEvent", "OnLcdsEvent", "OnServiceProxyUuidEvent",
                           "OnServiceProxyMethodEvent", "OnServiceProxyAsyncEvent"}) {
    SCOPED_TRACE(name);
    const EventDescription* event = server.FindEvent(name);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->tags, std::vector<std::string>{"kclient"});
    EXPECT_FALSE(event->description.empty());
  }
  // The caller id fills the upper 32 bits and a counter starting at 1 the lower. Caller 3 would
  // get 3 * 2^32 + 1 = 12884901889 first and 12884901890 next, so two modules can't produce the
  // same id.
  EXPECT_EQ(first->NextProxyRequestId(),
            (static_cast<uint64_t>(first->CallerId()) << 32) | 1u);
  EXPECT_EQ(first->NextProxyRequestId(),
            (static_cast<uint64_t>(first->CallerId()) << 32) | 2u);
}

TEST_F(RemoteAppModuleTest, GenericEventsKeepAnExistingDeclaration) {
  RemotingServer& server = host_.Server();
  // The payload type follows from the prefix: a name beginning with "OnLcdsEvent" is declared with
  // PluginLcdsEvent.
  const EventDescription* added = GetOrAddGenericEvent(server, "OnLcdsEvent_x");
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(added->type, server.FindType(StaticType::Get<PluginLcdsEvent>()));
  // The same pointer comes back, so asking twice adds no second declaration.
  EXPECT_EQ(GetOrAddGenericEvent(server, "OnLcdsEvent_x"), added);
  // The type has to be registered before FindType can supply it for the event declared next.
  RegisterPluginResourceTypes(server);
  server.AddEvent("Taken", server.FindType(StaticType::Get<PluginResourceEvent>()));
  EXPECT_EQ(GetOrAddGenericEvent(server, "Taken")->type,
            server.FindType(StaticType::Get<PluginResourceEvent>()));
}

TEST_F(RemoteAppModuleTest, ResourceSubscriptionsAreCountedPerTopic) {
  auto module = Make("watcher");
  std::vector<std::string> seen;
  module->AddResourceHandler("/a/b", [&](const PluginResourceEvent& e) { seen.push_back(e.uri); });
  module->ClearTraces();

  // Two subscriptions raise the topic's count to 2 but leave one trace, because only the step from
  // 0 to 1 subscribes at the server. The first removal brings it to 1 without a trace, the second
  // to 0 with "un /a/b".
  module->SubscribeResource("/a/b");
  module->SubscribeResource("/a/b");
  EXPECT_EQ(module->Traces(), std::vector<std::string>{"su /a/b"});
  module->UnsubscribeResource("/a/b");
  EXPECT_EQ(module->Traces(), std::vector<std::string>{"su /a/b"});

  // Still subscribed: an event of the uri without its leading "/" arrives.
  ASSERT_FALSE(module->PostEvent("OnJsonApiEvent", ResourceEvent("a/b"), 0).HasMessage());
  ASSERT_TRUE(host_.PumpUntil([&] { return seen.size() == 1; }));
  // The handler sees the uri in its normal form, with the leading "/" put back.
  EXPECT_EQ(seen[0], "/a/b");

  module->UnsubscribeResource("/a/b");
  EXPECT_EQ(module->Traces(), (std::vector<std::string>{"su /a/b", "un /a/b"}));
  module->PostEvent("OnJsonApiEvent", ResourceEvent("/a/b"), 0);
  // There is no event to wait for when nothing should arrive. The pause and the extra pump give a
  // wrong delivery the chance to show.
  std::this_thread::sleep_for(20ms);
  host_.Scheduler().PumpMainThreadJobs();
  EXPECT_EQ(seen.size(), 1u);
}

TEST_F(RemoteAppModuleTest, PatternHandlersMatchOneSegment) {
  auto module = Make("watcher");
  std::vector<std::string> exact, pattern;
  module->AddResourceHandler("/a/bcd", [&](const PluginResourceEvent& e) { exact.push_back(e.uri); });
  module->AddResourceHandler("/a/*", [&](const PluginResourceEvent& e) { pattern.push_back(e.uri); });
  const char* uris[] = {"/a/bcd", "/a/", "/a/b/c", "a/e"};
  // A handler alone receives nothing, so each uri is subscribed before its event is posted.
  for (const char* uri : uris) module->SubscribeResource(uri);
  for (const char* uri : uris) module->PostEvent("OnJsonApiEvent", ResourceEvent(uri), 0);
  ASSERT_TRUE(host_.PumpUntil([&] { return pattern.size() == 2; }));
  std::this_thread::sleep_for(20ms);
  host_.Scheduler().PumpMainThreadJobs();
  EXPECT_EQ(exact, std::vector<std::string>{"/a/bcd"});
  EXPECT_EQ(pattern, (std::vector<std::string>{"/a/bcd", "/a/e"}));
}

TEST_F(RemoteAppModuleTest, JsonApiEventsLeaveNoTraceRecords) {
  auto module = Make("tracer");
  module->ClearTraces();
  // Does nothing and uses no context, which is why null can be passed along with it.
  auto noop = [](void*, const std::string&, const BindingProperty&) {};
  PluginEvent fired{};
  for (const char* name : {"OnJsonApiEvent", "OnJsonApiEvent_a_b", "OnLcdsEvent_x"}) {
    module->SubscribeEvent(name, 42, noop, nullptr, false);
    fired.name = name;
    module->FireEvent(fired);
    module->UnsubscribeEvent(name, 42);
  }
  // Six of the nine calls leave no trace: the general JSON event and its topics are left out,
  // while the LCDS topic gives one entry for each step.
  EXPECT_EQ(module->Traces(),
            (std::vector<std::string>{"su OnLcdsEvent_x", "ns OnLcdsEvent_x", "un OnLcdsEvent_x"}));
  // The names were declared on first use.
  EXPECT_NE(host_.Server().FindEvent("OnJsonApiEvent_a_b"), nullptr);
  EXPECT_NE(host_.Server().FindEvent("OnLcdsEvent_x"), nullptr);
  // Unknown names are neither declared nor fired.
  fired.name = "NoSuchEvent";
  module->FireEvent(fired);
  EXPECT_EQ(host_.Server().FindEvent("NoSuchEvent"), nullptr);
}

TEST_F(RemoteAppModuleTest, PostEventFiresOnTheTopicThenOnTheGeneralEvent) {
  auto module = Make("poster");
  std::vector<std::string> order;
  module->SubscribeTyped(
      "OnJsonApiEvent_x_y",
      RemoteAppModule::ResourceHandler([&](const PluginResourceEvent&) { order.push_back("topic"); }),
      false);
  module->SubscribeTyped(
      "OnJsonApiEvent",
      RemoteAppModule::ResourceHandler([&](const PluginResourceEvent& e) {
        order.push_back("general " + e.uri);
        EXPECT_EQ(e.data.GetMember("value").AsInt64(), 7);
      }),
      false);
  ASSERT_FALSE(module->PostEvent("OnJsonApiEvent", ResourceEvent("/x/y"), 0).HasMessage());
  ASSERT_TRUE(host_.PumpUntil([&] { return order.size() == 2; }));
  EXPECT_EQ(order, (std::vector<std::string>{"topic", "general /x/y"}));
}

TEST_F(RemoteAppModuleTest, EventJobNamesCarryTheirPayload) {
  BindingProperty resource;
  resource["uri"] = "/a/b";
  resource["eventType"] = "Update";
  BindingProperty numbered;
  numbered["uri"] = "/c";
  // The event type may be a name or a number. 2 is shown as "Delete".
  numbered["eventType"] = int64_t{2};
  BindingProperty lcds;
  lcds["typeName"] = "Chat";
  EXPECT_EQ(MakeEventJobName("OnJsonApiEvent", resource), "Event: OnJsonApiEvent (Update /a/b)");
  EXPECT_EQ(MakeEventJobName("OnJsonApiEvent", numbered), "Event: OnJsonApiEvent (Delete /c)");
  EXPECT_EQ(MakeEventJobName("OnLcdsEvent", lcds), "Event: OnLcdsEvent (Chat)");
  // A topic name gets no payload in brackets, as the uri is already part of it.
  EXPECT_EQ(MakeEventJobName("OnJsonApiEvent_a_b", resource), "Event: OnJsonApiEvent_a_b");
}

TEST_F(RemoteAppModuleTest, HandlersRunUnderTheSubscribersThreadingModel) {
  // Both modules subscribe to the same event, so one post has to produce two jobs in different
  // places.
  auto main = Make("main-module");
  auto worker = Make("worker-module", ThreadingModel::kSequential);
  // Needed for the worker's handler, whose job runs on a dispatcher. The main module's handler
  // depends on the pumping below instead.
  host_.StartScheduler();
  std::atomic<bool> workerOnDispatcher{false}, workerDone{false};
  // Not atomic: the handler that writes it runs inside PumpUntil, on the same thread that reads
  // it.
  std::thread::id mainThread{};
  main->SubscribeTyped(
      "OnJsonApiEvent", RemoteAppModule::ResourceHandler([&](const PluginResourceEvent&) {
        mainThread = std::this_thread::get_id();
      }),
      false);
  worker->SubscribeTyped(
      "OnJsonApiEvent", RemoteAppModule::ResourceHandler([&](const PluginResourceEvent&) {
        workerOnDispatcher = host_.Scheduler().CurrentDispatcher() != nullptr;
        workerDone = true;
      }),
      false);
  main->PostEvent("OnJsonApiEvent", ResourceEvent("/z"), 0);
  ASSERT_TRUE(host_.PumpUntil([&] { return workerDone.load() && mainThread != std::thread::id{}; }));
  EXPECT_EQ(mainThread, std::this_thread::get_id());
  EXPECT_TRUE(workerOnDispatcher.load());
}

TEST_F(RemoteAppModuleTest, UnconvertiblePayloadsAreDropped) {
  auto module = Make("strict");
  int delivered = 0;
  module->SubscribeTyped(
      "OnServiceProxyUuidEvent",
      RemoteAppModule::ProxyHandler([&](const PluginServiceProxyResponse&) { ++delivered; }), false);
  BindingProperty bad;
  // A collection can't be converted to the text that uuid needs, so this event must end before the
  // handler.
  bad["uuid"].MakeCollection();
  host_.Server().DispatchEvent(*host_.Server().FindEvent("OnServiceProxyUuidEvent"), bad, 0);
  // A valid event sent afterwards shows that the failed conversion did not break the subscription.
  BindingProperty good;
  good["uuid"] = "u";
  host_.Server().DispatchEvent(*host_.Server().FindEvent("OnServiceProxyUuidEvent"), good, 0);
  ASSERT_TRUE(host_.PumpUntil([&] { return delivered == 1; }));
  std::this_thread::sleep_for(10ms);
  host_.Scheduler().PumpMainThreadJobs();
  EXPECT_EQ(delivered, 1);
}

TEST_F(RemoteAppModuleTest, ServiceProxyMatchesResponsesToPendingRequests) {
  CapturedLog log;
  auto module = Make("proxy-user");
  RemotingServer& server = host_.Server();
  // Dispatches at the server, as if the response came from outside the module. The module looks
  // for a waiting request by uuid for the uuid event, and by service and method joined with "."
  // for the other two.
  auto fire = [&](const char* event, const char* uuid, const char* service, const char* method) {
    BindingProperty response;
    response["uuid"] = uuid;
    response["serviceName"] = service;
    response["methodName"] = method;
    response["payload"] = "{}";
    server.DispatchEvent(*server.FindEvent(event), response, 0);
  };
  std::vector<std::string> got;
  // The key "svc.get" is matched by service "svc" and method "get". The uuid "u1" plays no part in
  // the match and is merely handed on.
  module->AddPendingProxyRequest("svc.get", [&](const PluginServiceProxyResponse& r) {
    got.push_back("method " + r.uuid);
  });
  fire("OnServiceProxyMethodEvent", "u1", "svc", "get");
  ASSERT_TRUE(host_.PumpUntil([&] { return got.size() == 1; }));

  // A response that arrives first waits for its request.
  fire("OnServiceProxyUuidEvent", "u2", "svc", "put");
  std::this_thread::sleep_for(10ms);
  host_.Scheduler().PumpMainThreadJobs();
  EXPECT_EQ(got.size(), 1u);
  // No pump follows before the check, so the stored response must be delivered within this very
  // call.
  module->AddPendingProxyRequest("u2", [&](const PluginServiceProxyResponse& r) {
    got.push_back("uuid " + r.uuid);
  });
  EXPECT_EQ(got, (std::vector<std::string>{"method u1", "uuid u2"}));
  CapturedLog::Line line;
  EXPECT_TRUE(log.Find("proxy-user: Fulfilled service proxy request: u2", &line));
  EXPECT_EQ(line.level, kLogAlways);

  // Async handlers stay; a key without one is logged.
  int async = 0;
  // Two ticks reach the same handler, unlike a pending request, which stands for one response.
  // "svc.other" has no handler and must leave an error in the log.
  module->AddAsyncProxyHandler("svc.tick", [&](const PluginServiceProxyResponse&) { ++async; });
  fire("OnServiceProxyAsyncEvent", "", "svc", "tick");
  fire("OnServiceProxyAsyncEvent", "", "svc", "tick");
  fire("OnServiceProxyAsyncEvent", "", "svc", "other");
  // Waits for both outcomes, the second tick and the log line, since the three events arrive as
  // separate jobs.
  ASSERT_TRUE(host_.PumpUntil([&] {
    return async == 2 && log.Find("Could not find registered handler", &line);
  }));
  EXPECT_EQ(line.message,
            "proxy-user: Could not find registered handler for async service proxy event "
            "svc.other");
  EXPECT_EQ(line.level, kLogError);

  // Released: nothing is delivered any more.
  module->ReleaseSubscriptions();
  fire("OnServiceProxyAsyncEvent", "", "svc", "tick");
  std::this_thread::sleep_for(10ms);
  host_.Scheduler().PumpMainThreadJobs();
  EXPECT_EQ(async, 2);
}

TEST_F(RemoteAppModuleTest, TypedRequestsReportTheirFailures) {
  AddEndpoints();
  auto module = Make("caller");
  BindingProperty text;
  text = "hi";
  // The test is on the main thread and does not pump, yet the endpoint has run when the call
  // returns. A request from the main thread to a main-thread owner must therefore not wait for
  // somebody else to pump.
  Failure ok = module->Request(HttpMethod::Get, "/kestclient/echo", {{"text", text}});
  EXPECT_FALSE(ok.HasMessage()) << ok.GetMessage();
  EXPECT_EQ(calls_.load(), 1);

  Failure failed = module->Request(HttpMethod::Get, "/kestclient/fail", {});
  // The message gives method, path and the endpoint's own text, and the code repeats the HTTP
  // status.
  EXPECT_STREQ(failed.GetMessage(), "Error response for GET /kestclient/fail: it broke");
  EXPECT_EQ(failed.code, 409);

  // No endpoint has this path, which is reported in the same form with code 404.
  Failure missing = module->Request(HttpMethod::Get, "/kestclient/none", {});
  EXPECT_STREQ(missing.GetMessage(), "Error response for GET /kestclient/none: Invalid function");
  EXPECT_EQ(missing.code, 404);

  module->conversionError = "bad value";
  // "/kestclient/echo" exists for GET alone, so a POST that was sent would fail as an unknown
  // function. Code 400 and "Request not sent" show that the conversion is checked first, and the
  // call count stays at 1.
  Failure refused = module->Request(HttpMethod::Post, "/kestclient/echo", {{"text", text}});
  EXPECT_STREQ(refused.GetMessage(),
               "Request not sent: Error converting parameters for POST /kestclient/echo: bad value");
  EXPECT_EQ(refused.code, 400);
  EXPECT_EQ(calls_.load(), 1);
}

TEST_F(RemoteAppModuleTest, PostTelemetryGoesToTheTelemetryOwner) {
  // Created without Make because it neither subscribes nor sends. It has to exist under this name,
  // so that paths beginning with "/telemetry" have an owner.
  auto telemetry = std::make_unique<RecordingModule>(host_, "telemetry", ThreadingModel::kMainThread);
  std::string seen;
  host_.Server()
      .AddRestEndpoint("PostTelemetryV1EventsByName",
                       [&](RemotingRequestContext*, const std::string& name, const std::string& a) {
                         seen = name + ":" + a;
                         return RemotingResult(BindingProperty());
                       })
      .Path("/telemetry/v1/events/{name}")
      .Method(HttpMethod::Post)
      .PathParameter("name", "Name.")
      .Parameter("a", "A.", ArgumentLocation::Query);
  host_.Server().NotifyChanged();
  host_.RefreshInProcessRoutes();
  auto module = Make("sender");
  BindingProperty value;
  value = "1";
  // "boot" fills {name} in the path and the pair becomes the query argument, which gives "boot:1"
  // in the endpoint.
  std::future<Failure> result = module->PostTelemetry("boot", {{"a", value}});
  // A wait of zero only asks for the state. The future must be complete on return, because nothing
  // pumps here.
  ASSERT_EQ(result.wait_for(0s), std::future_status::ready);
  EXPECT_FALSE(result.get().HasMessage());
  EXPECT_EQ(seen, "boot:1");
}

TEST_F(RemoteAppModuleTest, RequestsToAStoppedModuleAreShuttingDown) {
  AddEndpoints();
  // The name has to be "worker" to own "/worker/ping", and the sequential model sends the request
  // to a dispatcher.
  auto worker = std::make_unique<RecordingModule>(host_, "worker", ThreadingModel::kSequential);
  auto module = Make("caller");
  host_.StartScheduler();
  PluginResponse response{};
  PluginCall call = Get("/worker/ping");
  module->ExecuteRequest(response, call);
  EXPECT_EQ(ErrorOf(response), "");
  // The caller blocked until the answer was there, yet the endpoint ran on another thread.
  EXPECT_NE(ranOn_.load(), std::this_thread::get_id());

  // Stops this one module while the scheduler keeps running. A later request to it must be
  // answered at once with 503 instead of waiting for a job that can't run.
  host_.Scheduler().StopModuleByName("worker", {});
  module->ExecuteRequest(response, call);
  EXPECT_EQ(ErrorOf(response), "Shutting down");
  EXPECT_EQ(int32_t{response.httpStatus}, 503);
  FreePluginResponse(&response);
}

TEST_F(RemoteAppModuleTest, OtherThreadsWaitWithoutPumpingAndGiveUpAtStop) {
  AddEndpoints();
  auto module = Make("caller");
  host_.StartScheduler();
  std::promise<std::string> answer;
  std::thread other([&] {
    // Lives on this thread's stack, and the main-thread job is meant to fill it. Once the thread
    // has given up, that job must not touch it any more.
    PluginResponse response{};
    PluginCall call = Get("/kestclient/echo?text=x");
    module->ExecuteRequest(response, call);
    answer.set_value(ErrorOf(response) + "/" + std::to_string(response.httpStatus));
    FreePluginResponse(&response);
  });
  std::future<std::string> result = answer.get_future();
  // The main thread does not pump: the main-thread job waits.
  EXPECT_EQ(result.wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(calls_.load(), 0);
  // Stopping wakes the waiting thread, which gets an ordinary error response, since it is not one
  // of the scheduler's own.
  host_.Scheduler().Stop();
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(result.get(), "Shutting down/503");
  other.join();
  // The abandoned job does nothing when the main thread gets to it.
  host_.Scheduler().PumpMainThreadJobs();
  EXPECT_EQ(calls_.load(), 0);
}

TEST_F(RemoteAppModuleTest, OtherThreadsGetTheAnswerOnceTheMainThreadPumps) {
  AddEndpoints();
  auto module = Make("caller");
  std::promise<std::string> answer;
  std::thread other([&] {
    PluginResponse response{};
    PluginCall call = Get("/kestclient/echo?text=x");
    module->ExecuteRequest(response, call);
    PluginValueResultOwner error;
    BindingProperty body;
    // The body is converted to a value before the response is freed, and what goes to the promise
    // is a string of its own.
    PluginVariantToValue(error.Get(), body, response.body, "<body>");
    answer.set_value(body.GetMember("echo").AsString());
    FreePluginResponse(&response);
  });
  std::future<std::string> result = answer.get_future();
  // The pumping runs the endpoint here on the main thread, while the other thread blocks until its
  // answer is complete.
  ASSERT_TRUE(host_.PumpUntil([&] { return result.wait_for(0s) == std::future_status::ready; }));
  EXPECT_EQ(result.get(), "x");
  EXPECT_EQ(ranOn_.load(), std::this_thread::get_id());
  other.join();
}

TEST_F(RemoteAppModuleTest, DispatcherJobsWaitingAtStopEndWithTaskStop) {
  AddEndpoints();
  auto worker = Make("worker-module", ThreadingModel::kSequential);
  host_.StartScheduler();
  std::atomic<bool> waiting{false}, returned{false}, stopped{false};
  // The job is a plain function with one untyped pointer, so it can't capture. Everything it needs
  // is gathered here and must stay alive until the job has ended.
  struct Context {
    RemoteAppModule* module;
    std::atomic<bool>* waiting;
    std::atomic<bool>* returned;
    std::atomic<bool>* stopped;
  } context{worker.get(), &waiting, &returned, &stopped};
  worker->QueueJob(
      "ask main",
      [](void* raw) {
        auto& c = *static_cast<Context*>(raw);
        PluginResponse response{};
        PluginCall call{};
        call.method = static_cast<int32_t>(HttpMethod::Get);
        call.path = "/kestclient/echo?text=y";
        // Set just before the blocking call, as nothing can be reported from inside it.
        c.waiting->store(true);
        try {
          // The endpoint belongs to the main thread, which does not pump, so the job waits here.
          // On a dispatcher the stop arrives as an exception and not as a 503 response as on other
          // threads.
          c.module->ExecuteRequest(response, call);
        } catch (const AppScheduler::TaskStopException&) {
          c.stopped->store(true);
          // Passed on so that the scheduler sees the job end by the stop. Swallowing it would let
          // the job continue and set returned.
          throw;
        }
        c.returned->store(true);
      },
      &context, 0, false);
  // Limited to 10 seconds, so a job that does not start fails the test instead of hanging it.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!waiting.load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(waiting.load());
  // waiting is set before the call is made, so this gives the job time to reach its wait.
  std::this_thread::sleep_for(20ms);
  host_.Scheduler().Stop();
  // Checked straight after Stop, which must not return before the interrupted job has ended. The
  // job's context is on this stack too.
  EXPECT_TRUE(stopped.load());
  EXPECT_FALSE(returned.load());
  host_.Scheduler().PumpMainThreadJobs();
  EXPECT_EQ(calls_.load(), 0);
}

TEST_F(RemoteAppModuleTest, JobsAndTimersRunNoEarlierThanAsked) {
  auto module = Make("timed");
  struct Stamp {
    std::atomic<int64_t> at{0};
  } stamp;
  // Now counts in nanoseconds: the delay of 0.25 seconds below is checked as 250,000,000.
  const int64_t start = AppScheduler::Now();
  ASSERT_NE(module->QueueJob(
                "quarter",
                [](void* raw) { static_cast<Stamp*>(raw)->at = AppScheduler::Now(); }, &stamp,
                0.25, false),
            0);
  std::atomic<bool> timerRan{false};
  // Due one second before the start, so a single pump is enough to run it. The id 0 would mean
  // that the job was not queued.
  ASSERT_NE(module->QueueTimedJob("past", [&] { timerRan = true; }, start - 1'000'000'000), 0);
  host_.Scheduler().PumpMainThreadJobs();
  EXPECT_TRUE(timerRan.load());
  ASSERT_TRUE(host_.PumpUntil([&] { return stamp.at.load() != 0; }));
  // Just a lower limit, since a busy machine may run the job later than asked.
  EXPECT_GE(stamp.at.load() - start, 250'000'000);
}

TEST_F(RemoteAppModuleTest, HostileNamesAndUrisDoNotCrash) {
  auto module = Make("hostile");
  std::string deep;
  for (int i = 0; i < 10000; ++i) deep += "/s";
  // An empty uri, one of slashes alone, one without its leading "/", and one of 10,000 segments,
  // which would show a step that recurses once for each segment. Each becomes part of an event
  // name on the way.
  for (const std::string& uri : {std::string(), std::string("//"), std::string("a"), deep}) {
    module->SubscribeResource(uri);
    module->PostEvent("OnJsonApiEvent", ResourceEvent(uri), 0);
    module->UnsubscribeResource(uri);
  }
  // The suffix alone has 1 << 20 = 1,048,576 characters, so the name must not end up in a buffer
  // of fixed size.
  const std::string huge = "OnLcdsEvent_" + std::string(1 << 20, 'x');
  PluginEvent fired{};
  fired.name = huge.c_str();
  module->FireEvent(fired);
  module->SubscribeEvent(huge, 7, [](void*, const std::string&, const BindingProperty&) {}, nullptr,
                         false);
  module->UnsubscribeEvent(huge, 7);
  // Runs what the events above have queued, although their subscriptions are gone by now.
  host_.Scheduler().PumpMainThreadJobs();
  PluginResponse response{};
  PluginCall call = Get(deep.c_str());
  module->ExecuteRequest(response, call);
  EXPECT_EQ(ErrorOf(response), "Invalid function");
  // A null path has to give the same answer as an unknown one.
  call.path = nullptr;
  module->ExecuteRequest(response, call);
  EXPECT_EQ(ErrorOf(response), "Invalid function");
  FreePluginResponse(&response);
}

TEST_F(RemoteAppModuleTest, DestroyedModulesLeaveNoHandlers) {
  auto survivor = Make("survivor");
  // Both modules take the same topic, so the server keeps the subscription of one when the other
  // is destroyed.
  survivor->SubscribeResource("/gone/soon");
  auto module = Make("short-lived");
  module->SubscribeResource("/gone/soon");
  // The destructor has to withdraw the topic as well as the service proxy subscriptions that Make
  // set up.
  module.reset();
  RemotingServer& server = host_.Server();
  BindingProperty payload;
  payload["uri"] = "/gone/soon";
  // Job ids count up by one: the jobs queued between the two markers are
  // the handlers' that the events reached.
  AppScheduler& scheduler = host_.Scheduler();
  // If this marker gets id 10, the two handlers get 11 and 12 and the second marker 13, and 13 -
  // 10 - 1 = 2. Handlers left behind by the destroyed module would raise the result to as much as
  // 4.
  const int32_t before = scheduler.QueueJob("kestclient", "kestclient", "marker", [] {});
  for (const char* name : {"OnJsonApiEvent_gone_soon", "OnServiceProxyUuidEvent"})
    server.DispatchEvent(*server.FindEvent(name), payload, 0);
  const int32_t after = scheduler.QueueJob("kestclient", "kestclient", "marker", [] {});
  // Only the survivor's two handlers; none of the module that is gone.
  ASSERT_EQ(after - before - 1, 2);
  // Runs the counted jobs while the survivor they belong to still exists.
  scheduler.PumpMainThreadJobs();
}

}  // namespace
}  // namespace Kest::Client
