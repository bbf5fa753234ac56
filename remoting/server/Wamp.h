// WAMP v1 over message dispatch: PREFIX, CALL, SUBSCRIBE and UNSUBSCRIBE
// from the client; CALLRESULT and CALLERROR answers; the WELCOME array.
//
// Server thread only; the prefix map and snapshots belong to the transport.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "remoting/binding/BindingProperty.h"
#include "remoting/binding/BindingResult.h"
#include "remoting/server/ArgumentBinding.h"

namespace Kest {

class RemotingServer;
class RemotingTransport;
struct EventDescription;
struct FunctionSnapshot;
struct RemotingRequest;

inline constexpr int64_t kWampWelcome = 0;
inline constexpr int64_t kWampPrefix = 1;
inline constexpr int64_t kWampCall = 2;
inline constexpr int64_t kWampCallResult = 3;
inline constexpr int64_t kWampCallError = 4;
inline constexpr int64_t kWampSubscribe = 5;
inline constexpr int64_t kWampUnsubscribe = 6;
inline constexpr int64_t kWampEvent = 8;

// PREFIX and SUBSCRIBE are held to the route of this builtin.
inline constexpr std::string_view kWampSubscribeFunction = "Subscribe";
// Bounds of a connection's prefix map: a PREFIX that would pass either is
// ignored like a malformed one. Clients declare a handful of prefixes of a
// short URI each; without a bound one connection could grow the map at will.
inline constexpr size_t kMaxWampPrefixes = 256;
inline constexpr size_t kMaxWampPrefixBytes = 64 * 1024;

// Handles one decoded WAMP message with the request DispatchMessage created.
// PREFIX and SUBSCRIBE of a caller that the Subscribe builtin's
// route refuses change nothing and are answered with the refusal.
bool HandleWampMessage(RemotingTransport& transport, const BindingProperty& message,
                       std::unique_ptr<RemotingRequest> request, int32_t format,
                       uint32_t connectionId);

struct WampProtocol {
  // Turns a CALL into the request's function, route and arguments.
  void PrepareCall(RemotingRequest& request, const BindingProperty& message,
                   const FunctionSnapshot& snapshot, uint32_t connectionId) const;
  const EventDescription* FindTopic(const BindingProperty& message,
                                    const std::vector<const EventDescription*>& events) const;
  // The text after the last ':' when the text before it is a declared prefix.
  std::string ExpandUri(std::string_view uri) const;

  // status fails with [4, call id, error URI, description].
  static void MakeCallError(BindingResult& status, std::string_view errorUri,
                            std::string_view description, std::string_view callId);
  static void BindCallArguments(BindingResult& status, void*& prepared,
                                std::vector<BindingProperty>& values,
                                const FunctionDescription& function, const RestRoute* route,
                                const BindingProperty& message, std::string_view callId,
                                const PathValues& pathValues, uint32_t connectionId);

  RemotingServer* server = nullptr;
  // The connection's prefix map.
  const std::map<std::string, std::string>* prefixes = nullptr;
};

// [0, session id, 1, server identity].
void MakeWampWelcome(BindingProperty& value, std::string_view sessionId,
                     std::string_view serverIdentity);

}  // namespace Kest
