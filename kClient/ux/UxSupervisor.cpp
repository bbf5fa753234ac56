/*
 * Runs the host from one main-thread loop and turns exit requests, UX crashes and UX commands into
 * changes of two fields, exitAction_ and unloadState_. Operations such as Quit or RestartUx record
 * their wish there and in a few flags, and MainLoop acts on it in a later pass. A UX stop goes
 * from None to Requested to Stopping and back to None, and the process handle moves to the stop
 * thread on the way. The loop returns once an exit action is set and the stop is back at None;
 * Result then turns the action into a code.
 */
#include "kClient/ux/UxSupervisor.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "foundation/FatalReport.h"
#include "foundation/Logger.h"
#include "foundation/Version.h"
#include "kClient/core/JsonApiEvent.h"
#include "kClient/core/ResourceEvents.h"
#include "remoting/binding/Registry.h"

namespace Kest::Client {
namespace {

constexpr int64_t kPumpTickNs = 50'000'000;     // window messages, countdown, UX watch
constexpr int64_t kSampleTickNs = 1'000'000'000;  // performance samplers
constexpr int64_t kNsPerSecond = 1'000'000'000;
// The UX's exit codes for a close the user asked for (the second cannot
// occur on Linux, where exit codes are 0-255).
constexpr int32_t kUxUserExit = 1;
// Seen as a signed 32-bit number this is -805306369, the form in which WatchUx compares it.
constexpr int32_t kUxUserExitWide = static_cast<int32_t>(0xCFFFFFFFu);

// Keeps a steady rhythm while on time and drops missed ticks when late. With a 50 ms interval and
// a tick scheduled at 100 ms, a pass at 120 ms gives 150 ms, while a pass at 400 ms gives 400 ms:
// one tick is due at once instead of a burst of six.
int64_t NextTick(int64_t scheduled, int64_t interval, int64_t now) {
  return scheduled + interval > now ? scheduled + interval : now;
}

}  // namespace

UxSupervisor::UxSupervisor(BindingRegistry* registry, UxSupervisorOptions options,
                           UxSupervisorHooks hooks)
    : registry_(registry),
      options_(options),
      hooks_(std::move(hooks)),
      requests_(options.headless) {
  // Both ticks are due immediately, so the first PumpOnce pumps messages and samples.
  nextPumpNs_ = Now();
  nextSampleNs_ = nextPumpNs_;
}

// The stop thread's function holds a raw pointer to this object, so the members have to outlive
// it.
UxSupervisor::~UxSupervisor() {
  if (shutdownThread_) shutdownThread_->Join();
}

int64_t UxSupervisor::Now() const {
  if (hooks_.now) return hooks_.now();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void UxSupervisor::MainLoop() {
  for (;;) {
    // Quit and Restart request a UX stop together with the exit action, so this test fails until
    // that stop has run to its end.
    if (exitAction_ != ExitAction::None && unloadState_ == UxUnloadState::None) return;
    if (unloadState_ == UxUnloadState::Requested) BeginUxStop();
    // Join(0) only polls, which keeps jobs and window messages flowing during a long stop. A null
    // thread means BeginUxStop already did the stop on this thread, so it counts as finished.
    if (unloadState_ == UxUnloadState::Stopping &&
        (!shutdownThread_ || shutdownThread_->Join(0) == kJoinSucceeded)) {
      unloadState_ = UxUnloadState::None;
      if (relaunchUxAfterStop_) {
        relaunchUxAfterStop_ = false;
        // The state is already None here, so a failed launch lets Quit request a new stop, and the
        // loop goes round once more before it returns.
        if (!LaunchUx()) {
          LogPrintf(kLogError, kLogDbg, "Failed to restart ux process after crash.");
          Quit();
        }
      }
    }
    PumpOnce();
  }
}

void UxSupervisor::BeginUxStop() {
  unloadState_ = UxUnloadState::Stopping;
  // Fired before the stop hook gets to run, so that listeners hear of the shutdown first. A stop
  // after a crash or from KillUx does not set the flag itself and so adds no such event.
  if (preShutdownPending_) {
    FireResourceEvent("/kestclient/pre-shutdown/begin", BindingProperty(), true, true);
    preShutdownPending_ = false;
  }
  // Shared ownership lets both the thread's function and the fallback below reach the handle; had
  // it been moved into the function alone, a failed thread start would lose it.
  auto holder = std::make_shared<ProcessHandle>(std::move(uxProcess_));
  // The previous stop has ended (the state went back to None through it).
  if (shutdownThread_) shutdownThread_->Join();
  auto stop = hooks_.stopUx;
  shutdownThread_ = Thread::Start(
      [this, holder, stop]() mutable {
        if (stop) stop(*holder, *this);
        holder.reset();
      },
      ThreadName("UxShutdown"));
  if (!shutdownThread_) {
    // No thread: stop it here rather than leave the UX running.
    LogPrintf(kLogError, kLogDbg, "Could not start the UxShutdown thread.");
    if (stop) stop(*holder, *this);
  }
}

void UxSupervisor::PumpOnce() {
  if (hooks_.pumpMainThreadJobs) hooks_.pumpMainThreadJobs();
  const int64_t now = Now();
  if (now >= nextPumpNs_) {
    if (hooks_.pumpWindowMessages) hooks_.pumpWindowMessages();
    CountDown(now);
    WatchUx();
    nextPumpNs_ = NextTick(nextPumpNs_, kPumpTickNs, now);
  }
  if (now >= nextSampleNs_) {
    if (hooks_.sampleRegisteredSamplers) hooks_.sampleRegisteredSamplers();
    nextSampleNs_ = NextTick(nextSampleNs_, kSampleTickNs, now);
  }
  // delayedRestartDue_ keeps its value after it has passed; the exit action that Restart sets is
  // what stops this from firing again.
  if (exitAction_ == ExitAction::None && delayedRestartDue_ && now >= *delayedRestartDue_) {
    Restart(std::nullopt);
  }
  // The clock is read again because the work above took time. Rounding up to whole milliseconds
  // matters: 300,000 ns left becomes a wait of 1 ms, where rounding down would give 0 and make the
  // loop spin until the tick.
  const int64_t left = nextPumpNs_ - Now();
  if (left > 0 && hooks_.waitForMainThreadJobs) {
    hooks_.waitForMainThreadJobs((left + 999'999) / 1'000'000);
  }
}

void UxSupervisor::CountDown(int64_t now) {
  if (!delayedRestartDue_) return;
  const float seconds =
      std::max(0.0f, static_cast<float>(static_cast<double>(*delayedRestartDue_ - now) * 1e-9));
  std::optional<float>& published = processState_.restartCountdownSeconds;
  // Limits the events to the first value, drops of at least half a second, and zero. After 10.0
  // was published, 9.6 is held back and 9.5 is sent. Zero has its own test because the last step
  // may be smaller than 0.5.
  if (!published || *published - seconds >= 0.5f || seconds == 0.0f) {
    published = seconds;
    PublishProcessState();
  }
}

void UxSupervisor::WatchUx() {
  // During a stop or an exit the end of the UX is expected and must not be counted as a crash.
  if (uxProcess_.IsEmpty() || exitAction_ != ExitAction::None ||
      unloadState_ != UxUnloadState::None) {
    return;
  }
  int32_t code = -1;
  if (GetProcessExitCode(uxProcess_, &code) == kProcessStillRunning) return;
  if (code == kUxUserExit || code == kUxUserExitWide) {
    LogPrintf(kLogOkay, kLogGen,
              "UX process no longer running on user request (exit code %d). Exiting...", code);
    Quit();
  } else if (uxLoaded_) {
    LogPrintf(kLogWarn, kLogDbg, "UX process unexpectedly exited (exit code %d). Restarting it...",
              code);
    // The relaunched UX has to report its load again before another crash earns a restart. If it
    // dies earlier, the last branch quits, which prevents an endless crash loop.
    uxLoaded_ = false;
    RestartUx();
  } else {
    LogPrintf(kLogError, kLogDbg, "UX process failed to start!");
    Quit();
  }
}

void UxSupervisor::Quit() {
  if (exitAction_ != ExitAction::None) return;
  preShutdownPending_ = true;
  RequestUxUnload();
  LogPrintf(kLogOkay, kLogGen, "Quitting.");
  exitAction_ = ExitAction::Quit;
}

void UxSupervisor::Restart(std::optional<uint32_t> version) {
  if (exitAction_ != ExitAction::None) return;
  // A version stored earlier wins over the argument. RestartEndpoint(30, v) stores v, and the due
  // restart then passes nullopt and still gets v. chosen stays empty when neither is given, so the
  // log can tell "latest" from a real version.
  std::optional<uint32_t> chosen = restartVersion_ ? restartVersion_ : version;
  restartVersion_ = chosen.value_or(kLatestVersion);
  preShutdownPending_ = true;
  RequestUxUnload();
  if (chosen) {
    LogPrintf(kLogOkay, kLogGen, "Restarting to version %s.", VersionToString(*chosen).c_str());
  } else {
    LogPrintf(kLogOkay, kLogGen, "Restarting to latest version.");
  }
  exitAction_ = ExitAction::Restart;
}

void UxSupervisor::RestartUx() {
  ++uxCrashCount_;
  // MainLoop consumes this flag when the stop has finished; the old process is gone through the
  // normal stop before a new one starts.
  relaunchUxAfterStop_ = true;
  BindingProperty data;
  data["crashCount"] = static_cast<uint64_t>(uxCrashCount_);
  FireResourceEvent("/kestclient/ux-crash-count", std::move(data), true, false);
  RequestUxUnload();
}

void UxSupervisor::RequestUxUnload() {
  // Repeated requests join the stop that is already requested or running.
  if (unloadState_ != UxUnloadState::None) return;
  LogPrintf(kLogOkay, kLogGen, "Unloading UX process");
  unloadState_ = UxUnloadState::Requested;
}

void UxSupervisor::UnloadUx() {
  preShutdownPending_ = true;
  RequestUxUnload();
}

bool UxSupervisor::LaunchUx() { return hooks_.launchUx && hooks_.launchUx(&uxProcess_); }

void UxSupervisor::UxShow() {
  if (options_.headless) return;
  if (uxProcess_.IsEmpty() || !IsProcessHandleRunning(uxProcess_)) LaunchUx();
  RequestUxState("ShowMain");
}

void UxSupervisor::UxMinimize() { RequestUxState("MinimizeAll"); }

void UxSupervisor::KillUx() {
  // Also cancels the relaunch of a crash restart whose stop is still under way, so the UX stays
  // down.
  relaunchUxAfterStop_ = false;
  RequestUxUnload();
}

void UxSupervisor::LaunchUxEndpoint() {
  if (!uxProcess_.IsEmpty()) {
    LogPrintf(kLogOkay, kLogGen, "Could not launch ux process since it is already running.");
    return;
  }
  if (!LaunchUx()) LogPrintf(kLogError, kLogDbg, "Failed to restart ux process.");
}

void UxSupervisor::UxFlash() {
  FireResourceEvent("/kestclient/ux-flash", BindingProperty(), false, true);
}

void UxSupervisor::UxLoadComplete() {
  LogPrintf(kLogOkay, kLogGen, "Ux reports successful load.");
  uxLoaded_ = true;
  HideSplash();
}

std::string UxSupervisor::GetUxState() {
  std::lock_guard<std::mutex> guard(requests_.Lock());
  return uxState_;
}

void UxSupervisor::AckUxState(uint32_t requestId) {
  if (!requests_.Complete(requestId)) {
    LogPrintf(kLogError, kLogDbg,
              "Attempted to ack ux state change requestId %u which is no longer pending.",
              requestId);
  }
}

void UxSupervisor::ShowSplash() {
  if (hooks_.showSplash) hooks_.showSplash();
}

void UxSupervisor::HideSplash() {
  if (hooks_.hideSplash) hooks_.hideSplash();
}

void UxSupervisor::ShowSwagger(uint16_t port) {
  if (!options_.enableSwagger || !hooks_.openBrowser) return;
  hooks_.openBrowser(std::string(options_.useHttp ? "http" : "https") + "://127.0.0.1:" +
                     std::to_string(port) + "/");
}

void UxSupervisor::RequestUxState(const std::string& state) {
  std::lock_guard<std::mutex> guard(requests_.Lock());
  // The callback copies the state because it may run long after this call has returned, when the
  // UX acknowledges the id sent in the event below.
  const uint32_t id = requests_.Register([this, state] {
    LogPrintf(kLogAlways, kLogDbg, "Ux state set to %s.", state.c_str());
    uxState_ = state;  // under requests_.Lock(), held by Register's or Complete's caller
  });
  BindingProperty data;
  data["requestId"] = static_cast<uint64_t>(id);
  data["state"] = state;
  FireResourceEvent("/kestclient/ux-state/request", std::move(data), true, true);
}

int64_t UxSupervisor::DelayedDue(uint32_t delaySeconds) const {
  const int64_t delay = static_cast<int64_t>(delaySeconds) * kNsPerSecond;  // < 2^63
  // The sum is tested by subtraction first, since now + delay could overflow; in that case the due
  // time sticks at the largest value.
  const int64_t now = Now();
  return now > std::numeric_limits<int64_t>::max() - delay ? std::numeric_limits<int64_t>::max()
                                                           : now + delay;
}

void UxSupervisor::RestartEndpoint(uint32_t delaySeconds, std::optional<uint32_t> restartVersion) {
  // The first request wins: while a countdown runs, further restart and update requests are
  // dropped.
  if (ExitOrDelayPending()) return;
  if (delaySeconds > 0) {
    restartVersion_ = restartVersion;
    delayedRestartDue_ = DelayedDue(delaySeconds);
  } else {
    Restart(restartVersion);
  }
}

void UxSupervisor::RestartToRepair() {
  // Checks the exit action alone, so a repair goes ahead even while a delayed restart is counting
  // down.
  if (exitAction_ != ExitAction::None) return;
  restartToRepair_ = true;
  Restart(std::nullopt);
}

void UxSupervisor::RestartToUpdate(uint32_t delaySeconds, const std::string& selfUpdateUrl) {
  if (ExitOrDelayPending()) return;
  // Stored before the delay is looked at, because the restart that comes due later carries no URL
  // of its own.
  selfUpdateUrl_ = selfUpdateUrl;
  if (delaySeconds > 0) {
    delayedRestartDue_ = DelayedDue(delaySeconds);
  } else {
    Restart(std::nullopt);
  }
}

void UxSupervisor::PublishProcessState() {
  if (registry_ == nullptr) return;
  BindingResult converted;
  registry_->StructToValue(converted, &processState_,
                           registry_->FindType(StaticType::Get<ProcessControlProcess>()));
  if (!converted.Succeeded()) FatalAssertionFailure("ALE-10000035");
  FireResourceEvent("/process-control/v1/process", std::move(converted.value), true, true);
}

ExitResult UxSupervisor::Result() const {
  switch (exitAction_) {
    case ExitAction::Quit:
      return {1, {}};
    case ExitAction::Restart:
      // The URL is looked at before the repair flag. An update to a URL gives code 2 with that
      // text, a repair without one gives 3, and a plain restart gives 2 with empty text.
      if (!selfUpdateUrl_.empty()) return {2, selfUpdateUrl_};
      return {restartToRepair_ ? 3 : 2, {}};
    default:
      return {0, {}};
  }
}

void UxSupervisor::FireResourceEvent(const char* uri, BindingProperty data, bool ownTopic,
                                     bool general) {
  if (registry_ != nullptr) {
    // The namespace qualifier is needed: the member function of the same name would hide the free
    // one.
    Client::FireResourceEvent(*registry_, uri, PluginResourceEventType::Update, data, ownTopic,
                              general);
  }
}

}  // namespace Kest::Client
