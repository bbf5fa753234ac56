// A pool of worker threads named "ThreadPool" fed from one task queue whose
// length a semaphore counts, with two ways to stop.
//
// Any thread may submit and stop; the pool lock orders them, so no task is
// accepted once a stop has begun. The owner stops the pool, joins it, then
// destroys it; destroying a pool with running workers is not supported.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "foundation/Semaphore.h"
#include "foundation/Sync.h"
#include "foundation/Thread.h"

namespace Kest {

// One queued task; a stop task carries no callable.
struct Task {
  std::function<void()> callable;
  bool stop = false;
};

// Tasks in order; the semaphore's count is the number queued.
class TaskQueue {
 public:
  TaskQueue(Semaphore* semaphore, CriticalSection* section)
      : semaphore_(semaphore), section_(section) {}

  // Appends at the back and then releases the semaphore once.
  void Push(Task task);
  // Inserts at the front and then releases the semaphore once.
  void PushFront(Task task);
  // Takes the front task; false when the queue is empty.
  bool Pop(Task& task);
  // Waits for a task and takes it.
  Task Take();

 private:
  Semaphore* semaphore_;        // borrowed from the pool
  CriticalSection* section_;    // borrowed from the pool; guards tasks_
  std::deque<Task> tasks_;
};

// Results of Submit, Stop and StopNow.
enum PoolRequestResult : int { kPoolDone = 0, kPoolStopping = 1 };

// Results of ThreadPool::Join.
enum PoolJoinResult : int { kPoolJoined = 0, kPoolTimedOut = 1, kPoolJoinFailed = 2 };

class ThreadPool {
 public:
  // Starts workerCount workers. A semaphore or worker that cannot be created
  // is logged; the pool then runs with the workers it has.
  explicit ThreadPool(uint32_t workerCount);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues a task; kPoolStopping (the task is dropped) once stopping. A task
  // that throws is logged and the worker goes on.
  int Submit(std::function<void()> task);

  // Queued tasks still run, then each worker meets a stop task.
  int Stop();
  // Each worker stops after its current task; queued tasks never run.
  int StopNow();

  // Joins the workers, last first, within timeoutMs (0xFFFFFFFF: no limit).
  int Join(uint32_t timeoutMs);

  size_t WorkerCount() const { return threads_.size(); }

 private:
  int StopWith(bool atFront);
  static void WorkerMain(void* pool);

  CriticalSection poolLock_;                   // guards stopping_, orders stops
  CriticalSection queueLock_;                  // the queue's section
  std::unique_ptr<Semaphore> semaphore_;       // count = queued tasks
  TaskQueue queue_;
  bool stopping_ = false;                      // set once, never cleared
  std::vector<std::unique_ptr<Thread>> threads_;  // creation order; Join owns it
};

}  // namespace Kest
