// The host's job scheduler. Every piece of work runs as a named job owned by
// a caller registered here. Owners with threading model 0 or 1 have their jobs
// run by whoever pumps the main-thread queue; owners with models 2-5 are
// scheduled modules whose jobs run on dispatcher threads within the limits of
// their model. Every step of a job's life is reported to Tracing.
//
// Calling order: construct; register owners (any time); Start once; queue
// and wake from any thread; StopModule for single modules; Stop once (also
// from the destructor).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace Kest {
class Tracing;
}

namespace Kest::Client {

enum class CallerKind : int32_t {
  kModule = 1,
  kBackendPlugin = 2,
  kHost = 3,  // a named host owner or internal caller
  kFrontendPlugin = 4,
  kRequestSource = 5,  // a caller name first seen on a queued job
};

enum class ThreadingModel : int32_t {
  kNone = 0,
  kMainThread = 1,
  kDedicated = 2,
  kSequential = 3,
  kConcurrent = 4,
  kParallel = 5,
};

// True for the models whose jobs run on dispatchers.
constexpr bool IsScheduled(ThreadingModel model) {
  return model >= ThreadingModel::kDedicated && model <= ThreadingModel::kParallel;
}

struct ModuleQueue;
struct SchedulerModule;
struct Dispatcher;

// Bounds of the callers QueueJob registers on first sight (request sources:
// names a request gives in a header). A caller name is an identifier; past
// either bound a job counts as the caller kUnknownCaller, so the ids given
// before stay as they are and the registry stops growing.
inline constexpr size_t kMaxRequestSources = 64;
inline constexpr size_t kMaxCallerNameBytes = 128;
inline constexpr std::string_view kUnknownCaller = "unknown";

class AppScheduler {
 public:
  struct Settings {
    uint32_t stackSize = 0x80000;       // reservation of every dispatcher thread
    int64_t pauseIntervalMs = 5;        // a paused job's retry period
    int64_t dedicatedIdleWaitMs = 5000;  // an idle dedicated dispatcher's sleep
    int64_t systemTickMs = 25;          // period of the tick that wakes a shared dispatcher
  };

  // Thrown out of every wait once the scheduler stops.
  struct TaskStopException {};

  struct Job {
    int32_t id = 0;
    int32_t callerId = 0;   // woken when the job ends; 0 for none
    std::string name;       // decorated
    std::function<void()> body;
    int64_t due = 0;        // steady nanoseconds
    bool system = false;
    ModuleQueue* queue = nullptr;  // null for main-thread jobs
  };

  struct ModuleDescriptor {
    std::string name;  // display name
    int32_t id = 0;
    CallerKind kind = CallerKind::kModule;
    ThreadingModel model = ThreadingModel::kNone;
  };

  AppScheduler(Settings settings, Tracing& tracing);
  // Stops the dispatchers; jobs still queued are freed unrun.
  ~AppScheduler();
  AppScheduler(const AppScheduler&) = delete;
  AppScheduler& operator=(const AppScheduler&) = delete;

  // Steady-clock nanoseconds, the time base of due times.
  static int64_t Now();

  // Replaces the settings; only before Start. False once started.
  bool Configure(const Settings& settings);
  const Settings& GetSettings() const { return settings_; }
  // True on the thread that created the scheduler: the main thread, the only
  // one that may pump the main-thread queue while it waits.
  bool IsMainThread() const { return std::this_thread::get_id() == mainThread_; }
  // True once Stop has begun.
  bool IsStopping() const { return stopping_.load(std::memory_order_acquire); }

  // Registers (or overwrites) an owner or caller; returns its new id.
  int32_t GetCallerId(CallerKind kind, std::string_view name, ThreadingModel model);
  // The id registered for the name, 0 when none.
  int32_t LookupCallerId(std::string_view name) const;
  // The descriptors of every registered owner with a scheduled model, in id order.
  std::vector<ModuleDescriptor> ScheduledDescriptors() const;

  // Builds the scheduled modules and starts the dispatchers; returns the
  // number of dispatcher threads started (the system one included). Only the
  // first call acts.
  uint32_t Start(const std::vector<ModuleDescriptor>& descriptors);

  // Queues a job for the owner; due <= Now() means now. A caller not yet
  // registered is registered as a request source while its name is at most
  // kMaxCallerNameBytes and fewer than kMaxRequestSources were; otherwise the
  // job counts as kUnknownCaller. Returns the job id, or 0 when the job was
  // not queued.
  int32_t QueueJob(std::string_view owner, std::string_view caller, std::string_view jobName,
                   std::function<void()> body, int64_t due = 0, bool system = false,
                   bool inlineAllowed = false);
  // Queues on a scheduled module; force queues even on a stopped module.
  bool QueueModuleJob(int32_t jobId, SchedulerModule& module, int32_t callerId,
                      std::string_view jobName, std::function<void()> body, int64_t due,
                      bool system, bool inlineAllowed, bool force);

  // Runs the main-thread jobs that are due, on the calling thread. A given
  // stopRequested is asked before each of them: once it answers true, the
  // jobs this call took and has not run are dropped unrun, as a stopping
  // scheduler drops what is queued, so a stop waits for one job at most.
  void PumpMainThreadJobs(const std::function<bool()>& stopRequested = {});
  // Sleeps until an immediate main-thread job is queued or the time passes.
  void WaitForMainThreadJobs(int64_t timeoutMs);

  // 0 wakes the main thread, any other id the module.
  void Wake(int32_t moduleId);
  void WakeModule(int32_t moduleId);
  void WakeDispatcher(int32_t dispatcherId);

  // Lets other work of the current module run; on a thread that is no
  // dispatcher it only yields the time slice.
  void Yield();

  // Stops one scheduled module and runs its finalizer on it, as the job
  // "Finalizer: <finalizerName>" (empty: the module's name).
  void StopModule(int32_t moduleId, std::function<void()> finalizer,
                  std::function<void()> pump = {}, std::string_view finalizerName = {});
  // By name; an unknown name does nothing.
  void StopModuleByName(std::string_view name, std::function<void()> finalizer,
                        std::function<void()> pump = {}, std::string_view finalizerName = {});
  // The job is named after the queue name given.
  void RunFinalizer(std::string_view name, std::function<void()> finalizer,
                    std::function<void()> pump = {}) {
    StopModuleByName(name, std::move(finalizer), std::move(pump), name);
  }

  // Stops all dispatchers and joins them; only the first call acts.
  void Stop();
  // Destroys the jobs still queued, main-thread and modules' alike, unrun
  // (what they hold goes now, not with the scheduler); after Stop.
  void DropQueuedJobs();

  // The job the calling dispatcher runs; 0 on other threads.
  int32_t CurrentJob() const;
  // The calling thread's dispatcher, null on other threads.
  const Dispatcher* CurrentDispatcher() const;
  static std::string DispatcherName(const Dispatcher* dispatcher);

  // Trace the calling dispatcher's current job as paused (waiting for
  // waitedForJob) and resumed around a blocking wait.
  void TraceJobPause(std::string_view reason, uint32_t waitedForJob);
  void TraceJobResume();

  // For tests: the number of system ticks so far.
  uint64_t SystemTickCount() const { return systemTicks_.load(std::memory_order_relaxed); }

 private:
  struct CallerInfo {
    std::string displayName;
    int32_t id = 0;
    CallerKind kind = CallerKind::kHost;
    ThreadingModel model = ThreadingModel::kNone;
  };

  SchedulerModule* FindModule(int32_t id) const;
  void CreateDispatchers(uint32_t shared);
  void DispatcherMain(Dispatcher& dispatcher);
  bool TryGetNextJob(Dispatcher& dispatcher);
  bool TryTakeJob(Dispatcher& dispatcher, ModuleQueue& queue, int64_t now);
  // True when the module's counters leave room for one more dispatcher-taken job.
  static bool HasRoom(const ModuleQueue& queue);
  // Under the queue lock: whether the module's earliest normal job is due.
  bool HasDueJob(const ModuleQueue& queue);
  void CheckDrained(ModuleQueue& queue, int64_t now);
  void RunJob(Dispatcher& dispatcher);
  // Around each normal job of a shared module: keep its recorded dispatcher
  // on one that is still inside one of its jobs.
  void EnterModuleJob(ModuleQueue& queue, int32_t dispatcherId);
  void LeaveModuleJob(ModuleQueue& queue, int32_t dispatcherId);
  bool RunInline(Job& job, ModuleQueue& queue);
  void Pause(Dispatcher& dispatcher, bool release);
  void IdleWait(Dispatcher& dispatcher);
  void SystemWait(Dispatcher& dispatcher);
  // Waits on the dispatcher's own signal until woken or the deadline; true when woken.
  bool WaitOwnSignal(Dispatcher& dispatcher, int64_t deadline);
  void WakeShared();
  void InsertJob(ModuleQueue& queue, Job job);
  void ThrowIfStopping() const;
  void TraceEvent(int32_t jobId, int32_t type, uint32_t dispatcherId, uint64_t waitTarget = 0);
  // The id of a caller QueueJob does not know, registered under the rules of
  // QueueJob.
  int32_t RequestSourceId(std::string_view caller);
  void TraceQueued(int32_t jobId, int32_t parentJobId, std::string_view name, int32_t callerId,
                   int32_t ownerId);

  Settings settings_;  // changed only by Configure, before Start
  Tracing& tracing_;
  const std::thread::id mainThread_;
  const uint32_t slot_;  // thread-local: the calling thread's Dispatcher

  // The caller registry.
  mutable std::mutex registryMutex_;
  std::unordered_map<std::string, CallerInfo> callers_;
  int32_t nextCallerId_ = 0;
  size_t requestSources_ = 0;  // callers QueueJob registered; at most kMaxRequestSources

  // The main-thread queue.
  std::mutex mainMutex_;
  std::condition_variable mainSignal_;
  std::vector<Job> mainImmediate_;
  std::multimap<int64_t, Job> mainTimed_;

  // Built once by Start; read without a lock once started_ is set.
  std::atomic<bool> started_{false};
  std::unordered_map<int32_t, std::unique_ptr<SchedulerModule>> modules_;
  std::vector<ModuleQueue*> queueOrder_;
  // The dispatchers inside normal jobs of one shared module, in the order the
  // jobs started (a dispatcher twice for a nested job); the module's recorded
  // dispatcher is the last of them, 0 when none.
  struct ModuleRunners {
    std::mutex lock;  // the list and the module's recorded dispatcher
    std::vector<int32_t> dispatchers;
  };
  std::unordered_map<int32_t, ModuleRunners> runners_;  // by module id; built by Start
  std::vector<std::unique_ptr<Dispatcher>> dispatchers_;
  int32_t systemDispatcherId_ = 0;

  std::mutex queueLock_;  // the queues and the numbers below
  std::atomic<int32_t> queuedNormal_{0};
  std::atomic<int32_t> queuedSystem_{0};
  std::atomic<int32_t> stoppingModules_{0};

  std::mutex wakeLock_;
  std::condition_variable wakeSignal_;
  bool workFlag_ = false;  // under wakeLock_

  std::atomic<bool> stopping_{false};
  std::atomic<bool> stopped_{false};
  std::atomic<int32_t> nextJobId_{1};
  std::atomic<uint64_t> systemTicks_{0};
};

}  // namespace Kest::Client
