/*
 * Runs queued requests on a fixed set of threads, with one mutex over the queue and the counters
 * that decide on wake-ups. Submit appends and Work takes from the front, so requests are taken in
 * order of arrival, and each runs with the mutex released. Stop must precede Join, which otherwise
 * waits for workers that have no reason to end.
 */
#include "apps/testhost/RequestPool.h"

#include <chrono>
#include <exception>

#include "foundation/Logger.h"
#include "platform/NativeThread.h"
#include "remoting/server/RemotingServer.h"

namespace Kest {

namespace {

// How long one worker looks for the next request before it sleeps: about
// the cost of the wake-up it saves.
constexpr std::chrono::microseconds kSpin{20};

}  // namespace

RequestPool::RequestPool(RemotingServer& server, uint32_t workerCount) : server_(server) {
  threads_.reserve(workerCount);
  for (uint32_t i = 0; i < workerCount; ++i) threads_.emplace_back([this] { Work(); });
}

RequestPool::~RequestPool() {
  Stop();
  Join();
}

// Example with two sleepers: the first Submit sends a wake-up, the second sees wakesSent_ at 1 and
// sends none. The woken worker takes the first request, finds one queued and nobody looking, and
// wakes the other.
bool RequestPool::NeedsWake() const {
  return !queue_.empty() && looking_ == 0 && wakesSent_ == 0 && sleeping_ > 0;
}

bool RequestPool::Submit(std::unique_ptr<RemotingRequest>& request) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    queue_.push_back(std::move(request));
    queued_.store(queue_.size(), std::memory_order_relaxed);
    wake = NeedsWake();
    if (wake) ++wakesSent_;
  }
  if (wake) wake_.notify_one();
  return true;
}

void RequestPool::SpinForWork() const {
  const auto until = std::chrono::steady_clock::now() + kSpin;
  for (;;) {
    // The clock is read once per 64 looks at the counter.
    for (int i = 0; i < 64; ++i) {
      if (queued_.load(std::memory_order_relaxed) != 0) return;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    if (std::chrono::steady_clock::now() >= until) return;
  }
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
  // Whether this worker spun since it last took a request.
  bool spun = false;
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) break;
      if (!spinning_ && !spun) {
        // One worker at a time looks a little longer before it sleeps: the
        // next request usually comes sooner than a wake-up would.
        spinning_ = true;
        lock.unlock();
        SpinForWork();
        lock.lock();
        spinning_ = false;
        spun = true;
        continue;
      }
      spun = false;
      --looking_;
      ++sleeping_;
      // Waiting on the counter makes a spurious wake-up sleep again. Stop wakes workers without
      // counting, hence the test before the decrement.
      wake_.wait(lock, [this] { return wakesSent_ > 0 || stopping_; });
      --sleeping_;
      if (wakesSent_ > 0) --wakesSent_;
      ++looking_;
      continue;
    }
    std::unique_ptr<RemotingRequest> request = std::move(queue_.front());
    queue_.pop_front();
    queued_.store(queue_.size(), std::memory_order_relaxed);
    spun = false;
    --looking_;
    const bool wake = NeedsWake();
    if (wake) ++wakesSent_;
    lock.unlock();
    if (wake) wake_.notify_one();
    // An exception leaving a thread's function would end the whole process.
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
