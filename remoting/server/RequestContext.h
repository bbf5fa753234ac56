// RemotingRequestContext: the common first part of every request context, the
// record in which a transport keeps what a call needs beyond its arguments
// (who sent it, on which connection, when, with which method and target).
//
// A context is created and stamped by a transport on the server thread, owned
// by that transport until its request is submitted, then by the
// RemotingRequest, and handed back through the creating transport's
// ReleaseContext. It is read by the job thread that runs the call while the
// request is in flight; never by two threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "remoting/binding/BindingProperty.h"
#include "remoting/binding/StaticType.h"

namespace Kest {

class RemotingServer;
class RemotingTransport;
class StreamPipe;

struct RemotingRequestContext {
  RemotingRequestContext() = default;
  RemotingRequestContext(const RemotingRequestContext&) = delete;
  RemotingRequestContext& operator=(const RemotingRequestContext&) = delete;
  virtual ~RemotingRequestContext();

  // Copied from the transport by InitRequestContext.
  uint32_t connectionId = 0;
  // The peer address text of the transport ("127.0.0.1:50123").
  std::string peer;
  // The transport that received the request; borrowed.
  RemotingTransport* transport = nullptr;
  RemotingServer* server = nullptr;
  // System time in 100-nanosecond units since 1970-01-01 UTC when stamped.
  int64_t startTicks = 0;
  // HttpMethod code; 8 for a method without a code (then methodText holds it).
  uint32_t method = 0;
  std::string methodText;
  // The request target, and after resolution the request path.
  std::string target;
  // The bound arguments of the call.
  std::vector<BindingProperty> arguments;
  // The pipe of a streamed request body; null otherwise.
  std::shared_ptr<StreamPipe> bodyStream;
  // Changes of server-thread state (subscriptions, the reading flag) that a
  // call asks for from its job thread. The completion applies them on the
  // server thread, in order, before the answer is written; they are dropped
  // when the connection is gone by then.
  std::vector<std::function<void(RemotingTransport& transport)>> serverActions;
};

// The identity of the common context, which every transport's context
// satisfies (the generic call context of the REST adapters).
template <>
struct StaticTypeId<RemotingRequestContext> {
  static constexpr uint32_t kId = StaticTypeIds::kRemotingRequestContext;
};

// The StaticType of the generic call context.
inline const StaticType& CallContextStaticType() {
  return StaticType::Get<RemotingRequestContext>();
}

}  // namespace Kest
