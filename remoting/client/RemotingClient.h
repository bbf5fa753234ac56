// Calls the remoting API of another process and receives its events over
// one WebSocket connection, speaking WAMP version 1. Calls are synchronous:
// the caller pumps the connection until the answer arrives. Events are
// queued when they arrive and delivered by Poll; past the connection's
// maxTreeBytes of queued events, later ones are dropped and logged.
//
// Call, Subscribe and Poll serialise on a recursive lock, so handlers run by
// Poll may call the client again. Connect, Disconnect, Registry and the
// destructor take no lock: connect and subscribe before a polling thread
// starts, and join it before destroying the client.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "remoting/binding/FunctionBinding.h"
#include "remoting/binding/StaticType.h"
#include "remoting/client/RemotingClientTransport.h"
#include "remoting/server/RestRoutes.h"

namespace Kest {

enum class WampMessageType : int32_t {
  Welcome = 0,
  Prefix = 1,
  Call = 2,
  CallResult = 3,
  CallError = 4,
  Subscribe = 5,
  Unsubscribe = 6,
  Publish = 7,
  Event = 8,
};

template <>
struct StaticTypeId<WampMessageType> {
  static constexpr uint32_t kId = StaticTypeIds::kWampMessageType;
};

class RemotingClient {
 public:
  struct PendingCall {
    uint32_t callId = 0;
    std::unique_ptr<FunctionBinding> onResult;
    std::function<void(uint32_t, const std::string&)> onError;
    std::promise<RemotingClientResult> promise;
    std::shared_future<RemotingClientResult> future;
  };

  RemotingClient();
  RemotingClient(const RemotingClient&) = delete;
  RemotingClient& operator=(const RemotingClient&) = delete;
  ~RemotingClient();

  // url ("ws", "wss", "http" or "https", ending in '/') gets the format's
  // name appended; origin is sent as the Origin header. The previous
  // connection stays when this one fails.
  bool Connect(const std::string& url, const std::string& origin, BindingRegistry* registry,
               RemotingClientOptions options);
  void Disconnect();
  BindingRegistry* Registry() const;
  bool IsConnected() const { return connected_; }

  // message is a collection whose element 3, when present, holds the
  // arguments; elements 0 to 2 are filled here. method None sends the path alone as procedure.
  // Without a deadline the call waits as long as the connection lives; with
  // one it fails with "Call timed out" once it passes.
  void Call(RemotingClientResult& result, HttpMethod method, const std::string& path,
            BindingProperty& message, std::optional<uint32_t> deadlineMs = std::nullopt);
  // Takes ownership of handler in every case.
  void Subscribe(RemotingClientResult& result, const std::string& topic,
                 std::unique_ptr<FunctionBinding> handler);
  // Pumps the connection for at most ms.
  void Poll(uint32_t ms);

  // Handles one received message (exposed for tests and the fuzz target).
  void OnMessage(const BindingProperty& message);
  // A pending entry for id, as a call makes it (tests).
  std::shared_future<RemotingClientResult> AddPendingForTesting(uint32_t id);
  size_t PendingCountForTesting() const { return pending_.size(); }
  size_t QueuedEventCountForTesting() const { return events_.size(); }
  size_t QueuedEventBytesForTesting() const { return queuedEventBytes_; }
  // The lock, for tests that hold it from another thread.
  std::recursive_timed_mutex& LockForTesting() { return lock_; }

 private:
  struct Subscription {
    std::string topic;
    std::unique_ptr<FunctionBinding> handler;
  };
  struct QueuedEvent {
    std::string topic;
    BindingProperty payload;
  };

  void SetTransport(std::unique_ptr<RemotingClientTransport> transport);
  uint32_t NextCallId();
  void BuildCall(BindingProperty& message, HttpMethod method, const std::string& path,
                 uint32_t& id);
  void SendAndWait(RemotingClientResult& result, BindingProperty& message, uint32_t id,
                   std::optional<uint32_t> deadlineMs);
  bool SendRequest(RemotingClientResult& result, const BindingProperty& message);
  void Unsubscribe(const std::string& topic);
  void DispatchEvents();
  void DispatchCompletedCalls();

  std::recursive_timed_mutex lock_;
  std::unique_ptr<RemotingClientTransport> transport_;
  std::unordered_map<std::string, Subscription> subscriptions_;
  std::vector<QueuedEvent> events_;
  // What events_ holds (QueuedEventBytes of each), at most
  // maxQueuedEventBytes_ unless one event alone passes it.
  size_t queuedEventBytes_ = 0;
  size_t maxQueuedEventBytes_ = RemotingClientOptions::kDefaultMaxTreeBytes;
  // Events dropped since the queue was last dispatched.
  size_t droppedEvents_ = 0;
  std::unordered_map<uint32_t, PendingCall> pending_;
  std::minstd_rand generator_;
  bool connected_ = false;
};

}  // namespace Kest
