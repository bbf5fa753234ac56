// The host's run control: the main loop, the exit actions (quit, restart,
// restart to repair or update, with a delayed restart counted down), the UX
// watch that restarts a crashed UX once per load report, the UX stop on its
// own "UxShutdown" thread, the UX-control operations and the UX state
// requests with their acknowledgements.
//
// Main thread only, except RequestUxState, AckUxState, GetUxState and
// Requests(), which any thread may call (the "UxShutdown" thread requests
// the UX states while it stops the UX).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "foundation/Process.h"
#include "foundation/Thread.h"
#include "kClient/core/HostApiTypes.h"
#include "kClient/ux/PendingUxRequests.h"

namespace Kest {
class BindingRegistry;
}

namespace Kest::Client {

// Exit actions.
enum class ExitAction : int32_t { None = 0, Quit = 1, Restart = 2 };
// The UX stop's progress.
enum class UxUnloadState : int32_t { None = 0, Requested = 1, Stopping = 2 };

// "The latest version" as a restart version.
inline constexpr uint32_t kLatestVersion = 0xFFFFFFFFu;

class UxSupervisor;

struct UxSupervisorOptions {
  bool headless = false;
  bool enableSwagger = false;  // system.yaml enable_swagger
  bool useHttp = false;        // system.yaml use_http
};

// What the run control calls on the host. Empty members do nothing (a
// missing launchUx fails, a missing now reads the steady clock).
struct UxSupervisorHooks {
  // Starts the UX, storing its handle; false when it could not.
  std::function<bool(ProcessHandle* process)> launchUx;
  // Stops the UX; runs on the "UxShutdown" thread (the supervisor is there
  // for its state requests).
  std::function<void(ProcessHandle& process, UxSupervisor& supervisor)> stopUx;
  std::function<void()> pumpMainThreadJobs;
  // Waits up to ms, or until an immediate main-thread job is queued.
  std::function<void(int64_t ms)> waitForMainThreadJobs;
  std::function<void()> pumpWindowMessages;
  std::function<void()> sampleRegisteredSamplers;
  // Creates and shows the splash; destroys it when shown.
  std::function<void()> showSplash;
  std::function<void()> hideSplash;
  std::function<void(const std::string& url)> openBrowser;
  // Steady-clock nanoseconds.
  std::function<int64_t()> now;
};

// Run result codes the exit action gives (the start-up code acts on them).
struct ExitResult {
  int32_t code = 0;  // 1 quit, 2 restart, 3 restart to repair, 0 none
  std::string text;  // the self-update URL of a restart to update
};

class UxSupervisor {
 public:
  // registry (may be null: no events) is borrowed for the supervisor's life.
  UxSupervisor(BindingRegistry* registry, UxSupervisorOptions options, UxSupervisorHooks hooks);
  // Waits for a "UxShutdown" thread still running.
  ~UxSupervisor();
  UxSupervisor(const UxSupervisor&) = delete;
  UxSupervisor& operator=(const UxSupervisor&) = delete;

  // Runs until an exit action is set and no UX stop is in progress.
  void MainLoop();
  // One pass: main-thread jobs, the 50 ms tick (window messages, restart
  // countdown, UX watch), the 1 s sampling tick, a due delayed restart, and
  // the wait for the next tick or job.
  void PumpOnce();

  // Exit actions; each is ignored once an exit action is set.
  void Quit();
  void Restart(std::optional<uint32_t> version);
  // Kill and restart: counts the crash, publishes the count, stops the UX
  // and starts it again.
  void RestartUx();
  // Starts a UX stop unless one is in progress.
  void RequestUxUnload();
  // POST unload: stop the UX (after the pre-shutdown event), keep running.
  void UnloadUx();
  // Stores the UX's handle (the first launch of the run).
  bool LaunchUx();

  // UX control endpoints.
  void UxShow();
  void UxMinimize();
  void KillUx();
  void LaunchUxEndpoint();
  void UxFlash();
  void UxLoadComplete();
  std::string GetUxState();
  void AckUxState(uint32_t requestId);
  uint32_t GetUxCrashCount() const { return uxCrashCount_; }
  void ShowSplash();
  void HideSplash();
  void ShowSwagger(uint16_t port);

  // Publishes a state request; the state is taken over when the UX
  // acknowledges it (at once when headless). Any thread.
  void RequestUxState(const std::string& state);
  PendingUxRequests& Requests() { return requests_; }

  // Process control endpoints.
  void RestartEndpoint(uint32_t delaySeconds, std::optional<uint32_t> restartVersion);
  void RestartToRepair();
  void RestartToUpdate(uint32_t delaySeconds, const std::string& selfUpdateUrl);
  ProcessControlProcess GetProcessState() const { return processState_; }
  // Sets the status text ("Running", "Stopping") without publishing.
  void SetStatus(std::string status) { processState_.status = std::move(status); }
  // Fires the process state on its topic and on "OnJsonApiEvent". A state
  // that cannot be converted ends the process ("ALE-10000035").
  void PublishProcessState();

  ExitResult Result() const;
  ExitAction GetExitAction() const { return exitAction_; }
  UxUnloadState GetUnloadState() const { return unloadState_; }
  std::optional<uint32_t> RestartVersion() const { return restartVersion_; }
  bool RestartToRepairSet() const { return restartToRepair_; }
  const std::string& SelfUpdateUrl() const { return selfUpdateUrl_; }
  bool UxLoaded() const { return uxLoaded_; }
  ProcessHandle& UxProcess() { return uxProcess_; }

 private:
  int64_t Now() const;
  void FireResourceEvent(const char* uri, BindingProperty data, bool ownTopic, bool general);
  void BeginUxStop();
  void WatchUx();
  void CountDown(int64_t now);
  bool ExitOrDelayPending() const { return exitAction_ != ExitAction::None || delayedRestartDue_; }
  int64_t DelayedDue(uint32_t delaySeconds) const;

  BindingRegistry* const registry_;
  const UxSupervisorOptions options_;
  UxSupervisorHooks hooks_;

  // Main thread only.
  ExitAction exitAction_ = ExitAction::None;  // set once
  UxUnloadState unloadState_ = UxUnloadState::None;
  bool preShutdownPending_ = false;
  bool relaunchUxAfterStop_ = false;
  bool uxLoaded_ = false;
  uint32_t uxCrashCount_ = 0;
  bool restartToRepair_ = false;
  std::optional<int64_t> delayedRestartDue_;  // steady-clock ns; never cleared
  std::optional<uint32_t> restartVersion_;
  std::string selfUpdateUrl_;
  ProcessControlProcess processState_{"Initializing", std::nullopt};
  ProcessHandle uxProcess_;               // moved to the stop thread
  std::unique_ptr<Thread> shutdownThread_;  // the last "UxShutdown" thread
  int64_t nextPumpNs_;
  int64_t nextSampleNs_;

  // The acknowledged UX state, guarded by requests_.Lock(): the headless
  // stop writes it on the "UxShutdown" thread.
  std::string uxState_;
  PendingUxRequests requests_;
};

}  // namespace Kest::Client
