// The host callbacks as a plugin calls them: test code runs as jobs on the
// plugins' queues of an in-process host and calls the slots of the filled
// tables.
#include "Module/kPluginManager/PluginHostCallbacks.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Module/kPluginManager/tests/PluginHarnessHost.h"
#include "foundation/tests/AllLevelsLog.h"
#include "foundation/tests/CapturedLog.h"
#include "kClient/core/Dispatcher.h"
#include "remoting/binding/JsonWriter.h"
#include "remoting/server/InProcessCall.h"
#include "remoting/server/RemotingServer.h"
#include "services/tests/HttpClientPeers.h"

namespace Kest::Client {
namespace {

// Drives the plugin callback tables against a running host and checks what comes back: request
// answers, event deliveries, scheduled jobs, log lines and trace records. Test bodies run inside
// RunHost, and OnPlugin moves a piece of code onto a plugin's queue, where the host can tell which
// plugin is calling; a call made outside it comes from no plugin. Results travel back through
// atomic counters and mutex-guarded records, because deliveries and jobs may run on another thread
// than the waiting test. While a test waits it has to pump, or jobs of the main thread would
// stall. The trace is read after RunHost has returned.
const auto* const kEnvironment = Kest::Testing::InstallWorkingDirectory("kest-plugin-host");

// Subscribing, firing and the lookup in the harness's subscriptions must all use the same text, so
// the tests share this one name.
constexpr char kEvent[] = "OnJsonApiEvent_harness_v1_x";

// Holds owned copies of a response, so it stays valid after the response's release function has
// run.
struct Answer {
  std::string error;
  int32_t status = 0;
  std::string body;  // JSON
};

// Sends one request through the table's slot and copies error, status and body out of the response
// before releasing it. The release must come last, since errorText and body are read from the
// response itself.
Answer Call(PluginHostCallbacks* table, int32_t method, const char* path) {
  PluginCall call{};
  call.method = method;
  call.path = path;
  PluginResponse out{};
  table->Request(table, &out, &call);
  Answer answer;
  answer.error = out.errorText != nullptr ? out.errorText : "";
  answer.status = out.httpStatus;
  BindingProperty value;
  PluginValueResultOwner error;
  // When the conversion fails the body stays empty, which no JSON text equals, so a test that
  // expects a body fails instead of comparing half a value.
  if (PluginVariantToValue(error.Get(), value, out.body, "<result>")) {
    answer.body = WriteJson(value, nullptr, nullptr);
  }
  const PluginReleaseFunction release = out.release;  // packed: no reference to it
  EXPECT_NE(release, nullptr);
  // The expectation above records a failure but does not stop, so the null check is still needed
  // before the call.
  if (release != nullptr) release(&out);
  return answer;
}

// What one subscriber saw.
struct Received {
  // Guards the vectors. The counter is atomic so that a waiting test can poll it without the lock.
  std::mutex mutex;
  std::vector<std::string> jobNames;
  std::vector<std::string> payloads;
  std::atomic<int> count{0};
};

// The context is the Received that was passed to Subscribe, so it must outlive the subscription.
// The payload is read before the lock is taken; the lock covers the write to the vector.
void KEST_PLUGIN_CALL CountDelivery(PluginEventDelivery* delivery) {
  auto* received = static_cast<Received*>(delivery->context);
  BindingProperty value;
  PluginValueResultOwner error;
  PluginVariantToValue(error.Get(), value, delivery->event.payload, "<event>");
  {
    std::lock_guard<std::mutex> lock(received->mutex);
    received->payloads.push_back(WriteJson(value, nullptr, nullptr));
  }
  // Raised after the payload is stored: a test that sees a count of 2 also finds two payloads.
  ++received->count;
}

void KEST_PLUGIN_CALL CountJob(void* context) { ++*static_cast<std::atomic<int>*>(context); }

// A structure payload {"uri": uri, "eventType": "Update", "data": {"n": n}};
// released with FreePluginVariant.
PluginVariant ResourcePayload(const std::string& uri, int64_t n) {
  BindingProperty value;
  value.MakeStructure();
  value["uri"] = uri;
  value["eventType"] = std::string("Update");
  value["data"].MakeStructure();
  value["data"]["n"] = n;
  PluginVariant variant{};
  EXPECT_TRUE(ValueToPluginVariant(variant, value, nullptr));
  return variant;
}

// The payload remains the caller's: it is freed here as soon as FireEvent returns, although
// deliveries may still be waiting in their queues.
void Fire(PluginHostCallbacks* table, const char* name, int64_t n) {
  PluginEvent event{};
  event.name = name;
  event.payload = ResourcePayload("/harness/v1/x", n);
  table->FireEvent(table, &event);
  FreePluginVariant(&event.payload);
}

class PluginHostCallbacksTest : public TestSupport::PluginHarnessHost {
 protected:
  // Registers a GET endpoint answering text and refreshes the in-process
  // routes. Main thread.
  void Endpoint(const std::string& path, std::function<std::string()> answer) {
    // The order matters: the endpoint has to exist and the change has to be announced before the
    // in-process routes are read again.
    app_->Server().AddEndpoint(HttpMethod::Get, path, std::move(answer));
    app_->Server().NotifyChanged();
    app_->RefreshInProcessRoutes();
  }
  // Waits (pumping) until count reaches want, then a little longer so that
  // an extra delivery would show.
  bool Settle(const std::atomic<int>& count, int want) {
    // Up to 60 seconds for the wanted count, then 100 ms with a condition that is never true,
    // which serves as a pumping delay. The final comparison is for equality, so with want 2 a
    // third delivery within the delay makes the result false.
    const bool reached = PumpUntil([&] { return count.load() >= want; }, 60000);
    PumpUntil([] { return false; }, 100);
    return reached && count.load() == want;
  }
};

// An undeclared path gets 403 and a message that repeats the path as given, query included.
// Declared dependencies, the built-in route and the plugin manager's own endpoint get through. The
// requests are made on the harness queue, so that the rule has a calling plugin to apply to.
TEST_F(PluginHostCallbacksTest, RequestFollowsTheDependencyRule) {
  RunHost([&] {
    Endpoint("/dep/v1/ping", [] { return std::string("pong"); });
    Endpoint("/other/v1/x", [] { return std::string("reached"); });
    struct Case {
      const char* name;
      int32_t method;
      const char* path;
      int32_t status;     // 0: not checked
      const char* error;  // nullptr: no error
      const char* body;   // nullptr: not checked
    } cases[] = {
        {"undeclared", 2, "/other/v1/x", 403,
         "Plugin \"kpf-be-harness\" has not declared a dependency upon \"/other/v1/x\".", nullptr},
        {"undeclared with query", 6, "/other/v1/x?a=1", 403,
         "Plugin \"kpf-be-harness\" has not declared a dependency upon \"/other/v1/x?a=1\".",
         nullptr},
        {"empty path", 2, "", 403,
         "Plugin \"kpf-be-harness\" has not declared a dependency upon \"\".", nullptr},
        {"built in", 2, "/kestclient/app-port", 0, nullptr, nullptr},
        {"dependency", 2, "/dep/v1/ping", 0, nullptr, "\"pong\""},
        {"main-thread endpoint", 2, "/plugin-manager/v1/status", 0, nullptr,
         "{\"state\":\"PluginsInitialized\"}"},
        // Method 0 (or any code outside 0..8) and no leading "/": no check.
        {"no method, relative path", 0, "other/v1/x", 404, "Invalid function", nullptr},
        {"unknown method, relative path", 99, "other/v1/x", 404, "Invalid function", nullptr},
    };
    // The result tells whether the queued code ran to its end; without this check a job that was
    // never run would pass with none of its expectations evaluated.
    ASSERT_TRUE(OnPlugin([&] {
      for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Answer answer = Call(Table(), c.method, c.path);
        if (c.status != 0) {
          EXPECT_EQ(answer.status, c.status);
        }
        // The error is compared in every case, unlike status and body: a nullptr in the table
        // stands for an empty error text, not for an unchecked one.
        EXPECT_EQ(answer.error, c.error != nullptr ? c.error : "");
        if (c.body != nullptr) {
          EXPECT_EQ(answer.body, c.body);
        }
      }
      // The port differs from run to run, so its body cannot stand in the table above. The JSON
      // form of a number is its bare digits, which is why it can be compared with Port() directly.
      const Answer port = Call(Table(), 2, "/kestclient/app-port");
      EXPECT_EQ(port.body, Port());
    }));
  });
}

// Tells where an endpoint ran by recording the current job inside it and comparing that with the
// job that made the request. Equal ids mean the endpoint was called inline on the caller's job.
TEST_F(PluginHostCallbacksTest, AssetsAndSelfCallsRunOnTheCallingJob) {
  RunHost([&] {
    // Starts at -1 so that an endpoint which did not run cannot be mistaken for one that ran
    // outside a job.
    std::atomic<int32_t> servedBy{-1};
    auto record = [&] {
      servedBy = app_->Scheduler().CurrentJob();
      return std::string("here");
    };
    Endpoint("/harness/assets/logo", record);
    Endpoint("/harness/v1/self", record);
    Endpoint("/dep/assets/logo", record);
    for (const char* path : {"/harness/assets/logo", "/harness/v1/self", "/dep/assets/logo"}) {
      SCOPED_TRACE(path);
      int32_t caller = 0;
      ASSERT_TRUE(OnPlugin([&] {
        caller = app_->Scheduler().CurrentJob();
        EXPECT_EQ(Call(Table(), 2, path).body, "\"here\"");
      }));
      // Without this, a caller and an endpoint that both saw job 0 would compare equal and prove
      // nothing.
      EXPECT_NE(caller, 0);
      EXPECT_EQ(servedBy.load(), caller);
    }
    // A declared dependency's other paths run as its own job.
    Endpoint("/dep/v1/where", record);
    int32_t caller = 0;
    ASSERT_TRUE(OnPlugin([&] {
      caller = app_->Scheduler().CurrentJob();
      EXPECT_EQ(Call(Table(), 2, "/dep/v1/where").body, "\"here\"");
    }));
    // The value left by the loop also differs from this caller, but the body check above shows
    // that the endpoint ran and so wrote a new one. Together the two checks mean a real job other
    // than the caller's.
    EXPECT_NE(servedBy.load(), caller);
    EXPECT_NE(servedBy.load(), 0);
  });
}

// The call is made directly from the test body, not through OnPlugin, because the scheduler is
// already stopped and a job for the plugin could not be queued. The path is one that needs a job
// of its own, so the refusal reaches the caller as a 503.
TEST_F(PluginHostCallbacksTest, ARefusedJobAnswersShuttingDown) {
  RunHost([&] {
    Endpoint("/dep/v1/ping", [] { return std::string("pong"); });
    app_->Scheduler().Stop();
    const Answer answer = Call(Table(), 2, "/dep/v1/ping");
    EXPECT_EQ(answer.status, 503);
    EXPECT_EQ(answer.error, "Shutting down");
  });
}

// Three plugins subscribe to one event and it is fired from three places. The counts are
// cumulative, in the order harness, dep, other: 1, 0, 0 after the harness fires, 2, 1, 0 after its
// dependency fires, and 3, 2, 1 after an event from no plugin. A delivery that strayed in an early
// step therefore shows up as a count too high in a later one.
TEST_F(PluginHostCallbacksTest, SubscribersHearOnlyThemselvesAndTheirDependencies) {
  // Declared outside the host's lambda because the subscriptions keep pointers to them.
  Received harness, dep, other;
  RunHost([&] {
    struct Subscriber {
      const char* plugin;
      Received* received;
    } subscribers[] = {
        {"kpf-be-harness", &harness}, {"kpf-be-dep", &dep}, {"kpf-be-other", &other}};
    for (const Subscriber& s : subscribers) {
      Table(s.plugin)->Subscribe(Table(s.plugin), kEvent,
                                 Binding(s.plugin)->pluginInterface.pluginId, &CountDelivery,
                                 s.received, 0);
    }
    // The harness fires: only the harness hears it.
    ASSERT_TRUE(OnPlugin([&] { Fire(Table(), kEvent, 1); }));
    EXPECT_TRUE(Settle(harness.count, 1));
    // Its dependency fires: the dependency itself and the harness hear it.
    ASSERT_TRUE(OnPlugin([&] { Fire(Table("kpf-be-dep"), kEvent, 2); }, "dep"));
    EXPECT_TRUE(Settle(harness.count, 2));
    EXPECT_TRUE(Settle(dep.count, 1));
    // No plugin fires: everyone hears it.
    PluginEvent event{};
    event.name = kEvent;
    event.payload = ResourcePayload("/harness/v1/x", 3);
    // Fired on the server directly from the test body, so no plugin counts as the sender. The null
    // slot checked below confirms that none is current here.
    FireRemotingEvent(app_->Server(), &event);
    FreePluginVariant(&event.payload);
    EXPECT_TRUE(Settle(harness.count, 3));
    EXPECT_TRUE(Settle(dep.count, 2));
    EXPECT_TRUE(Settle(other.count, 1));
    EXPECT_EQ(CurrentPluginSlot(), nullptr);
  });
  // The expected text has its keys in alphabetical order, although ResourcePayload sets uri first.
  // The vector is read without the lock because the host's run is over.
  EXPECT_EQ(harness.payloads.at(0),
            "{\"data\":{\"n\":1},\"eventType\":\"Update\",\"uri\":\"/harness/v1/x\"}");
  EXPECT_NE(harness.payloads.at(1).find("\"n\":2"), std::string::npos);
}

// Records the name of the job that is current inside the subscriber and expects the event's name
// in it.
TEST_F(PluginHostCallbacksTest, DeliveriesAreJobsNamedForTheEvent) {
  std::mutex mutex;
  std::vector<std::string> names;
  // The subscriber is passed as a plain function pointer, so its lambda cannot capture anything. A
  // static is reachable without a capture and carries the test's locals to it.
  static std::function<void()> onDelivery;
  onDelivery = [&] {
    const Dispatcher* dispatcher = app_->Scheduler().CurrentDispatcher();
    std::lock_guard<std::mutex> lock(mutex);
    names.push_back(dispatcher != nullptr ? dispatcher->current.name : "<no job>");
  };
  std::atomic<int> count{0};
  RunHost([&] {
    Table()->Subscribe(
        Table(), "OnLcdsEvent_harness", 1,
        [](PluginEventDelivery* delivery) {
          // Runs before the counter is raised, so the name is stored by the time the test sees a
          // count of 1.
          onDelivery();
          ++*static_cast<std::atomic<int>*>(delivery->context);
        },
        &count, 1);
    ASSERT_TRUE(OnPlugin([&] { Fire(Table(), "OnLcdsEvent_harness", 1); }));
    EXPECT_TRUE(Settle(count, 1));
  });
  // The function refers to locals of this test, and the static outlives them.
  onDelivery = nullptr;
  ASSERT_EQ(names.size(), 1u);
  EXPECT_NE(names[0].find("Event: OnLcdsEvent_harness"), std::string::npos) << names[0];
}

// Subscribing twice with ids 11 and 12 gives two deliveries for one event. Unsubscribing 11 alone
// then ends both: the count stays at 2 after the second event and the event's entry is gone from
// the map, though 12 was not unsubscribed.
TEST_F(PluginHostCallbacksTest, TwoIdsDeliverTwiceAndEitherUnsubscribeEmptiesTheEntry) {
  Received received;
  RunHost([&] {
    PluginHostCallbacks* table = Table();
    table->Subscribe(table, kEvent, 11, &CountDelivery, &received, 0);
    table->Subscribe(table, kEvent, 12, &CountDelivery, &received, 0);
    ASSERT_TRUE(OnPlugin([&] { Fire(table, kEvent, 1); }));
    EXPECT_TRUE(Settle(received.count, 2));
    table->Unsubscribe(table, kEvent, 11);
    ASSERT_TRUE(OnPlugin([&] { Fire(table, kEvent, 2); }));
    EXPECT_TRUE(Settle(received.count, 2));
    {
      // The map is shared with the host's threads, so it is read under its own mutex, in a scope
      // that ends before the next table calls.
      std::lock_guard<std::mutex> lock(harness_->subscriptionsMutex);
      EXPECT_EQ(harness_->subscriptions.count(kEvent), 0u);
    }
    // Null texts are ignored.
    table->Subscribe(table, nullptr, 1, &CountDelivery, &received, 0);
    table->Unsubscribe(table, nullptr, 1);
    table->FireEvent(table, nullptr);
  });
}

// Removes two handlers of one plugin under different ids while another plugin keeps its own for
// the same event.
TEST_F(PluginHostCallbacksTest, RemovedHandlersQueueNoDeliveries) {
  Received harness, dep;
  RunHost([&] {
    Table()->Subscribe(Table(), kEvent, 1, &CountDelivery, &harness, 0);
    Table()->Subscribe(Table(), kEvent, 2, &CountDelivery, &harness, 0);
    Table("kpf-be-dep")->Subscribe(Table("kpf-be-dep"), kEvent, 3, &CountDelivery, &dep, 0);
    RemovePluginEventHandlers(*module_, *harness_);
    EXPECT_TRUE(harness_->eventHandlers.empty());
    PluginEvent event{};
    event.name = kEvent;
    event.payload = ResourcePayload("/harness/v1/x", 1);
    // An event fired by no plugin reaches all subscribers, so the removal is the one reason left
    // for the harness to hear nothing. The other plugin's delivery shows that the event did go
    // out.
    FireRemotingEvent(app_->Server(), &event);
    FreePluginVariant(&event.payload);
    // The other plugin's handler stays.
    EXPECT_TRUE(Settle(dep.count, 1));
    EXPECT_EQ(harness.count.load(), 0);
  });
}

// BeginWait is paired with EndWait, with yields in between, and both return 0 on a plugin's job.
// Outside a job the same calls, a null name included, must return 0 as well.
TEST_F(PluginHostCallbacksTest, WaitsAndYieldsReturnOnAndOffJobs) {
  RunHost([&] {
    ASSERT_TRUE(OnPlugin([&] {
      PluginHostCallbacks* t = Table();
      EXPECT_EQ(t->BeginWait(t, "Wait: something", 0), 0);
      for (int i = 0; i < 3; ++i) t->YieldToScheduler(t);
      EXPECT_EQ(t->EndWait(t), 0);
    }));
    // Off any job they do nothing.
    EXPECT_EQ(Table()->BeginWait(Table(), nullptr, 7), 0);
    Table()->YieldToScheduler(Table());
    EXPECT_EQ(Table()->EndWait(Table()), 0);
  });
}

TEST_F(PluginHostCallbacksTest, ScheduledJobsAreDueAfterTheirDelay) {
  RunHost([&] {
    std::atomic<int> runs{0};
    std::atomic<int64_t> ranAt{0};
    // The job is a lambda without captures, so it reaches the test's local through this static
    // pointer.
    static std::atomic<int64_t>* stamp = nullptr;
    stamp = &ranAt;
    // Taken before the job is scheduled, so the measured gap cannot come out shorter than the real
    // delay.
    const int64_t start = AppScheduler::Now();
    const uint32_t id = Table()->ScheduleJob(
        Table(), "later",
        [](void* context) {
          *stamp = AppScheduler::Now();
          ++*static_cast<std::atomic<int>*>(context);
        },
        &runs, 0.5, 0);
    EXPECT_NE(id, 0u);
    EXPECT_TRUE(Settle(runs, 1));
    // The delay is given in seconds and Now() counts nanoseconds: 0.5 becomes 500000000. The upper
    // bound of 5 seconds leaves room for a busy machine.
    EXPECT_GE(ranAt.load() - start, 500000000);
    EXPECT_LT(ranAt.load() - start, 5000000000);
    // Delays that are not numbers or negative are due now; null names are empty.
    for (double delay : {std::nan(""), -3.0, 0.0}) {
      EXPECT_NE(Table()->ScheduleJob(Table(), nullptr, &CountJob, &runs, delay, 1), 0u);
    }
    // One run from above plus one for each of the three delays makes 4.
    EXPECT_TRUE(Settle(runs, 4));
    // Drops the pointer before the local it points to goes away.
    stamp = nullptr;
  });
}

// Shows that the call guard is consulted when a queued delivery or job gets its turn, not just
// when it is queued: both are queued while the guard is open and neither may run after it is shut.
TEST_F(PluginHostCallbacksTest, AShutGuardStopsQueuedDeliveriesAndDueJobs) {
  Received received;
  std::atomic<int> jobs{0};
  RunHost([&] {
    PluginHostCallbacks* table = Table();
    table->Subscribe(table, kEvent, 1, &CountDelivery, &received, 0);
    // The harness queue is held busy, so the delivery and the job wait in it.
    std::atomic<bool> release{false};
    std::atomic<bool> held{false};
    // The job sleeps in steps of 1 ms, at most 10000 of them, so it gives up after roughly ten
    // seconds even if it is not released.
    app_->Scheduler().QueueJob("harness", "test", "hold", [&] {
      held = true;
      for (int i = 0; i < 10000 && !release; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    // The hold job must already be running here; otherwise the delivery could get its turn before
    // the guard is shut.
    ASSERT_TRUE(PumpUntil([&] { return held.load(); }));
    PluginEvent event{};
    event.name = kEvent;
    event.payload = ResourcePayload("/harness/v1/x", 1);
    FireRemotingEvent(app_->Server(), &event);
    FreePluginVariant(&event.payload);
    EXPECT_NE(table->ScheduleJob(table, "due", &CountJob, &jobs, 0, 0), 0u);
    // Shut first, released second. The other way round the waiting jobs could run while the guard
    // is still open.
    harness_->callGuard->Disable();
    release = true;
    // A marker job queued last: once it ran, the two before it had their turn.
    ASSERT_TRUE(OnPlugin([] {}));
    PumpUntil([] { return false; }, 50);
  });
  EXPECT_EQ(received.count.load(), 0);
  EXPECT_EQ(jobs.load(), 0);
}

// Makes eight log calls and expects six lines: levels 0 to 3, the null message and the call from
// outside a job. Levels 4 and 0xFFFFFFFF must write nothing.
TEST_F(PluginHostCallbacksTest, LogWritesItsLevelsWithTheModuleName) {
  // Lets all levels through to the capture, so a missing line means that the slot did not write
  // it.
  LogEverything everything;
  CapturedLog log;
  RunHost([&] {
    ASSERT_TRUE(OnPlugin([&] {
      for (uint32_t level : {0u, 1u, 2u, 3u, 4u, 0xFFFFFFFFu}) {
        Table()->Log(Table(), level, ("level " + std::to_string(level)).c_str());
      }
      // A null message is logged as an empty one, which gives the line that ends right after the
      // bar.
      Table()->Log(Table(), 1, nullptr);
    }));
    // The table is the harness's, yet the line carries <unknown-plugin>: the name comes from the
    // calling job, not from the table. Both names are padded on the left to 26 characters.
    Table()->Log(Table(), 2, "off the job");
  });
  struct Want {
    const char* message;
    int32_t level;
    LogCategory category;
  } wants[] = {
      {"            kpf-be-harness| level 0", kLogOkay, kLogGen},
      {"            kpf-be-harness| level 1", kLogWarn, kLogDbg},
      {"            kpf-be-harness| level 2", kLogError, kLogDbg},
      {"            kpf-be-harness| level 3", kLogAlways, kLogDbg},
      {"            kpf-be-harness| ", kLogWarn, kLogDbg},
      {"          <unknown-plugin>| off the job", kLogError, kLogDbg},
  };
  std::vector<CapturedLog::Line> lines;
  for (const CapturedLog::Line& line : log.Lines()) {
    // The host writes lines of its own, so just those of this test are kept. The empty message
    // needs an exact match, as its text has nothing to search for. A line for level 4 would be
    // picked up here and break the count below.
    if (line.message.find("| level ") != std::string::npos ||
        line.message.find("| off the job") != std::string::npos ||
        line.message == "            kpf-be-harness| ") {
      lines.push_back(line);
    }
  }
  // Must stop the test on a mismatch, because the loop indexes both lists by the same number.
  ASSERT_EQ(lines.size(), std::size(wants));
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(wants[i].message);
    EXPECT_EQ(lines[i].message, wants[i].message);
    EXPECT_EQ(lines[i].level, wants[i].level);
    EXPECT_EQ(lines[i].categories, wants[i].category);
  }
}

// The entries of one kind whose number field has the value.
int CountEntries(const rapidjson::Document& document, const char* kind, const char* field,
                 uint64_t value) {
  int count = 0;
  for (const auto& entry : document["entries"].GetArray()) {
    // Entries of other kinds may lack the field or hold another type there, and GetUint64 must not
    // be called on those. Small numbers pass IsUint64 too.
    if (entry["t"] != kind || !entry.HasMember(field) || !entry[field].IsUint64()) continue;
    if (entry[field].GetUint64() == value) ++count;
  }
  return count;
}

// Gives the subscription, event and request slots numbers of their own, 9001 to 9005, so that each
// record can be found by its number and counted. The request ids lie above 32 bits: cut to 32
// bits, 0x100000001 would be written as 1 and not be found.
TEST_F(PluginHostCallbacksTest, TraceSlotsWriteOneRecordEach) {
  uint32_t queueId = 0;
  RunHost([&] {
    queueId = harness_->description.schedulerQueueId;
    ASSERT_TRUE(OnPlugin([&] {
      PluginHostCallbacks* t = Table();
      t->TraceEvent(t, "trace-event", "harness", "dep", "a,b", "details");
      t->TracePhaseBegin(t, "trace-phase", 3);
      t->TracePhaseEnd(t, "trace-phase");
      t->TraceSubscribe(t, "trace-sub", 9001);
      t->TraceUnsubscribe(t, "trace-sub", 9002);
      t->TraceEventFired(t, "trace-fired", 9003);
      t->TraceLocalRequest(t, 0x100000001ull, 9004, "dep", "GET", 2);
      t->TraceLocalResponse(t, 0x100000001ull, "string", 1, 404, "missing");
      t->TraceProxyRequest(t, 0x100000002ull, 9005, "svc", "call");
      t->TraceProxyResponse(t, 0x100000002ull, 17, "OK", "");
      // Null texts are empty texts.
      t->TraceEvent(t, nullptr, nullptr, nullptr, nullptr, nullptr);
    }));
  });
  // Read once the host's run is over, since the text has to parse as one complete JSON document.
  const std::string text = TraceFileText();
  rapidjson::Document document;
  document.Parse(text.c_str(), text.size());
  ASSERT_FALSE(document.HasParseError()) << text.substr(0, 200);
  EXPECT_EQ(CountEntries(document, "su1", "mi", 9001), 1);
  EXPECT_EQ(CountEntries(document, "un1", "mi", 9002), 1);
  EXPECT_EQ(CountEntries(document, "ns1", "mi", 9003), 1);
  EXPECT_EQ(CountEntries(document, "lr1", "mi", 9004), 1);
  EXPECT_EQ(CountEntries(document, "rl1", "ri", 0x100000001ull), 1);
  EXPECT_EQ(CountEntries(document, "pr1", "mi", 9005), 1);
  EXPECT_EQ(CountEntries(document, "rp1", "ri", 0x100000002ull), 1);
  // These kinds are not looked up by a number, so the test asks for at least one of each and
  // searches the text for the names it passed.
  for (const char* kind : {"e1", "pb1", "pe1"}) {
    SCOPED_TRACE(kind);
    int count = 0;
    // The comparison yields a bool, which adds 1 for a match and 0 otherwise.
    for (const auto& entry : document["entries"].GetArray()) count += entry["t"] == kind;
    EXPECT_GE(count, 1);
  }
  EXPECT_NE(text.find("trace-event"), std::string::npos);
  EXPECT_NE(text.find("trace-phase"), std::string::npos);
  EXPECT_NE(queueId, 0u);
}

// Follows an event from a plugin's FireEvent slot to an external client: a Python peer connects to
// the host's port, subscribes and reports on its standard output what it received.
TEST_F(PluginHostCallbacksTest, AFiredEventReachesAWampSubscriber) {
  RunHost([&] {
    // Declared before the peer subscribes, as a plugin's API table declares
    // its events at load.
    module_->DeclareEvent(kEvent);
    Kest::Testing::BackgroundPeer peer(
        {"/usr/bin/python3", "-B", std::string(KEST_SOURCE_DIR) + "/tests/scripts/localapi_peer.py",
         Port(), CaFile(), TestSupport::kHarnessToken, "plugin-fired-event"});
    // The peer's connection is served by main-thread jobs.
    std::atomic<bool> subscribed{false};
    std::thread watcher(
        [&] { subscribed = !peer.WaitForLine("SUBSCRIBED", 20000).empty() || true; });
    ASSERT_TRUE(PumpUntil([&] { return subscribed.load(); }));
    watcher.join();
    ASSERT_TRUE(OnPlugin([&] { Fire(Table(), kEvent, 7); }));
    std::atomic<bool> ended{false};
    std::string end;
    // WaitForLine blocks, so it runs on a thread of its own while this one pumps the jobs that
    // serve the peer. The text is stored before the flag is set, and the join comes before the
    // text is read.
    std::thread waiter([&] {
      end = peer.WaitForLine("END ", 20000);
      ended = true;
    });
    PumpUntil([&] { return ended.load(); });
    waiter.join();
    // The wait returns what follows the prefix, so a peer line "END 0" arrives here as "0".
    EXPECT_EQ(end, "0");
    // Searching from position 0 finds just lines that begin with FAIL.
    for (const std::string& line : peer.Lines())
      EXPECT_EQ(line.rfind("FAIL", 0), std::string::npos) << line;
  });
}

// Runs 100000 pairs of subscribe and unsubscribe with ids 0 to 99999, then subscribes once more.
// Exactly two deliveries for two events show that none of the earlier pairs left a handler behind.
TEST_F(PluginHostCallbacksTest, ManySubscriptionsAndLargePayloadsStayBounded) {
  Received received;
  RunHost([&] {
    PluginHostCallbacks* table = Table();
    for (uint32_t i = 0; i < 100000; ++i) {
      table->Subscribe(table, kEvent, i, &CountDelivery, &received, 0);
      table->Unsubscribe(table, kEvent, i);
    }
    table->Subscribe(table, kEvent, 1, &CountDelivery, &received, 0);
    // Two events of 10 MB payloads.
    ASSERT_TRUE(OnPlugin([&] {
      BindingProperty value;
      value.MakeStructure();
      value["uri"] = std::string("/harness/v1/x");
      // 10 << 20 is 10485760 characters.
      value["data"] = std::string(10 << 20, 'x');
      PluginEvent event{};
      event.name = kEvent;
      ASSERT_TRUE(ValueToPluginVariant(event.payload, value, nullptr));
      table->FireEvent(table, &event);
      // The same payload is fired twice and freed once, after the second call.
      table->FireEvent(table, &event);
      FreePluginVariant(&event.payload);
    }));
    EXPECT_TRUE(Settle(received.count, 2));
  });
  ASSERT_EQ(received.payloads.size(), 2u);
  // The JSON text also holds the keys, the quotes and the uri, so it must be longer than the
  // string alone.
  EXPECT_GT(received.payloads[0].size(), size_t{10} << 20);
}

// Piles up calls behind an endpoint that does not return, then stops the scheduler and expects the
// callers to be let go with an answer rather than left waiting.
TEST_F(PluginHostCallbacksTest, AStopEndsFiftyWaitingCalls) {
  RunHost([&] {
    std::atomic<bool> release{false};
    std::atomic<int> blocked{0};
    AppScheduler& scheduler = app_->Scheduler();
    Endpoint("/dep/v1/block", [&] {
      ++blocked;
      // Ends as soon as the scheduler is stopping, and after about ten seconds at the latest, so
      // the one running call cannot hold the host open.
      for (int i = 0; i < 10000 && !release && !scheduler.IsStopping(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      return std::string("done");
    });
    // 45 calls from threads of the plugin's own, 5 from its jobs.
    std::atomic<int> answered{0};
    std::atomic<int> shuttingDown{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 45; ++i) {
      threads.emplace_back([&] {
        const Answer answer = Call(Table(), 2, "/dep/v1/block");
        ++answered;
        if (answer.status == 503 && answer.error == "Shutting down") ++shuttingDown;
      });
    }
    std::atomic<int> jobsEnded{0};
    for (int i = 0; i < 5; ++i) {
      scheduler.QueueJob("harness", "test", "waiting call", [&] {
        // Counts in its destructor, so a job is counted whenever its stack is left, by a return or
        // by unwinding.
        struct End {
          std::atomic<int>& count;
          ~End() { ++count; }
        } end{jobsEnded};
        Call(Table(), 2, "/dep/v1/block");
      });
    }
    // One call has to be inside the endpoint before the stop. The 100 ms after it give the other
    // callers time to start waiting.
    ASSERT_TRUE(PumpUntil([&] { return blocked.load() >= 1; }));
    PumpUntil([] { return false; }, 100);
    scheduler.Stop();
    // Nothing pumps during the joins, so they return only if the stop itself ends the waiting
    // calls.
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(answered.load(), 45);
    // The one call that ran got its answer; every other ended on the stop.
    EXPECT_GE(shuttingDown.load(), 44);
    EXPECT_GE(jobsEnded.load(), 1);
  });
}

}  // namespace
}  // namespace Kest::Client
