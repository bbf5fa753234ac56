// Reaches the server's queues in tests that run no server thread.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "remoting/server/EventDelivery.h"
#include "remoting/server/RemotingServer.h"

namespace Kest {

class RemotingServerTestAccess {
 public:
  // Replaces the steady clock of the server's loop (and registry); before
  // Start. The clock is called on the server thread.
  static void SetClock(RemotingServer& server, std::function<int64_t()> clock) {
    server.clock_ = std::move(clock);
  }
  static size_t QueuedEvents(RemotingServer& server) {
    std::lock_guard lock(server.firedEventMutex_);
    return server.firedEvents_.size();
  }
  // The payload bytes the fired-event queue counts, and their sum over the
  // queued events.
  static size_t QueuedEventBytes(RemotingServer& server) {
    std::lock_guard lock(server.firedEventMutex_);
    return server.firedEventBytes_;
  }
  static size_t SumOfQueuedEventBytes(RemotingServer& server) {
    std::lock_guard lock(server.firedEventMutex_);
    size_t bytes = 0;
    for (const auto& fired : server.firedEvents_) bytes += fired->queuedBytes;
    return bytes;
  }
  // Keeps completed requests queued as a running loop would, so a test can
  // take them instead of the server thread.
  static void HoldCompletions(RemotingServer& server) {
    std::lock_guard lock(server.completionMutex_);
    server.acceptingCompletions_ = true;
  }
  // Whether the answer of a completed request that waits fits the room
  // left under the host's ceiling; bytes and exact are what the waiting
  // answer recorded of its size, updated as the server records them.
  static bool AnswerFits(RemotingServer& server, RemotingRequest& request, size_t& bytes,
                         bool& exact) {
    RemotingServer::DeferredAnswer waiting{nullptr, 0, bytes, exact};
    const bool fits = server.AnswerFits(request, waiting);
    bytes = waiting.bytes;
    exact = waiting.exact;
    return fits;
  }
  static std::deque<std::unique_ptr<RemotingRequest>> TakeCompletions(RemotingServer& server) {
    std::deque<std::unique_ptr<RemotingRequest>> taken;
    std::lock_guard lock(server.completionMutex_);
    taken.swap(server.completions_);
    return taken;
  }
};

}  // namespace Kest
