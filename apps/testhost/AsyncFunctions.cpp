// An asynchronous operation of a requested length: POST /test/v1/async?ms=N
// files an operation record, answers its token at once and ends the
// operation Succeeded N milliseconds later, or Cancelled as soon as it is
// cancelled.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "apps/testhost/TestFunctions.h"

namespace Kest {

namespace {

// Longest operation the endpoint starts.
constexpr uint64_t kMaxDelayMs = 10'000;

// Ends the test operations on a thread of its own when they are due or
// cancelled. Destroyed with the server's function bindings, while the
// registry is still whole; operations pending then are left Running.
class DelayedOperations {
 public:
  explicit DelayedOperations(BindingRegistry& registry)
      : registry_(registry), thread_([this] { Run(); }) {}
  DelayedOperations(const DelayedOperations&) = delete;
  DelayedOperations& operator=(const DelayedOperations&) = delete;

  ~DelayedOperations() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

  void Add(uint32_t token, uint64_t delayMs) {
    {
      std::lock_guard lock(mutex_);
      pending_[token] = {Clock::now() + std::chrono::milliseconds(delayMs), delayMs, false};
    }
    wake_.notify_all();
  }

  // A token that is not pending is ignored.
  void Cancel(uint32_t token) {
    {
      std::lock_guard lock(mutex_);
      auto it = pending_.find(token);
      if (it == pending_.end()) return;
      it->second.cancelled = true;
    }
    wake_.notify_all();
  }

 private:
  using Clock = std::chrono::steady_clock;

  struct Pending {
    Clock::time_point due;
    uint64_t delayMs = 0;
    bool cancelled = false;
  };
  struct Ended {
    uint32_t token;
    uint64_t delayMs;
    bool cancelled;
  };

  void Run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      const Clock::time_point now = Clock::now();
      Clock::time_point next = Clock::time_point::max();
      std::vector<Ended> ended;
      for (auto it = pending_.begin(); it != pending_.end();) {
        if (it->second.cancelled || it->second.due <= now) {
          ended.push_back({it->first, it->second.delayMs, it->second.cancelled});
          it = pending_.erase(it);
        } else {
          next = std::min(next, it->second.due);
          ++it;
        }
      }
      if (!ended.empty()) {
        // The registry is not called under this lock: a cancel handler
        // running inside the registry's cancel takes it.
        lock.unlock();
        for (const Ended& operation : ended) Finish(operation);
        lock.lock();
        continue;
      }
      if (next == Clock::time_point::max()) {
        wake_.wait(lock);
      } else {
        wake_.wait_until(lock, next);
      }
    }
  }

  void Finish(const Ended& operation) {
    BindingProperty value;
    if (!operation.cancelled) value["delayMs"] = operation.delayMs;
    registry_.FinishAsyncOperation(
        operation.token,
        operation.cancelled ? BindingAsyncState::Cancelled : BindingAsyncState::Succeeded,
        std::move(value));
  }

  BindingRegistry& registry_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::unordered_map<uint32_t, Pending> pending_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace

void RegisterAsyncFunctions(RemotingServer& server) {
  auto operations = std::make_shared<DelayedOperations>(server);
  RemotingServer* owner = &server;
  FunctionDefinition definition =
      AddTestRoute(
          server, HttpMethod::Post, "/test/v1/async",
          [owner, operations](RemotingRequestContext* context, uint64_t ms) {
            RemotingResult result;
            if (ms > kMaxDelayMs) {
              result.SetError("ms above 10000");
              result.http.status = 400;
              return result;
            }
            std::weak_ptr<DelayedOperations> weak = operations;
            AsyncOperationRef operation = owner->AddAsyncOperation(
                context != nullptr ? context->connectionId : 0, nullptr, [weak](uint32_t token) {
                  if (auto alive = weak.lock()) alive->Cancel(token);
                });
            const uint32_t token = operation->token;
            operations->Add(token, ms);
            // A cancel that came before Add found nothing pending.
            if (operation->state.load() == static_cast<int32_t>(BindingAsyncState::Cancelling)) {
              operations->Cancel(token);
            }
            result.status.value = static_cast<uint64_t>(token);
            return result;
          })
          .Parameter("ms", "Milliseconds until the operation succeeds (at most 10000)",
                     ArgumentLocation::Query)
          .Description(
              "Starts an asynchronous operation that succeeds after ms milliseconds "
              "and answers its token.");
  if (!definition.AlreadyRegistered() && definition.Function() != nullptr) {
    definition.Function()->async = true;
  }
}

}  // namespace Kest
