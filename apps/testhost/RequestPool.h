// RequestPool: the test host's workers for remoting requests. The server
// thread hands each request over with Submit; a worker runs it with
// ProcessRequest, which queues the answer back to the server thread.
//
// Wake-ups are few: Submit wakes a sleeping worker only when no worker is
// awake to look at the queue and no wake-up is on its way; a worker takes
// queued requests until the queue is empty, and wakes the next sleeper
// before it runs one while more wait and nobody else is looking, so that a
// request that blocks never holds up the ones queued behind it. Before it
// sleeps, one worker at a time looks at the queue a little longer.
//
// Any thread may Submit and Stop; Join runs on the owner's thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "remoting/server/RemotingRequest.h"

namespace Kest {

class RemotingServer;

class RequestPool {
 public:
  // Starts workerCount workers named "ThreadPool".
  RequestPool(RemotingServer& server, uint32_t workerCount);
  // Stop and Join.
  ~RequestPool();
  RequestPool(const RequestPool&) = delete;
  RequestPool& operator=(const RequestPool&) = delete;

  // Queues the request; false (the request is left to the caller) once
  // stopping.
  bool Submit(std::unique_ptr<RemotingRequest>& request);
  // Queued requests still run; then the workers end.
  void Stop();
  void Join();

 private:
  void Work();
  // Wakes one sleeper when requests wait, nobody is looking and no wake-up
  // is on its way. Under mutex_; true when the caller must notify.
  bool NeedsWake() const;
  // Returns once a request is queued or a short time has passed.
  void SpinForWork() const;

  RemotingServer& server_;
  std::mutex mutex_;
  std::condition_variable wake_;
  // Guarded by mutex_.
  std::deque<std::unique_ptr<RemotingRequest>> queue_;
  // Workers awake and not running a request; guarded by mutex_.
  uint32_t looking_ = 0;
  // Workers waiting on wake_, and wake-ups sent to them not yet taken;
  // guarded by mutex_.
  uint32_t sleeping_ = 0;
  uint32_t wakesSent_ = 0;
  bool stopping_ = false;
  // One worker spins at a time; guarded by mutex_.
  bool spinning_ = false;
  // queue_.size(), read without the lock by the spinning worker: a stale
  // value only ends or lengthens the spin, the queue is taken under mutex_.
  std::atomic<size_t> queued_{0};
  std::vector<std::thread> threads_;
};

}  // namespace Kest
