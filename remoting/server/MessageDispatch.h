// Message dispatch: a whole message (an HTTP body that is no REST call, a
// WebSocket message) is decoded by its first bytes (MessagePack, JSON or
// YAML), recognised as JSON-RPC 2.0, WAMP v1 or a console command, and turned
// into one RemotingRequest. This header also holds JSON-RPC 2.0: preparing
// calls, the error objects and the response.
//
// Server thread only, inside the transport's data handling.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "remoting/binding/BindingProperty.h"
#include "remoting/binding/BindingResult.h"
#include "remoting/server/ArgumentBinding.h"
#include "remoting/server/RemotingRequest.h"

namespace Kest {

class BindingRegistry;
class RemotingResult;
class RemotingServer;
class RemotingTransport;
struct FunctionDescription;
struct FunctionSnapshot;
struct RemotingRequest;
struct RemotingRequestContext;
struct RpcCall;

// Message format codes (RemotingSerializedFormat).
inline constexpr int32_t kMessageFormatNone = 0;
inline constexpr int32_t kMessageFormatJson = 1;
inline constexpr int32_t kMessageFormatYaml = 2;
inline constexpr int32_t kMessageFormatMsgPack = 3;

// JSON-RPC error codes.
inline constexpr int64_t kJsonRpcParseError = -32700;
inline constexpr int64_t kJsonRpcInvalidRequest = -32600;
inline constexpr int64_t kJsonRpcMethodNotFound = -32601;
inline constexpr int64_t kJsonRpcInvalidParams = -32602;
inline constexpr int64_t kJsonRpcInternalError = -32603;
inline constexpr int64_t kJsonRpcUnauthorized = -32000;

// Most calls of one JSON-RPC batch; a larger batch is refused whole (-32600,
// "RPC batch is too large: a batch holds at most 1,000 calls"), as each
// call's answer may be large.
inline constexpr size_t kMaxRpcBatchCalls = 1000;

// The text of a batch's answer, joined from its items in their order as
// each is written alone (JsonRpcProtocol::WriteItem): the bytes a batch of
// the format has around and between its items are found once by writing
// small batches, so that the joined text is what writing the whole answer
// makes. The caller sizes the buffer the items are joined in (Reserve);
// Append grows it only when it must.
class BatchAnswerText {
 public:
  // Past the answer's bytes, the most its buffer keeps once finished: one
  // grown further is trimmed to them (a copy), so that an answer being sent
  // holds about its bytes.
  static constexpr size_t kSpareBytes = size_t{64} << 10;

  // most: the most items the answer can have.
  BatchAnswerText(int32_t format, bool consoleFlag, const BindingRegistry* registry, size_t most);
  // False when the format's batches are not joined from their items.
  bool Joins() const { return joins_; }
  // The answer's bytes beside its items.
  size_t FrameBytes() const { return frame_; }
  // The bytes of the items appended so far, with the frame's.
  size_t Size() const { return binary_ ? bytes_.size() : text_.size() + tail_.size(); }
  // The bytes the buffer holds: its capacity, none when nothing is joined.
  size_t Capacity() const;
  // Makes the buffer hold exactly bytes (no fewer than it has appended);
  // its bytes move to the new one.
  void Reserve(size_t bytes);
  // True when Finish copies the answer out of its buffer, which holds more
  // than kSpareBytes past it.
  bool Trims() const { return Capacity() > Size() + kSpareBytes; }
  // True when item, written alone, stands in the batch's frame as the
  // answer's items do.
  bool Fits(const WrittenResult& item) const;
  // What item (written alone) adds to the answer, its separator included.
  size_t Cost(const WrittenResult& item) const;
  // Appends an item written alone; false, and nothing counted, for one that
  // does not fit or holds no item.
  bool Append(const WrittenResult& item);
  // The answer; none when no item was appended. mayTrim false keeps it in
  // its buffer (Trims).
  std::optional<WrittenResult> Finish(bool mayTrim = true);

 private:
  bool binary_ = false;
  bool joins_ = false;
  // Around the item written alone: its head and tail; between two items of
  // the answer: separator.
  std::string head_;
  std::string tail_;
  std::string separator_;
  size_t frame_ = 0;
  size_t count_ = 0;
  std::string text_;
  std::vector<uint8_t> bytes_;
};

// Creates the request for message, recognises and handles it; returns what
// submitting or completing the request returned. The response format is
// replaced by the message's format for JSON-RPC and WAMP.
bool DispatchMessage(RemotingTransport& transport, std::string_view message, uint8_t privilege,
                     const std::vector<std::string>& identities, int32_t responseFormat,
                     bool consoleFlag, RemotingRequestContext* context, uint32_t contextTypeId,
                     uint32_t connectionId);

// Brings the transport's copy of the registry's function table up to date.
void RefreshFunctionSnapshot(RemotingTransport& transport);

// The answer kind (RemotingMessageKind) of a completed request: JSON-RPC for
// requests with calls and for a prepared JSON-RPC error object, WAMP for a
// call id or a prepared CALLERROR, plain otherwise.
int32_t AnswerKindOf(const RemotingRequest& request);

// Matches a method text ("[METHOD ]path") against the REST routes of the
// server's functions; fills function, route and path values on a match.
bool MatchMethodPath(RemotingServer& server, std::string_view text, FunctionDescription*& function,
                     RestRoute*& route, PathValues& pathValues);

struct JsonRpcProtocol {
  // Validates one request object, finds its function and binds its params.
  void PrepareCall(RpcCall& call, const BindingProperty& value, const FunctionSnapshot& snapshot,
                   uint32_t connectionId) const;

  static void MakeError(BindingResult& status, int64_t code, std::string_view message,
                        std::string_view data, const BindingProperty& id);
  // MakeError with -32600 "Invalid Request" and an empty id.
  static void MakeInvalidRequest(BindingResult& status, std::string_view data);
  // The value answered for a request with calls (after the calls ran); lets
  // go of each call's result as it copies it. The HTTP status the request
  // was given stays (503 when a stop dropped it, a batch's too).
  static void BuildResponse(RemotingResult& response, std::vector<RpcCall>& calls);
  // The call's item of BuildResponse as the one item of a batch, written in
  // format (WriteAnswer) up to limit; kNothing for a notification that
  // succeeded (it has none).
  static WrittenResult WriteItem(const RpcCall& call, int32_t format, bool consoleFlag,
                                 const BindingRegistry* registry, size_t limit);
  // The size of WriteItem's text, counted up to limit (limit + 1 for more);
  // 0 for a notification that succeeded, or for an item the format cannot
  // write.
  static size_t MeasureItem(const RpcCall& call, int32_t format, bool consoleFlag,
                            const BindingRegistry* registry, size_t limit);

  static void BindNamedParams(BindingResult& status, void*& prepared,
                              std::vector<BindingProperty>& values,
                              const FunctionDescription& function, const BindingProperty& params,
                              const BindingProperty& id, const PathValues& pathValues,
                              uint32_t connectionId);
  static void BindPositionalParams(BindingResult& status, void*& prepared,
                                   std::vector<BindingProperty>& values,
                                   const FunctionDescription& function, const RestRoute* route,
                                   const BindingProperty& params, const BindingProperty& id,
                                   const PathValues& pathValues, uint32_t connectionId);

  RemotingServer* server = nullptr;
};

}  // namespace Kest
