/*
 * Runs module jobs on a set of dispatcher threads and the jobs of unscheduled owners on the main
 * thread. QueueJob resolves owner and caller, then fills either the main-thread lists, which
 * PumpMainThreadJobs empties, or the module's time-ordered queue, from which a dispatcher takes a
 * job once it is due and the module's limits allow it. Shared dispatchers serve the modules
 * without a thread of their own, and the system dispatcher runs system jobs and ticks so that
 * timed work is noticed. Owners are registered with GetCallerId, Start creates the threads, and
 * Stop ends them for good.
 */
#include "kClient/core/AppScheduler.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <future>
#include <thread>
#include <utility>

#include "foundation/FatalReport.h"
#include "foundation/Logger.h"
#include "foundation/Thread.h"
#include "kClient/core/Dispatcher.h"
#include "services/JobTrace.h"
#include "services/Tracing.h"

namespace Kest::Client {
namespace {

constexpr int64_t kNanosPerMilli = 1'000'000;
// How long StopModule sleeps before it wakes the dispatchers and calls the pump again.
constexpr int64_t kStopModulePollMs = 10;

// Raises a counter; undoes the rise and fails when it passes a set limit.
bool Raise(std::atomic<int32_t>& counter, int32_t limit) {
  // Counts first and checks afterwards, so two threads racing for the last place cannot both get
  // it. With a limit of 4 and the counter at 4, the rise gives 5, is undone and fails, though
  // other threads may briefly read 5. A limit of 0 means no limit.
  const int32_t value = counter.fetch_add(1, std::memory_order_acq_rel) + 1;
  if (limit != 0 && value > limit) {
    counter.fetch_sub(1, std::memory_order_acq_rel);
    return false;
  }
  return true;
}

void Lower(std::atomic<int32_t>& counter) { counter.fetch_sub(1, std::memory_order_acq_rel); }

// "telemetry" and "flush" give "[telemetry] flush". The 3 extra bytes are the two brackets and the
// space.
std::string Decorate(std::string_view prefix, std::string_view name) {
  std::string text;
  text.reserve(prefix.size() + name.size() + 3);
  text += '[';
  text += prefix;
  text += "] ";
  text += name;
  return text;
}

}  // namespace

// The constructing thread is recorded as the main thread. The slot holds a dispatcher thread's own
// Dispatcher and stays null on other threads.
AppScheduler::AppScheduler(Settings settings, Tracing& tracing)
    : settings_(settings),
      tracing_(tracing),
      mainThread_(std::this_thread::get_id()),
      slot_(TlsSlotAllocate()) {
  modules_.max_load_factor(1.0f);
  modules_.reserve(8);
}

AppScheduler::~AppScheduler() {
  // The threads are joined before anything they use is destroyed. The slot goes last because they
  // clear it on their way out.
  Stop();
  dispatchers_.clear();
  modules_.clear();
  TlsSlotFree(slot_);
}

// Due times are values of this monotonic clock, so a change of the wall clock neither delays nor
// hurries a timed job.
int64_t AppScheduler::Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool AppScheduler::Configure(const Settings& settings) {
  // Running dispatchers read the settings without a lock, so they may change only before Start.
  if (started_.load(std::memory_order_acquire) || !dispatchers_.empty()) return false;
  settings_ = settings;
  return true;
}

int32_t AppScheduler::GetCallerId(CallerKind kind, std::string_view name, ThreadingModel model) {
  // The prefix goes only into the display name. A backend plugin "weather" is shown as
  // "kpf-be-weather" but is still found under "weather".
  std::string displayName =
      kind == CallerKind::kBackendPlugin ? "kpf-be-" + std::string(name) : std::string(name);
  int32_t id;
  {
    std::lock_guard<std::mutex> lock(registryMutex_);
    id = nextCallerId_++;
    // A name registered again gets a new id and replaces the entry, so lookups by name then find
    // the new one.
    callers_[std::string(name)] = CallerInfo{displayName, id, kind, model};
  }
  tracing_.AddModule(ModuleRecord{static_cast<uint32_t>(id), std::move(displayName),
                                  static_cast<int32_t>(kind), static_cast<int32_t>(model)});
  return id;
}

int32_t AppScheduler::RequestSourceId(std::string_view caller) {
  std::string name(caller);
  int32_t id;
  {
    std::lock_guard<std::mutex> lock(registryMutex_);
    // Bounds both the length and the number of names kept. Past either bound the callers share one
    // entry, and so one id.
    if (name.size() > kMaxCallerNameBytes || requestSources_ >= kMaxRequestSources) {
      name = kUnknownCaller;
    }
    // Looked up again under the lock: another job may have registered it.
    auto found = callers_.find(name);
    if (found != callers_.end()) return found->second.id;
    id = nextCallerId_++;
    callers_.emplace(name, CallerInfo{name, id, CallerKind::kRequestSource, ThreadingModel::kNone});
    ++requestSources_;
  }
  // Reported after the lock is released. The name can be moved now because the map holds its own
  // copy.
  tracing_.AddModule(ModuleRecord{static_cast<uint32_t>(id), std::move(name),
                                  static_cast<int32_t>(CallerKind::kRequestSource),
                                  static_cast<int32_t>(ThreadingModel::kNone)});
  return id;
}

int32_t AppScheduler::LookupCallerId(std::string_view name) const {
  std::lock_guard<std::mutex> lock(registryMutex_);
  auto it = callers_.find(std::string(name));
  // An unknown name gives 0, the number that Wake takes for the main thread.
  return it == callers_.end() ? 0 : it->second.id;
}

std::vector<AppScheduler::ModuleDescriptor> AppScheduler::ScheduledDescriptors() const {
  std::vector<ModuleDescriptor> descriptors;
  {
    std::lock_guard<std::mutex> lock(registryMutex_);
    for (const auto& [name, info] : callers_) {
      if (IsScheduled(info.model))
        descriptors.push_back({info.displayName, info.id, info.kind, info.model});
    }
  }
  // Ids rise with each registration, so sorting by id gives the order of registration.
  std::sort(descriptors.begin(), descriptors.end(),
            [](const ModuleDescriptor& a, const ModuleDescriptor& b) { return a.id < b.id; });
  return descriptors;
}

uint32_t AppScheduler::Start(const std::vector<ModuleDescriptor>& descriptors) {
  // A second call changes nothing and returns 0.
  if (started_.load(std::memory_order_acquire) || !dispatchers_.empty()) return 0;
  modules_.reserve(descriptors.size());
  uint32_t sharedCount = 0;
  for (const ModuleDescriptor& descriptor : descriptors) {
    // Descriptors of unscheduled modules and repeated ids are skipped, so the first descriptor of
    // an id wins.
    if (!IsScheduled(descriptor.model) || modules_.count(descriptor.id) != 0) continue;
    auto module = std::make_unique<SchedulerModule>();
    module->name = descriptor.name;
    module->id = descriptor.id;
    module->kind = descriptor.kind;
    module->model = descriptor.model;
    ModuleQueue& queue = module->queue;
    queue.module = module.get();
    if (descriptor.model == ThreadingModel::kParallel) {
      queue.takenLimit = 8;
    } else if (descriptor.model == ThreadingModel::kConcurrent) {
      // Up to four jobs of the module may be begun, but only one runs at a time. The others are
      // paused: a job in Yield gives up its run slot yet stays taken and active.
      queue.takenLimit = 4;
      queue.runningLimit = 1;
    } else {
      // Here a paused job still holds the only taken and active places, so the next job starts
      // only when it has ended.
      queue.takenLimit = queue.activeLimit = queue.runningLimit = 1;
    }
    if (descriptor.model != ThreadingModel::kDedicated) {
      ++sharedCount;
      // The entries are made before any dispatcher thread exists, so EnterModuleJob and
      // LeaveModuleJob can look them up without a lock on the map.
      runners_.try_emplace(descriptor.id).first->second.dispatchers.reserve(queue.takenLimit);
    }
    // The module lives on the heap, so this pointer stays valid when the unique_ptr moves into the
    // map. Dispatchers search the queues in this order.
    queueOrder_.push_back(&queue);
    modules_.emplace(descriptor.id, std::move(module));
  }
  // About two shared dispatchers for every seven shared modules, kept between 16 and 32. 40
  // modules give 11, raised to 16; 80 give 22; 120 give 34, cut to 32 with a warning.
  auto shared = static_cast<uint32_t>(std::floor(static_cast<float>(sharedCount) * 0.2857143f));
  shared = std::clamp(shared, 16u, 32u);
  if (shared == 32) LogPrintf(kLogWarn, kLogDbg, "Running at the limit of %u shared dispatchers.", 32u);
  CreateDispatchers(shared);
  return static_cast<uint32_t>(dispatchers_.size());
}

void AppScheduler::CreateDispatchers(uint32_t shared) {
  uint32_t dedicated = 0;
  for (ModuleQueue* queue : queueOrder_) {
    if (queue->module->model == ThreadingModel::kDedicated) ++dedicated;
  }
  const uint32_t total = shared + dedicated;
  LogPrintf(kLogOkay, kLogGen, "Creating %u dispatchers", total + 1);
  char text[32];
  // An id is the position in dispatchers_ plus one: shared first, then dedicated, then system.
  // With 16 shared and 2 dedicated these are 1 to 16, 17 and 18, and 19. WakeDispatcher indexes by
  // id - 1, so the order of the pushes must match, and 0 stays free to mean no dispatcher.
  for (uint32_t i = 1; i <= shared; ++i) {
    auto dispatcher = std::make_unique<Dispatcher>();
    dispatcher->id = static_cast<int32_t>(i);
    snprintf(text, sizeof text, "Disp-%02u", i);
    dispatcher->name = text;
    snprintf(text, sizeof text, "Dispatcher %02u", i);
    dispatcher->displayName = text;
    dispatchers_.push_back(std::move(dispatcher));
  }
  for (ModuleQueue* queue : queueOrder_) {
    SchedulerModule& module = *queue->module;
    if (module.model != ThreadingModel::kDedicated) continue;
    auto dispatcher = std::make_unique<Dispatcher>();
    dispatcher->id = static_cast<int32_t>(dispatchers_.size() + 1);
    dispatcher->name = "Disp-" + module.name;
    dispatcher->displayName = module.name;
    dispatcher->dedicated = queue;
    module.dedicatedDispatcherId = dispatcher->id;
    // Stays set for good: a dedicated module has no entry in runners_, so entering and leaving its
    // jobs does not change it.
    queue->currentDispatcher.store(dispatcher->id);
    dispatchers_.push_back(std::move(dispatcher));
  }
  auto system = std::make_unique<Dispatcher>();
  system->id = static_cast<int32_t>(total + 1);
  system->name = "Disp-System";
  system->displayName = "System Dispatcher";
  system->system = true;
  systemDispatcherId_ = system->id;
  dispatchers_.push_back(std::move(system));
  // Published only when the lists are complete, because FindModule and WakeDispatcher read them
  // without a lock after testing this flag. It comes before the threads start, since those use
  // both functions at once.
  started_.store(true, std::memory_order_release);

  for (auto& dispatcher : dispatchers_) {
    ThreadName threadName(dispatcher->name);
    // The system keeps 15 bytes of a longer name, cut at a character boundary.
    if (dispatcher->name.size() >= sizeof threadName.shortName) threadName.longName = dispatcher->name;
    Dispatcher* raw = dispatcher.get();
    dispatcher->thread =
        Thread::Start([this, raw] { DispatcherMain(*raw); }, threadName, settings_.stackSize);
    if (!dispatcher->thread) FatalAssertionFailure("ALE-746FBC53");
  }
}

SchedulerModule* AppScheduler::FindModule(int32_t id) const {
  // Null before Start. Afterwards the map is no longer filled, so the lookup takes no lock.
  if (!started_.load(std::memory_order_acquire)) return nullptr;
  auto it = modules_.find(id);
  return it == modules_.end() ? nullptr : it->second.get();
}

void AppScheduler::DispatcherMain(Dispatcher& dispatcher) {
  // Lets code called from a job find the dispatcher it runs on, as Yield, RunInline and
  // CurrentDispatcher do.
  TlsSlotSet(slot_, &dispatcher);
  tracing_.AddDispatcherInfo({static_cast<uint32_t>(dispatcher.id), dispatcher.displayName});
  // A stop travels as TaskStopException, out of the waits here or through a job body that called
  // Yield, and ends the thread normally.
  try {
    for (;;) {
      // A stopping scheduler leaves work still queued unrun.
      ThrowIfStopping();
      // A wake is only a hint, since another dispatcher may have taken the job first. The queues
      // are therefore tried again after each wait.
      while (!TryGetNextJob(dispatcher)) {
        if (dispatcher.system)
          SystemWait(dispatcher);
        else
          IdleWait(dispatcher);
      }
      RunJob(dispatcher);
    }
  } catch (const TaskStopException&) {
  }
  TlsSlotSet(slot_, nullptr);
}

void AppScheduler::ThrowIfStopping() const {
  if (stopping_.load(std::memory_order_acquire)) throw TaskStopException{};
}

bool AppScheduler::TryGetNextJob(Dispatcher& dispatcher) {
  const int64_t now = Now();
  bool took = false;
  bool moreQueued = false;
  {
    std::lock_guard<std::mutex> lock(queueLock_);
    if (dispatcher.dedicated) {
      // A dedicated module is checked for having drained by its own dispatcher; the system
      // dispatcher does it for the shared ones below.
      CheckDrained(*dispatcher.dedicated, now);
      return TryTakeJob(dispatcher, *dispatcher.dedicated, now);
    }
    if (dispatcher.system) {
      if (stoppingModules_.load() > 0) {
        for (ModuleQueue* queue : queueOrder_) {
          if (queue->module->dedicatedDispatcherId == 0) CheckDrained(*queue, now);
        }
      }
      if (queuedSystem_.load() == 0) return false;
      for (ModuleQueue* queue : queueOrder_) {
        if (queue->system.empty()) continue;
        auto head = queue->system.begin();
        if (head->first > now) continue;
        // Raised without regard to the limits, so a system job runs even when its module is full.
        // RunJob lowers the same three counters at the end.
        queue->taken.fetch_add(1);
        queue->active.fetch_add(1);
        queue->running.fetch_add(1);
        dispatcher.current = std::move(head->second);
        queue->system.erase(head);
        queuedSystem_.fetch_sub(1);
        return true;
      }
      return false;
    }
    if (queuedNormal_.load() == 0) return false;
    // The first queue with a due job and room wins, so modules earlier in the order are served
    // first.
    for (ModuleQueue* queue : queueOrder_) {
      if (TryTakeJob(dispatcher, *queue, now)) {
        took = true;
        break;
      }
    }
    // The count includes jobs that are not due or have no room, so the dispatcher woken next may
    // find nothing and wait again.
    moreQueued = took && queuedNormal_.load() > 0;
  }
  // Pass the word on, so that idle dispatchers join in one after another.
  if (moreQueued) WakeShared();
  return took;
}

bool AppScheduler::HasRoom(const ModuleQueue& queue) {
  // Only a snapshot: the counters can move before the caller acts, which is why TryTakeJob still
  // raises each one with its own check.
  if (queue.takenLimit != 0 && queue.taken.load() >= queue.takenLimit) return false;
  if (queue.activeLimit != 0 && queue.active.load() >= queue.activeLimit) return false;
  return queue.runningLimit == 0 || queue.running.load() < queue.runningLimit;
}

bool AppScheduler::HasDueJob(const ModuleQueue& queue) {
  std::lock_guard<std::mutex> lock(queueLock_);
  return !queue.normal.empty() && queue.normal.begin()->first <= Now();
}

bool AppScheduler::TryTakeJob(Dispatcher& dispatcher, ModuleQueue& queue, int64_t now) {
  // The caller holds queueLock_, which guards the queue but not the counters.
  if (queue.normal.empty()) return false;
  const int32_t dedicated = queue.module->dedicatedDispatcherId;
  if (dedicated != 0 && dedicated != dispatcher.id) return false;
  if (!HasRoom(queue)) return false;
  // The queue is ordered by due time, so when its head is not due, nothing in it is.
  auto head = queue.normal.begin();
  if (head->first > now) return false;
  // RunInline and Pause change the active and running counters without queueLock_, so a rise can
  // fail even after HasRoom agreed. Each failure lowers what was already raised, and the job stays
  // queued.
  if (!Raise(queue.taken, queue.takenLimit)) return false;
  if (!Raise(queue.active, queue.activeLimit)) {
    Lower(queue.taken);
    return false;
  }
  if (!Raise(queue.running, queue.runningLimit)) {
    Lower(queue.active);
    Lower(queue.taken);
    return false;
  }
  dispatcher.current = std::move(head->second);
  queue.normal.erase(head);
  queuedNormal_.fetch_sub(1);
  return true;
}

void AppScheduler::CheckDrained(ModuleQueue& queue, int64_t now) {
  SchedulerModule& module = *queue.module;
  // The caller holds queueLock_. A paused job still counts as active and so keeps the module from
  // being stopped.
  if (module.state.load() != kModuleStopping || queue.active.load() != 0) return;
  // Jobs already due are still run; later ones are dropped below. At time 100 a job due at 90
  // holds the module open, while one due at 150 is discarded.
  if (!queue.normal.empty() && queue.normal.begin()->first <= now) return;
  if (!queue.system.empty() && queue.system.begin()->first <= now) return;
  queuedNormal_.fetch_sub(static_cast<int32_t>(queue.normal.size()));
  queuedSystem_.fetch_sub(static_cast<int32_t>(queue.system.size()));
  queue.normal.clear();
  queue.system.clear();
  module.state.store(kModuleStopped);
  module.stateChanged.notify_all();
}

void AppScheduler::RunJob(Dispatcher& dispatcher) {
  // A reference into the dispatcher, not a copy. RunInline puts its inner job in the same place
  // and moves this one back before the body returns, so the reads after the body see this job
  // again.
  Job& job = dispatcher.current;
  ModuleQueue& queue = *job.queue;
  TraceEvent(job.id, kJobEventStarted, static_cast<uint32_t>(dispatcher.id));
  // A system job is not recorded as the module's current dispatcher, so wakes meant for the module
  // do not go to the system dispatcher.
  if (!job.system) {
    EnterModuleJob(queue, dispatcher.id);
    job.body();
    LeaveModuleJob(queue, dispatcher.id);
  } else {
    job.body();
  }
  TraceEvent(job.id, kJobEventFinished, 0);
  Lower(queue.running);
  Lower(queue.active);
  Lower(queue.taken);
  // Copied first because emptying the slot destroys the job, including its body and captures.
  const int32_t callerId = job.callerId;
  dispatcher.current = Job{};
  // A job of the calling module may be paused waiting for this one. The wake lets it look at once
  // instead of after its pause interval.
  if (callerId != 0 && callerId != queue.module->id) WakeModule(callerId);
}

void AppScheduler::EnterModuleJob(ModuleQueue& queue, int32_t dispatcherId) {
  auto found = runners_.find(queue.module->id);
  if (found == runners_.end()) return;  // dedicated: the record is its own dispatcher
  ModuleRunners& runners = found->second;
  std::lock_guard<std::mutex> lock(runners.lock);
  // The same id can stand here twice, when a job runs inline inside another job of its module.
  runners.dispatchers.push_back(dispatcherId);
  queue.currentDispatcher.store(dispatcherId);
}

// Jobs on different dispatchers end in any order, so the record falls back to
// the latest job still in progress rather than to the value it had when this
// one started, which may name a dispatcher gone idle since.
void AppScheduler::LeaveModuleJob(ModuleQueue& queue, int32_t dispatcherId) {
  auto found = runners_.find(queue.module->id);
  if (found == runners_.end()) return;
  ModuleRunners& runners = found->second;
  std::lock_guard<std::mutex> lock(runners.lock);
  std::vector<int32_t>& dispatchers = runners.dispatchers;
  // Searches from the back to remove the latest entry of this dispatcher. From 3, 5, 3, leaving 3
  // keeps 3, 5 and records 5; when 5 then leaves, 3 is recorded.
  auto last = std::find(dispatchers.rbegin(), dispatchers.rend(), dispatcherId);
  if (last != dispatchers.rend()) dispatchers.erase(std::next(last).base());
  queue.currentDispatcher.store(dispatchers.empty() ? 0 : dispatchers.back());
}

bool AppScheduler::WaitOwnSignal(Dispatcher& dispatcher, int64_t deadline) {
  std::unique_lock<std::mutex> lock(dispatcher.signalLock);
  const auto until = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(deadline));
  // The flag is set under the same lock, so a wake sent before the wait begins is not lost.
  // Several wakes before the return count as one, and a time-out or a stop without a wake returns
  // false.
  dispatcher.signal.wait_until(lock, until, [&] {
    return dispatcher.woken || stopping_.load(std::memory_order_acquire);
  });
  const bool woken = dispatcher.woken;
  dispatcher.woken = false;
  return woken;
}

void AppScheduler::IdleWait(Dispatcher& dispatcher) {
  // The time limit lets a dedicated dispatcher find its own timed jobs as they become due.
  if (dispatcher.dedicated) {
    WaitOwnSignal(dispatcher, Now() + settings_.dedicatedIdleWaitMs * kNanosPerMilli);
  } else {
    // No time limit here: timed jobs of shared modules rely on the system tick, which calls
    // WakeShared.
    std::unique_lock<std::mutex> lock(wakeLock_);
    wakeSignal_.wait(lock, [&] { return workFlag_ || stopping_.load(std::memory_order_acquire); });
    workFlag_ = false;
  }
  ThrowIfStopping();
}

void AppScheduler::SystemWait(Dispatcher& dispatcher) {
  ThrowIfStopping();
  int64_t now;
  for (;;) {
    const bool woken = WaitOwnSignal(dispatcher, dispatcher.nextTick);
    ThrowIfStopping();
    now = Now();
    // A wake with neither system jobs nor a stopping module is ignored, and the wait goes on to
    // the same tick.
    if (woken && (queuedSystem_.load() > 0 || stoppingModules_.load() > 0)) break;
    if (now >= dispatcher.nextTick) break;
  }
  if (now >= dispatcher.nextTick) {
    systemTicks_.fetch_add(1, std::memory_order_relaxed);
    // Wakes one shared dispatcher to look for jobs that have become due; if it takes one and more
    // are queued, it wakes the next.
    WakeShared();
    // Counted from now rather than from the missed tick, so a late tick is not followed by a burst
    // of others.
    dispatcher.nextTick = now + settings_.systemTickMs * kNanosPerMilli;
  }
}

void AppScheduler::WakeShared() {
  {
    std::lock_guard<std::mutex> lock(wakeLock_);
    // Set under the lock so that a dispatcher about to sleep cannot miss it. Repeated calls before
    // one wakes merge into a single wake.
    workFlag_ = true;
  }
  wakeSignal_.notify_one();
}

void AppScheduler::TraceEvent(int32_t jobId, int32_t type, uint32_t dispatcherId,
                              uint64_t waitTarget) {
  tracing_.AddJobEvent(JobEventRecord{Tracing::NowMicroseconds(), static_cast<uint64_t>(jobId),
                                      waitTarget, dispatcherId, type});
}

void AppScheduler::TraceQueued(int32_t jobId, int32_t parentJobId, std::string_view name,
                               int32_t callerId, int32_t ownerId) {
  const uint64_t now = Tracing::NowMicroseconds();
  tracing_.AddJobRecord(
      JobRecord{static_cast<uint64_t>(jobId), static_cast<uint64_t>(parentJobId), std::string(name),
                static_cast<uint32_t>(callerId), static_cast<uint32_t>(ownerId), {}},
      JobEventRecord{now, static_cast<uint64_t>(jobId), 0, 0, kJobEventQueued});
}

// Returns the job's id, or 0 when it was not queued.
int32_t AppScheduler::QueueJob(std::string_view owner, std::string_view caller,
                               std::string_view jobName, std::function<void()> body, int64_t due,
                               bool system, bool inlineAllowed) {
  int32_t ownerId = 0;
  bool scheduled = false;
  int32_t callerId = 0;
  bool callerKnown = false;
  {
    // RequestSourceId locks the same mutex, so it may be called only after this block ends.
    std::lock_guard<std::mutex> lock(registryMutex_);
    auto it = callers_.find(std::string(owner));
    // An unregistered owner falls back to the "unspecified" entry; without that entry the job is
    // refused.
    if (it == callers_.end()) it = callers_.find("unspecified");
    if (it == callers_.end()) return 0;
    ownerId = it->second.id;
    scheduled = IsScheduled(it->second.model);
    auto found = callers_.find(std::string(caller));
    if (found != callers_.end()) {
      callerKnown = true;
      callerId = found->second.id;
    }
  }
  // A known caller keeps its id, id 0 included.
  if (!callerKnown) callerId = RequestSourceId(caller);

  const int32_t jobId = nextJobId_.fetch_add(1, std::memory_order_relaxed);
  TraceQueued(jobId, CurrentJob(), jobName, callerId, ownerId);

  const int64_t now = Now();
  if (!scheduled) {
    // A due time of 0 or in the past becomes now. The null queue marks a job that belongs to no
    // module.
    Job job{jobId, callerId, "[Main Thread] " + std::string(jobName), std::move(body),
            due > now ? due : now, false, nullptr};
    const bool timed = due > now;
    {
      std::lock_guard<std::mutex> lock(mainMutex_);
      if (timed)
        mainTimed_.emplace(job.due, std::move(job));
      else
        mainImmediate_.push_back(std::move(job));
    }
    // Only an immediate job wakes the main thread; a timed one is picked up by the first pump
    // after it falls due.
    if (!timed) Wake(0);
    return jobId;
  }

  // Nothing is found before Start, so jobs for scheduled modules are refused until then.
  SchedulerModule* module = FindModule(ownerId);
  if (!module) {
    const std::string name(jobName);
    LogPrintf(kLogWarn, kLogDbg,
              "Couldn't queue job \"%s\" for module %u because the module %u couldn't be found.",
              name.c_str(), static_cast<uint32_t>(callerId), static_cast<uint32_t>(ownerId));
    return 0;
  }
  return QueueModuleJob(jobId, *module, callerId, jobName, std::move(body), due, system,
                        inlineAllowed, false)
             ? jobId
             : 0;
}

bool AppScheduler::QueueModuleJob(int32_t jobId, SchedulerModule& module, int32_t callerId,
                                  std::string_view jobName, std::function<void()> body,
                                  int64_t due, bool system, bool inlineAllowed, bool force) {
  const int64_t now = Now();
  const bool timed = due > now;
  // Only a stopped module refuses. A stopping one still accepts jobs, and those that are due delay
  // the end of its draining.
  if (module.state.load() == kModuleStopped && !force) {
    const std::string name(jobName);
    LogPrintf(kLogWarn, kLogDbg, "Couldn't queue job \"%s\" to module %s because the module is stopped.",
              name.c_str(), module.name.c_str());
    return false;
  }
  Job job{jobId, callerId, Decorate(module.name, jobName), std::move(body), timed ? due : now,
          system, &module.queue};
  // RunInline moves from the job only once it is going to run it, so after a false return the job
  // is intact and can be queued.
  if (!system && !timed && inlineAllowed && RunInline(job, module.queue)) return true;
  InsertJob(module.queue, std::move(job));
  return true;
}

void AppScheduler::InsertJob(ModuleQueue& queue, Job job) {
  const bool system = job.system;
  const bool immediate = job.due <= Now();
  {
    std::lock_guard<std::mutex> lock(queueLock_);
    // Copied out because the job itself is moved in the same call that needs the key.
    const int64_t due = job.due;
    if (system) {
      queue.system.emplace(due, std::move(job));
      queuedSystem_.fetch_add(1);
    } else {
      queue.normal.emplace(due, std::move(job));
      queuedNormal_.fetch_add(1);
    }
  }
  if (!immediate) return;  // the system tick finds it
  if (system) {
    // Only the system dispatcher takes system jobs, so waking the others would not help.
    WakeDispatcher(systemDispatcherId_);
    return;
  }
  // The module's recorded dispatcher may be paused inside another of the
  // module's jobs, or idle in the shared wait after that job ended: neither
  // takes the new job, so a shared module also wakes the shared dispatchers.
  const int32_t current = queue.currentDispatcher.load();
  if (current != 0) WakeDispatcher(current);
  if (current == 0 || queue.module->dedicatedDispatcherId == 0) WakeShared();
}

bool AppScheduler::RunInline(Job& job, ModuleQueue& queue) {
  auto* dispatcher = static_cast<Dispatcher*>(nullptr);
  void* value = nullptr;
  TlsSlotGet(slot_, &value);
  dispatcher = static_cast<Dispatcher*>(value);
  // Inline work needs a shared module and a calling thread that is a dispatcher other than the
  // system one. In other cases the job is queued.
  if (queue.module->dedicatedDispatcherId != 0 || !dispatcher || dispatcher->system) return false;
  // Refused when the active limit is reached. In a module limited to one active job, a job that
  // queues another for its own module therefore always sends it to the queue.
  if (!Raise(queue.active, queue.activeLimit)) return false;
  // A job of the module inside the module's own running job takes over that
  // job's run slot: the outer job is paused until the inner one ends.
  const bool inheritsSlot = dispatcher->current.queue == &queue && queue.runningLimit != 0;
  // Unless it inherits a slot, the job must get its own. If the module is already running its full
  // number, the job starts paused and waits for a slot below.
  bool needSlot = false;
  bool holdsRunning = false;
  if (!inheritsSlot) {
    holdsRunning = Raise(queue.running, queue.runningLimit);
    needSlot = !holdsRunning;
  }

  // The inner job has to be the current one while it runs, because CurrentJob and Pause read it
  // from there.
  Job outer = std::move(dispatcher->current);
  dispatcher->current = std::move(job);
  const int32_t innerId = dispatcher->current.id;
  const auto dispatcherId = static_cast<uint32_t>(dispatcher->id);
  TraceEvent(outer.id, kJobEventPaused, 0, static_cast<uint64_t>(innerId));
  TraceEvent(innerId, kJobEventStarted, dispatcherId);
  EnterModuleJob(queue, dispatcher->id);
  try {
    if (needSlot) {
      TraceEvent(innerId, kJobEventPaused, 0);
      // Pause returns with the running counter raised, so this job owes a Lower from here on.
      Pause(*dispatcher, false);
      holdsRunning = true;
      TraceEvent(innerId, kJobEventResumed, 0);
    }
    dispatcher->current.body();
  } catch (...) {
    // When the body throws, its counts are given back and the outer job is restored before the
    // exception goes on, since RunJob still refers to that place.
    LeaveModuleJob(queue, dispatcher->id);
    if (holdsRunning) Lower(queue.running);
    Lower(queue.active);
    dispatcher->current = std::move(outer);
    throw;
  }
  LeaveModuleJob(queue, dispatcher->id);
  TraceEvent(innerId, kJobEventFinished, 0);
  TraceEvent(outer.id, kJobEventResumed, 0);
  if (holdsRunning) Lower(queue.running);
  Lower(queue.active);
  dispatcher->current = std::move(outer);
  return true;
}

void AppScheduler::Pause(Dispatcher& dispatcher, bool release) {
  ModuleQueue* queue = dispatcher.current.queue;
  // With no module job in place there is no run slot to give up, so this only yields.
  if (!queue) {
    std::this_thread::yield();
    ThrowIfStopping();
    return;
  }
  if (release) {
    // Taken and active stay raised, so the paused job still counts against those limits. In a
    // concurrent module running falls from 1 to 0, and a second job can begin while this one
    // waits.
    Lower(queue->running);
    // The slot given up may be the one a queued job of the module waits for;
    // no dispatcher looks again before the next tick unless woken.
    if (queue->module->dedicatedDispatcherId == 0 && queue->runningLimit != 0 &&
        HasRoom(*queue) && HasDueJob(*queue))
      WakeShared();
  }
  for (;;) {
    // The time limit means that a slot freed without a wake is still noticed. A wake alone does
    // not end the pause; the run slot has to be won back too.
    WaitOwnSignal(dispatcher, Now() + settings_.pauseIntervalMs * kNanosPerMilli);
    // The count must be right again before a stop leaves through the body.
    if (Raise(queue->running, queue->runningLimit)) break;
    ThrowIfStopping();
  }
  ThrowIfStopping();
}

void AppScheduler::Yield() {
  void* value = nullptr;
  TlsSlotGet(slot_, &value);
  // Outside a dispatcher thread there is no job to pause, so only the time slice is given up.
  if (!value) {
    std::this_thread::yield();
    return;
  }
  Pause(*static_cast<Dispatcher*>(value), true);
}

void AppScheduler::Wake(int32_t moduleId) {
  // 0 stands for the main thread. Taking and releasing the mutex first makes sure a waiter is
  // either still before its test or already asleep, so the notification is not lost between the
  // two.
  if (moduleId == 0) {
    { std::lock_guard<std::mutex> lock(mainMutex_); }
    mainSignal_.notify_all();
    return;
  }
  WakeModule(moduleId);
}

void AppScheduler::WakeModule(int32_t moduleId) {
  SchedulerModule* module = FindModule(moduleId);
  if (!module) return;
  // 0 means no job of the module is in progress, so one of the shared dispatchers is asked to look
  // instead.
  const int32_t current = module->queue.currentDispatcher.load();
  if (current != 0)
    WakeDispatcher(current);
  else
    WakeShared();
}

void AppScheduler::WakeDispatcher(int32_t dispatcherId) {
  if (!started_.load(std::memory_order_acquire) || dispatcherId <= 0 ||
      static_cast<size_t>(dispatcherId) > dispatchers_.size())
    return;
  const Dispatcher* self = CurrentDispatcher();
  // A dispatcher that wakes itself is already running and needs no signal.
  if (self && self->id == dispatcherId) return;
  Dispatcher& dispatcher = *dispatchers_[static_cast<size_t>(dispatcherId - 1)];
  {
    std::lock_guard<std::mutex> lock(dispatcher.signalLock);
    dispatcher.woken = true;
  }
  dispatcher.signal.notify_all();
  tracing_.AddDispatcherWake(DispatcherWakeRecord{
      Tracing::NowMicroseconds(), self ? static_cast<uint32_t>(self->id) : 0u,
      static_cast<uint32_t>(dispatcherId)});
}

void AppScheduler::PumpMainThreadJobs(const std::function<bool()>& stopRequested) {
  std::vector<Job> jobs;
  const int64_t now = Now();
  {
    std::lock_guard<std::mutex> lock(mainMutex_);
    // Taken out in one go and run without the lock, so a job may queue further main-thread jobs;
    // those wait for the next pump. Immediate jobs come before timed ones.
    jobs.swap(mainImmediate_);
    // upper_bound includes jobs due exactly now.
    auto end = mainTimed_.upper_bound(now);
    for (auto it = mainTimed_.begin(); it != end; ++it) jobs.push_back(std::move(it->second));
    mainTimed_.erase(mainTimed_.begin(), end);
  }
  for (size_t next = 0; next < jobs.size(); ++next) {
    if (stopRequested && stopRequested()) {
      // The rest go with the vector.
      LogPrintf(kLogOkay, kLogGen, "Stopping: %zu queued main thread jobs dropped.",
                jobs.size() - next);
      return;
    }
    Job& job = jobs[next];
    TraceEvent(job.id, kJobEventStarted, 0);
    job.body();
    TraceEvent(job.id, kJobEventFinished, 0);
    if (job.callerId != 0) WakeModule(job.callerId);
  }
}

void AppScheduler::WaitForMainThreadJobs(int64_t timeoutMs) {
  std::unique_lock<std::mutex> lock(mainMutex_);
  // Only an immediate job ends the wait early, so the time-out decides how late a timed job can be
  // noticed.
  mainSignal_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                       [&] { return !mainImmediate_.empty(); });
}

void AppScheduler::StopModule(int32_t moduleId, std::function<void()> finalizer,
                              std::function<void()> pump, std::string_view finalizerName) {
  SchedulerModule* module = FindModule(moduleId);
  if (!module || stopping_.load()) return;
  int32_t expected = kModuleRunning;
  // Only the caller that moves the module from running to stopping goes on. Others return at once,
  // and their finalizer is not run.
  if (!module->state.compare_exchange_strong(expected, kModuleStopping)) return;
  {
    std::lock_guard<std::mutex> lock(queueLock_);
    stoppingModules_.fetch_add(1);
  }
  module->stateChanged.notify_all();
  while (module->state.load() != kModuleStopped && !stopping_.load()) {
    // Both are woken because the module may be drained either by its own dispatcher or by the
    // system dispatcher.
    WakeModule(moduleId);
    WakeDispatcher(systemDispatcherId_);
    // Called without queueLock_, so the pump may run jobs that queue others. It keeps the caller's
    // own work moving while the module's jobs finish.
    if (pump) pump();
    std::unique_lock<std::mutex> lock(queueLock_);
    module->stateChanged.wait_for(lock, std::chrono::milliseconds(kStopModulePollMs),
                                  [&] { return module->state.load() == kModuleStopped; });
  }
  {
    std::lock_guard<std::mutex> lock(queueLock_);
    stoppingModules_.fetch_sub(1);
  }
  if (stopping_.load()) return;

  // Shared with the job, which may still exist after this function has stopped waiting for it.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  const int32_t jobId = nextJobId_.fetch_add(1, std::memory_order_relaxed);
  std::string name =
      "Finalizer: " + (finalizerName.empty() ? module->name : std::string(finalizerName));
  TraceQueued(jobId, CurrentJob(), name, 0, module->id);
  // Inserted directly, because QueueModuleJob would refuse a stopped module. CheckDrained acts
  // only on a stopping one, so the finalizer is not dropped there.
  InsertJob(module->queue,
            Job{jobId, 0, std::move(name),
                [finalizer = std::move(finalizer), done] {
                  if (finalizer) finalizer();
                  done->set_value();
                },
                Now(), false, &module->queue});
  // The dispatchers may stop before they get to it.
  while (finished.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready &&
         !stopped_.load()) {
    std::this_thread::yield();
    if (pump) pump();
  }
}

void AppScheduler::StopModuleByName(std::string_view name, std::function<void()> finalizer,
                                    std::function<void()> pump, std::string_view finalizerName) {
  int32_t id;
  {
    std::lock_guard<std::mutex> lock(registryMutex_);
    auto it = callers_.find(std::string(name));
    if (it == callers_.end()) return;
    // The id is copied so that the registry lock is free during the stop, when the pump may queue
    // jobs that need it.
    id = it->second.id;
  }
  StopModule(id, std::move(finalizer), std::move(pump), finalizerName);
}

void AppScheduler::Stop() {
  // The first call does the work; a later one returns at once, even if the first is still joining.
  if (stopping_.exchange(true)) return;
  {
    // The flag is set before the lock is taken, so a waiting dispatcher either sees it in its test
    // or is asleep and gets the notification. The same holds for the signal locks below.
    std::lock_guard<std::mutex> lock(wakeLock_);
    wakeSignal_.notify_all();
  }
  for (auto& dispatcher : dispatchers_) {
    std::lock_guard<std::mutex> lock(dispatcher->signalLock);
    dispatcher->signal.notify_all();
  }
  // Joined only after all have been signalled. A body that does not yield runs to its end first.
  for (auto& dispatcher : dispatchers_) {
    if (dispatcher->thread) dispatcher->thread->Join();
    dispatcher->thread.reset();
  }
  // Set after the joins, so when StopModule sees it, no dispatcher is left to run its finalizer.
  stopped_.store(true);
}

void AppScheduler::DropQueuedJobs() {
  std::vector<Job> main;
  std::multimap<int64_t, Job> mainTimed;
  std::vector<JobQueue> queued;
  {
    std::lock_guard<std::mutex> lock(mainMutex_);
    main.swap(mainImmediate_);
    mainTimed.swap(mainTimed_);
  }
  {
    std::lock_guard<std::mutex> lock(queueLock_);
    for (auto& [id, module] : modules_) {
      ModuleQueue& queue = module->queue;
      // The sizes are read before the queues are moved away, so the totals keep matching what is
      // queued.
      queuedNormal_.fetch_sub(static_cast<int32_t>(queue.normal.size()));
      queuedSystem_.fetch_sub(static_cast<int32_t>(queue.system.size()));
      queued.push_back(std::move(queue.normal));
      queued.push_back(std::move(queue.system));
      // A moved-from container has no guaranteed content, so it is emptied explicitly.
      queue.normal.clear();
      queue.system.clear();
    }
  }
  // Destroyed here, outside the locks: a job's captures may queue or log.
}

int32_t AppScheduler::CurrentJob() const {
  const Dispatcher* dispatcher = CurrentDispatcher();
  // 0 outside the dispatcher threads, so a job queued from a main-thread job has no parent in the
  // trace.
  return dispatcher ? dispatcher->current.id : 0;
}

const Dispatcher* AppScheduler::CurrentDispatcher() const {
  void* value = nullptr;
  TlsSlotGet(slot_, &value);
  return static_cast<const Dispatcher*>(value);
}

std::string AppScheduler::DispatcherName(const Dispatcher* dispatcher) {
  return dispatcher ? dispatcher->name : "unknown";
}

// The scheduler trace file never opens in this host, so no writer is passed.
void AppScheduler::TraceJobPause(std::string_view reason, uint32_t waitedForJob) {
  Kest::TraceJobPause(&tracing_, nullptr, static_cast<uint32_t>(CurrentJob()), reason,
                      waitedForJob);
}

void AppScheduler::TraceJobResume() {
  Kest::TraceJobResume(&tracing_, nullptr, static_cast<uint32_t>(CurrentJob()));
}

}  // namespace Kest::Client
