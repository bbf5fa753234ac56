#include "remoting/server/RemotingServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>

#include "foundation/Logger.h"
#include "foundation/PlatformServices.h"
#include "platform/Network.h"
#include "platform/Win32Error.h"
#include "remoting/server/Builtins.h"
#include "remoting/server/MessageDispatch.h"
#include "remoting/server/TransportFunction.h"

namespace Kest {

namespace {

// Listen backlog: the system's ceiling (net.core.somaxconn may lower it).
// Connections the kernel holds until their first bytes (TCP_DEFER_ACCEPT)
// count against it: past it, new connections get SYN cookies and are
// accepted at once, bytes or not.
constexpr int kListenBacklog = SOMAXCONN;
constexpr int32_t kRejectedStatus = 503;

void CloseSocket(int& socket) {
  if (socket >= 0) ::close(socket);
  socket = -1;
}

uint32_t SeedFromDevice() {
  std::random_device device;
  const uint32_t seed = device() % 2147483647u;
  return seed == 0 ? 1 : seed;
}

void RegisterServerEnumerations(BindingRegistry& registry) {
  TypeBuilder help = registry.AddType(sizeof(RemotingHelpFormat), "RemotingHelpFormat",
                                      StaticType::Get<RemotingHelpFormat>(), true);
  if (!help.AlreadyRegistered()) {
    help.SetDescription("Help format for remoting functions and types.").AddTag("help");
    help.AddEnumValue("Full", 1, "Native help format");
    help.AddEnumValue("Epytext", 2, "Python epytext format");
    help.AddEnumValue("Brief", 4, "Short description format");
    help.AddEnumValue("Console", 5, "Console-friendly description format");
  }
  TypeBuilder format =
      registry.AddType(sizeof(RemotingSerializedFormat), "RemotingSerializedFormat",
                       StaticType::Get<RemotingSerializedFormat>(), true);
  if (!format.AlreadyRegistered()) {
    format.SetDescription("Serialization format for remoting requests and results.");
    format.AddEnumValue("JSON", 1);
    format.AddEnumValue("YAML", 2);
    format.AddEnumValue("MsgPack", 3);
  }
  // The privilege enumeration has no native type of its own here.
  TypeBuilder privilege =
      registry.AddType(sizeof(uint8_t), "RemotingPrivilege", StaticType::Get<void>(), true);
  if (!privilege.AlreadyRegistered()) {
    privilege.SetDescription("Well-known privilege levels for bindable functions.");
    privilege.AddEnumValue("None", 0, "Minimum possible privilege level.");
    privilege.AddEnumValue("User", 127, "Maximum privilege level for remote non-administrators.");
    privilege.AddEnumValue("Admin", 254, "Maximum privilege level for remote administrators.");
    privilege.AddEnumValue("Local", 255,
                           "Maximum possible privilege level. Used for in-process function calls.");
  }
}

// The answer of a JSON-RPC batch, held to kMaxAnswerBytes as its calls
// return. Every call runs (calls may have effects, and one does not stop the
// others), and every call with an id gets exactly one item. As each returns,
// its item is written in the answer's format and kept as those bytes, its
// value freed whole; an item that does not fit in what is left, with room
// kept for an error item for each call still to run, or in what the host's
// pool of batch answers has left (kHostBatchAnswerBytes), is replaced by an
// error item for its id saying which, and one the format cannot write, whether
// its call ran or not, by one saying why. Every kept item, error items
// included, counts its whole cost against both: the error items' room is
// taken from the whole pool as the batch starts, results only from what
// they leave of kBatchStartReserve; a batch whose room the pool cannot give
// does not start (Started). The pool counts the buffer the items are joined
// in, sized as the batch starts for its frame and error items and grown by
// doubling for items larger than their error item's room, up to
// kLastDoubling and from there to the bound; while it grows, the old
// buffer counts beside the new one. The batch thus holds at most
// the bound (and while it grows the old buffer, within the pool) and the
// one result just made, and the answer is joined from the kept bytes; a
// batch alone in the pool keeps every item that fits in the bound.
class BatchAnswerBound {
 public:
  BatchAnswerBound(RemotingRequest& request, const BindingRegistry* registry,
                   std::shared_ptr<BatchAnswerPool> pool)
      : format_(request.responseFormat), consoleFlag_(request.consoleFlag), registry_(registry),
        pool_(std::move(pool)), share_(request.batchAnswer),
        answer_(request.responseFormat, request.consoleFlag, registry, request.calls.size()) {
    held_ = answer_.FrameBytes();
    tooLarge_.resize(request.calls.size());
    refused_.resize(request.calls.size());
    for (size_t i = 0; i < request.calls.size(); ++i) {
      RpcCall& call = request.calls[i];
      if (call.WillRun()) {
        RpcCall dropped;
        dropped.id.Assign(call.id);
        dropped.status.SetError(kBatchItemTooLargeMessage);
        tooLarge_[i] = answer_.Cost(Write(dropped, kMaxAnswerBytes));
        pending_ += tooLarge_[i];
      } else {
        // Kept until its place comes.
        refused_[i] = WriteWritable(call);
        held_ += answer_.Cost(refused_[i]);
      }
    }
    // The room of every error item the batch may answer.
    started_ = share_.Take(pool_, held_ + pending_);
    if (started_) answer_.Reserve(held_ + pending_);
  }

  // False when the pool could not give the room of the batch's error items:
  // none of its calls may run.
  bool Started() const { return started_; }

  // In the calls' order, once call index ran (ran) or was found not to run:
  // keeps its item, or replaces it.
  void Add(RpcCall& call, size_t index, bool ran) {
    if (!ran) {
      // Written, counted and taken from the start.
      Keep(call, refused_[index]);
      refused_[index] = {};
      return;
    }
    const size_t slot = tooLarge_[index];
    pending_ -= slot;
    if (call.status.Succeeded() && call.id.IsEmpty()) {
      // A notification is not answered: nothing of its result is kept.
      call.status.value.Discard();
      Settle(held_ + pending_);
      return;
    }
    // The item may take its own slot and what is left of both bounds; of
    // the pool, also what the batch's buffer holds past its counted bytes.
    const size_t used = held_ + pending_ + slot;
    const size_t spare = share_.Bytes() > used ? share_.Bytes() - used : 0;
    const size_t boundRoom = slot + (used < kMaxAnswerBytes ? kMaxAnswerBytes - used : 0);
    const size_t room = std::min(boundRoom, slot + ResultRoom() + spare);
    // Replaced for the pool when its room, not the bound's, fell short.
    bool forPool = room < boundRoom;
    WrittenResult item = Write(call, room + answer_.FrameBytes());
    if (item.kind == WrittenResult::kRefused && item.reason != kAnswerTooLargeMessage) {
      // Not writable in the answer's format: an error item says why.
      call.status.SetError(item.reason);
      item = Write(call, kMaxAnswerBytes);
    }
    if (item.kind != WrittenResult::kRefused && answer_.Fits(item)) {
      const size_t cost = answer_.Cost(item);
      forPool = cost <= boundRoom;
      if (cost <= room && Hold(held_ + pending_ + cost)) {
        held_ += cost;
        Keep(call, item);
        return;
      }
    }
    item = {};
    call.status.SetError(forPool ? kBatchItemPoolMessage : kBatchItemTooLargeMessage);
    held_ += slot;
    Keep(call, Write(call, kMaxAnswerBytes));
  }

  // The answer joined from the kept items; none when no item was kept, or
  // when the format's answers are not joined (the calls keep their values).
  std::optional<WrittenResult> Finish() {
    if (!answer_.Trims()) return answer_.Finish();
    // An answer copied out of its buffer counts beside it until the buffer
    // goes.
    // Kept in its buffer when the pool has no room for the copy.
    const size_t buffer = answer_.Capacity();
    if (!share_.Take(pool_, answer_.Size())) return answer_.Finish(false);
    std::optional<WrittenResult> answer = answer_.Finish();
    share_.Give(buffer);
    return answer;
  }

 private:
  // The largest buffer reached by doubling: from one no larger, growing to
  // the answer bound with the old bytes counted beside the new ones takes no
  // more than results may take of the whole pool, so a batch alone in it
  // reaches the bound. (From a larger one it could not grow again: a batch
  // starts far below it, its error items a few hundred bytes each.)
  static constexpr size_t kLastDoubling =
      kHostBatchAnswerBytes - kBatchStartReserve - kMaxAnswerBytes;

  // Makes what the batch took from the pool cover counted answer bytes (at
  // most the answer bound) and the buffer they are joined in. A buffer too
  // small for them grows to twice its size (no less than counted) up to
  // kLastDoubling, past it to the bound, or where the pool has not that
  // room to what it has; its old bytes count beside the new ones until they
  // moved. False, with nothing taken, when the pool has no room.
  bool Hold(size_t counted) {
    const size_t capacity = answer_.Capacity();
    if (counted > capacity && answer_.Joins()) {
      const size_t most = share_.Bytes() + ResultRoom();
      const size_t doubled = std::max(counted, 2 * capacity);
      const size_t wanted = doubled <= kLastDoubling  ? doubled
                            : counted <= kLastDoubling ? kLastDoubling
                                                       : kMaxAnswerBytes;
      const size_t grown =
          std::max(counted, std::min(wanted, most > capacity ? most - capacity : 0));
      if (!Cover(capacity + grown)) return false;
      answer_.Reserve(grown);
    } else if (!Cover(counted)) {
      return false;
    }
    Settle(counted);
    return true;
  }
  // Takes from the pool what bytes need past what the batch holds, leaving
  // the part kept for batches to start.
  bool Cover(size_t bytes) {
    return bytes <= share_.Bytes() ||
           share_.Take(pool_, bytes - share_.Bytes(), kBatchStartReserve);
  }
  // What results may take of the pool: all but kBatchStartReserve.
  size_t ResultRoom() const {
    const size_t room = pool_->Room();
    return room > kBatchStartReserve ? room - kBatchStartReserve : 0;
  }
  // Gives back what the batch holds past counted bytes and its buffer.
  void Settle(size_t counted) {
    const size_t keep = std::max(counted, answer_.Capacity());
    if (share_.Bytes() > keep) share_.Give(share_.Bytes() - keep);
  }
  WrittenResult Write(const RpcCall& call, size_t limit) const {
    return JsonRpcProtocol::WriteItem(call, format_, consoleFlag_, registry_, limit);
  }
  // The item of a call that did not run; when the format cannot write it
  // (its error quotes a text that is not UTF-8, say), an error item saying
  // why.
  WrittenResult WriteWritable(RpcCall& call) const {
    WrittenResult item = Write(call, kMaxAnswerBytes);
    if (item.kind != WrittenResult::kRefused && (!answer_.Joins() || answer_.Fits(item))) {
      return item;
    }
    call.status.SetError(item.kind == WrittenResult::kRefused ? item.reason
                                                              : kAnswerTooLargeMessage);
    return Write(call, kMaxAnswerBytes);
  }
  // The item's bytes go into the answer and its value is freed whole.
  void Keep(RpcCall& call, const WrittenResult& item) {
    if (!answer_.Joins() || item.kind == WrittenResult::kNothing) return;
    answer_.Append(item);
    call.status.value.Discard();
  }

  int32_t format_;
  bool consoleFlag_;
  const BindingRegistry* registry_;
  std::shared_ptr<BatchAnswerPool> pool_;
  // What the request took from the pool: at least the bytes kept and the
  // room of the error items still to come.
  BatchAnswerShare& share_;
  BatchAnswerText answer_;
  // The answer bytes of the items kept so far and of the answer's frame.
  size_t held_ = 0;
  // Room kept for the error items of the calls still to run.
  size_t pending_ = 0;
  std::vector<size_t> tooLarge_;
  // The items of calls refused before they could run (small error items).
  std::vector<WrittenResult> refused_;
  bool started_ = false;
};

// A batch that did not start: one short error in its place, which the same
// batch sent again gets past once other batches are answered.
void RefuseBusyBatch(RemotingRequest& request) {
  request.ReleaseArguments();
  request.calls.clear();
  JsonRpcProtocol::MakeError(request.result.status, kJsonRpcInternalError, "Internal error",
                             kBatchPoolBusyMessage, BindingProperty::EmptyValue());
  request.result.http.status = kBatchPoolBusyStatus;
}

}  // namespace

std::string FormatPeerAddress(const sockaddr_in& address) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(&address.sin_addr.s_addr);
  char text[32];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u:%u", bytes[0], bytes[1], bytes[2], bytes[3],
                static_cast<unsigned>(ntohs(address.sin_port)));
  return text;
}

RemotingServer::RemotingServer() : idGenerator_(SeedFromDevice()) {}

RemotingServer::~RemotingServer() {
  Stop(false);
  // Completions that arrived while no loop ran: their transports are gone.
  std::deque<std::unique_ptr<RemotingRequest>> late;
  {
    std::lock_guard lock(completionMutex_);
    late.swap(completions_);
  }
  for (auto& request : late) delete request->context;
  // Factories added to a server that never ran.
  DeleteFactories();
  CloseSocket(listenSocket_);
}

void RemotingServer::NotifyChanged() {
  BindingRegistry::NotifyChanged();
  std::lock_guard lock(routeMutex_);
  ++routeGeneration_;
}

uint32_t RemotingServer::RouteGeneration() {
  std::lock_guard lock(routeMutex_);
  return routeGeneration_;
}

void RemotingServer::OnEvent(const EventDescription& event, const BindingProperty& payload,
                             uint32_t subscriber) {
  QueueFiredEvent(event, payload, subscriber);
}

void RemotingServer::SetApiInfo(const RemotingApiInfo& info) { apiInfo_ = info; }

void RemotingServer::SetIdleTimeout(int64_t nanoseconds) { idleTimeout_ = nanoseconds; }

void RemotingServer::SetHandshakeTimeout(int64_t nanoseconds) { handshakeTimeout_ = nanoseconds; }

void RemotingServer::SetSendTimeout(int64_t nanoseconds) { sendTimeout_ = nanoseconds; }

void RemotingServer::SetRequestCallback(RemotingRequestCallback callback) {
  std::lock_guard lock(callbackMutex_);
  if (requestCallback_) requestCallback_(*this, nullptr);
  requestCallback_ = std::move(callback);
}

void RemotingServer::SetSubscriptionObserver(SubscriptionObserver observer) {
  std::lock_guard lock(observerMutex_);
  subscriptionObserver_ = std::move(observer);
}

void RemotingServer::AddTransportFactory(std::unique_ptr<RemotingTransportFactory> factory) {
  if (factory == nullptr) return;
  factory->RegisterBuiltins(*this);
  std::lock_guard lock(factoryMutex_);
  RemotingTransportFactory* added = factory.release();
  const uint8_t priority = added->Priority();
  auto file = [&](const std::string& name) {
    std::vector<RemotingTransportFactory*>& list = factories_[name];
    auto at = list.begin();
    while (at != list.end() && (*at)->Priority() > priority) ++at;
    list.insert(at, added);
  };
  file("");
  for (const std::string& name : added->ProtocolNames()) {
    if (!name.empty()) file(name);
  }
}

std::unique_ptr<RemotingTransport> RemotingServer::CreateTransport(
    const uint8_t* bytes, size_t count, std::string_view protocolName, uint32_t connectionId,
    std::string_view peer, RemotingTransport* outer) {
  std::lock_guard lock(factoryMutex_);
  auto found = factories_.find(std::string(protocolName));
  if (found == factories_.end()) return nullptr;
  const uint32_t transportId = DrawId();
  for (RemotingTransportFactory* factory : found->second) {
    if (factory->Probe(bytes, count)) {
      return factory->Create(transportId, connectionId, peer, outer, *this);
    }
  }
  return nullptr;
}

bool RemotingServer::MayRecogniseLater(const uint8_t* bytes, size_t count,
                                       std::string_view protocolName) {
  const std::string_view seen(reinterpret_cast<const char*>(bytes), count);
  if (count >= kMaxProtocolProbeBytes || seen.find('\n') != std::string_view::npos) return false;
  std::lock_guard lock(factoryMutex_);
  auto found = factories_.find(std::string(protocolName));
  if (found == factories_.end()) return false;
  for (RemotingTransportFactory* factory : found->second) {
    if (factory->MayMatchLater(bytes, count)) return true;
  }
  return false;
}

std::unique_ptr<RemotingTransport> RemotingServer::CreateTransportForProtocol(
    const uint8_t* bytes, size_t count, std::string_view protocolName,
    RemotingTransport& outer) {
  return CreateTransport(bytes, count, protocolName, outer.ConnectionId(), outer.Peer(), &outer);
}

uint32_t RemotingServer::DrawId() {
  std::uniform_int_distribution<uint32_t> distribution;
  uint32_t id = 0;
  while (id == 0) id = distribution(idGenerator_);
  return id;
}

bool RemotingServer::Bind(std::string_view host, uint16_t port) {
  const std::string hostText(host);
  sockaddr_in address{};
  const uint32_t resolved = ResolveIPv4Address(address, hostText.c_str(), port);
  if (resolved != 0) {
    LogPrintf(kLogError, kLogNet | kLogDbg,
              "RemotingServer: Failed to resolve host:port '%s:%d' to an ipv4 address. "
              "getaddrinfo returned: %d",
              hostText.c_str(), static_cast<int>(port), static_cast<int>(resolved));
    return false;
  }
  Stop(true);
  CloseSocket(listenSocket_);
  const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket < 0) {
    LogPrintf(kLogError, kLogNet | kLogDbg, "RemotingServer: Couldn't create socket. socket returned: %d",
              static_cast<int>(Platform::SetLastErrorFromErrno()));
    return false;
  }
  const int one = 1;
  ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    LogPrintf(kLogError, kLogNet | kLogDbg, "RemotingServer: Couldn't create socket. bind returned: %d",
              static_cast<int>(Platform::SetLastErrorFromErrno()));
    ::close(socket);
    return false;
  }
  listenSocket_ = socket;
  return true;
}

void RemotingServer::GetBoundAddress(sockaddr_in& address) const {
  std::memset(&address, 0, sizeof address);
  if (listenSocket_ < 0) return;
  socklen_t length = sizeof address;
  ::getsockname(listenSocket_, reinterpret_cast<sockaddr*>(&address), &length);
}

void RemotingServer::InitializeRegistry() {
  stopFlag_ = false;
  localAddresses_.clear();
  addrinfo* list = nullptr;
  if (Platform::ResolveLocalHost(AF_INET, SOCK_STREAM, &list) == 0) {
    for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
      if (entry->ai_family == AF_INET && entry->ai_addrlen >= sizeof(sockaddr_in)) {
        localAddresses_.push_back(*reinterpret_cast<const sockaddr_in*>(entry->ai_addr));
      }
    }
    freeaddrinfo(list);
  }
  running_ = true;
  if (IsPopulated()) return;
  RegisterBuiltins();
  AddEventSink(this);
  RegisterServerEnumerations(*this);
  RegisterBuiltinFunctions(*this);
  NotifyChanged();
}

bool RemotingServer::Start(const RemotingApiInfo& info) {
  apiInfo_ = info;
  if (listenSocket_ < 0) {
    LogPrintf(kLogError, kLogNet | kLogDbg, "RemotingServer: Couldn't initialize socket. listen returned: %d",
              -1);
    Stop(true);
    return false;
  }
  const int flags = ::fcntl(listenSocket_, F_GETFL, 0);
  ::fcntl(listenSocket_, F_SETFL, flags | O_NONBLOCK);
  DeferAcceptUntilBytes();
  if (::listen(listenSocket_, kListenBacklog) != 0) {
    LogPrintf(kLogError, kLogNet | kLogDbg, "RemotingServer: Couldn't initialize socket. listen returned: %d",
              static_cast<int>(Platform::SetLastErrorFromErrno()));
    Stop(true);
    // Not serving: the caller must not take this for a start.
    return false;
  }
  if (!running_) return false;
  {
    std::lock_guard lock(wakeMutex_);
    CloseSocket(wakeFd_);
    wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  }
  {
    std::lock_guard lock(completionMutex_);
    acceptingCompletions_ = true;
  }
  stopFlag_ = false;
  thread_ = std::thread([this] { ServerThread(); });
  threadStarted_ = true;
  return running_;
}

void RemotingServer::DeferAcceptUntilBytes() {
  // A connection whose peer sent nothing but its ACK stays in the kernel,
  // out of the accept queue and of the slots, until its first bytes arrive
  // or a FIN does. The wait is the handshake deadline, which the kernel
  // counts in SYN-ACK retransmissions (1, 3, 7, 15, 31 s), rounded up: at
  // its end the kernel sends its SYN-ACK again and hands the connection
  // over on the peer's ACK, bytes or not (a peer that is gone is dropped
  // after tcp_synack_retries). What is accepted then is under the handshake
  // deadline and the eviction at the cap as any other connection.
  constexpr int64_t kSecondNs = 1'000'000'000;
  const int64_t deadline = handshakeTimeout_;
  const int seconds = static_cast<int>(std::clamp<int64_t>(
      deadline / kSecondNs + (deadline % kSecondNs > 0 ? 1 : 0), 1, INT32_MAX));
  if (::setsockopt(listenSocket_, IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds) != 0) {
    // Connections are then accepted as they come.
    LogPrintf(kLogWarn, kLogNet | kLogDbg,
              "RemotingServer: Couldn't defer accepting connections until they send. "
              "setsockopt returned: %d",
              static_cast<int>(Platform::SetLastErrorFromErrno()));
  }
}

void RemotingServer::Stop(bool keepRegistration) {
  if (!running_) return;
  stopFlag_ = true;
  WakeServerThread();
  if (threadStarted_) {
    thread_.join();
    threadStarted_ = false;
  }
  SetRequestCallback({});
  CloseSocket(listenSocket_);
  {
    std::lock_guard lock(wakeMutex_);
    CloseSocket(wakeFd_);
  }
  DiscardQueues();
  while (!connections_.empty()) CloseConnection(*connections_.begin()->second);
  DeleteFactories();
  authSettings_.reset();
  if (keepRegistration) return;
  {
    std::lock_guard lock(routeMutex_);
    restRoutes_.clear();
  }
  RemoveEventSink(this);
  Clear();
  running_ = false;
}

void RemotingServer::DeleteFactories() {
  std::lock_guard lock(factoryMutex_);
  auto all = factories_.find("");
  if (all != factories_.end()) {
    for (RemotingTransportFactory* factory : all->second) delete factory;
  }
  factories_.clear();
}

void RemotingServer::DiscardQueues() {
  std::deque<std::unique_ptr<RemotingRequest>> completed;
  {
    std::lock_guard lock(completionMutex_);
    completed.swap(completions_);
    // Requests finishing from now on are dropped by ProcessRequest.
    acceptingCompletions_ = false;
  }
  for (auto& request : completed) {
    RemotingRequestContext* context = request->context;
    request->context = nullptr;
    if (context == nullptr) continue;
    if (context->transport != nullptr) {
      context->transport->ReleaseContext(context);
    } else {
      delete context;
    }
  }
  TakeFiredEvents();
}

void RemotingServer::ProcessRequest(std::unique_ptr<RemotingRequest> request) {
  if (request == nullptr) return;
  RemotingRequestContext* context = request->context;
  if (request->function != nullptr) {
    request->result = ExecuteCall(*request->function, context, request->contextTypeId,
                                  request->preparedArguments, request->connectionId);
  }
  const bool batch = !request->calls.empty() && request->calls.front().batchMember;
  std::optional<BatchAnswerBound> bound;
  if (batch) bound.emplace(*request, this, batchAnswers_);
  if (bound && !bound->Started()) {
    bound.reset();
    RefuseBusyBatch(*request);
    QueueCompletion(std::move(request));
    return;
  }
  for (size_t index = 0; index < request->calls.size(); ++index) {
    RpcCall& call = request->calls[index];
    if (!call.WillRun()) {
      if (bound) bound->Add(call, index, false);
      continue;
    }
    std::string savedTarget;
    if (context != nullptr) {
      savedTarget = std::move(context->target);
      context->target = CallTarget(call);
      std::swap(context->arguments, call.argumentValues);
    }
    RemotingResult outcome = ExecuteCall(*call.function, context, request->contextTypeId,
                                         call.preparedArguments, request->connectionId);
    call.status = std::move(outcome.status);
    if (context != nullptr) {
      std::swap(context->arguments, call.argumentValues);
      context->target = std::move(savedTarget);
    }
    // Its trees go at once: a batch holds only the arguments still to run.
    call.FreeArguments();
    for (BindingProperty& value : call.argumentValues) value.Discard();
    if (bound) bound->Add(call, index, true);
  }
  if (bound) request->result.written = bound->Finish();
  request->ReleaseArguments();
  QueueCompletion(std::move(request));
}

RemotingResult RemotingServer::ExecuteCall(const FunctionDescription& function,
                                           RemotingRequestContext* context,
                                           uint32_t contextTypeId, void* preparedArguments,
                                           uint32_t connectionId) {
  RemotingResult result;
  if (ExecuteRestCall(result, function, context, contextTypeId, preparedArguments,
                      connectionId)) {
    return result;
  }
  // Transport functions answer with a whole result (HTTP status included).
  if (const auto* transportCall =
          dynamic_cast<const TransportCallBinding*>(function.binding.get())) {
    transportCall->InvokeForResult(result, preparedArguments, context);
    return result;
  }
  // Registry functions receive the request context as their call context.
  result.status = Call(function, preparedArguments, context);
  return result;
}

void RemotingServer::RejectRequest(std::unique_ptr<RemotingRequest> request,
                                   const char* reason) {
  if (request == nullptr) return;
  // A request with nothing to run is refused too, so that it gets an answer.
  const bool nothingToRun = request->NothingToRun();
  if (request->result.Succeeded() && (request->function != nullptr || nothingToRun)) {
    request->result.SetError(reason);
    request->result.http.status = kRejectedStatus;
  }
  for (RpcCall& call : request->calls) {
    if (!call.status.Succeeded()) continue;
    call.status.SetError(reason);
    // Answered with the status a REST call gets, a batch as a single call.
    request->result.http.status = kRejectedStatus;
  }
  QueueCompletion(std::move(request));
}

void RemotingServer::QueueCompletion(std::unique_ptr<RemotingRequest> request) {
  // Counted from here, on the thread that completes it: the server thread
  // may take long to come to it.
  HoldResult(*request);
  // Made here too, so that a large answer holds up only its own request.
  WriteAnswerAhead(*request);
  std::unique_lock lock(completionMutex_);
  if (!acceptingCompletions_) {
    lock.unlock();
    // Stopped: the transport that made the context is gone, nobody answers.
    delete request->context;
    request->context = nullptr;
    return;
  }
  // Only the first completion wakes the loop: it takes the whole queue.
  const bool first = completions_.empty();
  completions_.push_back(std::move(request));
  completionsWaiting_.store(true, std::memory_order_relaxed);
  lock.unlock();
  if (first) WakeServerThread();
}

void RemotingServer::HoldResult(RemotingRequest& request) {
  const size_t bytes = ResultTreeBytes(request);
  if (request.results.Take(resultTrees_, bytes)) return;
  // A batch's items wait as bytes, counted in the pool of batch answers.
  const bool batch = !request.calls.empty() && request.calls.front().batchMember;
  if (batch || resultTrees_->Held() == 0) {
    request.results.TakeAnyway(resultTrees_, bytes);
    return;
  }
  request.result.SetError(kResultPoolBusyMessage);
  request.result.http.status = kResultPoolBusyStatus;
  for (RpcCall& call : request.calls) call.status.SetError(kResultPoolBusyMessage);
  request.results.TakeAnyway(resultTrees_, ResultTreeBytes(request));
}

void RemotingServer::WriteAnswerAhead(RemotingRequest& request) {
  RemotingResult& result = request.result;
  if (result.stream != nullptr || result.written || !result.Succeeded() ||
      result.status.value.IsEmpty() || AnswerKindOf(request) != kPlainResultMessage) {
    return;
  }
  // Past the budget an answer is measured where it is sent (AnswerOrDefer)
  // and its tree waits in the pool as it is.
  if (answersPastBudget_.load(std::memory_order_relaxed)) return;
  // Made only within what the pool has left beside the tree it counts.
  const size_t limit = std::min(resultTrees_->Room(), kMaxAnswerBytes);
  if (limit == 0) return;
  const int32_t format = result.format.set ? result.format.format : request.responseFormat;
  WrittenResult written = WriteResult(result, format, request.consoleFlag, this, limit);
  if (written.kind != WrittenResult::kText && written.kind != WrittenResult::kBinary) return;
  written.ShrinkPast(limit);
  // Counted by its buffer, which a writer that grows it may leave up to
  // twice its size.
  if (!request.results.Take(resultTrees_, written.HeldBytes())) return;
  result.written = std::move(written);
  // The tree is not sent any more; an operation id stays for the transport.
  if (result.status.value.GetKind() == BindingPropertyKind::Unsigned) return;
  const size_t tree = ResultTreeBytes(request);
  result.status.value.Discard();
  request.results.Give(tree - ResultTreeBytes(request));
}

void RemotingServer::WakeServerThread() {
  std::lock_guard lock(wakeMutex_);
  if (wakeFd_ < 0) return;
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(wakeFd_, &one, sizeof one);
}

bool RemotingServer::IsServerThread() const {
  return threadId_.load() == std::this_thread::get_id();
}

}  // namespace Kest
