#include "apps/testhost/RequestPool.h"

#include <exception>

#include "foundation/Logger.h"
#include "platform/NativeThread.h"
#include "remoting/server/RemotingServer.h"

namespace Kest {

RequestPool::RequestPool(RemotingServer& server, uint32_t workerCount) : server_(server) {
  threads_.reserve(workerCount);
  for (uint32_t i = 0; i < workerCount; ++i) threads_.emplace_back([this] { Work(); });
}

RequestPool::~RequestPool() {
  Stop();
  Join();
}

bool RequestPool::NeedsWake() const {
  return !queue_.empty() && looking_ == 0 && wakesSent_ == 0 && sleeping_ > 0;
}

bool RequestPool::Submit(std::unique_ptr<RemotingRequest>& request) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    queue_.push_back(std::move(request));
    wake = NeedsWake();
    if (wake) ++wakesSent_;
  }
  if (wake) wake_.notify_one();
  return true;
}

void RequestPool::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
}

void RequestPool::Join() {
  for (std::thread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  threads_.clear();
}

void RequestPool::Work() {
  Platform::SetCurrentNativeThreadName("ThreadPool");
  std::unique_lock lock(mutex_);
  ++looking_;
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) break;
      --looking_;
      ++sleeping_;
      wake_.wait(lock, [this] { return wakesSent_ > 0 || stopping_; });
      --sleeping_;
      if (wakesSent_ > 0) --wakesSent_;
      ++looking_;
      continue;
    }
    std::unique_ptr<RemotingRequest> request = std::move(queue_.front());
    queue_.pop_front();
    --looking_;
    const bool wake = NeedsWake();
    if (wake) ++wakesSent_;
    lock.unlock();
    if (wake) wake_.notify_one();
    try {
      server_.ProcessRequest(std::move(request));
    } catch (const std::exception& e) {
      LogPrintf(kLogError, kLogGen, "RequestPool: a request threw: %s", e.what());
    } catch (...) {
      LogPrintf(kLogError, kLogGen, "RequestPool: a request threw an exception of unknown type");
    }
    lock.lock();
    ++looking_;
  }
  --looking_;
}

}  // namespace Kest
