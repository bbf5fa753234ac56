/*
 * Holds what a request carries between threads: its bound arguments, its outcome and a body that
 * may still be arriving. Prepared arguments are raw blocks that their function's binding frees, so
 * requests and calls share one helper that frees a block and clears the pointer. A result given a
 * new status drops its stream and written bytes, which belong to the earlier outcome. The byte
 * counts are what the server charges to its pools, and ReleaseArguments returns the argument share
 * once the trees are gone.
 */
#include "remoting/server/RemotingRequest.h"

#include <chrono>

#include "remoting/binding/FunctionBinding.h"
#include "remoting/server/RequestContext.h"

namespace Kest {

RemotingRequestContext::~RemotingRequestContext() = default;

RemotingResult::RemotingResult(const RemotingResult& other)
    : status(other.status), format(other.format), http(other.http) {}

RemotingResult& RemotingResult::operator=(const RemotingResult& other) {
  // Self-assignment must skip the resets, or the result would lose its own stream and written
  // answer.
  if (this != &other) {
    status = other.status;
    format = other.format;
    http = other.http;
    stream.reset();
    written.reset();
  }
  return *this;
}

RemotingResult& RemotingResult::operator=(const BindingResult& result) {
  status = result;
  stream.reset();
  written.reset();
  return *this;
}

RemotingResult& RemotingResult::operator=(BindingResult&& result) {
  status = std::move(result);
  stream.reset();
  written.reset();
  return *this;
}

void RemotingResult::Reset() {
  status.Reset();
  format = {};
  http = {};
  stream.reset();
  written.reset();
}

void RemotingResult::SetError(std::string_view message) {
  status.SetError(message);
  stream.reset();
  written.reset();
}

const RemotingResult& DefaultRemotingResult() {
  static const RemotingResult instance;
  return instance;
}

StreamPipe::StreamPipe(uint32_t capacity) : ring_(capacity) {}

StreamPipe::~StreamPipe() = default;

bool StreamPipe::Read(uint8_t* buffer, uint32_t& length, bool& more, uint32_t waitMs) {
  std::unique_lock lock(mutex_);
  if (waitMs > 0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    // The predicate is checked again after each wake-up against one fixed deadline, so spurious
    // wake-ups do not lengthen the wait.
    readable_.wait_until(lock, deadline,
                         [this] { return !ring_.IsEmpty() || state_ != State::Open; });
  }
  length = ring_.Read(buffer, length);
  // An ended pipe is still drained: with 10 bytes left, reads of 4 return 4, 4 and 2, and more
  // turns false at the last. A timeout on an open pipe gives length 0 with more true.
  more = !ring_.IsEmpty() || state_ == State::Open;
  return state_ != State::Aborted;
}

uint64_t StreamPipe::Size() {
  std::lock_guard lock(mutex_);
  return size_;
}

uint32_t StreamPipe::Write(const void* bytes, uint32_t count) {
  uint32_t taken;
  {
    std::lock_guard lock(mutex_);
    taken = ring_.Write(bytes, count);
  }
  // Notified after the lock is released, so a woken reader need not wait for this thread to let go
  // of the mutex.
  readable_.notify_all();
  return taken;
}

uint32_t StreamPipe::WritableSize() {
  std::lock_guard lock(mutex_);
  return ring_.GetWritableSize();
}

void StreamPipe::Close(bool ok) {
  {
    std::lock_guard lock(mutex_);
    // Changed under the mutex, so a reader between testing its predicate and going to sleep cannot
    // miss it.
    state_ = ok ? State::Ended : State::Aborted;
  }
  readable_.notify_all();
}

void StreamPipe::SetSize(uint64_t size) {
  std::lock_guard lock(mutex_);
  size_ = size;
}

StreamPipe::State StreamPipe::GetState() {
  std::lock_guard lock(mutex_);
  return state_;
}

namespace {

void FreePrepared(FunctionDescription* function, void*& prepared) {
  if (prepared != nullptr && function != nullptr && function->binding != nullptr) {
    function->binding->DestroyArguments(prepared);
  }
  // Clearing the caller's pointer makes a second call harmless, as when a destructor follows
  // ReleaseArguments.
  prepared = nullptr;
}

}  // namespace

RpcCall::RpcCall(RpcCall&& other) noexcept
    : function(other.function),
      route(other.route),
      preparedArguments(other.preparedArguments),
      argumentValues(std::move(other.argumentValues)),
      status(std::move(other.status)),
      id(std::move(other.id)),
      batchMember(other.batchMember) {
  // Both calls now name the same function, so a pointer left here would be freed twice.
  other.preparedArguments = nullptr;
}

RpcCall& RpcCall::operator=(RpcCall&& other) noexcept {
  if (this != &other) {
    // Must come before function is overwritten: the old block has to go back to the old function's
    // binding.
    FreeArguments();
    function = other.function;
    route = other.route;
    preparedArguments = other.preparedArguments;
    other.preparedArguments = nullptr;
    argumentValues = std::move(other.argumentValues);
    status = std::move(other.status);
    id = std::move(other.id);
    batchMember = other.batchMember;
  }
  return *this;
}

RpcCall::~RpcCall() { FreeArguments(); }

void RpcCall::FreeArguments() { FreePrepared(function, preparedArguments); }

RemotingRequest::~RemotingRequest() { FreeArguments(); }

void RemotingRequest::FreeArguments() { FreePrepared(function, preparedArguments); }

namespace {

size_t ValueBytes(const std::vector<BindingProperty>& values, bool prepared) {
  size_t bytes = 0;
  for (const BindingProperty& value : values) bytes += value.TreeBytes();
  return prepared ? 2 * bytes : bytes;
}

void DiscardValues(std::vector<BindingProperty>& values) {
  for (BindingProperty& value : values) value.Discard();
  // Swapping with an empty vector also frees the element buffer, which clear() would keep.
  std::vector<BindingProperty>().swap(values);
}

}  // namespace

size_t RequestTreeBytes(const RemotingRequest& request) {
  size_t bytes = 0;
  if (request.context != nullptr) {
    // For example, 300 bytes of values count as 600 once prepared.
    bytes += ValueBytes(request.context->arguments, request.preparedArguments != nullptr);
  }
  for (const RpcCall& call : request.calls) {
    bytes +=
        ValueBytes(call.argumentValues, call.preparedArguments != nullptr) + call.id.TreeBytes();
  }
  return bytes;
}

size_t ResultTreeBytes(const RemotingRequest& request) {
  size_t bytes = request.result.status.value.TreeBytes();
  for (const RpcCall& call : request.calls) {
    bytes += call.status.value.TreeBytes() + call.id.TreeBytes();
  }
  return bytes;
}

void RemotingRequest::ReleaseArguments() {
  FreeArguments();
  if (context != nullptr) DiscardValues(context->arguments);
  for (RpcCall& call : calls) {
    call.FreeArguments();
    DiscardValues(call.argumentValues);
  }
  // Given back last, so the pool shows no room before the memory is really free.
  trees.Give(trees.Bytes());
}

bool RemotingRequest::WillRun() const {
  // A function whose result already holds an error does not count, but the calls are still
  // checked.
  if (function != nullptr && result.Succeeded()) return true;
  for (const RpcCall& call : calls) {
    if (call.WillRun()) return true;
  }
  return false;
}

}  // namespace Kest
