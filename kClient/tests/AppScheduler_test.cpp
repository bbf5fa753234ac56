/*
 * Tests AppScheduler with real threads: dispatcher counts and names, the limits of each threading
 * model, wakes, inline runs, the main thread queue, stopping and tracing. The fixture's Make
 * builds a tracing service and a scheduler on top of it; a test then registers its modules, calls
 * StartAll and queues jobs. Jobs report back through atomics that the test polls with WaitFor, and
 * gates hold jobs at a known point. Most jobs capture locals by reference, so a test has to see
 * them end, or stop the scheduler, before those locals go away.
 */
#include "services/tests/WorkingDirectory.h"
#include "kClient/core/AppScheduler.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <rapidjson/document.h>

#include "foundation/InstallLayout.h"
#include "foundation/Logger.h"
#include "foundation/tests/CapturedLog.h"
#include "platform/NativeThread.h"
#include "services/Tracing.h"

namespace Kest::Client {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitizer builds run much slower, so the limit on how late a timed job may start is wider there.
constexpr int64_t kSlackMs = 150;
#else
constexpr int64_t kSlackMs = 25;
#endif

using Testing::WorkingDirectory;
// Initialised at namespace scope, before the tests run, because the fixture builds its Logs paths
// from WorkingDirectory::Path().
const auto* const kEnvironment =
    Kest::Testing::InstallWorkingDirectory("kest-scheduler");

// Polls `done` every millisecond for up to ten seconds.
template <typename Predicate>
bool WaitFor(Predicate done, std::chrono::milliseconds bound = 10s) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    // The condition is checked before the deadline, so one that already holds succeeds even with a
    // bound of zero. Running out of time returns false, which lets the test fail instead of
    // hanging.
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A gate jobs wait on with a bound.
struct Gate {
  std::atomic<bool> open{false};
  // The result is dropped: after ten seconds the job goes on even if the gate is still closed, so
  // a failed test does not leave a dispatcher blocked for good.
  void Wait() const { WaitFor([this] { return open.load(); }); }
};

// Counts jobs in progress and keeps the highest count seen.
struct Overlap {
  std::atomic<int> now{0};
  std::atomic<int> highest{0};
  void Enter() {
    const int value = ++now;
    // A failed exchange reloads seen, so the loop ends as soon as another thread has stored a
    // count at least as high. With value 3 and seen 1, a 4 stored meanwhile ends it without a
    // write.
    int seen = highest.load();
    while (value > seen && !highest.compare_exchange_weak(seen, value)) {
    }
  }
  void Leave() { --now; }
};

// Reads a thread's name from its /proc entry. A thread that has ended in the meantime gives an
// empty string, which the caller's prefix test skips.
std::string Comm(const fs::path& task) {
  std::ifstream in(task / "comm");
  std::string name;
  std::getline(in, name);
  return name;
}

class AppSchedulerTest : public ::testing::Test {
 protected:
  AppSchedulerTest() {
    EnsureDefaultLogger();
    SetMinimumLogLevel(kLogOkay);
    name_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  ~AppSchedulerTest() override {
    // The scheduler was built with a reference to the tracing service, so it has to go first.
    scheduler_.reset();
    tracing_.reset();
  }

  // A scheduler with "foundation" registered first, as the host does.
  AppScheduler& Make(bool traced = false, AppScheduler::Settings settings = {}) {
    // The folder is the program's for every run of the case: a repeat starts
    // without the trace of the run before.
    std::error_code ec;
    fs::remove_all(fs::path(WorkingDirectory::Path()) / "Logs" / name_, ec);
    TracingSettings tracingSettings;
    tracingSettings.enabled = traced;
    tracingSettings.logDirectoryName = name_;
    tracingSettings.fileNameStem = "kestclient";
    tracingSettings.buildInfo = "{}";
    // This assignment destroys the tracing service of an earlier Make. A test that calls Make in a
    // loop therefore resets scheduler_ at the end of each round, while the service it refers to
    // still exists.
    tracing_ = std::make_unique<Tracing>(tracingSettings);
    scheduler_ = std::make_unique<AppScheduler>(settings, *tracing_);
    // Taking id 0 here fixes the numbering for the tests: the first caller a test registers gets
    // 1.
    EXPECT_EQ(scheduler_->GetCallerId(CallerKind::kHost, "foundation", ThreadingModel::kNone), 0);
    return *scheduler_;
  }

  int32_t Module(const char* name, ThreadingModel model) {
    return scheduler_->GetCallerId(CallerKind::kModule, name, model);
  }

  // Hands over the callers registered so far. One registered later gets an id but no module, as
  // the registry test shows.
  void StartAll() { scheduler_->Start(scheduler_->ScheduledDescriptors()); }

  int32_t Queue(const char* owner, std::function<void()> body, int64_t due = 0,
                bool system = false, bool inlineAllowed = false, const char* caller = "foundation") {
    return scheduler_->QueueJob(owner, caller, "job", std::move(body), due, system, inlineAllowed);
  }

  // Destroys the scheduler and the tracing service and parses the trace file.
  rapidjson::Document TraceDocument() {
    // Both are destroyed before the file is read, so that their last records are in it. After this
    // call a test must not touch its scheduler reference.
    scheduler_.reset();
    tracing_.reset();
    rapidjson::Document document;
    const fs::path folder = fs::path(WorkingDirectory::Path()) / "Logs" / name_;
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
      if (entry.path().string().ends_with("-tracing.json")) files.push_back(entry.path());
    }
    EXPECT_EQ(files.size(), 1u);
    // Returns an empty document, which Entries and the test's IsObject check can deal with,
    // instead of indexing a file that is not there.
    if (files.size() != 1) return document;
    std::ifstream in(files[0], std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    document.Parse(text.str().c_str());
    EXPECT_FALSE(document.HasParseError());
    return document;
  }

  static std::vector<const rapidjson::Value*> Entries(const rapidjson::Document& document,
                                                     const char* kind) {
    // The pointers lead into document and are valid only while it lives unchanged.
    std::vector<const rapidjson::Value*> found;
    if (!document.IsObject()) return found;
    for (const auto& entry : document["entries"].GetArray()) {
      if (entry["t"] == kind) found.push_back(&entry);
    }
    return found;
  }

  // The event types of one job, in file order.
  static std::vector<int> EventsOf(const rapidjson::Document& document, int32_t jobId) {
    std::vector<int> types;
    for (const auto* entry : Entries(document, "se1")) {
      if ((*entry)["ji"].GetInt64() == jobId) types.push_back((*entry)["ty"].GetInt());
    }
    return types;
  }

  std::string name_;
  std::unique_ptr<Tracing> tracing_;
  std::unique_ptr<AppScheduler> scheduler_;
};

TEST_F(AppSchedulerTest, SharedDispatcherCountFollowsTheSharedModules) {
  struct Case {
    int shared;
    uint32_t dispatchers;  // shared ones
    bool atLimit;
  } cases[] = {{0, 16, false}, {59, 16, false}, {60, 17, false}, {70, 20, false},
               {111, 31, false}, {112, 32, true}, {150, 32, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shared);
    CapturedLog log;
    AppScheduler& scheduler = Make();
    // Cycling through the three models shows that each of them counts as shared.
    const ThreadingModel models[] = {ThreadingModel::kSequential, ThreadingModel::kConcurrent,
                                     ThreadingModel::kParallel};
    for (int i = 0; i < c.shared; ++i)
      Module(std::string("m").append(std::to_string(i)).c_str(), models[i % 3]);
    Module("dedicated", ThreadingModel::kDedicated);
    Module("main", ThreadingModel::kMainThread);
    // The dedicated module adds one dispatcher and the system dispatcher one more, while the main
    // thread module adds none. With no shared modules that makes 16 + 1 + 1 = 18.
    const uint32_t total = c.dispatchers + 1;
    EXPECT_EQ(scheduler.Start(scheduler.ScheduledDescriptors()), total + 1);
    CapturedLog::Line line;
    EXPECT_TRUE(log.Find("Creating " + std::to_string(total + 1) + " dispatchers", &line));
    const bool warned = log.Find("Running at the limit of 32 shared dispatchers.", &line);
    EXPECT_EQ(warned, c.atLimit);
    if (warned) {
      EXPECT_EQ(line.level, kLogWarn);
      EXPECT_EQ(line.categories, kLogDbg);
    }
    // Ends this round's scheduler before the next Make replaces the tracing service under it.
    scheduler_.reset();
  }
}

TEST_F(AppSchedulerTest, DispatcherThreadsCarryTheirNames) {
  Make();
  Module("TracingModuleWithALongName", ThreadingModel::kDedicated);
  Module("plugin", ThreadingModel::kParallel);
  StartAll();
  std::multiset<std::string> names;
  // Linux keeps 15 characters of a thread name, so "Disp-" leaves room for ten of the module's:
  // "TracingMod".
  const std::set<std::string> expected = [] {
    std::set<std::string> e{"Disp-System", "Disp-TracingMod"};
    for (int i = 1; i <= 16; ++i) {
      char text[16];
      snprintf(text, sizeof text, "Disp-%02d", i);
      e.insert(text);
    }
    return e;
  }();
  // Threads may name themselves only after Start has returned, so the list is read again until 18
  // names are there.
  EXPECT_TRUE(WaitFor([&] {
    names.clear();
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(::getpid()) + "/task")) {
      std::string comm = Comm(task.path());
      if (comm.starts_with("Disp-")) names.insert(comm);
    }
    return names.size() == expected.size();
  }));
  // The set comparison shows that the right names are present; the multiset's size then rules out
  // two threads with the same name.
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), expected);
  EXPECT_EQ(names.size(), expected.size());
}

// Two shared modules get 16 shared dispatchers, so the cap of eight seen here comes from the
// parallel model and not from a lack of threads.
TEST_F(AppSchedulerTest, SequentialJobsNeverOverlapAndParallelJobsRunEightAtOnce) {
  Make();
  Module("sequential", ThreadingModel::kSequential);
  Module("parallel", ThreadingModel::kParallel);
  StartAll();

  Overlap sequential;
  std::atomic<int> sequentialDone{0};
  for (int i = 0; i < 20; ++i) {
    // The sleep inside Enter and Leave gives a second job time to overlap if the scheduler allowed
    // it.
    ASSERT_NE(Queue("sequential", [&] {
      sequential.Enter();
      std::this_thread::sleep_for(1ms);
      sequential.Leave();
      ++sequentialDone;
    }), 0);
  }

  Overlap parallel;
  Gate gate;
  std::atomic<int> parallelDone{0};
  for (int i = 0; i < 12; ++i) {
    Queue("parallel", [&] {
      parallel.Enter();
      gate.Wait();
      parallel.Leave();
      ++parallelDone;
    });
  }
  // The gate holds the jobs that got in, so the count settles at eight while four of the twelve
  // remain queued.
  EXPECT_TRUE(WaitFor([&] { return parallel.now.load() == 8; }));
  std::this_thread::sleep_for(60ms);  // a few ticks: nobody else may start
  EXPECT_EQ(parallel.now.load(), 8);
  gate.open = true;
  EXPECT_TRUE(WaitFor([&] { return parallelDone.load() == 12 && sequentialDone.load() == 20; }));
  // Read after the twelve jobs have finished, so it also covers the four that started once the
  // gate opened.
  EXPECT_EQ(parallel.highest.load(), 8);
  // Twenty jobs passed through one by one, so the highest count stays at 1.
  EXPECT_EQ(sequential.highest.load(), 1);
}

TEST_F(AppSchedulerTest, ConcurrentModuleRunsOneJobAndHoldsFourAtYields) {
  AppScheduler& scheduler = Make();
  Module("concurrent", ThreadingModel::kConcurrent);
  StartAll();
  // Two counters tell two limits apart: running is held only between yields, while inProgress
  // spans the whole job, its waits in Yield included.
  Overlap running;
  Overlap inProgress;
  std::atomic<int> done{0};
  for (int i = 0; i < 10; ++i) {
    Queue("concurrent", [&] {
      inProgress.Enter();
      for (int step = 0; step < 10; ++step) {
        running.Enter();
        std::this_thread::sleep_for(200us);
        running.Leave();
        scheduler.Yield();
      }
      inProgress.Leave();
      ++done;
    });
  }
  EXPECT_TRUE(WaitFor([&] { return done.load() == 10; }, 30s));
  EXPECT_EQ(running.highest.load(), 1);
  // At least two shows that a yield really lets another job in; at most four is the limit on jobs
  // that have started and not finished.
  EXPECT_GE(inProgress.highest.load(), 2);
  EXPECT_LE(inProgress.highest.load(), 4);
}

// With the system tick an hour away, a job queued on a shared module starts
// only when its queueing wakes a dispatcher that takes it.
TEST_F(AppSchedulerTest, QueuedJobStartsWithoutATickBesideYieldingOrEndedJobs) {
  AppScheduler::Settings settings;
  // In milliseconds, so one hour.
  settings.systemTickMs = 3'600'000;
  AppScheduler& scheduler = Make(false, settings);
  Module("parallel", ThreadingModel::kParallel);
  StartAll();
  auto started = [&](std::atomic<bool>& flag) {
    // The five seconds are far below the tick, so a job that had to wait for the tick would fail
    // the check.
    return Queue("parallel", [&flag] { flag = true; }) != 0 &&
           WaitFor([&flag] { return flag.load(); }, 5s);
  };

  // Another job of the module waits in Yield on the dispatcher the module
  // records as its current one.
  std::atomic<bool> yielding{false};
  std::atomic<bool> release{false};
  std::atomic<bool> firstDone{false};
  Queue("parallel", [&] {
    yielding = true;
    while (!release.load()) scheduler.Yield();
    firstDone = true;
  });
  // The next job must be queued only once the first one is in its loop, or it would not meet a
  // module with a yielding job.
  ASSERT_TRUE(WaitFor([&] { return yielding.load(); }));
  std::atomic<bool> besideYield{false};
  EXPECT_TRUE(started(besideYield));

  // Two overlapping jobs ended in the order they started: the module's record
  // names the dispatcher of the first, idle by now.
  std::atomic<bool> second{false};
  std::atomic<bool> secondRelease{false};
  Queue("parallel", [&] {
    second = true;
    while (!secondRelease.load()) scheduler.Yield();
  });
  EXPECT_TRUE(WaitFor([&] { return second.load(); }, 5s));
  // Only the first job is released, so it ends while the second is still yielding.
  release = true;
  EXPECT_TRUE(WaitFor([&] { return firstDone.load(); }));
  std::this_thread::sleep_for(5ms);  // past the end of its run
  // Lets the second job end too, so the job queued next finds the module with both earlier ones
  // finished or finishing.
  secondRelease = true;
  std::atomic<bool> afterBoth{false};
  EXPECT_TRUE(started(afterBoth));
}

// Settings under which a job starts only when a wake reaches a dispatcher
// that takes it, and a yielding job resumes only when its own dispatcher is
// woken.
AppScheduler::Settings WakesOnly() {
  // Both intervals are set to an hour, so neither the system tick nor the pause timeout can hide a
  // missing wake within the few seconds a test waits.
  AppScheduler::Settings settings;
  settings.systemTickMs = 3'600'000;
  settings.pauseIntervalMs = 3'600'000;
  return settings;
}

// A job waiting in Yield for a job of another module is woken when that job
// ends, even after other jobs of its own module that overlapped it ended.
TEST_F(AppSchedulerTest, WaitingJobIsWokenAfterOverlappingJobsOfItsModuleEnded) {
  struct Case {
    const char* name;
    int startedBefore;  // jobs of the module started before the waiter
    int startedAfter;   // started after it; all end in the order they started
  } cases[] = {
      {"two started after the waiter", 0, 2},
      {"one started before the waiter", 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppScheduler& scheduler = Make(false, WakesOnly());
    Module("waiter", ThreadingModel::kParallel);
    Module("other", ThreadingModel::kParallel);
    Module("watch", ThreadingModel::kParallel);
    StartAll();
    // Two in the first case and one in the second, so the release and running arrays of two are
    // large enough.
    const int overlapping = c.startedBefore + c.startedAfter;

    // Each overlapping job names "watch" as its caller, so its end wakes the
    // job of "watch", after the module's record was updated.
    std::atomic<bool> watching{false};
    std::atomic<int> ended{0};
    // Serves as a detector: each return from Yield stands for one ended job. With both timers an
    // hour away, it returns because the end of a job that named "watch" as its caller woke it.
    Queue("watch", [&] {
      watching = true;
      for (int i = 0; i < overlapping; ++i) {
        scheduler.Yield();
        ++ended;
      }
    });
    EXPECT_TRUE(WaitFor([&] { return watching.load(); }, 5s));

    Gate release[2];
    std::atomic<bool> running[2] = {false, false};
    // Called from the test thread for jobs before the waiter and from inside the waiter for those
    // after it. It returns once the job is running, so the starting order is fixed.
    auto startOverlapping = [&](int i) {
      Queue("waiter", [&, i] {
        running[i] = true;
        release[i].Wait();
      }, 0, false, false, "watch");
      return WaitFor([&] { return running[i].load(); }, 5s);
    };
    for (int i = 0; i < c.startedBefore; ++i) EXPECT_TRUE(startOverlapping(i));

    // The waiter queues what it waits for only once it has looked at least
    // once, so it must be woken to see the end.
    std::atomic<bool> othersStarted{false};
    std::atomic<bool> waiterStarted{false};
    Gate waiterGo;
    std::atomic<bool> looked{false};
    std::atomic<bool> awaitedDone{false};
    std::atomic<bool> waiterDone{false};
    Queue("waiter", [&] {
      bool started = true;
      // The call stands before && so that each job is started even if an earlier one failed to.
      for (int i = c.startedBefore; i < overlapping; ++i) started = startOverlapping(i) && started;
      othersStarted = started;
      waiterStarted = true;
      // Holds the waiter, without yielding, until the overlapping jobs have ended and the module's
      // record has changed.
      waiterGo.Wait();
      // The caller is "waiter", so the end of this job is what has to wake the waiting one.
      Queue("other", [&] {
        // Holds the end back until the waiter has found awaitedDone false, so the waiter cannot
        // get by without being woken.
        WaitFor([&] { return looked.load(); });
        awaitedDone = true;
      }, 0, false, false, "waiter");
      while (!awaitedDone.load()) {
        looked = true;
        scheduler.Yield();
      }
      waiterDone = true;
    });
    EXPECT_TRUE(WaitFor([&] { return waiterStarted.load(); }, 5s));
    EXPECT_TRUE(othersStarted.load());
    // Releases in starting order and waits for the watcher to count each end before the next
    // release, so the ends cannot change places.
    for (int i = 0; i < overlapping; ++i) {
      release[i].open = true;
      EXPECT_TRUE(WaitFor([&] { return ended.load() > i; }, 5s));
    }
    waiterGo.open = true;
    // If the wake went to another dispatcher, the waiter would sleep on for up to an hour and this
    // check would fail.
    EXPECT_TRUE(WaitFor([&] { return waiterDone.load(); }, 5s));
    scheduler_.reset();
  }
}

// In a module that runs one job at a time, a job that yields lets a due job
// of the module start at once rather than at the next system tick.
TEST_F(AppSchedulerTest, YieldLetsADueQueuedJobOfAOneAtATimeModuleStart) {
  AppScheduler& scheduler = Make(false, WakesOnly());
  Module("concurrent", ThreadingModel::kConcurrent);
  StartAll();
  std::atomic<bool> queuedStarted{false};
  Queue("concurrent", [&] {
    // Timed, so that its queueing wakes nobody; due before the yield.
    const int64_t due = AppScheduler::Now() + 20'000'000;
    Queue("concurrent", [&] { queuedStarted = true; }, due);
    while (AppScheduler::Now() < due) std::this_thread::sleep_for(1ms);
    // The inner job is due by now but the running one holds the module's only run slot; giving it
    // up here has to start the inner job directly, as the next tick is an hour away.
    scheduler.Yield();
  });
  EXPECT_TRUE(WaitFor([&] { return queuedStarted.load(); }, 5s));
  scheduler.Stop();  // ends the yielding job, which nobody wakes
}

TEST_F(AppSchedulerTest, SystemJobsRunOutsideTheModuleLimits) {
  Make();
  Module("sequential", ThreadingModel::kSequential);
  StartAll();
  Gate gate;
  std::atomic<bool> blocking{false};
  std::atomic<bool> systemRan{false};
  // Occupies the sequential module's single place, so an ordinary job queued to it would have to
  // wait.
  Queue("sequential", [&] {
    blocking = true;
    gate.Wait();
    blocking = false;
  });
  ASSERT_TRUE(WaitFor([&] { return blocking.load(); }));
  Queue("sequential", [&] { systemRan = true; }, 0, true);
  // Two seconds is well below the ten the gate would hold at most, so a system job that waited for
  // the module to come free would fail here.
  EXPECT_TRUE(WaitFor([&] { return systemRan.load(); }, 2s));
  gate.open = true;
  // The job reads the gate until it sees it open.
  EXPECT_TRUE(WaitFor([&] { return !blocking.load(); }));
}

TEST_F(AppSchedulerTest, InlineRunsFollowTheModelOfTheQueuedModule) {
  AppScheduler& scheduler = Make();
  Module("outer", ThreadingModel::kParallel);
  Module("parallel", ThreadingModel::kParallel);
  Module("sequential", ThreadingModel::kSequential);
  Module("concurrent", ThreadingModel::kConcurrent);
  Module("dedicated", ThreadingModel::kDedicated);
  StartAll();

  // kInline means run on the queuing job's thread before QueueJob returns, kAfterOuter only once
  // the queuing job has ended, and kOtherThread on another dispatcher.
  enum Expect { kInline, kAfterOuter, kOtherThread };
  struct Case {
    const char* outer;
    const char* inner;
    Expect expect;
  } cases[] = {
      {"outer", "parallel", kInline},
      {"outer", "concurrent", kInline},
      {"outer", "sequential", kInline},
      {"sequential", "sequential", kAfterOuter},  // waits for the running job
      {"outer", "dedicated", kOtherThread},
      {"concurrent", "concurrent", kInline},      // takes over the outer job's run slot
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.outer) + " -> " + c.inner);
    std::atomic<bool> innerDone{false};
    std::atomic<bool> innerDoneAtReturn{false};
    std::atomic<bool> sameThread{false};
    std::atomic<bool> outerDone{false};
    // Set from outerDone when the inner job starts, so it is true only if the outer job had
    // already finished.
    std::atomic<bool> innerSawOuterDone{false};
    Queue(c.outer, [&] {
      const auto self = std::this_thread::get_id();
      // Remembered to check below that an inline run gives the outer job back its place as the
      // current one.
      const int32_t outerJob = scheduler.CurrentJob();
      EXPECT_NE(outerJob, 0);
      EXPECT_NE(Queue(c.inner, [&, self] {
                  sameThread = std::this_thread::get_id() == self;
                  innerSawOuterDone = outerDone.load();
                  innerDone = true;
                }, 0, false, true), 0);
      // Read straight after QueueJob returns: true shows that the inner job was run within the
      // call.
      innerDoneAtReturn = innerDone.load();
      EXPECT_EQ(scheduler.CurrentJob(), outerJob);
      outerDone = true;
    });
    ASSERT_TRUE(WaitFor([&] { return outerDone.load() && innerDone.load(); }));
    switch (c.expect) {
      case kInline:
        EXPECT_TRUE(innerDoneAtReturn.load());
        EXPECT_TRUE(sameThread.load());
        break;
      case kAfterOuter:
        // Run inline, the inner job would overlap its own sequential module's running job, so it
        // must have seen outerDone set.
        EXPECT_TRUE(innerSawOuterDone.load());
        break;
      case kOtherThread:
        EXPECT_FALSE(sameThread.load());
        break;
    }
  }

  // From the main thread the job goes to the queue.
  std::atomic<bool> onMain{true};
  std::atomic<bool> ran{false};
  // Compared by thread id, since inline running is allowed for this job too but the test thread is
  // no dispatcher.
  const auto main = std::this_thread::get_id();
  Queue("parallel", [&] {
    onMain = std::this_thread::get_id() == main;
    ran = true;
  }, 0, false, true);
  ASSERT_TRUE(WaitFor([&] { return ran.load(); }));
  // onMain starts as true, so the check passes only because the job ran and found itself on
  // another thread.
  EXPECT_FALSE(onMain.load());
}

TEST_F(AppSchedulerTest, InlineJobOfABusyConcurrentModuleWaitsForItsRunSlot) {
  Make();
  Module("outer", ThreadingModel::kParallel);
  Module("concurrent", ThreadingModel::kConcurrent);
  StartAll();
  Gate gate;
  std::atomic<bool> holding{false};
  std::atomic<bool> holderDone{false};
  std::atomic<bool> innerRanAfterHolder{false};
  std::atomic<bool> innerDoneAtReturn{false};
  std::atomic<bool> outerDone{false};
  // Holds the concurrent module's run slot without yielding, so the inline job below cannot take
  // it over.
  Queue("concurrent", [&] {
    holding = true;
    gate.Wait();
    holderDone = true;
  });
  ASSERT_TRUE(WaitFor([&] { return holding.load(); }));
  Queue("outer", [&] {
    // A plain bool is enough, as the inline job is expected to finish on this thread before
    // QueueJob returns.
    bool done = false;
    Queue("concurrent", [&] {
      innerRanAfterHolder = holderDone.load();
      done = true;
    }, 0, false, true);
    innerDoneAtReturn = done;
    outerDone = true;
  });
  std::this_thread::sleep_for(30ms);
  // The outer job must still be inside its QueueJob call; had the scheduler merely queued the
  // inner job and returned, outerDone would be set by now.
  EXPECT_FALSE(outerDone.load());
  gate.open = true;
  ASSERT_TRUE(WaitFor([&] { return outerDone.load(); }));
  EXPECT_TRUE(innerDoneAtReturn.load());
  // Together with the check before it, this shows that the job waited for the slot and then still
  // ran within the call.
  EXPECT_TRUE(innerRanAfterHolder.load());
}

TEST_F(AppSchedulerTest, TimedJobStartsNeitherEarlyNorLate) {
  AppScheduler& scheduler = Make();
  // Despite its name the module is registered as sequential; the model passed here is what counts.
  Module("parallel", ThreadingModel::kSequential);
  StartAll();
  const uint64_t ticksBefore = scheduler.SystemTickCount();
  std::this_thread::sleep_for(250ms);
  const uint64_t ticks = scheduler.SystemTickCount() - ticksBefore;
  // A tick of 25 ms, the lateness allowed below, would give about 10 in 250 ms. The range from 5
  // to 11 leaves room for a slow machine and for one tick more at the edge.
  EXPECT_GE(ticks, 5u);
  EXPECT_LE(ticks, 11u);

  for (int64_t delayMs : {0, 40, 100}) {
    SCOPED_TRACE(delayMs);
    std::atomic<int64_t> started{0};
    // Milliseconds to nanoseconds. A delay of 0 gives a due time that has passed by the time the
    // job is queued.
    const int64_t due = AppScheduler::Now() + delayMs * 1'000'000;
    Queue("parallel", [&] { started = AppScheduler::Now(); }, due);
    ASSERT_TRUE(WaitFor([&] { return started.load() != 0; }));
    EXPECT_GE(started.load(), due);
    // With the normal slack of 25 ms, a job due in 40 ms must start between 40 and 90 ms from now.
    EXPECT_LE(started.load(), due + (25 + kSlackMs) * 1'000'000);
  }
}

TEST_F(AppSchedulerTest, MainThreadQueueRunsDueJobsAtEachPump) {
  AppScheduler& scheduler = Make();
  scheduler.GetCallerId(CallerKind::kHost, "kestclient", ThreadingModel::kMainThread);
  StartAll();
  // Needs no lock: the jobs that write to it run inside PumpMainThreadJobs on this thread.
  std::vector<std::string> order;
  const int64_t due = AppScheduler::Now() + 60'000'000;
  Queue("kestclient", [&] { order.push_back("timed"); }, due);
  Queue("kestclient", [&] {
    order.push_back("first");
    Queue("kestclient", [&] { order.push_back("queued in pump"); });
  });
  Queue("kestclient", [&] { order.push_back("second"); });
  scheduler.PumpMainThreadJobs();
  // The timed job is not due yet, and the job queued by "first" waits for the next pump, so a job
  // that queues itself again cannot keep one pump going.
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second"}));
  while (AppScheduler::Now() < due) std::this_thread::sleep_for(5ms);
  Queue("kestclient", [&] { order.push_back("late immediate"); });
  // The timed job was queued first of the three and is due by now, yet the immediate ones run
  // ahead of it, in the order they were queued.
  scheduler.PumpMainThreadJobs();
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "queued in pump",
                                             "late immediate", "timed"}));
  scheduler.PumpMainThreadJobs();
  // A further pump adds nothing, so jobs that have run were taken off the queue.
  EXPECT_EQ(order.size(), 5u);

  // An immediate job wakes a sleeping main loop.
  std::thread queuer([&] {
    std::this_thread::sleep_for(20ms);
    Queue("kestclient", [] {});
  });
  const auto before = std::chrono::steady_clock::now();
  scheduler.WaitForMainThreadJobs(5000);
  // The wait would last five seconds on its own; returning in under four shows that the queued job
  // ended it.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 4s);
  queuer.join();
}

// A pump asks for a stop before each job: once it is asked for (by the third
// job here, as a quit would come from another thread), the jobs the pump
// took and has not run are dropped unrun (freed at once); jobs queued later
// run at the next pump.
TEST_F(AppSchedulerTest, MainThreadPumpDropsItsJobsLeftOnceAStopIsAskedFor) {
  AppScheduler& scheduler = Make();
  scheduler.GetCallerId(CallerKind::kHost, "kestclient", ThreadingModel::kMainThread);
  StartAll();
  bool stop = false;
  int asked = 0;
  std::vector<int> ran;
  // Held by every job until it is freed, run or not.
  const auto held = std::make_shared<int>(0);
  for (int i = 0; i < 10; ++i) {
    // Each closure copies held, so its use count tells how many jobs still exist.
    Queue("kestclient", [&, i, held] {
      ran.push_back(i);
      if (i == 2) stop = true;
    });
  }
  scheduler.PumpMainThreadJobs([&] {
    ++asked;
    return stop;
  });
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
  // Asked before jobs 0, 1, 2 and 3; the fourth answer is true, and the pump does not ask again
  // for the six jobs after it.
  EXPECT_EQ(asked, 4);
  // Only the test's own reference is left, so the seven jobs that did not run were freed during
  // the pump.
  EXPECT_EQ(held.use_count(), 1);
  stop = false;
  Queue("kestclient", [&] { ran.push_back(10); });
  scheduler.PumpMainThreadJobs([&] { return stop; });
  // Jobs 3 to 9 do not come back, and job 10, queued after the stop, runs as usual.
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 10}));
}

TEST_F(AppSchedulerTest, CallerRegistryAndOwnersThatCannotTakeTheJob) {
  CapturedLog log;
  AppScheduler& scheduler = Make();
  EXPECT_EQ(scheduler.GetCallerId(CallerKind::kHost, "unknown", ThreadingModel::kNone), 1);
  EXPECT_EQ(scheduler.GetCallerId(CallerKind::kBackendPlugin, "chat", ThreadingModel::kSequential), 2);
  EXPECT_EQ(scheduler.GetCallerId(CallerKind::kHost, "twice", ThreadingModel::kNone), 3);
  // Registering "twice" with a threading model after it was registered without one gives a new id,
  // and the lookup then finds the newer one.
  EXPECT_EQ(scheduler.GetCallerId(CallerKind::kModule, "twice", ThreadingModel::kParallel), 4);
  EXPECT_EQ(scheduler.LookupCallerId("twice"), 4);
  // An unknown name gives 0, which is also the id of "foundation", so a lookup alone cannot tell
  // the two apart.
  EXPECT_EQ(scheduler.LookupCallerId("never"), 0);
  const auto descriptors = scheduler.ScheduledDescriptors();
  // Callers registered with kNone are left out, which removes "foundation", "unknown" and the
  // first "twice".
  ASSERT_EQ(descriptors.size(), 2u);
  // A backend plugin's descriptor carries the "kpf-be-" prefix, while the lookup below still uses
  // the plain name.
  EXPECT_EQ(descriptors[0].name, "kpf-be-chat");
  EXPECT_EQ(descriptors[1].name, "twice");
  EXPECT_EQ(scheduler.LookupCallerId("chat"), 2);

  // No "unspecified" yet: a job of an unknown owner is dropped silently.
  EXPECT_EQ(Queue("nobody", [] {}), 0);
  // From here on, jobs of unknown owners go to this module. It belongs to the main thread, so the
  // job runs in the pump below.
  scheduler.GetCallerId(CallerKind::kHost, "unspecified", ThreadingModel::kMainThread);
  StartAll();
  bool ran = false;
  EXPECT_NE(Queue("nobody", [&] { ran = true; }, 0, false, false, "x-source"), 0);
  scheduler.PumpMainThreadJobs();
  EXPECT_TRUE(ran);
  // A first-seen caller is registered as a request source; a known one, id 0
  // ("foundation") included, keeps its id.
  EXPECT_GT(scheduler.LookupCallerId("x-source"), 0);
  Queue("nobody", [] {});
  // The job above named "foundation" as its caller, and that must not have registered it again
  // under a new id.
  EXPECT_EQ(scheduler.LookupCallerId("foundation"), 0);

  // Registered after Start: no module for it.
  const int32_t late = Module("late", ThreadingModel::kParallel);
  const int32_t callerId = scheduler.LookupCallerId("x-source");
  EXPECT_EQ(Queue("late", [] {}, 0, false, false, "x-source"), 0);
  CapturedLog::Line line;
  // The message names the caller's id first and the owner's second.
  EXPECT_TRUE(log.Find("Couldn't queue job \"job\" for module " + std::to_string(callerId) +
                           " because the module " + std::to_string(late) + " couldn't be found.",
                       &line));
  EXPECT_EQ(line.level, kLogWarn);
  EXPECT_EQ(line.categories, kLogDbg);
}

TEST_F(AppSchedulerTest, StopModuleDropsTimedJobsWaitsForRunningOnesAndFinalizes) {
  CapturedLog log;
  AppScheduler& scheduler = Make();
  const int32_t id = Module("plugin", ThreadingModel::kParallel);
  Module("other", ThreadingModel::kDedicated);
  StartAll();
  std::atomic<bool> timedRan{false};
  std::atomic<bool> runningDone{false};
  std::atomic<bool> running{false};
  // Due ten seconds from now, much later than the stop, so if it runs, the stop has failed to drop
  // it.
  Queue("plugin", [&] { timedRan = true; }, AppScheduler::Now() + 10'000'000'000);
  Queue("plugin", [&] {
    running = true;
    std::this_thread::sleep_for(50ms);
    runningDone = true;
  });
  // The stop has to meet a job in progress; without this wait it might come before the job had
  // started.
  ASSERT_TRUE(WaitFor([&] { return running.load(); }));
  std::atomic<bool> finalizerSawDone{false};
  std::thread::id finalizerThread;
  int pumps = 0;
  // The second callback is called while StopModule waits, which gives the caller a chance to keep
  // other work going.
  scheduler.StopModule(id, [&] {
    finalizerSawDone = runningDone.load();
    // A plain variable, which is sound because StopModule returns only after the finalizer has
    // run.
    finalizerThread = std::this_thread::get_id();
  }, [&] { ++pumps; });
  // The finalizer saw runningDone set, so it ran after the 50 ms job and not beside it.
  EXPECT_TRUE(finalizerSawDone.load());
  EXPECT_NE(finalizerThread, std::this_thread::get_id());
  EXPECT_GT(pumps, 0);
  EXPECT_FALSE(timedRan.load());

  EXPECT_EQ(Queue("plugin", [] {}), 0);
  CapturedLog::Line line;
  EXPECT_TRUE(log.Find("Couldn't queue job \"job\" to module plugin because the module is stopped.",
                       &line));
  EXPECT_EQ(line.level, kLogWarn);

  // Already stopped, unknown ids and names: nothing happens.
  bool called = false;
  // The finalizer runs once per module: a second stop must return without calling it.
  scheduler.StopModule(id, [&] { called = true; });
  scheduler.StopModule(9999, [&] { called = true; });
  scheduler.StopModuleByName("no such module", [&] { called = true; });
  EXPECT_FALSE(called);
  // By name, with an empty finalizer.
  scheduler.RunFinalizer("other", {});
  // An empty finalizer still stops the module, so the job is refused with 0.
  EXPECT_EQ(Queue("other", [] {}), 0);
}

TEST_F(AppSchedulerTest, StopEndsYieldingJobsAndActsOnce) {
  AppScheduler& scheduler = Make();
  Module("concurrent", ThreadingModel::kConcurrent);
  StartAll();
  std::atomic<bool> looping{false};
  std::atomic<bool> stopSeen{false};
  Queue("concurrent", [&] {
    looping = true;
    try {
      for (;;) scheduler.Yield();
    } catch (const AppScheduler::TaskStopException&) {
      stopSeen = true;
      throw;
    }
  });
  ASSERT_TRUE(WaitFor([&] { return looping.load(); }));
  scheduler.Yield();  // not a dispatcher: only yields
  scheduler.Stop();
  // Read without polling, since Stop returns only after the yielding job has unwound.
  EXPECT_TRUE(stopSeen.load());
  scheduler.Yield();  // still no exception off the dispatchers
  scheduler.Stop();
  // After the stop, jobs are still accepted but never run; nothing hangs.
  std::atomic<bool> ran{false};
  // A nonzero id therefore promises only that the job was accepted, not that it will run.
  EXPECT_NE(Queue("concurrent", [&] { ran = true; }), 0);
  scheduler.StopModuleByName("concurrent", [] {});
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(ran.load());
}

TEST_F(AppSchedulerTest, StopJoinsADispatcherOnlyAfterItsJobEnds) {
  AppScheduler& scheduler = Make();
  Module("sequential", ThreadingModel::kSequential);
  StartAll();
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  Queue("sequential", [&] {
    started = true;
    std::this_thread::sleep_for(80ms);
    finished = true;
  });
  // Makes sure that Stop meets a running job; one still queued might not be run at all.
  ASSERT_TRUE(WaitFor([&] { return started.load(); }));
  scheduler.Stop();
  // The job has 80 ms of sleep ahead of it, so finished can be set here only if Stop waited for
  // the end.
  EXPECT_TRUE(finished.load());
}

TEST_F(AppSchedulerTest, LargeNamesAndAJobThatQueuesTenThousandJobs) {
  AppScheduler& scheduler = Make();
  Module("parallel", ThreadingModel::kParallel);
  StartAll();
  const std::string longName(100 * 1024, 'n');
  std::atomic<bool> longRan{false};
  // Both the caller and the job name are 100 KiB long, and the caller is new, so the long name
  // goes through registration as well.
  EXPECT_NE(scheduler.QueueJob("parallel", std::string(100 * 1024, 'c'), longName,
                               [&] { longRan = true; }, 0, false, false), 0);
  std::atomic<int> done{0};
  Queue("parallel", [&] {
    // The jobs are queued from a dispatcher thread while others of the same module already run, so
    // queueing and finishing overlap.
    for (int i = 0; i < 10000; ++i) Queue("parallel", [&] { ++done; });
  });
  EXPECT_TRUE(WaitFor([&] { return done.load() == 10000 && longRan.load(); }, 60s));
}

TEST_F(AppSchedulerTest, TraceRecordsReadBackFromTheTraceFile) {
  AppScheduler& scheduler = Make(true);
  scheduler.GetCallerId(CallerKind::kHost, "kestclient", ThreadingModel::kMainThread);
  const int32_t backend = scheduler.GetCallerId(CallerKind::kBackendPlugin, "chat", ThreadingModel::kParallel);
  const int32_t dedicated = Module("watcher", ThreadingModel::kDedicated);
  const int32_t concurrent = Module("concurrent", ThreadingModel::kConcurrent);
  StartAll();

  std::atomic<int32_t> outerId{0};
  std::atomic<int32_t> innerId{0};
  std::atomic<bool> done{false};
  // Owner "chat" and caller "watcher" differ on purpose, so that the record's source and target
  // can be told apart below.
  const int32_t outer = scheduler.QueueJob("chat", "watcher", "outer job", [&] {
    outerId = scheduler.CurrentJob();
    // Writes a pause and a resume by hand, with 77 as a target that can be recognised in the file.
    scheduler.TraceJobPause("Wait: something", 77);
    scheduler.TraceJobResume();
    // The concurrent module is idle, so this runs inline and adds a second pause and resume around
    // it.
    scheduler.QueueJob("concurrent", "chat", "inner job", [&] { innerId = scheduler.CurrentJob(); },
                       0, false, true);
    done = true;
  }, 0, false, false);
  ASSERT_NE(outer, 0);
  ASSERT_TRUE(WaitFor([&] { return done.load(); }));
  const int32_t mainJob = Queue("kestclient", [] {});
  scheduler.PumpMainThreadJobs();
  scheduler.TraceJobPause("off the dispatchers", 1);  // no current job: nothing

  const rapidjson::Document document = TraceDocument();
  ASSERT_TRUE(document.IsObject());
  std::map<int64_t, std::string> modules;
  for (const auto* entry : Entries(document, "sm1"))
    modules[(*entry)["mi"].GetInt64()] = (*entry)["na"].GetString();
  EXPECT_EQ(modules[0], "foundation");
  // The trace uses the prefixed name of a backend plugin.
  EXPECT_EQ(modules[backend], "kpf-be-chat");
  EXPECT_EQ(modules[concurrent], "concurrent");

  std::map<int64_t, std::string> dispatchers;
  for (const auto* entry : Entries(document, "di1"))
    dispatchers[(*entry)["di"].GetInt64()] = (*entry)["na"].GetString();
  // Sixteen shared, one dedicated and one system dispatcher, numbered in that order from 1; the
  // main thread module has no entry.
  EXPECT_EQ(dispatchers.size(), 18u);
  EXPECT_EQ(dispatchers[1], "Dispatcher 01");
  EXPECT_EQ(dispatchers[16], "Dispatcher 16");
  EXPECT_EQ(dispatchers[17], "watcher");
  EXPECT_EQ(dispatchers[18], "System Dispatcher");

  const rapidjson::Value* outerRecord = nullptr;
  const rapidjson::Value* innerRecord = nullptr;
  for (const auto* entry : Entries(document, "sd1")) {
    if ((*entry)["ji"].GetInt64() == outer) outerRecord = entry;
    if ((*entry)["ji"].GetInt64() == innerId.load()) innerRecord = entry;
  }
  ASSERT_NE(outerRecord, nullptr);
  ASSERT_NE(innerRecord, nullptr);
  EXPECT_STREQ((*outerRecord)["na"].GetString(), "outer job");
  // 0 means that no job was running where this one was queued, which was the test thread. The
  // inner job names the outer one as its parent.
  EXPECT_EQ((*outerRecord)["pi"].GetInt64(), 0);
  // "sm" is the module that asked for the job and "dm" the one that owns it.
  EXPECT_EQ((*outerRecord)["sm"].GetInt64(), dedicated);
  EXPECT_EQ((*outerRecord)["dm"].GetInt64(), backend);
  EXPECT_STREQ((*innerRecord)["na"].GetString(), "inner job");
  EXPECT_EQ((*innerRecord)["pi"].GetInt64(), outer);
  EXPECT_EQ((*innerRecord)["dm"].GetInt64(), concurrent);

  EXPECT_EQ(outerId.load(), outer);
  // queued, started, paused and resumed by hand, paused and resumed around
  // the inline job, finished.
  EXPECT_EQ(EventsOf(document, outer), (std::vector<int>{0, 1, 4, 5, 4, 5, 6}));
  EXPECT_EQ(EventsOf(document, innerId.load()), (std::vector<int>{0, 1, 6}));
  // Jobs run by the main thread pump leave the same three events as those on dispatchers.
  EXPECT_EQ(EventsOf(document, mainJob), (std::vector<int>{0, 1, 6}));
  int32_t outerDispatcher = 0;
  for (const auto* entry : Entries(document, "se1")) {
    const auto& e = *entry;
    if (e["ji"].GetInt64() == outer && e["ty"].GetInt() == 1) outerDispatcher = e["di"].GetInt();
    if (e["ji"].GetInt64() == mainJob && e["ty"].GetInt() == 1) {
      // Dispatcher 0 stands for the main thread, which is why the real ones are numbered from 1.
      EXPECT_EQ(e["di"].GetInt(), 0);
    }
    if (e["ji"].GetInt64() == outer && e["ty"].GetInt() == 4 && e.HasMember("ci")) {
      const int64_t target = e["ci"].GetInt64();
      // The pauses of the outer job have two sources: 77 from the manual one, and the inner job's
      // id from the inline run.
      EXPECT_TRUE(target == 77 || target == innerId.load()) << target;
    }
  }
  EXPECT_GE(outerDispatcher, 1);
  // "chat" is a parallel module, so its job ran on one of the shared dispatchers, 1 to 16.
  EXPECT_LE(outerDispatcher, 16);
  // The dedicated caller's dispatcher is woken by the one that ran the job.
  bool callerWoken = false;
  for (const auto* entry : Entries(document, "dw1")) {
    // Looks for a wake with 17, the watcher's dispatcher, as its target and the outer job's
    // dispatcher as its source.
    if ((*entry)["dd"].GetInt() == 17 && (*entry)["sd"].GetInt() == outerDispatcher)
      callerWoken = true;
  }
  EXPECT_TRUE(callerWoken);
}

}  // namespace
}  // namespace Kest::Client
