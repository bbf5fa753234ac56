/*
 * Drives a UxSupervisor with hooks that replace the clock, the wait, the job queue, the UX start
 * and stop, the splash screen and the browser. The wait hook moves the fake clock on without
 * sleeping, so delays of many seconds pass in a moment. A test calls Make, sets up jobs or a
 * callback for the passes, runs the loop or single passes, and then compares counters, log lines
 * and fired events. The stop hook runs on a thread of the supervisor's, while the other work is
 * mostly done on the test's own thread.
 */
#include "kClient/ux/UxSupervisor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/tests/AllLevelsLog.h"
#include "kClient/core/JsonApiEvent.h"
#include "remoting/binding/Registry.h"

namespace Kest::Client {
namespace {

// The fake clock counts nanoseconds.
constexpr int64_t kSecond = 1'000'000'000;

struct Fired {
  std::string topic;
  std::string uri;
  BindingProperty data;
};

// A supervisor over a registry with the host's topics, a fake clock that the
// main-thread wait moves on, a job queue standing in for the endpoints, and
// recorded UX starts and stops.
class UxSupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registry_.RegisterBuiltins();
    DeclareHostResourceEvents(registry_);
    DeclareResourceTopic(registry_, "/kestclient/ux-crash-count");
    DeclareResourceTopic(registry_, "/kestclient/ux-flash");
    RegisterProcessControlProcessType(registry_);
    // Listens on every topic declared so far, so topics have to be declared above this loop for
    // FiredOn to see them. The handler captures its own copy of the name.
    for (const auto& [name, event] : registry_.GetEvents()) {
      const std::string topic = name;
      registry_.SetEventHandler(topic, 1, [this, topic](const BindingProperty& payload) {
        // Events can be fired from a thread other than the test's, as by the writer in the
        // headless state test.
        std::lock_guard<std::mutex> guard(firedLock_);
        fired_.push_back({topic, payload.GetMember("uri").AsString(), payload.GetMember("data")});
      });
    }
  }

  // The hooks use fields declared after supervisor_, and members are destroyed in reverse order.
  // Without this reset those fields would be gone while the supervisor still existed.
  void TearDown() override { supervisor_.reset(); }

  // May be called several times in one test. The new supervisor is built before the old one is
  // destroyed, and the clock, counters, log, events and callbacks carry over, so a test that needs
  // fresh ones clears them itself.
  void Make(UxSupervisorOptions options = {}) {
    UxSupervisorHooks hooks;
    hooks.now = [this] { return now_.load(); };
    // A job queued during the wait ends it at once, as the scheduler's does.
    hooks.waitForMainThreadJobs = [this](int64_t ms) {
      // Runs before the queue is looked at, so a job it adds keeps the clock where it is, as if
      // the wait had been cut short.
      if (duringWait_) duringWait_();
      // Milliseconds to nanoseconds: a full wait of 50 ms adds 50,000,000.
      if (jobs_.empty()) now_ += ms * 1'000'000;
    };
    hooks.pumpMainThreadJobs = [this] {
      ++passes_;
      // The queue is tested again after every job, so a job queued by another job runs in the same
      // pass.
      while (!jobs_.empty()) {
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        job();
      }
      // Called after the jobs of the pass. The number goes on rising across loops and supervisors
      // within a test.
      if (onPass_) onPass_(passes_);
    };
    hooks.launchUx = [this](ProcessHandle* process) {
      // Counted before the outcome is known, so failed launches are included.
      ++launches_;
      if (!launchWorks_) return false;
      // Without a command the launch succeeds but leaves the handle empty: the supervisor then has
      // a launched UX with no process to watch. With one, a real shell runs and its exit code can
      // be observed.
      if (!uxCommand_.empty()) {
        SpawnResult spawned = SpawnProcess("/bin/sh", "", {"-c", uxCommand_});
        if (spawned.IsFailure()) return false;
        *process = std::move(*spawned.GetValue());
      }
      return true;
    };
    hooks.stopUx = [this](ProcessHandle& process, UxSupervisor&) {
      // Recorded to prove that the stop does not run on the main thread.
      stopThreadNamed_ = GetCurrentThreadLongName();
      ++stops_;
      // Lets a test keep the stop in progress while it looks at the state. The wait gives up after
      // 5000 rounds of 1 ms, about 5 seconds, so a forgotten release does not hang the run.
      for (int i = 0; i < 5000 && holdStop_ && !releaseStop_; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      // A real process is ended here and waited for, so none outlives its test.
      if (!process.IsEmpty()) {
        TerminateProcessHandle(process);
        WaitForProcessExit(process, 5000);
      }
    };
    hooks.showSplash = [this] { splashShown_ = true; };
    hooks.hideSplash = [this] { splashShown_ = false; };
    hooks.openBrowser = [this](const std::string& url) { opened_.push_back(url); };
    supervisor_ = std::make_unique<UxSupervisor>(&registry_, options, std::move(hooks));
  }

  static std::string GetCurrentThreadLongName() {
    // A Linux thread name takes at most 15 characters and a terminating zero.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
  }

  // Runs the loop with a bound on passes (a hang fails instead).
  void RunLoop(int maxPasses = 20000) {
    // Compared with passes_, which is not reset, so the bound covers all the loops of a test
    // together and not this call alone.
    onPassLimit_ = maxPasses;
    // The test's own callback is kept by value and runs first, so the guard adds to it instead of
    // replacing it.
    auto previous = onPass_;
    onPass_ = [this, previous](int pass) {
      if (previous) previous(pass);
      if (pass > onPassLimit_) {
        ADD_FAILURE() << "main loop did not return";
        // Quitting lets the loop come to its normal end, so the test reports the failure and goes
        // on.
        supervisor_->Quit();
      }
    };
    supervisor_->MainLoop();
  }

  // Returns copies in the order of firing, so the result stays valid when later events arrive.
  std::vector<Fired> FiredOn(const std::string& topic) {
    std::lock_guard<std::mutex> guard(firedLock_);
    std::vector<Fired> out;
    for (const Fired& f : fired_) {
      if (f.topic == topic) out.push_back(f);
    }
    return out;
  }
  size_t CountLines(const std::string& text) {
    size_t count = 0;
    // Compares whole messages, not parts of them; the comparison adds 1 or 0.
    for (const auto& line : log_.Captured().Lines()) count += line.message == text;
    return count;
  }
  bool Logged(const std::string& text) { return CountLines(text) > 0; }

  AllLevelsLog log_;
  // Both flags are written by the test's thread and read by the stop thread, hence atomic.
  std::atomic<bool> holdStop_{false};
  std::atomic<bool> releaseStop_{false};
  BindingRegistry registry_;
  std::unique_ptr<UxSupervisor> supervisor_;
  std::atomic<int64_t> now_{1000 * kSecond};
  std::deque<std::function<void()>> jobs_;
  std::function<void()> duringWait_;  // runs at the start of each wait
  std::function<void(int)> onPass_;
  int onPassLimit_ = 0;
  int passes_ = 0;
  int launches_ = 0;
  int stops_ = 0;
  bool launchWorks_ = true;
  std::string uxCommand_;
  std::string stopThreadNamed_;
  bool splashShown_ = false;
  std::vector<std::string> opened_;
  std::mutex firedLock_;
  std::vector<Fired> fired_;
};

const std::string kStateTopic = "OnJsonApiEvent_kestclient_ux-state_request";
const std::string kProcessTopic = "OnJsonApiEvent_process-control_v1_process";

TEST_F(UxSupervisorTest, QuitStopsTheUxOnItsOwnThreadAndReturnsResultOne) {
  Make();
  ASSERT_TRUE(supervisor_->LaunchUx());
  // Queued as a job, so the quit happens inside the running loop. The second call must have no
  // effect: one log line and one stop are expected.
  jobs_.push_back([this] {
    supervisor_->Quit();
    supervisor_->Quit();
  });
  RunLoop();
  EXPECT_EQ(supervisor_->Result().code, 1);
  EXPECT_EQ(stops_, 1);
  // The stop gets a named thread of its own, so the main loop can go on passing while the UX shuts
  // down.
  EXPECT_EQ(stopThreadNamed_, "UxShutdown");
  EXPECT_EQ(CountLines("Quitting."), 1u);
  EXPECT_EQ(CountLines("Unloading UX process"), 1u);
  ASSERT_EQ(FiredOn("OnJsonApiEvent_kestclient_pre-shutdown_begin").size(), 1u);
  EXPECT_EQ(supervisor_->GetUnloadState(), UxUnloadState::None);
}

TEST_F(UxSupervisorTest, HeadlessQuitStillPassesThroughTheStop) {
  Make({.headless = true});
  std::vector<UxUnloadState> seen;
  // Without the hold, the stop could begin and end between two passes and "Stopping" would never
  // be seen. The callback releases it as soon as a pass has observed that state.
  holdStop_ = true;
  onPass_ = [this, &seen](int) {
    seen.push_back(supervisor_->GetUnloadState());
    if (seen.back() == UxUnloadState::Stopping) releaseStop_ = true;
  };
  jobs_.push_back([this] { supervisor_->Quit(); });
  RunLoop();
  EXPECT_EQ(stops_, 1);
  EXPECT_NE(std::find(seen.begin(), seen.end(), UxUnloadState::Stopping), seen.end());
  EXPECT_EQ(launches_, 0);
}

TEST_F(UxSupervisorTest, UnloadKeepsRunningWithoutAUx) {
  Make();
  // exec replaces the shell, so the handle belongs to the sleep itself and ending it leaves no
  // child behind.
  uxCommand_ = "exec sleep 30";
  ASSERT_TRUE(supervisor_->LaunchUx());
  jobs_.push_back([this] { supervisor_->UnloadUx(); });
  onPass_ = [this](int pass) {
    // Hundreds of passes after the unload the loop must still be running. An empty handle left by
    // a deliberate unload is not taken for a failed start.
    if (pass == 400) {
      EXPECT_EQ(supervisor_->GetExitAction(), ExitAction::None);
      EXPECT_TRUE(supervisor_->UxProcess().IsEmpty());
      supervisor_->Quit();
    }
  };
  RunLoop();
  EXPECT_EQ(stops_, 2);  // the unload, then the quit's stop without a UX
  EXPECT_EQ(launches_, 1);
  EXPECT_FALSE(Logged("UX process failed to start!"));
  EXPECT_EQ(FiredOn("OnJsonApiEvent_kestclient_pre-shutdown_begin").size(), 2u);
}

TEST_F(UxSupervisorTest, KillAndRestartTwiceCountsTwoAndUnloadsOnce) {
  Make();
  ASSERT_TRUE(supervisor_->LaunchUx());
  supervisor_->RestartUx();
  // The first call has already begun the unload, so this one adds to the crash count but starts no
  // second unload.
  supervisor_->RestartUx();
  EXPECT_EQ(supervisor_->GetUxCrashCount(), 2u);
  EXPECT_EQ(CountLines("Unloading UX process"), 1u);
  const auto counts = FiredOn("OnJsonApiEvent_kestclient_ux-crash-count");
  ASSERT_EQ(counts.size(), 2u);
  EXPECT_EQ(counts[1].data.GetMember("crashCount").ToInt64(), 2);
  // The crash count goes out on its own topic alone and must not appear among the general JSON API
  // events.
  for (const Fired& f : FiredOn(kJsonApiEventName)) EXPECT_NE(f.uri, "/kestclient/ux-crash-count");
  // The stop relaunches once, then the quit ends the loop.
  onPass_ = [this](int pass) {
    if (pass == 200) supervisor_->Quit();
  };
  RunLoop();
  // The first launch and a single relaunch, although a restart was asked for twice.
  EXPECT_EQ(launches_, 2);
  EXPECT_TRUE(FiredOn("OnJsonApiEvent_kestclient_pre-shutdown_begin").size() == 1u);
}

TEST_F(UxSupervisorTest, FailedRelaunchQuits) {
  Make();
  supervisor_->RestartUx();
  // Set after the restart was requested and before the loop runs, so it is the relaunch inside the
  // loop that fails. With no UX to go on with, the supervisor quits.
  launchWorks_ = false;
  RunLoop();
  EXPECT_TRUE(Logged("Failed to restart ux process after crash."));
  EXPECT_EQ(supervisor_->Result().code, 1);
}

// One way for a UX to end. The loaded flag says whether it reports its load before the loop
// starts, and crashes is the crash count expected afterwards.
struct WatchCase {
  const char* name;
  const char* command;
  bool loaded;
  const char* expected;
  int crashes;
};

// Exit code 1 after the load means that the user closed the UX, which ends the host. Any other
// code tried after the load is a crash and brings a restart, while an exit before the load counts
// as a failed start. A process killed by signal 9 is reported as 128 + 9 = 137.
TEST_F(UxSupervisorTest, WatchActsOnTheExitCode) {
  const WatchCase cases[] = {
      {"user close", "exit 1", true,
       "UX process no longer running on user request (exit code 1). Exiting...", 0},
      {"crash after load", "exit 3", true,
       "UX process unexpectedly exited (exit code 3). Restarting it...", 1},
      {"killed after load", "kill -9 $$", true,
       "UX process unexpectedly exited (exit code 137). Restarting it...", 1},
      {"exit before load", "exit 3", false, "UX process failed to start!", 0},
  };
  for (const WatchCase& c : cases) {
    SCOPED_TRACE(c.name);
    fired_.clear();
    launches_ = 0;
    Make();
    uxCommand_ = c.command;
    ASSERT_TRUE(supervisor_->LaunchUx());
    if (c.loaded) supervisor_->UxLoadComplete();
    // The relaunched UX (after a crash) fails before reporting its load.
    onPass_ = [](int) { std::this_thread::sleep_for(std::chrono::microseconds(200)); };
    RunLoop();
    EXPECT_TRUE(Logged(c.expected));
    EXPECT_EQ(supervisor_->GetUxCrashCount(), static_cast<uint32_t>(c.crashes));
    EXPECT_EQ(supervisor_->Result().code, 1);
    // The relaunched UX runs the same command and ends before reporting a load. It therefore takes
    // the failed-start path, which quits; this is why a crash case makes two launches and not an
    // endless series.
    if (c.crashes == 1) {
      EXPECT_EQ(launches_, 2);
      EXPECT_TRUE(Logged("UX process failed to start!"));
    }
    supervisor_.reset();
  }
}

TEST_F(UxSupervisorTest, StateRequestsWaitForTheirAcknowledgement) {
  Make();
  supervisor_->UxShow();
  supervisor_->UxShow();
  const auto requests = FiredOn(kStateTopic);
  ASSERT_EQ(requests.size(), 2u);
  const uint32_t first = static_cast<uint32_t>(requests[0].data.GetMember("requestId").ToInt64());
  const uint32_t second = static_cast<uint32_t>(requests[1].data.GetMember("requestId").ToInt64());
  // Two requests for the same state are still two requests, with consecutive ids.
  EXPECT_EQ(second, first + 1);
  EXPECT_EQ(requests[0].data.GetMember("state").AsString(), "ShowMain");
  EXPECT_EQ(FiredOn(kJsonApiEventName).size(), 2u);
  // Asking does not change the state; the acknowledgement does.
  EXPECT_EQ(supervisor_->GetUxState(), "");

  // The newer request is acknowledged first. It sets the state and leaves the older one pending,
  // so acknowledgements may come in any order.
  supervisor_->AckUxState(second);
  EXPECT_TRUE(supervisor_->Requests().IsPending(first));
  EXPECT_FALSE(supervisor_->Requests().IsPending(second));
  EXPECT_EQ(supervisor_->GetUxState(), "ShowMain");
  EXPECT_TRUE(Logged("Ux state set to ShowMain."));

  supervisor_->AckUxState(second);
  // An id that was not given out is treated like one already answered. It is logged as 4294967295,
  // which shows that ids are handled as unsigned.
  supervisor_->AckUxState(0xFFFFFFFFu);
  EXPECT_EQ(CountLines("Attempted to ack ux state change requestId " + std::to_string(second) +
                       " which is no longer pending."),
            1u);
  EXPECT_TRUE(Logged("Attempted to ack ux state change requestId 4294967295 which is no longer "
                     "pending."));
  EXPECT_EQ(launches_, 2);  // no UX process ran, so each show launched
}

// A UX that never acknowledges keeps at most kMaxPendingUxRequests requests:
// the oldest is let go, and its late acknowledgement is no longer pending.
TEST_F(UxSupervisorTest, UnansweredStateRequestsAreBounded) {
  Make();
  // The condition uses <=, so one request more than the limit is made and exactly the first is
  // dropped.
  for (size_t i = 0; i <= kMaxPendingUxRequests; ++i) supervisor_->UxMinimize();
  const auto requests = FiredOn(kStateTopic);
  ASSERT_EQ(requests.size(), kMaxPendingUxRequests + 1);
  auto id = [&requests](size_t i) {
    return static_cast<uint32_t>(requests[i].data.GetMember("requestId").ToInt64());
  };
  EXPECT_EQ(supervisor_->Requests().PendingCount(), kMaxPendingUxRequests);
  EXPECT_FALSE(supervisor_->Requests().IsPending(id(0)));
  EXPECT_TRUE(supervisor_->Requests().IsPending(id(1)));
  EXPECT_TRUE(supervisor_->Requests().IsPending(id(kMaxPendingUxRequests)));
  supervisor_->AckUxState(id(0));
  EXPECT_TRUE(Logged("Attempted to ack ux state change requestId " + std::to_string(id(0)) +
                     " which is no longer pending."));
  // The newest request can still be answered after the oldest was let go.
  supervisor_->AckUxState(id(kMaxPendingUxRequests));
  EXPECT_EQ(supervisor_->GetUxState(), "MinimizeAll");
}

TEST_F(UxSupervisorTest, HeadlessRequestsCompleteAtOnce) {
  Make({.headless = true});
  supervisor_->UxShow();
  // A headless show neither fires a request nor launches a UX.
  EXPECT_TRUE(FiredOn(kStateTopic).empty());
  EXPECT_EQ(launches_, 0);
  supervisor_->UxMinimize();
  EXPECT_EQ(supervisor_->GetUxState(), "MinimizeAll");
  EXPECT_TRUE(Logged("Ux state set to MinimizeAll."));
  // Minimising, unlike showing, is still published when headless, but it counts as done at once,
  // so nothing stays pending.
  EXPECT_EQ(FiredOn(kStateTopic).size(), 1u);
  EXPECT_EQ(supervisor_->Requests().PendingCount(), 0u);
}

TEST_F(UxSupervisorTest, HeadlessStateIsReadAndWrittenUnderTheLock) {
  // The headless stop writes the state on its own thread while the main
  // thread reads it (run under the thread sanitizer this shows the race).
  Make({.headless = true});
  std::atomic<bool> done{false};
  std::thread writer([this, &done] {
    // Odd rounds write "HideAll" and even ones "Quit". The last round is 1999, which is odd, so
    // the final state is known to be "HideAll".
    for (int i = 0; i < 2000; ++i) supervisor_->RequestUxState(i % 2 ? "HideAll" : "Quit");
    done = true;
  });
  size_t reads = 0;
  while (!done) {
    const std::string state = supervisor_->GetUxState();
    // Any other text would be a mixture of two writes; empty is what a read before the first write
    // gives.
    EXPECT_TRUE(state.empty() || state == "HideAll" || state == "Quit") << state;
    ++reads;
  }
  writer.join();
  EXPECT_EQ(supervisor_->GetUxState(), "HideAll");
  EXPECT_GT(reads, 0u);
}

TEST_F(UxSupervisorTest, UxControlEndpoints) {
  Make({.enableSwagger = false});
  uxCommand_ = "exec sleep 30";
  supervisor_->LaunchUxEndpoint();
  EXPECT_EQ(launches_, 1);
  // The sleep from the first launch is still running, so this call only logs.
  supervisor_->LaunchUxEndpoint();
  EXPECT_EQ(launches_, 1);
  EXPECT_TRUE(Logged("Could not launch ux process since it is already running."));

  supervisor_->UxFlash();
  // A flash goes out as a general JSON API event and not on a topic of its own, even though the
  // fixture declares one.
  EXPECT_TRUE(FiredOn("OnJsonApiEvent_kestclient_ux-flash").empty());
  ASSERT_EQ(FiredOn(kJsonApiEventName).size(), 1u);
  EXPECT_EQ(FiredOn(kJsonApiEventName)[0].uri, "/kestclient/ux-flash");

  supervisor_->ShowSplash();
  EXPECT_TRUE(splashShown_);
  supervisor_->UxLoadComplete();
  EXPECT_FALSE(splashShown_);
  EXPECT_TRUE(supervisor_->UxLoaded());
  EXPECT_TRUE(Logged("Ux reports successful load."));

  supervisor_->ShowSwagger(4321);
  EXPECT_TRUE(opened_.empty());
  supervisor_->KillUx();
  // Quit once the kill's stop has ended (a slow stop thread may take many
  // passes on a loaded machine).
  onPass_ = [this, quit = false](int pass) mutable {
    if (!quit && pass >= 100 && supervisor_->GetUnloadState() == UxUnloadState::None) {
      quit = true;
      EXPECT_TRUE(supervisor_->UxProcess().IsEmpty());
      supervisor_->Quit();
    }
  };
  RunLoop();
  EXPECT_EQ(launches_, 1);  // a killed UX is not started again
  // One stop for the kill and one for the quit, which goes through the stop even when no UX is
  // left.
  EXPECT_EQ(stops_, 2);
}

TEST_F(UxSupervisorTest, ShowSwaggerOpensTheLocalApi) {
  Make({.enableSwagger = true});
  supervisor_->ShowSwagger(4321);
  // opened_ carries over from the first supervisor, so the final check sees both addresses: https
  // by default and http when useHttp is set.
  Make({.enableSwagger = true, .useHttp = true});
  supervisor_->ShowSwagger(80);
  EXPECT_EQ(opened_, (std::vector<std::string>{"https://127.0.0.1:4321/", "http://127.0.0.1:80/"}));
}

TEST_F(UxSupervisorTest, FailedLaunchUxIsLogged) {
  Make();
  launchWorks_ = false;
  supervisor_->LaunchUxEndpoint();
  EXPECT_TRUE(Logged("Failed to restart ux process."));
}

TEST_F(UxSupervisorTest, DelayedRestartCountsDownThenRestarts) {
  Make();
  supervisor_->RestartEndpoint(3, std::nullopt);
  // The countdown has no value until the loop has made a pass.
  EXPECT_FALSE(supervisor_->GetProcessState().restartCountdownSeconds.has_value());
  supervisor_->RestartEndpoint(0, 5);  // a delayed restart is pending: ignored
  // Ignored like the call above, although its delay is 0: the pending restart is not replaced. The
  // empty result text below shows that the address was not kept either.
  supervisor_->RestartToUpdate(0, "https://example.invalid/u");
  EXPECT_EQ(supervisor_->GetExitAction(), ExitAction::None);
  RunLoop();
  EXPECT_TRUE(Logged("Restarting to latest version."));
  EXPECT_EQ(supervisor_->RestartVersion(), kLatestVersion);
  const ExitResult result = supervisor_->Result();
  EXPECT_EQ(result.code, 2);
  EXPECT_EQ(result.text, "");
  const auto states = FiredOn(kProcessTopic);
  ASSERT_GE(states.size(), 6u);
  // The first countdown may already be one pass of up to 50 ms old, which the tolerance of 0.06
  // seconds covers.
  EXPECT_NEAR(states.front().data.GetMember("restart-countdown-seconds").ToDouble(), 3.0, 0.06);
  // Starts above the delay of 3 seconds, so the first value passes and each later one is held
  // against its predecessor: the countdown may stand still but not rise.
  double previous = 10;
  for (const Fired& state : states) {
    const double left = state.data.GetMember("restart-countdown-seconds").ToDouble();
    EXPECT_LE(left, previous);
    previous = left;
  }
  EXPECT_EQ(previous, 0.0);
  EXPECT_EQ(supervisor_->GetProcessState().restartCountdownSeconds, 0.0f);
}

TEST_F(UxSupervisorTest, DelayedRestartKeepsItsVersionAndAQuitWins) {
  Make();
  // A version holds its four parts from the highest byte down, so 0x01020304 is logged as 1.2.3.4.
  supervisor_->RestartEndpoint(30, 0x01020304);
  onPass_ = [this](int pass) {
    // Ten passes of at most 50 ms are half a second, well before the 30 seconds are over, so the
    // quit comes while the restart is still pending.
    if (pass == 10) supervisor_->Quit();
  };
  RunLoop();
  EXPECT_EQ(supervisor_->Result().code, 1);
  EXPECT_FALSE(Logged("Restarting to version 1.2.3.4."));

  Make();
  // The callback above is still installed, but the pass number is already beyond 10, so it does
  // not quit again and this restart runs to its end.
  supervisor_->RestartEndpoint(2, 0x01020304);
  RunLoop();
  EXPECT_TRUE(Logged("Restarting to version 1.2.3.4."));
  EXPECT_EQ(supervisor_->RestartVersion(), 0x01020304u);
}

TEST_F(UxSupervisorTest, RestartKinds) {
  struct Case {
    const char* name;
    std::function<void(UxSupervisor&)> act;
    int32_t code;
    std::string text;
  } cases[] = {
      {"update", [](UxSupervisor& s) { s.RestartToUpdate(0, "https://u.invalid/x"); }, 2,
       "https://u.invalid/x"},
      {"repair", [](UxSupervisor& s) { s.RestartToRepair(); }, 3, ""},
      {"update beats repair",
       [](UxSupervisor& s) {
         // The repair that follows does not displace the update, and the update's address stays in
         // the result.
         s.RestartToUpdate(1, "https://u.invalid/y");
         s.RestartToRepair();
       },
       2, "https://u.invalid/y"},
      {"quit first",
       [](UxSupervisor& s) {
         // A quit decided first stays: none of the three restarts after it changes the code or
         // adds a text.
         s.Quit();
         s.RestartToRepair();
         s.RestartEndpoint(0, 7);
         s.RestartToUpdate(0, "x");
       },
       1, ""},
      {"restart with a version", [](UxSupervisor& s) { s.RestartEndpoint(0, 0x0A000001); }, 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Make();
    c.act(*supervisor_);
    // Read without running the loop, so the calls alone must settle the result. The codes are 1
    // for a quit, 2 for a restart or update and 3 for a repair.
    const ExitResult result = supervisor_->Result();
    EXPECT_EQ(result.code, c.code);
    EXPECT_EQ(result.text, c.text);
  }
  // 0x0A000001 split into bytes is 10, 0, 0 and 1.
  EXPECT_TRUE(Logged("Restarting to version 10.0.0.1."));
}

TEST_F(UxSupervisorTest, LongestDelayDoesNotOverflow) {
  Make();
  // One second below the largest clock value. The delay of 4,294,967,295 seconds is about 4.29e18
  // ns, so adding it to the present time would wrap into the past and the restart would fall due
  // at once.
  now_ = std::numeric_limits<int64_t>::max() - kSecond;
  supervisor_->RestartEndpoint(0xFFFFFFFFu, std::nullopt);
  // Five passes of at most 50 ms move the clock by no more than 250 ms, which keeps the clock
  // itself within its range.
  for (int i = 0; i < 5; ++i) supervisor_->PumpOnce();
  EXPECT_EQ(supervisor_->GetExitAction(), ExitAction::None);
  const auto left = supervisor_->GetProcessState().restartCountdownSeconds;
  ASSERT_TRUE(left.has_value());
  EXPECT_GT(*left, 0.0f);
}

TEST_F(UxSupervisorTest, ProcessStateIsPublishedWithoutCountdownBeforeOne) {
  Make();
  supervisor_->SetStatus("Running");
  supervisor_->PublishProcessState();
  const auto states = FiredOn(kProcessTopic);
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].data.GetMember("status").AsString(), "Running");
  // Before a restart is scheduled the countdown is left empty rather than sent as 0, which would
  // read as a restart that is due.
  EXPECT_TRUE(states[0].data.GetMember("restart-countdown-seconds").IsEmpty());
  // The state is sent on its own topic and once more as a general event.
  EXPECT_EQ(FiredOn(kJsonApiEventName).size(), 1u);
}

TEST_F(UxSupervisorTest, MainThreadJobsWakeTheWaitAndTicksDoNotCatchUp) {
  Make();
  // A job queued during the wait runs on the next pass, before the tick.
  int64_t ranAt = 0;
  bool queued = false;
  duringWait_ = [&] {
    // exchange returns the old value, so the job is queued in the first wait alone. Its queueing
    // holds the clock still, and the time at which the job runs must equal the time the wait
    // ended.
    if (!std::exchange(queued, true)) jobs_.push_back([&] { ranAt = now_; });
  };
  supervisor_->PumpOnce();
  const int64_t woken = now_;
  supervisor_->PumpOnce();
  EXPECT_EQ(ranAt, woken);
  // The callback refers to this test's local variables and has done its work, so the remaining
  // passes wait normally.
  duringWait_ = nullptr;
  // One pass far behind: the next tick is taken from now, not repeated.
  supervisor_->PumpOnce();
  // Puts the loop 10 seconds behind, many tick lengths at once.
  now_ += 10 * kSecond;
  supervisor_->PumpOnce();
  const int64_t before = now_;
  supervisor_->PumpOnce();
  // Fake time moves only through the wait here, so this bounds the next wait at 50 ms.
  EXPECT_LE(now_ - before, 50'000'000);
}

}  // namespace
}  // namespace Kest::Client
