/*
 * Runs the single-worker stage loop and sizes the pools. Each turn waits for work, takes it under
 * the mutex and processes it unlocked; after a stop the worker cancels what is left and only then
 * reports itself stopped, which is what Stop waits for.
 */
#include "patcher/pipeline/Stage.h"

#include "foundation/Thread.h"

namespace Kest {
namespace {

// Beyond this many hardware threads a pool gets no more workers.
constexpr uint32_t kMaxDefaultPoolSize = 8;

}  // namespace

uint32_t StagePoolSize(uint8_t workerCount, uint32_t hardwareThreads) {
  // An explicit count is not capped: 20 stays 20, while 0 on 12 hardware threads gives 8.
  if (workerCount != 0) return workerCount;
  if (hardwareThreads <= 1) return 1;
  return hardwareThreads > kMaxDefaultPoolSize ? kMaxDefaultPoolSize : hardwareThreads;
}

uint32_t StagePoolSize(uint8_t workerCount) {
  return StagePoolSize(workerCount, std::thread::hardware_concurrency());
}

void NameStageThread(const std::string& name) { SetCurrentThreadName(ThreadName(name)); }

StageThread::StageThread(std::string name, std::chrono::milliseconds waitStep)
    : name_(std::move(name)), waitStep_(waitStep) {}

StageThread::~StageThread() {
  // The derived destructor has stopped the worker; this only catches a
  // stage whose constructor failed before it did.
  if (thread_.joinable()) thread_.join();
}

void StageThread::Start() { thread_ = std::thread([this] { Run(); }); }

void StageThread::Stop() {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!stop_) {
      stop_ = true;
      OnStopLocked();
    }
    work_.notify_all();
    if (thread_.joinable()) work_.wait(lock, [this] { return stopped_; });
  }
  if (thread_.joinable()) thread_.join();
}

void StageThread::Run() {
  NameStageThread(name_);
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // Fixed once per turn, so early wake-ups without work don't prolong the wait.
    const auto deadline = std::chrono::steady_clock::now() + waitStep_;
    while (!HasWorkLocked() && !stop_) {
      if (waitStep_.count() == 0) {
        work_.wait(lock);
      } else if (work_.wait_until(lock, deadline) == std::cv_status::timeout) {
        break;
      }
    }
    // Checked before taking work, so jobs still queued at the stop are left to CancelHeldWork.
    if (stop_) break;
    TakeWorkLocked();
    lock.unlock();
    ProcessWork();
    lock.lock();
  }
  lock.unlock();
  CancelHeldWork();
  lock.lock();
  stop_ = true;
  stopped_ = true;
  lock.unlock();
  work_.notify_all();
}

}  // namespace Kest
