/*
 * Runs queued callables on worker threads that loop on one shared queue. Submit and the two stops
 * work under the pool lock and take the queue's lock inside it, while workers take only the
 * queue's lock. A stop travels as one stop task for each started worker, which ends when it takes
 * one. Join then waits for the threads under one common deadline.
 */
#include "foundation/ThreadPool.h"

#include <exception>
#include <string>

#include "foundation/Clock.h"
#include "foundation/CriticalSectionLock.h"
#include "foundation/internal/ErrorLog.h"

namespace Kest {

void TaskQueue::Push(Task task) {
  {
    CriticalSectionLock lock(*section_);
    tasks_.push_back(std::move(task));
  }
  // Released only after the insertion, and outside the section, so that a woken worker is not held
  // up by this lock.
  if (semaphore_ != nullptr) semaphore_->Release();
}

void TaskQueue::PushFront(Task task) {
  {
    CriticalSectionLock lock(*section_);
    tasks_.push_front(std::move(task));
  }
  if (semaphore_ != nullptr) semaphore_->Release();
}

bool TaskQueue::Pop(Task& task) {
  CriticalSectionLock lock(*section_);
  if (tasks_.empty()) return false;
  task = std::move(tasks_.front());
  tasks_.pop_front();
  return true;
}

Task TaskQueue::Take() {
  for (;;) {
    if (semaphore_->Wait(kInfiniteTimeout) != kSemaphoreSignalled) continue;
    Task task;
    if (Pop(task)) return task;
  }
}

ThreadPool::ThreadPool(uint32_t workerCount)
    : semaphore_(Semaphore::Create(0)), queue_(semaphore_.get(), &queueLock_) {
  // Take dereferences the semaphore without a check, so no worker may start without one; Submit
  // then answers kPoolStopping.
  if (!semaphore_) {
    internal::LogErrorText("ThreadPool: the task semaphore cannot be created");
    return;
  }
  ThreadName name("ThreadPool");
  for (uint32_t i = 0; i < workerCount; ++i) {
    auto thread = Thread::Start(WorkerMain, this, name);
    if (!thread) {
      internal::LogErrorText("ThreadPool: a worker thread cannot be created");
      continue;
    }
    threads_.push_back(std::move(thread));
  }
}

ThreadPool::~ThreadPool() = default;

void ThreadPool::WorkerMain(void* raw) {
  auto* pool = static_cast<ThreadPool*>(raw);
  for (;;) {
    Task task = pool->queue_.Take();
    if (task.stop) return;
    if (!task.callable) continue;
    try {
      task.callable();
    } catch (const std::exception& e) {
      internal::LogErrorText((std::string("ThreadPool: a task threw: ") + e.what()).c_str());
    } catch (...) {
      internal::LogErrorText("ThreadPool: a task threw an exception of unknown type");
    }
  }
}

int ThreadPool::Submit(std::function<void()> task) {
  CriticalSectionLock lock(poolLock_);
  if (stopping_ || !semaphore_) return kPoolStopping;
  queue_.Push(Task{std::move(task), false});
  return kPoolDone;
}

int ThreadPool::StopWith(bool atFront) {
  CriticalSectionLock lock(poolLock_);
  if (stopping_) return kPoolStopping;
  if (semaphore_) {
    // With three workers and five queued tasks, Stop puts three stop tasks behind the five, and
    // StopNow puts them in front.
    for (size_t i = 0; i < threads_.size(); ++i) {
      if (atFront)
        queue_.PushFront(Task{nullptr, true});
      else
        queue_.Push(Task{nullptr, true});
    }
  }
  stopping_ = true;
  return kPoolDone;
}

int ThreadPool::Stop() { return StopWith(false); }

int ThreadPool::StopNow() { return StopWith(true); }

int ThreadPool::Join(uint32_t timeoutMs) {
  const bool unlimited = timeoutMs == kInfiniteTimeout;
  // The deadline is shared, not per worker: with 500 ms, a first join that takes 200 leaves 300
  // for the rest.
  const uint64_t deadline = GetMonotonicMilliseconds() + timeoutMs;
  while (!threads_.empty()) {
    Thread& worker = *threads_.back();
    uint32_t wait = kInfiniteTimeout;
    if (!unlimited) {
      uint64_t now = GetMonotonicMilliseconds();
      wait = now >= deadline ? 0 : static_cast<uint32_t>(deadline - now);
    }
    int result = worker.Join(wait);
    if (result == kJoinSucceeded) {
      // Dropping a joined worker at once lets a later Join, after a timeout, go on with those
      // left.
      threads_.pop_back();
      continue;
    }
    if (result == kJoinTimedOut) {
      if (!unlimited && GetMonotonicMilliseconds() >= deadline) return kPoolTimedOut;
      continue;
    }
    return kPoolJoinFailed;  // from the worker itself, or the wait failed
  }
  return kPoolJoined;
}

}  // namespace Kest
