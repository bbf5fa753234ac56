// One call through the local API, from the transport that framed it to its
// answer: RemotingRequest (with its JSON-RPC calls), RemotingResult (a
// handler's outcome), BodyStream (a result's streamed body) and StreamPipe
// (a streamed request body).
//
// A request is built and submitted on the server thread, processed on one job
// thread (RemotingServer::ProcessRequest) and completed and answered on the
// server thread again; it is never touched by two threads at once. A
// StreamPipe is the one object both sides use at the same time; it has its
// own lock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "foundation/RingBuffer.h"
#include "remoting/binding/BindingProperty.h"
#include "remoting/binding/BindingResult.h"
#include "remoting/server/AnswerBudget.h"
#include "remoting/server/RequestContext.h"

namespace Kest {

struct FunctionDescription;
struct RemotingRequestContext;
struct RestRoute;

// The HTTP part of a result, set by a function or its adapter.
struct HttpResponseInfo {
  // 0 lets the transport choose.
  int32_t status = 0;
  // A content coding the response must get; empty lets the transport choose.
  std::string contentEncoding;
  // Extra response headers (names are lower-cased when written).
  std::unordered_map<std::string, std::string> headers;
};

// The body of an answer, read in pieces by the transport that sends it.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // Fills up to length bytes and sets length to the count; more tells whether
  // further bytes follow. False is a failure.
  virtual bool Read(uint8_t* buffer, uint32_t& length, bool& more) = 0;
  // The expected total length; used only to reserve space.
  virtual uint64_t Size() = 0;
};

// A handler's outcome and a transport's answer.
// What WriteResult (RemotingTransport.h) made of a result in one format.
struct WrittenResult {
  enum Kind { kNothing, kText, kBinary, kRefused };
  // kNothing for a format that sends nothing.
  Kind kind = kNothing;
  std::string text;             // kText: JSON or YAML
  std::vector<uint8_t> binary;  // kBinary: the text format or MessagePack
  // kRefused: why (kAnswerTooLargeMessage, or why the format cannot write it).
  std::string reason;

  // The bytes made (text or binary; the other is empty).
  std::string_view Bytes() const {
    return text.empty() ? std::string_view(reinterpret_cast<const char*>(binary.data()),
                                           binary.size())
                        : std::string_view(text);
  }
  // What keeping them costs: the capacity of the buffer that holds them,
  // which a writer that grows it may leave up to twice their size.
  size_t HeldBytes() const { return text.empty() ? binary.capacity() : text.capacity(); }
  // A buffer past limit is cut to the bytes: a writer that stopped within
  // limit may have grown it beyond.
  void ShrinkPast(size_t limit) {
    if (HeldBytes() <= limit) return;
    text.shrink_to_fit();
    binary.shrink_to_fit();
  }
};

class RemotingResult {
 public:
  struct ExplicitFormat {
    bool set = false;
    int32_t format = 0;
  };

  RemotingResult() = default;
  explicit RemotingResult(const BindingProperty& value) : status(value) {}
  RemotingResult(const BindingResult& result) : status(result) {}  // NOLINT: implicit by design
  RemotingResult(BindingResult&& result) : status(std::move(result)) {}  // NOLINT
  // Copies everything but the body stream, which is never shared, and the
  // written answer.
  RemotingResult(const RemotingResult& other);
  RemotingResult(RemotingResult&& other) noexcept = default;
  RemotingResult& operator=(const RemotingResult& other);
  RemotingResult& operator=(RemotingResult&& other) noexcept = default;
  // Replace the status and delete the stream and the written answer; format
  // and HTTP part stay.
  RemotingResult& operator=(const BindingResult& result);
  RemotingResult& operator=(BindingResult&& result);

  // Back to the empty, successful state without a stream.
  void Reset();
  // Fails with {"error": message} and deletes the stream.
  void SetError(std::string_view message);
  bool Succeeded() const { return status.Succeeded(); }

  ExplicitFormat& Format() { return format; }
  const ExplicitFormat& Format() const { return format; }
  void SetFormat(int32_t code) { format = {true, code}; }
  std::unique_ptr<BodyStream>& Stream() { return stream; }

  BindingResult status;
  ExplicitFormat format;
  HttpResponseInfo http;
  std::unique_ptr<BodyStream> stream;
  // The answer as already written for this result, in the format it is sent
  // in: a batch's, joined from its items as its calls returned (their values
  // freed then), or one written to be measured against the host's room.
  // Sent as it stands (SerializeResult), and let go with the result.
  std::optional<WrittenResult> written;
};

// The process-wide empty result that ready answers copy.
const RemotingResult& DefaultRemotingResult();

// The body of a streamed request: the transport writes it on the server
// thread, the called function reads it on a job thread. Any thread.
class StreamPipe {
 public:
  enum class State : int32_t { Open = 1, Ended = 2, Aborted = 3 };

  explicit StreamPipe(uint32_t capacity);
  StreamPipe(const StreamPipe&) = delete;
  StreamPipe& operator=(const StreamPipe&) = delete;
  virtual ~StreamPipe();

  // Waits up to waitMs (0: not at all) while the pipe is empty and open, then
  // takes up to length bytes (length := count taken). more is true while
  // bytes remain or the pipe is open. False only once aborted.
  virtual bool Read(uint8_t* buffer, uint32_t& length, bool& more, uint32_t waitMs);
  // The declared total length (0 until set).
  virtual uint64_t Size();

  // Copies what fits and wakes readers; returns the count taken.
  uint32_t Write(const void* bytes, uint32_t count);
  uint32_t WritableSize();
  // Ended when ok, aborted when not; wakes readers.
  void Close(bool ok);
  void SetSize(uint64_t size);
  State GetState();

 private:
  std::mutex mutex_;
  std::condition_variable readable_;
  RingBuffer ring_;               // guarded by mutex_
  uint64_t size_ = 0;             // guarded by mutex_
  State state_ = State::Open;     // guarded by mutex_
};

// One JSON-RPC call of a request. Owns its prepared arguments, which the
// function's binding frees.
struct RpcCall {
  RpcCall() = default;
  RpcCall(RpcCall&& other) noexcept;
  RpcCall& operator=(RpcCall&& other) noexcept;
  ~RpcCall();
  // Frees the prepared arguments (through the function's binding).
  void FreeArguments();
  // True when the call will run: its function was found, its arguments
  // bound and the caller admitted (a call that ran holds its outcome).
  bool WillRun() const { return function != nullptr && status.Succeeded(); }

  FunctionDescription* function = nullptr;
  RestRoute* route = nullptr;
  void* preparedArguments = nullptr;
  std::vector<BindingProperty> argumentValues;
  BindingResult status;
  // The request's "id"; empty for a notification.
  BindingProperty id;
  bool batchMember = false;
};

// One request from submission to its answer.
struct RemotingRequest {
  RemotingRequest() = default;
  RemotingRequest(const RemotingRequest&) = delete;
  RemotingRequest& operator=(const RemotingRequest&) = delete;
  // Frees the prepared arguments of the function and the calls. The context
  // is not touched: whoever destroys the request gives it back first.
  ~RemotingRequest();
  // Frees the function's prepared arguments (through its binding).
  void FreeArguments();
  // True when its function or one of its calls will run.
  bool WillRun() const;
  // True when it has neither a function nor calls: no handler answers it.
  bool NothingToRun() const { return function == nullptr && calls.empty(); }

  FunctionDescription* function = nullptr;
  RestRoute* route = nullptr;
  void* preparedArguments = nullptr;
  RemotingResult result;
  // Non-empty for a WAMP CALL.
  std::string wampCallId;
  uint32_t connectionId = 0;
  std::vector<RpcCall> calls;
  uint8_t callerPrivilege = 0;
  std::vector<std::string> callerIdentities;
  // RemotingSerializedFormat code; 0 plain text.
  int32_t responseFormat = 0;
  // Coloured console output instead of JSON and YAML.
  bool consoleFlag = false;
  // Owned from submission on; released through the creating transport.
  RemotingRequestContext* context = nullptr;
  // StaticType id of the context's kind.
  uint32_t contextTypeId = 0;
  // The host's answer bytes its batch keeps until it goes.
  BatchAnswerShare batchAnswer;
  // The bytes of its trees (RequestTreeBytes), held from its submission
  // until it ran (ReleaseArguments) or went.
  RequestTreeShare trees;
  // The bytes of its result's trees (ResultTreeBytes) from when its call
  // returned until its answer is written or dropped
  // (RemotingServer::HoldResult).
  ResultTreeShare results;

  // Frees the trees the request was bound to (the function's and the calls'
  // argument values, prepared or not, those kept in its context among them)
  // and gives back what trees holds: it ran, and its result stands apart.
  void ReleaseArguments();
};

// Heap bytes of the trees a request was bound to: every argument value (its
// context's and its calls'), counted twice where they were converted into
// prepared arguments, which copy them.
size_t RequestTreeBytes(const RemotingRequest& request);
// Heap bytes of the trees of a request's result: its value, and its calls'
// values and ids (a batch's items kept as bytes are counted apart).
size_t ResultTreeBytes(const RemotingRequest& request);

}  // namespace Kest
