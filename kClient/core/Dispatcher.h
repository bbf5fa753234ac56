// The scheduler's records of scheduled modules, their queues and the
// dispatcher threads that run them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/Thread.h"
#include "kClient/core/AppScheduler.h"

namespace Kest::Client {

inline constexpr int32_t kModuleRunning = 0;
inline constexpr int32_t kModuleStopping = 1;
inline constexpr int32_t kModuleStopped = 2;

// Jobs by due time; equal due times keep their queueing order.
using JobQueue = std::multimap<int64_t, AppScheduler::Job>;

struct ModuleQueue {
  SchedulerModule* module = nullptr;
  JobQueue normal;  // under the scheduler's queue lock
  JobQueue system;  // under the scheduler's queue lock
  int32_t takenLimit = 0;  // 0: no limit
  int32_t activeLimit = 0;
  int32_t runningLimit = 0;
  std::atomic<int32_t> taken{0};   // taken from the normal queue, not finished
  std::atomic<int32_t> active{0};  // in progress in any way, paused or not
  std::atomic<int32_t> running{0};  // active and not paused
  std::atomic<int32_t> currentDispatcher{0};
};

struct SchedulerModule {
  std::string name;
  int32_t id = 0;
  CallerKind kind = CallerKind::kModule;
  ThreadingModel model = ThreadingModel::kNone;
  std::atomic<int32_t> state{kModuleRunning};
  std::condition_variable stateChanged;  // waited on with the queue lock
  int32_t dedicatedDispatcherId = 0;
  ModuleQueue queue;
};

struct Dispatcher {
  int32_t id = 0;
  std::string name;         // the thread's name
  std::string displayName;  // the name traced
  ModuleQueue* dedicated = nullptr;
  AppScheduler::Job current;  // id 0 when idle; the dispatcher thread only
  bool system = false;
  int64_t nextTick = 0;       // system dispatcher only
  // The dispatcher's signal: a wake sets woken, which the next wait consumes,
  // so a wake that comes while the thread runs a job is not lost.
  std::mutex signalLock;
  std::condition_variable signal;
  bool woken = false;  // under signalLock
  std::unique_ptr<Thread> thread;
};

}  // namespace Kest::Client
